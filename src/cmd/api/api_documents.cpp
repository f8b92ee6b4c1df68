/*
 * Builds the XML answers of the S3 listing, copy and location calls in two stages. The generate
 * functions turn object-layer results into plain response structs, and there names are encoded as
 * the client asked, times formatted and ETags quoted. The EncodeXML methods then write those
 * fields as they stand, in a fixed element order, so a value must be final once it is in the
 * struct. A separate function works out the URL of a stored object from the request's host.
 */
#include "cmd/api/api_documents.h"

#include "base/http/handler.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/xml.h"
#include "cmd/api/api_utils.h"
#include "cmd/endpoint/endpoint_net.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {

namespace {

// Needed because std::to_string would turn a bool into "1" or "0".
const char* boolText(bool b) {
    return b ? "true" : "false";
}

// Returns the writer with the root still open, so each caller has to end with the matching Close.
XMLWriter& openDocument(XMLWriter& x, std::string_view root) {
    return x.Open(root, {{"xmlns", s3DocumentNamespace}});
}

// For elements that must be absent when there is no value. Elements written directly appear even
// when empty.
void elementIfSet(XMLWriter& x, std::string_view name, const std::string& text) {
    if (!text.empty()) x.Element(name, text);
}

// Writes both children even for a default Owner, so an owner that was never filled still shows up
// as an element with empty ID and DisplayName.
void encodeOwner(XMLWriter& x, std::string_view name, const Owner& o) {
    x.Open(name).Element("ID", o.ID).Element("DisplayName", o.DisplayName).Close();
}

// Shared by both listing versions. A V2 listing without fetchOwner therefore still carries an
// Owner element, with empty values.
void encodeObjects(XMLWriter& x, const std::vector<Object>& contents) {
    for (const auto& o : contents) {
        x.Open("Contents").Element("Key", o.Key).Element("LastModified", o.LastModified).Element("ETag", o.ETag);
        x.Element("Size", std::to_string(o.Size));
        encodeOwner(x, "Owner", o.Owner);
        x.Element("StorageClass", o.StorageClass).Close();
    }
}

// One CommonPrefixes element per prefix, not one wrapper around them all.
void encodePrefixes(XMLWriter& x, const std::vector<CommonPrefix>& prefixes) {
    for (const auto& p : prefixes) x.Open("CommonPrefixes").Element("Prefix", p.Prefix).Close();
}

// Adds the quotes without looking at the value: abc becomes "abc", and an empty tag becomes a bare
// pair of quotes. Callers that want it to stay empty have to test first.
std::string quoted(const std::string& etag) {
    return "\"" + etag + "\"";
}

// Buckets, objects and parts all report this same owner, with an empty display name.
Owner serverOwner() {
    return {std::string(defaultOwnerID), ""};
}

// The Contents entry of a listed object; the owner is left to the caller.
Object listedObject(const ObjectInfo& oi, const std::string& encodingType) {
    Object o;
    o.Key = s3EncodeName(oi.Name, encodingType);
    o.LastModified = FormatISO8601Millis(oi.ModTime);
    // Tested first so that an object without an ETag gets an empty element, not a pair of quotes.
    if (!oi.ETag.empty()) o.ETag = quoted(oi.ETag);
    o.Size = oi.Size;
    o.StorageClass = oi.StorageClass;
    return o;
}

// Yields exactly one entry per input prefix, which the V2 key count relies on.
std::vector<CommonPrefix> commonPrefixes(const std::vector<std::string>& prefixes, const std::string& encodingType) {
    std::vector<CommonPrefix> out;
    out.reserve(prefixes.size());
    for (const auto& p : prefixes) out.push_back({s3EncodeName(p, encodingType)});
    return out;
}

}  // namespace

// ---- encoding ------------------------------------------------------------------------

void ListBucketsResponse::EncodeXML(XMLWriter& x) const {
    openDocument(x, "ListAllMyBucketsResult");
    encodeOwner(x, "Owner", Owner);
    x.Open("Buckets");
    for (const auto& b : Buckets) x.Open("Bucket").Element("Name", b.Name).Element("CreationDate", b.CreationDate).Close();
    // Closes Buckets, then the root.
    x.Close().Close();
}

