/*
 * Checks how the MySQL target picks its connection settings, against a running MariaDB. One set of
 * separate fields is shown to work by saving an event and reading its row back; the later cases
 * copy that set and change a few values, so each result comes from those changes. They cover a DSN
 * taking precedence, a wrong password, an unknown database and a DSN with an unsupported protocol.
 */
#include "pkg/event/target/mysql.h"

#include <gtest/gtest.h>

#include "pkg/event/target/sql_servers.h"

namespace vorex::target {
namespace {

using testing::sharedMariaDB;
using testing::sqlTestEvent;

TEST(MySQLTarget, ConnectionSettings) {
    auto& db = sharedMariaDB();
    ASSERT_TRUE(db.Ok());
    // Without a DSN the five fields make the connection.
    MySQLArgs fields;
    fields.Enable = true;
    fields.Format = "namespace";
    fields.Table = "t_fields";
    fields.Host = *net::ParseURL("127.0.0.1");
    fields.Port = std::to_string(db.Port());
    fields.User = db.user;
    fields.Password = db.password;
    fields.Database = db.database;
    ASSERT_FALSE(fields.Validate());
    auto t = NewMySQLTarget("1", fields);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    ASSERT_FALSE((*t)->Save(sqlTestEvent(event::ObjectCreatedPut, "a", "2026-01-02T03:04:05Z")));
    // Comparing the whole result also shows that the single save left exactly one row, keyed by
    // bucket and object.
    EXPECT_EQ(db.Query("SELECT key_name FROM t_fields"), (testing::Rows{{"photos/a"}}));

    // With a DSN they are not looked at.
    MySQLArgs both = fields;
    both.DSN = db.DSN();
    // These three values could not connect by themselves, so success means that only the DSN was
    // used.
    both.Port = "1";
    both.User = "nobody";
    both.Database = "nothing";
    EXPECT_TRUE(NewMySQLTarget("1", both).ok());

    // Failures of connecting name no password.
    MySQLArgs wrong = fields;
    wrong.Password = "not-the-password";
    auto denied = NewMySQLTarget("1", wrong);
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.err().Message().find("Access denied"), std::string::npos) << denied.err().Message();
    // The server's reason is kept in the message, but the password tried must not appear in it.
    EXPECT_EQ(denied.err().Message().find("not-the-password"), std::string::npos);
    MySQLArgs noDB = fields;
    noDB.Database = "no_such_db";
    EXPECT_FALSE(NewMySQLTarget("1", noDB).ok());
    MySQLArgs badProtocol = fields;
    // The target is refused over the DSN's text, with the protocol named in the error, although
    // the separate fields are still valid.
    badProtocol.DSN = "u:p@udp(127.0.0.1:1)/d";
    EXPECT_EQ(NewMySQLTarget("1", badProtocol).err().Message(),
              "invalid data source name: unsupported network protocol \"udp\"");
}

}  // namespace
}  // namespace vorex::target
