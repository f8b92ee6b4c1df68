// The XML answer documents of the S3 front other than the error document
// (bucket list, object listings, upload and part lists, copy results, bucket
// location), the functions that fill them from the object layer's records,
// and the location URL of a created bucket or object.
//
// Every document's root element carries the S3 document namespace; elements
// come in the order of the record's fields; times are UTC with exactly three
// digits of milliseconds; ETags are written in double quotes. Encode a
// document with encodeResponse (api_response.h).
//
// Thread safety: plain records and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {

class XMLWriter;

namespace http {
class Request;
}

inline constexpr std::string_view s3DocumentNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// The owner and initiator identity this server reports (with an empty
// display name).
inline constexpr std::string_view defaultOwnerID =
    "02d6176db174dc93cb1b899f7c6078f08654445fe8cf1b6ce98d8855f66bdbf4";

struct Owner {
    std::string ID;
    std::string DisplayName;
};
using Initiator = Owner;

struct Bucket {
    std::string Name;
    std::string CreationDate;
};

struct Object {
    std::string Key;
    std::string LastModified;
    std::string ETag;
    int64_t Size = 0;
    ::vorex::Owner Owner;
    std::string StorageClass;
};

struct CommonPrefix {
    std::string Prefix;
};

struct Upload {
    std::string Key;
    std::string UploadID;
    ::vorex::Initiator Initiator;
    ::vorex::Owner Owner;
    std::string StorageClass;
    std::string Initiated;
};

struct Part {
    int PartNumber = 0;
    std::string LastModified;
    std::string ETag;
    int64_t Size = 0;
};

// "ListAllMyBucketsResult".
struct ListBucketsResponse {
    ::vorex::Owner Owner;
    std::vector<Bucket> Buckets;
    void EncodeXML(XMLWriter& x) const;
};

// "ListBucketResult" of a version-1 listing; NextMarker and EncodingType are
// left out when empty.
struct ListObjectsResponse {
    std::string Name;
    std::string Prefix;
    std::string Marker;
    std::string NextMarker;
    int64_t MaxKeys = 0;
    std::string Delimiter;
    bool IsTruncated = false;
    std::vector<Object> Contents;
    std::vector<CommonPrefix> CommonPrefixes;
    std::string EncodingType;
    void EncodeXML(XMLWriter& x) const;
};

// "ListBucketResult" of a version-2 listing; StartAfter, the two tokens and
// EncodingType are left out when empty.
struct ListObjectsV2Response {
    std::string Name;
    std::string Prefix;
    std::string StartAfter;
    std::string ContinuationToken;
    std::string NextContinuationToken;
    int64_t KeyCount = 0;
    int64_t MaxKeys = 0;
    std::string Delimiter;
    bool IsTruncated = false;
    std::vector<Object> Contents;
    std::vector<CommonPrefix> CommonPrefixes;
    std::string EncodingType;
    void EncodeXML(XMLWriter& x) const;
};

// "ListMultipartUploadsResult"; EncodingType is left out when empty.
struct ListMultipartUploadsResponse {
    std::string Bucket;
    std::string KeyMarker;
    std::string UploadIDMarker;
    std::string NextKeyMarker;
    std::string NextUploadIDMarker;
    std::string Delimiter;
    std::string Prefix;
    std::string EncodingType;
    int64_t MaxUploads = 0;
    bool IsTruncated = false;
    std::vector<Upload> Uploads;
    std::vector<CommonPrefix> CommonPrefixes;
    void EncodeXML(XMLWriter& x) const;
};

// "ListPartsResult".
struct ListPartsResponse {
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    ::vorex::Initiator Initiator;
    ::vorex::Owner Owner;
    std::string StorageClass;
    int64_t PartNumberMarker = 0;
    int64_t NextPartNumberMarker = 0;
    int64_t MaxParts = 0;
    bool IsTruncated = false;
    std::vector<Part> Parts;
    void EncodeXML(XMLWriter& x) const;
};

// "CopyObjectResult".
struct CopyObjectResponse {
    std::string LastModified;
    std::string ETag;
    void EncodeXML(XMLWriter& x) const;
};

// "CopyPartResult".
struct CopyObjectPartResponse {
    std::string LastModified;
    std::string ETag;
    void EncodeXML(XMLWriter& x) const;
};

// "LocationConstraint", with the location as its text.
struct LocationResponse {
    std::string Location;
    void EncodeXML(XMLWriter& x) const;
};

ListBucketsResponse generateListBucketsResponse(const std::vector<BucketInfo>& buckets);

// The request's prefix, marker and delimiter, the listing's next marker and
// the names are encoded under `encodingType`; entries without a name are
// left out.
ListObjectsResponse generateListObjectsV1Response(const std::string& bucket, const std::string& prefix,
                                                  const std::string& marker, const std::string& delimiter,
                                                  const std::string& encodingType, int64_t maxKeys,
                                                  const ListObjectsInfo& resp);

// As version 1; the tokens are written as they are, the owner only with
// `fetchOwner` (the element is written empty otherwise), and KeyCount counts
// the objects and common prefixes written.
ListObjectsV2Response generateListObjectsV2Response(const std::string& bucket, const std::string& prefix,
                                                    const std::string& token, const std::string& nextToken,
                                                    const std::string& startAfter, const std::string& delimiter,
                                                    const std::string& encodingType, bool fetchOwner,
                                                    bool isTruncated, int64_t maxKeys,
                                                    const std::vector<ObjectInfo>& objects,
                                                    const std::vector<std::string>& prefixes);

// Initiator, owner and storage class of each upload are written empty.
ListMultipartUploadsResponse generateListMultipartUploadsResponse(const std::string& bucket,
                                                                  const ListMultipartsInfo& multipartsInfo,
                                                                  const std::string& encodingType);

// The server's owner as initiator and owner, "STANDARD" as storage class.
ListPartsResponse generateListPartsResponse(const ListPartsInfo& partsInfo, const std::string& encodingType);

CopyObjectResponse generateCopyObjectResponse(const std::string& etag, Time lastModified);
CopyObjectPartResponse generateCopyObjectPartResponse(const std::string& etag, Time lastModified);

// Where a new bucket (`object` empty) or object can be found: the cleaned
// request path when the request has no host; otherwise the proxy's scheme
// (else https with TLS, else http), the host as sent and /bucket/object, or,
// when the host contains one of `domains`, the virtual-host form
// bucket.host/object.
std::string getObjectLocation(const http::Request& r, const std::vector<std::string>& domains,
                              const std::string& bucket, const std::string& object);

}  // namespace vorex
