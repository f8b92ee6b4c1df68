/*
 * Turns failed answers and locally detected mistakes into errors that carry an ErrorResponse. For
 * an answer, the pointer overload of httpRespToErrorResponse collects a bounded body and passes it
 * to the other overload, which prefers the server's XML, falls back to the status, and fills gaps
 * from headers. The Err functions build the same record without any answer. ToErrorResponse goes
 * the other way, so that callers can branch on Code.
 */
#include "s3client/error_response.h"

#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/xml.h"

namespace vorex::s3client {

namespace {

// Default messages of the S3 error codes.
constexpr std::pair<std::string_view, std::string_view> s3ErrorMessages[] = {
    {"AccessDenied", "Access Denied."},
    {"BadDigest", "The Content-Md5 you specified did not match what we received."},
    {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
    {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
    {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header."},
    {"InternalError", "We encountered an internal error, please try again."},
    {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records."},
    {"InvalidBucketName", "The specified bucket is not valid."},
    {"InvalidDigest", "The Content-Md5 you specified is not valid."},
    {"InvalidRange", "The requested range is not satisfiable"},
    {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema."},
    {"MissingContentLength", "You must provide the Content-Length HTTP header."},
    {"MissingContentMD5", "Missing required header for this request: Content-Md5."},
    {"MissingRequestBodyError", "Request body is empty."},
    {"NoSuchBucket", "The specified bucket does not exist."},
    {"NoSuchBucketPolicy", "The bucket policy does not exist"},
    {"NoSuchKey", "The specified key does not exist."},
    {"NoSuchUpload", "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed."},
    {"NotImplemented", "A header you provided implies functionality that is not implemented"},
    {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
    {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."},
    {"SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided. Check your key and signing method."},
    {"MethodNotAllowed", "The specified method is not allowed against this resource."},
    {"InvalidPart", "One or more of the specified parts could not be found."},
    {"InvalidPartOrder", "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
    {"InvalidObjectState", "The operation is not valid for the current state of the object."},
    {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong."},
    {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data."},
    {"BucketNotEmpty", "The bucket you tried to delete is not empty"},
    {"AllAccessDisabled", "All access to this bucket has been disabled."},
    {"MalformedPolicy", "Policy has invalid resource."},
    {"MissingFields", "Missing fields in request."},
    {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
    {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format."},
    {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."},
    {"InvalidDuration", "Duration provided in the request is invalid."},
    {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."},
};

}  // namespace

// Matches the code exactly, including case. An empty result means the code is unknown; otherwise
// the view points at a literal and stays valid for the whole run.
std::string_view s3ErrorMessage(std::string_view code) {
    for (const auto& [c, m] : s3ErrorMessages) {
        if (c == code) return m;
    }
    return {};
}

// The record's own message wins, then the table, then the bare code. "NoSuchKey" without a message
// gives the table's sentence, while an unlisted "SlowDown" gives "Error response code SlowDown."
std::string errorResponseText(const ErrorResponse& e) {
    if (!e.Message.empty()) return e.Message;
    if (auto m = s3ErrorMessage(e.Code); !m.empty()) return std::string(m);
    return "Error response code " + e.Code + ".";
}

// For no error, or an error of another kind, the result is a default record with an empty Code.
// Comparisons such as Code == "NoSuchBucket" are then simply false, and callers need no separate
// test.
ErrorResponse ToErrorResponse(const Error& err) {
    if (auto* r = dynamic_cast<const ErrorResponseError*>(err.get())) return r->Response;
    return {};
}

// Writes the output only on success; an empty, unparsable or too deeply nested body, or a root
// other than Error, returns false and leaves it as it was.
bool decodeErrorResponse(std::string_view body, ErrorResponse& out) {
    if (body.empty()) return false;
    pugi::xml_document doc;
    // pugixml parses a copy of the buffer, so the caller's bytes are not changed. The encoding is
    // fixed to UTF-8 instead of being detected from the content.
    auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res || XMLTooDeep(doc)) return false;
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "Error") return false;
    ErrorResponse r;
    // The HTTP status is not taken from the document, so the caller's value has to be carried over
    // before the record is replaced.
    r.StatusCode = out.StatusCode;
    // Missing elements become empty strings, which is what lets the caller fill the ids and the
    // region from headers.
    r.Code = root.child("Code").text().get();
    r.Message = root.child("Message").text().get();
    r.BucketName = root.child("BucketName").text().get();
    r.Key = root.child("Key").text().get();
    r.RequestID = root.child("RequestId").text().get();
    r.HostID = root.child("HostId").text().get();
    r.Region = root.child("Region").text().get();
    out = std::move(r);
    return true;
}

// Makes an error for any status it is given, including 200; deciding whether the answer was a
// failure is up to the caller.
Error httpRespToErrorResponse(int status, std::string_view statusText, const http::Header& header,
                              std::string_view body, std::string_view bucketName,
                              std::string_view objectName) {
    ErrorResponse r;
    r.StatusCode = status;
    // The status decides only when the body is no usable error document, as with HEAD, whose
    // answers have no body. A decoded document keeps its own code, even an empty one.
    if (!decodeErrorResponse(body, r)) {
        r = ErrorResponse{};
        r.StatusCode = status;
        r.BucketName = bucketName;
        switch (status) {
            case 404:
                // The object name tells the two kinds of 404 apart: an empty name gives
                // "NoSuchBucket", and "a.txt" gives "NoSuchKey" with that key. Bucket-level
                // callers must therefore pass an empty name.
                if (objectName.empty()) {
                    r.Code = "NoSuchBucket";
                    r.Message = "The specified bucket does not exist.";
                } else {
                    r.Code = "NoSuchKey";
                    r.Message = "The specified key does not exist.";
                    r.Key = objectName;
                }
                break;
            case 403:
                r.Code = "AccessDenied";
                r.Message = "Access Denied.";
                r.Key = objectName;
                break;
            case 409:
                r.Code = "Conflict";
                r.Message = "Bucket not empty.";
                break;
            case 412:
                r.Code = "PreconditionFailed";
                r.Message = s3ErrorMessage("PreconditionFailed");
                r.Key = objectName;
                break;
            default:
                // Other statuses have no S3 code here, so the status text serves as both code and
                // message.
                r.Code = statusText;
                r.Message = statusText;
                break;
        }
    }
    // Values from the body take precedence; the headers fill only what is empty. After a fallback
    // these three fields come from the headers alone.
    if (r.RequestID.empty()) r.RequestID = header.Get("x-amz-request-id");
    if (r.HostID.empty()) r.HostID = header.Get("x-amz-id-2");
    if (r.Region.empty()) r.Region = header.Get("x-amz-bucket-region");
    // Has to follow the header lookup, since the region may be known only from there. The server's
    // message is replaced by one that names the expected region; without a region it is kept.
    if (r.Code == "InvalidRegion" && !r.Region.empty()) {
        r.Message = "Region does not match, expecting region \u2018" + r.Region + "\u2019.";
    }
    return ErrorResponseError(std::move(r));
}

// Consumes the body but does not close it; that remains with the caller. A null answer gives an
// "InvalidArgument" error instead of being dereferenced.
Error httpRespToErrorResponse(http::ClientResponse* resp, std::string_view bucketName,
                              std::string_view objectName) {
    if (!resp) {
        return ErrInvalidArgument(
            "Response is empty. Please report this issue to the makers of the object-storage client.");
    }
    std::string body;
    if (resp->Body) {
        // Read errors only shorten the body; the fallback rows then apply.
        std::vector<uint8_t> buf(32 * 1024);
        while (static_cast<int64_t>(body.size()) < maxErrorResponseBody) {
            // Limits each read to what is left under the cap: with 10 bytes to go it asks for 10,
            // not 32768, so the body never exceeds maxErrorResponseBody.
            size_t want = std::min(buf.size(), static_cast<size_t>(maxErrorResponseBody - body.size()));
            auto rr = resp->Body->Read(std::span<uint8_t>(buf.data(), want));
            // Appended before the error is examined, because a read may deliver its last bytes
            // together with the end of the stream.
            body.append(reinterpret_cast<const char*>(buf.data()), rr.n);
            if (rr.err) break;  // a read error only shortens the body
        }
    }
    // Without a status line the number stands in, so a 503 with no usable body still has the code
    // "503" rather than an empty one.
    std::string statusText = resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status;
    return httpRespToErrorResponse(resp->StatusCode, statusText, resp->Header, body, bucketName, objectName);
}

// Reports a bad argument in the same form as a server's refusal, with status 400, so callers
// handle both alike. The fixed RequestID fills the place of a server's id.
Error ErrInvalidArgument(std::string message) {
    ErrorResponse r;
    r.StatusCode = 400;
    r.Code = "InvalidArgument";
    r.Message = std::move(message);
    r.RequestID = "vorex";
    return ErrorResponseError(std::move(r));
}

// Shares the code "InvalidArgument" with ErrInvalidArgument, but names the bucket and leaves
// RequestID empty.
Error ErrTransferAccelerationBucket(std::string bucketName) {
    ErrorResponse r;
    r.StatusCode = 400;
    r.Code = "InvalidArgument";
    r.Message =
        "The name of the bucket used for Transfer Acceleration must be DNS-compliant and must not contain "
        "periods \u2018.\u2019.";
    r.BucketName = std::move(bucketName);
    return ErrorResponseError(std::move(r));
}

// Only formats the two sizes; the comparison against the limit is the caller's. Sizes of 7 and 5
// read as ‘7’ exceeding ‘5’.
Error ErrEntityTooLarge(int64_t totalSize, int64_t maxObjectSize, std::string bucketName,
                        std::string objectName) {
    ErrorResponse r;
    r.StatusCode = 400;
    r.Code = "EntityTooLarge";
    r.Message = "Your proposed upload size \u2018" + std::to_string(totalSize) +
                "\u2019 exceeds the maximum allowed object size \u2018" + std::to_string(maxObjectSize) +
                "\u2019 for single PUT operation.";
    r.BucketName = std::move(bucketName);
    r.Key = std::move(objectName);
    return ErrorResponseError(std::move(r));
}

// The minimum in the text is fixed at 0B, so the message fits negative sizes: -1 is reported as
// ‘-1’ below ‘0B’.
Error ErrEntityTooSmall(int64_t totalSize, std::string bucketName, std::string objectName) {
    ErrorResponse r;
    r.StatusCode = 400;
    r.Code = "EntityTooSmall";
    r.Message = "Your proposed upload size \u2018" + std::to_string(totalSize) +
                "\u2019 is below the minimum allowed object size \u20180B\u2019 for single PUT operation.";
    r.BucketName = std::move(bucketName);
    r.Key = std::move(objectName);
    return ErrorResponseError(std::move(r));
}

// Worded as an inequality, so it serves a source that ends early as well as one that yields too
// much: 5 bytes read of 8, or 9 of 8.
Error ErrUnexpectedEOF(int64_t totalRead, int64_t totalSize, std::string bucketName, std::string objectName) {
    ErrorResponse r;
    r.StatusCode = 400;
    r.Code = "UnexpectedEOF";
    r.Message = "Data read \u2018" + std::to_string(totalRead) + "\u2019 is not equal to the size \u2018" +
                std::to_string(totalSize) + "\u2019 of the input Reader.";
    r.BucketName = std::move(bucketName);
    r.Key = std::move(objectName);
    return ErrorResponseError(std::move(r));
}

// Uses 501, HTTP's "Not Implemented", which sets an unsupported call apart from the 400 of the
// other builders.
Error ErrAPINotSupported(std::string message) {
    ErrorResponse r;
    r.StatusCode = 501;
    r.Code = "APINotSupported";
    r.Message = std::move(message);
    r.RequestID = "vorex";
    return ErrorResponseError(std::move(r));
}

}  // namespace vorex::s3client
