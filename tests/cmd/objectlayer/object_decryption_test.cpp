/*
 * Checks that encryption is recognised from an object's stored metadata and from request headers,
 * and that decryption set to null fails with an error instead of a null pointer.
 */
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/sse/object_encryption.h"

#include <gtest/gtest.h>

#include "base/http/header.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {
namespace {

TEST(IsEncrypted, EveryInternalKey) {
    for (auto key : {crypto::MetaIV, crypto::MetaAlgorithm, crypto::MetaMultipart, crypto::MetaSealedKeyS3,
                     crypto::MetaKeyID, crypto::MetaDataEncryptionKey, crypto::MetaSealedKeySSEC}) {
        // The value is empty, so the presence of the key alone must mark the object as encrypted.
        EXPECT_TRUE(crypto::IsEncrypted({{std::string(key), ""}})) << key;
    }
    EXPECT_FALSE(crypto::IsEncrypted({}));
    EXPECT_FALSE(crypto::IsEncrypted({{"X-Vorex-Internal-compression", "x"}}));
    // Keys are exact: another case is another key.
    EXPECT_FALSE(crypto::IsEncrypted({{"x-vorex-internal-server-side-encryption-iv", "x"}}));
}

TEST(HasServerSideEncryptionHeader, Table) {
    struct Case {
        const char* key;
        const char* value;
        bool want;
    };
    // AES256 counts but KMS does not, in either case of its value. One customer-key header is
    // enough, in any case of its name. The copy-source header describes the object being read, so
    // it does not count.
    const Case cases[] = {
        {"X-Amz-Server-Side-Encryption", "AES256", true},
        {"X-Amz-Server-Side-Encryption", "aws:kms", false},
        {"X-Amz-Server-Side-Encryption", "AWS:KMS", false},
        {"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256", true},
        {"X-Amz-Server-Side-Encryption-Customer-Key", "k", true},
        {"X-Amz-Server-Side-Encryption-Customer-Key-Md5", "m", true},
        {"x-amz-server-side-encryption-customer-key", "k", true},
        {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "k", false},
        {"Content-Type", "text/plain", false},
    };
    for (const auto& c : cases) {
        http::Header h;
        h.Set(c.key, c.value);
        EXPECT_EQ(hasServerSideEncryptionHeader(h), c.want) << c.key << ": " << c.value;
    }
}

TEST(ObjectDecryption, UnavailableUntilInstalled) {
    // The setting is shared by the whole process. Without the install call at the end, later tests
    // in this binary would still find decryption unavailable.
    setObjectDecryption(nullptr);
    auto d = objectDecryption();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->DecryptedSize({}).err(), errSSEUnavailable);
    EXPECT_EQ(d->GetDecryptedRange({}, nullptr).err, errSSEUnavailable);
    installObjectEncryption();  // as process start-up left it
}

}  // namespace
}  // namespace vorex
