// The SSE modes a gateway may be told to apply itself ("S3", "C"). The server
// sets none, so `gatewaySSEModes` stays empty and the encryption option
// builders take their ordinary path.
//
// Thread safety: `gatewaySSEModes` is never written by the server; read it
// from any task.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace vorex {

struct gatewaySSE : std::vector<std::string> {
    using vector::vector;
    bool SSES3() const { return std::find(begin(), end(), "S3") != end(); }
    bool SSEC() const { return std::find(begin(), end(), "C") != end(); }
    bool IsSet() const { return SSES3() || SSEC(); }
};

inline const gatewaySSE gatewaySSEModes{};

}  // namespace vorex
