// Applications and commands: set-up, dispatch, usage errors with their exit
// codes, hooks, exit errors and argument reordering.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli_harness.h"

namespace vorex::cli {
namespace {

using testing::Harness;

// Uses the whole name text of a flag, so "help, h" is one entry and not two.
std::vector<std::string> names(const std::vector<Flag>& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags) out.push_back(f.GetName());
    return out;
}

std::vector<std::string> names(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.Name);
    return out;
}

TEST(AppSetup, AddsHelpAndVersion) {
    struct Case {
        const char* name;
        std::function<void(App&)> edit;
        std::vector<std::string> wantCommands;
        std::vector<std::string> wantFlags;
    };
    // A command that answers to "help", by name or alias, keeps out both the added command and the
    // help flag. The version flag depends on HideVersion alone.
    const Case cases[] = {
        {"no commands", [](App&) {}, {"help"}, {"help, h", "version, v"}},
        {"HideHelpCommand keeps the flag",
         [](App& a) { a.HideHelpCommand = true; },
         {},
         {"help, h", "version, v"}},
        {"HideHelp keeps the command", [](App& a) { a.HideHelp = true; }, {"help"}, {"version, v"}},
        {"own help command: neither",
         [](App& a) { a.Commands = {Command{.Name = "help"}}; },
         {"help"},
         {"version, v"}},
        {"command answering to help by alias",
         [](App& a) { a.Commands = {Command{.Name = "assist", .Aliases = {"help"}}}; },
         {"assist"},
         {"version, v"}},
        {"HideVersion", [](App& a) { a.HideVersion = true; }, {"help"}, {"help, h"}},
        {"an equal help flag is not added twice",
         [](App& a) {
             // These are the same flags that Setup adds, so it has to notice them in the list
             // instead of appending a second pair.
             a.Flags = {helpFlag, versionFlag};
         },
         {"help"},
         {"help, h", "version, v"}},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = h.NewApp("tool");
        // The edit has to come before Setup, which reads the Hide settings and the existing
        // commands and flags to decide what to add.
        c.edit(app);
        app.Setup();
        EXPECT_EQ(names(app.Commands), c.wantCommands) << c.name;
        EXPECT_EQ(names(app.Flags), c.wantFlags) << c.name;
    }
}

TEST(AppSetup, SecondCallChangesNothingAndFillsCommands) {
    Harness h;
    App app = h.NewApp("tool");
    app.Author = "Ann";
    app.Email = "ann@example.com";
    app.Commands = {Command{.Name = "server"}, Command{.Name = "own", .HelpName = "custom", .Prompt = "%"}};
    app.Setup();
    // This copy of the state after the first call is what the second call is measured against. A
    // repeat must neither append help again nor turn Author and Email into a second entry of
    // Authors.
    App once = app;
    app.Setup();
    EXPECT_EQ(names(app.Commands), names(once.Commands));
    EXPECT_EQ(names(app.Flags), names(once.Flags));
    ASSERT_EQ(app.Authors.size(), 1u);
    EXPECT_EQ(app.Authors[0].String(), "Ann <ann@example.com>");
    EXPECT_EQ(app.Commands[0].HelpName, "tool server");
    // "server" left these fields blank and gets the defaults, while "own" below keeps the HelpName
    // and Prompt it was given.
    EXPECT_EQ(app.Commands[0].Prompt, "$");
    EXPECT_EQ(app.Commands[0].EnvVarSetCommand, "export");
    EXPECT_EQ(app.Commands[0].AssignmentOperator, "=");
    EXPECT_EQ(app.Commands[1].HelpName, "custom");
    EXPECT_EQ(app.Commands[1].Prompt, "%");
    EXPECT_TRUE(app.Metadata != nullptr);
}

TEST(AppDefaults, NewApp) {
    App app = NewApp();
    EXPECT_EQ(app.Name, "vorex_cli_tests");
    EXPECT_EQ(app.HelpName, app.Name);
    EXPECT_EQ(app.Usage, "A new cli application");
    EXPECT_EQ(app.Version, "0.0.0");
    EXPECT_TRUE(app.Action.IsSet());
    EXPECT_FALSE(app.Compiled.IsZero());
}

