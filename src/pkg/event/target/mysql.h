// The settings of a MySQL target ("mysql" entries of the notify section),
// their check, and the check of a MySQL data source name.
//
// Thread safety: a plain record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct MySQLArgs {
    bool Enable = false;
    std::string Format;
    std::string DSN;  // when set, the five connection fields are not used
    std::string Table;
    net::URL Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::string Database;

    // In order: "unrecognized format", "table unspecified"; with a DSN its
    // parse and nothing more; else "unspecified port", "invalid port",
    // "database unspecified".
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<MySQLArgs>(
            "MySQLArgs", quick::Field("Enable", "enable", &MySQLArgs::Enable),
            quick::Field("Format", "format", &MySQLArgs::Format), quick::Field("DSN", "dsnString", &MySQLArgs::DSN),
            quick::Field("Table", "table", &MySQLArgs::Table), quick::Field("Host", "host", &MySQLArgs::Host),
            quick::Field("Port", "port", &MySQLArgs::Port), quick::Field("User", "user", &MySQLArgs::User),
            quick::Field("Password", "password", &MySQLArgs::Password),
            quick::Field("Database", "database", &MySQLArgs::Database));
    }
};

// "[user[:password]@][protocol[(address)]]/database[?name=value&...]". The
// error texts never repeat the name, which may carry a password.
Error parseMySQLDSN(std::string_view dsn);

// True for a non-empty run of decimal digits with an optional sign.
bool isDecimalInteger(std::string_view s);

}  // namespace vorex::target
