// The flag parser, flag kinds with environment defaults, reconciliation of
// multi-name flags, and the run context's lookups.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/flag_set.h"
#include "cli_harness.h"

namespace vorex::cli {
namespace {

using testing::ScopedEnv;

// Each row gets a freshly built flag set, so nothing carries over from one row to the next. A row
// that expects an error checks only the message.
TEST(FlagSetParse, SyntaxStoppingRuleAndMessages) {
    // The defaults of s and b match the values registered in the loop below, so a row spells them
    // out only where parsing changes them or where b, which comes after s, has to be given.
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> positional;
        std::string s = "def";  // value of -s after parsing
        bool b = false;         // value of -b after parsing
    };
    // In the row "--b=T", "-s", "-b", the "=" form sets b to true, then s takes "-b" as its text,
    // so nothing is left over as positional. In "-b", "--", "--", "x", the first "--" ends the
    // flags and is dropped, while the second stays as an ordinary argument. A lone "-" also ends
    // the flags but is kept. Messages name an undefined flag with one dash and without its value,
    // so "--nope=1" is reported as -nope.
    const Case cases[] = {
        {{"-s", "x"}, "", {}, "x"},
        {{"--s", "x", "rest"}, "", {"rest"}, "x"},
        {{"-s=x=y"}, "", {}, "x=y"},
        {{"--s="}, "", {}, ""},
        {{"-b"}, "", {}, "def", true},
        {{"-b", "false"}, "", {"false"}, "def", true},  // booleans never take the next argument
        {{"-b=false"}, "", {}, "def", false},
        {{"--b=T", "-s", "-b"}, "", {}, "-b", true},  // a text flag takes the next argument, even a flag
        {{"word", "-b"}, "", {"word", "-b"}},
        {{"-", "-b"}, "", {"-", "-b"}},
        {{"--", "-b"}, "", {"-b"}},
        {{"-b", "--", "--", "x"}, "", {"--", "x"}, "def", true},
        {{"-s"}, "flag needs an argument: -s", {}},
        {{"-nope"}, "flag provided but not defined: -nope", {}},
        {{"--nope=1"}, "flag provided but not defined: -nope", {}},
        {{"-b=yes"},
         "invalid boolean value \"yes\" for -b: strconv.ParseBool: parsing \"yes\": invalid syntax",
         {}},
        {{"---b"}, "bad flag syntax: ---b", {}},
        {{"-=b"}, "bad flag syntax: -=b", {}},
        {{"-h"}, "flag: help requested", {}},
        {{"--help"}, "flag: help requested", {}},
        {{"-n", "x"}, "invalid value \"x\" for flag -n: strconv.Atoi: parsing \"x\": invalid syntax", {}},
    };
    for (const auto& c : cases) {
        FlagSet set("t");
        ASSERT_FALSE(set.String("s", "def", ""));
        ASSERT_FALSE(set.Bool("b", false, ""));
        // The list flag is here because its value can refuse a text. For "-n x" the parser puts
        // its own words in front of the reason the value gave.
        ASSERT_FALSE(set.Var(std::make_shared<IntSlice>(), "n", ""));
        Error err = set.Parse(c.args);
        EXPECT_EQ(err.Message(), c.err) << ::testing::PrintToString(c.args);
        // After a failed parse the positional arguments and the values are not part of the
        // contract tested here, and the error rows leave those fields at their defaults.
        if (!c.err.empty()) continue;
        EXPECT_EQ(set.Args(), c.positional) << ::testing::PrintToString(c.args);
        EXPECT_EQ(set.Lookup("s")->Value->String(), c.s) << ::testing::PrintToString(c.args);
        EXPECT_EQ(set.Lookup("b")->Value->String(), c.b ? "true" : "false")
            << ::testing::PrintToString(c.args);
    }
}

// The names are registered as b, then a, so that the visiting order checked at the end cannot be
// mistaken for the order of registration.
TEST(FlagSetParse, SetVisitAndRedefinition) {
    FlagSet set("t");
    ASSERT_FALSE(set.String("b", "", ""));
    ASSERT_FALSE(set.String("a", "", ""));
    // A second registration under a taken name is reported as an error that starts with the name
    // of the set, here "t".
    EXPECT_EQ(set.String("a", "", "").Message(), "t flag redefined: a");
    ASSERT_FALSE(set.Parse(std::vector<std::string>{"-b", "1"}));
    EXPECT_EQ(set.NFlag(), 1);
    // Set marks a flag as given just as the command line does: NFlag goes from 1 after parsing "-b
    // 1" to 2 here.
    EXPECT_FALSE(set.Set("a", "2"));
    EXPECT_EQ(set.NFlag(), 2);
    EXPECT_EQ(set.Set("zz", "2").Message(), "no such flag -zz");
    std::vector<std::string> visited;
    // Visit goes through the flags that were given in order of name, so a comes first although b
    // was both registered and set before it.
    set.Visit([&](const FlagSet::Entry& e) { visited.push_back(e.Name); });
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
}

// The text of a flag comes from the command line first, then from the first existing variable,
// then from the default. List flags differ in one point: a variable replaces the default list, but
// command line values are appended to whichever list is in force.
TEST(FlagKinds, EnvironmentDefaults) {
    // One variable name per test, set or unset by each case.
    struct Case {
        const char* name;
        Flag flag;
        // A null value removes the variable for the case, while an empty text leaves it existing
        // but empty. The two give different results: an existing empty variable still overrides
        // the default.
        std::vector<std::pair<std::string, const char*>> env;
        std::vector<std::string> args;
        std::string wantErr;
        std::string want;  // the text of flag "f" after parsing
    };
    // The list row with "a,,b " splits into "a", "" and "b " and trims the last one; "-f c" then
    // appends, and the empty part shows up as two blanks in "[a  b c]". For the int64 list, "7,"
    // splits into "7" and "", and the empty part fails as a number. The message then quotes the
    // whole variable text as well as the failing part.
    const Case cases[] = {
        {"text: variable set to empty overrides the default",
         StringFlag{.Name = "f", .EnvVar = "VX_A", .Value = "dflt"},
         {{"VX_A", ""}},
         {},
         "",
         ""},
        {"text: only the second variable exists",
         StringFlag{.Name = "f", .EnvVar = "VX_A, VX_B", .Value = "dflt"},
         {{"VX_A", nullptr}, {"VX_B", "two"}},
         {},
         "",
         "two"},
        {"text: the first existing variable wins",
         StringFlag{.Name = "f", .EnvVar = "VX_A,VX_B"},
         {{"VX_A", "one"}, {"VX_B", "two"}},
         {},
         "",
         "one"},
        {"text: the command line wins over the environment",
         StringFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", "env"}},
         {"-f", "cli"},
         "",
         "cli"},
        {"text: no variable, the default",
         StringFlag{.Name = "f", .EnvVar = "VX_A", .Value = "dflt"},
         {{"VX_A", nullptr}},
         {},
         "",
         "dflt"},
        {"bool: empty gives false", BoolFlag{.Name = "f", .EnvVar = "VX_A"}, {{"VX_A", ""}}, {}, "", "false"},
        {"bool: a boolean text", BoolFlag{.Name = "f", .EnvVar = "VX_A"}, {{"VX_A", "T"}}, {}, "", "true"},
        {"bool: a word outside the forms",
         BoolFlag{.Name = "f, F", .EnvVar = "VX_A"},
         {{"VX_A", "yes"}},
         {},
         "could not parse yes as bool value for flag f, F: strconv.ParseBool: parsing \"yes\": invalid "
         "syntax",
         ""},
        {"string slice: parts trimmed, empty parts kept, command line appended",
         StringSliceFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", "a,,b "}},
         {"-f", "c"},
         "",
         "[a  b c]"},
        {"string slice: empty content is one empty text",
         StringSliceFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", ""}},
         {},
         "",
         "[]"},
        {"string slice: environment replaces the default",
         StringSliceFlag{.Name = "f",
                         .EnvVar = "VX_A",
                         .Value = std::make_shared<StringSlice>(std::vector<std::string>{"d"})},
         {{"VX_A", "e"}},
         {},
         "",
         "[e]"},
        {"string slice: command line appends to the default",
         StringSliceFlag{.Name = "f", .Value = std::make_shared<StringSlice>(std::vector<std::string>{"d"})},
         {},
         {"-f", "c", "-f", "e"},
         "",
         "[d c e]"},
        {"int slice: comma and blank",
         IntSliceFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", "1, 2"}},
         {},
         "",
         "cli.IntSlice{1, 2}"},
        {"int slice: a part that is no number",
         IntSliceFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", "1,x"}},
         {},
         "could not parse 1,x as int slice value for flag f: strconv.Atoi: parsing \"x\": invalid syntax",
         ""},
        {"int64 slice: a part that is no number",
         Int64SliceFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", "7,"}},
         {},
         "could not parse 7, as int64 slice value for flag f: strconv.ParseInt: parsing \"\": invalid syntax",
         ""},
        {"int64 slice: values",
         Int64SliceFlag{.Name = "f", .EnvVar = "VX_A"},
         {{"VX_A", "-3"}},
         {"-f", "4"},
         "",
         "cli.Int64Slice{-3, 4}"},
    };
    for (const auto& c : cases) {
        // ScopedEnv can be neither copied nor moved, so the vector holds pointers. It is destroyed
        // at the end of each round, also through the continue below, which puts the variables back
        // before the next case.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
        // The variables must be in place before this call, because flagSet reads them while it
        // builds the set. A bad variable text therefore fails here and not in Parse.
        auto set = flagSet("t", {c.flag});
        if (!c.wantErr.empty()) {
            ASSERT_FALSE(set.ok()) << c.name;
            EXPECT_EQ(set.err().Message(), c.wantErr) << c.name;
            continue;
        }
        ASSERT_TRUE(set.ok()) << c.name << ": " << set.err().Message();
        ASSERT_FALSE((*set)->Parse(c.args)) << c.name;
        EXPECT_EQ((*set)->Lookup("f")->Value->String(), c.want) << c.name;
    }
}

// The flag record is used for two runs in a row. If parsing appended to the caller's list itself,
// the second run would start from "[d x y]" and end with "[d x y x y]".
TEST(FlagKinds, DefaultListIsNotChangedByARun) {
    auto dflt = std::make_shared<StringSlice>(std::vector<std::string>{"d"});
    Flag f = StringSliceFlag{.Name = "f, g", .Value = dflt};
    for (int run = 0; run < 2; ++run) {
        auto set = flagSet("t", {f});
        ASSERT_TRUE(set.ok());
        ASSERT_FALSE((*set)->Parse(std::vector<std::string>{"-f", "x", "-g", "y"}));
        // Both names share one list.
        EXPECT_EQ((*set)->Lookup("g")->Value->String(), "[d x y]");
    }
    // The flag holds the same shared pointer as this test, so an append to the default would be
    // visible here.
    EXPECT_EQ(dflt->Value(), (std::vector<std::string>{"d"}));
}

TEST(FlagKinds, DestinationAndEquality) {
    // It starts as true so that the check for false below proves that flagSet writes the default
    // into the destination before anything is parsed.
    bool quiet = true;
    std::string addr;
    auto set = flagSet("t", {BoolFlag{.Name = "quiet, q", .Destination = &quiet},
                             StringFlag{.Name = "address", .Value = ":9000", .Destination = &addr}});
    ASSERT_TRUE(set.ok());
    EXPECT_FALSE(quiet);
    EXPECT_EQ(addr, ":9000");
    // Parsing writes through the stored pointers, so the variables have to stay alive while the
    // set is in use. The short name -q reaches the same destination as --quiet.
    ASSERT_FALSE((*set)->Parse(std::vector<std::string>{"-q", "--address", ":1"}));
    EXPECT_TRUE(quiet);
    EXPECT_EQ(addr, ":1");

    // Equality looks at the kind of the flag as well as its fields: the text flag on the next line
    // has the same name and usage as helpFlag and is still different.
    EXPECT_TRUE(Flag(helpFlag) == Flag(BoolFlag{.Name = "help, h", .Usage = "show help"}));
    EXPECT_FALSE(Flag(helpFlag) == Flag(StringFlag{.Name = "help, h", .Usage = "show help"}));
    EXPECT_FALSE(Flag(helpFlag) == Flag(versionFlag));
    // As gives a null pointer for a kind the flag does not hold, so a caller can test the kind and
    // fetch the record in one step.
    EXPECT_EQ(Flag(helpFlag).As<StringFlag>(), nullptr);
    ASSERT_NE(Flag(helpFlag).As<BoolFlag>(), nullptr);
}

TEST(NormalizeFlags, MultiNameFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string c, configDir;  // values under both names
    };
    // The third row shows that both names carry the default when neither is typed. The last row is
    // refused because both forms were given, even though each of them is a valid flag by itself.
    const Case cases[] = {
        {{"-C", "x"}, "", "x", "x"},
        {{"--config-dir", "y"}, "", "y", "y"},
        {{}, "", "/def", "/def"},
        {{"-C", "x", "--config-dir", "y"}, "Cannot use two forms of the same flag: C config-dir", "", ""},
    };
    for (const auto& c : cases) {
        std::vector<Flag> flags = {StringFlag{.Name = "config-dir, C", .Value = "/def"}};
        auto set = flagSet("t", flags);
        ASSERT_TRUE(set.ok());
        ASSERT_FALSE((*set)->Parse(c.args));
        // This has to follow Parse, since it depends on which forms were typed. For "-C x" it
        // makes "x" readable under config-dir too.
        Error err = normalizeFlags(flags, **set);
        EXPECT_EQ(err.Message(), c.err);
        if (err) continue;
        EXPECT_EQ((*set)->Lookup("C")->Value->String(), c.c);
        EXPECT_EQ((*set)->Lookup("config-dir")->Value->String(), c.configDir);
    }
}