void ListObjectsResponse::EncodeXML(XMLWriter& x) const {
    openDocument(x, "ListBucketResult").Element("Name", Name).Element("Prefix", Prefix).Element("Marker", Marker);
    // Left out when there is no next marker, while Marker above is written even when empty.
    elementIfSet(x, "NextMarker", NextMarker);
    x.Element("MaxKeys", std::to_string(MaxKeys)).Element("Delimiter", Delimiter);
    x.Element("IsTruncated", boolText(IsTruncated));
    encodeObjects(x, Contents);
    encodePrefixes(x, CommonPrefixes);
    // Tells the client how to decode the names; left out when no encoding was asked for.
    elementIfSet(x, "EncodingType", EncodingType);
    x.Close();
}

void ListObjectsV2Response::EncodeXML(XMLWriter& x) const {
    openDocument(x, "ListBucketResult").Element("Name", Name).Element("Prefix", Prefix);
    // The start key and both tokens appear only when set, so a first request's answer echoes no
    // token and a final page offers none.
    elementIfSet(x, "StartAfter", StartAfter);
    elementIfSet(x, "ContinuationToken", ContinuationToken);
    elementIfSet(x, "NextContinuationToken", NextContinuationToken);
    x.Element("KeyCount", std::to_string(KeyCount)).Element("MaxKeys", std::to_string(MaxKeys));
    x.Element("Delimiter", Delimiter).Element("IsTruncated", boolText(IsTruncated));
    encodeObjects(x, Contents);
    encodePrefixes(x, CommonPrefixes);
    elementIfSet(x, "EncodingType", EncodingType);
    x.Close();
}

void ListMultipartUploadsResponse::EncodeXML(XMLWriter& x) const {
    openDocument(x, "ListMultipartUploadsResult").Element("Bucket", Bucket).Element("KeyMarker", KeyMarker);
    x.Element("UploadIdMarker", UploadIDMarker).Element("NextKeyMarker", NextKeyMarker);
    x.Element("NextUploadIdMarker", NextUploadIDMarker).Element("Delimiter", Delimiter).Element("Prefix", Prefix);
    elementIfSet(x, "EncodingType", EncodingType);
    x.Element("MaxUploads", std::to_string(MaxUploads)).Element("IsTruncated", boolText(IsTruncated));
    // An upload's Initiator and Owner are not filled by the generate function below, so both are
    // written with empty values.
    for (const auto& u : Uploads) {
        x.Open("Upload").Element("Key", u.Key).Element("UploadId", u.UploadID);
        encodeOwner(x, "Initiator", u.Initiator);
        encodeOwner(x, "Owner", u.Owner);
        x.Element("StorageClass", u.StorageClass).Element("Initiated", u.Initiated).Close();
    }
    encodePrefixes(x, CommonPrefixes);
    x.Close();
}

// Initiator and Owner belong to the upload as a whole, so they stand before the parts and are not
// repeated in them.
void ListPartsResponse::EncodeXML(XMLWriter& x) const {
    openDocument(x, "ListPartsResult").Element("Bucket", Bucket).Element("Key", Key).Element("UploadId", UploadID);
    encodeOwner(x, "Initiator", Initiator);
    encodeOwner(x, "Owner", Owner);
    x.Element("StorageClass", StorageClass).Element("PartNumberMarker", std::to_string(PartNumberMarker));
    x.Element("NextPartNumberMarker", std::to_string(NextPartNumberMarker));
    x.Element("MaxParts", std::to_string(MaxParts)).Element("IsTruncated", boolText(IsTruncated));
    for (const auto& p : Parts) {
        x.Open("Part").Element("PartNumber", std::to_string(p.PartNumber)).Element("LastModified", p.LastModified);
        x.Element("ETag", p.ETag).Element("Size", std::to_string(p.Size)).Close();
    }
    x.Close();
}

void CopyObjectResponse::EncodeXML(XMLWriter& x) const {
    openDocument(x, "CopyObjectResult").Element("LastModified", LastModified).Element("ETag", ETag).Close();
}

void CopyObjectPartResponse::EncodeXML(XMLWriter& x) const {
    openDocument(x, "CopyPartResult").Element("LastModified", LastModified).Element("ETag", ETag).Close();
}

void LocationResponse::EncodeXML(XMLWriter& x) const {
    // The location is the text of the root itself, not a child element.
    openDocument(x, "LocationConstraint").Text(Location).Close();
}

