/*
 * Checks how encryption requests are recognised and parsed from HTTP headers, and how sealed keys
 * are stored in object metadata and read back. The header tests cover client keys for ordinary
 * requests and for copy sources, the S3 method and KMS, and compare the exact error for most bad
 * inputs. The metadata tests let CreateMetadata build a valid set of entries, parse it, and then
 * remove or spoil one entry per case. Further tests make sure that client keys stay out of error
 * texts and are dropped when sensitive headers are removed.
 */
#include "cmd/crypto/sse.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/http/header.h"
#include "base/strings.h"
#include "cmd/crypto/crypto_test_util.h"
#include "cmd/crypto/error.h"
#include "cmd/logger/redact.h"

#include <map>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorex::crypto {
namespace {

using testing::clientKeyHeaders;
using testing::filled;

// For s3 any method other than the KMS one counts as a request, even the unknown "abc", and the
// KMS name is matched without regard to case. For ssec the presence of one of its three headers is
// enough, even with an empty value.
TEST(SSEHeaders, RequestedKinds) {
    struct Case {
        const char* header;
        const char* value;
        bool s3, ssecReq;
    } cases[] = {
        {"X-Amz-Server-Side-Encryption", "AES256", true, false},
        {"X-Amz-Server-Side-Encryption", "aws:kms", false, false},
        {"X-Amz-Server-Side-Encryption", "AWS:KMS", false, false},
        {"X-Amz-Server-Side-Encryption", "abc", true, false},
        {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", "x", false, true},
        {"X-Amz-Server-Side-Encryption-Customer-Algorithm", "", false, true},
        {"X-Amz-Server-Side-Encryption-Customer-Key", "", false, true},
        {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "", false, false},
    };
    for (const auto& c : cases) {
        http::Header h;
        h.Set(c.header, c.value);
        EXPECT_EQ(s3.IsRequested(h), c.s3) << c.header << "=" << c.value;
        EXPECT_EQ(ssec.IsRequested(h), c.ssecReq) << c.header << "=" << c.value;
    }
    http::Header copy;
    copy.Set(SSECopyKeyMD5, "x");
    EXPECT_TRUE(ssecCopy.IsRequested(copy));
    // The two header families stay apart both ways: the last table row shows that a copy-source
    // key does not trigger ssec, and here ordinary key headers do not trigger ssecCopy.
    EXPECT_FALSE(ssecCopy.IsRequested(clientKeyHeaders(filled(1))));
}

TEST(SSEHeaders, ClientKeyChecksInOrder) {
    auto key = filled(0x5a);
    // Encodes to valid base64 of the wrong length. The MD5 header still belongs to the 32-byte
    // key, yet the expected error is about the key, so the length is checked before the MD5.
    std::array<uint8_t, 16> shortKey{};
    // A genuine MD5 of other bytes, so it decodes properly and only the comparison with the key
    // can reject it. Text that is not base64 gives the same mismatch error.
    auto otherMD5 = MD5Sum(std::string_view("other"));
    struct Case {
        const char* name;
        std::string header, value;  // one header changed ("" value deletes it)
        vorex::Error want;
    } cases[] = {
        {"lower-case algorithm", std::string(SSECAlgorithm), "aes256", errSSECAlgorithmNotSupported},
        {"no algorithm", std::string(SSECAlgorithm), "", errSSECAlgorithmNotSupported},
        {"no key", std::string(SSECKey), "", errSSECMissingCustomerKey},
        {"no key MD5", std::string(SSECKeyMD5), "", errSSECMissingCustomerKeyMD5},
        {"key not base64", std::string(SSECKey), "!!!", errSSECClientKeyInvalid},
        {"16-byte key", std::string(SSECKey), Base64Encode(shortKey), errSSECClientKeyInvalid},
        {"MD5 not base64", std::string(SSECKeyMD5), "???", errSSECKeyMD5Mismatch},
        {"MD5 of other bytes", std::string(SSECKeyMD5), Base64Encode(otherMD5), errSSECKeyMD5Mismatch},
    };
    for (const auto& c : cases) {
        http::Header h = clientKeyHeaders(key);
        if (c.value.empty()) {
            h.Del(c.header);
        } else {
            h.Set(c.header, c.value);
        }
        EXPECT_EQ(ssec.ParseHTTP(h).err(), c.want) << c.name;
    }
    // An empty value counts as missing.
    http::Header h = clientKeyHeaders(key);
    h.Set(SSECKey, "");
    EXPECT_EQ(ssec.ParseHTTP(h).err(), errSSECMissingCustomerKey);

    auto ok = ssec.ParseHTTP(clientKeyHeaders(key));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(std::equal(ok->Bytes().begin(), ok->Bytes().end(), key.begin()));

    // The copy-source parser reads only the copy-source headers.
    EXPECT_EQ(ssecCopy.ParseHTTP(clientKeyHeaders(key)).err(), errSSECAlgorithmNotSupported);
    auto copy = ssecCopy.ParseHTTP(clientKeyHeaders(key, true));
    ASSERT_TRUE(copy.ok());
    EXPECT_TRUE(std::equal(copy->Bytes().begin(), copy->Bytes().end(), key.begin()));
}

TEST(SSEHeaders, KMSRequestedAndParsed) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, const char*>> headers;
        // Both can be true at once: "abc" is neither AES256 nor aws:kms, so each side claims it.
        // The KMS side also reacts to a context or key id without any method. Being requested does
        // not mean that it parses: "AWS:KMS" is recognised, but ParseHTTP accepts only the
        // lower-case spelling.
        bool s3Req, kmsReq;
        vorex::Error wantErr;  // of s3KMS.ParseHTTP; none: it parses
    };
    const Case cases[] = {
        {"AES256", {{SSEHeader, "AES256"}}, true, false, errEncryptionMethodNotSupported},
        {"aws:kms", {{SSEHeader, "aws:kms"}}, false, true, {}},
        {"AWS:KMS", {{SSEHeader, "AWS:KMS"}}, false, true, errEncryptionMethodNotSupported},
        {"unknown method", {{SSEHeader, "abc"}}, true, true, errEncryptionMethodNotSupported},
        {"lower-case aes256", {{SSEHeader, "aes256"}}, true, false, errEncryptionMethodNotSupported},
        {"only the context", {{SSEKmsContext, "{}"}}, false, true, errEncryptionMethodNotSupported},
        {"only the key id", {{SSEKmsID, "k"}}, false, true, errEncryptionMethodNotSupported},
        {"nothing", {}, false, false, errEncryptionMethodNotSupported},
    };
    for (const auto& c : cases) {
        http::Header h;
        for (const auto& [k, v] : c.headers) h.Set(k, v);
        EXPECT_EQ(s3.IsRequested(h), c.s3Req) << c.name;
        EXPECT_EQ(s3KMS.IsRequested(h), c.kmsReq) << c.name;
        EXPECT_EQ(s3KMS.ParseHTTP(h).err(), c.wantErr) << c.name;
    }

