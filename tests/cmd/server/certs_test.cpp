// The server's TLS material from real files made by the openssl command: the
// chain and key pair with their start-up errors, the encrypted key and its
// password, the refused curves, the trusted roots and the expiry lines.
#include "cmd/server/certs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "base/http/x509.h"
#include "base/strings.h"
#include "cmd/auth/node_auth.h"
#include "cmd/util/ui_errors.h"
#include "testutil/openssl_certs.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;

// Builds an environment that answers from vars alone. A missing name gives nullopt and a name set
// to "" gives an empty string; KeyPairErrors needs the difference, as no password and an empty
// password are reported differently. The lookup owns the map, so a temporary may be passed.
environment envWith(std::map<std::string, std::string> vars) {
    return environment([vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
        auto it = vars.find(std::string(k));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

// The keys and certificates are made once for the whole suite and shared through fx, while each
// test gets its own directory. Tests copy material into that directory with put or pair and then
// call the loaders on it, so they never alter the shared files.
class ServerCerts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fx = new testutil::OpenSSLCerts();
        ASSERT_TRUE(fx->ok());
        ASSERT_TRUE(fx->leaf("rsa", "rsa"));
        ASSERT_TRUE(fx->leaf("ec", "P-256"));
        ASSERT_TRUE(fx->leaf("ec384", "P-384"));
        ASSERT_TRUE(fx->leaf("ec521", "P-521"));
        // The legacy encryption cannot always tell a wrong password: for
        // about one salt in 256 a wrong one decrypts to garbage whose padding
        // looks right. The cases below need a key that tells both wrong
        // passwords they try, so it is encrypted anew (with a new salt) until
        // it does.
        bool tells = false;
        // A round fails to tell for about 2 salts in 256, one chance for each of the two
        // passwords, so 16 rounds are ample. Each round overwrites rsa-enc.key, and the loop stops
        // at the first good one, so the file left on disk is the one that was checked.
        for (int i = 0; i < 16 && !tells; i++) {
            ASSERT_TRUE(fx->encrypt("rsa.key", "rsa-enc.key", "s3cret"));
            auto d = http::PEMDecode(fx->read("rsa-enc.key"));
            ASSERT_TRUE(d.Block);
            tells = !http::DecryptPEMBlock(*d.Block, "wrong").ok() && !http::DecryptPEMBlock(*d.Block, "").ok();
        }
        ASSERT_TRUE(tells);
        // A chain that expires soon: leaf in 10 days, intermediate in 20.
        ASSERT_TRUE(fx->key("inter.key", "P-256"));
        // The intermediate must exist before the leaf, which is signed with it.
        // CertificateChainMsg depends on the lifetimes of 20 and 10 days.
        ASSERT_TRUE(fx->sign("inter", "inter.key", "vorex-test-intermediate", 20, "ca", true));
        ASSERT_TRUE(fx->key("soon.key", "P-256"));
        ASSERT_TRUE(fx->sign("soon", "soon.key", "localhost", 10, "inter"));
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }

    // Replaces the file if it exists, which lets table tests reuse one name. The stream closes on
    // return, so the data is written out before a loader reads it.
    void put(const std::string& name, const std::string& data) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out << data;
    }
    // Installs a fixture leaf under the two fixed names that getTLSConfig looks for.
    void pair(const std::string& name) {
        put("public.crt", fx->read(name + ".crt"));
        put("private.key", fx->read(name + ".key"));
    }

    static testutil::OpenSSLCerts* fx;
    testutil::TempDir dir;
};
testutil::OpenSSLCerts* ServerCerts::fx = nullptr;

// The uiErr of a failed result, with its message and detail.
template <class T>
const uiErr* uiOf(const Result<T>& r) {
    // Null means either success or an error that is not a uiErr, so a test that cares which must
    // also check ok(). The pointer comes out of the result's error; keep the result alive while
    // using it.
    if (r.ok()) return nullptr;
    return r.err().template As<uiErr>();
}

// A missing file of the pair is no error: with neither file, only the certificate or only the key,
// the call succeeds with TLS off and no watcher.
TEST_F(ServerCerts, NoPairMeansNoTLS) {
    auto r = getTLSConfig(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->tlsEnabled);
    EXPECT_FALSE(r->watcher);
    EXPECT_TRUE(r->certs.empty());

    put("public.crt", fx->read("ec.crt"));
    r = getTLSConfig(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->tlsEnabled);

    // Leaves the key as the only file, the reverse of the step before.
    std::filesystem::remove(dir / "public.crt");
    put("private.key", fx->read("ec.key"));
    r = getTLSConfig(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->tlsEnabled);
}

