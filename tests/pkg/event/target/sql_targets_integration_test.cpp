// The behaviour the MySQL and PostgreSQL targets share, against each real
// server; the settings each kind reads on its own are in the kind's file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/event/target/common.h"
#include "pkg/event/target/mysql.h"
#include "pkg/event/target/postgresql.h"
#include "pkg/event/target/sql_servers.h"

namespace vorex::target {
namespace {

using testing::Rows;
using testing::sqlTestEvent;

// One of the two type arguments of the suite below. The test bodies reach the server, the factory
// and the expected values through TypeParam, so a member they use must exist under the same name
// in PostgreSQLKind as well.
struct MySQLKind {
    static constexpr const char* id = "1:mysql";
    // The tests put this name unquoted into SELECT and ORDER BY, where KEY would not parse in
    // MySQL because it is a reserved word.
    static constexpr const char* keyColumn = "key_name";
    // DATETIME holds whole seconds.
    static constexpr bool keepsFraction = false;
    // Written just as columns() builds its texts: name, space, data type, then " PRI" for a key
    // column, in table order. A change to the layout the target creates has to be repeated here.
    static inline const std::vector<std::string> keyLayout{"key_name varchar PRI", "value longtext"};
    static inline const std::vector<std::string> accessLayout{"event_time datetime", "event_data longtext"};

    static testing::MariaDBServer& db() { return testing::sharedMariaDB(); }
    static Result<std::shared_ptr<event::Target>> make(const std::string& format, const std::string& table) {
        MySQLArgs a;
        a.Enable = true;
        a.Format = format;
        a.Table = table;
        a.DSN = db().DSN();
        if (Error err = a.Validate()) return err;
        MySQLOptions opts;
        opts.timeout = std::chrono::seconds(5);
        auto t = NewMySQLTarget("1", a, opts);
        if (!t.ok()) return t.err();
        return std::shared_ptr<event::Target>(*t);
    }
    // DATABASE() works because Query selects the test database on each new connection. COLUMN_KEY
    // is empty for a column without an index, so the IF adds the space only together with a key
    // mark. DATA_TYPE leaves out the length, which gives "varchar" and not "varchar(n)". A failed
    // query yields an empty list, which matches neither layout.
    static std::vector<std::string> columns(const std::string& table) {
        auto rows = db().Query(
            "SELECT COLUMN_NAME, DATA_TYPE, IF(COLUMN_KEY = '', '', CONCAT(' ', COLUMN_KEY)) FROM "
            "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
            table + "' ORDER BY ORDINAL_POSITION");
        std::vector<std::string> out;
        for (const auto& r : rows.value_or(Rows{})) out.push_back(r[0] + " " + r[1] + r[2]);
        return out;
    }
    // %f prints six digits, so a whole second reads ".000000" and both kinds can be compared with
    // the same expected text.
    static std::string timeText(const std::string& column) {
        return "DATE_FORMAT(" + column + ", '%Y-%m-%d %H:%i:%s.%f')";
    }
};

struct PostgreSQLKind {
    static constexpr const char* id = "1:postgresql";
    static constexpr const char* keyColumn = "key";
    static constexpr bool keepsFraction = true;
    // The type names are the long forms that information_schema reports, such as "character
    // varying" for varchar.
    static inline const std::vector<std::string> keyLayout{"key character varying PRI", "value jsonb"};
    static inline const std::vector<std::string> accessLayout{"event_time timestamp with time zone",
                                                              "event_data jsonb"};

