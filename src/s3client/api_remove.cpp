/*
 * Deletes buckets, objects and pending multipart uploads, and maps each answer to an Error. The
 * single-target deletes check their names, fill a requestMetadata and wait for executeMethod,
 * expecting status 204. The multi-object path runs as a task instead: it gathers keys from an
 * input channel into batches, posts each batch as one XML document and sends only failures to an
 * output channel. That channel closes when the work is over, so its end is the completion signal,
 * and callers have to close their input channel to reach it.
 */
#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/task.h"
#include "base/xml.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// At most this many keys go into one multi-object delete.
constexpr size_t removeBatchSize = 1000;

// Views the string's own storage without copying, so the string has to outlive the span.
std::span<const uint8_t> removeBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// DELETE of `md`, success on 204; the answer is drained and closed.
Error removeDelete(Client& c, const Context& ctx, requestMetadata md) {
    // Copied out first, because md is moved into executeMethod and the names are still wanted for
    // the error below.
    std::string bucket = md.bucketName, object = md.objectName;
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = c.executeMethod(ctx, "DELETE", std::move(md));
    // An error can come together with a response, which then has to be closed here too.
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    Error err;
    // The error is built before closeResponse, while the answer can still be read.
    if (r.resp->StatusCode != 204) err = httpRespToErrorResponse(&*r.resp, bucket, object);
    closeResponse(&*r.resp);
    return err;
}

}  // namespace

// Asks for a quiet answer, in which S3 lists only the keys it failed to delete;
// processRemoveMultiObjectsResponse relies on that and treats each listed entry as a failure.
// Names are escaped, so a key such as a&b cannot break the document.
std::string generateRemoveMultiObjectsRequest(const std::vector<std::string>& names) {
    std::string out = "<Delete><Quiet>true</Quiet>";
    for (const auto& n : names) {
        out += "<Object><Key>";
        AppendEscapedXML(out, n);
        out += "</Key></Object>";
    }
    out += "</Delete>";
    return out;
}

// Sends one entry for each key the answer reports as failed, and nothing when all were deleted. It
// leaves `out` open, since later batches share the channel.
void processRemoveMultiObjectsResponse(io::Reader& body, const std::vector<std::string>& /*batch*/,
                                       Chan<RemoveObjectError>& out) {
    std::vector<nonDeletedObject> failed;
    Error err = xmlDecoder(body, [&](const pugi::xml_node& root) { return decodeDeleteMultiObjectsResult(root, failed); });
    if (err) {
        // An undecodable answer gives a single entry with an empty name, and keys decoded before
        // the fault are not reported.
        out.Send({"", err});
        return;
    }
    for (auto& f : failed) {
        ErrorResponse er;
        er.Code = f.Code;
        er.Message = f.Message;
        out.Send({f.Key, Error(ErrorResponseError(std::move(er)))});
    }
}

Error Client::RemoveBucket(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    if (Error err = removeDelete(*this, Context::Background(), std::move(md))) return err;
    // Reached only after a successful delete; otherwise the cache would keep a location for a
    // bucket that is gone. A failed delete leaves the entry in place.
    bucketLocCache_->Delete(bucketName);
    return {};
}

Error Client::RemoveObject(std::string_view bucketName, std::string_view objectName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    return removeDelete(*this, Context::Background(), std::move(md));
}

std::shared_ptr<Chan<RemoveObjectError>> Client::RemoveObjects(std::string_view bucketName,
                                                               std::shared_ptr<Chan<std::string>> objects) {
    return RemoveObjectsWithContext(Context::Background(), bucketName, std::move(objects));
}

