// The certificate watcher on real files: reloads on close-after-write in event
// mode, the periodic reload of symlink mode on a manual clock, and the pair
// kept when a reload fails.
#include "pkg/certs/certs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "testutil/openssl_certs.h"

namespace vorex::certs {
namespace {

using namespace std::chrono_literals;

class CertsWatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fx = new testutil::OpenSSLCerts();
        ASSERT_TRUE(fx->ok());
        ASSERT_TRUE(fx->leaf("a", "P-256"));
        ASSERT_TRUE(fx->leaf("b", "P-256"));
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }

    void SetUp() override {
        certFile = dir / "public.crt";
        keyFile = dir / "private.key";
    }

    // Rewrites a file in place: open with truncation, write, close.
    static void rewrite(const std::string& path, const std::string& data) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }

    // The loader of the server, remembering which certificate text each pair
    // was made from.
    LoadX509KeyPairFunc loader() {
        return [this](const std::string& c, const std::string& k) -> Result<KeyPair> {
            std::ifstream in(c, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto pair = http::TLSCertificate::LoadX509KeyPair(c, k);
            if (pair.ok()) {
                std::lock_guard l(mu);
                madeFrom[pair->get()] = text;
            }
            return pair;
        };
    }
    std::string servedCert(const Certs& w) {
        auto p = w.GetCertificate();
        std::lock_guard l(mu);
        return p ? madeFrom[p.get()] : "";
    }
    Options options() {
        Options o;
        o.onReload = [this](const Error& err) { reloads->Send(err); };
        return o;
    }
    // The outcome of the next reload; fails the test when none comes.
    Error nextReload() {
        auto r = reloads->RecvFor(10s);
        if (!r) {
            ADD_FAILURE() << "no reload";
            return Error::New("no reload");
        }
        return *r;
    }

    static testutil::OpenSSLCerts* fx;
    testutil::TempDir dir;
    std::string certFile, keyFile;
    std::mutex mu;
    std::map<const http::TLSCertificate*, std::string> madeFrom;
    std::shared_ptr<Chan<Error>> reloads = std::make_shared<Chan<Error>>(16);
};
testutil::OpenSSLCerts* CertsWatcher::fx = nullptr;

TEST_F(CertsWatcher, MissingFilesAndBadPairsFailNew) {
    EXPECT_FALSE(New(certFile, keyFile, loader()).ok());
    rewrite(certFile, fx->read("a.crt"));
    EXPECT_FALSE(New(certFile, keyFile, loader()).ok());
    rewrite(keyFile, fx->read("b.key"));
    auto w = New(certFile, keyFile, loader());
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.err().Message().find("does not match") != std::string::npos) << w.err().Message();
}

TEST_F(CertsWatcher, EventModeReloadsRewrittenFiles) {
    rewrite(certFile, fx->read("a.crt"));
    rewrite(keyFile, fx->read("a.key"));
    auto w = New(certFile, keyFile, loader(), options());
    ASSERT_TRUE(w.ok()) << w.err().Message();
    EXPECT_FALSE((*w)->SymlinkMode());
    EXPECT_EQ(servedCert(**w), fx->read("a.crt"));
    EXPECT_EQ((*w)->GetCertificate("any.name"), (*w)->Callback()("other.name"));

    // An unrelated file reloads nothing; the new certificate alone does not
    // match the old key, so the old pair stays.
    rewrite(dir / "notes.txt", "unrelated");
    rewrite(certFile, fx->read("b.crt"));
    EXPECT_TRUE(nextReload());
    EXPECT_EQ(reloads->TryRecv(), std::nullopt);
    EXPECT_EQ(servedCert(**w), fx->read("a.crt"));

    // The matching key completes the pair.
    rewrite(keyFile, fx->read("b.key"));
    EXPECT_FALSE(nextReload());
    EXPECT_EQ(servedCert(**w), fx->read("b.crt"));

    // Renames and deletions are no writes: only the write after them reloads.
    rewrite(dir / "staged.crt", fx->read("b.crt"));
    EXPECT_EQ(std::rename((dir / "staged.crt").c_str(), certFile.c_str()), 0);
    rewrite(dir / "gone.key", "x");
    std::filesystem::remove(dir / "gone.key");
    rewrite(keyFile, fx->read("b.key"));
    EXPECT_FALSE(nextReload());
    EXPECT_EQ(reloads->TryRecv(), std::nullopt);

    // After Stop the served pair stays; no reload follows writes (the file
    // watch is gone, so there is nothing to wait for).
    (*w)->Stop();
    EXPECT_EQ(servedCert(**w), fx->read("b.crt"));
}

TEST_F(CertsWatcher, OneLinkIsEventMode) {
    rewrite(dir / "a.crt", fx->read("a.crt"));
    ASSERT_EQ(::symlink((dir / "a.crt").c_str(), certFile.c_str()), 0);
    rewrite(keyFile, fx->read("a.key"));
    auto w = New(certFile, keyFile, loader(), options());
    ASSERT_TRUE(w.ok()) << w.err().Message();
    EXPECT_FALSE((*w)->SymlinkMode());
    rewrite(keyFile, fx->read("a.key"));
    EXPECT_FALSE(nextReload());
}

TEST_F(CertsWatcher, SymlinkModeReloadsPeriodically) {
    testutil::TempDir store;
    rewrite(store / "a.crt", fx->read("a.crt"));
    rewrite(store / "a.key", fx->read("a.key"));
    rewrite(store / "b.crt", fx->read("b.crt"));
    rewrite(store / "b.key", fx->read("b.key"));
    ASSERT_EQ(::symlink((store / "a.crt").c_str(), certFile.c_str()), 0);
    ASSERT_EQ(::symlink((store / "a.key").c_str(), keyFile.c_str()), 0);

    ManualClock clock;
    Options o = options();
    o.clock = &clock;
    auto w = New(certFile, keyFile, loader(), o);
    ASSERT_TRUE(w.ok()) << w.err().Message();
    EXPECT_TRUE((*w)->SymlinkMode());
    EXPECT_EQ(servedCert(**w), fx->read("a.crt"));

    // New link targets take effect at the next periodic reload, not before.
    auto relink = [&](const std::string& target, const std::string& link) {
        std::string tmp = link + ".new";
        ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(std::rename(tmp.c_str(), link.c_str()), 0);
    };
    relink(store / "b.crt", certFile);
    relink(store / "b.key", keyFile);
    rewrite(store / "b.key", fx->read("b.key"));
    clock.WaitForTimers(1);
    clock.Advance(23h);
    EXPECT_EQ(reloads->TryRecv(), std::nullopt);
    EXPECT_EQ(servedCert(**w), fx->read("a.crt"));
    clock.Advance(1h);
    EXPECT_FALSE(nextReload());
    EXPECT_EQ(servedCert(**w), fx->read("b.crt"));

    // A failed periodic reload keeps the pair; Stop changes nothing here.
    (*w)->Stop();
    rewrite(store / "b.key", fx->read("a.key"));
    clock.Advance(24h);
    EXPECT_TRUE(nextReload());
    EXPECT_EQ(servedCert(**w), fx->read("b.crt"));
}

}  // namespace
}  // namespace vorex::certs
