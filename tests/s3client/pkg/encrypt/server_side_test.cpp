/*
 * Checks the request headers that each kind of server-side encryption writes: a customer key, a
 * key managed by S3, and a KMS key. An object is made by its constructor and then writes itself
 * into a header set through Marshal. SSECopy and SSE switch a customer key between the headers for
 * a copy's source and the ordinary ones, and hand other kinds back unchanged.
 */
#include "s3client/pkg/encrypt/server_side.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/header.h"

namespace vorex::encrypt {
namespace {

std::vector<uint8_t> testKey() {
    std::vector<uint8_t> k(32);
    // The bytes run from 1 to 32 with no repeats, so a shortened or reordered key changes the
    // encoded value. 32 bytes is the length of an AES-256 key.
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i + 1);
    return k;
}

TEST(EncryptServerSide, CustomerKeyHeaders) {
    const auto key = testKey();
    auto s = NewSSEC(key);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Type(), "SSE-C");
    http::Header h;
    // Set beforehand to show that Marshal replaces a value instead of adding a second one; a
    // leftover would make the count below 4.
    h.Set("X-Amz-Server-Side-Encryption-Customer-Key", "old value");
    (*s)->Marshal(h);
    EXPECT_EQ(h.Len(), 3u);
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Key"), Base64Encode(key));
    // The digest is taken over the raw key bytes, not over their Base64 text.
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Key-MD5"),
              Base64Encode(MD5Sum(std::span<const uint8_t>(key))));
    // Canonical spelling on the wire.
    std::vector<std::string> keys;
    // The lookup above succeeds with "MD5" while the stored name ends in "Md5", so it ignores
    // case. The stored spelling can only be seen by walking the fields.
    for (const auto& f : h) keys.push_back(f.Key);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "X-Amz-Server-Side-Encryption-Customer-Key-Md5"),
              keys.end());
}

TEST(EncryptServerSide, CopyConversions) {
    const auto key = testKey();
    ServerSidePtr plain = *NewSSEC(key);
    ServerSidePtr copy = SSECopy(plain);
    ASSERT_NE(copy, nullptr);
    // The conversion gives a new object, so the original can still be used for the target of the
    // same copy.
    EXPECT_NE(copy, plain);
    EXPECT_EQ(copy->Type(), "SSE-C");
    http::Header h;
    copy->Marshal(h);
    // Three headers in total means that none with the ordinary names were written beside the
    // copy-source ones.
    EXPECT_EQ(h.Len(), 3u);
    EXPECT_EQ(h.Get("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm"), "AES256");
    EXPECT_EQ(h.Get("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key"), Base64Encode(key));
    EXPECT_EQ(h.Get("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-MD5"),
              Base64Encode(MD5Sum(std::span<const uint8_t>(key))));

    // The way back must restore the ordinary names and carry the same key.
    ServerSidePtr back = SSE(copy);
    http::Header h2;
    back->Marshal(h2);
    EXPECT_EQ(h2.Get("X-Amz-Server-Side-Encryption-Customer-Key"), Base64Encode(key));
    EXPECT_FALSE(h2.Has("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key"));

    // Everything else comes back as it is.
    ServerSidePtr sse = NewSSE();
    // These compare pointers: the very same object is returned, including a customer key already
    // in the wanted form.
    EXPECT_EQ(SSE(sse), sse);
    EXPECT_EQ(SSECopy(sse), sse);
    EXPECT_EQ(SSE(plain), plain);
    EXPECT_EQ(SSECopy(copy), copy);
    ServerSidePtr k = *NewSSEKMS("key", nullptr);
    EXPECT_EQ(SSECopy(k), k);
    // Null means no encryption was chosen and passes through both conversions.
    EXPECT_EQ(SSE(nullptr), nullptr);
    EXPECT_EQ(SSECopy(nullptr), nullptr);
}

TEST(EncryptServerSide, RefusesCustomerKeyOfWrongSize) {
    // 31 and 33 bytes lie just beside the accepted 32, so a check of only a minimum or only a
    // maximum would be caught.
    std::vector<uint8_t> shortKey(31, 1);
    auto s = NewSSEC(shortKey);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.err().Message(), "invalid customer key size");
    std::vector<uint8_t> longKey(33, 1);
    EXPECT_FALSE(NewSSEC(longKey).ok());
}

TEST(EncryptServerSide, ServerManagedKey) {
    ServerSidePtr s = NewSSE();
    EXPECT_EQ(s->Type(), "S3");
    http::Header h;
    s->Marshal(h);
    // The key is held by the server, so the algorithm is the one header sent.
    EXPECT_EQ(h.Len(), 1u);
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption"), "AES256");
}

TEST(EncryptServerSide, KMSHeaders) {
    auto noCtx = NewSSEKMS("", nullptr);
    ASSERT_TRUE(noCtx.ok());
    EXPECT_EQ((*noCtx)->Type(), "KMS");
    http::Header h;
    (*noCtx)->Marshal(h);
    // Without a context there are two headers. The key id is written even when empty, which is why
    // its presence is checked apart from its value.
    EXPECT_EQ(h.Len(), 2u);
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption"), "aws:kms");
    EXPECT_TRUE(h.Has("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id"));
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id"), "");

    // The members are listed as b before a, and one value holds "<", so the expected text depends
    // on both sorting and escaping.
    const nlohmann::json ctx = {{"b", "x<y"}, {"a", 1}};
    auto withCtx = NewSSEKMS("my-key", &ctx);
    ASSERT_TRUE(withCtx.ok());
    http::Header h2;
    (*withCtx)->Marshal(h2);
    // The context adds the third header.
    EXPECT_EQ(h2.Len(), 3u);
    EXPECT_EQ(h2.Get("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id"), "my-key");
    // Compact, keys sorted, "<" escaped.
    EXPECT_EQ(h2.Get("X-Amz-Server-Side-Encryption-Encryption-Context"),
              Base64Encode(std::string_view(R"({"a":1,"b":"x\u003cy"})")));
}

}  // namespace
}  // namespace vorex::encrypt
