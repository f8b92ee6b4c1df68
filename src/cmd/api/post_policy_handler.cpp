// POST of an HTML form to a bucket: a browser upload. The form carries the
// object's name, a signed policy document, metadata and one file; the
// signature, the signer's right to write the object and the policy are all
// checked before the file is read, and the file is measured (kept in memory
// up to 5 MiB, beyond that in an anonymous temporary file that no path
// names) before the object layer stores it, encrypted when the form (or the
// auto-encryption setting) asks for it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/http/multipart.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/xml.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/handler_utils.h"
#include "cmd/api/post_policy.h"
#include "cmd/api/request_auth.h"
#include "cmd/api/reserved_metadata.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/crypto/sse.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/notify/send_event.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

constexpr int64_t postFormMemoryBudget = 5242880;        // 5 MiB
constexpr int64_t postFormMaxObjectSize = 5497558138880;  // 5 TiB

struct PostResponse {
    std::string Bucket, Key, ETag, Location;
    void EncodeXML(XMLWriter& x) const {
        x.Open("PostResponse");
        x.Element("Bucket", Bucket).Element("Key", Key).Element("ETag", ETag).Element("Location", Location);
        x.Close();
    }
};

// The uploaded file, read whole: in memory, or past the budget in a file
// that is unlinked as soon as it is made, so it goes with its descriptor on
// every way out.
class postFormSpool final : public io::Reader {
public:
    ~postFormSpool() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads `src` to its end, failing with errDataTooLarge past `limit` bytes.
    Error fill(io::Reader& src, int64_t limit) {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            io::ReadResult rr = src.Read(buf);
            if (rr.n > 0) {
                if (size_ + int64_t(rr.n) > limit) return errDataTooLarge;
                if (Error err = append(std::span<const uint8_t>(buf.data(), rr.n))) return err;
            }
            if (rr.err == io::ErrEOF) return {};
            if (rr.err) return rr.err;
        }
    }
    int64_t size() const { return size_; }
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= size_) return {0, io::ErrEOF};
        const size_t n = size_t(std::min<int64_t>(int64_t(p.size()), size_ - off_));
        if (fd_ < 0) {
            std::memcpy(p.data(), mem_.data() + off_, n);
            off_ += int64_t(n);
            return {n, {}};
        }
        const ssize_t got = ::pread(fd_, p.data(), n, off_);
        if (got < 0) return {0, Error::New(std::string("read of the form's file: ") + std::strerror(errno))};
        if (got == 0) return {0, io::ErrUnexpectedEOF};
        off_ += got;
        return {size_t(got), {}};
    }

private:
    Error append(std::span<const uint8_t> b) {
        if (fd_ < 0 && size_ + int64_t(b.size()) <= postFormMemoryBudget) {
            mem_.insert(mem_.end(), b.begin(), b.end());
            size_ += int64_t(b.size());
            return {};
        }
        if (fd_ < 0) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "vorex-form-XXXXXX").string();
            fd_ = ::mkstemp(tmpl.data());
            if (fd_ < 0) return Error::New(std::string("temporary file for the form: ") + std::strerror(errno));
            ::unlink(tmpl.c_str());
            if (Error err = writeAll(mem_)) return err;
            mem_.clear();
            mem_.shrink_to_fit();
        }
        if (Error err = writeAll(b)) return err;
        size_ += int64_t(b.size());
        return {};
    }
    Error writeAll(std::span<const uint8_t> b) {
        while (!b.empty()) {
            const ssize_t n = ::write(fd_, b.data(), b.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Error::New(std::string("temporary file for the form: ") + std::strerror(errno));
            b = b.subspan(size_t(n));
        }
        return {};
    }

    std::vector<uint8_t> mem_;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t off_ = 0;
};

}  // namespace

