// The upload reader and its ETag.
#include <algorithm>

#include "base/encoding.h"
#include "base/random.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "pkg/hash/reader.h"

namespace vorex {

std::unique_ptr<PutObjReader> NewPutObjReader(std::shared_ptr<hash::Reader> rawReader,
                                              std::shared_ptr<hash::Reader> encReader,
                                              std::span<const uint8_t> encKey) {
    // Starts with the raw reader in both places. An encrypted upload swaps only Reader below, so
    // MD5CurrentHexString goes on taking its sum from rawReader.
    auto p = std::make_unique<PutObjReader>(rawReader, rawReader);
    if (!encKey.empty() && encReader) {
        crypto::ObjectKey objKey{};
        std::copy_n(encKey.begin(), std::min(encKey.size(), objKey.size()), objKey.begin());
        p->sealMD5Fn = sealETagFn(objKey);
        p->Reader = std::move(encReader);
    }
    return p;
}

std::vector<uint8_t> sealETag(const crypto::ObjectKey& key, std::span<const uint8_t> md5CurrSum) {
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
        return {md5CurrSum.begin(), md5CurrSum.end()};
    }
    return objectDecryption()->SealETag(key, md5CurrSum);
}

SealMD5CurrFn sealETagFn(const crypto::ObjectKey& key) {
    // Captures the key by value, because NewPutObjReader passes a local that is gone by the time
    // the function is called.
    return [key](std::span<const uint8_t> md5CurrSum) { return sealETag(key, md5CurrSum); };
}

std::string PutObjReader::MD5CurrentHexString() const {
    std::vector<uint8_t> md5sumCurr;
    if (rawReader) md5sumCurr = rawReader->MD5Current();
    bool appendHyphen = false;
    if (md5sumCurr.empty()) {
        // Only a filler identifier: the process-wide jitter generator is
        // enough, and it is never reseeded here.
        md5sumCurr.resize(16);
        JitterFill(md5sumCurr);
        appendHyphen = true;
    }
    // A filler is sealed just like a real sum.
    if (sealMD5Fn) md5sumCurr = sealMD5Fn(md5sumCurr);
    std::string hex = HexEncode(md5sumCurr);
    // Sixteen filler bytes make 32 hex digits, giving 34 characters with the suffix. Sealing may
    // lengthen the bytes, so the digits are cut back to 32 first; an ETag from a real sum is
    // returned at full length.
    if (appendHyphen) return hex.substr(0, 32) + "-1";
    return hex;
}

}  // namespace vorex