    http::Header h;
    h.Set(SSEHeader, "aws:kms");
    auto plain = s3KMS.ParseHTTP(h);
    ASSERT_TRUE(plain.ok());
    // Key id and context are both optional. A missing id becomes an empty string, while a missing
    // context stays unset instead of becoming an empty map.
    EXPECT_EQ(plain->KeyID, "");
    EXPECT_FALSE(plain->Context);

    h.Set(SSEKmsID, "my-key");
    h.Set(SSEKmsContext, R"({"a":"b","n":1,"o":{"x":[true,null]}})");
    auto full = s3KMS.ParseHTTP(h);
    ASSERT_TRUE(full.ok()) << full.err().Message();
    EXPECT_EQ(full->KeyID, "my-key");
    ASSERT_TRUE(full->Context);
    // Each top-level value is kept as its JSON text. The string b therefore keeps its quotes and
    // is three characters long, the number becomes "1", and the nested object stays one unparsed
    // value.
    EXPECT_EQ(*full->Context, (std::map<std::string, std::string>{
                                  {"a", "\"b\""}, {"n", "1"}, {"o", R"({"x":[true,null]})"}}));

    // The context has to be a JSON object, so an array or a string is refused although it is valid
    // JSON. A header that is present but empty is refused too, unlike one that is absent.
    for (const char* bad : {"not json", "{\"a\":", "[1,2]", "\"text\"", ""}) {
        h.Set(SSEKmsContext, bad);
        auto r = s3KMS.ParseHTTP(h);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_FALSE(r.err().Message().empty()) << bad;
    }
}

