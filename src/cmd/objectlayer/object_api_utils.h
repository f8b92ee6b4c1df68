// The operations of the object readers and writers that the backends share:
// building the reader that turns stored bytes (a range of them, possibly
// encrypted or compressed) into what a client sees, the upload reader with
// its ETag, the multipart ETag, the cleaning of internal metadata keys, and
// small shared helpers of the backends (part-file lookup, reserved buckets,
// federation hosts, the request body that notices a client going away). The
// compressing reader of uploads and the decision whether to compress are the
// handlers' (object/compression.h).
//
// Thread safety: the free functions are safe from any task (random choices
// use the process-wide jitter generator, which no caller reseeds). Readers
// belong to one request task.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/object_api_errors.h"  // errInvalidDecompressedSize

namespace vorex::http {
class Header;
}
namespace vorex::dns {
struct SrvRecord;
}

namespace vorex {

class Signal;
struct HTTPRangeSpec;

// Internal metadata: the prefix of every key the server keeps for itself,
// the compression marker (its value names the algorithm; readers only test
// that it is present) and the uncompressed size in decimal.
inline constexpr std::string_view ReservedMetadataPrefix = "X-Vorex-Internal-";
inline constexpr std::string_view ReservedMetadataPrefixLower = "x-vorex-internal-";
inline constexpr std::string_view compressionKey = "X-Vorex-Internal-compression";
inline constexpr std::string_view compressionAlgorithmV1 = "zenthar/snappy/LZ77";
inline constexpr std::string_view actualSizeKey = "X-Vorex-Internal-actual-size";

using CleanUpFns = std::vector<std::function<void()>>;

// ---- readers ---------------------------------------------------------------

// The builder NewGetObjectReader hands to the backend, called once with the
// stream of the stored bytes it was told to read. Its clean-up functions go
// after those given to NewGetObjectReader, so (all running last first) they
// run before them. On failure every clean-up function has run when it returns.
using ObjReaderFn = std::function<Result<std::unique_ptr<GetObjectReader>>(
    std::shared_ptr<io::Reader> inputReader, const http::Header& h, CheckCopyPreconditionFn pcfn,
    CleanUpFns cleanUpFns)>;

struct [[nodiscard]] ObjReaderResult {
    ObjReaderFn fn;      // empty on error
    int64_t offset = 0;  // first stored byte to read
    int64_t length = 0;  // stored bytes to read
    Error err;
};

// Which stored bytes serve the range `rs` (null: the whole object) of `oi`,
// and the builder of the reader over them. An encrypted object goes through
// the installed ObjectDecryption; a compressed one is decoded from the part
// boundary before the range. Errors (the clean-up functions then run at
// once): errInvalidDecompressedSize, errInvalidRange, the range's and the
// decryption's errors.
ObjReaderResult NewGetObjectReader(const HTTPRangeSpec* rs, const ObjectInfo& oi,
                                   CheckCopyPreconditionFn pcfn, CleanUpFns cleanUpFns);

// A reader over `r` unchanged. When `pcfn` answers true for (oi, "") the
// clean-up functions run and the result is PreConditionFailed.
Result<std::unique_ptr<GetObjectReader>> NewGetObjectReaderFromReader(std::unique_ptr<io::Reader> r,
                                                                      const ObjectInfo& oi,
                                                                      CheckCopyPreconditionFn pcfn,
                                                                      CleanUpFns cleanUpFns);

// The stored offset to start reading a compressed object from so that the
// uncompressed `offset` is reached, and the uncompressed bytes to skip after
// it (each part is its own compressed stream, so reading starts at a part).
struct CompressedOffsets {
    int64_t compressedOffset = 0;
    int64_t skipLength = 0;
};
CompressedOffsets getCompressedOffsets(const ObjectInfo& oi, int64_t offset);

// ---- writers ---------------------------------------------------------------

// The upload reader: reads `rawReader`; with a non-empty key and an
// encrypted reader, reads the encrypted one and seals the ETag under the
// object key (the key's first 32 bytes, zero-padded).
std::unique_ptr<PutObjReader> NewPutObjReader(std::shared_ptr<hash::Reader> rawReader,
                                              std::shared_ptr<hash::Reader> encReader = {},
                                              std::span<const uint8_t> encKey = {});

// The MD5 bytes unchanged for an all-zero key, else sealed under the key.
std::vector<uint8_t> sealETag(const crypto::ObjectKey& key, std::span<const uint8_t> md5CurrSum);
SealMD5CurrFn sealETagFn(const crypto::ObjectKey& key);

// A request body that fails with io::ErrUnexpectedEOF, reading nothing, once
// `cancelCh` has fired (the client went away). `cancelCh` is borrowed: the
// request's context outlives its body.
class detectDisconnect final : public io::ReadCloser {
public:
    detectDisconnect(std::shared_ptr<io::ReadCloser> body, const Signal& cancelCh)
        : ReadCloser(std::move(body)), cancelCh(&cancelCh) {}
    io::ReadResult Read(std::span<uint8_t> p) override;
    Error Close() override;

private:
    std::shared_ptr<io::ReadCloser> ReadCloser;
    const Signal* cancelCh;
};

// ---- ETags and metadata ----------------------------------------------------

// The multipart ETag: the MD5 of the parts' decoded MD5s (a part ETag that is
// not hex contributes its text), "-" and the number of parts.
std::string getCompleteMultipartMD5(const std::vector<CompletePart>& parts);

// A copy of `metadata` without the keys named (exact match).
std::map<std::string, std::string> cleanMetadataKeys(const std::map<std::string, std::string>& metadata,
                                                     std::initializer_list<std::string_view> keyNames);
// A copy in which "X-Amz-Meta-X-Vorex-Internal-..." keys lose "X-Amz-Meta-".
std::map<std::string, std::string> CleanVorexInternalMetadataKeys(
    const std::map<std::string, std::string>& metadata);

// ---- backend helpers -------------------------------------------------------

// The first entry starting with the part number (at least 5 digits), ".",
// the ETag and "."; "" when none does.
std::string getPartFile(const std::vector<std::string>& entries, int partNumber, std::string_view etag);
// One trailing "/" dropped: an invalid bucket name, the meta bucket or "vorex".
bool isReservedOrInvalidBucket(std::string_view bucketEntry, bool strict);
std::vector<std::string> getHostsSlice(const std::vector<dns::SrvRecord>& records);
// One record at random as "host:port" ("[host]:port" when the host has a
// ":"). Precondition: `records` is not empty.
std::string getHostFromSrv(const std::vector<dns::SrvRecord>& records);

}  // namespace vorex
