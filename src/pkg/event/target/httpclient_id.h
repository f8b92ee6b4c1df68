// The identity of a listening client's target: `ID` is "httpclient+", a
// UUID, "+" and the client's host; `Name` is the client's port. The identity
// travels as "ID:Name", which reads back only with exactly one colon, so the
// host is written with every ":" (an IPv6 address) as "%3A" and every "%" as
// "%25"; an IPv4 address or a name is written as it is.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/event/target_id.h"

namespace vorex::target {

inline constexpr std::string_view httpClientTargetPrefix = "httpclient+";

event::TargetID newHTTPClientTargetID(std::string_view uuid, std::string_view clientHost, uint16_t clientPort);

// The client host of a listener's identity, its encoding undone. Errors: an
// identity that is not a listener's, or a host whose escapes do not decode.
Result<std::string> httpClientTargetHost(const event::TargetID& id);

}  // namespace vorex::target