    static testing::PostgresServer& db() { return testing::sharedPostgres(); }
    // Connects by the separate fields, not by a connection string. The server's password contains
    // a space, a quote and a backslash, so the login works only if the target quotes the value
    // when it joins the fields.
    static Result<std::shared_ptr<event::Target>> make(const std::string& format, const std::string& table) {
        PostgreSQLArgs a;
        a.Enable = true;
        a.Format = format;
        a.Table = table;
        a.Host = *net::ParseHost("127.0.0.1");
        a.Port = std::to_string(db().Port());
        a.User = db().user;
        a.Password = db().password;
        a.Database = db().database;
        if (Error err = a.Validate()) return err;
        PostgreSQLOptions opts;
        opts.timeout = std::chrono::seconds(5);
        auto t = NewPostgreSQLTarget("1", a, opts);
        if (!t.ok()) return t.err();
        return std::shared_ptr<event::Target>(*t);
    }
    // The LEFT JOIN keeps columns that belong to no key; those have a null k.column_name and get
    // no mark. The mark is spelled " PRI" to match what MySQL reports. The table name is compared
    // as text, so it must be given in lower case, the form in which PostgreSQL stores an unquoted
    // name.
    static std::vector<std::string> columns(const std::string& table) {
        auto rows = db().Query(
            "SELECT c.column_name, c.data_type, CASE WHEN k.column_name IS NULL THEN '' ELSE ' PRI' END "
            "FROM information_schema.columns c LEFT JOIN information_schema.key_column_usage k "
            "ON k.table_name = c.table_name AND k.column_name = c.column_name "
            "WHERE c.table_name = '" +
            table + "' ORDER BY c.ordinal_position");
        std::vector<std::string> out;
        for (const auto& r : rows.value_or(Rows{})) out.push_back(r[0] + " " + r[1] + r[2]);
        return out;
    }
    // PostgreSQL shows a timestamp with time zone in the zone of the session. Converting to UTC
    // first makes the text independent of the server's setting, and US prints six digits like %f
    // in MySQL.
    static std::string timeText(const std::string& column) {
        return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";
    }
};

// Each test gets a new fixture, but the server and its tables last for the whole process. Tests
// therefore use table names of their own; a name shared by two tests would bring in the other's
// rows.
template <class Kind>
class SQLTarget : public ::testing::Test {
protected:
    // The first call for a kind sets its server up, which can take a while. A fatal failure here
    // makes GoogleTest leave out the test body, so the bodies can rely on a server that was set
    // up.
    void SetUp() override { ASSERT_TRUE(Kind::db().Ok()); }

    // Returns null after recording the failure, so callers assert on the pointer before they use
    // it.
    std::shared_ptr<event::Target> make(const std::string& format, const std::string& table) {
        auto t = Kind::make(format, table);
        EXPECT_TRUE(t.ok()) << t.err().Message();
        return t.ok() ? *t : nullptr;
    }
    // A failed query comes back as one row with one cell, so it can't be mistaken for an empty
    // table.
    Rows query(const std::string& sql) { return Kind::db().Query(sql).value_or(Rows{{"query failed"}}); }
    // The ETag of the one record a stored event value holds.
    static std::string etagOf(const std::string& value) {
        // The value is parsed, not compared as text, because jsonb does not keep the spacing and
        // key order it was given. Malformed JSON or a missing eTag throws, which GoogleTest
        // reports as a failure of the test.
        auto doc = nlohmann::json::parse(value);
        EXPECT_EQ(doc["Records"].size(), 1u) << value;
        return doc["Records"][0]["s3"]["object"]["eTag"].get<std::string>();
    }
};

using Kinds = ::testing::Types<MySQLKind, PostgreSQLKind>;
// Runs each TYPED_TEST below once per kind.
TYPED_TEST_SUITE(SQLTarget, Kinds);

// Follows a namespace table through insert, replace and delete, reading the whole table back after
// the changes.
TYPED_TEST(SQLTarget, NamespaceKeepsOneRowPerObject) {
    auto t = this->make("namespace", "ns_events");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ID().String(), TypeParam::id);
    // The table did not exist before, so this is the layout the target itself created.
    EXPECT_EQ(TypeParam::columns("ns_events"), TypeParam::keyLayout);
    const std::string key = TypeParam::keyColumn;
    // Queries anew on each call. The order by key is what makes r[0] and r[1] predictable:
    // "photos/a b/c.jpg" sorts before "photos/other".
    auto rows = [&] { return this->query("SELECT " + key + ", value FROM ns_events ORDER BY " + key); };

