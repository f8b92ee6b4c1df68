/*
 * Checks the parts of the MySQL and PostgreSQL targets that need no database: table names, data
 * source names, connection strings, event times, formats and the stored JSON. Most tests run lists
 * of good and bad inputs through one function and compare results or exact error messages.
 * PostgreSQL connection strings are also read back with libpq's own parser, so quoting is judged
 * by the client that will use it. The last test builds both targets against a loopback socket that
 * gives no reply and expects an error without the password. The tests share no state and can run
 * in any order.
 */
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pkg/event/target/mysql.h"
#include "pkg/event/target/postgresql.h"
#include "pkg/event/target/sql_target.h"

namespace vorex::target {
namespace {

TEST(SQLTargets, TableNamesMustBeIdentifiers) {
    // The limit is 64 characters, and 65 fail below. A "$" may stand inside a name but not start
    // it, and a single dot may join two parts that are both non-empty.
    for (std::string ok :
         std::vector<std::string>{"events", "Events_2", "_t", "db.events", "s$x", std::string(64, 'a')}) {
        EXPECT_FALSE(checkTableName(ok)) << ok;
    }
    // The explicit length 3 keeps the zero byte and the "x" after it; without it the string would
    // end at "t", which is a valid name.
    for (std::string bad :
         std::vector<std::string>{"", "x; DROP TABLE y", "a b", "1abc", "$a", "a.b.c", ".a", "a.", "t--",
                                  "\"t\"", "`t`", "t'", std::string(65, 'a'), std::string("t\0x", 3), "é"}) {
        EXPECT_EQ(checkTableName(bad).Message(), "invalid table name") << bad;
    }
    // In each kind's own order of checks.
    MySQLArgs my;
    // Both format and table are wrong, so the message shows which check runs first: the format for
    // MySQL, the table for PostgreSQL.
    my.Enable = true;
    my.Format = "bogus";
    my.Table = "x; DROP TABLE y";
    EXPECT_EQ(my.Validate().Message(), "unrecognized format");
    my.Format = "access";
    EXPECT_EQ(my.Validate().Message(), "invalid table name");
    PostgreSQLArgs pg;
    pg.Enable = true;
    pg.Format = "bogus";
    pg.Table = "x; DROP TABLE y";
    EXPECT_EQ(pg.Validate().Message(), "invalid table name");
    // Validate has a message of its own for an empty name, while checkTableName calls it invalid.
    pg.Table = "";
    EXPECT_EQ(pg.Validate().Message(), "empty table name");
}

TEST(SQLTargets, MySQLDataSourceNames) {
    // The expected values stand in the order user, password, protocol, address, database,
    // parameters. In the second case the user part is "u:p@s:s@w", which gives user "u" and
    // password "p@s:s@w"; the slashes within the parentheses belong to the socket path and do not
    // start the database name.
    struct {
        std::string dsn;
        MySQLDSN want;
    } cases[] = {
        {"u:p@tcp(db:3306)/events?timeout=5s&x=y",
         {"u", "p", "tcp", "db:3306", "events", {{"timeout", "5s"}, {"x", "y"}}}},
        // The user part ends at the last "@", the name at the first ":".
        {"u:p@s:s@w@unix(/run/my.sock)/d", {"u", "p@s:s@w", "unix", "/run/my.sock", "d", {}}},
        {"/d", {"", "", "", "", "d", {}}},
        {"root@/", {"root", "", "", "", "", {}}},
        {"tcp/d", {"", "", "tcp", "", "d", {}}},
    };
    for (const auto& c : cases) {
        auto got = splitMySQLDSN(c.dsn);
        ASSERT_TRUE(got.ok()) << c.dsn << ": " << got.err().Message();
        EXPECT_EQ(got->User, c.want.User) << c.dsn;
        EXPECT_EQ(got->Password, c.want.Password) << c.dsn;
        EXPECT_EQ(got->Protocol, c.want.Protocol) << c.dsn;
        EXPECT_EQ(got->Address, c.want.Address) << c.dsn;
        EXPECT_EQ(got->Database, c.want.Database) << c.dsn;
        EXPECT_EQ(got->Params, c.want.Params) << c.dsn;
    }
    // In order: no closing parenthesis, no slash, an address without a protocol, a closing
    // parenthesis without an opening one, a parameter without "=", and one without a name.
    for (std::string bad : {"u:p@tcp(db", "u:p@tcp(db)", "u:p@(db)/d", "tcp)/d", "/d?novalue", "/d?=v"}) {
        EXPECT_FALSE(splitMySQLDSN(bad).ok()) << bad;
    }
    // With a DSN the five fields are not looked at.
    MySQLArgs a;
    a.Enable = true;
    a.Table = "t";
    a.DSN = "u:p@tcp(db:3306)/d";
    // This port would be refused on its own, as it is further down once the DSN is cleared.
    a.Port = "abc";
    EXPECT_FALSE(a.Validate());
    a.DSN = "not a dsn";
    EXPECT_EQ(a.Validate().Message(), "invalid data source name: missing the slash before the database name");
    a.DSN.clear();
    EXPECT_EQ(a.Validate().Message(), "invalid port");
    a.Port.clear();
    EXPECT_EQ(a.Validate().Message(), "unspecified port");
}

// The pairs the client reads from a connection string.
std::map<std::string, std::string> clientReads(const std::string& conninfo) {
    // libpq allocates the message, so it is released with PQfreemem. It can stay null when memory
    // runs out, hence the check before printing.
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    std::map<std::string, std::string> out;
    if (!opts) {
        ADD_FAILURE() << conninfo << ": " << (err ? err : "");
        PQfreemem(err);
        return out;
    }
    // The array ends at a null keyword. Options the string does not mention have a null value and
    // are left out, so the map holds just what was written.
    for (auto* o = opts; o->keyword; ++o) {
        if (o->val) out[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    return out;
}

TEST(SQLTargets, PostgreSQLConnectionStrings) {
    PostgreSQLArgs a;
    a.Host = *net::ParseHost("db1");
    a.Port = "5432";
    a.User = "u";
    a.Database = "d";
    // Each field is added with a space in front, also when there is no connection string before
    // it; the empty password adds no pair.
    EXPECT_EQ(postgresConnString(a), " host=db1 port=5432 user=u dbname=d");

    PostgreSQLArgs only;
    only.ConnectionString = "host=/run/pg sslmode=disable";
    EXPECT_EQ(postgresConnString(only), "host=/run/pg sslmode=disable");
    // The fields come after the connection string, so they win.
    only.Database = "d2";
    EXPECT_EQ(clientReads(postgresConnString(only))["dbname"], "d2");

    // A port in the host serves when Port is empty; an IPv6 name goes bare.
    PostgreSQLArgs hp;
    hp.Host = *net::ParseHost("[::1]:6543");
    // The brackets go, because libpq takes the bare address in host and the port as a pair of its
    // own.
    EXPECT_EQ(postgresConnString(hp), " host=::1 port=6543");
    hp.Port = "5433";
    EXPECT_EQ(postgresConnString(hp), " host=::1 port=5433");

    // Values that would end a pair are quoted: the client reads them whole
    // and no field adds a pair of its own.
    for (std::string v : {"a b", "it's", "back\\slash", "x dbname=other", "'", "p w'x\\y", "tab\there"}) {
        // With "x dbname=other" as user, an unquoted value would end at the space and add a second
        // dbname. Reading back "d" for dbname and the full text for user and password rules that
        // out.
        PostgreSQLArgs q;
        q.Port = "5432";
        q.User = v;
        q.Password = v;
        q.Database = "d";
        auto got = clientReads(postgresConnString(q));
        EXPECT_EQ(got["user"], v);
        EXPECT_EQ(got["password"], v);
        EXPECT_EQ(got["dbname"], "d") << v;
    }

    // A connection string stands in for the fields. Without it the port is checked first, for
    // presence and then for form, and the database after it.
    PostgreSQLArgs v;
    v.Enable = true;
    v.Table = "t";
    v.ConnectionString = "host=db";
    EXPECT_FALSE(v.Validate());
    v.ConnectionString.clear();
    EXPECT_EQ(v.Validate().Message(), "unspecified port");
    v.Port = "abc";
    EXPECT_EQ(v.Validate().Message(), "invalid port");
    v.Port = "5432";
    EXPECT_EQ(v.Validate().Message(), "database unspecified");
}

TEST(SQLTargets, EventTimes) {
    // The last number is microseconds: ".5" becomes 500000, and ".123456789" is cut to 123456,
    // where rounding would give 123457.
    struct {
        std::string text;
        sqlEventTime want;
    } good[] = {
        {"2019-07-02T18:48:01Z", {2019, 7, 2, 18, 48, 1, 0}},
        {"2024-02-29T23:59:59.5Z", {2024, 2, 29, 23, 59, 59, 500000}},
        {"0001-01-01T00:00:00.123456789Z", {1, 1, 1, 0, 0, 0, 123456}},
    };
    for (const auto& c : good) {
        auto t = parseSQLEventTime(c.text);
        ASSERT_TRUE(t.ok()) << c.text;
        EXPECT_EQ(std::tie(t->year, t->month, t->day, t->hour, t->minute, t->second, t->micros),
                  std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second,
                           c.want.micros))
            << c.text;
    }
    // These cover a missing or different zone, out-of-range parts, a missing leading zero and year
    // 0. A fraction needs one to nine digits, so a bare dot and ten digits both fail.
    for (std::string bad : {"", "2019-07-02T18:48:01", "2019-07-02 18:48:01Z", "2019-07-02T18:48:01+00:00",
                            "2023-02-29T00:00:00Z", "2019-07-02T24:00:00Z", "2019-07-02T18:60:01Z",
                            "2019-07-02T18:48:01.Z", "2019-07-02T18:48:01.1234567890Z", "2019-7-02T18:48:01Z",
                            "0000-01-01T00:00:00Z", "2019-07-02T18:48:01.x1Z"}) {
        auto t = parseSQLEventTime(bad);
        ASSERT_FALSE(t.ok()) << bad;
        EXPECT_EQ(t.err().Message(), "cannot parse event time " + quote(bad));
    }
}

TEST(SQLTargets, FormatsAndEventData) {
    EXPECT_EQ(parseSQLFormat("namespace"), sqlFormat::namespaceFormat);
    EXPECT_EQ(parseSQLFormat("ACCESS"), sqlFormat::accessFormat);
    // Empty and unknown formats give the same result here; refusing an unknown one is left to
    // Validate, which answers "unrecognized format" above.
    EXPECT_EQ(parseSQLFormat(""), sqlFormat::none);
    EXPECT_EQ(parseSQLFormat("other"), sqlFormat::none);

    event::Event e;
    e.EventName = event::ObjectCreatedPut;
    e.S3.Bucket.Name = "b";
    e.S3.Object.Key = "caf\xc3\xa9";
    std::string data = sqlEventData(e);
    EXPECT_TRUE(data.starts_with("{\"Records\":[{")) << data;
    EXPECT_NE(data.find("caf\\u00e9"), std::string::npos) << data;
    auto back = nlohmann::json::parse(data);
    // Compared after parsing, so the record must equal the event's own JSON in content, whatever
    // the escaping.
    EXPECT_EQ(back["Records"][0], nlohmann::json::parse(event::EventToJSON(e).dump()));
}

// A loopback port whose connections are taken by the kernel and never
// answered: no greeting, no reply.
class SilentServer {
public:
    // Nothing calls accept: the kernel completes the handshake for connections in the backlog, so
    // a client's connect succeeds and its wait for the first reply does not end by itself.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The bind asked for port 0, so the port the kernel chose has to be read back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The socket stays open for the object's lifetime, which keeps the port taken and the
    // connections unanswered while the targets are being made.
    ~SilentServer() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Making a target already talks to the server, so the constructor functions themselves must fail.
// Without a working timeout this test would hang instead.
TEST(SQLTargets, AServerThatNeverAnswersIsAnError) {
    SilentServer silent;
    MySQLArgs my;
    my.Enable = true;
    my.Format = "namespace";
    my.Table = "t";
    my.DSN = "u:p@tcp(127.0.0.1:" + std::to_string(silent.Port()) + ")/d";
    MySQLOptions myOpts;
    myOpts.timeout = std::chrono::seconds(1);
    auto m = NewMySQLTarget("1", my, myOpts);
    ASSERT_FALSE(m.ok());
    // Looks for the password with its delimiters from the DSN, since a lone "p" could occur in any
    // message.
    EXPECT_EQ(m.err().Message().find(":p@"), std::string::npos) << m.err().Message();

    PostgreSQLArgs pg;
    pg.Enable = true;
    pg.Format = "namespace";
    pg.Table = "t";
    // A distinctive password, so finding it in the message could only mean that the connection
    // string leaked.
    pg.ConnectionString = "host=127.0.0.1 port=" + std::to_string(silent.Port()) + " password=pg-secret";
    PostgreSQLOptions pgOpts;
    pgOpts.timeout = std::chrono::seconds(2);
    auto p = NewPostgreSQLTarget("1", pg, pgOpts);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.err().Message().find("pg-secret"), std::string::npos) << p.err().Message();
}

}  // namespace
}  // namespace vorex::target