TEST_F(ServerCerts, LoadsRSAAndP256Pairs) {
    for (const char* name : {"rsa", "ec"}) {
        // Overwrites the pair of the previous round in the same directory.
        pair(name);
        auto r = getTLSConfig(dir.path());
        ASSERT_TRUE(r.ok()) << name << ": " << r.err().Message();
        EXPECT_TRUE(r->tlsEnabled);
        ASSERT_TRUE(r->watcher);
        EXPECT_TRUE(r->watcher->GetCertificate());
        ASSERT_EQ(r->certs.size(), 1u);
        EXPECT_EQ(r->certs[0]->SubjectCommonName(), "localhost");
    }
}

TEST_F(ServerCerts, ParsePublicCertFile) {
    // Two certificates with blank lines between and white space around.
    put("chain.crt", " \n\u00a0\n" + fx->read("soon.crt") + "\n\n\n" + fx->read("inter.crt") + "\n  \t\n");
    // The file begins with a no-break space (U+00A0) among its blanks, so skipping ASCII white
    // space alone would not do. The chain keeps the order of the file, leaf first.
    auto chain = parsePublicCertFile(dir / "chain.crt");
    ASSERT_TRUE(chain.ok()) << chain.err().Message();
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ((*chain)[0]->SubjectCommonName(), "localhost");
    EXPECT_EQ((*chain)[1]->SubjectCommonName(), "vorex-test-intermediate");

    struct Case {
        const char* name;
        std::string data;
        std::string msg;
        // Whether the error also carries the text of an underlying failure in its detail.
        bool detail;
    };
    const std::string path = dir / "bad.crt";
    // Text after a good certificate spoils the whole file. A key block is readable PEM but no
    // certificate, so it gets past the block check and fails in parsing, which is the one case
    // here with a detail.
    const Case cases[] = {
        {"trailing text", fx->read("ec.crt") + "not pem\n", "Could not read PEM block from file " + path, false},
        {"empty", "", "Empty public certificate file " + path, false},
        {"white space only", " \n\t\n", "Empty public certificate file " + path, false},
        {"a key block", fx->read("ec.key"), "Invalid TLS certificate", true},
    };
    for (const auto& c : cases) {
        put("bad.crt", c.data);
        auto r = parsePublicCertFile(path);
        const uiErr* e = uiOf(r);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->msg, c.msg) << c.name;
        EXPECT_EQ(e->action, "Please check your certificate") << c.name;
        EXPECT_EQ(e->detail.empty(), !c.detail) << c.name;
    }

    // A file that cannot be opened comes back as the plain system error, with its errno intact and
    // no uiErr around it. loadX509KeyPair differs: it reports the same situation as a uiErr.
    auto missing = parsePublicCertFile(dir / "none.crt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err().As<uiErr>(), nullptr);
    EXPECT_EQ(errnoOf(missing.err()), ENOENT);
}

TEST_F(ServerCerts, KeyPairErrors) {
    const std::string crt = dir / "public.crt", key = dir / "private.key";
    struct Case {
        const char* name;
        // cert names a fixture leaf, whereas key is the text of the key file itself.
        std::string cert, key;
        std::map<std::string, std::string> env;
        std::string msg;  // "" for success
    };
    // SetUpTestSuite made sure that this key refuses both "wrong" and the empty password, so those
    // cases cannot fail by an unlucky salt.
    const std::string encrypted = fx->read("rsa-enc.key");
    // Anything left over after the key block is additional data, and so is text with no block at
    // all, while a lone newline counts as empty. The P-384 and P-521 keys belong to their
    // certificates, so the curve is the only reason to refuse them.
    const Case cases[] = {
        {"encrypted, right password", "rsa", encrypted, {{"VOREX_CERT_PASSWD", "s3cret"}}, ""},
        {"encrypted, no password", "rsa", encrypted, {}, "Missing TLS password"},
        {"encrypted, wrong password", "rsa", encrypted, {{"VOREX_CERT_PASSWD", "wrong"}},
         "Unable to decrypt the private key using the provided password"},
        {"encrypted, empty password", "rsa", encrypted, {{"VOREX_CERT_PASSWD", ""}},
         "Unable to decrypt the private key using the provided password"},
        {"key then a certificate", "ec", fx->read("ec.key") + fx->read("ec.crt"), {},
         "The private key contains additional data"},
        {"key then text", "ec", fx->read("ec.key") + "junk", {}, "The private key contains additional data"},
        {"no block", "ec", "just text\n", {}, "The private key contains additional data"},
        {"empty key file", "ec", "\n", {}, "Empty private key file " + key},
        {"P-384", "ec384", fx->read("ec384.key"), {}, "tls: the ECDSA curve 'P-384' is not supported"},
        {"P-521", "ec521", fx->read("ec521.key"), {}, "tls: the ECDSA curve 'P-521' is not supported"},
        {"P-256", "ec", fx->read("ec.key"), {}, ""},
    };
    for (const auto& c : cases) {
        put("public.crt", fx->read(c.cert + ".crt"));
        put("private.key", c.key);
        auto r = loadX509KeyPair(crt, key, envWith(c.env));
        if (c.msg.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.err().Message();
            continue;
        }
        const uiErr* e = uiOf(r);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->msg, c.msg) << c.name;
        // The password never shows in what is printed.
        EXPECT_EQ(fmtError("Unable to load the TLS configuration", r.err(), false).find("s3cret"), std::string::npos);
        // Runs for each failing case, so no expected message may itself contain the word "wrong".
        EXPECT_EQ(fmtError("Unable to load the TLS configuration", r.err(), true).find("wrong"), std::string::npos);
    }

    // A key that does not belong to the certificate: the check's own text.
    put("public.crt", fx->read("ec.crt"));
    // Both files are valid and unencrypted on their own, so only the comparison of the two can
    // fail.
    put("private.key", fx->read("rsa.key"));
    auto mismatch = loadX509KeyPair(crt, key);
    const uiErr* e = uiOf(mismatch);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->msg.starts_with("tls: private key does not match public key")) << e->msg;
    EXPECT_EQ(e->action, "Please check your certificate");
    EXPECT_TRUE(e->detail.empty());

    // Unreadable files.
    auto unreadable = loadX509KeyPair(dir / "none.crt", key);
    e = uiOf(unreadable);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "Invalid TLS certificate");
    EXPECT_EQ(e->action, "Please check the content of your certificate data");
    EXPECT_FALSE(e->detail.empty());
    // Here the certificate is readable and the key file is missing; this too must be a uiErr.
    EXPECT_TRUE(uiOf(loadX509KeyPair(crt, dir / "none.key")));

    // getTLSConfig hands the loader's error on unchanged.
    put("public.crt", fx->read("ec384.crt"));
    put("private.key", fx->read("ec384.key"));
    auto cfg = getTLSConfig(dir.path());
    e = uiOf(cfg);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "tls: the ECDSA curve 'P-384' is not supported");
}

