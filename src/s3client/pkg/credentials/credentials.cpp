/*
 * Hands out signing credentials from a cache that is filled on demand. A Get locks the holder,
 * asks the provider when the cached value is stale, and stores the result before copying it out.
 * The factories wrap fixed values in a Static provider, whose missing keys are noticed at Retrieve
 * and not at construction.
 */
#include "s3client/pkg/credentials/credentials.h"

namespace vorex::credentials {

std::string_view String(SignatureType t) {
    switch (t) {
        case SignerDefault:
        case SignerV4:
            return "S3v4";
        case SignerV2:
            return "S3v2";
        case SignerStreamingV4:
            return "S3v4Streaming";
        default:
            return "Anonymous";
    }
}

// The anonymous test comes first so that an override cannot force signing without keys: anonymous
// with V2 stays anonymous, V4 with V2 gives V2, and V2 with the default gives V2.
SignatureType effectiveSignerType(SignatureType valueType, SignatureType overrideType) {
    if (IsAnonymous(valueType)) return SignerAnonymous;
    if (overrideType != SignerDefault) return overrideType;
    return valueType;
}

RetrieveResult Static::Retrieve() {
    if (value_.AccessKeyID.empty() || value_.SecretAccessKey.empty()) {
        Value anon;
        anon.SignerType = SignerAnonymous;
        return {std::move(anon), {}};
    }
    return {value_, {}};
}

RetrieveResult Credentials::Get() {
    std::lock_guard<std::mutex> l(mu_);
    // The flag is tested first, so a new holder retrieves before it ever asks the provider about
    // expiry.
    if (forceRefresh_ || provider_->IsExpired()) {
        RetrieveResult r = provider_->Retrieve();
        if (r.err) return {Value{}, r.err};
        creds_ = std::move(r.value);
        // Cleared after success alone; a failed forced refresh keeps the flag set.
        forceRefresh_ = false;
    }
    return {creds_, {}};
}

void Credentials::Expire() {
    std::lock_guard<std::mutex> l(mu_);
    forceRefresh_ = true;
}

bool Credentials::IsExpired() {
    std::lock_guard<std::mutex> l(mu_);
    return forceRefresh_ || provider_->IsExpired();
}

std::shared_ptr<Credentials> NewStatic(std::string accessKeyID, std::string secretAccessKey,
                                       std::string sessionToken, SignatureType signerType) {
    Value v{std::move(accessKeyID), std::move(secretAccessKey), std::move(sessionToken), signerType};
    return std::make_shared<Credentials>(std::make_unique<Static>(std::move(v)));
}

std::shared_ptr<Credentials> NewStaticV4(std::string accessKeyID, std::string secretAccessKey,
                                         std::string sessionToken) {
    return NewStatic(std::move(accessKeyID), std::move(secretAccessKey), std::move(sessionToken), SignerV4);
}

}  // namespace vorex::credentials
