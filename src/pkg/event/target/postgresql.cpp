/*
 * Turns bucket events into rows through libpq's asynchronous calls. NewPostgreSQLTarget connects,
 * makes sure the table exists, prepares the statements and hands that first connection to the
 * target, whose pool opens later ones with the same settings and statements. Save maps an event to
 * a row operation, borrows a connection, executes one prepared statement by name and returns the
 * connection unless it broke. The statement names exist per server session, so a connection must
 * pass through preparePostgres before it enters the pool.
 */
#include "pkg/event/target/postgresql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/strings.h"
#include "pkg/event/target/mysql.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/sql_target.h"

namespace vorex::target {

// A disabled target passes whatever else it holds. A non-empty ConnectionString ends the check
// early because it may carry the port and database itself; without one, both must come from the
// fields.
Error PostgreSQLArgs::Validate() const {
    if (!Enable) return {};
    if (Table.empty()) return Error::New("empty table name");
    if (Error err = checkTableName(Table)) return err;
    if (Error err = checkFormat(Format, "unrecognized format value")) return err;
    if (!ConnectionString.empty()) return {};
    if (Port.empty()) return Error::New("unspecified port");
    if (!isDecimalInteger(Port)) return Error::New("invalid port");
    if (Database.empty()) return Error::New("database unspecified");
    return {};
}

namespace {

constexpr std::string_view pgAccessTable =
    "CREATE TABLE %s (event_time TIMESTAMP WITH TIME ZONE NOT NULL, event_data JSONB);";
// The primary key is what pgUpdate's ON CONFLICT (key) relies on: PostgreSQL rejects that clause
// when no unique constraint covers the column.
constexpr std::string_view pgKeyTable = "CREATE TABLE %s (key VARCHAR PRIMARY KEY, value JSONB);";
constexpr std::string_view pgTableProbe = "SELECT 1 FROM %s;";
constexpr std::string_view pgUpdate =
    "INSERT INTO %s (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;";
constexpr std::string_view pgDelete = "DELETE FROM %s WHERE key = $1;";
constexpr std::string_view pgInsert = "INSERT INTO %s (event_time, event_data) VALUES ($1, $2);";

// The names of the prepared statements on each connection.
constexpr const char* pgUpdateName = "vorex_update";
constexpr const char* pgDeleteName = "vorex_delete";
constexpr const char* pgInsertName = "vorex_insert";

// keyword=value, the value in single quotes with "'" and "\" escaped when
// it holds a space, a quote or a backslash.
std::string connPair(std::string_view keyword, std::string_view value) {
    std::string out(keyword);
    out += '=';
    // Plain values stay bare: user and bob give user=bob, while "a b" gives user='a b' and "it's"
    // gives user='it\'s'.
    if (value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos) return out + std::string(value);
    out += '\'';
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + '\'';
}

// Brings libpq's text, which usually ends in a newline, to one prefixed line. The text is copied,
// so the result outlives the connection or result it came from.
Error pgError(const char* text) {
    std::string msg = text ? text : "";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (msg.empty()) msg = "unknown failure";
    return Error::New("postgresql: " + msg);
}

}  // namespace

// For ConnectionString "sslmode=disable", host db with port 5433, an empty Port and user bob, this
// gives "sslmode=disable host=db port=5433 user=bob". libpq keeps the last value of a repeated
// keyword, so a field that is set overrides the same keyword in ConnectionString.
std::string postgresConnString(const PostgreSQLArgs& args) {
    std::vector<std::string> parts{args.ConnectionString};
    if (!args.Host.IsEmpty()) parts.push_back(connPair("host", args.Host.Name));
    if (!args.Port.empty()) {
        parts.push_back(connPair("port", args.Port));
    } else if (!args.Host.IsEmpty() && args.Host.IsPortSet) {
        parts.push_back(connPair("port", args.Host.Port.String()));
    }
    if (!args.User.empty()) parts.push_back(connPair("user", args.User));
    if (!args.Password.empty()) parts.push_back(connPair("password", args.Password));
    if (!args.Database.empty()) parts.push_back(connPair("dbname", args.Database));
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    return out;
}

// Sole owner of one libpq connection. Copying is deleted because a second owner would call
// PQfinish on the same pointer again.
struct PostgreSQLTarget::conn {
    PGconn* pg = nullptr;
    Duration timeout{};
    // The last call failed at the connection level: never pooled again.
    bool broken = false;

