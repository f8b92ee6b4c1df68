/*
 * Uploads an object with a single PUT and works out part sizes for larger transfers. Options
 * become request headers, with the caller's metadata filtered and prefixed on the way, and
 * putObjectDo checks the finished headers before it sends. Core::PutObject and putObjectNoChecksum
 * both end there: the first sorts a flat metadata map into options, the second prepares the body
 * reader and progress reporting. hookReader sits between body and request, so that a progress
 * reader is shown the bytes as they are read.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "base/strings.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// Our own servers keep their bookkeeping under this prefix; a caller's map
// (for instance a copied object's stored metadata) must not carry it out.
constexpr std::string_view putInternalMetadataPrefix = "x-vorex-internal-";

// The characters HTTP allows in a header name: letters, digits and these marks. A space, a colon
// or a byte above 127 is not among them.
bool putIsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool putIsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!putIsTokenChar(c)) return false;
    }
    return true;
}

// Finds bytes that would break a header value, such as CR and LF, which could start a new header
// line. Tab (9) passes, and so do bytes from 128 up, because as unsigned char they do not count as
// below 32.
bool putHasControl(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 32 && c != 9) || c == 127) return true;
    }
    return false;
}

// Ignores case and catches the bare name as well as the one already prefixed: X-Vorex-Internal-a
// and X-Amz-Meta-X-Vorex-Internal-a both match.
bool putIsInternal(std::string_view key) {
    return ToLower(key).starts_with(putInternalMetadataPrefix) ||
           ToLower(key).starts_with("x-amz-meta-" + std::string(putInternalMetadataPrefix));
}

}  // namespace

http::Header PutObjectOptions::Header() const {
    http::Header h;
    h.SetExact("Content-Type", ContentType.empty() ? "application/octet-stream" : ContentType);
    if (!ContentEncoding.empty()) h.SetExact("Content-Encoding", ContentEncoding);
    if (!ContentDisposition.empty()) h.SetExact("Content-Disposition", ContentDisposition);
    if (!ContentLanguage.empty()) h.SetExact("Content-Language", ContentLanguage);
    if (!CacheControl.empty()) h.SetExact("Cache-Control", CacheControl);
    if (ServerSideEncryption) ServerSideEncryption->Marshal(h);
    if (!StorageClass.empty()) h.SetExact("X-Amz-Storage-Class", StorageClass);
    if (!WebsiteRedirectLocation.empty()) h.SetExact("X-Amz-Website-Redirect-Location", WebsiteRedirectLocation);
    for (const auto& [k, v] : UserMetadata) {
        // Dropped without an error, so the upload goes on without the entry.
        if (putIsInternal(k)) continue;
        // Names known as real headers go out as they stand, and the rest get the metadata prefix:
        // color becomes X-Amz-Meta-color.
        if (isAmzHeader(k) || isStandardHeader(k) || EqualFold(k, "X-Amz-Storage-Class")) {
            h.SetExact(k, v);
        } else {
            h.SetExact("X-Amz-Meta-" + k, v);
        }
    }
    return h;
}

// Stricter than Header(), which passes standard headers and the storage class through from the
// map; here they are refused. putObjectDo does not call this, but checks the finished headers for
// malformed names and control bytes.
Error PutObjectOptions::validate() const {
    for (const auto& [k, v] : UserMetadata) {
        if (!putIsToken(k) || isStandardHeader(k) || isSSEHeader(k) || EqualFold(k, "X-Amz-Storage-Class")) {
            return ErrInvalidArgument(k + " unsupported user defined metadata name");
        }
        if (putHasControl(v)) return ErrInvalidArgument(v + " unsupported user defined metadata value");
    }
    return {};
}

Result<partInfo> optimalPartInfo(int64_t objectSize, uint64_t configuredPartSize) {
    // -1 stands for an unknown size, so the parts are planned for the largest object allowed.
    if (objectSize == -1) objectSize = maxMultipartPutObjectSize;
    if (objectSize > maxMultipartPutObjectSize) {
        return ErrEntityTooLarge(objectSize, maxMultipartPutObjectSize, "", "");
    }
    int64_t partSize = 0;
    if (configuredPartSize > 0) {
        // Compared as signed values, as the callers pass them.
        auto configured = static_cast<int64_t>(configuredPartSize);
        // A part size above the object size is refused even if it is within the part limits: 5 MiB
        // parts for a 3 MiB object end here.
        if (configured > objectSize) return ErrEntityTooLarge(configured, objectSize, "", "");
        // configured <= objectSize <= 5 TiB: the product below cannot overflow.
        if (configured * maxPartsCount < objectSize) {
            return ErrInvalidArgument("Part size * max_parts(10000) is lesser than input objectSize.");
        }
        if (configured < minPartSize) {
            return ErrInvalidArgument("Input part size is smaller than allowed minimum of 5MiB.");
        }
        if (configured > maxPartSize) {
            return ErrInvalidArgument("Input part size is bigger than allowed maximum of 5GiB.");
        }
        partSize = configured;
    } else {
        // Rounds up twice: first so that maxPartsCount parts are enough, then to a whole multiple
        // of absMinPartSize. Rounding down at either step could need more parts than allowed.
        int64_t perPart = (objectSize + maxPartsCount - 1) / maxPartsCount;
        partSize = (perPart + absMinPartSize - 1) / absMinPartSize * absMinPartSize;
        // Tiny objects go as one PUT; keep the arithmetic defined for them.
        if (partSize == 0) partSize = absMinPartSize;
    }
    partInfo out;
    out.partSize = partSize;
    // Rounded up as well: 12 MiB in parts of 5 MiB gives 3 parts, and the last one holds 12 - 10 =
    // 2 MiB.
    out.totalPartsCount = (objectSize + partSize - 1) / partSize;
    // An empty object still counts as one part, whose size comes out as 0.
    if (out.totalPartsCount == 0) out.totalPartsCount = 1;
    out.lastPartSize = objectSize - partSize * (out.totalPartsCount - 1);
    return out;
}

// The hook is handed exactly the bytes the source just delivered. End of file from the source is
// passed on after the hook has seen them, while end of file from the hook is ignored; another hook
// error fails the read.
io::ReadResult hookReader::Read(std::span<uint8_t> p) {
    io::ReadResult r = source_->Read(p);
    if (r.err && r.err != io::ErrEOF) return r;
    io::ReadResult h = hook_->Read(p.first(r.n));
    if (h.err && h.err != io::ErrEOF) return {r.n, h.err};
    return r;
}

// Moves source and hook together, so that progress matches the body after a rewind. A side that
// cannot seek is skipped, and the source's offset then counts as 0.
io::SeekResult hookReader::Seek(int64_t offset, io::Whence whence) {
    int64_t n = 0;
    if (auto* s = dynamic_cast<io::Seeker*>(source_)) {
        auto r = s->Seek(offset, whence);
        if (r.err) return {0, r.err};
        n = r.off;
    }
    if (auto* h = dynamic_cast<io::Seeker*>(hook_)) {
        auto r = h->Seek(offset, whence);
        if (r.err) return {0, r.err};
        if (r.off != n) {
            return {0, Error::New("hook seeker seeked " + std::to_string(r.off) + " bytes, expected source " +
                                  std::to_string(n) + " bytes")};
        }
    }
    return {n, {}};
}

// The result points either at source or into holder, so both must outlive its use. Without a
// progress reader holder stays as it was.
io::Reader* newHook(io::Reader& source, io::Reader* progress, std::unique_ptr<hookReader>& holder) {
    if (progress == nullptr) return &source;
    holder = std::make_unique<hookReader>(source, *progress);
    return holder.get();
}

Result<ObjectInfo> Client::putObjectDo(const Context& ctx, std::string_view bucketName,
                                       std::string_view objectName, io::Reader* reader,
                                       std::string_view md5Base64, std::string_view sha256Hex, int64_t size,
                                       const PutObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.customHeader = opts.Header();
    // Names and values come from the caller's map: refuse what would not be
    // one well-formed header rather than let the transport mangle it.
    for (const auto& f : md.customHeader) {
        if (!putIsToken(f.Key)) return ErrInvalidArgument(f.Key + " unsupported user defined metadata name");
        for (const auto& v : f.Values) {
            if (putHasControl(v)) return ErrInvalidArgument(v + " unsupported user defined metadata value");
        }
    }
    md.contentBody = reader;
    md.contentLength = size;
    md.contentMD5Base64 = std::string(md5Base64);
    md.contentSHA256Hex = std::string(sha256Hex);
    auto r = executeMethod(ctx, "PUT", std::move(md));
    // A failed call may still bring a response, which has to be closed here too.
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    if (r.resp->StatusCode != 200) {
        // The error is built from the response, so this must come before the close.
        Error err = httpRespToErrorResponse(&*r.resp, bucketName, objectName);
        closeResponse(&*r.resp);
        return err;
    }
    ObjectInfo info;
    info.ETag = trimEtag(r.resp->Header.Get("ETag"));
    // The size is the one the caller gave, not one reported by the server.
    info.Size = size;
    closeResponse(&*r.resp);
    return info;
}

Result<int64_t> Client::putObjectNoChecksum(const Context& ctx, std::string_view bucketName,
                                            std::string_view objectName, io::Reader& reader, int64_t size,
                                            const PutObjectOptions& opts) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectName(objectName)) return err;
    if (size < 0) return ErrEntityTooSmall(size, std::string(bucketName), std::string(objectName));
    io::Reader* body = &reader;
    std::unique_ptr<io::SectionReader> section;
    auto* at = dynamic_cast<io::ReaderAt*>(&reader);
    auto* seeker = dynamic_cast<io::Seeker*>(&reader);
    // A reader with random access and seeking is wrapped in a window that starts at its current
    // position: at offset 100 with size 50, the body is bytes 100 to 149. Other readers are used
    // directly.
    if (size > 0 && at != nullptr && seeker != nullptr) {
        // Seeking by 0 from the current position reports the offset without moving it.
        auto pos = seeker->Seek(0, io::SeekCurrent);
        if (pos.err) return ErrInvalidArgument(pos.err.Message());
        section = std::make_unique<io::SectionReader>(*at, pos.off, size);
        body = section.get();
    }
    std::unique_ptr<hookReader> hook;
    // The hook wraps whatever body is by now, section included. Both holders are locals of this
    // function, so the pointer stays valid through putObjectDo.
    body = newHook(*body, opts.Progress, hook);
    auto r = putObjectDo(ctx, bucketName, objectName, body, "", "", size, opts);
    if (!r.ok()) return r.err();
    return size;
}

Result<ObjectInfo> Core::PutObject(std::string_view bucket, std::string_view object, io::Reader* data,
                                   int64_t size, std::string_view md5Base64, std::string_view sha256Hex,
                                   const std::map<std::string, std::string>& metadata,
                                   encrypt::ServerSidePtr sse) const {
    PutObjectOptions opts;
    // Names are matched without regard to case. The map is sorted with capitals first, so if both
    // Content-Type and content-type are present, the lower-case entry comes later and wins.
    for (const auto& [k, v] : metadata) {
        std::string lower = ToLower(k);
        if (lower == "content-encoding") {
            opts.ContentEncoding = v;
        } else if (lower == "content-disposition") {
            opts.ContentDisposition = v;
        } else if (lower == "content-language") {
            opts.ContentLanguage = v;
        } else if (lower == "content-type") {
            opts.ContentType = v;
        } else if (lower == "cache-control") {
            opts.CacheControl = v;
        } else if (lower == "x-amz-website-redirect-location") {
            opts.WebsiteRedirectLocation = v;
        } else {
            // Kept under its original spelling; Header() later decides whether it is dropped, sent
            // as it is or prefixed.
            opts.UserMetadata[k] = v;
        }
    }
    opts.ServerSideEncryption = std::move(sse);
    return client_->putObjectDo(Context::Background(), bucket, object, data, md5Base64, sha256Hex, size, opts);
}

}  // namespace vorex::s3client