// ---- filling ---------------------------------------------------------------------------

ListBucketsResponse generateListBucketsResponse(const std::vector<BucketInfo>& buckets) {
    ListBucketsResponse r;
    r.Owner = serverOwner();
    r.Buckets.reserve(buckets.size());
    // Filled by position: the name first, then the creation time as text. Both are strings, so
    // swapping them would still compile.
    for (const auto& b : buckets) r.Buckets.push_back({b.Name, FormatISO8601Millis(b.Created)});
    return r;
}

ListObjectsResponse generateListObjectsV1Response(const std::string& bucket, const std::string& prefix,
                                                  const std::string& marker, const std::string& delimiter,
                                                  const std::string& encodingType, int64_t maxKeys,
                                                  const ListObjectsInfo& resp) {
    ListObjectsResponse r;
    r.Name = bucket;
    // Prefix, markers, delimiter and keys all go through the same encoding, so the client can
    // decode them alike. The bucket name is left as it is.
    r.Prefix = s3EncodeName(prefix, encodingType);
    r.Marker = s3EncodeName(marker, encodingType);
    r.NextMarker = s3EncodeName(resp.NextMarker, encodingType);
    r.MaxKeys = maxKeys;
    r.Delimiter = s3EncodeName(delimiter, encodingType);
    r.IsTruncated = resp.IsTruncated;
    r.EncodingType = encodingType;
    for (const auto& oi : resp.Objects) {
        // Nameless entries are dropped, so Contents can be shorter than the object layer's list.
        if (oi.Name.empty()) continue;
        Object o = listedObject(oi, encodingType);
        // A V1 listing carries the owner in every entry; the V2 one below makes it depend on
        // fetchOwner.
        o.Owner = serverOwner();
        r.Contents.push_back(std::move(o));
    }
    r.CommonPrefixes = commonPrefixes(resp.Prefixes, encodingType);
    return r;
}

ListObjectsV2Response generateListObjectsV2Response(const std::string& bucket, const std::string& prefix,
                                                    const std::string& token, const std::string& nextToken,
                                                    const std::string& startAfter, const std::string& delimiter,
                                                    const std::string& encodingType, bool fetchOwner,
                                                    bool isTruncated, int64_t maxKeys,
                                                    const std::vector<ObjectInfo>& objects,
                                                    const std::vector<std::string>& prefixes) {
    ListObjectsV2Response r;
    r.Name = bucket;
    r.Prefix = s3EncodeName(prefix, encodingType);
    r.StartAfter = s3EncodeName(startAfter, encodingType);
    // The tokens are plain keys, handed back as they came.
    r.ContinuationToken = token;
    // Encoding a token would change the key from which the next page starts.
    r.NextContinuationToken = nextToken;
    r.MaxKeys = maxKeys;
    r.Delimiter = s3EncodeName(delimiter, encodingType);
    r.IsTruncated = isTruncated;
    r.EncodingType = encodingType;
    for (const auto& oi : objects) {
        if (oi.Name.empty()) continue;
        Object o = listedObject(oi, encodingType);
        // Otherwise the owner keeps its empty default.
        if (fetchOwner) o.Owner = serverOwner();
        r.Contents.push_back(std::move(o));
    }
    r.CommonPrefixes = commonPrefixes(prefixes, encodingType);
    // Counted after both lists are filled, so dropped entries do not count: five objects, one of
    // them nameless, and two prefixes give 4 + 2 = 6.
    r.KeyCount = static_cast<int64_t>(r.Contents.size() + r.CommonPrefixes.size());
    return r;
}

