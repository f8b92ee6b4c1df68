// The MySQL target: writes each bucket event into one table of a MySQL
// database, one row per object ("namespace") or one row per event
// ("access"), with statements prepared once per pooled connection. There is
// no queue: an event that cannot be written is an error of Save.
//
// Also its settings ("mysql" entries of the notify section), their check and
// the reading of a data source name.
//
// Thread safety: the settings are a plain record; Save may run in several
// tasks at once; Close only when no delivery runs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/event/target_list.h"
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

    // In order: "unrecognized format", "table unspecified", "invalid table
    // name"; with a DSN its parse and nothing more; else "unspecified port",
    // "invalid port", "database unspecified".
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<MySQLArgs>(
            "MySQLArgs", quick::Field("Enable", "enable", &MySQLArgs::Enable),
            quick::Field("Format", "format", &MySQLArgs::Format),
            quick::Field("DSN", "dsnString", &MySQLArgs::DSN),
            quick::Field("Table", "table", &MySQLArgs::Table), quick::Field("Host", "host", &MySQLArgs::Host),
            quick::Field("Port", "port", &MySQLArgs::Port), quick::Field("User", "user", &MySQLArgs::User),
            quick::Field("Password", "password", &MySQLArgs::Password),
            quick::Field("Database", "database", &MySQLArgs::Database));
    }
};

// A data source name taken apart.
struct MySQLDSN {
    std::string User;
    std::string Password;
    std::string Protocol;  // "tcp" (also when empty) or "unix"
    std::string Address;   // host:port, or a socket path; may be empty
    std::string Database;
    std::map<std::string, std::string> Params;
};

// "[user[:password]@][protocol[(address)]]/database[?name=value&...]". The
// error texts never repeat the name, which may carry a password.
Result<MySQLDSN> splitMySQLDSN(std::string_view dsn);
Error parseMySQLDSN(std::string_view dsn);

// What the settings leave to the server: the bounds of the database calls
// and how many idle connections are kept.
struct MySQLOptions {
    // Bound of connecting, and of each read and write on the connection.
    Duration timeout = std::chrono::seconds(10);
    size_t maxIdleConns = 4;
};

class MySQLTarget final : public event::Target {
public:
    struct conn;
    MySQLTarget(std::string id, MySQLArgs args, MySQLOptions opts, MySQLDSN dsn, std::unique_ptr<conn> first);
    ~MySQLTarget() override;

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
    const MySQLArgs args_;
    const MySQLOptions opts_;
    const MySQLDSN dsn_;
    struct pool;
    std::unique_ptr<pool> db_;
};

// Connects (the data source name, or one made of the five connection
// fields), checks the table and creates it with the format's layout when the
// check fails, and prepares the format's statements. The first error of
// these is returned and nothing stays open.
Result<std::shared_ptr<MySQLTarget>> NewMySQLTarget(const std::string& id, const MySQLArgs& args,
                                                    MySQLOptions opts = {});

// True for a non-empty run of decimal digits with an optional sign.
bool isDecimalInteger(std::string_view s);

}  // namespace vorex::target
