#include "pkg/event/target/amqp.h"

#include <charconv>

namespace vorex::target {

Error parseAMQPURI(std::string_view uri) {
    size_t sep = uri.find("://");
    if (sep == std::string_view::npos) return Error::New("AMQP URI must begin with amqp:// or amqps://");
    std::string_view scheme = uri.substr(0, sep);
    if (scheme != "amqp" && scheme != "amqps") return Error::New("AMQP URI must begin with amqp:// or amqps://");
    std::string_view rest = uri.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return Error::New("AMQP URI has an unterminated IPv6 host");
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error::New("AMQP URI has text after its IPv6 host");
            port = after.substr(1);
            hasPort = true;
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (hasPort) {
        unsigned p = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
            return Error::New("AMQP URI has an invalid port");
        }
    }
    return {};
}

Error AMQPArgs::Validate() const {
    if (!Enable) return {};
    return parseAMQPURI(URL.String());
}

}  // namespace vorex::target
