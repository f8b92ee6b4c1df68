/*
 * Finds the last colon first, then checks the brackets and the remaining colons against it;
 * joining adds the brackets that splitting takes off.
 */
#include "base/host_port.h"

namespace vorex::net {

namespace {

Error addrErr(std::string_view addr, std::string_view why) {
    return AddrError(std::string(why), std::string(addr));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
    const size_t i = hostport.rfind(':');
    if (i == std::string_view::npos) return addrErr(hostport, missingPort);

    std::string_view host;
    // No "[" may appear from j on and no "]" from k on.
    size_t j = 0, k = 0;
    // An empty text has no colon and has already returned, so index 0 exists.
    if (hostport[0] == '[') {
        const size_t end = hostport.find(']');
        if (end == std::string_view::npos) return addrErr(hostport, missingCloseBracket);
        if (end + 1 == hostport.size()) return addrErr(hostport, missingPort);
        // For "[::1]:80" both are 5; "[::1]:80:90" has its last colon at 8 and fails with
        // tooManyColons.
        if (end + 1 != i) {
            // "]" is not followed by the last colon.
            if (hostport[end + 1] == ':') return addrErr(hostport, tooManyColons);
            return addrErr(hostport, missingPort);
        }
        host = hostport.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hostport.substr(0, i);
        if (host.find(':') != std::string_view::npos) return addrErr(hostport, tooManyColons);
    }
    // For a bracketed host the searches skip the pair already matched, so "[a[b]:80" fails here on
    // its second "[".
    if (hostport.find('[', j) != std::string_view::npos) return addrErr(hostport, unexpectedOpenBracket);
    if (hostport.find(']', k) != std::string_view::npos) return addrErr(hostport, unexpectedCloseBracket);

    return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    // The host must come without brackets, since "[::1]" would be wrapped again.
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

}  // namespace vorex::net