    conn() = default;
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;
    ~conn() {
        if (pg) PQfinish(pg);
    }

    // PQstatus reports only what libpq noticed during its last call, so the socket of an idle
    // connection is looked at too.
    bool Stale() const { return PQstatus(pg) != CONNECTION_OK || idleSocketStale(PQsocket(pg)); }

    Error lost(const Error& err) {
        broken = true;
        return err;
    }

    // Sends one request with `start` and reads every result within the
    // bound; the first failure of a result is the error. A connection that
    // breaks or does not answer in time is marked broken.
    template <class Start>
    Error run(Start&& start) {
        if (!start(pg)) return lost(pgError(PQerrorMessage(pg)));
        // One deadline covers all results of the request, so a server that trickles data cannot
        // extend the wait with each piece.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Error err;
        for (;;) {
            while (PQisBusy(pg)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return lost(Error::New("postgresql: no answer within " + DurationString(timeout)));
                pollfd p{PQsocket(pg), POLLIN, 0};
                // Waits at most one second at a time, which also keeps the count within int; a
                // timeout or EINTR just goes round again to recheck the deadline.
                int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
                if (n < 0 && errno != EINTR)
                    return lost(Error::New("postgresql: waiting for the answer failed"));
                if (n > 0 && !PQconsumeInput(pg)) return lost(pgError(PQerrorMessage(pg)));
            }
            // Results are drained until null even after an error, since libpq refuses a new
            // command while an earlier one has results left.
            PGresult* r = PQgetResult(pg);
            if (!r) break;
            if (PQresultStatus(r) == PGRES_FATAL_ERROR && !err) err = pgError(PQresultErrorMessage(r));
            PQclear(r);
        }
        // A failed statement alone leaves the connection usable; only a lost session marks it
        // broken.
        if (PQstatus(pg) != CONNECTION_OK) broken = true;
        return err;
    }

    Error query(const std::string& text) {
        return run([&](PGconn* c) { return PQsendQuery(c, text.c_str()); });
    }

    Error prepare(const char* name, const std::string& text, int params) {
        return run([&](PGconn* c) { return PQsendPrepare(c, name, text.c_str(), params, nullptr); });
    }

