// Console messages: the three presentations, the fatal banner and the exit.
#include <gtest/gtest.h>

#include <optional>

#include "base/clock.h"
#include "cmd/logger/color.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex::logger {
namespace {

// The second argument is in nanoseconds: 5000000 of them are 5 ms, so JSON output shows ".005Z"
// with the trailing zeros dropped.
constexpr Time kNow = Time::FromUnix(1577836800, 5000000);  // 2020-01-01T00:00:00.005Z

// scope has to stay the first member. It saves the logger's clock pointer before the constructor
// body installs this one, and its destructor puts the saved pointer back, so the logger does not
// keep the address of a clock that is gone.
struct Console {
    LoggerTestPeer::Scope scope;
    ManualClock clock{kNow};
    Console() { LoggerTestPeer::setClock(clock); }
};

// Runs fn with standard output captured: the output and the exit code, if any.
struct Outcome {
    std::string out;
    std::optional<int> exitCode;
};
// FatalExit stands in for the end of the process: it unwinds out of fn, and its code is kept. cap
// lives outside the try block so that text printed before the throw can still be read. Other
// exceptions pass through to the test, and exitCode stays empty when fn returns normally.
template <class F>
Outcome capture(F fn) {
    Outcome o;
    CaptureStdout cap;
    try {
        fn();
    } catch (const FatalExit& e) {
        o.exitCode = e.code;
    }
    o.out = cap.str();
    return o;
}

TEST(Info, ThreePresentations) {
    Console c;
    EXPECT_EQ(capture([] { Info("listening on %s, %d%% ready", ":9000", 100); }).out,
              "listening on :9000, 100% ready\n");
    // With no arguments to fill in, a lone percent sign is printed as it stands.
    EXPECT_EQ(capture([] { Info("100% literal without arguments"); }).out,
              "100% literal without arguments\n");
    EnableQuiet();
    EXPECT_EQ(capture([] { Info("quiet %d", 1); }).out, "quiet 1\n");
    EnableJSON();
    EXPECT_EQ(capture([] { Info("\x1b[1mbold\x1b[0m <%d>", 2); }).out,
              R"({"level":"INFO","time":"2020-01-01T00:00:00.005Z","message":"bold \u003c2\u003e\n"})"
              "\n");
}

// The format is the program's; a text filled into it cannot add a line.
TEST(Info, ControlCharactersInArgumentsAreEscaped) {
    Console c;
    // The newline inside the argument comes out as two characters, a backslash and an n, so the
    // output stays on one line.
    EXPECT_EQ(capture([] { Info("Unable to connect to %s: %v", "d1\nforged line", 3); }).out,
              "Unable to connect to d1\\nforged line: 3\n");
    // The format's own newline survives, while the escape byte in the argument is spelled out as
    // the four characters \x1b.
    EXPECT_EQ(capture([] { Info("two\nlines %s", "a\x1b[2Jb"); }).out, "two\nlines a\\x1b[2Jb\n");
}

TEST(StartupMessage, PrettyOnly) {
    Console c;
    EXPECT_EQ(capture([] { StartupMessage("Endpoint: %s", "http://127.0.0.1:9000"); }).out,
              "Endpoint: http://127.0.0.1:9000\n");
    EnableQuiet();
    EXPECT_EQ(capture([] { StartupMessage("Endpoint"); }).out, "");
    EnableJSON();
    EXPECT_EQ(capture([] { StartupMessage("Endpoint"); }).out, "");
}

TEST(EnableJSON, AlsoTurnsOnQuiet) {
    Console c;
    EXPECT_FALSE(IsQuiet());
    EnableJSON();
    EXPECT_TRUE(IsJSON());
    EXPECT_TRUE(IsQuiet());
}

TEST(Fatal, PrettyBannerStopsAtTheFirstEmptyLineAndExits1) {
    Console c;
    // An empty format makes the error's own text the message. "third" is lost because it follows
    // the empty line.
    auto o = capture([] { Fatal(Error::New("first\n\nthird"), ""); });
    EXPECT_EQ(o.out, "ERROR first\n");
    EXPECT_EQ(o.exitCode, 1);

    // Later lines are indented by six blanks, the width of "ERROR ", so that they line up under
    // the first.
    o = capture([] { Fatal(Error::New("one\ntwo"), ""); });
    EXPECT_EQ(o.out, "ERROR one\n      two\n");
    EXPECT_EQ(o.exitCode, 1);

    EnableQuiet();  // quiet prints the fatal message like pretty
    o = capture([] { Fatal(Error::New("q"), ""); });
    EXPECT_EQ(o.out, "ERROR q\n");
    EXPECT_EQ(o.exitCode, 1);
}

TEST(Fatal, BannerOnATerminalIsPaintedAndSteppedOver) {
    Console c;
    LoggerTestPeer::setTerminal(true);
    auto o = capture([] { Fatal(Error::New("one\ntwo"), ""); });
    // The literals are split because a hex escape takes in every hex digit that follows: "\x1b7"
    // would be read as one number. ESC 7 saves the cursor position, ESC 8 restores it, and ESC [6C
    // moves six columns right, past the banner.
    const std::string save =
                          "\x1b"
                          "7",
                      restore =
                          "\x1b"
                          "8",
                      right = "\x1b[6C";
    // Background, white and bold are applied one inside the other, which gives three opening
    // sequences and three resets. The last blank is not painted.
    const std::string banner = "\x1b[41m\x1b[37m\x1b[1mERROR\x1b[0m\x1b[0m\x1b[0m ";
    // Five painted blanks and a plain one take the same six columns as "ERROR ".
    const std::string empty = "\x1b[41m     \x1b[0m ";
    // Each line paints its banner from the saved position, returns there, steps six columns right
    // and then writes its text.
    EXPECT_EQ(o.out, save + banner + restore + right + "one\n" + save + empty + restore + right + "two\n");
    EXPECT_EQ(o.exitCode, 1);
}

TEST(Fatal, FormatGoesThroughTheUIErrorFormatter) {
    Console c;
    // The formatter receives the intro with its arguments already filled in, and what it returns
    // becomes the whole message. Console's scope puts the earlier formatter back afterwards.
    RegisterUIError([](const std::string& intro, const Error& err, bool json) {
        return intro + "|" + err.Message() + "|" + (json ? "json" : "text");
    });
    auto o = capture([] { Fatal(Error::New("cause"), "Unable to start %s on %d", "server", 9000); });
    EXPECT_EQ(o.out, "ERROR Unable to start server on 9000|cause|text\n");
    EXPECT_EQ(o.exitCode, 1);
    // The formatter's text prints unchanged: its percent signs are characters.
    RegisterUIError([](const std::string&, const Error&, bool) { return std::string("100% %d"); });
    EXPECT_EQ(capture([] { Fatal(Error::New("x"), "intro"); }).out, "ERROR 100% %d\n");
}

TEST(Fatal, JSONLineNamesTheCaller) {
    Console c;
    EnableJSON();
    RegisterUIError([](const std::string& intro, const Error& err, bool json) {
        return intro + ": " + err.Message() + (json ? " (json)" : "");
    });
    // The expected frame is computed as this line plus one, so the Fatal call must stay directly
    // below.
    auto loc = std::source_location::current();
    auto o = capture([] { Fatal(Error::New("bad <port>"), "Unable to listen"); });
    EXPECT_EQ(o.exitCode, 1);
    // Fatal is called inside a lambda, so the frame names the lambda within TestBody, with its
    // angle brackets escaped as in any other JSON text. The source list has one frame because the
    // scope turns stack walking off.
    std::string frame = "tests/cmd/logger/console_test.cpp:" + std::to_string(loc.line() + 1) +
                        ":vorex::logger::{anonymous}::Fatal_JSONLineNamesTheCaller_Test::TestBody()::"
                        "\\u003clambda()\\u003e()";
    // The second literal needs the x delimiter: its text contains a closing parenthesis followed
    // by a quote, after "(json", which would end a plain raw string early.
    EXPECT_EQ(o.out, R"({"level":"FATAL","time":"2020-01-01T00:00:00.005Z","error":{"message":)"
                     R"x("Unable to listen: bad \u003cport\u003e (json)","source":[")x" +
                         frame + "\"]}}\n");
}