// A context over one parsed flag set, optionally below a parent.
struct Level {
    // The context of a top level points at this member, so a Level must stay where it was built
    // for as long as its context is used. A level built below a parent needs that parent to
    // outlive it.
    App app;
    std::shared_ptr<FlagSet> set;
    std::unique_ptr<Context> ctx;

    Level(std::vector<Flag> flags, std::vector<std::string> args, Context* parent = nullptr,
          const char* command = nullptr) {
        app.Flags = flags;
        auto s = flagSet("t", flags);
        // The fatal ASSERT macros return from the enclosing function and cannot be used in a
        // constructor, hence the EXPECT forms.
        EXPECT_TRUE(s.ok());
        set = *s;
        EXPECT_FALSE(set->Parse(args));
        EXPECT_FALSE(normalizeFlags(flags, *set));
        // Below a parent the context shares the parent's application, and the app member of this
        // level is then not the one it refers to.
        ctx = std::make_unique<Context>(parent ? parent->App : &app, set, parent);
        if (command) {
            ctx->Command.Name = command;
            ctx->Command.Flags = flags;
        }
    }
};

// The text is the flag's default and the argument list is empty, so the flag itself accepts it as
// plain text. The conversion happens in the getters, which answer a text they cannot read with
// zero or false instead of an error.
TEST(ContextLookups, ScalarKinds) {
    struct Case {
        std::string text;
        int64_t i;
        uint64_t u;
        double f;
        bool b;
        Duration d;
    };
    // Integer getters honour base prefixes, so "010" is octal 8, while Float64 reads the same text
    // as decimal 10. "9223372036854775808" is 2 to the 63rd, one more than a signed 64-bit integer
    // can hold: the signed getters give 0 and do not clamp, and the unsigned ones return it in
    // full. A sign makes the unsigned getters give 0, even for "+7". Durations count nanoseconds,
    // so "-1.5us" is -1500.
    const Case cases[] = {
        {"0x10", 16, 16, 0, false, Duration(0)},
        {"0X1f", 31, 31, 0, false, Duration(0)},
        {"010", 8, 8, 10, false, Duration(0)},
        {"-12", -12, 0, -12, false, Duration(0)},
        {"+7", 7, 0, 7, false, Duration(0)},
        {"abc", 0, 0, 0, false, Duration(0)},
        {"0b11", 0, 0, 0, false, Duration(0)},
        {"1_000", 0, 0, 0, false, Duration(0)},
        {"1.5e3", 0, 0, 1500, false, Duration(0)},
        {"inf", 0, 0, 0, false, Duration(0)},
        {"t", 0, 0, 0, true, Duration(0)},
        {"1", 1, 1, 1, true, Duration(0)},
        {"1h2m3.5s", 0, 0, 0, false,
         std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::milliseconds(3500)},
        {"-1.5us", 0, 0, 0, false, Duration(-1500)},
        {"9223372036854775808", 0, 9223372036854775808ull, 9223372036854775808.0, false, Duration(0)},
    };
    for (const auto& c : cases) {
        Level l({StringFlag{.Name = "v", .Value = c.text}}, {});
        Context& ctx = *l.ctx;
        EXPECT_EQ(ctx.Int("v"), c.i) << c.text;
        EXPECT_EQ(ctx.Int64("v"), c.i) << c.text;
        EXPECT_EQ(ctx.Uint("v"), c.u) << c.text;
        EXPECT_EQ(ctx.Uint64("v"), c.u) << c.text;
        EXPECT_EQ(ctx.Float64("v"), c.f) << c.text;
        EXPECT_EQ(ctx.Bool("v"), c.b) << c.text;
        EXPECT_EQ(ctx.BoolT("v"), c.b) << c.text;
        EXPECT_EQ(ctx.Duration("v"), c.d) << c.text;
        EXPECT_EQ(ctx.String("v"), c.text);
        // Undefined names give the empty values.
        EXPECT_EQ(ctx.Int("nope"), 0);
        EXPECT_EQ(ctx.String("nope"), "");
        EXPECT_EQ(ctx.Generic("nope"), nullptr);
    }
}