    // The vectors hold pointers into the caller's strings, which must live until run returns. Null
    // formats send each value as text, leaving the server to convert it to the column's type.
    Error exec(const char* name, std::initializer_list<const std::string*> values) {
        std::vector<const char*> v;
        std::vector<int> lens;
        for (const std::string* s : values) {
            v.push_back(s->c_str());
            lens.push_back(static_cast<int>(s->size()));
        }
        return run([&](PGconn* c) {
            return PQsendQueryPrepared(c, name, static_cast<int>(v.size()), v.data(), lens.data(), nullptr,
                                       0);
        });
    }
};

struct PostgreSQLTarget::pool : connPool<PostgreSQLTarget::conn> {
    using connPool::connPool;
};

namespace {

using pgConn = PostgreSQLTarget::conn;

Result<std::unique_ptr<pgConn>> connectPostgres(const std::string& conninfo, const PostgreSQLOptions& opts) {
    // Whole seconds, rounded down: 10 s stays 10, while 1500 ms becomes 1 and is raised to 2. The
    // floor also keeps out zero, which libpq takes as waiting forever.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.timeout).count();
    const std::string timeout = std::to_string(std::max<int64_t>(secs, 2));
    // The connection string is read as a whole by the client (never pasted
    // into anything); its own connect_timeout, if any, comes later and wins.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), conninfo.c_str(), nullptr};
    auto c = std::make_unique<pgConn>();
    c->timeout = opts.timeout;
    c->pg = PQconnectdbParams(keywords, values, 1);
    if (!c->pg) return Error::New("postgresql: out of memory");
    // A failed attempt still yields a PGconn holding the reason; its text is copied before c
    // closes it.
    if (PQstatus(c->pg) != CONNECTION_OK) return pgError(PQerrorMessage(c->pg));
    return c;
}

// The counts 2, 2 and 1 match the $n placeholders of each statement. A format that is neither of
// the two prepares nothing.
Error preparePostgres(pgConn& c, sqlFormat format, const std::string& table) {
    if (format == sqlFormat::accessFormat) return c.prepare(pgInsertName, sqlWithTable(pgInsert, table), 2);
    if (format == sqlFormat::namespaceFormat) {
        if (Error err = c.prepare(pgUpdateName, sqlWithTable(pgUpdate, table), 2)) return err;
        return c.prepare(pgDeleteName, sqlWithTable(pgDelete, table), 1);
    }
    return {};
}

// The +00 suffix fixes the value as UTC whatever the session's time zone. Micros are padded to six
// digits, so 42 becomes .000042 and not .42.
std::string timestampText(const sqlEventTime& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06u+00", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.micros);
    return buf;
}

}  // namespace

PostgreSQLTarget::PostgreSQLTarget(std::string id, PostgreSQLArgs args, PostgreSQLOptions opts,
                                   std::unique_ptr<conn> first)
    : id_{std::move(id), "postgresql"}, args_(std::move(args)), opts_(std::move(opts)) {
    const sqlFormat format = parseSQLFormat(args_.Format);
    // The opener captures copies of its settings, so it does not depend on the target's members
    // when the pool calls it.
    db_ = std::make_unique<pool>(
        [conninfo = postgresConnString(args_), opts = opts_, format,
         table = args_.Table]() -> Result<std::unique_ptr<conn>> {
            auto c = connectPostgres(conninfo, opts);
            if (!c.ok()) return c.err();
            if (Error err = preparePostgres(**c, format, table)) return err;
            return c;
        },
        opts_.maxIdleConns);
    db_->Put(std::move(first));
}

PostgreSQLTarget::~PostgreSQLTarget() = default;

Error PostgreSQLTarget::Close() {
    db_->Close();
    return {};
}

Error PostgreSQLTarget::Send(const std::string& /*key*/) {
    return {};
}

Error PostgreSQLTarget::Save(const event::Event& e) {
    return send(e);
}

Error PostgreSQLTarget::send(const event::Event& e) {
    // The row is built before a connection is taken, so an event that fails to convert or needs no
    // write never touches the pool.
    auto row = sqlRowOf(parseSQLFormat(args_.Format), e);
    if (!row.ok()) return row.err();
    if (row->op == sqlRow::Op::none) return {};
    const std::string when = timestampText(row->time);

    auto c = db_->Get();
    if (!c.ok()) return c.err();
    Error err;
    if (row->op == sqlRow::Op::remove) {
        err = (*c)->exec(pgDeleteName, {&row->key});
    } else if (row->op == sqlRow::Op::upsert) {
        err = (*c)->exec(pgUpdateName, {&row->key, &row->data});
    } else {
        err = (*c)->exec(pgInsertName, {&when, &row->data});
    }
    // A broken connection is left in c and closed when c goes out of scope. The error is returned
    // either way, and the event is not tried again.
    if (!(*c)->broken) db_->Put(std::move(*c));
    return err;
}

Result<std::shared_ptr<PostgreSQLTarget>> NewPostgreSQLTarget(const std::string& id,
                                                              const PostgreSQLArgs& args,
                                                              PostgreSQLOptions opts) {
    // The name goes into every statement: never one that is not an identifier.
    if (Error err = checkTableName(args.Table)) return err;
    auto c = connectPostgres(postgresConnString(args), opts);
    if (!c.ok()) return c.err();
    // An empty request answers without touching anything: the ping.
    if (Error err = (*c)->query("")) return err;
    // Any failure of the probe is read as a missing table. If the cause was something else, such
    // as a lost connection, the CREATE fails as well and its error is the one reported.
    if ((*c)->query(sqlWithTable(pgTableProbe, args.Table))) {
        const bool access = parseSQLFormat(args.Format) == sqlFormat::accessFormat;
        if (Error err = (*c)->query(sqlWithTable(access ? pgAccessTable : pgKeyTable, args.Table)))
            return err;
    }
    // Must follow the creation, because the server resolves the table while preparing. The pool's
    // opener prepares only connections it makes itself, so this first one is prepared here.
    if (Error err = preparePostgres(**c, parseSQLFormat(args.Format), args.Table)) return err;
    return std::make_shared<PostgreSQLTarget>(id, args, std::move(opts), std::move(*c));
}

}  // namespace vorex::target
