// Golden tests of the help pages, the flag help lines, the version line and
// shell completion.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli_harness.h"

namespace vorex::cli {
namespace {

using testing::Harness;

// The fixture: two global text flags (one with an environment hint and a
// back-quoted placeholder), a boolean flag, a command with flags, a command
// with an alias and subcommands, and a hidden command.
App fixtureApp(Harness& h) {
    // The application writes into the harness, so h must outlive it.
    App app = h.NewApp("tool");
    app.Usage = "manage things";
    app.Version = "1.2.3";
    // The address flag appears here and again on the server command with a different usage text,
    // so that a page showing the wrong set of flags is noticed.
    app.Flags = {
        StringFlag{.Name = "address",
                   .Usage = "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname",
                   .Value = ":9000"},
        StringFlag{.Name = "config-dir, C", .Usage = "path to `DIR`", .EnvVar = "TOOL_CONFIG,TOOL_CFG"},
        BoolFlag{.Name = "quiet", .Usage = "disable startup information"},
    };
    // The server command has an action and gateway has none, which is why running "tool gateway"
    // by itself prints a help page. The hidden command must be missing from the pages and from the
    // completion lists.
    app.Commands = {
        Command{.Name = "server",
                .Usage = "start object storage server",
                .ArgsUsage = "DIR1 [DIR2..]",
                .Action = [](Context&) {},
                .Flags = {StringFlag{.Name = "address", .Usage = "bind to ADDRESS", .Value = ":9000"}}},
        Command{.Name = "gateway",
                .Aliases = {"gw"},
                .Usage = "start object storage gateway",
                .Subcommands =
                    {Command{.Name = "nas", .Usage = "Network-attached storage", .Action = [](Context&) {}},
                     Command{.Name = "s3", .Usage = "Another object store", .Action = [](Context&) {}}},
                .Flags = {BoolFlag{.Name = "quiet", .Usage = "disable startup information"}}},
        Command{.Name = "secret", .Usage = "not listed", .Hidden = true},
    };
    return app;
}

// Column widths come from the widest first cell of a block plus two blanks. "--config-dir DIR, -C
// DIR" is 24 characters, so the usage texts start 26 characters after the indent, while the
// command list is aligned on its own to "gateway, gw", 11 plus 2. The help command and the last
// two flags are not in the fixture; the framework adds them.
const char* const kAppHelp =
    "NAME:\n"
    "  tool - manage things\n"
    "\n"
    "USAGE:\n"
    "  tool [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "  1.2.3\n"
    "\n"
    "COMMANDS:\n"
    "  server       start object storage server\n"
    "  gateway, gw  start object storage gateway\n"
    "  help, h      Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL FLAGS:\n"
    "  --address value           bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname (default: "
    "\":9000\")\n"
    "  --config-dir DIR, -C DIR  path to DIR [$TOOL_CONFIG, $TOOL_CFG]\n"
    "  --quiet                   disable startup information\n"
    "  --help, -h                show help\n"
    "  --version, -v             print the version\n";

// The last line holds two blanks because the indent for the next flag is written after each entry,
// the last one included. ADDRESS is only capitalised and not back-quoted, so the placeholder
// remains "value".
const char* const kServerHelp =
    "NAME:\n"
    "  tool server - start object storage server\n"
    "\n"
    "USAGE:\n"
    "  tool server [command options] DIR1 [DIR2..]\n"
    "\n"
    "FLAGS:\n"
    "  --address value  bind to ADDRESS (default: \":9000\")\n"
    "  --help, -h       show help\n"
    "  \n";

// This page belongs to a command with subcommands that is run or asked for help directly. It lists
// the subcommands, which the page printed by "tool help gateway" leaves out.
const char* const kGatewayHelp =
    "NAME:\n"
    "  tool gateway - start object storage gateway\n"
    "\n"
    "USAGE:\n"
    "  tool gateway COMMAND [COMMAND FLAGS | -h] [ARGUMENTS...]\n"
    "\n"
    "COMMANDS:\n"
    "  nas      Network-attached storage\n"
    "  s3       Another object store\n"
    "  help, h  Shows a list of commands or help for one command\n"
    "  \n"
    "FLAGS:\n"
    "  --quiet     disable startup information\n"
    "  --help, -h  show help\n"
    "  \n";

const char* const kNasHelp =
    "NAME:\n"
    "  tool gateway nas - Network-attached storage\n"
    "\n"
    "USAGE:\n"
    "  tool gateway nas [command options] [arguments...]\n"
    "\n"
    "FLAGS:\n"
    "  --help, -h  show help\n"
    "  \n";

// Asking for help is a success: no row may write to the error stream or end with a code other than
// 0.
TEST(HelpPages, GoldenOutputOfEveryWayToAskForHelp) {
    struct Case {
        std::vector<std::string> args;
        const char* want;
    };
    // A help flag in front of a command belongs to the application, so "--help server" gives the
    // application page, whereas "help server" gives the command's page. In "server a -h" the flag
    // is still recognised after a plain word. The gateway command has three different pages,
    // depending on whether it is reached through the outer help command, directly, or through its
    // own help command.
    const Case cases[] = {
        {{"tool", "--help"}, kAppHelp},
        {{"tool", "-h"}, kAppHelp},
        {{"tool", "-help"}, kAppHelp},
        {{"tool", "--h=true"}, kAppHelp},
        {{"tool", "help"}, kAppHelp},
        {{"tool", "h"}, kAppHelp},
        {{"tool"}, kAppHelp},  // no action: the help command's action
        {{"tool", "--help", "server"}, kAppHelp},
        {{"tool", "help", "server"}, kServerHelp},
        {{"tool", "server", "--help"}, kServerHelp},
        {{"tool", "server", "a", "-h"}, kServerHelp},
        {{"tool", "help", "gateway"},
         "NAME:\n"
         "  tool gateway - start object storage gateway\n"
         "\n"
         "USAGE:\n"
         "  tool gateway [command options] [arguments...]\n"
         "\n"
         "FLAGS:\n"
         "  --quiet     disable startup information\n"
         "  --help, -h  show help\n"
         "  \n"},
        {{"tool", "gateway"}, kGatewayHelp},
        {{"tool", "gw", "-h"}, kGatewayHelp},
        // The help command of a nested application shows that application's page.
        {{"tool", "gateway", "help"},
         "NAME:\n"
         "  tool gateway - start object storage gateway\n"
         "\n"
         "USAGE:\n"
         "  tool gateway [global options] command [command options] [arguments...]\n"
         "\n"
         "VERSION:\n"
         "  1.2.3\n"
         "\n"
         "COMMANDS:\n"
         "  nas  Network-attached storage\n"
         "  s3   Another object store\n"
         "\n"
         "GLOBAL FLAGS:\n"
         "  --quiet     disable startup information\n"
         "  --help, -h  show help\n"},
        {{"tool", "gateway", "nas", "--help"}, kNasHelp},
        {{"tool", "gateway", "help", "nas"}, kNasHelp},
    };
    for (const auto& c : cases) {
        // Harness and application are new for each row because the harness output accumulates and
        // would otherwise mix the pages.
        Harness h;
        App app = fixtureApp(h);
        auto o = h.RunLikeMain(app, c.args);
        EXPECT_EQ(o.out, c.want) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.err, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.exitCode, 0) << ::testing::PrintToString(c.args);
    }
}

TEST(HelpPages, AppPageSectionsFollowTheRecord) {
    // Each case edits a plain application named "bare" and gives the whole page expected from it,
    // so a section that appears without cause fails as surely as a missing one.
    struct Case {
        const char* name;
        std::function<void(App&)> edit;
        const char* want;
    };
    const Case cases[] = {
        {"bare: no authors, description or copyright; help command and flags only", [](App&) {},
         "NAME:\n"
         "  bare - A new cli application\n"
         "\n"
         "USAGE:\n"
         "  bare [global options] command [command options] [arguments...]\n"
         "\n"
         "VERSION:\n"
         "  0.0.0\n"
         "\n"
         "COMMANDS:\n"
         "  help, h  Shows a list of commands or help for one command\n"
         "\n"
         "GLOBAL FLAGS:\n"
         "  --help, -h     show help\n"
         "  --version, -v  print the version\n"},
        {"every optional section, two authors, categories",
         [](App& a) {
             // Without a usage text the NAME line ends after the name, with no dash left behind.
             a.Usage = "";
             a.ArgsUsage = "FILE";
             a.Description = "Does things.";
             // The list and the single Author field are shown together, the single one last. Two
             // entries give the heading AUTHORS, while the next case with one entry gives AUTHOR.
             // An address is printed only when there is one.
             a.Authors = {Author{"Ann", "ann@example.com"}};
             a.Author = "Bob";
             a.Copyright = "(c) the authors";
             // This takes away both the VERSION section and the --version flag. The next line
             // removes only the help command, and the --help flag stays on the page.
             a.HideVersion = true;
             a.HideHelpCommand = true;
             // Commands without a category come first and have no heading. The "attic" category
             // has only a hidden command, so its heading is left out too. Widths are measured per
             // group: "ping" is padded to 6 characters, but "zip" and "ls" to 5.
             a.Commands = {Command{.Name = "zip", .Usage = "pack", .Category = "files"},
                           Command{.Name = "ls", .Usage = "list", .Category = "files"},
                           Command{.Name = "ping", .Usage = "check", .Category = ""},
                           Command{.Name = "gone", .Usage = "hidden", .Category = "attic", .Hidden = true}};
         },
         "NAME:\n"
         "  bare\n"
         "\n"
         "USAGE:\n"
         "  bare [global options] command [command options] FILE\n"
         "\n"
         "DESCRIPTION:\n"
         "  Does things.\n"
         "\n"
         "AUTHORS:\n"
         "  Ann <ann@example.com>\n"
         "  Bob\n"
         "\n"
         "COMMANDS:\n"
         "  ping  check\n"
         "  files:\n"
         "  zip  pack\n"
         "  ls   list\n"
         "\n"
         "GLOBAL FLAGS:\n"
         "  --help, -h  show help\n"
         "\n"
         "COPYRIGHT:\n"
         "  (c) the authors\n"},
        {"one author, usage text, no flags",
         [](App& a) {
             a.Author = "Ann";
             // A usage text replaces the whole generated line, not just its arguments.
             a.UsageText = "bare [-x] NAME";
             // Hiding help drops the --help flag but not the help command. With the version hidden
             // as well no flag is left, so the GLOBAL FLAGS section disappears.
             a.HideHelp = true;
             a.HideVersion = true;
         },
         "NAME:\n"
         "  bare - A new cli application\n"
         "\n"
         "USAGE:\n"
         "  bare [-x] NAME\n"
         "\n"
         "AUTHOR:\n"
         "  Ann\n"
         "\n"
         "COMMANDS:\n"
         "  help, h  Shows a list of commands or help for one command\n"},
        {"no visible flags: the usage line keeps both blanks",
         [](App& a) {
             // With no flags the words "[global options]" are dropped but the blanks on both sides
             // of them stay, which gives "bare  command" with two blanks.
             a.HideHelp = true;
             a.HideVersion = true;
             a.Version = "";
         },
         "NAME:\n"
         "  bare - A new cli application\n"
         "\n"
         "USAGE:\n"
         "  bare  command [command options] [arguments...]\n"
         "\n"
         "COMMANDS:\n"
         "  help, h  Shows a list of commands or help for one command\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = h.NewApp("bare");
        // The edit has to come before Setup, which takes settings such as HideHelpCommand into
        // account when it adds the built-in command and flags.
        c.edit(app);
        app.Setup();
        // The page is built from the application record, so an empty flag set and no parent are
        // enough for the context.
        Context ctx(&app, std::make_shared<FlagSet>("bare"), nullptr);
        EXPECT_FALSE(ShowAppHelp(ctx));
        EXPECT_EQ(h.out.str(), c.want) << c.name;
    }
}

TEST(HelpPages, CommandPageShowsCategoryAndDescription) {
    Harness h;
    App app = h.NewApp("tool");
    app.Commands = {Command{.Name = "cp",
                            .Usage = "copy",
                            .Description = "Copies objects.",
                            .Category = "objects",
                            .HideHelp = true}};
    // HideHelp leaves the command without a --help flag, so the page is requested through the help
    // command. With no flags the FLAGS section and the words "[command options]" are both absent.
    auto o = h.RunLikeMain(app, {"tool", "help", "cp"});
    EXPECT_EQ(o.out,
              "NAME:\n"
              "  tool cp - copy\n"
              "\n"
              "USAGE:\n"
              "  tool cp [arguments...]\n"
              "\n"
              "CATEGORY:\n"
              "  objects\n"
              "\n"
              "DESCRIPTION:\n"
              "  Copies objects.\n");
}

TEST(HelpPages, SubcommandPageWithoutFlagsUsesDescription) {
    Harness h;
    App app = h.NewApp("tool");
    // The page is headed by the description here, not by the usage text "administer". Having no
    // flags also shortens the usage line, which loses its "[COMMAND FLAGS | -h]" part, and
    // HideHelpCommand keeps the help row out of the list.
    app.Commands = {Command{.Name = "admin",
                            .Usage = "administer",
                            .Description = "Administer the cluster.",
                            .Subcommands = {Command{.Name = "info", .Usage = "show info"}},
                            .HideHelp = true,
                            .HideHelpCommand = true}};
    auto o = h.RunLikeMain(app, {"tool", "admin"});
    EXPECT_EQ(o.out,
              "NAME:\n"
              "  tool admin - Administer the cluster.\n"
              "\n"
              "USAGE:\n"
              "  tool admin COMMAND [ARGUMENTS...]\n"
              "\n"
              "COMMANDS:\n"
              "  info  show info\n"
              "  \n");
}

TEST(HelpPages, CustomTemplates) {
    Harness h;
    App app = h.NewApp("tool");
    // Output of a custom template passes through the same column alignment as the built-in pages:
    // the tab after "help" becomes four blanks, to line up with "server" plus two.
    app.CustomAppHelpTemplate =
        "{{.Name}} {{.Version}}\n{{range $k, $v := ExtraInfo}}{{$k}}={{$v}}\n{{end}}"
        "{{range .VisibleCommands}}{{.Name}}\t{{.Usage}}\n{{end}}";
    // The map is given as b, then a, but its entries are printed in key order, so the result does
    // not depend on how they were listed.
    app.ExtraInfo = [] { return std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}; };
    // The command's own template is used for its page, while the application template above still
    // serves "tool -h". Prompt, EnvVarSetCommand and AssignmentOperator together produce "$ export
    // KEY=v".
    app.Commands = {
        Command{.Name = "server",
                .Usage = "serve",
                .Flags = {StringFlag{.Name = "address", .Usage = "bind to `ADDR`", .Value = ":9000"}},
                .CustomHelpTemplate =
                    "USAGE:\n  {{.HelpName}} {{if .VisibleFlags}}[FLAGS] {{end}}DIR1 [DIR2..]\n"
                    "{{if .VisibleFlags}}\nFLAGS:\n  {{range .VisibleFlags}}{{.}}\n  {{end}}{{end}}\n"
                    "EXAMPLES:\n  {{.Prompt}} {{.EnvVarSetCommand}} KEY{{.AssignmentOperator}}v\n"}};

    auto o = h.RunLikeMain(app, {"tool", "-h"});
    EXPECT_EQ(o.out,
              "tool 0.0.0\n"
              "a=1\n"
              "b=2\n"
              "server  serve\n"
              "help    Shows a list of commands or help for one command\n");

    // RunLikeMain returns everything the stream has collected so far, so the first page must be
    // cleared before the second run.
    h.out.str("");
    App app2 = app;
    o = h.RunLikeMain(app2, {"tool", "server", "-h"});
    EXPECT_EQ(o.out,
              "USAGE:\n"
              "  tool server [FLAGS] DIR1 [DIR2..]\n"
              "\n"
              "FLAGS:\n"
              "  --address ADDR  bind to ADDR (default: \":9000\")\n"
              "  --help, -h      show help\n"
              "  \n"
              "EXAMPLES:\n"
              "  $ export KEY=v\n");
}

// A template that parses but fails while it runs leaves the exit code at 0. The variable only
// decides whether the failure is reported on the error stream.
TEST(HelpPages, RenderingFailureIsSilentUnlessDebugging) {
    // The cast gives both entries of the list the same type, without which the loop's element type
    // could not be deduced. A null entry stands for the variable being unset.
    for (const char* debug : {static_cast<const char*>(nullptr), "1"}) {
        testing::ScopedEnv env("CLI_TEMPLATE_ERROR_DEBUG", debug);
        Harness h;
        App app = h.NewApp("tool");
        app.CustomAppHelpTemplate = "head\na\tb\n{{.Nope}}tail\n";
        auto o = h.RunLikeMain(app, {"tool", "-h"});
        // The line without a tab was already handed on; the held-back one is lost.
        EXPECT_EQ(o.out, "head\n");
        if (debug) {
            EXPECT_EQ(o.err,
                      "CLI TEMPLATE ERROR: cli.TemplateExecError{Name:\"help\", Line:3, Col:2, At:\".Nope\", "
                      "Err:\"can't evaluate field Nope in type cli.App\"}\n");
        } else {
            EXPECT_EQ(o.err, "");
        }
        EXPECT_EQ(o.exitCode, 0);
    }
}

TEST(HelpPages, TemplateThatDoesNotParseEndsTheProcess) {
    Harness h;
    App app = h.NewApp("tool");
    // The missing end is found while the template is parsed, before any text is produced. Unlike a
    // failure during rendering, it is reported without the debug variable and ends the process
    // with code 2.
    app.CustomAppHelpTemplate = "{{if .Name}}unclosed";
    auto o = h.RunLikeMain(app, {"tool", "-h"});
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "panic: template: help:1: unexpected EOF\n");
}

