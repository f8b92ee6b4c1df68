// Server-side-encryption descriptors: which S3 encryption a request asks for,
// and the request headers that say so.
//
// A descriptor is an immutable value behind a shared pointer; an absent
// (null) descriptor means no encryption. `SSE` and `SSECopy` convert between
// a customer key and the same key for a copy source.
//
// Thread safety: descriptors never change after they are made; safe to share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex::http {
class Header;
}

namespace vorex::encrypt {

// The kind of encryption: SSEC, S3 or KMS.
using Type = std::string_view;
inline constexpr Type SSEC = "SSE-C";
inline constexpr Type KMS = "KMS";
inline constexpr Type S3 = "S3";

inline constexpr size_t kCustomerKeySize = 32;

class ServerSide {
public:
    virtual ~ServerSide() = default;
    // Writes the descriptor's headers into `h` under their canonical names,
    // replacing values already there.
    virtual void Marshal(http::Header& h) const = 0;
    virtual encrypt::Type Type() const = 0;
};

using ServerSidePtr = std::shared_ptr<const ServerSide>;

// A customer-key descriptor. The key must be exactly 32 bytes; any other
// length gives the error "invalid customer key size".
Result<ServerSidePtr> NewSSEC(std::span<const uint8_t> key);
// A server-managed-key descriptor.
ServerSidePtr NewSSE();
// A key-management-service descriptor for the key id; `context` (may be
// null) is kept as its compact JSON text.
Result<ServerSidePtr> NewSSEKMS(std::string keyID, const nlohmann::json* context);

// A copy-source customer key becomes a plain customer key with the same key;
// anything else (also null) is returned unchanged.
ServerSidePtr SSE(const ServerSidePtr& s);
// A plain customer key becomes a copy-source customer key with the same key;
// anything else (also null) is returned unchanged.
ServerSidePtr SSECopy(const ServerSidePtr& s);

}  // namespace vorex::encrypt
