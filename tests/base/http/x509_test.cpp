// PEM blocks, legacy PEM decryption, certificate parsing and key curves, on
// fixtures made by the openssl command.
#include "base/http/x509.h"

#include <gtest/gtest.h>

#include "base/http/tls.h"
#include "base/strings.h"
#include "testutil/openssl_certs.h"

namespace vorex::http {
namespace {

TEST(PEMDecode, FindsBlocksHeadersAndRest) {
    const std::string text =
        "leading text\n"
        "-----BEGIN THING-----\n"
        "Proc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
        "\n"
        "aGVs\n"
        "bG8=\n"
        "-----END THING-----\n"
        "-----BEGIN OTHER-----\n"
        "d29ybGQ=\n"
        "-----END OTHER-----   \r\n"
        "tail";
    auto first = PEMDecode(text);
    ASSERT_TRUE(first.Block);
    EXPECT_EQ(first.Block->Type, "THING");
    ASSERT_EQ(first.Block->Headers.size(), 2u);
    EXPECT_EQ(first.Block->Header("Proc-Type"), "4,ENCRYPTED");
    EXPECT_EQ(first.Block->Header("DEK-Info"), "AES-128-CBC,00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(std::string(first.Block->Bytes.begin(), first.Block->Bytes.end()), "hello");
    EXPECT_TRUE(IsEncryptedPEMBlock(*first.Block));

    auto second = PEMDecode(first.Rest);
    ASSERT_TRUE(second.Block);
    EXPECT_EQ(second.Block->Type, "OTHER");
    EXPECT_TRUE(second.Block->Headers.empty());
    EXPECT_FALSE(IsEncryptedPEMBlock(*second.Block));
    EXPECT_EQ(std::string(second.Block->Bytes.begin(), second.Block->Bytes.end()), "world");
    EXPECT_EQ(second.Rest, "tail");

    auto none = PEMDecode(second.Rest);
    EXPECT_FALSE(none.Block);
    EXPECT_EQ(none.Rest, "tail");
}

TEST(PEMDecode, MalformedBlocksArePassedOver) {
    struct Case {
        const char* name;
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {"no end", "-----BEGIN A-----\naGVsbG8=\n", false},
        {"end of another type", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n", false},
        {"bad base64", "-----BEGIN A-----\na*Vs\n-----END A-----\n", false},
        {"text after the end marker", "-----BEGIN A-----\naGVsbG8=\n-----END A-----x\n", false},
        {"begin not at a line start", "x-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", false},
        {"a bad block, then a good one",
         "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\naGVsbG8=\n-----END B-----\n", true},
        {"empty body", "-----BEGIN A-----\n-----END A-----\n", true},
    };
    for (const auto& c : cases) {
        auto d = PEMDecode(c.text);
        EXPECT_EQ(d.Block.has_value(), c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(d.Rest, c.text) << c.name;
        }
    }
}

TEST(PEMEncode, RoundTrips) {
    PEMBlock b{"RSA PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}}, std::vector<uint8_t>(100, 0xAB)};
    std::string text = PEMEncode(b);
    EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\n"));
    auto d = PEMDecode(text);
    ASSERT_TRUE(d.Block);
    EXPECT_EQ(d.Block->Type, b.Type);
    EXPECT_EQ(d.Block->Headers, b.Headers);
    EXPECT_EQ(d.Block->Bytes, b.Bytes);
    EXPECT_TRUE(d.Rest.empty());
}

class X509Fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = new testutil::OpenSSLCerts();
        ASSERT_TRUE(certs->ok());
        ASSERT_TRUE(certs->leaf("rsa", "rsa"));
        ASSERT_TRUE(certs->leaf("ec", "P-256"));
        ASSERT_TRUE(certs->leaf("ec384", "P-384"));
        ASSERT_TRUE(certs->encrypt("rsa.key", "rsa-enc.key", "s3cret"));
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    static testutil::OpenSSLCerts* certs;
};
testutil::OpenSSLCerts* X509Fixture::certs = nullptr;

TEST_F(X509Fixture, DecryptsLegacyEncryptedKeys) {
    auto d = PEMDecode(certs->read("rsa-enc.key"));
    ASSERT_TRUE(d.Block);
    ASSERT_TRUE(IsEncryptedPEMBlock(*d.Block));
    EXPECT_TRUE(d.Block->Header("DEK-Info")->starts_with("AES-256-CBC,"));

    auto plain = DecryptPEMBlock(*d.Block, "s3cret");
    ASSERT_TRUE(plain.ok()) << plain.err().Message();
    std::string keyPEM = PEMEncode(PEMBlock{d.Block->Type, {}, *plain});
    auto pair = TLSCertificate::FromPEM(certs->read("rsa.crt"), keyPEM);
    EXPECT_TRUE(pair.ok()) << pair.err().Message();

    // A wrong password nearly always shows as bad padding; in the rare case
    // it does not, the result is no key.
    auto wrong = DecryptPEMBlock(*d.Block, "wrong");
    if (wrong.ok()) {
        EXPECT_FALSE(TLSCertificate::FromPEM(certs->read("rsa.crt"), PEMEncode({d.Block->Type, {}, *wrong})).ok());
    } else {
        EXPECT_EQ(wrong.err(), errPEMIncorrectPassword);
    }

    PEMBlock bad = *d.Block;
    bad.Headers = {{"DEK-Info", "RC9-CBC,00"}};
    EXPECT_FALSE(DecryptPEMBlock(bad, "s3cret").ok());
    bad.Headers = {{"DEK-Info", "AES-256-CBC,0011"}};
    EXPECT_FALSE(DecryptPEMBlock(bad, "s3cret").ok());
    bad.Headers = {{"DEK-Info", "AES-256-CBC"}};
    EXPECT_FALSE(DecryptPEMBlock(bad, "s3cret").ok());
}

TEST_F(X509Fixture, EncryptedKeysAreRefusedWithoutPrompting) {
    auto pair = TLSCertificate::FromPEM(certs->read("rsa.crt"), certs->read("rsa-enc.key"));
    EXPECT_FALSE(pair.ok());
}

TEST_F(X509Fixture, ParsesCertificates) {
    auto d = PEMDecode(certs->read("ec.crt"));
    ASSERT_TRUE(d.Block);
    auto c = X509Certificate::Parse(d.Block->Bytes);
    ASSERT_TRUE(c.ok()) << c.err().Message();
    EXPECT_EQ((*c)->SubjectCommonName(), "localhost");
    EXPECT_TRUE((*c)->NotBefore().Before((*c)->NotAfter()));
    Duration left = (*c)->NotAfter().Sub(UTCNow());
    EXPECT_GT(left, std::chrono::hours(24 * 364));
    EXPECT_LT(left, std::chrono::hours(24 * 366));
    EXPECT_EQ((*c)->Raw(), d.Block->Bytes);

    std::vector<uint8_t> trailing = d.Block->Bytes;
    trailing.push_back(0);
    EXPECT_FALSE(X509Certificate::Parse(trailing).ok());
    EXPECT_FALSE(X509Certificate::Parse(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}).ok());
}

TEST_F(X509Fixture, ParseCertificatesPEMKeepsOnlyCertificates) {
    std::string mixed = certs->read("ec.crt") + certs->read("ec.key") + "junk\n" + certs->read("ca.crt");
    auto list = ParseCertificatesPEM(mixed);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->SubjectCommonName(), "localhost");
    EXPECT_EQ(list[1]->SubjectCommonName(), "vorex-test-ca");
    EXPECT_TRUE(ParseCertificatesPEM("no certificates here").empty());
}

TEST_F(X509Fixture, KeyCurveNames) {
    struct Case {
        const char* name;
        const char* curve;
    };
    for (const Case& c : {Case{"rsa", ""}, Case{"ec", "P-256"}, Case{"ec384", "P-384"}}) {
        auto pair = TLSCertificate::FromPEM(certs->read(std::string(c.name) + ".crt"),
                                            certs->read(std::string(c.name) + ".key"));
        ASSERT_TRUE(pair.ok()) << c.name << ": " << pair.err().Message();
        EXPECT_EQ((*pair)->ECDSACurveName(), c.curve) << c.name;
    }
}

TEST(SystemRoots, ReadsTheBundle) {
    auto roots = SystemRootsPEM();
    ASSERT_TRUE(roots.ok()) << roots.err().Message();
    EXPECT_FALSE(ParseCertificatesPEM(*roots).empty());
}

}  // namespace
}  // namespace vorex::http
