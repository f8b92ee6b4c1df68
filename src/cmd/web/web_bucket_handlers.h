// The argument and reply records of the browser's bucket methods (make,
// delete and list buckets) and of its object view (list one level of a
// bucket, remove objects and folders). The methods are members of
// webAPIHandlers (web_handlers.h).
//
// Thread safety: values.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "cmd/web/json_rpc.h"
#include "cmd/web/web_context.h"

namespace vorex {

struct MakeBucketArgs final : ToKeyValuer {
    std::string BucketName;
    static Result<MakeBucketArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};

struct RemoveBucketArgs final : ToKeyValuer {
    std::string BucketName;
    static Result<RemoveBucketArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};

struct WebBucketInfo {
    std::string Name;
    Time CreationDate;
};
struct ListBucketsRep {
    std::vector<WebBucketInfo> Buckets;
    std::string UIVersion;
    nlohmann::json ToJSON() const;
};

struct ListObjectsArgs final : ToKeyValuer {
    std::string BucketName;
    std::string Prefix;
    std::string Marker;  // accepted; the reply is always the whole level
    static Result<ListObjectsArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};

// An object, or a folder (its prefix, ending in "/", with the zero time).
struct WebObjectInfo {
    std::string Key;
    Time LastModified;
    int64_t Size = 0;
    std::string ContentType;
};
struct ListObjectsRep {
    std::vector<WebObjectInfo> Objects;
    bool Writable = false;
    std::string UIVersion;
    nlohmann::json ToJSON() const;
};

struct RemoveObjectArgs final : ToKeyValuer {
    std::vector<std::string> Objects;  // object names and folder prefixes ("docs/")
    std::string BucketName;            // sent as "bucketname"
    static Result<RemoveObjectArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};

}  // namespace vorex