TEST(CommandNames, ExactMatchOnNameShortNameOrAlias) {
    Command c{.Name = "server", .ShortName = "s", .Aliases = {"srv", "serve"}};
    EXPECT_EQ(c.Names(), (std::vector<std::string>{"server", "s", "srv", "serve"}));
    for (const char* yes : {"server", "s", "srv", "serve"}) EXPECT_TRUE(c.HasName(yes)) << yes;
    // Names are compared whole and with case, so a prefix, a longer word, another case and the
    // empty string all miss.
    for (const char* no : {"serv", "se", "", "Server", "servers"}) EXPECT_FALSE(c.HasName(no)) << no;
    EXPECT_EQ(c.FullName(), "server");
    // Once the path is filled in, FullName joins its parts with spaces instead of returning Name
    // alone.
    c.commandNamePath = {"gateway", "server"};
    EXPECT_EQ(c.FullName(), "gateway server");
}

TEST(Categories, OrderedByNameEmptyFirst) {
    CommandCategories cats;
    // A second command for a known category joins the existing entry: "b" is named twice here but
    // stays one category, which gives three in all.
    cats.AddCommand("b", Command{.Name = "1"}).AddCommand("", Command{.Name = "2"});
    cats.AddCommand("a", Command{.Name = "3"}).AddCommand("b", Command{.Name = "4"});
    cats.Sort();
    ASSERT_EQ(cats.Len(), 3u);
    EXPECT_EQ(cats[0]->Name, "");
    EXPECT_EQ(cats[1]->Name, "a");
    EXPECT_EQ(cats[2]->Name, "b");
    // Sort orders the categories only; the commands inside one keep the order in which they were
    // added.
    EXPECT_EQ(names(cats[2]->Commands), (std::vector<std::string>{"1", "4"}));
    EXPECT_TRUE(cats.Less(0, 1));

    Harness h;
    App app = h.NewApp("tool");
    // The hidden command is the only one in "z", so the whole category must vanish from the
    // visible list.
    app.Commands = {Command{.Name = "x", .Category = "z", .Hidden = true},
                    Command{.Name = "y", .Category = "m"}};
    app.Setup();
    std::vector<std::string> visible;
    for (const auto& c : app.VisibleCategories()) visible.push_back(c->Name);
    EXPECT_EQ(visible, (std::vector<std::string>{"", "m"}));  // "" holds the help command
    // "help" comes last because Setup appends it after the application's own commands.
    EXPECT_EQ(names(app.VisibleCommands()), (std::vector<std::string>{"y", "help"}));
}

