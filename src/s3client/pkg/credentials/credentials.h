// The object-storage client's credentials: the signature scheme selector
// (`SignatureType`), one credential (`Value`), the provider interface and
// the holder (`Credentials`) that caches a value and asks its provider for a
// fresh one when the value is stale. `Static` is the fixed provider.
//
// Thread safety: a Credentials holder may be used by any number of tasks at
// once (its lock serialises Get, Expire and IsExpired; Get calls the provider
// under it, so a provider must not call back into its holder). Values are
// handed out as copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorex::credentials {

enum class SignatureType : int64_t {
    SignerDefault = 0,  // nothing chosen; signed as V4
    SignerV4 = 1,
    SignerV2 = 2,
    SignerStreamingV4 = 3,
    SignerAnonymous = 4,
};
using enum SignatureType;

// "S3v4" for the default and V4, "S3v2", "S3v4Streaming", and "Anonymous" for
// anonymous and any value outside the scheme range.
std::string_view String(SignatureType t);
inline bool IsV2(SignatureType t) { return t == SignerV2; }
inline bool IsV4(SignatureType t) { return t == SignerV4 || t == SignerDefault; }
inline bool IsStreamingV4(SignatureType t) { return t == SignerStreamingV4; }
inline bool IsAnonymous(SignatureType t) { return t == SignerAnonymous; }

// The scheme a request is signed with: the client's override when it is not
// the default, else the value's own; an anonymous value is never signed for.
SignatureType effectiveSignerType(SignatureType valueType, SignatureType overrideType);

struct Value {
    std::string AccessKeyID;
    std::string SecretAccessKey;
    std::string SessionToken;  // empty for long-term credentials
    SignatureType SignerType = SignerDefault;

    bool operator==(const Value&) const = default;
};

struct RetrieveResult {
    Value value;
    Error err;
};

class Provider {
public:
    virtual ~Provider() = default;
    virtual RetrieveResult Retrieve() = 0;
    // Whether the last value retrieved must no longer be used.
    virtual bool IsExpired() = 0;
};

// A provider of one fixed value; a value without an access key or secret key
// is handed out as an anonymous one. Never fails, never expires.
class Static final : public Provider {
public:
    explicit Static(Value v) : value_(std::move(v)) {}
    RetrieveResult Retrieve() override;
    bool IsExpired() override { return false; }

private:
    const Value value_;
};

class Credentials {
public:
    explicit Credentials(std::unique_ptr<Provider> provider) : provider_(std::move(provider)) {}

    // A copy of the current value, retrieving a new one when the cached one
    // is stale. On a provider error: an empty value and that error, with the
    // cache left stale so that the next Get tries again.
    RetrieveResult Get();
    // Marks the cached value stale.
    void Expire();
    bool IsExpired();

private:
    std::mutex mu_;
    Value creds_;              // guarded by mu_
    bool forceRefresh_ = true;  // guarded by mu_; a new holder retrieves first
    const std::unique_ptr<Provider> provider_;
};

// A holder over a Static provider of those four values.
std::shared_ptr<Credentials> NewStatic(std::string accessKeyID, std::string secretAccessKey,
                                       std::string sessionToken, SignatureType signerType);
std::shared_ptr<Credentials> NewStaticV4(std::string accessKeyID, std::string secretAccessKey,
                                         std::string sessionToken);

}  // namespace vorex::credentials