// Returns at once while a task does the work. The caller closes `objects` to end the input and
// reads the returned channel until it closes.
std::shared_ptr<Chan<RemoveObjectError>> Client::RemoveObjectsWithContext(const Context& ctx,
                                                                          std::string_view bucketName,
                                                                          std::shared_ptr<Chan<std::string>> objects) {
    // Room for one entry lets the early error below be sent before the caller has the channel to
    // read from.
    auto out = MakeChan<RemoveObjectError>(1);
    Error early = s3utils::CheckValidBucketName(bucketName);
    if (!early && !objects) early = ErrInvalidArgument("Objects channel cannot be nil");
    if (early) {
        out->Send({"", early});
        out->Close();
        return out;
    }
    // The task outlives this call, so it holds the client through shared_from_this, which needs a
    // Client owned by a shared_ptr, and takes its own copy of the bucket name.
    go([self = shared_from_this(), ctx, bucket = std::string(bucketName), objects, out] {
        for (;;) {
            std::vector<std::string> batch;
            // A batch goes out when it is full or the input ends, so a few keys wait until
            // `objects` is closed. With 2500 keys the batches are 1000, 1000 and 500.
            while (batch.size() < removeBatchSize) {
                auto name = objects->Recv();
                if (!name) break;
                batch.push_back(std::move(*name));
            }
            // Input that ends on a batch boundary, say after 2000 keys, or that had no keys,
            // leaves nothing to post.
            if (batch.empty()) break;
            // Only the end of the input yields a short batch, so there is no need to receive again
            // after it.
            bool last = batch.size() < removeBatchSize;
            std::string body = generateRemoveMultiObjectsRequest(batch);
            // md.contentBody only points at this reader, so `body` and `reader` have to live until
            // executeMethod returns.
            io::StringReader reader(body);
            requestMetadata md;
            md.bucketName = bucket;
            md.queryValues.Set("delete", "");
            md.contentBody = &reader;
            md.contentLength = static_cast<int64_t>(body.size());
            md.contentMD5Base64 = sumMD5Base64(removeBytes(body));
            md.contentSHA256Hex = sum256Hex(removeBytes(body));
            auto r = self->executeMethod(ctx, "POST", std::move(md));
            if (r.err) {
                if (r.resp) closeResponse(&*r.resp);
                // No usable answer came back, so each key of the batch is reported with the same
                // error. Later batches are still tried.
                for (auto& n : batch) out->Send({n, r.err});
            } else if (r.resp->StatusCode != 200) {
                // A refused request gives one entry with an empty name for the whole batch, so
                // readers cannot count failures by entries.
                Error err = httpRespToErrorResponse(&*r.resp, bucket, "");
                closeResponse(&*r.resp);
                out->Send({"", err});
            } else {
                processRemoveMultiObjectsResponse(*r.resp->Body, batch, *out);
                closeResponse(&*r.resp);
            }
            if (last) break;
        }
        out->Close();
    });
    return out;
}

// Aborts the uploads findUploadIDs reports for the object; none found counts as success. The first
// failed abort ends the loop, and uploads aborted before it stay aborted.
Error Client::RemoveIncompleteUpload(std::string_view bucketName, std::string_view objectName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    auto ids = findUploadIDs(bucketName, objectName);
    if (!ids.ok()) return ids.err();
    for (const auto& id : *ids) {
        if (Error err = abortMultipartUpload(Context::Background(), bucketName, objectName, id)) return err;
    }
    return {};
}

// Checks the names itself because Core::AbortMultipartUpload comes here directly, without the
// checks of RemoveIncompleteUpload.
Error Client::abortMultipartUpload(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                   std::string_view uploadID) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.queryValues.Set("uploadId", std::string(uploadID));
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = executeMethod(ctx, "DELETE", std::move(md));
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    Error err;
    // Any 404 becomes NoSuchUpload without looking at the body, so callers can match on one code.
    // The request's identifiers are taken from the headers.
    if (r.resp->StatusCode == 404) {
        ErrorResponse er;
        er.Code = "NoSuchUpload";
        er.Message = "The specified multipart upload does not exist.";
        er.BucketName = std::string(bucketName);
        er.Key = std::string(objectName);
        er.RequestID = r.resp->Header.Get("x-amz-request-id");
        er.HostID = r.resp->Header.Get("x-amz-id-2");
        er.Region = r.resp->Header.Get("x-amz-bucket-region");
        err = Error(ErrorResponseError(std::move(er)));
    } else if (r.resp->StatusCode != 204) {
        err = httpRespToErrorResponse(&*r.resp, bucketName, objectName);
    }
    closeResponse(&*r.resp);
    return err;
}

Error Core::AbortMultipartUpload(std::string_view bucket, std::string_view object, std::string_view uploadID) const {
    return client_->abortMultipartUpload(Context::Background(), bucket, object, uploadID);
}

}  // namespace vorex::s3client
