// The request log context: who asked for what, carried in a request's
// Context so that every function the request reaches logs with it.
//
//   auto info = NewReqInfo({.RemoteHost = ip, .API = "PutObject", .BucketName = b});
//   Context ctx = SetReqInfo(r.Context(), info);
//   GetReqInfo(ctx)->AppendTags("disk", path);
//
// Thread safety: a ReqInfo is shared by every task of its request. Its
// fields are fixed before it is attached to a context and only read
// afterwards; the tags are read and written under the ReqInfo's own lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vorex::logger {

// One tag of a request log context.
struct KeyVal {
    std::string Key;
    std::string Val;

    bool operator==(const KeyVal&) const = default;
};

// The fields of a ReqInfo, for NewReqInfo.
struct ReqInfoFields {
    std::string RemoteHost{};    // the client's address
    std::string UserAgent{};     // the client's User-Agent header
    std::string DeploymentID{};  // the cluster's deployment identifier
    std::string RequestID{};     // the response's "x-amz-request-id"
    std::string API{};           // the operation's name, "PutObject"
    std::string BucketName{};
    std::string ObjectName{};
};

class ReqInfo {
public:
    ReqInfo() = default;
    ReqInfo(ReqInfoFields fields, std::vector<KeyVal> tags)
        : RemoteHost(std::move(fields.RemoteHost)),
          UserAgent(std::move(fields.UserAgent)),
          DeploymentID(std::move(fields.DeploymentID)),
          RequestID(std::move(fields.RequestID)),
          API(std::move(fields.API)),
          BucketName(std::move(fields.BucketName)),
          ObjectName(std::move(fields.ObjectName)),
          tags_(std::move(tags)) {}
    ReqInfo(const ReqInfo&) = delete;
    ReqInfo& operator=(const ReqInfo&) = delete;

    // Set when made; not changed once the ReqInfo is attached to a context.
    std::string RemoteHost;
    std::string UserAgent;
    std::string DeploymentID;
    std::string RequestID;
    std::string API;
    std::string BucketName;
    std::string ObjectName;

    // Appends the tag, also when the key is present already.
    ReqInfo& AppendTags(std::string key, std::string val);
    // Replaces the value of the first tag with this key, or appends the tag.
    ReqInfo& SetTags(std::string key, std::string val);
    // A copy of the tags in order; later changes do not reach it.
    std::vector<KeyVal> GetTags() const;

private:
    mutable std::shared_mutex mu_;
    std::vector<KeyVal> tags_;  // guarded by mu_
};

// A new ReqInfo with these fields and the tags in the given order.
std::shared_ptr<ReqInfo> NewReqInfo(ReqInfoFields fields, std::vector<KeyVal> tags = {});

// A child of `ctx` carrying `info` (which must not be null).
Context SetReqInfo(const Context& ctx, std::shared_ptr<ReqInfo> info);

// A child of `ctx` whose log entries carry the tag `key` = `val` after the
// tags of ctx's request information, which is copied, not changed: other
// tasks of the request log through it too.
Context WithTag(const Context& ctx, std::string key, std::string val);

// The ReqInfo stored in `ctx` or an ancestor. When there is none: a new,
// empty ReqInfo that is not attached to the context (tags added to it are
// seen only by the caller). Never null.
std::shared_ptr<ReqInfo> GetReqInfo(const Context& ctx);

}  // namespace vorex::logger
