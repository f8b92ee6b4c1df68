/*
 * Builds a listener's identity and reads the client host back out of it; both functions must agree
 * on the same two escapes, or a host would not survive the round trip.
 */
#include "pkg/event/target/httpclient_id.h"

#include "base/strings.h"

namespace vorex::target {

event::TargetID newHTTPClientTargetID(std::string_view uuid, std::string_view clientHost, uint16_t clientPort) {
    std::string host;
    host.reserve(clientHost.size());
    for (char c : clientHost) {
        // Without this escape a host "a%3A" would read back as "a:"; with it, "a%253A" is stored
        // and decodes correctly.
        if (c == '%') {
            host += "%25";
        } else if (c == ':') {
            host += "%3A";
        } else {
            host += c;
        }
    }
    return {std::string(httpClientTargetPrefix) + std::string(uuid) + "+" + host, std::to_string(clientPort)};
}

Result<std::string> httpClientTargetHost(const event::TargetID& id) {
    if (!HasPrefix(id.ID, httpClientTargetPrefix)) return Error::New("not a listener target '" + id.String() + "'");
    std::string_view rest = std::string_view(id.ID).substr(httpClientTargetPrefix.size());
    // The first "+" ends the UUID, which contains none; later ones belong to the host.
    const size_t plus = rest.find('+');
    if (plus == std::string_view::npos) return Error::New("not a listener target '" + id.String() + "'");
    std::string_view enc = rest.substr(plus + 1);
    std::string host;
    for (size_t i = 0; i < enc.size(); i++) {
        if (enc[i] != '%') {
            host += enc[i];
        } else if (enc.substr(i, 3) == "%25") {
            host += '%';
            i += 2;
        } else if (enc.substr(i, 3) == "%3A") {
            host += ':';
            i += 2;
        } else {
            // A cut-off escape or a lowercase "%3a" ends here too.
            return Error::New("invalid listener host '" + std::string(enc) + "'");
        }
    }
    return host;
}

}  // namespace vorex::target