TEST(ContextLookups, ListsGenericAndGlobalWalk) {
    // The word "cmd" ends the flags of the top level and stays behind as its single positional
    // argument, which NArg confirms at the end.
    Level top({StringFlag{.Name = "address", .Value = ":1"}, StringSliceFlag{.Name = "tags"},
               IntSliceFlag{.Name = "ids"}},
              {"--tags", "a", "--tags", "b", "--ids", "3", "cmd"});
    Level cmd({StringFlag{.Name = "address", .Value = ":2"}, Int64SliceFlag{.Name = "big"}}, {"--big", "5"},
              top.ctx.get(), "cmd");
    Context& c = *cmd.ctx;
    Context& t = *top.ctx;
    EXPECT_EQ(t.GlobalString("address"), ":1");  // top level: its own flag set
    EXPECT_EQ(c.GlobalString("address"), ":1");  // below: starts at the parent
    EXPECT_EQ(c.String("address"), ":2");
    EXPECT_EQ(c.GlobalStringSlice("tags"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.GlobalIntSlice("ids"), (std::vector<int64_t>{3}));
    EXPECT_EQ(c.Int64Slice("big"), (std::vector<int64_t>{5}));
    EXPECT_EQ(c.StringSlice("address"), (std::vector<std::string>{}));  // another kind: empty
    EXPECT_EQ(c.GlobalInt64Slice("nope"), (std::vector<int64_t>{}));
    ASSERT_NE(c.GlobalGeneric("tags"), nullptr);
    EXPECT_EQ(c.GlobalGeneric("tags")->String(), "[a b]");
    EXPECT_EQ(c.lookupGlobalFlagSet("big"), nullptr);  // only this level defines it
    // The free lookup works on the one set it is handed and does not climb to a parent, which is
    // why "tags", defined at the top, comes back empty on the line after.
    EXPECT_EQ(lookupString("address", c.flagSet.get()), ":2");
    EXPECT_EQ(lookupString("tags", c.flagSet.get()), "");

    // GlobalSet changes the set that defines the flag, here the parent's, and also marks it as
    // given there.
    EXPECT_FALSE(c.GlobalSet("address", ":3"));
    EXPECT_EQ(t.String("address"), ":3");
    EXPECT_EQ(c.GlobalSet("nope", "x").Message(), "no such flag -nope");
    EXPECT_EQ(&c.globalContext(), &t);
    EXPECT_EQ(c.Parent(), &t);
    EXPECT_EQ(t.NArg(), 1u);
    EXPECT_EQ(t.NumFlags(), 3);  // tags, ids, and the address set above
}

TEST(ContextIsSet, CommandLineAndEnvironment) {
    // One variable exists with no content and the other does not exist at all, because IsSet
    // depends on existence and not on content.
    ScopedEnv empty("VX_EMPTY", "");
    ScopedEnv unset("VX_UNSET", nullptr);
    std::vector<Flag> flags = {
        StringFlag{.Name = "given"}, StringFlag{.Name = "from-env, E", .EnvVar = "VX_UNSET, VX_EMPTY"},
        StringFlag{.Name = "no-env", .EnvVar = "VX_UNSET"}, BoolFlag{.Name = "config-dir, C"}};
    Level top(flags, {"--given", "x", "-C"});
    Context& t = *top.ctx;
    EXPECT_TRUE(t.IsSet("given"));
    EXPECT_TRUE(t.IsSet("from-env"));  // the variable exists, even empty
    EXPECT_TRUE(t.IsSet("E"));
    EXPECT_FALSE(t.IsSet("no-env"));
    EXPECT_FALSE(t.IsSet("undefined"));
    EXPECT_TRUE(t.IsSet("C"));
    EXPECT_TRUE(t.IsSet("config-dir"));  // reconciled from C
    EXPECT_TRUE(t.Bool("config-dir"));

    Level cmd({StringFlag{.Name = "local"}}, {}, top.ctx.get(), "cmd");
    Context& c = *cmd.ctx;
    // IsSet stays within its own level. GlobalIsSet starts at the parent, so it finds "given" but
    // misses "local", which this level alone defines.
    EXPECT_FALSE(c.IsSet("given"));
    EXPECT_TRUE(c.GlobalIsSet("given"));
    EXPECT_FALSE(c.GlobalIsSet("local"));
    EXPECT_TRUE(t.GlobalIsSet("given"));  // no parent: starts here
}

TEST(ContextNames, FlagNamesLeaveOutHelpAndVersion) {
    Level l({}, {}, nullptr, nullptr);
    // The flags are put straight into the records after the context was built over an empty flag
    // set, so the names can only come from the records. Of a multi-name flag the first name is
    // returned, whether or not a blank follows the comma.
    l.ctx->Command.Flags = {helpFlag, StringFlag{.Name = "certs-dir, S"}};
    EXPECT_EQ(l.ctx->FlagNames(), (std::vector<std::string>{"certs-dir"}));
    l.app.Flags = {StringFlag{.Name = "address"}, helpFlag, versionFlag, BoolFlag{.Name = "json,j"}};
    EXPECT_EQ(l.ctx->GlobalFlagNames(), (std::vector<std::string>{"address", "json"}));
}

TEST(ArgsList, Accessors) {
    Args a{"x", "y", "z"};
    EXPECT_EQ(a.Get(1), "y");
    EXPECT_EQ(a.Get(9), "");
    EXPECT_EQ(a.First(), "x");
    EXPECT_EQ(a.Tail(), (Args{"y", "z"}));
    EXPECT_TRUE(a.Present());
    EXPECT_FALSE(a.Swap(0, 2));
    EXPECT_EQ(a, (Args{"z", "y", "x"}));
    // The list has three entries, so 3 is the first index past the end. Swap reports this as an
    // error, while Get answers such an index with an empty text.
    EXPECT_EQ(a.Swap(0, 3).Message(), "index out of range");
    EXPECT_EQ(Args{"only"}.Tail(), Args{});
    EXPECT_EQ(Args{}.First(), "");
    EXPECT_FALSE(Args{}.Present());
}

}  // namespace
}  // namespace vorex::cli
