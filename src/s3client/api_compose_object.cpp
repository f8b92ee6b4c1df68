/*
 * Copies objects on the server, either whole in one request or joined from several sources through
 * a multipart upload whose parts are themselves copies. ComposeObjectWithProgress stats and checks
 * the sources first, then hands a simple case to CopyObjectWithProgress or opens an upload, copies
 * each source in even ranges with uploadPartCopy and completes it. Each SourceInfo carries its
 * request headers in a shared map that the compose path writes to, while the single copy works on
 * a clone. The Core methods expose one whole copy or one part copy without those checks.
 */
#include "s3client/api_compose_object.h"

#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// 5 MiB, or 5242880 bytes: S3's minimum for every part of a multipart upload except the last.
constexpr int64_t composeMinPartSize = int64_t{5} << 20;
// S3 allows 10000 parts in an upload, and a source that is not empty takes at least one.
constexpr size_t composeMaxSources = 10000;

// Holds the answer to a whole copy as well as to a part copy. The ETag stays as the server wrote
// it, quotes included.
struct copyObjectResult {
    std::string ETag;
    Time LastModified{};
};

Error composeDecodeResult(io::Reader& body, copyObjectResult& out) {
    return xmlDecoder(body, [&](const pugi::xml_node& root) -> Error {
        // A missing element reads as empty text in pugixml, so an answer without an ETag gives an
        // empty string and no error.
        out.ETag = root.child("ETag").text().get();
        std::string lm = root.child("LastModified").text().get();
        // A missing date leaves LastModified at its default, but one that is present and malformed
        // fails the decode.
        if (lm.empty()) return {};
        auto t = ParseRFC3339(lm);
        if (!t.ok()) return t.err();
        out.LastModified = *t;
        return {};
    });
}

