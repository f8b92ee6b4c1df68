// How the configuration record writes and reads the records of other areas
// that keep JSON forms of their own: the owner credential and the policy
// agent's settings. Each goes through its owner's JSON form, so there is one
// definition of it.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "cmd/auth/opa.h"
#include "pkg/auth/credentials.h"
#include "pkg/quick/record.h"

namespace vorex::quick {

// "accessKey", "secretKey", "expiration", "sessionToken", "status"; the four
// texts left out when empty.
template <>
struct Codec<auth::Credentials> {
    static void Encode(const auth::Credentials& c, Value& out, Naming n);
    static Error Decode(const Value& v, auth::Credentials& out, Naming n, std::string_view where);
    static bool Equal(const auth::Credentials& a, const auth::Credentials& b) {
        return a.AccessKey == b.AccessKey && a.SecretKey == b.SecretKey && a.Expiration == b.Expiration &&
               a.SessionToken == b.SessionToken && a.Status == b.Status;
    }
    static std::string TypeName() { return "auth.Credentials"; }
};

// {"url": text or null, "authToken": text}; reading lets VOREX_IAM_OPA_URL
// and VOREX_IAM_OPA_AUTHTOKEN replace the document when the URL variable is set.
template <>
struct Codec<OpaArgs> {
    static void Encode(const OpaArgs& a, Value& out, Naming n);
    static Error Decode(const Value& v, OpaArgs& out, Naming n, std::string_view where);
    static bool Equal(const OpaArgs& a, const OpaArgs& b) {
        return a.URL.String() == b.URL.String() && a.AuthToken == b.AuthToken;
    }
    static std::string TypeName() { return "iampolicy.OpaArgs"; }
};

}  // namespace vorex::quick
