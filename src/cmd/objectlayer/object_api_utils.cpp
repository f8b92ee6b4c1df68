// ETags of multipart uploads, metadata cleaning and the small shared helpers
// of the backends.
#include "cmd/objectlayer/object_api_utils.h"

#include <cstdio>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/sync.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/etag.h"
#include "pkg/dns/srv_record.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex {

// The parts are hashed in the order given, so the caller must pass them in their final order. Two
// parts with 32-digit hex ETags contribute 16 bytes each, and the MD5 of those 32 bytes gets the
// suffix "-2".
std::string getCompleteMultipartMD5(const std::vector<CompletePart>& parts) {
    std::vector<uint8_t> finalMD5Bytes;
    for (const auto& part : parts) {
        auto md5Bytes = HexDecode(trimETagQuotes(part.ETag));
        if (!md5Bytes.ok()) {
            // The text goes in as received, including any quotes, since the trimming applied only
            // to the decoding attempt.
            finalMD5Bytes.insert(finalMD5Bytes.end(), part.ETag.begin(), part.ETag.end());
        } else {
            finalMD5Bytes.insert(finalMD5Bytes.end(), md5Bytes->begin(), md5Bytes->end());
        }
    }
    return getMD5Hash(finalMD5Bytes) + "-" + std::to_string(parts.size());
}

std::map<std::string, std::string> cleanMetadataKeys(const std::map<std::string, std::string>& metadata,
                                                     std::initializer_list<std::string_view> keyNames) {
    std::map<std::string, std::string> newMeta;
    for (const auto& [k, v] : metadata) {
        bool drop = false;
        for (auto name : keyNames) {
            if (k == name) {
                drop = true;
                break;
            }
        }
        if (!drop) newMeta.emplace(k, v);
    }
    return newMeta;
}

std::map<std::string, std::string> CleanVorexInternalMetadataKeys(
    const std::map<std::string, std::string>& metadata) {
    static constexpr std::string_view amzMeta = "X-Amz-Meta-";
    static const std::string internalPrefix = std::string(amzMeta) + std::string(ReservedMetadataPrefix);
    std::map<std::string, std::string> newMeta;
    for (const auto& [k, v] : metadata) {
        if (k.starts_with(internalPrefix)) {
            // If the stripped key also exists in plain form, the value from the prefixed key wins:
            // insert_or_assign overwrites, while the emplace below leaves a present key alone.
            newMeta.insert_or_assign(k.substr(amzMeta.size()), v);
        } else {
            newMeta.emplace(k, v);
        }
    }
    return newMeta;
}

std::string getPartFile(const std::vector<std::string>& entries, int partNumber, std::string_view etag) {
    char num[16];
    std::snprintf(num, sizeof num, "%.5d", partNumber);
    // Part 7 with ETag "abc" gives "00007.abc."; the closing dot keeps an ETag that merely starts
    // with "abc" from matching.
    std::string prefix = std::string(num) + "." + std::string(etag) + ".";
    for (const auto& entry : entries) {
        if (entry.starts_with(prefix)) return entry;
    }
    return {};
}

bool isReservedOrInvalidBucket(std::string_view bucketEntry, bool strict) {
    // Dropped before both tests, so that a directory-style entry such as "vorex/" is still
    // recognised as reserved.
    if (bucketEntry.ends_with('/')) bucketEntry.remove_suffix(1);
    if (s3utils::checkBucketNameCommon(bucketEntry, strict)) return true;
    return bucketEntry == systemMetaBucket || bucketEntry == "vorex";
}

std::vector<std::string> getHostsSlice(const std::vector<dns::SrvRecord>& records) {
    std::vector<std::string> hosts;
    hosts.reserve(records.size());
    for (const auto& r : records) hosts.push_back(r.Host);
    return hosts;
}

std::string getHostFromSrv(const std::vector<dns::SrvRecord>& records) {
    // The shared jitter generator, never reseeded: seeding it from the clock
    // on every call would make every node pick the same host in the same second.
    if (records.empty()) return {};
    // The draw is used directly as an index, which is why the empty list has to return earlier.
    const auto& srv = records[JitterUint64n(records.size())];
    std::string port = std::to_string(srv.Port);
    // An IPv6 address needs brackets to set its own colons apart from the port's: "::1" with port
    // 9000 becomes "[::1]:9000".
    if (srv.Host.find(':') != std::string::npos) return "[" + srv.Host + "]:" + port;
    return srv.Host + ":" + port;
}

io::ReadResult detectDisconnect::Read(std::span<uint8_t> p) {
    // The signal is checked once at the start of each Read, so this check does not interrupt a
    // read that is already waiting in the wrapped body.
    if (cancelCh->IsClosed()) return {0, io::ErrUnexpectedEOF};
    return ReadCloser->Read(p);
}

Error detectDisconnect::Close() {
    return ReadCloser->Close();
}

}  // namespace vorex