    // An Error converts to true when it holds a failure, so ASSERT_FALSE around Save demands
    // success.
    ASSERT_FALSE(
        t->Save(sqlTestEvent(event::ObjectCreatedPut, "a b/c.jpg", "2026-01-02T03:04:05Z", "first")));
    ASSERT_FALSE(
        t->Save(sqlTestEvent(event::ObjectCreatedPut, "a b/c.jpg", "2026-01-02T03:04:06Z", "second")));
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "other", "2026-01-02T03:04:06Z", "x")));
    auto r = rows();
    // Three saves, two objects: the second save replaced the first row.
    ASSERT_EQ(r.size(), 2u);
    // The key is the bucket and the object name with its escaping undone.
    EXPECT_EQ(r[0][0], "photos/a b/c.jpg");
    EXPECT_EQ(this->etagOf(r[0][1]), "second");

    // An access event replaces the row too.
    ASSERT_FALSE(
        t->Save(sqlTestEvent(event::ObjectAccessedGet, "a b/c.jpg", "2026-01-02T03:04:07Z", "read")));
    r = rows();
    EXPECT_EQ(this->etagOf(r[0][1]), "read");
    EXPECT_EQ(nlohmann::json::parse(r[0][1])["Records"][0]["eventName"], "s3:ObjectAccessed:Get");

    // A delete removes the row; deleting a missing row changes nothing.
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectRemovedDelete, "a b/c.jpg", "2026-01-02T03:04:08Z")));
    // No row has this key, and Save still has to report success.
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectRemovedDelete, "never-there", "2026-01-02T03:04:08Z")));
    r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "photos/other");

    // Values are parameters: quotes and statement separators stay text.
    const std::string object = "it's \"quoted\" \\ and; DROP TABLE ns_events; --";
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, object, "2026-01-02T03:04:05Z", "o'k")));
    r = rows();
    ASSERT_EQ(r.size(), 2u);
    // "photos/it's..." sorts before "photos/other", so the new row is the first one.
    EXPECT_EQ(r[0][0], "photos/" + object);
    EXPECT_EQ(this->etagOf(r[0][1]), "o'k");

    // A name whose escaping cannot be undone fails that event alone.
    auto bad = sqlTestEvent(event::ObjectCreatedPut, "x", "2026-01-02T03:04:05Z");
    // Set directly, because sqlTestEvent would escape the percent sign and so produce a key that
    // can be unescaped.
    bad.S3.Object.Key = "bad%zz";
    EXPECT_TRUE(t->Save(bad));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_FALSE(t->Send("any key"));
    EXPECT_FALSE(t->Close());
}

// All three good events concern the same object, and the delete adds a row like the others instead
// of removing one.
TYPED_TEST(SQLTarget, AccessAddsARowPerEventWithItsTime) {
    auto t = this->make("access", "access_events");
    ASSERT_TRUE(t);
    EXPECT_EQ(TypeParam::columns("access_events"), TypeParam::accessLayout);
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:05Z", "put")));
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:06.75Z", "put again")));
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectRemovedDelete, "a", "2026-12-31T23:59:59Z", "gone")));
    // A time that does not read fails that delivery and writes nothing.
    for (std::string when :
         {"2026-01-02 03:04:05", "2026-01-02T03:04:05+01:00", "2026-02-30T00:00:00Z", ""}) {
        // The four texts have a space for the "T", an offset in place of "Z", a day that February
        // lacks, and nothing at all.
        Error err = t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", when));
        ASSERT_TRUE(err) << when;
        EXPECT_EQ(err.Message(), "cannot parse event time " + quote(when));
    }
    auto r = this->query("SELECT " + TypeParam::timeText("event_time") +
                         ", event_data FROM access_events ORDER BY event_time");
    // Three rows for seven saves: the four failed ones left nothing behind. The good times ascend,
    // so the order by time is also the order of saving.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0][0], "2026-01-02 03:04:05.000000");
    EXPECT_EQ(this->etagOf(r[0][1]), "put");
    // Without fractions, 06.75 has to be cut to 06; rounding would store 07.
    EXPECT_EQ(r[1][0],
              TypeParam::keepsFraction ? "2026-01-02 03:04:06.750000" : "2026-01-02 03:04:06.000000");
    EXPECT_EQ(this->etagOf(r[1][1]), "put again");
    EXPECT_EQ(r[2][0], "2026-12-31 23:59:59.000000");
    EXPECT_EQ(this->etagOf(r[2][1]), "gone");
    EXPECT_FALSE(t->Close());
    // A closed target must refuse the event with an error.
    EXPECT_TRUE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:05Z")));
}