void objectAPIHandlers::PostPolicyBucketHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "PostPolicyBucket");
    if (!f.objectLayer()) return;
    if (crypto::s3KMS.IsRequested(r.Header)) return (void)f.fail(ErrNotImplemented);
    if (!EncryptionEnabled() && hasServerSideEncryptionHeader(r.Header)) return (void)f.fail(ErrNotImplemented);
    const std::string bucket = r.Var("bucket");

    // Reads fail once the client has gone.
    r.Body = std::make_unique<detectDisconnect>(std::shared_ptr<io::ReadCloser>(std::move(r.Body)),
                                                r.Context().Done());
    if (r.ContentLength < 0) return (void)f.fail(ErrMissingContentLength);

    Result<std::string> resource = getResource(r.URL.Path, r.Host, bucketDomains.Get());
    if (!resource.ok()) return (void)f.fail(ErrInvalidRequest);
    if (PathClean(std::string_view(*resource).substr(std::min<size_t>(1, resource->size()))) != bucket) {
        return (void)f.fail(ErrMethodNotAllowed);
    }

    Result<std::string> boundary = http::MultipartBoundary(r.Header.Get("Content-Type"));
    if (!boundary.ok()) {
        logger::LogIf(f.ctx, boundary.err());
        return (void)f.fail(ErrMalformedPOSTRequest);
    }
    http::MultipartReader reader(*r.Body, *boundary);
    http::FormLimits limits;
    limits.MaxTotalBytes = size_t(postFormMemoryBudget) + (10 << 20);
    // Only the "file" field is the upload; a file name on another field
    // makes it no upload.
    Result<http::MultipartForm> form = http::ReadFormUntilFile(reader, limits, "file");
    if (!form.ok()) {
        logger::LogIf(f.ctx, form.err());
        return (void)f.fail(ErrMalformedPOSTRequest);
    }
    const bool hadFilePart = form->File != nullptr;
    PostPolicyFormValues values = extractPostPolicyFormValues(f.ctx, std::move(*form));
    if (values.err) {
        logger::LogIf(f.ctx, values.err);
        return (void)f.fail(ErrMalformedPOSTRequest);
    }
    // Neither a "file" part nor a "file" text field: nothing to store.
    if (!hadFilePart && !values.formValues.Has("File")) return (void)f.fail(ErrPOSTFileRequired);
    auto closeFile = makeScopeGuard([&] {
        if (values.reader) ignoreError(values.reader->Close(), "the form is done with");
    });
    http::Header& fields = values.formValues;
    // A customer key sent in the clear is refused as it is in a header.
    if (!tlsEnabled && crypto::ssec.IsRequested(fields)) return (void)f.fail(ErrInsecureSSECustomerRequest);
    fields.Set("Bucket", bucket);

    std::string object = fields.Get("Key");
    if (!values.fileName.empty() && object.find("${filename}") != std::string::npos) {
        object = ReplaceAll(object, "${filename}", values.fileName);
        fields.Set("Key", object);
    }
    const std::string redirect = fields.Get("Success_action_redirect");
    const std::string successStatus = fields.Get("Success_action_status");
    std::optional<URL> redirectURL;
    if (!redirect.empty()) {
        auto u = ParseURL(redirect);
        if (!u.ok()) return (void)f.fail(ErrMalformedPOSTRequest);
        redirectURL = std::move(*u);
    }

    if (APIErrorCode code = doesPolicySignatureMatch(fields); code != ErrNone) return (void)f.fail(code);
    // A valid signature says who signed, not what they may do: the signer
    // must be allowed to write this object.
    if (APIErrorCode code = isPostPolicyPutAllowed(r, fields, bucket, object); code != ErrNone) {
        return (void)f.fail(code);
    }

    // The policy: a signed form without one (or without its expiration)
    // would bind nothing, for ever.
    Result<std::vector<uint8_t>> policyBytes = Base64Decode(fields.Get("Policy"));
    if (!policyBytes.ok() || policyBytes->empty()) return (void)f.fail(ErrMalformedPOSTRequest);
    Result<PostPolicyForm> policy =
        parsePostPolicyForm(std::string_view(reinterpret_cast<const char*>(policyBytes->data()), policyBytes->size()));
    if (!policy.ok()) return (void)f.fail(ErrMalformedPOSTRequest);
    if (Error err = checkPostPolicy(fields, *policy)) {
        writeCustomErrorResponseXML(f.ctx, w, ToAPIErr(ErrAccessDenied), err.Message(), r.URL, guessIsBrowserReq(r));
        return;
    }
    const contentLengthRange& range = policy->Conditions.ContentLengthRange;

    for (const auto& [name, vals] : fields) {
        if (isReservedUserMetadataKey(name)) return (void)f.fail(reservedMetadataError(name));
    }
    MetadataSource source;
    for (const auto& field : fields) source[field.Key] = field.Values;
    std::map<std::string, std::string> metadata;
    if (Error err = extractMetadataFromMap(f.ctx, &source, metadata)) return (void)f.fail(err);

    // The file, measured before it is stored.
    postFormSpool file;
    if (!values.reader) return (void)f.fail(ErrMalformedPOSTRequest);
    const int64_t limit = range.Valid ? std::min(range.Max, postFormMaxObjectSize) : postFormMaxObjectSize;
    if (Error err = file.fill(*values.reader, limit)) {
        if (err == errDataTooLarge) return (void)f.fail(toAPIError(f.ctx, errDataTooLarge));
        logger::LogIf(f.ctx, err);
        return (void)f.fail(ErrMalformedPOSTRequest);
    }
    if (range.Valid && file.size() < range.Min) return (void)f.fail(toAPIError(f.ctx, errDataTooSmall));

    Result<std::unique_ptr<hash::Reader>> hr =
        hash::NewReader(file, file.size(), "", "", file.size(), s3CompatMode.load());
    if (!hr.ok()) {
        logger::LogIf(f.ctx, hr.err());
        return (void)f.fail(hr.err());
    }
    std::shared_ptr<hash::Reader> rawReader(std::move(*hr));
    std::unique_ptr<PutObjReader> pReader = NewPutObjReader(rawReader);

    // Auto-encryption: the request then asks for SSE-S3.
    const bool autoEncrypt = autoEncryptionOn() && !crypto::ssec.IsRequested(r.Header);
    if (autoEncrypt) r.Header.Add(crypto::SSEHeader, "AES256");
    Result<ObjectOptions> optsOr = putOpts(r.Header, &metadata);
    if (!optsOr.ok()) return writeResponse(w, toAPIError(f.ctx, optsOr.err()).HTTPStatusCode, std::nullopt, mimeNone);
    ObjectOptions opts = std::move(*optsOr);
    const bool sseInForm = hasServerSideEncryptionHeader(fields);
    bool encrypted = false;
    if (f.obj->IsEncryptionSupported() && !HasSuffix(object, "/") && (sseInForm || autoEncrypt)) {
        std::optional<crypto::ClientKey> clientKey;
        if (crypto::ssec.IsRequested(fields)) {
            Result<crypto::ClientKey> k = ParseSSECustomerHeader(fields);
            if (!k.ok()) return (void)f.fail(k.err());
            clientKey = *k;
        }
        const bool sseS3 = crypto::s3.IsRequested(fields) || (autoEncrypt && !sseInForm);
        Result<EncryptedStream> sealed =
            newEncryptReader(*rawReader, clientKey ? &*clientKey : nullptr, bucket, object, metadata, sseS3);
        if (!sealed.ok()) return (void)f.fail(sealed.err());
        ObjectInfo plain;
        plain.Size = file.size();
        Result<std::unique_ptr<hash::Reader>> encReader = hash::NewReader(
            std::move(sealed->reader), EncryptedSize(plain), "", "", file.size(), s3CompatMode.load());
        if (!encReader.ok()) return (void)f.fail(encReader.err());
        pReader = NewPutObjReader(rawReader, std::shared_ptr<hash::Reader>(std::move(*encReader)), sealed->key);
        opts.UserDefined = metadata;
        encrypted = true;
    }
    // A client's key never reaches storage.
    opts.UserDefined.erase(std::string(crypto::SSECKey));
    opts.UserDefined.erase(std::string(crypto::SSECopyKey));
    Result<ObjectInfo> stored = f.obj->PutObject(f.ctx, bucket, object, *pReader, opts);
    if (!stored.ok()) return (void)f.fail(stored.err());

    // An encrypted upload answers the ETag a client computes, as PUT does.
    const std::string etag = "\"" + (encrypted ? getDecryptedETag(fields, *stored, false) : stored->ETag) + "\"";
    const std::string location = getObjectLocation(r, bucketDomains.Get(), bucket, object);
    w.Header().SetExact("ETag", etag);
    w.Header().Set("Location", location);
    // Prepared now, raised once the answer below is written.
    eventArgs created = objectEventArgs(event::ObjectCreatedPost, stored->Bucket, *stored, r, &w);
    auto raise = makeScopeGuard([&] { sendEvent(created); });
    if (redirectURL) {
        redirectURL->RawQuery = getRedirectPostRawQuery(*stored);
        writeRedirectSeeOther(w, redirectURL->String());
        return;
    }
    if (successStatus == "200") return writeResponse(w, http::StatusOK, std::nullopt, mimeNone);
    if (successStatus == "201") {
        PostResponse resp{stored->Bucket, stored->Name, etag, location};
        return writeResponse(w, http::StatusCreated, encodeResponse(resp), mimeXML);
    }
    writeResponse(w, http::StatusNoContent, std::nullopt, mimeNone);
}

}  // namespace vorex
