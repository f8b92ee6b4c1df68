/*
 * Checks how the PostgreSQL target combines its connection string with its separate fields, using
 * the shared test server. Construction connects, so wrong settings already fail in
 * NewPostgreSQLTarget, before any event is saved.
 */
#include "pkg/event/target/postgresql.h"

#include <gtest/gtest.h>

#include "pkg/event/target/sql_servers.h"

namespace vorex::target {
namespace {

using testing::sharedPostgres;
using testing::sqlTestEvent;

TEST(PostgreSQLTarget, ConnectionSettings) {
    auto& db = sharedPostgres();
    ASSERT_TRUE(db.Ok());
    auto fields = [&](const std::string& table) {
        PostgreSQLArgs a;
        a.Enable = true;
        a.Format = "namespace";
        a.Table = table;
        a.Host = *net::ParseHost("127.0.0.1");
        a.Port = std::to_string(db.Port());
        a.User = db.user;
        a.Password = db.password;
        a.Database = db.database;
        return a;
    };
    // A connection string alone, used as written (its password quoted).
    PostgreSQLArgs conn;
    conn.Enable = true;
    conn.Format = "namespace";
    conn.Table = "t_connstring";
    // Once C++ has taken its own escapes, the string holds 'p w\'x\\y', which libpq reads as p
    // w'x\y. Without the quotes the space would end the password.
    conn.ConnectionString = "host=127.0.0.1 port=" + std::to_string(db.Port()) + " user=" + db.user +
                            " password='p w\\'x\\\\y' dbname=" + db.database + " sslmode=disable";
    ASSERT_FALSE(conn.Validate());
    auto t = NewPostgreSQLTarget("1", conn);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:05Z")));
    EXPECT_EQ(db.Query("SELECT key FROM t_connstring"), (testing::Rows{{"photos/a"}}));

    // A port given with the host serves when Port is empty.
    PostgreSQLArgs hostPort = fields("t_hostport");
    hostPort.Host = *net::ParseHost("127.0.0.1:" + std::to_string(db.Port()));
    hostPort.Port.clear();
    // The string and the fields are used together here: it adds the SSL mode, and the fields
    // supply the rest.
    hostPort.ConnectionString = "sslmode=disable";
    EXPECT_TRUE(NewPostgreSQLTarget("1", hostPort).ok());

    // A wrong password fails without showing the password; a field cannot
    // add a pair of its own to the connection string.
    PostgreSQLArgs wrong = fields("t_wrong");
    // Put in unquoted, this value would split at the space into a second password pair.
    wrong.Password = "bad password=secret-pw";
    auto denied = NewPostgreSQLTarget("1", wrong);
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.err().Message().find("password authentication failed"), std::string::npos)
        << denied.err().Message();
    EXPECT_EQ(denied.err().Message().find("secret-pw"), std::string::npos);
    PostgreSQLArgs injected = fields("t_wrong");
    // Unquoted, this would end in a user pair naming the valid account and could log in. Taken as
    // one value, it is the name of a user that does not exist.
    injected.User = "nobody dbname=postgres user=" + db.user;
    EXPECT_FALSE(NewPostgreSQLTarget("1", injected).ok());
    PostgreSQLArgs noDB = fields("t_wrong");
    noDB.Database = "no_such_db";
    EXPECT_FALSE(NewPostgreSQLTarget("1", noDB).ok());
}

}  // namespace
}  // namespace vorex::target
