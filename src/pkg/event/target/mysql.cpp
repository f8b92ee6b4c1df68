/*
 * Writes each event as a row change in a MySQL table. NewMySQLTarget resolves the data source
 * name, connects, makes sure the table exists and prepares the statements the format needs, then
 * hands that first connection to the target's pool. Save takes a connection from the pool, binds
 * the row to one of its prepared statements, executes it and returns the connection unless it
 * failed at the connection level. There is no queue: an event's error goes straight back to the
 * caller of Save.
 */
#include "pkg/event/target/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <mutex>

#include "base/host_port.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/sql_target.h"

namespace vorex::target {

// Accepts one optional sign and 1 to 18 digits, so a value that passes fits in 64 bits and can go
// to std::stoll without overflow. "+3306" passes; "", "-" and "33a" do not.
bool isDecimalInteger(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty() || s.size() > 18) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Splits user:password@protocol(address)/database?name=value&... into its parts. For
// "u:p@w@tcp(db1:3306)/events?timeout=5s" the user is "u", the password "p@w", the protocol "tcp",
// the address "db1:3306" and the database "events". Only the form is checked; endpointOf and
// timeoutsOf judge the values.
Result<MySQLDSN> splitMySQLDSN(std::string_view dsn) {
    // The database name follows the last slash; a password may hold any
    // character, so the user part ends at the last "@" before it.
    size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        return Error::New("invalid data source name: missing the slash before the database name");
    }
    MySQLDSN out;
    std::string_view head = dsn.substr(0, slash);
    std::string_view tail = dsn.substr(slash + 1);
    if (size_t at = head.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = head.substr(0, at);
        // The first colon ends the user name, so a password may contain colons but a user name may
        // not. Without a colon the whole text is the user and the password stays empty.
        size_t colon = cred.find(':');
        out.User = cred.substr(0, colon);
        if (colon != std::string_view::npos) out.Password = cred.substr(colon + 1);
        head.remove_prefix(at + 1);
    }
    if (size_t open = head.find('('); open != std::string_view::npos) {
        // head cannot be empty here, since a parenthesis was found in it, so back() is valid.
        if (head.back() != ')') {
            return Error::New(
                "invalid data source name: network address not terminated by a closing parenthesis");
        }
        if (open == 0) return Error::New("invalid data source name: network address without a protocol");
        out.Protocol = head.substr(0, open);
        // Drops the protocol and both parentheses: in "tcp(h:1)" the size is 8 and open is 3,
        // which leaves the 3 characters "h:1".
        out.Address = head.substr(open + 1, head.size() - open - 2);
    } else if (head.find(')') != std::string_view::npos) {
        return Error::New("invalid data source name: network address without an opening parenthesis");
    } else {
        out.Protocol = head;
    }
    size_t q = tail.find('?');
    out.Database = tail.substr(0, q);
    if (q == std::string_view::npos) return out;
    std::string_view params = tail.substr(q + 1);
    // Takes one parameter per round. A trailing "&" is accepted because nothing is left after it,
    // but "a=1&&b=2" fails on the empty piece in the middle.
    while (!params.empty()) {
        size_t amp = params.find('&');
        std::string_view p = params.substr(0, amp);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return Error::New("invalid data source name: a parameter is not of the form name=value");
        }
        // A repeated name keeps its last value, and an empty value is allowed.
        out.Params[std::string(p.substr(0, eq))] = std::string(p.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    return out;
}

// Runs the split for its error alone, so that Validate can reject a malformed name without
// connecting.
Error parseMySQLDSN(std::string_view dsn) {
    auto parsed = splitMySQLDSN(dsn);
    return parsed.ok() ? Error{} : parsed.err();
}

// A disabled target passes unchecked. A non-empty DSN takes the place of the separate fields, so
// Port and Database are examined only without one.
Error MySQLArgs::Validate() const {
    if (!Enable) return {};
    if (Error err = checkFormat(Format, "unrecognized format")) return err;
    if (Table.empty()) return Error::New("table unspecified");
    if (Error err = checkTableName(Table)) return err;
    if (!DSN.empty()) return parseMySQLDSN(DSN);
    if (Port.empty()) return Error::New("unspecified port");
    // Checks the form alone; the range of 1 to 65535 is enforced by endpointOf when connecting.
    if (!isDecimalInteger(Port)) return Error::New("invalid port");
    if (Database.empty()) return Error::New("database unspecified");
    return {};
}

namespace {

// The table name replaces %s through sqlWithTable, because a statement parameter can stand for a
// value but not for an identifier.
constexpr std::string_view mysqlAccessTable =
    "CREATE TABLE %s (event_time DATETIME NOT NULL, event_data JSON);";
constexpr std::string_view mysqlKeyTable =
    "CREATE TABLE %s (key_name VARCHAR(2048), value JSON, PRIMARY KEY (key_name));";
constexpr std::string_view mysqlTableProbe = "SELECT 1 FROM %s;";
// Relies on the primary key over key_name: a second event for the same key replaces the stored
// value instead of adding a row.
constexpr std::string_view mysqlUpdate =
    "INSERT INTO %s (key_name, value) VALUES (?, ?) ON DUPLICATE KEY UPDATE value=VALUES(value);";
constexpr std::string_view mysqlDelete = "DELETE FROM %s WHERE key_name = ?;";
constexpr std::string_view mysqlInsert = "INSERT INTO %s (event_time, event_data) VALUES (?, ?);";

// Client-side error numbers (CR_*) say the connection itself failed; server
// errors leave it usable.
bool mysqlConnectionLevel(unsigned int code) {
    return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

Error mysqlError(unsigned int code, const char* text) {
    return Error::New("Error " + std::to_string(code) + ": " + std::string(text ? text : ""));
}

// Converts to the whole seconds the client library takes, held between 1 and one day: 500 ms
// truncates to 0 and becomes 1, and negative values become 1 too.
unsigned int mysqlSeconds(Duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return static_cast<unsigned int>(std::clamp<int64_t>(s, 1, 86400));
}

// The bounds of the options, overridden by the name's "timeout",
// "readTimeout" and "writeTimeout" parameters (duration texts).
struct mysqlTimeouts {
    unsigned int connect, read, write;
};

// Starts all three bounds from opts.timeout, then overwrites those the data source name sets.
// "readTimeout=5s" changes the read bound and leaves the others alone.
Result<mysqlTimeouts> timeoutsOf(const MySQLDSN& dsn, const MySQLOptions& opts) {
    mysqlTimeouts t{mysqlSeconds(opts.timeout), mysqlSeconds(opts.timeout), mysqlSeconds(opts.timeout)};
    const std::pair<const char*, unsigned int*> slots[] = {
        {"timeout", &t.connect}, {"readTimeout", &t.read}, {"writeTimeout", &t.write}};
    // Each slot points into t, so assigning through it changes the result directly.
    for (auto [name, slot] : slots) {
        auto it = dsn.Params.find(name);
        if (it == dsn.Params.end()) continue;
        auto d = ParseDuration(it->second);
        if (!d.ok()) return Error::New(std::string("invalid data source name: invalid ") + name);
        *slot = mysqlSeconds(*d);
    }
    return t;
}

// Where to connect: either a socket path, with host and port left unset, or a host and port. A
// non-empty socket is what tells connectMySQL which kind it has.
struct mysqlEndpoint {
    std::string host;
    unsigned int port = 0;
    std::string socket;
};

// Maps protocol and address to an endpoint. An empty protocol counts as tcp, and an empty address
// means the local host on the usual port.
Result<mysqlEndpoint> endpointOf(const MySQLDSN& dsn) {
    mysqlEndpoint ep;
    if (dsn.Protocol == "unix") {
        if (dsn.Address.empty())
            return Error::New("invalid data source name: unix protocol without a socket path");
        ep.socket = dsn.Address;
        return ep;
    }
    if (!dsn.Protocol.empty() && dsn.Protocol != "tcp") {
        return Error::New("invalid data source name: unsupported network protocol " + quote(dsn.Protocol));
    }
    std::string addr = dsn.Address.empty() ? "127.0.0.1:3306" : dsn.Address;
    auto hp = net::SplitHostPort(addr);
    // "db1" has no port and fails the first split, so it is joined to "db1:3306" and split again.
    if (!hp.ok()) {
        // A host without a port takes the usual one.
        hp = net::SplitHostPort(net::JoinHostPort(addr, "3306"));
        if (!hp.ok()) return Error::New("invalid data source name: invalid network address");
    }
    // The order matters: the digits are checked before std::stoll, which would throw on other
    // text. Signs are refused separately because isDecimalInteger lets them through.
    if (hp->Port.empty() || !isDecimalInteger(hp->Port) || hp->Port.front() == '-' ||
        hp->Port.front() == '+' || std::stoll(hp->Port) < 1 || std::stoll(hp->Port) > 65535) {
        return Error::New("invalid data source name: invalid port in network address");
    }
    ep.host = hp->Host;
    ep.port = static_cast<unsigned int>(std::stoul(hp->Port));
    return ep;
}

void mysqlLibraryInit() {
    static std::once_flag once;
    // The library's global set-up is not safe to race; later calls are.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

// One server connection with its prepared statements, all owned here and released together. Only
// the statements of the target's format are set; the others stay null.
struct MySQLTarget::conn {
    MYSQL* my = nullptr;
    MYSQL_STMT* update = nullptr;
    MYSQL_STMT* del = nullptr;
    MYSQL_STMT* insert = nullptr;
    // The last call failed at the connection level: never pooled again.
    bool broken = false;

    conn() = default;
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;
    ~conn() {
        // Statements belong to the connection, so they are closed before it.
        for (MYSQL_STMT* st : {update, del, insert}) {
            if (st) mysql_stmt_close(st);
        }
        if (my) mysql_close(my);
    }

    bool Stale() const { return idleSocketStale(static_cast<int>(mysql_get_socket(my))); }

    // Has to run right after the failed call, since the library keeps only the latest error of the
    // connection. It also marks the connection broken when the code calls for it.
    Error fail() {
        unsigned int code = mysql_errno(my);
        if (mysqlConnectionLevel(code)) broken = true;
        return mysqlError(code, mysql_error(my));
    }
    // Statement calls keep their error on the statement, so it is read from there and not from the
    // connection.
    Error fail(MYSQL_STMT* st) {
        unsigned int code = mysql_stmt_errno(st);
        if (mysqlConnectionLevel(code)) broken = true;
        return mysqlError(code, mysql_stmt_error(st));
    }

    // Runs a statement whose rows, if any, are read and dropped.
    Error query(const std::string& text) {
        if (mysql_real_query(my, text.data(), text.size()) != 0) return fail();
        // A null result is ambiguous: the statement may produce no rows, or reading them may have
        // failed. A field count other than 0 means that rows were expected, hence a failure.
        if (MYSQL_RES* res = mysql_store_result(my)) {
            mysql_free_result(res);
        } else if (mysql_field_count(my) != 0) {
            return fail();
        }
        return {};
    }

    // On success the caller owns the statement and must store it in the conn or close it.
    Result<MYSQL_STMT*> prepare(const std::string& text) {
        MYSQL_STMT* st = mysql_stmt_init(my);
        if (!st) return fail();
        if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) {
            // The error must be read before the close, which frees the statement that holds it.
            Error err = fail(st);
            mysql_stmt_close(st);
            return err;
        }
        return st;
    }

    // binds must have one entry for each placeholder of the statement, and the memory they point
    // to must stay valid until this returns.
    Error exec(MYSQL_STMT* st, MYSQL_BIND* binds) {
        if (mysql_stmt_bind_param(st, binds) != 0 || mysql_stmt_execute(st) != 0) return fail(st);
        return {};
    }
};

struct MySQLTarget::pool : connPool<MySQLTarget::conn> {
    using connPool::connPool;
};

namespace {

using mysqlConn = MySQLTarget::conn;

// Checks the address and the time-outs before the library is used, so a bad name fails without any
// network traffic. The connection comes back open but without prepared statements.
Result<std::unique_ptr<mysqlConn>> connectMySQL(const MySQLDSN& dsn, const MySQLOptions& opts) {
    auto ep = endpointOf(dsn);
    if (!ep.ok()) return ep.err();
    auto t = timeoutsOf(dsn, opts);
    if (!t.ok()) return t.err();
    mysqlLibraryInit();
    // Owned from here on, so every early return below also closes the handle.
    auto c = std::make_unique<mysqlConn>();
    c->my = mysql_init(nullptr);
    if (!c->my) return Error::New("mysql: out of memory");
    // Set explicitly because the library would otherwise take the host name "localhost" to mean
    // the local socket, even where tcp was asked for.
    unsigned int protocol = ep->socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    my_bool no = 0;
    mysql_options(c->my, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(c->my, MYSQL_OPT_CONNECT_TIMEOUT, &t->connect);
    mysql_options(c->my, MYSQL_OPT_READ_TIMEOUT, &t->read);
    mysql_options(c->my, MYSQL_OPT_WRITE_TIMEOUT, &t->write);
    // A silent reconnect would lose the prepared statements held in conn, so a dropped connection
    // has to surface as an error and be replaced.
    mysql_options(c->my, MYSQL_OPT_RECONNECT, &no);
    // utf8mb4 covers all of Unicode, while MySQL's older utf8 stops at three bytes per character.
    mysql_options(c->my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // No option file is read: the settings alone say where to connect.
    if (!mysql_real_connect(c->my, ep->socket.empty() ? ep->host.c_str() : nullptr, dsn.User.c_str(),
                            dsn.Password.c_str(), dsn.Database.empty() ? nullptr : dsn.Database.c_str(),
                            ep->port, ep->socket.empty() ? nullptr : ep->socket.c_str(), 0)) {
        return c->fail();
    }
    return c;
}

// The format's statements, prepared on `c`: "access" the insert,
// "namespace" the upsert then the delete, otherwise none.
Error prepareMySQL(mysqlConn& c, sqlFormat format, const std::string& table) {
    if (format == sqlFormat::accessFormat) {
        auto st = c.prepare(sqlWithTable(mysqlInsert, table));
        if (!st.ok()) return st.err();
        // Stored in the connection at once, so that its destructor closes the statement whatever
        // happens next.
        c.insert = *st;
    } else if (format == sqlFormat::namespaceFormat) {
        auto up = c.prepare(sqlWithTable(mysqlUpdate, table));
        if (!up.ok()) return up.err();
        c.update = *up;
        auto del = c.prepare(sqlWithTable(mysqlDelete, table));
        if (!del.ok()) return del.err();
        c.del = *del;
    }
    return {};
}

// Copies nothing: the bind points at the text of s and at len, so both must outlive the execution.
// This is why send keeps the row and the lengths in its own variables.
MYSQL_BIND mysqlTextBind(const std::string& s, unsigned long& len) {
    MYSQL_BIND b{};
    len = s.size();
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(s.data());
    b.buffer_length = len;
    b.length = &len;
    return b;
}

}  // namespace

// Takes over a connection that is already prepared and puts it in the pool, so the first event
// need not connect again.
MySQLTarget::MySQLTarget(std::string id, MySQLArgs args, MySQLOptions opts, MySQLDSN dsn,
                         std::unique_ptr<conn> first)
    : id_{std::move(id), "mysql"}, args_(std::move(args)), opts_(std::move(opts)), dsn_(std::move(dsn)) {
    const sqlFormat format = parseSQLFormat(args_.Format);
    // The factory captures copies rather than the target itself, and it prepares the statements,
    // so each connection it makes is ready for send.
    db_ = std::make_unique<pool>(
        [dsn = dsn_, opts = opts_, format, table = args_.Table]() -> Result<std::unique_ptr<conn>> {
            auto c = connectMySQL(dsn, opts);
            if (!c.ok()) return c.err();
            if (Error err = prepareMySQL(**c, format, table)) return err;
            return c;
        },
        opts_.maxIdleConns);
    db_->Put(std::move(first));
}

MySQLTarget::~MySQLTarget() = default;

Error MySQLTarget::Close() {
    db_->Close();
    return {};
}

// Nothing is stored under a key, so there is nothing to deliver later; Save has already done the
// work.
Error MySQLTarget::Send(const std::string& /*key*/) {
    return {};
}

Error MySQLTarget::Save(const event::Event& e) {
    return send(e);
}

// Turns the event into a row operation and runs the matching statement. The operation has to agree
// with the statements prepared for the same format, as the others are null.
Error MySQLTarget::send(const event::Event& e) {
    auto row = sqlRowOf(parseSQLFormat(args_.Format), e);
    if (!row.ok()) return row.err();
    // Returns before a connection is taken, so an event that changes nothing costs no database
    // work.
    if (row->op == sqlRow::Op::none) return {};

    auto c = db_->Get();
    if (!c.ok()) return c.err();
    // Declared outside the branches because the binds keep pointers to these lengths during exec.
    unsigned long keyLen = 0, dataLen = 0;
    Error err;
    if (row->op == sqlRow::Op::remove) {
        MYSQL_BIND b[1] = {mysqlTextBind(row->key, keyLen)};
        err = (*c)->exec((*c)->del, b);
    } else if (row->op == sqlRow::Op::upsert) {
        MYSQL_BIND b[2] = {mysqlTextBind(row->key, keyLen), mysqlTextBind(row->data, dataLen)};
        err = (*c)->exec((*c)->update, b);
    } else {
        // An access row carries the event's time as separate fields, which are copied into the
        // library's structure; its fraction is counted in microseconds.
        const sqlEventTime& when = row->time;
        MYSQL_TIME mt{};
        mt.year = static_cast<unsigned int>(when.year);
        mt.month = static_cast<unsigned int>(when.month);
        mt.day = static_cast<unsigned int>(when.day);
        mt.hour = static_cast<unsigned int>(when.hour);
        mt.minute = static_cast<unsigned int>(when.minute);
        mt.second = static_cast<unsigned int>(when.second);
        mt.second_part = when.micros;
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        // Zeroed because the library reads further fields of each bind, such as the null
        // indicator.
        MYSQL_BIND b[2]{};
        b[0].buffer_type = MYSQL_TYPE_DATETIME;
        b[0].buffer = &mt;
        b[0].buffer_length = sizeof mt;
        b[1] = mysqlTextBind(row->data, dataLen);
        err = (*c)->exec((*c)->insert, b);
    }
    // A server error, such as a rejected value, leaves the connection usable and it goes back. A
    // broken one is closed when c leaves the scope, and either way err is reported.
    if (!(*c)->broken) db_->Put(std::move(*c));
    return err;
}

Result<std::shared_ptr<MySQLTarget>> NewMySQLTarget(const std::string& id, const MySQLArgs& args,
                                                    MySQLOptions opts) {
    // The name goes into every statement: never one that is not an identifier.
    if (Error err = checkTableName(args.Table)) return err;
    MySQLDSN dsn;
    // The separate fields are put into the same MySQLDSN form that a parsed name gives, so the
    // rest of the code has a single path. They carry no parameters, so the bounds come from the
    // options.
    if (args.DSN.empty()) {
        dsn.User = args.User;
        dsn.Password = args.Password;
        dsn.Protocol = "tcp";
        dsn.Address = args.Host.String() + ":" + args.Port;
        dsn.Database = args.Database;
    } else {
        auto parsed = splitMySQLDSN(args.DSN);
        if (!parsed.ok()) return parsed.err();
        dsn = std::move(*parsed);
    }
    auto c = connectMySQL(dsn, opts);
    if (!c.ok()) return c.err();
    if (mysql_ping((*c)->my) != 0) return (*c)->fail();
    // Any failure of the probe is taken to mean that the table is absent. If the cause was
    // something else, the creation fails as well and its error is returned.
    if ((*c)->query(sqlWithTable(mysqlTableProbe, args.Table))) {
        const bool access = parseSQLFormat(args.Format) == sqlFormat::accessFormat;
        if (Error err = (*c)->query(sqlWithTable(access ? mysqlAccessTable : mysqlKeyTable, args.Table)))
            return err;
    }
    // Comes after the creation, because the server looks up the table while preparing.
    if (Error err = prepareMySQL(**c, parseSQLFormat(args.Format), args.Table)) return err;
    return std::make_shared<MySQLTarget>(id, args, std::move(opts), std::move(dsn), std::move(*c));
}

}  // namespace vorex::target
