// Small functions that the request handlers share: the bucket-creation
// body, the metadata directive of copies, the metadata an upload stores,
// bucket-event fields and browser-form uploads.
//
// Thread safety: every function runs in its request's task and keeps no
// state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/header.h"
#include "base/http/multipart.h"
#include "base/io.h"
#include "base/result.h"
#include "base/url.h"
#include "cmd/notify/event_args.h"
#include "cmd/response/api_errors.h"
#include "pkg/auth/credentials.h"
#include "pkg/event/name.h"
#include "pkg/hash/checksum.h"

namespace vorex {

struct ObjectInfo;

inline const Error errDataLargerThanExpected = Error::New("Data size larger than expected");

// Headers stored with an object under their lower-case names, in this order.
inline constexpr std::string_view supportedHeaders[] = {
    "content-type",        "cache-control",       "content-language", "content-encoding",
    "content-disposition", "x-amz-storage-class", "expires",
};
// Prefixes of user metadata keys, matched without regard to case.
inline constexpr std::string_view userMetadataKeyPrefixes[] = {"X-Amz-Meta-", "X-Vorex-Meta-"};
// The largest form field value accepted.
inline constexpr size_t maxFormFieldSize = 1 << 20;

// ---- bucket creation and copies ------------------------------------------------------

struct LocationConstraint {
    std::string location;
    APIErrorCode code = ErrNone;
};
// The LocationConstraint of a bucket-creation body (read up to the announced
// length, and never more than createBucketBodyMax bytes); the server's region
// when it names none. ErrMalformedXML for a body that does not decode or is
// longer than that bound, unless the announced length is 0.
LocationConstraint parseLocationConstraint(http::Request& r);

bool isMetadataCopy(const http::Header& h);     // "X-Amz-Metadata-Directive" is exactly "COPY"
bool isMetadataReplace(const http::Header& h);  // ... exactly "REPLACE"
// True without the header, otherwise only for COPY or REPLACE (case included).
bool isMetadataDirectiveValid(const http::Header& h);

struct BucketAndObject {
    std::string bucket;
    std::string object;
    bool operator==(const BucketAndObject&) const = default;
};
// One leading "/" removed, then split at the first "/".
BucketAndObject path2BucketAndObject(std::string_view path);

// The browser's path prefix and the meta bucket are never buckets a request
// may name, wherever it names them (path, copy source, form).
inline constexpr std::string_view reservedBucket = "vorex";
bool isVorexReservedBucket(std::string_view bucket);
bool isVorexMetaBucketName(std::string_view bucket);
bool isReservedBucketName(std::string_view bucket);  // either of the two

// ---- metadata ----------------------------------------------------------------------------

using MetadataSource = std::map<std::string, std::vector<std::string>>;

// The metadata an upload stores: from the query parameters, then the request
// headers (a header wins over a parameter with the same key); "content-type"
// defaults to "application/octet-stream".
Result<std::map<std::string, std::string>> extractMetadata(const Context& ctx, const http::Request& r);
// Copies the supported headers (by their canonical or lower-case spelling,
// first value) and every user-metadata key (own spelling, values joined by
// ",") from `source` into `target`. errInvalidArguments (logged) without a source.
Error extractMetadataFromMap(const Context& ctx, const MetadataSource* source,
                             std::map<std::string, std::string>& target);
// The same for a header map (its canonical spellings are the keys).
Error extractMetadataFromHeader(const Context& ctx, const http::Header& h,
                                std::map<std::string, std::string>& target);

// "aws-chunked" elements dropped from a Content-Encoding list.
std::string trimAwsChunkedContentEncoding(std::string_view contentEnc);

// The content checksums a request's header announces ("x-amz-checksum-crc32"
// and its kin, every value as sent); hash::errInvalidChecksum for a value that
// is no digest in base64. The other "x-amz-checksum-" fields ("-mode",
// "-algorithm") announce no checksum.
Result<std::vector<hash::ExpectedChecksum>> announcedChecksums(const http::Header& h);

// ---- bucket events -------------------------------------------------------------------------

// "requestId" and "content-length" of the answer (empty when not set).
std::map<std::string, std::string> extractRespElements(http::ResponseWriter& w);
// "region" (the server's), "accessKey" (getReqAccessCred's, possibly empty)
// and "sourceIPAddress" (GetSourceIP) of the request.
std::map<std::string, std::string> extractReqParams(const http::Request& r);
// The requester's credential: the one a V4 access key names, else a V2
// one's, else a browser token's (the owner's credential for the owner, the
// identity-store user of its subject otherwise); the zero credential when
// none names one. Signatures are not verified here.
auth::Credentials getReqAccessCred(const http::Request& r, std::string_view region);
// The event of a finished object operation: the request's parameters, user
// agent and client address, and, unless `w` is null, the response elements
// of the headers as they stand.
eventArgs objectEventArgs(event::Name name, const std::string& bucket, const ObjectInfo& object,
                          const http::Request& r, http::ResponseWriter* w);
// objectEventArgs handed to sendEvent; returns when sendEvent has returned.
void sendObjectEvent(event::Name name, const std::string& bucket, const ObjectInfo& object, const http::Request& r,
                     http::ResponseWriter* w);

// ---- browser form uploads --------------------------------------------------------------------

// The query of a browser upload's success redirect: bucket, quoted ETag and key.
std::string getRedirectPostRawQuery(const ObjectInfo& objInfo);

// errDataLargerThanExpected (logged) when the first value of a field is
// longer than maxFormFieldSize.
Error validateFormFieldSize(const Context& ctx, const http::Header& formValues);

struct PostPolicyFormValues {
    // The file's content, to be closed by the caller; null when no file part
    // is named "File" (the caller answers that one file must be uploaded).
    std::unique_ptr<io::ReadCloser> reader;
    std::string fileName;
    // The file's length; -1 for a file part, whose length is known only
    // once it has been read (the form is a stream).
    int64_t fileSize = 0;
    http::Header formValues;  // text fields under canonical names
    Error err;
};
// The file and fields of a POST-policy form read up to its first file part.
// Without a file part the file is the text field "File" (its values
// concatenated, the name empty).
PostPolicyFormValues extractPostPolicyFormValues(const Context& ctx, http::MultipartForm form);

}  // namespace vorex
