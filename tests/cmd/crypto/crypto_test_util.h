// Small fixtures shared by the encryption tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "cmd/crypto/sse.h"

namespace vorex::crypto::testing {

inline std::array<uint8_t, 32> filled(uint8_t b) {
    std::array<uint8_t, 32> a;
    a.fill(b);
    return a;
}

// The SSE-C headers that carry `key` (or its copy-source twins).
inline http::Header clientKeyHeaders(const std::array<uint8_t, 32>& key, bool copySource = false) {
    http::Header h;
    auto md5 = MD5Sum(key);
    h.Set(copySource ? SSECopyAlgorithm : SSECAlgorithm, "AES256");
    h.Set(copySource ? SSECopyKey : SSECKey, Base64Encode(key));
    h.Set(copySource ? SSECopyKeyMD5 : SSECKeyMD5, Base64Encode(md5));
    return h;
}

// A client key the way the server gets one: from the request's headers.
inline ClientKey parsedClientKey(const std::array<uint8_t, 32>& key) {
    auto k = ssec.ParseHTTP(clientKeyHeaders(key));
    if (!k.ok()) std::abort();
    return *k;
}

}  // namespace vorex::crypto::testing