// The client key can only come out of the header parsers, and its header
// values are on the list of secrets that logs, audit entries and traces
// empty.
TEST(SSEHeaders, ClientKeysAreMadeOnlyByTheParsersAndNeverRecorded) {
    // Checked at compile time, so a new public way to build a key from raw bytes stops the build.
    // Copying is allowed because it needs a key that already exists.
    static_assert(!std::is_default_constructible_v<ClientKey>);
    static_assert(!std::is_constructible_v<ClientKey, std::array<uint8_t, 32>>);
    static_assert(!std::is_constructible_v<ClientKey, ExternalKey>);
    static_assert(std::is_copy_constructible_v<ClientKey>);
    for (std::string_view name : {SSECKey, SSECopyKey}) {
        EXPECT_TRUE(logger::IsSecretHeader(name)) << name;
        // HTTP header names are case-insensitive, so the lower-case form must be recognised as
        // secret as well.
        EXPECT_TRUE(logger::IsSecretHeader(ToLower(name))) << name;
    }
    // No parse error carries any part of the key text.
    const std::string keyText = Base64Encode(filled(7));
    // An empty MD5, one that decodes to just 3 bytes and one that is not base64. The key itself
    // stays valid in all three, so the parse fails while a usable key is at hand.
    for (const char* md5 : {"", "AAAA", "!!"}) {
        http::Header h = clientKeyHeaders(filled(7));
        h.Set(SSECKeyMD5, md5);
        auto r = ssec.ParseHTTP(h);
        ASSERT_FALSE(r.ok());
        // Eight base64 characters carry the first 6 key bytes, so quoting only the start of the
        // key also fails the test.
        EXPECT_EQ(r.err().Message().find(keyText.substr(0, 8)), std::string::npos);
    }
}

TEST(SSEHeaders, RemoveSensitiveHeadersKeepsTheMD5s) {
    http::Header h = clientKeyHeaders(filled(1));
    // Adds the copy-source headers to the ordinary ones, so that a single call has to deal with
    // both families.
    for (const auto& f : clientKeyHeaders(filled(2), true)) {
        for (const auto& value : f.Values) h.Add(f.Key, value);
    }
    // Works on the header object in place. Only the two keys go; the MD5s and the algorithm must
    // survive.
    RemoveSensitiveHeaders(h);
    EXPECT_FALSE(h.Has(SSECKey));
    EXPECT_FALSE(h.Has(SSECopyKey));
    EXPECT_TRUE(h.Has(SSECKeyMD5));
    EXPECT_TRUE(h.Has(SSECopyKeyMD5));
    EXPECT_TRUE(h.Has(SSECAlgorithm));
}

// Key and IV are filled with different bytes, so mixing up the two entries would show in the round
// trip. The algorithm is one that both ssec and s3 accept.
SealedKey sampleSealedKey() {
    SealedKey s;
    s.Key.fill(0xab);
    s.IV.fill(0xcd);
    s.Algorithm = "QUVAv2-HMAC-SHA256";
    return s;
}

TEST(SSEMetadata, SSECRoundTripAndChecks) {
    Metadata base{{"X-Amz-Meta-A", "1"}};
    Metadata md = ssec.CreateMetadata(&base, sampleSealedKey());
    // One entry from the caller plus three for SSE-C: the IV, the algorithm and the sealed key.
    // The removal cases below show that none of the three may be missing.
    EXPECT_EQ(md.size(), 4u);
    EXPECT_EQ(base.size(), 1u) << "the caller's map is copied";
    EXPECT_TRUE(ssec.IsEncrypted(md));
    EXPECT_TRUE(IsEncrypted(md));
    auto parsed = ssec.ParseMetadata(md);
    ASSERT_TRUE(parsed.ok()) << parsed.err().Message();
    EXPECT_EQ(parsed->Key, sampleSealedKey().Key);
    EXPECT_EQ(parsed->IV, sampleSealedKey().IV);
    EXPECT_EQ(parsed->Algorithm, "QUVAv2-HMAC-SHA256");

    Metadata legacy = md;
    // SSE-C metadata with this algorithm still parses. SSE-S3 refuses the same name, as the next
    // test shows.
    legacy[std::string(MetaAlgorithm)] = "QUVA-SHA256";
    EXPECT_EQ(ssec.ParseMetadata(legacy)->Algorithm, "QUVA-SHA256");

    // These arrays give well-formed base64 of the wrong length, so their cases get past decoding
    // and must be stopped by the size check. The message is the same as for text that cannot be
    // decoded.
    std::array<uint8_t, 31> iv31{};
    std::array<uint8_t, 63> key63{};
    struct Case {
        std::string_view key;
        std::optional<std::string> value;  // none: the entry is removed
        const char* want;
    } cases[] = {
        {MetaIV, std::nullopt, "The object metadata is missing the internal encryption IV"},
        {MetaAlgorithm, std::nullopt, "The object metadata is missing the internal seal algorithm"},
        {MetaSealedKeySSEC, std::nullopt, "The object metadata is missing the internal sealed key for SSE-C"},
        {MetaIV, "not base64!", "The internal encryption IV is malformed"},
        {MetaIV, Base64Encode(iv31), "The internal encryption IV is malformed"},
        {MetaAlgorithm, "QUVAv3", "The internal seal algorithm is invalid and not supported"},
        {MetaSealedKeySSEC, Base64Encode(key63), "The internal sealed key for SSE-C is invalid"},
        {MetaSealedKeySSEC, "%%%", "The internal sealed key for SSE-C is invalid"},
    };
    for (const auto& c : cases) {
        // Starts again from the valid set each time, so exactly one entry is wrong and the message
        // can be tied to it.
        Metadata m = md;
        if (c.value) {
            m[std::string(c.key)] = *c.value;
        } else {
            m.erase(std::string(c.key));
        }
        auto r = ssec.ParseMetadata(m);
        ASSERT_FALSE(r.ok()) << c.want;
        // The error must also carry the crypto::Error type, so that code can recognise it without
        // comparing text.
        EXPECT_TRUE(r.err().As<crypto::Error>());
        EXPECT_EQ(r.err().Message(), c.want);
    }
}

