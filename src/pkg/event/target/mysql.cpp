#include "pkg/event/target/mysql.h"

#include "pkg/event/target/queue_args.h"

namespace vorex::target {

bool isDecimalInteger(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty() || s.size() > 18) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Error parseMySQLDSN(std::string_view dsn) {
    // The database name follows the last slash; a password may hold any
    // character, so the user part ends at the last "@" before it.
    size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        return Error::New("invalid data source name: missing the slash before the database name");
    }
    std::string_view head = dsn.substr(0, slash);
    std::string_view tail = dsn.substr(slash + 1);
    if (size_t at = head.rfind('@'); at != std::string_view::npos) head.remove_prefix(at + 1);
    if (size_t open = head.find('('); open != std::string_view::npos) {
        if (head.back() != ')') {
            return Error::New("invalid data source name: network address not terminated by a closing parenthesis");
        }
        if (open == 0) return Error::New("invalid data source name: network address without a protocol");
    } else if (head.find(')') != std::string_view::npos) {
        return Error::New("invalid data source name: network address without an opening parenthesis");
    }
    size_t q = tail.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
        size_t amp = params.find('&');
        std::string_view p = params.substr(0, amp);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return Error::New("invalid data source name: a parameter is not of the form name=value");
        }
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    return {};
}

Error MySQLArgs::Validate() const {
    if (!Enable) return {};
    if (Error err = checkFormat(Format, "unrecognized format")) return err;
    if (Table.empty()) return Error::New("table unspecified");
    if (!DSN.empty()) return parseMySQLDSN(DSN);
    if (Port.empty()) return Error::New("unspecified port");
    if (!isDecimalInteger(Port)) return Error::New("invalid port");
    if (Database.empty()) return Error::New("database unspecified");
    return {};
}

}  // namespace vorex::target
