// The records that pass across the object-layer contract: what the layer
// reports of buckets, objects, listings and multipart uploads, the per-call
// options, and the readers through which object data leaves and enters it.
//
// Thread safety: the records are values that a caller owns once it receives
// them. The live streams an ObjectInfo, GetObjectReader or PutObjReader
// carries belong to the one request that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/storage/storage_datatypes.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex::hash {
class Reader;
}
namespace vorex::encrypt {
class ServerSide;
}

namespace vorex {

class PutObjReader;

// The kind of backend behind the object layer.
enum class BackendType : int {
    Unknown = 0,
    FS = 1,       // the single-disk backend
    Erasure = 2,  // erasure-coded sets
};

// Which namespace lock GetObjectNInfo takes on the object and keeps for the
// life of the returned reader (released by the reader's clean-up).
enum class LockType : int {
    noLock = 0,
    readLock = 1,
    writeLock = 2,
};

// What the object layer reports of one object or directory entry.
struct ObjectInfo {
    std::string Bucket;
    std::string Name;  // a directory entry ends in "/"
    Time ModTime;
    // Bytes as stored: compressed or encrypted size where that applies.
    int64_t Size = 0;
    bool IsDir = false;
    std::string ETag;
    std::string ContentType;
    std::string ContentEncoding;
    Time Expires;  // zero when none was given
    std::string StorageClass;
    // User and system metadata, including the "X-Vorex-Internal-" keys.
    std::map<std::string, std::string> UserDefined;
    std::vector<ObjectPartInfo> Parts;
    // Streams that travel with the record in one request; never encoded.
    std::shared_ptr<io::WriteCloser> Writer;
    // In a copy request, the source data as the handler hands it over.
    std::shared_ptr<hash::Reader> Reader;
    // In a copy request, the source data as the upload reader of the
    // destination write.
    std::shared_ptr<::vorex::PutObjReader> PutObjReader;
    // Source and destination are the same object: only the metadata changes.
    bool metadataOnly = false;
    Time AccTime;
    BackendType backendType = BackendType::Unknown;

    // The internal compression key is present.
    bool IsCompressed() const;
    // The uncompressed size recorded at upload; -1 when it is missing or unreadable.
    int64_t GetActualSize() const;
};

// True when the copy preconditions of the request FAIL for the object. The
// text is the ETag as stored before decryption for an encrypted object, else "".
using CheckCopyPreconditionFn = std::function<bool(const ObjectInfo&, const std::string&)>;
// Seals an MD5 under the object key.
using SealMD5CurrFn = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

// The reader GetObjectNInfo hands back. Reading it to its end, or any read
// error, runs the clean-up; so do Close and the destructor. The clean-up
// functions run once, last first.
class GetObjectReader final : public io::ReadCloser, public io::WriterTo {
public:
    GetObjectReader(ObjectInfo objInfo, std::unique_ptr<io::Reader> reader,
                    std::vector<std::function<void()>> cleanUpFns, CheckCopyPreconditionFn precondFn = {})
        : ObjInfo(std::move(objInfo)),
          pReader(std::move(reader)),
          cleanUpFns(std::move(cleanUpFns)),
          precondFn(std::move(precondFn)) {}
    ~GetObjectReader() override;
    GetObjectReader(const GetObjectReader&) = delete;
    GetObjectReader& operator=(const GetObjectReader&) = delete;

    io::ReadResult Read(std::span<uint8_t> p) override;
    // Passes the data on without a copy of its own when the stream beneath can
    // (a plain object's pipe); runs the clean-up once the data is out.
    io::CopyResult WriteTo(io::Writer& w) override;
    io::WriterTo* AsWriterTo() override { return pReader && pReader->AsWriterTo() ? this : nullptr; }
    // Runs the clean-up the first time; always succeeds.
    Error Close() override;

    // The object as the client is to see it.
    ObjectInfo ObjInfo;
    std::unique_ptr<io::Reader> pReader;
    std::vector<std::function<void()>> cleanUpFns;
    CheckCopyPreconditionFn precondFn;

private:
    Once once;
};

// The upload reader handed to PutObject and PutObjectPart. The backend reads
// `Reader` (the encrypted stream when the object is encrypted); `rawReader`
// reads the client's own data, whose running MD5 makes the ETag.
class PutObjReader final : public io::Reader {
public:
    PutObjReader(std::shared_ptr<hash::Reader> reader, std::shared_ptr<hash::Reader> rawReader,
                 SealMD5CurrFn sealMD5Fn = {})
        : Reader(std::move(reader)), rawReader(std::move(rawReader)), sealMD5Fn(std::move(sealMD5Fn)) {}

