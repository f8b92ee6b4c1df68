/*
 * Keeps the process-wide implementation of object decryption and tests request headers for
 * server-side encryption. The slot starts with a default whose steps fail, and setObjectDecryption
 * swaps in another. objectDecryption returns a shared pointer, so a caller still using the old
 * implementation keeps it alive across a swap.
 */
#include "cmd/objectlayer/object_decryption.h"

#include <atomic>

#include "base/http/header.h"
#include "cmd/crypto/sse.h"

namespace vorex {

namespace {

// Fails through whatever each signature allows: an error where the result can carry one, an empty
// string for the ETag, and an exception for sealing.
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

// A function-local static is built on first use, so the slot is ready even for a call made during
// static initialisation.
std::atomic<std::shared_ptr<const ObjectDecryption>>& installed() {
    static std::atomic<std::shared_ptr<const ObjectDecryption>> impl{defaultDecryption()};
    return impl;
}

}  // namespace

bool hasServerSideEncryptionHeader(const http::Header& h) {
    return crypto::s3.IsRequested(h) || crypto::ssec.IsRequested(h);
}

void setObjectDecryption(std::shared_ptr<const ObjectDecryption> impl) {
    // Null is replaced here, so readers can use the loaded pointer without checking it.
    installed().store(impl ? std::move(impl) : defaultDecryption());
}

std::shared_ptr<const ObjectDecryption> objectDecryption() {
    return installed().load();
}

}  // namespace vorex