TEST_F(ServerCerts, RootCAs) {
    // No directory, or one without certificates: the system roots alone.
    auto r = getRootCAs(dir / "CAs");
    // An empty pool without an error stands for the system roots alone.
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.pool.empty());
    std::filesystem::create_directories(dir / "CAs/sub");
    // A file with no certificate in it is passed over and does not fail the call.
    put("CAs/readme.txt", "no certificates here\n");
    r = getRootCAs(dir / "CAs");
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.pool.empty());

    put("CAs/ca.crt", fx->read("ca.crt"));
    put("CAs/sub/inter.crt", fx->read("inter.crt"));
    r = getRootCAs(dir / "CAs");
    EXPECT_FALSE(r.err);
    auto pool = http::ParseCertificatesPEM(r.pool);
    auto system = http::SystemRootsPEM();
    ASSERT_TRUE(system.ok());
    // Counted at run time because the system roots differ between machines. With 140 of them the
    // pool must hold 141, and the added CA comes last.
    const size_t systemCount = http::ParseCertificatesPEM(*system).size();
    ASSERT_EQ(pool.size(), systemCount + 1);  // the subdirectory is not read
    EXPECT_EQ(pool.back()->SubjectCommonName(), "vorex-test-ca");

    // A file where the directory should be counts as missing.
    put("CAs-file", "x");
    r = getRootCAs(dir / "CAs-file");
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.pool.empty());
}

// The message lists the chain from its end: the file holds leaf then intermediate, yet the
// intermediate is #1.
TEST_F(ServerCerts, CertificateChainMsg) {
    put("chain.crt", fx->read("soon.crt") + fx->read("inter.crt"));
    auto chain = parsePublicCertFile(dir / "chain.crt");
    ASSERT_TRUE(chain.ok());
    // Read once so that both calls below share a reference time. Seen from 15 days earlier, the
    // leaf has about 25 days left and the intermediate about 35, so only the leaf is listed, and
    // numbering starts at 1 again.
    const Time now = UTCNow();
    std::string msg = getCertificateChainMsg(*chain, now);
    const std::string want = "\nCertificate expiry info:\n#1 vorex-test-intermediate will expire on " +
                             timeText((*chain)[1]->NotAfter()) + "\n#2 localhost will expire on " +
                             timeText((*chain)[0]->NotAfter()) + "\n";
    EXPECT_EQ(msg, want);
    EXPECT_TRUE(msg.find(" +0000 UTC\n") != std::string::npos);

    // Fifteen days earlier only the leaf is within 30 days.
    EXPECT_EQ(getCertificateChainMsg(*chain, now.Add(-std::chrono::hours(24 * 15))),
              "\nCertificate expiry info:\n#1 localhost will expire on " + timeText((*chain)[0]->NotAfter()) +
                  "\n");

    // With no certificate close to expiry the result is empty, without even the heading.
    auto later = parsePublicCertFile(fx->path("ec.crt"));
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(getCertificateChainMsg(*later, now), "");
}

}  // namespace
}  // namespace vorex
