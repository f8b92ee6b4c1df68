// Splitting "host:port" texts and joining them back.
//
// The port is what follows the last colon; a host with colons (IPv6) must
// be in square brackets, with the last colon right after the "]". The port
// is not checked here and may be empty.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vorex::net {

// Reasons an address text cannot be split.
inline constexpr std::string_view missingPort = "missing port in address";
inline constexpr std::string_view tooManyColons = "too many colons in address";
inline constexpr std::string_view missingCloseBracket = "missing ']' in address";
inline constexpr std::string_view unexpectedOpenBracket = "unexpected '[' in address";
inline constexpr std::string_view unexpectedCloseBracket = "unexpected ']' in address";

// A text that is not a valid address: "address <Addr>: <Err>".
class AddrError : public ErrorBase {
public:
    AddrError(std::string err, std::string addr) : Err(std::move(err)), Addr(std::move(addr)) {}
    std::string Message() const override { return "address " + Addr + ": " + Err; }

    const std::string Err;   // one of the reasons above
    const std::string Addr;  // the text as given
};

struct HostPort {
    std::string Host;  // without brackets
    std::string Port;  // may be empty
};

// Errors: AddrError with one of the reasons above.
Result<HostPort> SplitHostPort(std::string_view hostport);

// host:port, with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vorex::net