// Every usage error with its output and exit code, as a main built on
// RunAndExitOnError sees them.
TEST(UsageErrors, MessagesAndExitCodes) {
    // Only the head of each help page is compared, so the rows below do not depend on the rest of
    // its layout.
    const std::string appHelpStart = "NAME:\n  tool - A new cli application\n";
    const std::string cmdHelpStart = "NAME:\n  tool server - serve\n";
    struct Case {
        std::vector<std::string> args;
        std::string outStart;  // what the output begins with
        std::string err;
        int exit;
    };
    // The wording differs by level and is compared byte for byte: the application writes
    // "Incorrect Usage." and a command "Incorrect Usage:". For two forms of one flag the
    // application's page follows directly, while a command puts an empty line in between.
    const Case cases[] = {
        {{"tool", "--nope"},
         "Incorrect Usage. flag provided but not defined: -nope\n\n" + appHelpStart,
         "flag provided but not defined: -nope\n",
         1},
        {{"tool", "--address"},
         "Incorrect Usage. flag needs an argument: -address\n\n" + appHelpStart,
         "flag needs an argument: -address\n",
         1},
        {{"tool", "--quiet=maybe"},
         "Incorrect Usage. invalid boolean value \"maybe\" for -quiet: strconv.ParseBool: parsing \"maybe\": "
         "invalid syntax\n\n" +
             appHelpStart,
         "invalid boolean value \"maybe\" for -quiet: strconv.ParseBool: parsing \"maybe\": invalid syntax\n",
         1},
        {{"tool", "---x"},
         "Incorrect Usage. bad flag syntax: ---x\n\n" + appHelpStart,
         "bad flag syntax: ---x\n",
         1},
        {{"tool", "-=x"},
         "Incorrect Usage. bad flag syntax: -=x\n\n" + appHelpStart,
         "bad flag syntax: -=x\n",
         1},
        // The later name of the flag's name text comes first, whatever the order given.
        {{"tool", "-C", "a", "--config-dir", "b"},
         "Cannot use two forms of the same flag: C config-dir\n" + appHelpStart,
         "Cannot use two forms of the same flag: C config-dir\n",
         1},
        {{"tool", "--config-dir=a", "-C=b"},
         "Cannot use two forms of the same flag: C config-dir\n" + appHelpStart,
         "Cannot use two forms of the same flag: C config-dir\n",
         1},
        {{"tool", "server", "--nope"},
         "Incorrect Usage: flag provided but not defined: -nope\n\n" + cmdHelpStart,
         "flag provided but not defined: -nope\n",
         1},
        {{"tool", "server", "-S", "a", "--certs-dir", "b"},
         "Cannot use two forms of the same flag: S certs-dir\n\n" + cmdHelpStart,
         "Cannot use two forms of the same flag: S certs-dir\n",
         1},
        {{"tool", "help", "nope"}, "", "No help topic for 'nope'\n", 3},
        {{"tool", "exit0"}, "", "", 0},
        {{"tool", "exit5"}, "", "custom failure\n", 5},
        {{"tool", "plain"}, "", "plain failure\n", 1},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = h.NewApp("tool");
        app.Flags = {StringFlag{.Name = "address", .Value = ":9000"}, StringFlag{.Name = "config-dir, C"},
                     BoolFlag{.Name = "quiet"}};
        // "server" has no Action because its rows end in a usage error before one would be called.
        // The other three show how a returned error turns into an exit code.
        app.Commands = {
            Command{.Name = "server", .Usage = "serve", .Flags = {StringFlag{.Name = "certs-dir, S"}}},
            Command{.Name = "exit0", .Action = [](Context&) { return NewExitError("", 0); }},
            Command{.Name = "exit5", .Action = [](Context&) { return NewExitError("custom failure", 5); }},
            Command{.Name = "plain", .Action = [](Context&) { return Error::New("plain failure"); }},
        };
        auto o = h.RunLikeMain(app, c.args);
        // substr stops at the end of a shorter output, so missing text shows up as a failed
        // comparison and not as an exception.
        EXPECT_EQ(o.out.substr(0, c.outStart.size()), c.outStart) << ::testing::PrintToString(c.args);
        // An empty prefix matches everything, so rows that expect no output need this exact check.
        if (c.outStart.empty()) {
            EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
        }
        EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
        // A plain error exits with 1, while an exit error brings its own code, and that code may
        // be 0.
        EXPECT_EQ(o.exitCode, c.exit) << ::testing::PrintToString(c.args);
    }
}

TEST(UsageErrors, HelpRequestedWhereNoHelpFlagExists) {
    Harness h;
    App app = h.NewApp("tool");
    // With the help flag hidden, "-h" is an undefined flag, but it is reported as a request for
    // help and not as "flag provided but not defined".
    app.HideHelp = true;
    auto o = h.RunLikeMain(app, {"tool", "-h"});
    EXPECT_EQ(o.returned, "flag: help requested");
    // The expected line is 38 characters long with its line feed; the help text after it is not
    // compared.
    EXPECT_EQ(o.out.substr(0, 38), "Incorrect Usage. flag: help requested\n");
}

TEST(UsageErrors, OnUsageErrorReplacesTheMessage) {
    enum class Level { App, Command, Nested };
    for (Level level : {Level::App, Level::Command, Level::Nested}) {
        Harness h;
        // Stays empty until the handler runs, so the comparison at the end also fails when the
        // handler was never called: an empty optional is not equal to false.
        std::optional<bool> inSub;
        OnUsageErrorFunc handler = [&](Context&, Error err, bool sub) {
            inSub = sub;
            return NewExitError("usage: " + err.Message(), 4);
        };
        App app = h.NewApp("tool");
        app.Commands = {Command{.Name = "cmd", .OnUsageError = handler, .Flags = {BoolFlag{.Name = "x"}}}};
        std::optional<int> code;
        if (level == Level::Nested) {
            // startApp does not pass OnUsageError on; a nested application
            // that has one is told it runs as a subcommand.
            app.Setup();
            auto set = std::make_shared<FlagSet>("tool");
            // Parsing stops at the word "g", which leaves "-y" unparsed among the parent's
            // arguments. The nested application then meets it as its own unknown flag.
            ASSERT_FALSE(set->Parse(std::vector<std::string>{"g", "-y"}));
            Context parent(&app, set, nullptr);
            App nested = h.NewApp("tool g");
            nested.OnUsageError = handler;
            nested.Commands = {Command{.Name = "s"}};
            nested.Action = [](Context&) {};
            // The exit happens inside the call, so the code comes from ExitOf and the returned
            // error is of no interest.
            code = h.ExitOf([&] { ignoreError(nested.RunAsSubcommand(parent), "exits"); });
        } else {
            if (level == Level::App) app.OnUsageError = handler;
            auto o = h.RunLikeMain(app, level == Level::App ? std::vector<std::string>{"tool", "-y"}
                                                            : std::vector<std::string>{"tool", "cmd", "-y"});
            code = o.exitCode;
            // A handler takes the place of the whole default answer, both the "Incorrect Usage"
            // line and the help page.
            EXPECT_EQ(o.out, "");
        }
        EXPECT_EQ(h.err.str(), "usage: flag provided but not defined: -y\n");
        EXPECT_EQ(code, 4);
        // Only the nested application is told that it is a subcommand. A command's handler gets
        // false, even though it sits below the application.
        EXPECT_EQ(inSub, level == Level::Nested);
    }
}

