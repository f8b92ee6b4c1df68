/*
 * Checks what the console target writes for a log entry. Most tests compare the text of entryText
 * with a fixed print time, covering missing fields, escaping and terminal colours; the others send
 * records through a target and capture standard output. The text depends on process-wide state,
 * namely the time zone, the terminal flag and the JSON switch, so the tests set up a UTCZone and a
 * logger scope before they format anything.
 */
#include "cmd/logger/target/console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex::logger::target::console {
namespace {

constexpr Time kPrinted = Time::FromUnix(1577836800 + 3 * 3600 + 4 * 60 + 5);  // 03:04:05 UTC 01/01/2020

// The local zone of the "Time:" line, fixed to UTC for the test's duration.
class UTCZone {
public:
    UTCZone() {
        // The value is copied into a string before setenv runs, because setenv may invalidate the
        // pointer getenv returned.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        // Tells an unset TZ from one set to an empty string; both leave `saved_` empty, yet the
        // destructor must unset the first and restore the second.
        had_ = std::getenv("TZ") != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library keeps its own zone data, so tzset makes it read TZ again, here and after
        // the restore.
        tzset();
    }
    ~UTCZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

log::Entry fullEntry() {
    log::Entry e;
    e.DeploymentID = "dep-1";
    e.Level = "ERROR";
    // Differs from kPrinted on purpose of the check: the "Time:" line shows 03:04:05, the time
    // passed to entryText, and not this midnight value.
    e.Time = "2020-01-01T00:00:00Z";
    e.API = log::API{"PutObject", log::Args{"photos", "a.jpg", {}}};
    e.RemoteHost = "10.0.0.1";
    e.RequestID = "16A1";
    e.UserAgent = "aws-cli/2";
    e.Trace = log::Trace{"boom",
                         {"cmd/object/put.cpp:42:vorex::putObject()", "cmd/api/handlers.cpp:7:vorex::h()"},
                         {{"disk", "/d1"}}};
    return e;
}

log::Entry systemEntry() {
    log::Entry e;
    e.Level = "ERROR";
    e.API = log::API{"SYSTEM", log::Args{}};
    e.Trace = log::Trace{"boom", {"cmd/x.cpp:1:vorex::f()"}, {}};
    return e;
}

TEST(ConsoleTarget, TextWithRequestInfoTagsAndDeploymentID) {
    UTCZone utc;
    LoggerTestPeer::Scope scope;
    // Frames are numbered downwards, so with two of them the first in Source gets 2 and the last
    // gets 1.
    EXPECT_EQ(entryText(fullEntry(), kPrinted),
              "\nAPI: PutObject(bucket=photos, object=a.jpg)"
              "\nTime: 03:04:05 UTC 01/01/2020"
              "\nDeploymentID: dep-1"
              "\nRequestID: 16A1"
              "\nRemoteHost: 10.0.0.1"
              "\nUserAgent: aws-cli/2"
              "\nError: boom"
              "\n       disk=/d1"
              "\n       2: cmd/object/put.cpp:42:vorex::putObject()"
              "\n       1: cmd/api/handlers.cpp:7:vorex::h()");
}

TEST(ConsoleTarget, TextWithoutRequestInfo) {
    UTCZone utc;
    LoggerTestPeer::Scope scope;
    EXPECT_EQ(
        entryText(systemEntry(), kPrinted),
        "\nAPI: SYSTEM()\nTime: 03:04:05 UTC 01/01/2020\nError: boom\n       1: cmd/x.cpp:1:vorex::f()");
}

TEST(ConsoleTarget, TextEdgeCases) {
    UTCZone utc;
    LoggerTestPeer::Scope scope;
    const std::string head = "\nTime: 03:04:05 UTC 01/01/2020\nError: boom";

    auto e = systemEntry();
    // The comma belongs to the object part: an empty bucket still leaves "(, object=o)", while an
    // empty object further down gives "(bucket=b)" with no comma.
    e.API = log::API{"GetObject", log::Args{"", "o", {}}};
    e.Trace->Source.clear();
    EXPECT_EQ(entryText(e, kPrinted),
              "\nAPI: GetObject(, object=o)" + head + "\n");  // no frames: empty last line

    e.API = log::API{"ListObjects", log::Args{"b", "", {}}};
    // A variable with an empty value is dropped from the line, so only "peer=n2" is printed.
    e.Trace->Variables = {{"empty", ""}, {"peer", "n2"}};
    EXPECT_EQ(entryText(e, kPrinted), "\nAPI: ListObjects(bucket=b)" + head + "\n       peer=n2\n");

    e.Trace->Variables = {{"empty", ""}};  // only empty values: the indent stays
    EXPECT_EQ(entryText(e, kPrinted), "\nAPI: ListObjects(bucket=b)" + head + "\n       \n");

    // Absent arguments print the same empty parentheses as arguments with nothing in them.
    e.API = log::API{"X", std::nullopt};
    e.Trace->Variables.clear();
    EXPECT_EQ(entryText(e, kPrinted), "\nAPI: X()" + head + "\n");
}

// Fields from outside input cannot start a line of their own or send the
// terminal escapes: every control character shows as an escape.
TEST(ConsoleTarget, ControlCharactersInFieldsAreEscaped) {
    UTCZone utc;
    LoggerTestPeer::Scope scope;
    log::Entry e;
    e.DeploymentID = "d\n1";
    // The line break inside the object name must come out as a backslash and an "n", which keeps
    // the forged "API:" text on the real API line. Escape (0x1b) and delete (0x7f) have no short
    // form and appear as \x1b and \x7f.
    e.API = log::API{"Put\rObject", log::Args{"b\tk", "a\nAPI: Forged(bucket=x)\x1b[2J\x7f", {}}};
    e.RemoteHost = "10.0.0.1\r\n";
    e.RequestID = "16A1\x01";
    e.UserAgent = "agent\nError: forged";
    e.Trace = log::Trace{"no such key a\nb", {"cmd/x.cpp:1:f()\n"}, {{"k\n", "v\x1f"}}};
    EXPECT_EQ(entryText(e, kPrinted),
              "\nAPI: Put\\rObject(bucket=b\\tk, object=a\\nAPI: Forged(bucket=x)\\x1b[2J\\x7f)"
              "\nTime: 03:04:05 UTC 01/01/2020"
              "\nDeploymentID: d\\n1"
              "\nRequestID: 16A1\\x01"
              "\nRemoteHost: 10.0.0.1\\r\\n"
              "\nUserAgent: agent\\nError: forged"
              "\nError: no such key a\\nb"
              "\n       k\\n=v\\x1f"
              "\n       1: cmd/x.cpp:1:f()\\n");
}

TEST(ConsoleTarget, MessageIsBoldRedOnATerminal) {
    UTCZone utc;
    LoggerTestPeer::Scope scope;
    LoggerTestPeer::setTerminal(true);
    // Bold and red are applied one around the other, hence two codes before the message and two
    // resets after it.
    EXPECT_NE(entryText(systemEntry(), kPrinted).find("\nError: \x1b[1m\x1b[31mboom\x1b[0m\x1b[0m\n"),
              std::string::npos);
}

TEST(ConsoleTarget, SendPrintsOneTextOrAJSONLine) {
    UTCZone utc;
    LoggerTestPeer::Scope scope;
    // The target takes its print time from this clock, so its output can be compared with
    // entryText at kPrinted.
    ManualClock clock(kPrinted);
    Target t(clock);
    {
        CaptureStdout cap;
        EXPECT_FALSE(t.Send(Record{systemEntry()}));
        EXPECT_EQ(cap.str(), entryText(systemEntry(), kPrinted) + "\n");
    }
    // The target already exists when JSON is switched on, so this also shows that the format is
    // chosen at each Send and not at construction.
    EnableJSON();
    {
        CaptureStdout cap;
        EXPECT_FALSE(t.Send(Record{systemEntry()}));
        EXPECT_EQ(cap.str(), log::ToJSON(systemEntry()) + "\n");
    }
}

TEST(ConsoleTarget, RefusesAuditEntries) {
    LoggerTestPeer::Scope scope;
    audit::Entry a;
    a.Version = "1";
    a.Time = "2020-01-01T00:00:00Z";
    // Capturing starts before Send so that the last check can prove a refused entry prints
    // nothing.
    CaptureStdout cap;
    Error err = New()->Send(Record{a});
    EXPECT_EQ(
        err.Message(),
        R"(Uexpected log entry structure audit.Entry{"version":"1","time":"2020-01-01T00:00:00Z","api":{}})");
    EXPECT_EQ(cap.str(), "");
}

}  // namespace
}  // namespace vorex::logger::target::console