TEST(HelpPages, UnknownHelpTopic) {
    struct Case {
        std::vector<std::string> args;
        bool withNotFound;
        std::string wantOut, wantErr;
        int wantExit;
    };
    // Only the first word after the help command is the topic, so "extra" is ignored. A
    // CommandNotFound callback replaces the message and also the exit code, which goes from 3 to
    // 0.
    const Case cases[] = {
        {{"tool", "help", "nope"}, false, "", "No help topic for 'nope'\n", 3},
        {{"tool", "h", "server", "extra"}, false, kServerHelp, "", 0},
        {{"tool", "help", "nope"}, true, "not found: nope\n", "", 0},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = fixtureApp(h);
        // The callback writes into the harness it captures by reference, which is declared before
        // the application and so outlives it.
        if (c.withNotFound)
            app.CommandNotFound = [&h](Context&, const std::string& name) {
                h.out << "not found: " << name << '\n';
            };
        auto o = h.RunLikeMain(app, c.args);
        EXPECT_EQ(o.out, c.wantOut);
        EXPECT_EQ(o.err, c.wantErr);
        EXPECT_EQ(o.exitCode, c.wantExit);
    }
}

TEST(HelpPages, ShowCommandHelpAndExitEndsWithTheCodeEvenForUnknownCommands) {
    Harness h;
    App app = h.NewApp("tool");
    // "tool" is the application's name and not one of its commands, so there is no page to print.
    // The exit code still has to be the one passed in, and no complaint about the topic may
    // appear.
    app.Action = [](Context& c) { ShowCommandHelpAndExit(c, "tool", 1); };
    // "word" matches no command, so the application's own action runs.
    auto o = h.RunLikeMain(app, {"tool", "word"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST(VersionLine, PrintedForTheVersionFlag) {
    for (const char* flag : {"-v", "--version", "-version", "--v"}) {
        Harness h;
        App app = fixtureApp(h);
        // The trailing command shows that the version flag ends the run before a command is looked
        // for.
        auto o = h.RunLikeMain(app, {"tool", flag, "server"});
        EXPECT_EQ(o.out, "tool version 1.2.3\n") << flag;
        EXPECT_EQ(o.exitCode, 0);
    }
    Harness h;
    App app = fixtureApp(h);
    // Hiding the version removes the flag itself and not just its help line, so -v becomes an
    // undefined flag and the run ends with code 1.
    app.HideVersion = true;
    auto o = h.RunLikeMain(app, {"tool", "-v"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "flag provided but not defined: -v\n");
}

TEST(FlagHelpLine, Table) {
    struct Case {
        Flag flag;
        const char* want;
    };
    // A back-quoted word in the usage replaces "value" after each name of the flag, and the quotes
    // are dropped from the text. Boolean flags take no value, so for them only the quotes go. Text
    // defaults are quoted and escaped, numbers are printed bare, and empty list entries are
    // skipped: "a", "" and "b c" give "a", "b c". An empty usage still leaves the tab, which the
    // pages need for their columns.
    const Case cases[] = {
        {StringFlag{.Name = "address",
                    .Usage = "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname",
                    .Value = ":9000"},
         "--address value\tbind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname (default: "
         "\":9000\")"},
        {StringFlag{.Name = "config-dir, C", .Usage = "path to configuration directory"},
         "--config-dir value, -C value\tpath to configuration directory"},
        {StringFlag{.Name = "certs-dir, S", .Usage = "path to `CERTS` directory", .Value = "/etc/certs"},
         "--certs-dir CERTS, -S CERTS\tpath to CERTS directory (default: \"/etc/certs\")"},
        {StringFlag{.Name = "x", .Usage = "", .Value = "a\"b\n"}, "-x value\t(default: \"a\\\"b\\n\")"},
        {BoolFlag{.Name = "quiet", .Usage = "disable startup information"},
         "--quiet\tdisable startup information"},
        {BoolFlag{.Name = "json, j", .Usage = "use `JSON`", .EnvVar = "A, B"},
         "--json, -j\tuse JSON [$A, $ B]"},
        {helpFlag, "--help, -h\tshow help"},
        {StringFlag{.Name = "domain", .Usage = "the domain", .EnvVar = "A,B"},
         "--domain value\tthe domain [$A, $B]"},
        {StringSliceFlag{.Name = "tag, t",
                         .Usage = "a tag",
                         .EnvVar = "TAGS",
                         .Value = std::make_shared<StringSlice>(std::vector<std::string>{"a", "", "b c"})},
         "--tag value, -t value\ta tag (default: \"a\", \"b c\") [$TAGS]"},
        {StringSliceFlag{.Name = "tag", .Usage = "a `T`"}, "--tag T\ta T"},
        {IntSliceFlag{.Name = "n",
                      .Usage = "numbers",
                      .Value = std::make_shared<IntSlice>(std::vector<int64_t>{1, -2})},
         "-n value\tnumbers (default: 1, -2)"},
        {Int64SliceFlag{.Name = "big", .Usage = "", .Value = std::make_shared<Int64Slice>()},
         "--big value\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.flag.String(), c.want);
}

TEST(FlagHelpLine, HookReplacesTheLine) {
    Harness h;
    // The hook is a global that the harness does not restore, so the test saves it and puts it
    // back itself. Otherwise later tests in the same process would get these lines.
    FlagStringFunc saved = FlagLineHook;
    FlagLineHook = [](const Flag& f) { return "[" + f.GetName() + "]\tx"; };
    App app = h.NewApp("tool");
    app.HideHelpCommand = true;
    auto o = h.RunLikeMain(app, {"tool", "-h"});
    FlagLineHook = saved;
    // Lines from the hook are aligned like the built-in ones: "[version, v]" is 12 characters plus
    // 2 blanks, so "[help, h]" with 9 is followed by 5.
    EXPECT_NE(o.out.find("  [help, h]     x\n  [version, v]  x\n"), std::string::npos) << o.out;
}

TEST(Completion, AnswersAndRunsNothingElse) {
    struct Case {
        std::vector<std::string> args;
        bool enabled;
        // A null pointer marks the rows where completion must not answer. They check the error
        // returned by Run instead of the output.
        const char* wantOut;
        int wantExit;
    };
    // The completion flag comes last in each row. Earlier flags do not disturb the answer, not
    // even the undefined --nope. Names and aliases are printed one per line, and the hidden
    // command is left out. The spelling with a single dash does not ask for completion, and
    // neither does the normal one when the feature is off; both end as undefined flags.
    const Case cases[] = {
        {{"tool", "--generate-bash-completion"}, true, "server\ngateway\ngw\nhelp\nh\n", 0},
        {{"tool", "--quiet", "x", "--generate-bash-completion"}, true, "server\ngateway\ngw\nhelp\nh\n", 0},
        {{"tool", "--nope", "--generate-bash-completion"}, true, "server\ngateway\ngw\nhelp\nh\n", 0},
        {{"tool", "server", "--generate-bash-completion"}, true, "complete server\n", 0},
        {{"tool", "gateway", "--generate-bash-completion"}, true, "nas\ns3\nhelp\nh\n", 0},
        {{"tool", "-generate-bash-completion"}, true, nullptr, 1},
        {{"tool", "--generate-bash-completion"}, false, nullptr, 1},
    };
    for (const auto& c : cases) {
        Harness h;
        App app = fixtureApp(h);
        app.EnableBashCompletion = c.enabled;
        bool ran = false;
        // Commands[0] is the server command of the fixture. Its action only records that it ran,
        // since a completion request must not carry out the command it names.
        app.Commands[0].Action = [&ran](Context&) { ran = true; };
        // A command with its own completion function answers through it instead of with the
        // default list of names.
        app.Commands[0].BashComplete = [&h](Context& ctx) {
            h.out << "complete " << ctx.Command.Name << '\n';
        };
        auto o = h.RunLikeMain(app, c.args);
        EXPECT_FALSE(ran);
        EXPECT_EQ(o.exitCode, c.wantExit) << ::testing::PrintToString(c.args);
        if (c.wantOut) {
            EXPECT_EQ(o.out, c.wantOut) << ::testing::PrintToString(c.args);
        } else {
            // The message shows the flag with one dash. For "--generate-bash-completion" the
            // second character is a dash, so the first is cut off; for the form with a single dash
            // it is "g" and the text is used whole.
            EXPECT_EQ(o.returned,
                      "flag provided but not defined: " + c.args[1].substr(c.args[1][1] == '-' ? 1 : 0));
        }
    }
}

}  // namespace
}  // namespace vorex::cli
