/*
 * Stores a request's log information in its context and guards the tags that tasks add to it.
 * Contexts derived from one another share the same ReqInfo through a pointer, so a tag appended
 * through one is seen through the others. WithTag breaks that sharing by attaching a separate copy
 * to the child context.
 */
#include "cmd/logger/reqinfo.h"

#include <mutex>

namespace vorex::logger {

namespace {

// What the context holds: the ReqInfo itself is shared and its tags change,
// while context values are immutable, so the context keeps a pointer to it.
struct reqInfoSlot {
    std::shared_ptr<ReqInfo> info;
};

// The logger's own key ("vorexlog"); nothing else uses it.
const ContextKey<reqInfoSlot> contextLogKey{"vorexlog"};

}  // namespace

ReqInfo& ReqInfo::AppendTags(std::string key, std::string val) {
    std::unique_lock l(mu_);
    tags_.push_back({std::move(key), std::move(val)});
    return *this;
}

ReqInfo& ReqInfo::SetTags(std::string key, std::string val) {
    // Search and append happen under one exclusive lock, so two tasks setting the same new key
    // cannot both append it. If AppendTags has already made duplicates, only the first is changed.
    std::unique_lock l(mu_);
    for (auto& kv : tags_) {
        if (kv.Key == key) {
            kv.Val = std::move(val);
            return *this;
        }
    }
    tags_.push_back({std::move(key), std::move(val)});
    return *this;
}

std::vector<KeyVal> ReqInfo::GetTags() const {
    std::shared_lock l(mu_);
    return tags_;
}

std::shared_ptr<ReqInfo> NewReqInfo(ReqInfoFields fields, std::vector<KeyVal> tags) {
    return std::make_shared<ReqInfo>(std::move(fields), std::move(tags));
}

Context SetReqInfo(const Context& ctx, std::shared_ptr<ReqInfo> info) {
    return WithValue(ctx, contextLogKey, reqInfoSlot{std::move(info)});
}

std::shared_ptr<ReqInfo> GetReqInfo(const Context& ctx) {
    // A slot holding a null pointer counts as absent, which keeps the result non-null.
    if (const reqInfoSlot* slot = ctx.Value(contextLogKey); slot && slot->info) return slot->info;
    return std::make_shared<ReqInfo>();
}

Context WithTag(const Context& ctx, std::string key, std::string val) {
    auto req = GetReqInfo(ctx);
    // The tags are copied at this moment: those added later to the parent's ReqInfo do not reach
    // the child, nor the other way round.
    auto info = NewReqInfo({.RemoteHost = req->RemoteHost,
                            .UserAgent = req->UserAgent,
                            .DeploymentID = req->DeploymentID,
                            .RequestID = req->RequestID,
                            .API = req->API,
                            .BucketName = req->BucketName,
                            .ObjectName = req->ObjectName},
                           req->GetTags());
    info->AppendTags(std::move(key), std::move(val));
    return SetReqInfo(ctx, std::move(info));
}

}  // namespace vorex::logger
