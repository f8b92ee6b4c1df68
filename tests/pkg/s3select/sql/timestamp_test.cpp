/*
 * Checks reading SQL timestamp texts into an instant plus a zone offset, and writing them back in
 * the shortest form that fits. Accepted texts go through the parser, the formatter and the parser
 * again, so the two must agree with each other as well as with the tables. Refused texts must fail
 * with an error that names them, and a last table feeds the formatter directly from wall clock
 * times.
 */
#include "pkg/s3select/sql/timestamp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace vorex::sql {
namespace {

// Here `at` is the instant in UTC and `offset` the zone's seconds east of it: 10:30 at +05:30 is
// 05:00 UTC with offset 5*3600 + 30*60 = 19800. An hour of one digit is accepted but written with
// two, trailing zeros of a fraction are dropped, and a tenth fraction digit is read but not kept.
TEST(Timestamp, ParsesAndFormatsEveryForm) {
    const struct {
        std::string text;
        Time at;
        int32_t offset;
        std::string formatted;
    } cases[] = {
        {"2019T", Time::Date(2019, 1, 1), 0, "2019T"},
        {"2019-03T", Time::Date(2019, 3, 1), 0, "2019-03T"},
        {"2019-03-02T", Time::Date(2019, 3, 2), 0, "2019-03-02T"},
        {"2019-03-02T10:30Z", Time::Date(2019, 3, 2, 10, 30), 0, "2019-03-02T10:30Z"},
        {"2019-03-02T9:30Z", Time::Date(2019, 3, 2, 9, 30), 0, "2019-03-02T09:30Z"},
        {"2019-03-02T10:30:00+05:30", Time::Date(2019, 3, 2, 5, 0), 19800, "2019-03-02T10:30+05:30"},
        {"2019-01-01T00:00+01:00", Time::Date(2018, 12, 31, 23, 0), 3600, "2019-01-01T00:00+01:00"},
        {"2019-03-02T10:30:15Z", Time::Date(2019, 3, 2, 10, 30, 15), 0, "2019-03-02T10:30:15Z"},
        {"2019-03-02T10:30:15.250Z", Time::Date(2019, 3, 2, 10, 30, 15, 250000000), 0, "2019-03-02T10:30:15.25Z"},
        {"2019-03-02T10:30:15.1234567891Z", Time::Date(2019, 3, 2, 10, 30, 15, 123456789), 0,
         "2019-03-02T10:30:15.123456789Z"},
        {"2019-03-02T10:30:15.000000001-08:00", Time::Date(2019, 3, 2, 18, 30, 15, 1), -28800,
         "2019-03-02T10:30:15.000000001-08:00"},
        {"2019-03-02T23:59:59.5-00:30", Time::Date(2019, 3, 3, 0, 29, 59, 500000000), -1800,
         "2019-03-02T23:59:59.5-00:30"},
        // Shortest form judged on the wall clock: midnight UTC on the first is a date form.
        {"2019-01-01T00:00:00.000Z", Time::Date(2019, 1, 1), 0, "2019T"},
        {"2019-06-01T00:00Z", Time::Date(2019, 6, 1), 0, "2019-06T"},
        {"2019-06-01T00:00-00:00", Time::Date(2019, 6, 1), 0, "2019-06T"},
        {"2020-02-29T", Time::Date(2020, 2, 29), 0, "2020-02-29T"},
        {"2000-02-29T", Time::Date(2000, 2, 29), 0, "2000-02-29T"},
        {"0001T", Time::Date(1, 1, 1), 0, "0001T"},
        {"9999-12-31T23:59:59Z", Time::Date(9999, 12, 31, 23, 59, 59), 0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseSQLTimestamp(c.text);
        ASSERT_TRUE(t.ok()) << t.err().Message();
        // Instant and offset are checked apart, since the same instant in another zone would
        // format differently.
        EXPECT_EQ(t->At, c.at);
        EXPECT_EQ(t->Offset, c.offset);
        std::string text = FormatSQLTimestamp(*t);
        EXPECT_EQ(text, c.formatted);
        // What formatting wrote parses back to the same instant and zone.
        auto back = parseSQLTimestamp(text);
        ASSERT_TRUE(back.ok()) << back.err().Message();
        EXPECT_EQ(*back, *t);
    }
}

// The leap year cases follow the Gregorian rule: 1900 is divisible by 100 but not by 400, so it
// has no 29 February, while 2000 in the table above has one.
TEST(Timestamp, RefusesOtherTexts) {
    const char* const cases[] = {
        "",
        "2019",
        "19T",
        "20190T",
        "2019-3-02T",                 // the month needs two digits
        "2019-03-2T",
        "2019-02-30T",                // no such day
        "2019-02-29T",
        "1900-02-29T",
        "2019-13T",
        "2019-00T",
        "2019-03-00T",
        "2019-03-02T24:00Z",
        "2019-03-02T10:60Z",
        "2019-03-02T10:30:60Z",
        "2019-03-02T123:30Z",
        "2019-03-02T10:3Z",
        "2019-03-02T10:30",           // a clock needs a zone
        "2019-03-02T10:30:15",
        "2019-03-02T10:30z",
        "2019-03-02T10:30+0530",
        "2019-03-02T10:30+5:30",
        "2019-03-02T10:30+24:00",
        "2019-03-02T10:30:15.Z",
        "2019-03-02T10:30.5Z",
        "2019-03-02t",
        " 2019T",
        "2019T ",
        "2019-03-02T10:30ZZ",
        "+2019T",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto t = parseSQLTimestamp(text);
        // Must stop the test here on failure, because the lines below read the error, which a
        // successful result does not have.
        ASSERT_FALSE(t.ok());
        // The error of the last form, naming the text and that form.
        EXPECT_NE(t.err().Message().find(quote(text)), std::string::npos) << t.err().Message();
        EXPECT_NE(t.err().Message().find("YYYY-MM-DDThh:mm:ss.fffTZD"), std::string::npos) << t.err().Message();
    }
}

// The time given is what a clock in the zone shows, not UTC. Midnight on 1 January shortens to
// "2019T" only at offset 0; at 3600 the clock and zone are written out, as the date forms carry no
// zone. The offset -34200 is -(9*3600 + 30*60), hence "-09:30".
TEST(Timestamp, FormatsFromTheWallClock) {
    const struct {
        Time wall;
        int32_t offset;
        std::string text;
    } cases[] = {
        {Time::Date(2019, 1, 1), 0, "2019T"},
        {Time::Date(2019, 1, 1), 3600, "2019-01-01T00:00+01:00"},
        {Time::Date(2019, 1, 1), -34200, "2019-01-01T00:00-09:30"},
        {Time::Date(2019, 2, 1), 0, "2019-02T"},
        {Time::Date(2019, 1, 2), 0, "2019-01-02T"},
        {Time::Date(2019, 1, 1, 0, 1), 0, "2019-01-01T00:01Z"},
        {Time::Date(2019, 1, 1, 0, 0, 1), 0, "2019-01-01T00:00:01Z"},
        {Time::Date(2019, 1, 1, 0, 0, 0, 100), 0, "2019-01-01T00:00:00.0000001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Timestamp t = Timestamp::FromWall(c.wall, c.offset);
        // Going from wall clock to instant and back has to cancel the offset exactly.
        EXPECT_EQ(t.Wall(), c.wall);
        EXPECT_EQ(FormatSQLTimestamp(t), c.text);
    }
}

}  // namespace
}  // namespace vorex::sql
