// IAMStorageAPI: where the identity store keeps its records, as the store's
// operations and loaders see it: whole documents by name, and the record
// folders under a prefix. Two implementations: the meta bucket through the
// object layer (iam_object_store.h) and etcd (iam_etcd_store.h).
//
// Thread safety: implementations keep no mutable state and may be used from
// any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vorex {

class ObjectLayer;

// Called with each record folder's name (the folder below the prefix) and
// the context that bounds the work on it; an error ends the walk.
using IAMRecordFn = std::function<Error(const Context& ctx, const std::string& name)>;

// The object layer argument is the one the records are read through; the
// etcd store does not use it (it may be null there), the meta-bucket store
// requires it.
class IAMStorageAPI {
public:
    virtual ~IAMStorageAPI() = default;
    virtual bool isEtcd() const = 0;
    // The document's bytes; errConfigFileNotFound when it does not exist.
    virtual Result<std::vector<uint8_t>> readDocument(const Context& ctx, ObjectLayer* obj,
                                                      const std::string& name) = 0;
    virtual Error saveDocument(const Context& ctx, ObjectLayer* obj, const std::string& name,
                               std::span<const uint8_t> data) = 0;
    // A document that does not exist counts as deleted.
    virtual Error deleteDocument(const Context& ctx, ObjectLayer* obj, const std::string& name) = 0;
    // Calls fn for every record folder under `prefix`, in the store's order
    // (listing order on the meta bucket, ascending names on etcd); the first
    // error, of the listing or of fn, ends the walk and is returned.
    virtual Error forEachRecord(const Context& ctx, ObjectLayer* obj, std::string_view prefix,
                                const IAMRecordFn& fn) = 0;
};

}  // namespace vorex
