// The update check over HTTPS on loopback: a release server whose
// certificate the system does not trust is refused, so its answer is never
// read.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cmd/http/server.h"
#include "cmd/server/certs.h"
#include "cmd/server/update_check.h"
#include "testutil/eventually.h"
#include "testutil/openssl_certs.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;

// The test runs a real HTTPS listener with a certificate made by the fixture and downloads from it
// by host name. The download must fail during certificate checking.
TEST(UpdateCheckTLS, UntrustedReleaseServerIsRefused) {
    testutil::OpenSSLCerts fx;
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.leaf("a", "P-256"));
    // getTLSConfig loads the pair from a directory, so both files are written under these names
    // before it is called.
    testutil::TempDir certsDir;
    std::ofstream(certsDir.path() + "/public.crt") << fx.read("a.crt");
    std::ofstream(certsDir.path() + "/private.key") << fx.read("a.key");
    auto cfg = getTLSConfig(certsDir.path(), environment(), certs::Options{});
    ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
    auto tls = httpserver::NewServerTLS(cfg->watcher->Callback());
    ASSERT_TRUE(tls.ok()) << tls.err().Message();
    auto srv = httpserver::NewServer({"127.0.0.1:0"}, [](http::ResponseWriter& w, http::Request&) {
        // The body is a well-formed release line far in the future, so a download that got this
        // far would succeed and fail the test.
        ignoreError(w.WriteString("sum vorex.RELEASE.2999-01-01T00-00-00Z").err, "the check may be gone");
    }, *tls);
    std::thread serving([&] { ignoreError(srv->Start(), "the test stops it"); });
    // Port 0 lets the system choose, so the real port is known only once the listener is up.
    ASSERT_TRUE(testutil::eventually([&] { return !srv->ListenerAddrs().empty(); }));
    const std::string port = srv->ListenerAddrs()[0].substr(srv->ListenerAddrs()[0].rfind(':') + 1);

    auto data = downloadReleaseURL("https://localhost:" + port + "/vorex.shasum", 10s, modeServerFS);
    ASSERT_FALSE(data.ok());
    EXPECT_NE(data.err().Message().find("certificate"), std::string::npos) << data.err().Message();
    // Shutdown comes first because Start has to return before the thread can be joined.
    ignoreError(srv->Shutdown(), "the test is over");
    serving.join();
    cfg->watcher->Stop();
}

}  // namespace
}  // namespace vorex