// Strips repeated quotes at both ends and leaves inner ones alone; a string made of quotes alone
// becomes empty.
std::string composeTrimAllQuotes(std::string s) {
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    while (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

// Reads and drops `n` bytes of a progress reader; its failures are not ours.
void composeAdvance(io::Reader* progress, int64_t n) {
    if (progress == nullptr || n <= 0) return;
    // The limit moves the progress reader on by at most the bytes just copied, however much it
    // could still supply.
    auto lr = io::LimitReader(*progress, n);
    ignoreError(io::Copy(io::Discard, lr).err, "progress reporting does not decide the copy");
}

}  // namespace

// ---- records -------------------------------------------------------------------

SourceInfo::SourceInfo(std::string b, std::string o, encrypt::ServerSidePtr sse)
    : bucket(std::move(b)), object(std::move(o)), encryption(std::move(sse)), Headers(std::make_shared<http::Header>()) {
    // Uses the members, not b and o, which were moved from in the initializer list.
    Headers->Set("x-amz-copy-source", s3utils::EncodePath(bucket + "/" + object));
}

// Both ends are inclusive, so SetRange(0, 0) selects one byte. A refused range leaves the old one
// in place. The object's size is not known here; ComposeObjectWithProgress checks end against it.
Error SourceInfo::SetRange(int64_t s, int64_t e) {
    if (s < 0 || e < s) return ErrInvalidArgument("start must be non-negative, and start must be at most end.");
    start = s;
    end = e;
    return {};
}

// The copy goes ahead only if the source still has this ETag. A value set here takes precedence
// over the one ComposeObjectWithProgress would otherwise fill in.
Error SourceInfo::SetMatchETagCond(std::string_view etag) {
    if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
    Headers->Set("x-amz-copy-source-if-match", std::string(etag));
    return {};
}

// The opposite condition: the server refuses the copy when the source has this ETag.
Error SourceInfo::SetMatchETagExceptCond(std::string_view etag) {
    if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
    Headers->Set("x-amz-copy-source-if-none-match", std::string(etag));
    return {};
}

Error SourceInfo::SetModifiedSinceCond(Time t) {
    // The zero time counts as "not set" and is refused, so it is not sent as a real date. HTTP
    // dates carry whole seconds, so finer precision is lost.
    if (t.IsZero()) return ErrInvalidArgument("Input time cannot be 0.");
    Headers->Set("x-amz-copy-source-if-modified-since", FormatHTTPDate(t));
    return {};
}

Error SourceInfo::SetUnmodifiedSinceCond(Time t) {
    if (t.IsZero()) return ErrInvalidArgument("Input time cannot be 0.");
    Headers->Set("x-amz-copy-source-if-unmodified-since", FormatHTTPDate(t));
    return {};
}

std::map<std::string, std::string> DestinationInfo::getUserMetaHeadersMap(bool withCopyDirective) const {
    std::map<std::string, std::string> out;
    if (userMetadata.empty()) return out;
    // REPLACE makes the server take the metadata from this request instead of the source object.
    // It belongs to a copy request; starting a multipart upload has no source, so the compose path
    // asks for the map without it.
    if (withCopyDirective) out["x-amz-metadata-directive"] = "REPLACE";
    for (const auto& [k, v] : userMetadata) {
        // Headers with a meaning of their own keep their names. Any other key becomes user
        // metadata, so "project" is sent as "x-amz-meta-project".
        if (isAmzHeader(k) || isStandardHeader(k) || EqualFold(k, "X-Amz-Storage-Class")) {
            out[k] = v;
        } else {
            out["x-amz-meta-" + k] = v;
        }
    }
    return out;
}

// Rounds up: 549810794 bytes need one part, 549810795 need two, and zero or less needs none.
int64_t partsRequired(int64_t size) { return size <= 0 ? 0 : (size + copyPartSize - 1) / copyPartSize; }

// Spreads the bytes evenly instead of leaving a short remainder, which could fall below the 5 MiB
// minimum when another source follows. For 549810795 bytes from offset 0, k is 2, q is 274905397
// and r is 1, giving the ranges 0-274905397 and 274905398-549810794.
std::pair<std::vector<int64_t>, std::vector<int64_t>> calculateEvenSplits(int64_t size, const SourceInfo& src) {
    std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
    if (size <= 0) return out;
    const int64_t k = partsRequired(size);
    const int64_t q = size / k, r = size % k;
    // A start of -1 means no range was set. Otherwise size must already be the length of the
    // range, not of the object.
    int64_t at = src.start == -1 ? 0 : src.start;
    for (int64_t j = 0; j < k; j++) {
        // The first r parts take one extra byte each, which uses up the remainder exactly.
        int64_t len = j < r ? q + 1 : q;
        out.first.push_back(at);
        out.second.push_back(at + len - 1);
        at += len;
    }
    return out;
}

// ---- requests --------------------------------------------------------------------

Result<Client::sourceProps> Client::getProps(const SourceInfo& src) {
    GetObjectOptions o;
    // An object under SSE-C can only be examined with its key, so the stat carries the source's
    // encryption too.
    o.ServerSideEncryption = encrypt::SSE(src.encryption);
    auto st = statObject(Context::Background(), src.bucket, src.object, StatObjectOptions(o));
    if (!st.ok()) {
        // Whatever the cause, the failure becomes an invalid-argument error; the original survives
        // only as message text.
        return ErrInvalidArgument("Could not stat object - " + src.bucket + "/" + src.object + ": " +
                                  st.err().Message());
    }
    sourceProps p;
    p.size = st->Size;
    p.etag = st->ETag;
    for (const auto& f : st->Metadata) {
        // The prefix is matched without regard to case, but the key is stored as received, with
        // its first value only.
        if (ToLower(f.Key).starts_with("x-amz-meta-") && !f.Values.empty()) p.userMeta[f.Key] = f.Values.front();
    }
    return p;
}

Result<ObjectInfo> Client::copyObjectDo(const Context& ctx, std::string_view srcBucket, std::string_view srcObject,
                                        std::string_view destBucket, std::string_view destObject,
                                        const std::map<std::string, std::string>& metadata) {
    requestMetadata md;
    md.bucketName = std::string(destBucket);
    md.objectName = std::string(destObject);
    for (const auto& [k, v] : metadata) md.customHeader.Set(k, v);
    // Set after the caller's metadata, so an entry of the same name cannot redirect the copy to
    // another source.
    md.customHeader.Set("x-amz-copy-source", s3utils::EncodePath(std::string(srcBucket) + "/" + std::string(srcObject)));
    auto r = executeMethod(ctx, "PUT", std::move(md));
    if (Error err = checkAnswer(r, 200, srcBucket, srcObject)) return err;
    copyObjectResult res;
    Error err = composeDecodeResult(*r.resp->Body, res);
    // Closed before err is looked at, so a failed decode releases the answer as well.
    closeResponse(&*r.resp);
    if (err) return err;
    ObjectInfo info;
    info.Key = std::string(destObject);
    info.ETag = composeTrimAllQuotes(res.ETag);
    info.LastModified = res.LastModified;
    return info;
}

Result<CompletePart> Client::copyObjectPartDo(const Context& ctx, std::string_view srcBucket,
                                              std::string_view srcObject, std::string_view destBucket,
                                              std::string_view destObject, std::string_view uploadID, int partID,
                                              int64_t startOffset, int64_t length,
                                              const std::map<std::string, std::string>& metadata) {
    http::Header h;
    h.Set("x-amz-copy-source", s3utils::EncodePath(std::string(srcBucket) + "/" + std::string(srcObject)));
    if (startOffset < 0) return ErrInvalidArgument("startOffset must be non-negative");
    // A negative length means the whole source and sends no range. Otherwise the end is inclusive:
    // offset 100 with length 50 gives "bytes=100-149".
    if (length >= 0) {
        h.Set("x-amz-copy-source-range",
              "bytes=" + std::to_string(startOffset) + "-" + std::to_string(startOffset + length - 1));
    }
    for (const auto& [k, v] : metadata) h.Set(k, v);
    return uploadPartCopy(ctx, destBucket, destObject, uploadID, partID, h);
}

Result<CompletePart> Client::uploadPartCopy(const Context& ctx, std::string_view bucket, std::string_view object,
                                            std::string_view uploadID, int partNumber, const http::Header& headers) {
    requestMetadata md;
    md.bucketName = std::string(bucket);
    md.objectName = std::string(object);
    // The request gets its own copy because the compose loop reuses the same header map for the
    // next part.
    md.customHeader = cloneHeader(headers);
    // The part number and upload ID are what make this PUT a part of an upload instead of an
    // object of its own.
    md.queryValues.Set("partNumber", std::to_string(partNumber));
    md.queryValues.Set("uploadId", std::string(uploadID));
    auto r = executeMethod(ctx, "PUT", std::move(md));
    if (Error err = checkAnswer(r, 200, bucket, object)) return err;
    copyObjectResult res;
    Error err = composeDecodeResult(*r.resp->Body, res);
    closeResponse(&*r.resp);
    if (err) return err;
    // The ETag keeps its quotes here, unlike in copyObjectDo, and goes back to the server as it is
    // when the upload is completed.
    return CompletePart{partNumber, res.ETag};
}

// ---- copy and compose ----------------------------------------------------------------

Error Client::CopyObject(const DestinationInfo& dst, const SourceInfo& src) {
    return CopyObjectWithProgress(dst, src, nullptr);
}

Error Client::CopyObjectWithProgress(const DestinationInfo& dst, const SourceInfo& src, io::Reader* progress) {
    requestMetadata md;
    md.bucketName = dst.bucket;
    md.objectName = dst.object;
    // Cloned so that the encryption and metadata headers added below do not end up in the map
    // shared with the caller's SourceInfo.
    md.customHeader = cloneHeader(*src.Headers);
    int64_t size = 0;
    // The size is needed only to advance the progress reader, so a plain copy saves the extra stat
    // request.
    if (progress != nullptr) {
        auto props = getProps(src);
        if (!props.ok()) return props.err();
        size = props->size;
    }
    // SSECopy writes the source's key under the copy-source header names, so it can travel beside
    // the destination's own encryption headers.
    if (src.encryption) encrypt::SSECopy(src.encryption)->Marshal(md.customHeader);
    if (dst.encryption) dst.encryption->Marshal(md.customHeader);
    for (const auto& [k, v] : dst.getUserMetaHeadersMap(true)) md.customHeader.Set(k, v);
    auto r = executeMethod(Context::Background(), "PUT", std::move(md));
    if (Error err = checkAnswer(r, 200, dst.bucket, dst.object)) return err;
    closeResponse(&*r.resp);
    // The server copies in one step, so progress jumps by the full size, and only after success.
    composeAdvance(progress, size);
    return {};
}

Error Client::ComposeObject(const DestinationInfo& dst, std::vector<SourceInfo> srcs) {
    return ComposeObjectWithProgress(dst, std::move(srcs), nullptr);
}

// Checks every source before anything is written, then picks a single copy or a multipart upload.
// Sources end up in the destination in vector order.
Error Client::ComposeObjectWithProgress(const DestinationInfo& dst, std::vector<SourceInfo> srcs,
                                        io::Reader* progress) {
    if (srcs.empty() || srcs.size() > composeMaxSources) {
        return ErrInvalidArgument("There must be as least one and up to 10000 source objects.");
    }
    std::vector<int64_t> sizes(srcs.size());
    std::vector<std::string> etags(srcs.size());
    std::map<std::string, std::string> lastMeta;
    int64_t total = 0, parts = 0;
    for (size_t i = 0; i < srcs.size(); i++) {
        auto props = getProps(srcs[i]);
        if (!props.ok()) return props.err();
        etags[i] = props->etag;
        // Overwritten on each pass; it is used further down only when there is one source.
        lastMeta = props->userMeta;
        int64_t size = props->size;
        if (srcs.size() > 1 && !srcs[i].Headers->Get("x-amz-meta-x-amz-key").empty()) {
            return ErrInvalidArgument("Client side encryption is used in source object " + srcs[i].bucket + "/" +
                                      srcs[i].object);
        }
        // The end is inclusive, so for an object of 100 bytes 99 is the last valid end and 100 is
        // refused. From here on size means the length of the range.
        if (srcs[i].start != -1) {
            if (srcs[i].end >= size) {
                return ErrInvalidArgument("SourceInfo " + std::to_string(i) + " has invalid segment-to-copy [" +
                                          std::to_string(srcs[i].start) + ", " + std::to_string(srcs[i].end) +
                                          "] (size is " + std::to_string(size) + ")");
            }
            size = srcs[i].end - srcs[i].start + 1;
        }
        // Only the last source may be short: 4 MiB is refused as the first of two and accepted as
        // the second.
        if (size < composeMinPartSize && i < srcs.size() - 1) {
            return ErrInvalidArgument("SourceInfo " + std::to_string(i) + " is too small (" + std::to_string(size) +
                                      ") and it is not the last part");
        }
        total += size;
        if (total > maxMultipartPutObjectSize) {
            return ErrInvalidArgument("Cannot compose an object of size " + std::to_string(total) + " (> 5TiB)");
        }
        sizes[i] = size;
        // Counted per source, because a part cannot span two sources: two sources of 6 MiB need
        // two parts, not one.
        parts += partsRequired(size);
        if (parts > maxPartsCount) {
            return ErrInvalidArgument("Your proposed compose object requires more than " +
                                      std::to_string(maxPartsCount) + " parts");
        }
    }
    // One part means at most 549810794 bytes, so a whole object of 1 GiB, which needs two, already
    // goes through the multipart path. A range also needs that path, since the range header is set
    // there. The total is zero only for a single empty source, which would give an upload no
    // parts.
    if ((parts == 1 && srcs[0].start == -1 && total <= maxSinglePutObjectSize) || total == 0) {
        return CopyObjectWithProgress(dst, srcs[0], progress);
    }

    for (size_t i = 0; i < srcs.size(); i++) {
        // Ties each copy to the object that was measured above. If the source changes meanwhile,
        // the server refuses the part instead of mixing two versions. A condition chosen by the
        // caller is kept.
        if (srcs[i].Headers->Get("x-amz-copy-source-if-match").empty() && !etags[i].empty()) {
            ignoreError(srcs[i].SetMatchETagCond(etags[i]), "the ETag is not empty");
        }
    }
    std::map<std::string, std::string> meta = dst.getUserMetaHeadersMap(false);
    // A multipart upload does not inherit metadata from its sources, so a single source's is
    // carried over by hand unless the destination brings its own. With several sources there is no
    // single set to carry over.
    if (meta.empty() && srcs.size() == 1) meta = lastMeta;
    PutObjectOptions opts;
    opts.ServerSideEncryption = dst.encryption;
    opts.UserMetadata = meta;
    const Context& ctx = Context::Background();
    auto id = newUploadID(ctx, dst.bucket, dst.object, opts);
    if (!id.ok()) return id.err();
    // A compose that fails leaves no parts behind.
    bool completed = false;
    // Runs on every return after the upload ID exists and aborts the upload unless completion has
    // succeeded.
    auto abort = makeScopeGuard([&] {
        if (!completed) {
            ignoreError(abortMultipartUpload(ctx, dst.bucket, dst.object, *id),
                        "the compose's own failure is what the caller needs");
        }
    });
    struct completeMultipartUpload complete;
    // S3 numbers parts from 1 and joins them in that order, so the count runs on across sources
    // and does not restart.
    int partIndex = 1;
    for (size_t i = 0; i < srcs.size(); i++) {
        // The vector is a copy, but its Headers still belong to the caller's records too, so the
        // headers set here, including the last part's range, remain there afterwards.
        http::Header& h = *srcs[i].Headers;
        if (srcs[i].encryption) encrypt::SSECopy(srcs[i].encryption)->Marshal(h);
        if (dst.encryption) dst.encryption->Marshal(h);
        // An empty last source yields no ranges and so adds no part.
        auto [starts, ends] = calculateEvenSplits(sizes[i], srcs[i]);
        for (size_t j = 0; j < starts.size(); j++) {
            // Replaces the range of the previous part; the other headers stay the same for the
            // whole source.
            h.Set("x-amz-copy-source-range", "bytes=" + std::to_string(starts[j]) + "-" + std::to_string(ends[j]));
            auto part = uploadPartCopy(ctx, dst.bucket, dst.object, *id, partIndex, h);
            if (!part.ok()) return part.err();
            composeAdvance(progress, ends[j] - starts[j] + 1);
            complete.Parts.push_back(*part);
            partIndex++;
        }
    }
    auto done = completeMultipartUpload(ctx, dst.bucket, dst.object, *id, complete);
    if (!done.ok()) return done.err();
    // Set only after the server has joined the parts; any earlier and a failed completion would
    // skip the abort.
    completed = true;
    return {};
}

// Metadata goes out under the names given, without the x-amz-meta- prefix or REPLACE directive
// that DestinationInfo adds.
Result<ObjectInfo> Core::CopyObject(std::string_view sourceBucket, std::string_view sourceObject,
                                    std::string_view destBucket, std::string_view destObject,
                                    const std::map<std::string, std::string>& metadata) const {
    return client_->copyObjectDo(Context::Background(), sourceBucket, sourceObject, destBucket, destObject, metadata);
}

// Copies one part into an upload the caller has opened; numbering the parts, completing the upload
// and aborting it are left to the caller.
Result<CompletePart> Core::CopyObjectPart(std::string_view srcBucket, std::string_view srcObject,
                                          std::string_view destBucket, std::string_view destObject,
                                          std::string_view uploadID, int partID, int64_t startOffset, int64_t length,
                                          const std::map<std::string, std::string>& metadata) const {
    return client_->copyObjectPartDo(Context::Background(), srcBucket, srcObject, destBucket, destObject, uploadID,
                                     partID, startOffset, length, metadata);
}

}  // namespace vorex::s3client
