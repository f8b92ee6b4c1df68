// The records of the object-storage client's operations: listing pages and
// their entries, upload options, and the outcome of a multi-object removal.
// Listing pages are decoded from the peer's XML with decodeListBucketResult
// and its siblings; names, ETags and order stay exactly as the answer has
// them.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace pugi {
class xml_node;
}

namespace vorex::s3client {

struct owner {
    std::string DisplayName;
    std::string ID;
};
struct initiator {
    std::string ID;
    std::string DisplayName;
};

struct ObjectInfo {
    std::string ETag;
    std::string Key;
    Time LastModified{};
    int64_t Size = 0;
    std::string ContentType;
    Time Expires{};
    http::Header Metadata;
    owner Owner;
    std::string StorageClass;
    Error Err;  // set only on a queue entry that reports a failure
};

struct CommonPrefix {
    std::string Prefix;
};

struct ListBucketResult {
    std::vector<CommonPrefix> CommonPrefixes;
    std::vector<ObjectInfo> Contents;
    std::string Delimiter;
    std::string EncodingType;
    bool IsTruncated = false;
    std::string Marker;
    int64_t MaxKeys = 0;
    std::string Name;
    std::string NextMarker;
    std::string Prefix;
};

struct ListBucketV2Result {
    std::vector<CommonPrefix> CommonPrefixes;
    std::vector<ObjectInfo> Contents;
    std::string Delimiter;
    std::string EncodingType;
    bool IsTruncated = false;
    int64_t MaxKeys = 0;
    std::string Name;
    std::string NextContinuationToken;
    std::string ContinuationToken;
    std::string Prefix;
    std::string FetchOwner;
    std::string StartAfter;
};

struct BucketInfo {
    std::string Name;
    Time CreationDate{};
};

struct ObjectMultipartInfo {
    Time Initiated{};
    initiator Initiator;
    owner Owner;
    std::string StorageClass;
    std::string Key;
    int64_t Size = 0;
    std::string UploadID;
    Error Err;
};

struct ListMultipartUploadsResult {
    std::string Bucket;
    std::string KeyMarker;
    std::string UploadIDMarker;
    std::string NextKeyMarker;
    std::string NextUploadIDMarker;
    std::string EncodingType;
    int64_t MaxUploads = 0;
    bool IsTruncated = false;
    std::vector<ObjectMultipartInfo> Uploads;
    std::string Prefix;
    std::string Delimiter;
    std::vector<CommonPrefix> CommonPrefixes;
};

struct ObjectPart {
    int64_t PartNumber = 0;
    Time LastModified{};
    std::string ETag;
    int64_t Size = 0;
};

struct ListObjectPartsResult {
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    initiator Initiator;
    owner Owner;
    std::string StorageClass;
    int64_t PartNumberMarker = 0;
    int64_t NextPartNumberMarker = 0;
    int64_t MaxParts = 0;
    bool IsTruncated = false;
    std::vector<ObjectPart> ObjectParts;
    std::string EncodingType;
};

struct RemoveObjectError {
    std::string ObjectName;
    Error Err;
};

// Decoders of listing answers: the root element's name is not examined,
// unknown elements are skipped. A malformed number, boolean or time is an
// error; what was decoded before it stays in `out`.
Error decodeListBucketResult(const pugi::xml_node& root, ListBucketResult& out);
Error decodeListBucketV2Result(const pugi::xml_node& root, ListBucketV2Result& out);
Error decodeListAllMyBucketsResult(const pugi::xml_node& root, std::vector<BucketInfo>& out);
Error decodeListMultipartUploadsResult(const pugi::xml_node& root, ListMultipartUploadsResult& out);
Error decodeListObjectPartsResult(const pugi::xml_node& root, ListObjectPartsResult& out);
// The Error elements of a multi-object delete answer, as (key, code, message).
struct nonDeletedObject {
    std::string Key;
    std::string Code;
    std::string Message;
};
Error decodeDeleteMultiObjectsResult(const pugi::xml_node& root, std::vector<nonDeletedObject>& out);

// An object's access control list as the ACL answer holds it.
struct aclGrantee {
    std::string ID;
    std::string DisplayName;
    std::string URI;
};
struct aclGrant {
    aclGrantee Grantee;
    std::string Permission;
};
struct accessControlPolicy {
    owner Owner;
    struct {
        std::vector<aclGrant> Grant;
    } AccessControlList;
};
inline constexpr std::string_view allUsersGroupURI = "http://acs.amazonaws.com/groups/global/AllUsers";
inline constexpr std::string_view authenticatedUsersGroupURI =
    "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
Error decodeAccessControlPolicy(const pugi::xml_node& root, accessControlPolicy& out);
// The canned name the grants amount to, or "".
std::string getCannedACL(const accessControlPolicy& acl);
// Grant header name to "id=<grantee id>" values, in grant order.
http::Header getAmzGrantACL(const accessControlPolicy& acl);

// The options of one GET or HEAD: headers to add (one value each, under
// their canonical names) and the object's encryption descriptor, of which
// only a customer key adds headers.
class GetObjectOptions {
public:
    encrypt::ServerSidePtr ServerSideEncryption;

