// The settings of a PostgreSQL target ("postgresql" entries of the notify
// section) and their check.
//
// Thread safety: a plain record.
#pragma once

#include <string>

#include "base/error.h"
#include "pkg/net/host.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct PostgreSQLArgs {
    bool Enable = false;
    std::string Format;
    std::string ConnectionString;  // keyword=value pairs; the fields below add to it
    std::string Table;
    net::Host Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::string Database;

    // In order: "empty table name", "unrecognized format value"; with a
    // connection string nothing more; else "unspecified port", "invalid
    // port", "database unspecified".
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<PostgreSQLArgs>(
            "PostgreSQLArgs", quick::Field("Enable", "enable", &PostgreSQLArgs::Enable),
            quick::Field("Format", "format", &PostgreSQLArgs::Format),
            quick::Field("ConnectionString", "connectionString", &PostgreSQLArgs::ConnectionString),
            quick::Field("Table", "table", &PostgreSQLArgs::Table), quick::Field("Host", "host", &PostgreSQLArgs::Host),
            quick::Field("Port", "port", &PostgreSQLArgs::Port), quick::Field("User", "user", &PostgreSQLArgs::User),
            quick::Field("Password", "password", &PostgreSQLArgs::Password),
            quick::Field("Database", "database", &PostgreSQLArgs::Database));
    }
};

}  // namespace vorex::target
