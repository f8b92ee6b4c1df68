// A copy whose destination bucket another cluster of the federation holds:
// the handler runs in process, the other cluster is the real `vorex` binary
// on loopback, and the bucket DNS store names it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/api/s3_handler_test_env.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/server_values.h"
#include "pkg/dns/config.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/vorex_server_env.h"

namespace vorex {
namespace {

using authtest::signOpts;

// Every bucket lives at the one remote address.
class remoteDNSStore final : public dns::Config {
public:
    explicit remoteDNSStore(std::string addr) : addr_(std::move(addr)) {}
    // The bucket name is ignored and the one record is cut out of addr_ at its last colon: a
    // host:9000 address gives Host "host" and Port 9000. The address must carry a numeric port,
    // since std::stoll throws on anything else.
    Result<std::vector<dns::SrvRecord>> Get(const std::string&) override {
        auto colon = addr_.rfind(':');
        dns::SrvRecord rec;
        rec.Host = addr_.substr(0, colon);
        rec.Port = std::stoll(addr_.substr(colon + 1));
        return std::vector<dns::SrvRecord>{rec};
    }
    Error Put(const std::string&) override { return {}; }
    Result<std::vector<dns::SrvRecord>> List() override { return dns::errNoEntriesFound; }
    Error Delete(const std::string&) override { return {}; }

private:
    std::string addr_;
};

// One server process serves the whole suite, while the in-process handler, the client and the DNS
// store are set up anew for each test. Objects written on the other cluster outlive the test that
// made them, so the tests use different keys.
class RemoteCopy : public s3test::S3Handlers {
protected:
    static void SetUpTestSuite() {
        remote_ = s3client::VorexProcess{};
        remote_.start(sigtest::kOwner.AccessKey, sigtest::kOwner.SecretKey);
    }
    static void TearDownTestSuite() { remote_.stop(); }
    void SetUp() override {
        if (!std::filesystem::exists(s3client::vorexBinary())) GTEST_SKIP() << "no vorex binary";
        // A failed start is reported here, so it shows as a failure of each test. The check comes
        // after the one for the binary, so that a missing binary skips the test instead of failing
        // it.
        ASSERT_TRUE(remote_.startError.empty()) << remote_.startError;
        S3Handlers::SetUp();
        auto core = s3client::NewCore(remote_.addr, sigtest::kOwner.AccessKey, sigtest::kOwner.SecretKey, false);
        ASSERT_TRUE(core.ok());
        core_ = std::make_unique<s3client::Core>(std::move(*core));
        // A proxy named in the environment would otherwise catch the loopback requests. The
        // transport must be replaced before MakeBucket, the first request this client sends.
        http::ClientOptions o;
        o.ProxyFromEnvironment = false;
        core_->client().SetCustomTransport(std::make_shared<http::Client>(o));
        // The bucket lives as long as the server process, not the fixture, so the static flag
        // keeps the second test from making it again.
        if (!made_) {
            Error err = core_->client().MakeBucket("elsewhere", "");
            ASSERT_FALSE(err) << err.Message();
            made_ = true;
        }
        bucketDNSStore.store(std::make_shared<remoteDNSStore>(remote_.addr));
    }
    void TearDown() override {
        bucketDNSStore.store(nullptr);
        S3Handlers::TearDown();
    }
    // A failure comes back as text in angle brackets. A comparison with the expected data then
    // fails with the reason in view, and a test can search the text for the error it expects.
    std::string remoteText(const std::string& key) {
        auto g = core_->GetObject("elsewhere", key, {});
        if (g.err) return "<" + g.err.Message() + ">";
        auto all = io::ReadAll(*g.body);
        ignoreError(g.body->Close(), "test");
        return all.ok() ? std::string(all->begin(), all->end()) : "<read>";
    }

    std::unique_ptr<s3client::Core> core_;
    static inline s3client::VorexProcess remote_;
    static inline bool made_ = false;
};

TEST_F(RemoteCopy, PlainObjectsAreWrittenOnTheOtherCluster) {
    // 307207 bytes, overwritten by the loop: i * 13 % 26 is 0 for even i and 13 for odd, which
    // gives "anan...".
    std::string data(300 * 1024 + 7, 'q');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 13) % 26);
    put("src", data, {{"content-type", "text/plain"}, {"X-Amz-Meta-Colour", "red"}});

    signOpts o;
    o.headers = {{"X-Amz-Copy-Source", "photos/src"}};
    auto w = send("PUT", "/elsewhere/copied", o);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(remoteText("copied"), data);
    auto st = core_->StatObject("elsewhere", "copied", {});
    ASSERT_TRUE(st.ok()) << st.err().Message();
    // XML writes the quotes around the ETag as &#34;. The ETag inside them has to be the one the
    // other cluster reports for its object.
    EXPECT_EQ(w.body.find("<ETag>&#34;" + st->ETag + "&#34;</ETag>") != std::string::npos, true) << w.body;
    EXPECT_EQ(st->ContentType, "text/plain");
    EXPECT_EQ(st->Metadata.Get("X-Amz-Meta-Colour"), "red");
    // Nothing was stored here.
    EXPECT_FALSE(sets->GetBucketInfo(Context::Background(), "elsewhere").ok());

    o.headers = {{"X-Amz-Copy-Source", "photos/src"},
                 {"X-Amz-Metadata-Directive", "REPLACE"},
                 {"X-Amz-Meta-Shape", "round"}};
    w = send("PUT", "/elsewhere/replaced", o);
    ASSERT_EQ(w.status, 200) << w.body;
    st = core_->StatObject("elsewhere", "replaced", {});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Metadata.Get("X-Amz-Meta-Shape"), "round");
    // Get gives "" for an absent key: REPLACE drops the source's metadata instead of merging the
    // new into it.
    EXPECT_EQ(st->Metadata.Get("X-Amz-Meta-Colour"), "");
}

TEST_F(RemoteCopy, RefusalsOfTheOtherClusterAndEncryptionStayRefusals) {
    put("src2", "x");
    signOpts o;
    o.headers = {{"X-Amz-Copy-Source", "photos/src2"}, {"X-Amz-Server-Side-Encryption", "AES256"}};
    auto w = send("PUT", "/elsewhere/sealed", o);
    EXPECT_EQ(w.status, 501) << w.body;
    // Looking for this text, and not just for an error, shows that the key is absent and that the
    // read did not fail for some other reason.
    EXPECT_NE(remoteText("sealed").find("does not exist"), std::string::npos);

    // A bucket the other cluster does not have: its own answer comes back.
    o.headers = {{"X-Amz-Copy-Source", "photos/src2"}};
    // remoteDNSStore answers for any name, so this request is passed on too and the NoSuchBucket
    // is found out over there.
    w = send("PUT", "/not-there-either/x", o);
    EXPECT_EQ(w.status, 404) << w.body;
    EXPECT_NE(w.body.find("NoSuchBucket"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace vorex