TEST(UsageErrors, NestedApplicationPrintsIncorrectUsageAndItsPage) {
    Harness h;
    App app = h.NewApp("tool");
    // A command with Subcommands runs as an application of its own, which is why its page is
    // headed "tool g" and lists a help command.
    app.Commands = {
        Command{.Name = "g", .Usage = "group", .Subcommands = {Command{.Name = "s", .Usage = "sub"}}}};
    auto o = h.RunLikeMain(app, {"tool", "g", "-y"});
    // The full output is compared, including the lines of two spaces that end each list. The
    // nested page offers the help flag but no version flag.
    EXPECT_EQ(o.out,
              "Incorrect Usage. flag provided but not defined: -y\n\n"
              "NAME:\n  tool g - group\n\nUSAGE:\n  tool g COMMAND [COMMAND FLAGS | -h] [ARGUMENTS...]\n\n"
              "COMMANDS:\n  s        sub\n  help, h  Shows a list of commands or help for one command\n  \n"
              "FLAGS:\n  --help, -h  show help\n  \n");
    EXPECT_EQ(o.exitCode, 1);
}

TEST(UsageErrors, EnvironmentValueThatDoesNotParseFailsWithoutOutput) {
    // Has to be set before the run: the flag is absent from the command line and takes its value
    // from here.
    testing::ScopedEnv env("VOREX_CLI_TEST_BOOL", "maybe");
    Harness h;
    App app = h.NewApp("tool");
    app.Flags = {BoolFlag{.Name = "quiet", .EnvVar = "VOREX_CLI_TEST_BOOL"}};
    auto o = h.RunLikeMain(app, {"tool"});
    // The same "maybe" given as --quiet=maybe prints a usage line and the help page. From the
    // environment it is only returned as an error, in different words.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(
        o.returned,
        "could not parse maybe as bool value for flag quiet: strconv.ParseBool: parsing \"maybe\": invalid "
        "syntax");
    EXPECT_EQ(o.exitCode, 1);
}

TEST(Actions, FormsAndInvalidAction) {
    Harness h;
    App app = h.NewApp("tool");
    app.Setup();
    // A context built by hand, with no parent, lets HandleAction be called directly without a full
    // run.
    Context ctx(&app, std::make_shared<FlagSet>("tool"), nullptr);
    bool called = false;
    // An action that returns nothing counts as a success, which is an empty Error and tests as
    // false.
    EXPECT_FALSE(HandleAction(Action([&](Context&) { called = true; }), ctx));
    EXPECT_TRUE(called);
    Error boom = Error::New("boom");
    // The error of the action comes back as it is, with nothing wrapped around it.
    EXPECT_EQ(HandleAction(Action([&](Context&) { return boom; }), ctx), boom);
    EXPECT_EQ(HandleAction(Action(), ctx), invalidActionError);
    // An Action holding an empty function must be refused just like a default one, not called.
    EXPECT_EQ(HandleAction(Action(ActionFunc()), ctx), invalidActionError);

    // HandleAction only returns the error; it is HandleExitCoder that prints it and exits, here
    // with the code 2 that belongs to an invalid action.
    auto code = h.ExitOf([&] { HandleExitCoder(HandleAction(Action(), ctx)); });
    EXPECT_EQ(code, 2);
    const std::string text = h.err.str();
    // rfind from position 0 can match only at the start, so this is a test for a prefix. The text
    // between this opening and the sentence checked next is left open.
    EXPECT_EQ(text.rfind("ERROR invalid Action type. ", 0), 0u) << text;
    EXPECT_NE(text.find(".  This is an error in the application.  Please contact the distributor of this "
                        "application if this is not you.  "),
              std::string::npos)
        << text;
}

