/*
 * Carries an S3 multipart upload through its three requests: a POST that opens the upload and
 * yields an upload ID, a PUT per part that yields an ETag, and a POST that lists the parts to
 * assemble the object. The upload ID ties the later requests to the first, and the part numbers
 * and ETags must be collected from the PUTs for the last one. Each Client method checks its
 * arguments, fills a requestMetadata, and passes the answer of executeMethod through checkAnswer
 * before reading it. The Core methods forward to these with a background context and hand back the
 * plain result.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes_reader.h"
#include "base/xml.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

constexpr std::string_view multipartS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

// Parts are written in the order of the vector, with no sorting or check for duplicates, so a
// caller with unordered parts must run sortCompletedParts first.
std::string completeMultipartUpload::marshalXML() const {
    XMLWriter w;
    w.Open("CompleteMultipartUpload", {{"xmlns", multipartS3Namespace}});
    for (const auto& p : Parts) {
        w.Open("Part", {{"xmlns", multipartS3Namespace}});
        w.Element("PartNumber", std::to_string(p.PartNumber));
        w.Element("ETag", p.ETag);
        w.Close();
    }
    w.Close();
    // The writer is given up here, so nothing may be written to w after this line.
    return std::move(w).str();
}

// S3 expects the part list in ascending order, while parallel uploads finish in any order: numbers
// 3, 1, 2 become 1, 2, 3. The sort is stable, so entries with an equal PartNumber keep their
// relative order and none is dropped.
void sortCompletedParts(std::vector<CompletePart>& parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const CompletePart& a, const CompletePart& b) { return a.PartNumber < b.PartNumber; });
}

Result<initiateMultipartUploadResult> Client::initiateMultipartUpload(const Context& ctx,
                                                                      std::string_view bucketName,
                                                                      std::string_view objectName,
                                                                      const PutObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    // The bare "uploads" query key is what makes this POST an initiation; the completion POST
    // carries "uploadId" instead.
    md.queryValues.Set("uploads", "");
    md.customHeader = opts.Header();
    auto r = executeMethod(ctx, "POST", std::move(md));
    if (Error err = checkAnswer(r, 200, bucketName, objectName)) return err;
    initiateMultipartUploadResult out;
    // The decode error is kept rather than returned at once, so that the response is closed on
    // both outcomes.
    Error err = xmlDecoder(*r.resp->Body, [&](const pugi::xml_node& root) {
        out.Bucket = root.child("Bucket").text().get();
        out.Key = root.child("Key").text().get();
        // A missing element reads as an empty string in pugixml, not as an error, so a decoded
        // answer without UploadId gives an empty UploadID.
        out.UploadID = root.child("UploadId").text().get();
        return Error();
    });
    closeResponse(&*r.resp);
    if (err) return err;
    return out;
}

Result<std::string> Client::newUploadID(const Context& ctx, std::string_view bucketName,
                                        std::string_view objectName, const PutObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    auto r = initiateMultipartUpload(ctx, bucketName, objectName, opts);
    if (!r.ok()) return r.err();
    return r->UploadID;
}

// The part is described entirely by the arguments: size is the length announced for the body, and
// an empty digest string means that none is supplied. The size limits are inclusive, so 0 and
// exactly maxPartSize both pass. The reader is borrowed and must stay alive until this call
// returns.
Result<ObjectPart> Client::uploadPart(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                      std::string_view uploadID, io::Reader* reader, int partNumber,
                                      std::string_view md5Base64, std::string_view sha256Hex, int64_t size,
                                      const encrypt::ServerSidePtr& sse) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    if (size > maxPartSize) {
        return ErrEntityTooLarge(size, maxPartSize, std::string(bucketName), std::string(objectName));
    }
    if (size < 0) return ErrEntityTooSmall(size, std::string(bucketName), std::string(objectName));
    if (partNumber <= 0) return ErrInvalidArgument("Part number cannot be negative or equal to zero.");
    if (uploadID.empty()) return ErrInvalidArgument("UploadID cannot be empty.");
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.queryValues.Set("partNumber", std::to_string(partNumber));
    md.queryValues.Set("uploadId", std::string(uploadID));
    // With SSE-C the server does not keep the customer's key, so the key headers must go with
    // every part. For other encryption types nothing is added here.
    if (sse && sse->Type() == encrypt::SSEC) sse->Marshal(md.customHeader);
    md.contentBody = reader;
    md.contentLength = size;
    md.contentMD5Base64 = std::string(md5Base64);
    md.contentSHA256Hex = std::string(sha256Hex);
    auto r = executeMethod(ctx, "PUT", std::move(md));
    if (Error err = checkAnswer(r, 200, bucketName, objectName)) return err;
    ObjectPart part;
    part.PartNumber = partNumber;
    part.Size = size;
    // The ETag comes from a response header, so it is taken before the response is closed.
    // Completion needs this value together with the part number.
    part.ETag = trimEtag(r.resp->Header.Get("ETag"));
    closeResponse(&*r.resp);
    return part;
}

// The keyword struct in the last parameter is needed: inside Client, the plain name
// completeMultipartUpload finds this method and not the type.
Result<completeMultipartUploadResult> Client::completeMultipartUpload(const Context& ctx,
                                                                      std::string_view bucketName,
                                                                      std::string_view objectName,
                                                                      std::string_view uploadID,
                                                                      const struct completeMultipartUpload& complete) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    std::string doc = complete.marshalXML();
    io::StringReader body(doc);
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.queryValues.Set("uploadId", std::string(uploadID));
    // The request holds only a pointer to body, so body must remain in scope until executeMethod
    // has returned.
    md.contentBody = &body;
    md.contentLength = static_cast<int64_t>(doc.size());
    md.contentSHA256Hex = sum256Hex(io::AsBytes(doc));
    auto r = executeMethod(ctx, "POST", std::move(md));
    if (Error err = checkAnswer(r, 200, bucketName, objectName)) return err;
    // The answer is read whole: it may be an error document sent after the 200.
    auto limited = io::LimitReader(*r.resp->Body, maxXMLDocumentSize);
    auto all = io::ReadAll(limited);
    closeResponse(&*r.resp);
    if (!all.ok()) return all.err();
    // This is a view into the buffer owned by all, which must therefore outlive both parses below.
    std::string_view text(reinterpret_cast<const char*>(all->data()), all->size());
    completeMultipartUploadResult out;
    // Parsing goes through a separate reader, which leaves text available for a second parse as an
    // error document.
    io::StringReader again{std::string(text)};
    Error err = xmlDecoder(again, [&](const pugi::xml_node& root) {
        out.Location = root.child("Location").text().get();
        out.Bucket = root.child("Bucket").text().get();
        out.Key = root.child("Key").text().get();
        out.ETag = root.child("ETag").text().get();
        return Error();
    });
    if (err) return err;
    // An error document is valid XML too, so the decode above succeeds on it. With a root that has
    // no Bucket child, out.Bucket stays empty, and that is the sign to parse text again as an
    // error. Returning out without this test would report a failed completion as a success.
    if (out.Bucket.empty()) {
        ErrorResponse er;
        if (!decodeErrorResponse(text, er)) return Error::New("completion answer is neither a result nor an error");
        return ErrorResponseError(std::move(er));
    }
    return out;
}

Result<std::string> Core::NewMultipartUpload(std::string_view bucket, std::string_view object,
                                             const PutObjectOptions& opts) const {
    auto r = client_->initiateMultipartUpload(Context::Background(), bucket, object, opts);
    if (!r.ok()) return r.err();
    return r->UploadID;
}

Result<ObjectPart> Core::PutObjectPart(std::string_view bucket, std::string_view object, std::string_view uploadID,
                                       int partID, io::Reader* data, int64_t size, std::string_view md5Base64,
                                       std::string_view sha256Hex, encrypt::ServerSidePtr sse) const {
    return client_->uploadPart(Context::Background(), bucket, object, uploadID, data, partID, md5Base64, sha256Hex,
                               size, sse);
}

// The parts are sent in the order given, since neither this method nor the one it calls sorts
// them. Of the decoded result only the ETag is returned.
Result<std::string> Core::CompleteMultipartUpload(std::string_view bucket, std::string_view object,
                                                  std::string_view uploadID,
                                                  const std::vector<CompletePart>& parts) const {
    struct completeMultipartUpload complete;
    complete.Parts = parts;
    auto r = client_->completeMultipartUpload(Context::Background(), bucket, object, uploadID, complete);
    if (!r.ok()) return r.err();
    return r->ETag;
}

}  // namespace vorex::s3client
