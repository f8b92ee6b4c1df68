/*
 * Stores identity documents as objects in the system meta bucket and finds records by listing
 * folders. The document calls and the walk need an object layer and fail with errNoObjectLayer on
 * null before doing any work. forEachRecord calls back while it pages, so names from earlier pages
 * have been handled when a later page fails.
 */
#include "cmd/iam/iam_object_store.h"

#include "base/strings.h"
#include "cmd/config/config_object.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/meta_buckets.h"

namespace vorex {
namespace {

const Error errNoObjectLayer = Error::New("the identity records need an object layer");

class iamObjectStore final : public IAMStorageAPI {
public:
    bool isEtcd() const override { return false; }

    Result<std::vector<uint8_t>> readDocument(const Context& ctx, ObjectLayer* obj,
                                              const std::string& name) override {
        if (!obj) return errNoObjectLayer;
        return readConfig(ctx, *obj, name);
    }

    Error saveDocument(const Context& ctx, ObjectLayer* obj, const std::string& name,
                       std::span<const uint8_t> data) override {
        if (!obj) return errNoObjectLayer;
        return saveConfig(ctx, *obj, name, data);
    }

    Error deleteDocument(const Context& ctx, ObjectLayer* obj, const std::string& name) override {
        if (!obj) return errNoObjectLayer;
        Error err = obj->DeleteObject(ctx, std::string(systemMetaBucket), name);
        // A missing object counts as deleted, so deleting a document twice succeeds.
        if (err && err.As<ObjectNotFound>()) return {};
        return err;
    }

    Error forEachRecord(const Context& ctx, ObjectLayer* obj, std::string_view prefix,
                        const IAMRecordFn& fn) override {
        if (!obj) return errNoObjectLayer;
        std::string marker;
        for (;;) {
            // The "/" delimiter folds whatever lies below a folder into one prefix:
            // "users/app1/identity.json" shows up as "users/app1/", and the callback gets "app1".
            // The empty marker of the first round starts at the beginning.
            auto page = obj->ListObjects(ctx, std::string(systemMetaBucket), std::string(prefix), marker, "/",
                                        iamListPageSize);
            if (!page.ok()) return page.err();
            // Objects directly under the prefix are no record folders.
            for (const auto& folder : page->Prefixes) {
                if (Error err = fn(ctx, PathBase(folder))) return err;
            }
            if (!page->IsTruncated) return {};
            // A truncated page without a marker would list itself again.
            if (page->NextMarker.empty() || page->NextMarker == marker) {
                // This page's folders have been visited by now; the error keeps the loop from
                // running for ever on one page.
                return Error::New("listing of " + quote(prefix) + " did not advance");
            }
            marker = page->NextMarker;
        }
    }
};

}  // namespace

std::shared_ptr<IAMStorageAPI> newIAMObjectStore() { return std::make_shared<iamObjectStore>(); }

}  // namespace vorex
