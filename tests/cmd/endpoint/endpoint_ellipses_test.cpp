/*
 * Checks how drive arguments such as "/d{1...16}" are expanded and divided into erasure sets, and
 * which error the user sees when no layout fits. Most cases go through GetAllSets, which expands
 * the ranges, picks a set size and cuts the drives into sets; getSetIndexes and its helpers are
 * also called directly for the arithmetic. The environment can force a set size, so the GetAllSets
 * tests first fix that variable with ScopedSetDriveCount, which puts the old value back at the
 * end. Failures are mostly compared through expectUIErr, which looks at both the headline of a
 * uiErr and its text.
 */
#include "cmd/endpoint/endpoint_ellipses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/ui_errors.h"

namespace vorex {
namespace {

using Texts = std::vector<std::string>;
using Sets = std::vector<Texts>;

// Read on each call to GetAllSets, not once at start: the custom-size test changes it between
// calls and expects a new result each time.
constexpr const char* setDriveCountEnv = "VOREX_ERASURE_SET_DRIVE_COUNT";

// Sets (or, with nullopt, unsets) the custom set size for one test.
class ScopedSetDriveCount {
public:
    // nullopt and "" are different settings here, one removing the variable and the other leaving
    // it empty; the tests expect the default size from both.
    explicit ScopedSetDriveCount(std::optional<std::string> value) {
        // Copies the text before the variable is changed, because setenv and unsetenv may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv(setDriveCountEnv)) old_ = old;
        if (value) {
            ::setenv(setDriveCountEnv, value->c_str(), 1);
        } else {
            ::unsetenv(setDriveCountEnv);
        }
    }
    // Also runs when an ASSERT leaves the test early, so a forced size cannot reach the next test.
    ~ScopedSetDriveCount() {
        if (old_) {
            ::setenv(setDriveCountEnv, old_->c_str(), 1);
        } else {
            ::unsetenv(setDriveCountEnv);
        }
    }

private:
    std::optional<std::string> old_;
};

// Both ends are included and numbers are not padded: drives("/d", 9, 10) gives "/d9" and "/d10".
Texts drives(const std::string& prefix, int from, int to) {
    Texts out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

const std::string endpointCountMsg = "Invalid total number of endpoints for erasure mode";
const std::string setSizeMsg = "Invalid erasure set size";
// The advice shown next to a message. Failures of range arguments carry this one whatever went
// wrong, while literal arguments keep the advice of the particular error.
const std::string erasureAction = "Please provide correct combination of local/remote paths";
const std::string endpointCountAction = "Please provide an even number of endpoints greater or equal to 4";
const std::string setSizeAction = "Please check the passed value";
// A beginning only; the cases append the sizes that would work, such as "[4 8 16]".
const std::string nonUniform =
    "Invalid set drive count, leads to non-uniform distribution for the given number of disks. Possible "
    "values for custom set count are ";

// The uiErr inside a failed result, checked for its message and text.
void expectUIErr(const Error& err, const std::string& msg, const std::string& text, const std::string& what) {
    // An ASSERT in a helper leaves the helper, not the test, so the caller goes on with its next
    // case; `what` tells which case failed.
    ASSERT_TRUE(err) << what;
    const uiErr* ue = err.As<uiErr>();
    ASSERT_NE(ue, nullptr) << what << ": " << err.Message();
    EXPECT_EQ(ue->msg, msg) << what;
    // Kept apart from msg because a uiErr that wraps another error shows that error's text, and
    // its own msg otherwise.
    EXPECT_EQ(err.Message(), text) << what;
}

TEST(StartupErrorMakers, Texts) {
    const std::string guide = "For more information, please refer to ";
    struct Case {
        const uiErrFn& fn;
        std::string msg, action;
        bool guideHelp;
    } cases[] = {
        {uiErrErasureEndpoints, "Invalid endpoint(s) in erasure mode", erasureAction, true},
        {uiErrErasureSetSize, setSizeMsg, setSizeAction, false},
        {uiErrErasureEndpointCount, endpointCountMsg, endpointCountAction, true},
    };
    for (const Case& c : cases) {
        // Made from an inner error, the maker keeps its own msg and action and stores the inner
        // text as detail. Without one, two checks further down, the text falls back to msg.
        uiErr e = c.fn(Error::New("inner"));
        EXPECT_EQ(e.msg, c.msg);
        EXPECT_EQ(e.action, c.action);
        EXPECT_EQ(e.detail, "inner");
        EXPECT_EQ(Error(e).Message(), "inner");
        EXPECT_EQ(Error(c.fn()).Message(), c.msg);
        if (c.guideHelp) {
            EXPECT_EQ(e.help.rfind(guide, 0), 0u) << e.help;
            // Some text has to follow the guide phrase; what it says is not compared.
            EXPECT_GT(e.help.size(), guide.size());
        }
    }
    EXPECT_EQ(uiErrErasureSetSize().help, "Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");
}

TEST(GetAllSets, SetSizeForDriveCounts) {
    // A value from the caller's environment would override the sizes this table expects.
    ScopedSetDriveCount env(std::nullopt);
    // Drive count -> set size; 0 means no valid layout.
    const std::pair<int, int> table[] = {
        {4, 4},   {5, 0},   {6, 6},   {7, 0},   {8, 8},  {9, 0},   {10, 10}, {11, 0},  {12, 12},
        {13, 0},  {14, 14}, {15, 0},  {16, 16}, {17, 0}, {18, 6},  {19, 0},  {20, 10}, {21, 0},
        {22, 0},  {23, 0},  {24, 12}, {25, 0},  {26, 0}, {27, 0},  {28, 14}, {29, 0},  {30, 10},
        {31, 0},  {32, 16}, {33, 0},  {34, 0},  {35, 0}, {36, 12}, {37, 0},  {38, 0},  {39, 0},
        {40, 10}, {41, 0},  {42, 14}, {43, 0},  {44, 4}, {45, 0},  {46, 0},  {47, 0},  {48, 16},
        {49, 0},  {50, 10}, {51, 0},  {52, 4},  {53, 0}, {54, 6},  {55, 0},  {56, 14}, {57, 0},
        {58, 0},  {59, 0},  {60, 12}, {61, 0},  {62, 0}, {63, 0},  {64, 16},
    };
    // Where a layout exists, the expected size is the largest allowed size that divides the count:
    // 4 and 10 divide 20, so it becomes two sets of 10. No allowed size divides 22, so it has
    // none.
    for (auto [count, setSize] : table) {
        const std::string arg = "/d{1..." + std::to_string(count) + "}";
        Result<Sets> sets = GetAllSets({arg});
        if (setSize == 0) {
            ASSERT_FALSE(sets.ok()) << count;
            expectUIErr(sets.err(), endpointCountMsg, endpointCountMsg, arg);
            continue;
        }
        ASSERT_TRUE(sets.ok()) << count << ": " << sets.err().Message();
        ASSERT_EQ(sets->size(), static_cast<size_t>(count / setSize)) << count;
        Texts flat;
        for (const Texts& s : *sets) {
            EXPECT_EQ(s.size(), static_cast<size_t>(setSize)) << count;
            flat.insert(flat.end(), s.begin(), s.end());
        }
        // Joined in order, the sets must give back the whole list, so no drive is lost, repeated
        // or moved.
        EXPECT_EQ(flat, drives("/d", 1, count)) << count;
    }
    // Two drives fail before a size is chosen.
    expectUIErr(GetAllSets({"/d{1...2}"}).err(), endpointCountMsg, endpointCountMsg, "/d{1...2}");
}

TEST(GetAllSets, Layouts) {
    ScopedSetDriveCount env(std::nullopt);
    EXPECT_EQ(*GetAllSets({"/mnt/disk{1...4}"}), (Sets{drives("/mnt/disk", 1, 4)}));
    // 16 is the largest set size, so 32 drives make two sets of neighbours.
    EXPECT_EQ(*GetAllSets({"/data{1...32}"}), (Sets{drives("/data", 1, 16), drives("/data", 17, 32)}));
    // One size has to serve both arguments: the greatest common divisor of 8 and 12 is 4, which
    // gives two sets and three. No set mixes drives of the two arguments.
    EXPECT_EQ(*GetAllSets({"/a{1...8}", "/b{1...12}"}),
              (Sets{drives("/a", 1, 4), drives("/a", 5, 8), drives("/b", 1, 4), drives("/b", 5, 8),
                    drives("/b", 9, 12)}));

    Result<Sets> nodes = GetAllSets({"http://node{1...4}/disk{1...4}"});
    ASSERT_TRUE(nodes.ok()) << nodes.err().Message();
    ASSERT_EQ(nodes->size(), 1u);
    Texts want;
    // The first range runs fastest, hence the node loop inside: node1/disk1, node2/disk1 and so
    // on, which spreads neighbouring drives over the nodes.
    for (int d = 1; d <= 4; ++d) {
        for (int n = 1; n <= 4; ++n)
            want.push_back("http://node" + std::to_string(n) + "/disk" + std::to_string(d));
    }
    EXPECT_EQ((*nodes)[0], want);

    // Hexadecimal ranges with their leading zeros.
    Result<Sets> hex = GetAllSets({"/d{0a...0f}"});
    ASSERT_TRUE(hex.ok()) << hex.err().Message();
    EXPECT_EQ(*hex, (Sets{{"/d0a", "/d0b", "/d0c", "/d0d", "/d0e", "/d0f"}}));
}

TEST(GetAllSets, CustomSetDriveCount) {
    struct Case {
        std::string env;
        Texts args;
        // Zero marks a case that must fail; msg and text are compared only then.
        size_t sets;  // expected number of sets when it succeeds
        // They differ in one case: with literal arguments and "abc", msg is the set-size headline
        // while the text is that of the number reader.
        std::string msg, text;
    } cases[] = {
        {"8", {"/d{1...16}"}, 2, "", ""},
        {"4", {"/d{1...16}"}, 4, "", ""},
        {"16", {"/d{1...16}"}, 1, "", ""},
        {"", {"/d{1...16}"}, 1, "", ""},
        {"6", {"/d{1...16}"}, 0, nonUniform + "[4 8 16]", nonUniform + "[4 8 16]"},
        {"8", {"/d{1...24}"}, 0, nonUniform + "[4 6 12]", nonUniform + "[4 6 12]"},
        {"8", {"/a{1...8}", "/b{1...12}"}, 0, nonUniform + "[4]", nonUniform + "[4]"},
        {"16", {"/d{1...8}"}, 0, endpointCountMsg, endpointCountMsg},
        {"5", {"/d{1...16}"}, 0, setSizeMsg, setSizeMsg},
        {"0", {"/d{1...16}"}, 0, setSizeMsg, setSizeMsg},
        {"18", {"/d{1...36}"}, 0, setSizeMsg, setSizeMsg},
        {"abc",
         {"/d{1...16}"},
         0,
         "strconv.ParseUint: parsing \"abc\": invalid syntax",
         "strconv.ParseUint: parsing \"abc\": invalid syntax"},
        {"-4",
         {"/d{1...16}"},
         0,
         "strconv.ParseUint: parsing \"-4\": invalid syntax",
         "strconv.ParseUint: parsing \"-4\": invalid syntax"},
        // Literal arguments get getSetIndexes' own errors.
        {"abc",
         {"/a", "/b", "/c", "/d"},
         0,
         setSizeMsg,
         "strconv.ParseUint: parsing \"abc\": invalid syntax"},
        {"5", {"/a", "/b", "/c", "/d"}, 0, setSizeMsg, setSizeMsg},
        {"8", {"/a", "/b", "/c", "/d"}, 0, endpointCountMsg, endpointCountMsg},
        {"4", {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}, 2, "", ""},
        {"6",
         {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"},
         0,
         nonUniform + "[4 8]",
         nonUniform + "[4 8]"},
    };
    for (const Case& c : cases) {
        // A new guard for each case, undone at the end of the round, so one case's size cannot
        // affect the next.
        ScopedSetDriveCount env(c.env);
        const std::string what = c.env + " " + listText(c.args);
        Result<Sets> sets = GetAllSets(c.args);
        if (c.sets > 0) {
            ASSERT_TRUE(sets.ok()) << what << ": " << sets.err().Message();
            EXPECT_EQ(sets->size(), c.sets) << what;
            continue;
        }
        ASSERT_FALSE(sets.ok()) << what;
        // The forced size is judged in steps. 18 is refused as a size although it divides 36; 16
        // is a valid size but too large for 8 drives; 6 fits neither objection but does not divide
        // 16, so the message lists 4, 8 and 16.
        expectUIErr(sets.err(), c.msg, c.text, what);
        // Range arguments wrap every failure; literal ones keep the maker's own.
        const std::string action = ellipses::HasEllipses(c.args) ? erasureAction
                                   : c.msg == endpointCountMsg   ? endpointCountAction
                                                                 : setSizeAction;
        EXPECT_EQ(sets.err().As<uiErr>()->action, action) << what;
        // Picks out the literal "abc" case, where the parse error is not the headline and has to
        // survive in detail.
        if (c.msg == setSizeMsg && c.text != setSizeMsg) {
            EXPECT_EQ(sets.err().As<uiErr>()->detail, c.text) << what;  // the number reader's error
        }
    }
}

TEST(GetAllSets, LiteralArguments) {
    ScopedSetDriveCount env(std::nullopt);
    EXPECT_EQ(*GetAllSets({"/a", "/b", "/c", "/d"}), (Sets{{"/a", "/b", "/c", "/d"}}));
    // A single literal path is accepted as one set of one drive, although three paths are refused
    // below.
    EXPECT_EQ(*GetAllSets({"/data"}), (Sets{{"/data"}}));
    EXPECT_EQ((*GetAllSets({"/d{1...4}"}))[0].size(), 4u);

    expectUIErr(GetAllSets({"/a", "/b", "/c"}).err(), endpointCountMsg, endpointCountMsg, "three");
    // One argument without a range makes every argument literal, braces included.
    expectUIErr(GetAllSets({"/d{1...4}", "/e1"}).err(), endpointCountMsg, endpointCountMsg, "mixed");
    // With four literal arguments the count is valid, and "/d{1...4}" stays one path with braces
    // in its name.
    EXPECT_EQ(*GetAllSets({"/d{1...4}", "/e1", "/f", "/g"}), (Sets{{"/d{1...4}", "/e1", "/f", "/g"}}));

    Result<Sets> none = GetAllSets({});
    ASSERT_FALSE(none.ok());
    // No arguments at all gives the plain error value, not a uiErr, so expectUIErr would fail
    // here.
    EXPECT_EQ(none.err(), errInvalidArguments);
}

TEST(GetAllSets, Duplicates) {
    ScopedSetDriveCount env(std::nullopt);
    expectUIErr(GetAllSets({"/d{1...4}", "/d{1...4}"}).err(),
                "Input args ([/d{1...4} /d{1...4}]) has duplicate ellipses",
                "Input args ([/d{1...4} /d{1...4}]) has duplicate ellipses", "ranges");
    // The message lists all the arguments in their given order, not just the repeated one.
    expectUIErr(GetAllSets({"/d1", "/d1", "/d2", "/d3"}).err(),
                "Input args ([/d1 /d1 /d2 /d3]) has duplicate ellipses",
                "Input args ([/d1 /d1 /d2 /d3]) has duplicate ellipses", "literal");
    // A comparison of exact texts: case matters.
    EXPECT_TRUE(GetAllSets({"/D{1...4}", "/d{1...4}"}).ok());
    // A percent sign in an argument is plain text in the message.
    expectUIErr(GetAllSets({"/%d{1...4}", "/%d{1...4}"}).err(),
                "Input args ([/%d{1...4} /%d{1...4}]) has duplicate ellipses",
                "Input args ([/%d{1...4} /%d{1...4}]) has duplicate ellipses", "percent");
}

TEST(GetAllSets, RangeErrorsBecomeErasureEndpointErrors) {
    ScopedSetDriveCount env(std::nullopt);
    // The common end of the format errors; each case puts the offending argument in front of it.
    const std::string formatTail =
        "), Ellipsis range must be provided in format {N...M} where N and M are positive integers, M must be "
        "greater than N,  with an allowed minimum range of 4";
    // The first five cases fail while the range is read, the others while sizes are chosen. In the
    // last one the ranges total six drives, but the second argument has just two, so the total
    // alone does not make a layout.
    struct Case {
        Texts args;
        std::string text;
    } cases[] = {
        {{"/d{4...1}"}, "Incorrect range start 4 cannot be bigger than end 1"},
        {{"/d{1...z}"}, "strconv.ParseUint: parsing \"z\": invalid syntax"},
        {{"/d{1..4}"}, "Invalid ellipsis format in (/d{1..4}" + formatTail},
        {{"/d{1,4}"}, "Invalid ellipsis format in (/d{1,4}" + formatTail},
        {{"/x{a}/d{1...4}"}, "Invalid ellipsis format in (/x{a}/d{1...4}" + formatTail},
        {{"/d{1...17}"}, endpointCountMsg},
        {{"/d{1...34}"}, endpointCountMsg},
        {{"/d{1...5}"}, endpointCountMsg},
        {{"/d{1...4}", "/e{1...2}"}, endpointCountMsg},
    };
    for (const Case& c : cases) {
        Result<Sets> sets = GetAllSets(c.args);
        ASSERT_FALSE(sets.ok()) << listText(c.args);
        expectUIErr(sets.err(), c.text, c.text, listText(c.args));
        EXPECT_EQ(sets.err().As<uiErr>()->action, erasureAction);
    }
    // Three dots outside braces are ordinary path text and start no range.
    EXPECT_EQ(*GetAllSets({"/a...b/d{1...4}"}), (Sets{{"/a...b/d1", "/a...b/d2", "/a...b/d3", "/a...b/d4"}}));
}

TEST(getSetIndexes, PerArgumentLists) {
    ScopedSetDriveCount env(std::nullopt);
    using Indexes = std::vector<std::vector<uint64_t>>;
    // The second list holds the number of drives of each argument, and the result holds the set
    // sizes for each: the common divisor of 32 and 16 is 16, so the first argument gets two sets
    // and the second one.
    EXPECT_EQ(*getSetIndexes({"a", "b"}, {32, 16}), (Indexes{{16, 16}, {16}}));
    EXPECT_EQ(*getSetIndexes({"a", "b"}, {8, 12}), (Indexes{{4, 4}, {4, 4, 4}}));
    EXPECT_EQ(getSetIndexes({}, {4}).err(), errInvalidArguments);
    EXPECT_EQ(getSetIndexes({"a"}, {}).err(), errInvalidArguments);
    // The greatest common divisor of all the totals: 12 divides 24, 36 and 60.
    EXPECT_EQ(getDivisibleSize({24, 36, 60}), 12u);
    // A single total comes back unchanged, even 17; whether it can be a set size is a separate
    // question for isValidSetSize.
    EXPECT_EQ(getDivisibleSize({17}), 17u);

    Result<ellipses::ArgPattern> p = ellipses::FindEllipsesPatterns("/r{1...2}/s{1...3}/t{1...4}");
    ASSERT_TRUE(p.ok());
    // Ranges within one argument multiply: 2 * 3 * 4 = 24 paths.
    EXPECT_EQ(getTotalSizes({*p}), std::vector<uint64_t>{24});
    for (uint64_t n : {0, 2, 3, 5, 17, 18}) EXPECT_FALSE(isValidSetSize(n)) << n;
    for (uint64_t n : erasureSetSizes) EXPECT_TRUE(isValidSetSize(n)) << n;
}

}  // namespace
}  // namespace vorex
