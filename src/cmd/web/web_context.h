// The log context of a browser API call: the argument record turns itself
// into a few facts (bucket, object, prefix, user name...), and newWebContext
// copies the ones the logger knows into a ReqInfo on a fresh background
// context (not the request's: a call runs to its end when the browser goes).
//
// Thread safety: values; safe from any task.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/handler.h"

namespace vorex {

// The facts of one call. Absent keys read as empty.
class KeyValueMap {
public:
    std::string Bucket() const { return get("BucketName"); }
    std::string Object() const { return get("ObjectName"); }
    std::string Prefix() const { return get("Prefix"); }
    std::string Username() const { return get("UserName"); }
    std::string Hostname() const { return get("HostName"); }
    std::string Policy() const { return get("Policy"); }
    // The names stored by SetObjects; empty when absent or not such a list.
    std::vector<std::string> Objects() const;

    void SetBucket(std::string v) { m_["BucketName"] = std::move(v); }
    void SetObject(std::string v) { m_["ObjectName"] = std::move(v); }
    void SetPrefix(std::string v) { m_["Prefix"] = std::move(v); }
    void SetUsername(std::string v) { m_["UserName"] = std::move(v); }
    void SetHostname(std::string v) { m_["HostName"] = std::move(v); }
    void SetPolicy(std::string v) { m_["Policy"] = std::move(v); }
    void SetMarker(std::string v) { m_["Marker"] = std::move(v); }
    // Stored as the JSON text of the list.
    void SetObjects(const std::vector<std::string>& names);

    const std::map<std::string, std::string, std::less<>>& Raw() const { return m_; }

private:
    std::string get(std::string_view key) const;
    std::map<std::string, std::string, std::less<>> m_;
};

// Every argument record of the browser's service.
class ToKeyValuer {
public:
    virtual ~ToKeyValuer() = default;
    virtual KeyValueMap ToKeyValue() const = 0;
};

// A background context carrying the call's ReqInfo: deployment id, the
// client's address, its user agent, `api`, the bucket, and the prefix (or,
// without one, the object) as object name.
Context newWebContext(const http::Request& r, const ToKeyValuer& args, std::string_view api);

}  // namespace vorex