TYPED_TEST(SQLTarget, AMissingTableTakesTheFormatsLayout) {
    // An empty or unrecognised format gets the key layout and writes nothing;
    // the format's letter case does not matter.
    struct {
        std::string format, table;
        // A reference to the kind's static list, which outlives the table of cases.
        const std::vector<std::string>& layout;
        size_t rowsAfterSave;
    } cases[] = {
        {"access", "t_access", TypeParam::accessLayout, 1},
        {"namespace", "t_namespace", TypeParam::keyLayout, 1},
        {"Namespace", "t_folded", TypeParam::keyLayout, 1},
        {"ACCESS", "t_folded_access", TypeParam::accessLayout, 1},
        {"", "t_empty", TypeParam::keyLayout, 0},
    };
    for (const auto& c : cases) {
        auto t = this->make(c.format, c.table);
        ASSERT_TRUE(t) << c.format;
        EXPECT_EQ(TypeParam::columns(c.table), c.layout) << c.format;
        // Save reports success for the empty format too; only the row count of 0 shows that
        // nothing was stored.
        EXPECT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:05Z"))) << c.format;
        EXPECT_EQ(this->query("SELECT * FROM " + c.table).size(), c.rowsAfterSave) << c.format;
        EXPECT_FALSE(t->Close());
    }
    // An existing table is used as it is.
    ASSERT_TRUE(this->make("namespace", "t_namespace"));
    // The row saved in the loop is still there, so making a second target did not recreate the
    // table.
    EXPECT_EQ(this->query("SELECT * FROM t_namespace").size(), 1u);
    // A table name that is not an identifier never reaches the server.
    auto injected = TypeParam::make("namespace", "x; DROP TABLE t_namespace");
    // Made through TypeParam, since the fixture's make would record the expected error as a test
    // failure.
    ASSERT_FALSE(injected.ok());
    EXPECT_EQ(injected.err().Message(), "invalid table name");
    // The table named in the injected text still exists with its layout.
    EXPECT_EQ(TypeParam::columns("t_namespace"), TypeParam::keyLayout);
}

// The same target object is used before, during and after the outage. Start reuses the folder and
// the port, so the stored rows survive and the target's address stays valid.
TYPED_TEST(SQLTarget, WritesAgainOnceTheServerIsBack) {
    auto& db = TypeParam::db();
    auto t = this->make("access", "t_restart");
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:05Z", "before")));

    // Returns once the process has ended, so the next Save meets a server that is really down.
    db.Stop();
    // With no queue the event is lost, and Save says so with the database's
    // own error, never errTargetNotConnected.
    Error down = t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:06Z", "during"));
    ASSERT_TRUE(down);
    EXPECT_NE(down, errTargetNotConnected);
    // The error text must not carry the password used to connect.
    EXPECT_EQ(down.Message().find(db.password), std::string::npos) << down.Message();

    // The server is shared by the whole process, so a test that stops it has to start it again.
    ASSERT_TRUE(db.Start());
    // The pooled connection died with the server; a new one is made.
    ASSERT_FALSE(t->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:07Z", "after")));
    auto r = this->query("SELECT event_data FROM t_restart ORDER BY event_time");
    // The event saved during the outage is absent: it was not kept for a later attempt.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(this->etagOf(r[0][0]), "before");
    EXPECT_EQ(this->etagOf(r[1][0]), "after");
}

}  // namespace
}  // namespace vorex::target
