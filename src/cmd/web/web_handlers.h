// The browser's "Web" service: its argument and reply records and the
// methods built so far (log in, tokens and owner credentials, server and
// storage information; buckets, the object view and canned policies, whose
// records are in web_bucket_handlers.h and web_policy_handlers.h),
// registered on a JSON-RPC server.
//
// What the service needs of the server's start-up (whether etcd holds the
// configuration, whether the browser switch came from the environment, how
// to tell the other nodes that a user changed) comes in through
// setWebEnvironment; unset, it reads as a single node without etcd.
//
// Thread safety: the methods run in their requests' tasks; the environment
// is set once before the routes serve.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/web/json_rpc.h"
#include "cmd/web/web_bucket_handlers.h"
#include "cmd/web/web_context.h"
#include "cmd/web/web_policy_handlers.h"

namespace vorex {

// The version of the built-in user interface, carried by every reply.
inline constexpr std::string_view browserUIVersion = "2019-07-02T18:48:01Z";

inline constexpr Duration webLoginTokenLifetime = std::chrono::hours(24);

struct WebEnvironment {
    std::function<bool()> etcdConfigured;
    std::function<bool()> browserFromEnv;
    // Tells the other nodes to reload `accessKey` from the identity store.
    std::function<void(const Context& ctx, const std::string& accessKey)> userChanged;
};
void setWebEnvironment(WebEnvironment env);

// ---- records ---------------------------------------------------------------

struct WebGenericArgs final : ToKeyValuer {
    static Result<WebGenericArgs> FromJSON(const nlohmann::json&) { return WebGenericArgs{}; }
    KeyValueMap ToKeyValue() const override { return {}; }
};
struct WebGenericRep {
    std::string UIVersion;
    nlohmann::json ToJSON() const { return {{"uiVersion", UIVersion}}; }
};

struct LoginArgs final : ToKeyValuer {
    std::string Username;
    std::string Password;
    static Result<LoginArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;  // the user name only
};
struct LoginRep {
    std::string Token;
    std::string UIVersion;
    nlohmann::json ToJSON() const { return {{"token", Token}, {"uiVersion", UIVersion}}; }
};

struct GenerateAuthReply {
    std::string AccessKey;
    std::string SecretKey;
    std::string UIVersion;
    nlohmann::json ToJSON() const {
        return {{"accessKey", AccessKey}, {"secretKey", SecretKey}, {"uiVersion", UIVersion}};
    }
};

struct SetAuthArgs final : ToKeyValuer {
    std::string CurrentAccessKey;
    std::string CurrentSecretKey;
    std::string NewAccessKey;
    std::string NewSecretKey;
    static Result<SetAuthArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override { return {}; }  // no credential is logged
};
struct SetAuthReply {
    std::string Token;
    std::string UIVersion;
    // Never filled: always null.
    nlohmann::json ToJSON() const { return {{"token", Token}, {"peerErrMsgs", nullptr}, {"uiVersion", UIVersion}}; }
};

struct URLTokenReply {
    std::string Token;
    std::string UIVersion;
    nlohmann::json ToJSON() const { return {{"token", Token}, {"uiVersion", UIVersion}}; }
};

struct ServerInfoRep {
    std::string VorexVersion;
    std::string VorexMemory;
    std::string VorexPlatform;
    std::string VorexRuntime;
    nlohmann::ordered_json VorexGlobalInfo;
    nlohmann::ordered_json VorexUserInfo;
    std::string UIVersion;
    nlohmann::json ToJSON() const;
};

struct StorageInfoRep {
    ::vorex::StorageInfo StorageInfo;
    std::string UIVersion;
    nlohmann::json ToJSON() const;
};

struct PresignedGetArgs final : ToKeyValuer {
    std::string HostName;  // "host"
    std::string BucketName;  // "bucket"
    std::string ObjectName;  // "object"
    int64_t Expiry = 0;  // "expiry", seconds
    static Result<PresignedGetArgs> FromJSON(const nlohmann::json& obj);
    KeyValueMap ToKeyValue() const override;
};
struct PresignedGetRep {
    std::string UIVersion;
    std::string URL;
    nlohmann::json ToJSON() const { return {{"uiVersion", UIVersion}, {"url", URL}}; }
};

// A size in decimal units: "999 B", "1.5 kB", "12 MB".
std::string humanBytes(uint64_t size);

// ---- the service -------------------------------------------------------------

class webAPIHandlers {
public:
    std::function<std::shared_ptr<ObjectLayer>()> ObjectAPI;
    // The disk cache layer; none (or null) without cache drives.
    std::function<std::shared_ptr<CacheObjectLayer>()> CacheAPI;

    std::shared_ptr<CacheObjectLayer> cacheLayer() const { return CacheAPI ? CacheAPI() : nullptr; }

    Error Login(http::Request& r, LoginArgs& args, LoginRep& reply);
    Error GenerateAuth(http::Request& r, WebGenericArgs& args, GenerateAuthReply& reply);
    Error SetAuth(http::Request& r, SetAuthArgs& args, SetAuthReply& reply);
    Error CreateURLToken(http::Request& r, WebGenericArgs& args, URLTokenReply& reply);
    Error ServerInfo(http::Request& r, WebGenericArgs& args, ServerInfoRep& reply);
    Error StorageInfo(http::Request& r, WebGenericArgs& args, StorageInfoRep& reply);

    // Buckets and the object view (web_bucket_handlers.cpp).
    Error MakeBucket(http::Request& r, MakeBucketArgs& args, WebGenericRep& reply);
    Error DeleteBucket(http::Request& r, RemoveBucketArgs& args, WebGenericRep& reply);
    Error ListBuckets(http::Request& r, WebGenericArgs& args, ListBucketsRep& reply);
    Error ListObjects(http::Request& r, ListObjectsArgs& args, ListObjectsRep& reply);
    Error RemoveObject(http::Request& r, RemoveObjectArgs& args, WebGenericRep& reply);

    // Canned prefix policies (web_policy_handlers.cpp).
    Error GetBucketPolicy(http::Request& r, GetBucketPolicyArgs& args, GetBucketPolicyRep& reply);
    Error ListAllBucketPolicies(http::Request& r, ListAllBucketPoliciesArgs& args, ListAllBucketPoliciesRep& reply);
    Error SetBucketPolicy(http::Request& r, SetBucketPolicyWebArgs& args, WebGenericRep& reply);
    Error PresignedGet(http::Request& r, PresignedGetArgs& args, PresignedGetRep& reply);

    // The upload, download and ZIP routes.
    void Upload(http::ResponseWriter& w, http::Request& r);
    void Download(http::ResponseWriter& w, http::Request& r);
    void DownloadZip(http::ResponseWriter& w, http::Request& r);
};

// Registers the methods of `h` as the service "Web" on `server`.
Error registerWebService(jsonrpc::Server& server, std::shared_ptr<webAPIHandlers> h);

}  // namespace vorex