TEST(FatalIf, NothingWithoutAnError) {
    Console c;
    // An empty Error means success: nothing is printed and the exit hook is not reached.
    auto o = capture([] { FatalIf(Error(), "Unable to %s", "x"); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.exitCode, std::nullopt);
    o = capture([] { FatalIf(Error::New("e"), ""); });
    EXPECT_EQ(o.out, "ERROR e\n");
    EXPECT_EQ(o.exitCode, 1);
}

TEST(FatalDeathTest, EndsTheProcessWithCode1) {
    // No Console here, so the throwing hook is not installed and the process really has to exit.
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Fatal(Error::New("gone"), ""), ::testing::ExitedWithCode(1), "");
}

TEST(StripANSI, RemovesColourSequences) {
    EXPECT_EQ(StripANSI("\x1b[1;31mred\x1b[0m plain \x1b[4m"), "red plain ");
    EXPECT_EQ(StripANSI("no escape"), "no escape");
    // A sequence cut off before its final letter is not recognised and stays in the text.
    EXPECT_EQ(StripANSI("dangling \x1b[1"), "dangling \x1b[1");
}

TEST(Colors, PlainWithoutATerminal) {
    LoggerTestPeer::Scope scope;
    EXPECT_EQ(ColorBold("x"), "x");
    EXPECT_EQ(Banner(), "ERROR ");
    EXPECT_EQ(EmptyBanner(), "      ");
    // bannerWidth counts visible columns, the five letters and the blank, and must agree with both
    // banners above.
    EXPECT_EQ(bannerWidth, 6);
    LoggerTestPeer::setTerminal(true);
    EXPECT_EQ(ColorRed("x"), "\x1b[31mx\x1b[0m");
    EXPECT_EQ(Colorize({30, 43}, "x"), "\x1b[30;43mx\x1b[0m");
}

}  // namespace
}  // namespace vorex::logger