ListMultipartUploadsResponse generateListMultipartUploadsResponse(const std::string& bucket,
                                                                  const ListMultipartsInfo& multipartsInfo,
                                                                  const std::string& encodingType) {
    ListMultipartUploadsResponse r;
    r.Bucket = bucket;
    r.KeyMarker = s3EncodeName(multipartsInfo.KeyMarker, encodingType);
    // Upload IDs are copied unchanged, while the key markers beside them are encoded like other
    // names.
    r.UploadIDMarker = multipartsInfo.UploadIDMarker;
    r.NextKeyMarker = s3EncodeName(multipartsInfo.NextKeyMarker, encodingType);
    r.NextUploadIDMarker = multipartsInfo.NextUploadIDMarker;
    r.Delimiter = s3EncodeName(multipartsInfo.Delimiter, encodingType);
    r.Prefix = s3EncodeName(multipartsInfo.Prefix, encodingType);
    r.EncodingType = encodingType;
    r.MaxUploads = multipartsInfo.MaxUploads;
    r.IsTruncated = multipartsInfo.IsTruncated;
    // Every upload is kept, so the reserved size is exact; unlike in the object listings, no entry
    // is skipped.
    r.Uploads.reserve(multipartsInfo.Uploads.size());
    for (const auto& u : multipartsInfo.Uploads) {
        Upload up;
        // Only the key, ID and start time are filled; the remaining fields of the upload keep
        // their defaults.
        up.Key = s3EncodeName(u.Object, encodingType);
        up.UploadID = u.UploadID;
        up.Initiated = FormatISO8601Millis(u.Initiated);
        r.Uploads.push_back(std::move(up));
    }
    r.CommonPrefixes = commonPrefixes(multipartsInfo.CommonPrefixes, encodingType);
    return r;
}

ListPartsResponse generateListPartsResponse(const ListPartsInfo& partsInfo, const std::string& encodingType) {
    ListPartsResponse r;
    r.Bucket = partsInfo.Bucket;
    r.Key = s3EncodeName(partsInfo.Object, encodingType);
    r.UploadID = partsInfo.UploadID;
    // Both roles get the fixed server owner, whoever started the upload.
    r.Initiator = serverOwner();
    r.Owner = serverOwner();
    // A constant: the value does not come from partsInfo.
    r.StorageClass = "STANDARD";
    r.PartNumberMarker = partsInfo.PartNumberMarker;
    r.NextPartNumberMarker = partsInfo.NextPartNumberMarker;
    r.MaxParts = partsInfo.MaxParts;
    r.IsTruncated = partsInfo.IsTruncated;
    r.Parts.reserve(partsInfo.Parts.size());
    for (const auto& p : partsInfo.Parts) {
        // The tag is quoted without an emptiness test, so a part without one shows a bare pair of
        // quotes. The values are given by position and must follow the field order of the part
        // struct.
        r.Parts.push_back({p.PartNumber, FormatISO8601Millis(p.LastModified), quoted(p.ETag), p.Size});
    }
    return r;
}

CopyObjectResponse generateCopyObjectResponse(const std::string& etag, Time lastModified) {
    // Time first, then ETag, the order of the struct's fields. Both are strings, so the compiler
    // would not notice a swap.
    return {FormatISO8601Millis(lastModified), quoted(etag)};
}

CopyObjectPartResponse generateCopyObjectPartResponse(const std::string& etag, Time lastModified) {
    return {FormatISO8601Millis(lastModified), quoted(etag)};
}

// Gives the URL under which the object can be reached. By default the bucket is the first path
// segment; when the host matches a configured domain, the bucket moves into the host name.
std::string getObjectLocation(const http::Request& r, const std::vector<std::string>& domains,
                              const std::string& bucket, const std::string& object) {
    // Without a host no absolute URL can be built, so the cleaned request path is returned
    // instead.
    if (r.Host.empty()) return PathClean(r.URL.Path);
    URL u;
    u.Scheme = handlers::GetSourceScheme(r);
    // A scheme found in the request wins; the server's own TLS setting decides only when there is
    // none.
    if (u.Scheme.empty()) u.Scheme = tlsEnabled ? "https" : "http";
    u.Host = r.Host;
    // The path-style form, kept when no domain matches: host "h:9000", bucket "photos" and object
    // "a.jpg" give "/photos/a.jpg" on "h:9000".
    u.Path = PathJoin("/", bucket, object);
    for (const auto& domain : domains) {
        if (Contains(r.Host, domain)) {
            // With host and domain "example.com", bucket "photos" and object "a.jpg", the host
            // becomes "photos.example.com" and the path "/a.jpg". The path has to be rebuilt too,
            // or the bucket would appear twice.
            u.Host = bucket + "." + r.Host;
            u.Path = PathJoin("/", object);
            // The first matching domain decides; later ones are not looked at.
            break;
        }
    }
    return u.String();
}

}  // namespace vorex
