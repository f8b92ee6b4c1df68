/*
 * Reads the number as 64 bits, so 70000 is refused by the range check instead of wrapping in the
 * cast to 16 bits.
 */
#include "pkg/net/port.h"

#include "base/strings.h"

namespace vorex::net {

Result<Port> ParsePort(std::string_view s) {
    Result<int64_t> i = ParseInt(s, 10, 64);
    if (!i.ok()) return Error::New("invalid port number");
    if (*i < 0 || *i > 65535) return Error::New("port must be between 0 to 65535");
    return Port(static_cast<uint16_t>(*i));
}

}  // namespace vorex::net