// A free function cannot capture a local variable, so its count has to live outside the test.
int serverRuns = 0;
void serverAction(Context&) {
    ++serverRuns;
}
// Fails when no words follow the command, which is how the test below calls it. An empty Error
// means success.
Error checkedAction(Context& c) {
    return c.NArg() ? Error() : Error::New("missing");
}

TEST(Actions, FreeFunctionsOfBothForms) {
    Harness h;
    App app = h.NewApp("tool");
    // Both a function returning nothing and one returning an Error must convert to Action without
    // a cast.
    app.Commands = {Command{.Name = "server", .Action = serverAction},
                    Command{.Name = "check", .Action = checkedAction}};
    EXPECT_EQ(h.RunLikeMain(app, {"tool", "server"}).exitCode, 0);
    EXPECT_EQ(serverRuns, 1);
    EXPECT_EQ(h.RunLikeMain(app, {"tool", "check"}).returned, "missing");
}

TEST(ExitCoders, HandleExitCoderTable) {
    struct Case {
        const char* name;
        Error err;
        // Empty means that HandleExitCoder returned without exiting, which is different from an
        // exit with code 0.
        std::optional<int> exit;
        std::string err_out;
    };
    // Implements both interfaces so that the two texts compete: the output must be that of Format,
    // while the code still comes from ExitCode.
    class Detailed : public ExitCoder, public ErrorFormatter {
    public:
        std::string Message() const override { return "short"; }
        int ExitCode() const override { return 7; }
        std::string Format() const override { return "short (detailed)"; }
    };
    // In a multi error, later entries can override the code: the first one asks for 4, yet the
    // nested row ends with 1. With a plain error first and an exit error of 5 after it, the result
    // is 5. An exit error without text prints nothing alone but leaves an empty line inside a
    // multi error.
    const Case cases[] = {
        {"none", Error(), std::nullopt, ""},
        {"plain error: nothing", Error::New("plain"), std::nullopt, ""},
        {"exit error", NewExitError("bad", 9), 9, "bad\n"},
        {"exit error without text", NewExitError("", 6), 6, ""},
        {"exit code 0", NewExitError("done", 0), 0, "done\n"},
        {"formatter", Error(Detailed()), 7, "short (detailed)\n"},
        {"multi: plain and exit 5", NewMultiError({Error::New("a"), NewExitError("b", 5)}), 5, "a\nb\n"},
        {"multi: two plain", NewMultiError({Error::New("a"), Error::New("b")}), 1, "a\nb\n"},
        {"multi: last assignment wins",
         NewMultiError({NewExitError("a", 4), NewMultiError({Error::New("b")}), Error::New("c")}), 1,
         "a\nb\nc\n"},
        {"multi: empty exit error still a line", NewMultiError({NewExitError("", 3)}), 3, "\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto code = h.ExitOf([&] { HandleExitCoder(c.err); });
        EXPECT_EQ(code, c.exit) << c.name;
        EXPECT_EQ(h.err.str(), c.err_out) << c.name;
    }
    // The joined message has no line feed at its end; the one seen in the output above is added on
    // printing.
    EXPECT_EQ(NewMultiError({Error::New("a"), Error::New("b")}).Message(), "a\nb");
}

TEST(Hooks, BeforeAndAfter) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit;
        std::string returned;
    };
    const std::string appHelp = "NAME:\n  tool - A new cli application\n";
    // A failing Before prints its message and a help page for the application or a plain command,
    // but nothing for a command that holds subcommands. A failing After turns a successful run
    // into an error, and when the action failed too, both messages are joined with the action's
    // first.
    const Case cases[] = {
        {"app before fails: message, empty line, help",
         {"tool", "app-before"},
         "before failed\n\n" + appHelp,
         "",
         1,
         "before failed"},
        {"nested before fails: nothing printed", {"tool", "nest", "sub"}, "", "", 1, "nested before failed"},
        {"command before fails: message and command help",
         {"tool", "cmd-before"},
         "cmd before failed\n\nNAME:\n  tool cmd-before - \n",
         "",
         1,
         "cmd before failed"},
        {"after error becomes the result", {"tool", "after"}, "action\n", "", 1, "after failed"},
        {"after error joins the action's error",
         {"tool", "after-both"},
         "",
         "",
         1,
         "action failed\nafter failed"},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = h.NewApp("tool");
        // The hook is set in every row but fails in only one, so that the other rows get past it
        // to the hooks of their own command.
        bool appBefore = c.args[1] == "app-before";
        app.Before = [appBefore](Context&) { return appBefore ? Error::New("before failed") : Error(); };
        app.Commands = {
            Command{.Name = "app-before", .Action = [](Context&) {}},
            Command{.Name = "nest",
                    .Before = [](Context&) { return Error::New("nested before failed"); },
                    .Subcommands = {Command{.Name = "sub", .Action = [](Context&) {}}}},
            Command{.Name = "cmd-before",
                    .Before = [](Context&) { return Error::New("cmd before failed"); },
                    .Action = [](Context&) {},
                    .HideHelp = true},
            Command{.Name = "after",
                    .After = [](Context&) { return Error::New("after failed"); },
                    .Action = [&h](Context&) { h.out << "action\n"; }},
            Command{.Name = "after-both",
                    .After = [](Context&) { return Error::New("after failed"); },
                    .Action = [](Context&) { return Error::New("action failed"); }},
        };
        // The second word picks the command under test, so each row reaches just one of the
        // commands above.
        auto o = h.RunLikeMain(app, c.args);
        EXPECT_EQ(o.out.substr(0, c.out.size()), c.out) << c.name;
        EXPECT_EQ(o.exitCode, c.exit) << c.name;
        EXPECT_EQ(o.returned, c.returned) << c.name;
    }
}

