// Multi-object delete: a POST on a bucket with "delete" whose body lists
// the keys. Each key is authorised on its own, the allowed ones are deleted
// in one call of the object layer, and the answer lists every key as deleted
// or with its error.
#include "cmd/api/multi_delete_handler.h"

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "base/xml.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_frame.h"
#include "cmd/api/handler_utils.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

std::string_view localName(std::string_view name) {
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

Result<DeleteObjectsRequest> parseDeleteObjectsRequest(std::span<const uint8_t> body) {
    DeleteObjectsRequest req;
    io::BytesReader rd(body);
    Error err = xmlDecoder(
        rd,
        [&](const pugi::xml_node& root) -> Error {
            for (pugi::xml_node child : root.children()) {
                if (child.type() != pugi::node_element) continue;
                const std::string_view name = localName(child.name());
                if (name == "Quiet") {
                    const std::string_view text = TrimSpace(child.text().get());
                    if (text.empty()) {
                        req.Quiet = false;
                        continue;
                    }
                    auto quiet = ParseBool(text);
                    if (!quiet.ok()) return quiet.err();
                    req.Quiet = *quiet;
                } else if (name == "Object") {
                    if (req.Objects.size() == maxDeleteList) {
                        return Error::New("more than " + std::to_string(maxDeleteList) + " objects to delete");
                    }
                    ObjectIdentifier id;
                    for (pugi::xml_node key : child.children()) {
                        if (key.type() == pugi::node_element && localName(key.name()) == "Key") {
                            id.ObjectName = key.text().get();
                        }
                    }
                    req.Objects.push_back(std::move(id));
                }
            }
            return {};
        },
        static_cast<int64_t>(body.size()));
    if (err) return err;
    return req;
}

void DeleteObjectsResponse::EncodeXML(XMLWriter& x) const {
    x.Open("DeleteResult", {{"xmlns", s3DocumentNamespace}});
    for (const ObjectIdentifier& o : DeletedObjects) x.Open("Deleted").Element("Key", o.ObjectName).Close();
    for (const DeleteError& e : Errors) {
        x.Open("Error").Element("Code", e.Code).Element("Message", e.Message).Element("Key", e.Key).Close();
    }
    x.Close();
}

void objectAPIHandlers::DeleteMultipleObjectsHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "DeleteMultipleObjects");
    const std::string bucket = r.Var("bucket");
    if (!f.objectLayer()) return;
    if (r.ContentLength <= 0) return (void)f.fail(ErrMissingContentLength);
    // Current clients protect the body with a checksum in place of Content-Md5.
    auto checksums = announcedChecksums(r.Header);
    if (!checksums.ok()) return (void)f.fail(ErrInvalidChecksum);
    if (!r.Header.Has("Content-Md5") && checksums->empty()) return (void)f.fail(ErrMissingContentMD5);
    // A body is never cut: its digests are checked over all of it before
    // anything is deleted, so a longer one is refused unread.
    if (r.ContentLength > maxDeleteObjectsBodySize) return (void)f.fail(ErrMalformedXML);

    // The body is read once, through the reader that checks Content-Md5 and,
    // for a signed payload, the SHA-256 the signature covers, then through
    // the one that checks the announced checksums.
    const authType kind = getRequestAuthType(r);
    const bool signedPayload = kind == authType::authSignedV4 || kind == authType::authPresignedV4;
    if (APIErrorCode code = wrapBodyVerifier(f.ctx, r, signedPayload); code != ErrNone) {
        return (void)f.fail(code);
    }
    std::vector<uint8_t> body;
    body.reserve(static_cast<size_t>(r.ContentLength));
    hash::ChecksumReader verified(*r.Body, r.ContentLength, std::move(*checksums));
    auto limited = io::LimitReader(verified, r.ContentLength + 1);
    Error readErr = io::ReadAllInto(limited, body);
    if (!readErr && static_cast<int64_t>(body.size()) != r.ContentLength) readErr = io::ErrUnexpectedEOF;
    if (readErr) {
        // A body that ends before its announced length is the client's.
        if (readErr == io::ErrUnexpectedEOF || readErr == io::ErrEOF) return (void)f.fail(ErrIncompleteBody);
        logger::LogIf(f.ctx, readErr);
        return (void)f.fail(readErr);
    }
    // What the per-key authorisation wraps again is spent already.
    r.Body = io::NopCloser(std::make_unique<io::BytesReader>());

    auto req = parseDeleteObjectsRequest(body);
    if (!req.ok()) {
        logger::LogIf(f.ctx, req.err());
        return (void)f.fail(ErrMalformedXML);
    }
    if (wormEnabled.load()) return (void)f.fail(ErrMethodNotAllowed);

    // One code per requested key, by position; the allowed keys go to the
    // object layer together.
    std::vector<APIErrorCode> codes(req->Objects.size(), ErrNone);
    std::vector<size_t> origIndex;
    std::vector<std::string> names;
    for (size_t i = 0; i < req->Objects.size(); i++) {
        const std::string& key = req->Objects[i].ObjectName;
        const APIErrorCode code = checkRequestAuthType(f.ctx, r, "s3:DeleteObject", bucket, key);
        if (code == ErrInvalidAccessKeyId || code == ErrSignatureDoesNotMatch) return (void)f.fail(code);
        codes[i] = code;
        if (code == ErrNone) {
            origIndex.push_back(i);
            names.push_back(key);
        }
    }

    // The disk cache is not built: deletions go to the object layer.
    DeleteObjectsResult res =
        f.cache ? f.cache->DeleteObjects(f.ctx, bucket, names) : f.obj->DeleteObjects(f.ctx, bucket, names);
    if (res.err) return (void)f.fail(res.err);
    for (size_t j = 0; j < origIndex.size(); j++) {
        // A layer that answers fewer slots than names has not deleted the rest.
        codes[origIndex[j]] = j < res.errs.size() ? toAPIErrorCode(f.ctx, res.errs[j]) : ErrInternalError;
    }

    DeleteObjectsResponse resp;
    for (size_t i = 0; i < codes.size(); i++) {
        const std::string& key = req->Objects[i].ObjectName;
        // A key that did not exist counts as deleted.
        if (codes[i] == ErrNone || codes[i] == ErrNoSuchKey) {
            if (!req->Quiet) resp.DeletedObjects.push_back({key});
            continue;
        }
        const APIError& row = ToAPIErr(codes[i]);
        resp.Errors.push_back({row.Code, row.Description, key});
    }
    writeResponse(w, 200, encodeResponse(resp), mimeXML);
    for (size_t i = 0; i < codes.size(); i++) {
        if (codes[i] != ErrNone && codes[i] != ErrNoSuchKey) continue;
        ObjectInfo removed;
        removed.Name = req->Objects[i].ObjectName;
        sendObjectEvent(event::ObjectRemovedDelete, bucket, removed, r, &w);
    }
}

}  // namespace vorex