    // The headers to send: the stored ones, then the customer-key headers.
    http::Header Header() const;
    void Set(std::string_view key, std::string value);
    // Errors are InvalidArgument; the stored headers are then unchanged.
    Error SetMatchETag(std::string_view etag);
    Error SetMatchETagExcept(std::string_view etag);
    Error SetModified(Time t);
    Error SetUnmodified(Time t);
    // start 0 and end < 0: the last -end bytes; start > 0 and end 0: from
    // start to the end; otherwise both inclusive.
    Error SetRange(int64_t start, int64_t end);
    void Del(std::string_view key) { headers_.Del(key); }

private:
    http::Header headers_;
};

// The options of a stat: the same headers and descriptor.
class StatObjectOptions : public GetObjectOptions {
public:
    StatObjectOptions() = default;
    explicit StatObjectOptions(GetObjectOptions o) : GetObjectOptions(std::move(o)) {}
};

// Upload options.
inline constexpr int64_t minPartSize = int64_t{5} << 20;  // 5 MiB
inline constexpr int64_t maxPartSize = int64_t{5} << 30;  // 5 GiB
inline constexpr int64_t maxPartsCount = 10000;
inline constexpr int64_t maxMultipartPutObjectSize = int64_t{5} << 40;  // 5 TiB
inline constexpr int64_t absMinPartSize = int64_t{128} << 20;           // 128 MiB granule

struct PutObjectOptions {
    std::map<std::string, std::string> UserMetadata;
    io::Reader* Progress = nullptr;  // borrowed
    std::string ContentType;
    std::string ContentEncoding;
    std::string ContentDisposition;
    std::string ContentLanguage;
    std::string CacheControl;
    encrypt::ServerSidePtr ServerSideEncryption;
    unsigned NumThreads = 0;
    std::string StorageClass;
    std::string WebsiteRedirectLocation;
    uint64_t PartSize = 0;

    // The request headers of the upload; keys as written here or by the
    // caller. Keys of the process's internal namespace are never sent.
    http::Header Header() const;
    // InvalidArgument for a metadata name that is not a header token or is a
    // header of its own, and for a value with a control character.
    Error validate() const;
    unsigned getNumThreads() const { return NumThreads == 0 ? 4 : NumThreads; }
};

// Hands every chunk read from `source` to the progress reader `hook` as a
// read of the same length; both are borrowed.
class hookReader final : public io::Reader, public io::Seeker {
public:
    hookReader(io::Reader& source, io::Reader& hook) : source_(&source), hook_(&hook) {}
    io::ReadResult Read(std::span<uint8_t> p) override;
    io::SeekResult Seek(int64_t offset, io::Whence whence) override;

private:
    io::Reader* source_;
    io::Reader* hook_;
};
// `source` itself without a progress reader, else a hookReader kept in `holder`.
io::Reader* newHook(io::Reader& source, io::Reader* progress, std::unique_ptr<hookReader>& holder);

// Multipart upload records.
struct initiateMultipartUploadResult {
    std::string Bucket;
    std::string Key;
    std::string UploadID;
};
struct CompletePart {
    int64_t PartNumber = 0;
    std::string ETag;  // as its upload returned it, without quotes
};
struct completeMultipartUpload {
    std::vector<CompletePart> Parts;
    // The request body: no declaration, the S3 namespace on the root and on
    // every Part.
    std::string marshalXML() const;
};
// Sorts a completion list by part number, ascending.
void sortCompletedParts(std::vector<CompletePart>& parts);
struct completeMultipartUploadResult {
    std::string Location;
    std::string Bucket;
    std::string Key;
    std::string ETag;
};

struct partInfo {
    int64_t totalPartsCount = 0;
    int64_t partSize = 0;
    int64_t lastPartSize = 0;
};
Result<partInfo> optimalPartInfo(int64_t objectSize, uint64_t configuredPartSize);

}  // namespace vorex::s3client