TEST(Hooks, AppAfterRunsOnEveryWayOut) {
    Harness h;
    App app = h.NewApp("tool");
    int after = 0;
    app.After = [&](Context&) {
        ++after;
        // An empty Error leaves the result of the run alone; this hook is here only to count.
        return Error();
    };
    // Before stops the run ahead of any action, and After still has to be called once.
    app.Before = [](Context&) { return Error::New("stop"); };
    h.RunLikeMain(app, {"tool"});
    EXPECT_EQ(after, 1);

    App ok = h.NewApp("tool");
    // The copied hook still refers to the same counter, so the count goes on from 1 to 2 across
    // the two applications.
    ok.After = app.After;
    ok.Action = [](Context&) {};
    h.RunLikeMain(ok, {"tool"});
    EXPECT_EQ(after, 2);
    // Help and version answers leave before the hooks.
    h.RunLikeMain(ok, {"tool", "-v"});
    EXPECT_EQ(after, 2);
}

TEST(Dispatch, ArgumentReorderingAndTerminator) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool skipReorder = false;
        bool skipParsing = false;
        bool wantX;
        std::vector<std::string> wantArgs;
    };
    // Reordering puts the flags before the words that preceded them. "a -x b" becomes "-x b a",
    // and since x takes no value, "b" and "a" remain in that order. With "a -x -- b" the parser
    // sees "-x a -- b" and stops at "a", so the "--" is kept; in "-x -- b" the parser reaches the
    // "--" itself and drops it.
    const Case cases[] = {
        {"flag after a word moves in front", {"tool", "cmd", "a", "-x", "b"}, false, false, true, {"b", "a"}},
        {"SkipArgReorder stops at the word",
         {"tool", "cmd", "a", "-x", "b"},
         true,
         false,
         false,
         {"a", "-x", "b"}},
        {"SkipFlagParsing keeps everything", {"tool", "cmd", "-x", "a"}, false, true, false, {"-x", "a"}},
        {"a later -- stays positional",
         {"tool", "cmd", "a", "-x", "--", "b"},
         false,
         false,
         true,
         {"a", "--", "b"}},
        {"flags then -- : consumed", {"tool", "cmd", "-x", "--", "b"}, false, false, true, {"b"}},
        {"-- before any flag", {"tool", "cmd", "a", "--", "-x"}, false, false, false, {"a", "--", "-x"}},
        {"a lone dash is a word", {"tool", "cmd", "-", "-x"}, false, false, true, {"-"}},
        {"no flags", {"tool", "cmd", "a", "b"}, false, false, false, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = h.NewApp("tool");
        bool x = false;
        std::vector<std::string> got;
        app.Commands = {Command{.Name = "cmd",
                                .Action =
                                    [&](Context& ctx) {
                                        x = ctx.Bool("x");
                                        // Args holds only what parsing left over, so this shows
                                        // both the reordering and whether a "--" was consumed.
                                        got = ctx.Args();
                                    },
                                .Flags = {BoolFlag{.Name = "x"}},
                                .SkipFlagParsing = c.skipParsing,
                                .SkipArgReorder = c.skipReorder}};
        auto o = h.RunLikeMain(app, c.args);
        EXPECT_EQ(o.exitCode, 0) << c.name << o.out;
        EXPECT_EQ(x, c.wantX) << c.name;
        EXPECT_EQ(got, c.wantArgs) << c.name;
    }
}