TEST(SSEMetadata, SSES3RoundTripAndChecks) {
    std::vector<uint8_t> kmsKey = {1, 2, 3};
    // A null map means that there is no caller metadata. The result then holds just the five
    // SSE-S3 entries: IV, algorithm, sealed key, key id and sealed data key.
    Metadata md = s3.CreateMetadata(nullptr, "my-key", kmsKey, sampleSealedKey());
    EXPECT_EQ(md.size(), 5u);
    // The ssec check answers for its own scheme only, while the free IsEncrypted accepts either.
    EXPECT_FALSE(ssec.IsEncrypted(md));
    EXPECT_TRUE(IsEncrypted(md));
    auto parsed = s3.ParseMetadata(md);
    ASSERT_TRUE(parsed.ok()) << parsed.err().Message();
    EXPECT_EQ(parsed->KeyID, "my-key");
    EXPECT_EQ(parsed->SealedDataKey, kmsKey);
    EXPECT_EQ(parsed->Sealed.Key, sampleSealedKey().Key);

    // An empty sealed data key parses: the unsealing fails later.
    Metadata empty = md;
    // Present but empty is not the same as missing: the table below expects an error once the
    // entry is removed.
    empty[std::string(MetaDataEncryptionKey)] = "";
    ASSERT_TRUE(s3.ParseMetadata(empty).ok());
    EXPECT_TRUE(s3.ParseMetadata(empty)->SealedDataKey.empty());

    // "AAAA" is valid base64 for 3 bytes, so for the IV and the sealed key it tests the size
    // check. The data key has no such fixed size, as the 3-byte one above parses; its bad value
    // has to be one that cannot be decoded.
    struct Case {
        std::string_view key;
        std::optional<std::string> value;
        const char* want;
    } cases[] = {
        {MetaIV, std::nullopt, "The object metadata is missing the internal encryption IV"},
        {MetaAlgorithm, std::nullopt, "The object metadata is missing the internal seal algorithm"},
        {MetaSealedKeyS3, std::nullopt, "The object metadata is missing the internal sealed key for SSE-S3"},
        {MetaKeyID, std::nullopt, "The object metadata is missing the internal KMS key-ID for SSE-S3"},
        {MetaDataEncryptionKey, std::nullopt,
         "The object metadata is missing the internal sealed KMS data key for SSE-S3"},
        {MetaIV, "AAAA", "The internal encryption IV is malformed"},
        {MetaAlgorithm, "QUVA-SHA256", "The internal seal algorithm is invalid and not supported"},
        {MetaSealedKeyS3, "AAAA", "The internal sealed key for SSE-S3 is invalid"},
        {MetaDataEncryptionKey, "*", "The internal sealed KMS data key for SSE-S3 is invalid"},
    };
    for (const auto& c : cases) {
        Metadata m = md;
        if (c.value) {
            m[std::string(c.key)] = *c.value;
        } else {
            m.erase(std::string(c.key));
        }
        auto r = s3.ParseMetadata(m);
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(r.err().Message(), c.want);
    }

    SealedKey legacy = sampleSealedKey();
    legacy.Algorithm = "QUVA-SHA256";
    // An unsuitable algorithm throws when metadata is written, but gives an ordinary error when it
    // is read, as in the table above. Stored metadata can hold anything, whereas a sealed key
    // passed in here comes from the calling code.
    EXPECT_THROW((void)s3.CreateMetadata(nullptr, "k", kmsKey, legacy), CriticalError);
}

TEST(SSEMetadata, OnlyTheMultipartMarkerCountsAsEncrypted) {
    // The presence of the marker decides: its value is empty, and no IV, algorithm or sealed key
    // stands beside it.
    EXPECT_TRUE(IsEncrypted({{std::string(MetaMultipart), ""}}));
}

}  // namespace
}  // namespace vorex::crypto
