// The console printer and the message formatter.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/error.h"
#include "console/console.h"
#include "console/format.h"

namespace vorex::console {
namespace {

// Formatting follows the conventions of Go's fmt, where mistakes do not fail but show up in the
// text. A wrong type gives "%!d(string=x)", an absent argument "%!s(MISSING)", and leftover
// arguments are listed at the end with their types.
TEST(Sprintf, Verbs) {
    struct Case {
        std::string got;
        const char* want;
    };
    // In the width case, %5s pads on the left, %-5s on the right, %05d fills with zeros and %.2s
    // cuts "abc" to "ab". For doubles, %v keeps 100000 plain but turns to an exponent at 1e+06.
    // The largest uint64_t checks that unsigned values are not printed as negative.
    const Case cases[] = {
        {Sprintf("%s and %v", {"a", 5}), "a and 5"},
        {Sprintf("%d%%", {42}), "42%"},
        {Sprintf("%q", {"a\"b\n"}), "\"a\\\"b\\n\""},
        {Sprintf("%t %v", {true, false}), "true false"},
        {Sprintf("%x %X %o %b", {255, 255, 8, 5}), "ff FF 10 101"},
        {Sprintf("%x", {"hi"}), "6869"},
        {Sprintf("[%5s|%-5s|%05d|%+d|%.2s]", {"ab", "ab", 42, 3, "abc"}), "[   ab|ab   |00042|+3|ab]"},
        {Sprintf("%v %v %v %v", {1.5, 1e6, 100000.0, 0.0001}), "1.5 1e+06 100000 0.0001"},
        {Sprintf("%.2f %e", {3.14159, 1234.5}), "3.14 1.234500e+03"},
        {Sprintf("%v", {uint64_t(18446744073709551615ull)}), "18446744073709551615"},
        {Sprintf("%d", {"x"}), "%!d(string=x)"},
        {Sprintf("%s %s", {"a"}), "a %!s(MISSING)"},
        {Sprintf("%s", {"a", 1, "b"}), "a%!(EXTRA int=1, string=b)"},
        {Sprintf("100%", {}), "100%!(NOVERB)"},
        {Sprintf("%v", {Error::New("boom")}), "boom"},
        {Sprintf("%c%q", {65, 66}), "A'B'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A printer writing into two strings, with the terminal flag chosen per stream. The streams are
// declared before the printer because it is given their addresses and must not outlive them.
struct Capture {
    std::ostringstream out, err;
    Printer printer;
    Capture(bool outTerm, bool errTerm) : printer(Streams{&out, outTerm, &err, errTerm, "vorex"}) {}
    // The span points into the initializer list's array, which lives until the caller's statement
    // ends, so the arguments are valid during this call.
    void print(std::string_view kind, std::string_view format, std::initializer_list<FormatArg> args) {
        printer.Printf(kind, ColorOf(kind), format, std::span<const FormatArg>(args.begin(), args.size()));
    }
};

TEST(ConsolePrinter, KindsStreamsAndColours) {
    struct Case {
        const char* kind;
        const char* format;
        std::vector<std::string> args;
        bool terminal;
        const char* out;
        const char* err;
    };
    // Info, Debug and Error print nothing without arguments, whereas Print writes the format as it
    // stands, so "100% as is" is not parsed for verbs. On a terminal the name prefix and the
    // message are coloured separately, each with its own reset. An unknown kind goes to standard
    // output without prefix or colour.
    const Case cases[] = {
        {"Info", "up on %s", {":9000"}, false, "vorex: up on :9000", ""},
        {"Info", "up on %s", {":9000"}, true, "\x1b[32;1mvorex: \x1b[0m\x1b[32;1mup on :9000\x1b[0m", ""},
        {"Info", "no args", {}, true, "", ""},
        {"Debug", "no args", {}, false, "", ""},
        {"Debug", "d=%s", {"1"}, false, "", "vorex: <DEBUG> d=1"},
        {"Debug", "d=%s", {"1"}, true, "", "\x1b[37;2;3mvorex: <DEBUG> \x1b[0m\x1b[37;2;3md=1\x1b[0m"},
        {"Error", "bad %s", {"x"}, false, "", "vorex: <ERROR> bad x"},
        {"Fatal", "bad %s", {"x"}, true, "", "\x1b[31;3;1mvorex: <ERROR> \x1b[0m\x1b[31;3;1mbad x\x1b[0m"},
        {"Error", "none", {}, true, "", ""},
        {"Print", "100% as is", {}, true, "100% as is", ""},
        {"Print", "%s!", {"hi"}, true, "hi!", ""},
        {"PrintB", "%s", {"blue"}, true, "\x1b[34;1mblue\x1b[0m", ""},
        {"PrintC", "%s", {"green"}, false, "green", ""},
        {"Other", "x%s", {"y"}, true, "xy", ""},
    };
    for (const auto& c : cases) {
        Capture cap(c.terminal, c.terminal);
        std::vector<FormatArg> args(c.args.begin(), c.args.end());
        cap.printer.Printf(c.kind, ColorOf(c.kind), c.format, args);
        // Both streams are compared, so text sent to the wrong one fails as well.
        EXPECT_EQ(cap.out.str(), c.out) << c.kind << " " << c.format;
        EXPECT_EQ(cap.err.str(), c.err) << c.kind << " " << c.format;
    }
}

TEST(ConsolePrinter, ColourFollowsEachStreamsTerminal) {
    Capture cap(/*outTerm=*/false, /*errTerm=*/true);
    cap.print("Info", "%s", {"plain"});
    cap.print("Error", "%s", {"coloured"});
    cap.print("PrintB", "%s", {"plain too"});
    // The two texts run together because the printer adds no newline of its own.
    EXPECT_EQ(cap.out.str(), "vorex: plainplain too");
    EXPECT_EQ(cap.err.str(), "\x1b[33;3mvorex: <ERROR> \x1b[0m\x1b[33;3mcoloured\x1b[0m");
}

TEST(ConsolePrinter, PrintsNeverInterleave) {
    Capture cap(false, false);
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied, since the loop changes t while threads run; the shared
        // printer is taken by reference.
        threads.emplace_back([&cap, t] {
            // Each thread repeats its own letter, 'a' to 'h', so a line mixed from two prints
            // contains two different letters.
            std::string line(64, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Alternate streams so the switch to standard error is exercised too.
                cap.print(i % 2 ? "Error" : "Print", "%s\n", {line});
            }
        });
    }
    // The strings may be read only after all writers have finished.
    for (auto& th : threads) th.join();
    size_t lines = 0;
    for (auto* s : {&cap.out, &cap.err}) {
        std::istringstream in(s->str());
        std::string l;
        while (std::getline(in, l)) {
            ++lines;
            // 15 is the length of "vorex: <ERROR> ". A prefix torn from its message would leave a
            // line of the wrong length.
            std::string body = l.rfind("vorex: <ERROR> ", 0) == 0 ? l.substr(15) : l;
            // Fatal to the test because the next check reads body[0].
            ASSERT_EQ(body.size(), 64u) << l;
            EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << l;
        }
    }
    // 8 threads with 200 lines make 1600, half on each stream, so a lost line is noticed even if
    // the rest are whole.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// The order of the numbers matters, as they are joined into the escape sequence: {37, 2, 3}
// becomes "\x1b[37;2;3m". An empty list means no escape at all.
TEST(ConsolePrinter, ColourTable) {
    EXPECT_EQ(ColorOf("Debug").attrs, (std::vector<int>{37, 2, 3}));
    EXPECT_EQ(ColorOf("Fatal").attrs, (std::vector<int>{31, 3, 1}));
    EXPECT_EQ(ColorOf("Error").attrs, (std::vector<int>{33, 3}));
    EXPECT_EQ(ColorOf("Info").attrs, (std::vector<int>{32, 1}));
    EXPECT_TRUE(ColorOf("Print").attrs.empty());
    EXPECT_EQ(ColorOf("PrintB").attrs, (std::vector<int>{34, 1}));
    EXPECT_EQ(ColorOf("PrintC").attrs, (std::vector<int>{32, 1}));
    EXPECT_TRUE(ColorOf("unknown").attrs.empty());
}

}  // namespace
}  // namespace vorex::console