    io::ReadResult Read(std::span<uint8_t> p) override;
    // The announced size of `Reader`.
    int64_t Size() const;
    // The ETag of what has been read so far: the raw reader's running MD5
    // (sealed when sealMD5Fn is set) in hex; without a running MD5, 32 random
    // hex characters and "-1".
    std::string MD5CurrentHexString() const;

    std::shared_ptr<hash::Reader> Reader;
    std::shared_ptr<hash::Reader> rawReader;
    SealMD5CurrFn sealMD5Fn;  // empty when the ETag is not sealed
};

struct BucketInfo {
    std::string Name;
    Time Created;
};

// Orders bucket records by name, ascending byte-wise:
// std::sort(buckets.begin(), buckets.end(), byBucketName{}).
struct byBucketName {
    bool operator()(const BucketInfo& a, const BucketInfo& b) const { return a.Name < b.Name; }
};

// One page of a version-1 listing.
struct ListObjectsInfo {
    bool IsTruncated = false;
    std::string NextMarker;  // the last entry's name when truncated
    std::vector<ObjectInfo> Objects;
    std::vector<std::string> Prefixes;
};

// One page of a version-2 listing.
struct ListObjectsV2Info {
    bool IsTruncated = false;
    std::string ContinuationToken;  // the request's token
    std::string NextContinuationToken;
    std::vector<ObjectInfo> Objects;
    std::vector<std::string> Prefixes;
};

struct MultipartInfo {
    std::string Object;
    std::string UploadID;
    Time Initiated;
    std::string StorageClass;
};

// One page of multipart uploads.
struct ListMultipartsInfo {
    std::string KeyMarker;
    std::string UploadIDMarker;
    std::string NextKeyMarker;
    std::string NextUploadIDMarker;
    int MaxUploads = 0;
    bool IsTruncated = false;
    std::vector<MultipartInfo> Uploads;
    std::string Prefix;
    std::string Delimiter;
    std::vector<std::string> CommonPrefixes;
    std::string EncodingType;
};

struct PartInfo {
    int PartNumber = 0;
    Time LastModified;
    std::string ETag;
    int64_t Size = 0;        // as stored
    int64_t ActualSize = 0;  // before compression
};

// One page of the parts of an upload.
struct ListPartsInfo {
    std::string Bucket;
    std::string Object;
    std::string UploadID;
    std::string StorageClass;
    int PartNumberMarker = 0;
    int NextPartNumberMarker = 0;
    int MaxParts = 0;
    bool IsTruncated = false;
    std::vector<PartInfo> Parts;
    std::map<std::string, std::string> UserDefined;  // the upload's metadata
    std::string EncodingType;
};

// A part named by a client completing an upload; the ETag as sent, possibly
// in double quotes.
struct CompletePart {
    int PartNumber = 0;
    std::string ETag;
};

// The parts of a completion request, to be ordered by PartNumber ascending.
using CompletedParts = std::vector<CompletePart>;
// Orders the parts by PartNumber, ascending (stable for equal numbers).
void sortCompletedParts(CompletedParts& parts);

struct StorageInfoBackend {
    BackendType Type = BackendType::Unknown;
    // Filled by the erasure backend only.
    int OnlineDisks = 0;
    int OfflineDisks = 0;
    int StandardSCData = 0;
    int StandardSCParity = 0;
    int RRSCData = 0;
    int RRSCParity = 0;
    // Every drive, set by set.
    std::vector<std::vector<vadmin::HealDriveInfo>> Sets;
};

struct StorageInfo {
    uint64_t Used = 0;
    uint64_t Total = 0;
    uint64_t Available = 0;
    StorageInfoBackend Backend;

    // The record as JSON under its field names, as the admin and browser
    // APIs show it; "Sets" is null when the backend has none (one directory).
    std::string ToJSON() const;
};

// Per-call options.
struct ObjectOptions {
    // The encryption the request asks for; null for none.
    std::shared_ptr<const encrypt::ServerSide> ServerSideEncryption;
    // Metadata for the write.
    std::map<std::string, std::string> UserDefined;
    CheckCopyPreconditionFn CheckCopyPrecondFn;
};

}  // namespace vorex
