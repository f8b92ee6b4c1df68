/*
 * Holds the one process-wide object decryption that callers fetch, and separately tests request
 * headers for encryption. Until an implementation is installed, or after null is installed,
 * callers get a fallback that refuses the work: most of its methods return errSSEUnavailable, the
 * ETag lookup returns an empty string and sealing an ETag throws. The shared pointer is swapped
 * atomically, so a caller that already fetched the former implementation keeps it alive while it
 * works.
 */
#include "cmd/sse/object_decryption.h"

#include <algorithm>
#include <atomic>

#include "base/http/header.h"

namespace vorex {

namespace {

class unavailableDecryption final : public ObjectDecryption {
public:
    DecryptedRange GetDecryptedRange(const ObjectInfo&, const HTTPRangeSpec*) const override {
        return {.err = errSSEUnavailable};
    }
    Result<int64_t> DecryptedSize(const ObjectInfo&) const override { return errSSEUnavailable; }
    std::string getDecryptedETag(const http::Header&, const ObjectInfo&, bool) const override { return {}; }
    Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader>,
                                                              const http::Header&, int64_t, int64_t, uint32_t,
                                                              int, const ObjectInfo&, bool) const override {
        return errSSEUnavailable;
    }
    std::vector<uint8_t> SealETag(const crypto::ObjectKey&, std::span<const uint8_t>) const override {
        // Storing the unsealed MD5 of an encrypted object would reveal it.
        throw CriticalError(errSSEUnavailable);
    }
};

std::shared_ptr<const ObjectDecryption> defaultDecryption() {
    static const std::shared_ptr<const ObjectDecryption> d = std::make_shared<unavailableDecryption>();
    return d;
}

// Being a function-local static, it is built on first use, so installing an implementation during
// another unit's static initialisation works.
std::atomic<std::shared_ptr<const ObjectDecryption>>& installed() {
    static std::atomic<std::shared_ptr<const ObjectDecryption>> impl{defaultDecryption()};
    return impl;
}

std::string lower(std::string s) {
    // Taking unsigned char matters: tolower is undefined for negative char values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

bool hasServerSideEncryptionHeader(const http::Header& h) {
    // A value of aws:kms does not settle the answer; the customer-key headers are still tested
    // below. Any other value, even an empty one, counts.
    if (h.Has("X-Amz-Server-Side-Encryption") && lower(h.Get("X-Amz-Server-Side-Encryption")) != "aws:kms") {
        return true;
    }
    return h.Has("X-Amz-Server-Side-Encryption-Customer-Algorithm") ||
           h.Has("X-Amz-Server-Side-Encryption-Customer-Key") ||
           h.Has("X-Amz-Server-Side-Encryption-Customer-Key-Md5");
}

void setObjectDecryption(std::shared_ptr<const ObjectDecryption> impl) {
    installed().store(impl ? std::move(impl) : defaultDecryption());
}

std::shared_ptr<const ObjectDecryption> objectDecryption() {
    return installed().load();
}

}  // namespace vorex
