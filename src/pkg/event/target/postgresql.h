// The PostgreSQL target: writes each bucket event into one table of a
// PostgreSQL database, one row per object ("namespace") or one row per event
// ("access"), with statements prepared once per pooled connection. There is
// no queue: an event that cannot be written is an error of Save. Every call
// on the database is bounded, so a server that stops answering costs the
// event at most that long.
//
// Also its settings ("postgresql" entries of the notify section), their
// check and the connection string made of them.
//
// Thread safety: the settings are a plain record; Save may run in several
// tasks at once; Close only when no delivery runs.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/event/target_list.h"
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

    // In order: "empty table name", "invalid table name", "unrecognized
    // format value"; with a connection string nothing more; else
    // "unspecified port", "invalid port", "database unspecified".
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<PostgreSQLArgs>(
            "PostgreSQLArgs", quick::Field("Enable", "enable", &PostgreSQLArgs::Enable),
            quick::Field("Format", "format", &PostgreSQLArgs::Format),
            quick::Field("ConnectionString", "connectionString", &PostgreSQLArgs::ConnectionString),
            quick::Field("Table", "table", &PostgreSQLArgs::Table),
            quick::Field("Host", "host", &PostgreSQLArgs::Host),
            quick::Field("Port", "port", &PostgreSQLArgs::Port),
            quick::Field("User", "user", &PostgreSQLArgs::User),
            quick::Field("Password", "password", &PostgreSQLArgs::Password),
            quick::Field("Database", "database", &PostgreSQLArgs::Database));
    }
};

// The connection string: ConnectionString as written, then "host=",
// "port=", "user=", "password=" and "dbname=" pairs for the fields that are
// set, joined by single spaces (so an empty ConnectionString gives a leading
// space). A value holding a space, quote or backslash is quoted the way the
// client reads it, so no field can add a pair of its own. The host is the
// name alone; its port serves when Port is not set.
std::string postgresConnString(const PostgreSQLArgs& args);

// What the settings leave to the server: the bound of each database call
// and how many idle connections are kept.
struct PostgreSQLOptions {
    // Connecting (at least 2 s, the client's floor) and each statement.
    Duration timeout = std::chrono::seconds(10);
    size_t maxIdleConns = 4;
};

class PostgreSQLTarget final : public event::Target {
public:
    struct conn;
    PostgreSQLTarget(std::string id, PostgreSQLArgs args, PostgreSQLOptions opts,
                     std::unique_ptr<conn> first);
    ~PostgreSQLTarget() override;

    // Drops every connection with its statements; always succeeds.
    Error Close() override;
    event::TargetID ID() const override { return id_; }
    // Writes the event at once; a database error is returned as it came.
    Error Save(const event::Event& e) override;
    // No queue: does nothing.
    Error Send(const std::string& key) override;

private:
    Error send(const event::Event& e);

    const event::TargetID id_;
    const PostgreSQLArgs args_;
    const PostgreSQLOptions opts_;
    struct pool;
    std::unique_ptr<pool> db_;
};

// Connects with the connection string, checks the table and creates it with
// the format's layout when the check fails, and prepares the format's
// statements. The first error of these is returned and nothing stays open.
Result<std::shared_ptr<PostgreSQLTarget>> NewPostgreSQLTarget(const std::string& id,
                                                              const PostgreSQLArgs& args,
                                                              PostgreSQLOptions opts = {});

}  // namespace vorex::target