TEST(Dispatch, AppLevelStopsAtTheFirstWord) {
    Harness h;
    App app = h.NewApp("tool");
    app.Flags = {StringFlag{.Name = "address", .Value = ":9000"}};
    std::string address;
    std::vector<std::string> words;
    app.Action = [&](Context& c) {
        address = c.String("address");
        words = c.Args();
    };
    // Only the first --address belongs to the application. "vorex" is no command, so the
    // application's own Action runs, and the second --address reaches it as a plain word because
    // words are not reordered at this level.
    auto o = h.RunLikeMain(app, {"tool", "--address", ":1", "vorex", "server", "--address", ":2"});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(address, ":1");
    EXPECT_EQ(words, (std::vector<std::string>{"vorex", "server", "--address", ":2"}));
}

TEST(Dispatch, NestedApplicationsCarryTheParentsSettings) {
    Harness h;
    App app = h.NewApp("tool");
    app.Version = "9";
    (*(app.Metadata = std::make_shared<std::map<std::string, std::any>>()))["k"] = std::string("v");
    // The address has three possible values here, :9000 and :7000 as defaults and :1 from the
    // command line, so the result tells which flag set was read.
    app.Flags = {StringFlag{.Name = "address", .Value = ":9000"}};
    std::string seen;
    app.Commands = {Command{
        .Name = "gateway",
        .Subcommands = {Command{.Name = "nas",
                                .Action =
                                    [&](Context& c) {
                                        // One string gathers everything the nested action can see.
                                        // The application is named "tool gateway" after the full
                                        // path, whereas the command's FullName, "gateway nas",
                                        // leaves out the tool.
                                        seen = c.App->Name + "|" + c.App->Version + "|" +
                                               std::any_cast<std::string>(c.App->Metadata->at("k")) + "|" +
                                               c.GlobalString("address") + "|" + c.String("mode") + "|" +
                                               c.Command.FullName() + "|" + c.Args().First();
                                        (*c.App->Metadata)["back"] = 1;
                                    },
                                .Flags = {StringFlag{.Name = "mode", .Value = "fast"}}}},
        .Flags = {StringFlag{.Name = "address", .Value = ":7000"}}}};
    auto o = h.RunLikeMain(app, {"tool", "--address", ":1", "gateway", "nas", "p"});
    EXPECT_EQ(o.exitCode, 0) << o.out;
    // GlobalString starts at the parent: the nested application's own flag set.
    EXPECT_EQ(seen, "tool gateway|9|v|:7000|fast|gateway nas|p");
    // The map is shared and not copied, so a key written by the nested action is visible in the
    // outer application.
    EXPECT_EQ(app.Metadata->count("back"), 1u);
}

TEST(RunAndExitOnError, PrintsTheErrorAndExitsWithOne) {
    Harness h;
    App app = h.NewApp("tool");
    // A separate stream shows that the error goes to the application's own ErrWriter.
    std::ostringstream errw;
    app.ErrWriter = &errw;
    app.Before = [](Context&) { return Error::New("refused"); };
    app.Flags = {};
    // The call does not return normally on an error, so the code has to be caught through ExitOf.
    auto code = h.ExitOf([&] { app.RunAndExitOnError(); });
    EXPECT_EQ(code, 1);
    // Either the test runner's own flags were refused or the hook was: one line.
    const std::string text = errw.str();
    // A single line feed shows that the message was written once and that no help page went to
    // this stream.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace vorex::cli
