// Applications: set-up, the top-level run and nested applications.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/cli.h"

namespace vorex::cli {

namespace {

// The last element of a path: "." for an empty one, "/" for the root.
std::string baseName(std::string p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Only slashes were given, as in "/" or "//"; without this return the cut below would leave an
    // empty name.
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

Time nowTime() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Time::FromUnixNano(ns);
}

}  // namespace

const std::vector<std::string>& processArgs() {
    // The kernel ends each argument with a NUL, so splitting there keeps empty arguments and adds
    // none after the last. An unreadable file gives an empty list, which Run refuses and for which
    // NewApp and compileTime have fallbacks.
    static const std::vector<std::string> args = [] {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0')) out.push_back(arg);
        return out;
    }();
    return args;
}

Time compileTime() {
    const auto& args = processArgs();
    struct stat st {};
    // A relative args[0] is resolved against the current directory, not through PATH, so a program
    // started by its bare name normally gets the current time.
    if (!args.empty() && ::stat(args[0].c_str(), &st) == 0) {
        return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return nowTime();
}

std::string Author::String() const {
    return Email.empty() ? Name : Name + " <" + Email + ">";
}

// ---- categories ----------------------------------------------------------------------

CommandCategories& CommandCategories::AddCommand(const std::string& category, const cli::Command& command) {
    for (auto& c : *this) {
        if (c->Name == category) {
            c->Commands.push_back(command);
            return *this;
        }
    }
    push_back(std::make_shared<CommandCategory>(CommandCategory{category, {command}}));
    return *this;
}

void CommandCategories::Sort() {
    std::stable_sort(begin(), end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
}

std::vector<cli::Command> CommandCategory::VisibleCommands() const {
    std::vector<cli::Command> out;
    for (const auto& c : Commands)
        if (!c.Hidden) out.push_back(c);
    return out;
}

// ---- application -----------------------------------------------------------------------

App NewApp() {
    App app;
    const auto& args = processArgs();
    app.Name = baseName(args.empty() ? std::string() : args[0]);
    app.HelpName = app.Name;
    app.Usage = "A new cli application";
    app.Version = "0.0.0";
    app.BashComplete = DefaultAppComplete;
    app.Action = builtinHelpCommand.Action;
    app.Compiled = compileTime();
    app.Writer = &std::cout;
    return app;
}

std::ostream& App::writer() const {
    return Writer ? *Writer : std::cout;
}
std::ostream& App::errWriter() const {
    return ErrWriter ? *ErrWriter : *errorOutput;
}

std::optional<cli::Command> App::Command(std::string_view name) const {
    for (const auto& c : Commands)
        if (c.HasName(name)) return c;
    return std::nullopt;
}

std::vector<std::shared_ptr<CommandCategory>> App::VisibleCategories() const {
    std::vector<std::shared_ptr<CommandCategory>> out;
    for (const auto& cat : categories) {
        if (std::any_of(cat->Commands.begin(), cat->Commands.end(), [](const auto& c) { return !c.Hidden; }))
            out.push_back(cat);
    }
    return out;
}

std::vector<cli::Command> App::VisibleCommands() const {
    std::vector<cli::Command> out;
    for (const auto& c : Commands)
        if (!c.Hidden) out.push_back(c);
    return out;
}

std::vector<cli::Flag> App::VisibleFlags() const {
    return visibleFlags(Flags);
}

bool App::hasFlag(const cli::Flag& flag) const {
    // For the built-in kinds equality covers every field, so a flag with the same name but another
    // usage text does not match.
    return std::any_of(Flags.begin(), Flags.end(), [&](const auto& f) { return f == flag; });
}

// Adds the help command and the help flag where no command answers to "help".
static void addHelp(App& app) {
    // A command answering to this name suppresses both the built-in command and the help flag. It
    // also makes a second call add nothing; where HideHelpCommand kept the command out, hasFlag
    // stops a duplicate flag. Resetting helpFlag to an empty BoolFlag switches the flag off.
    if (app.Command(builtinHelpCommand.Name)) return;
    if (!app.HideHelpCommand) app.Commands.push_back(builtinHelpCommand);
    if (!app.HideHelp && !(helpFlag == BoolFlag{}) && !app.hasFlag(helpFlag)) app.Flags.push_back(helpFlag);
}

static CommandCategories categoriesOf(const std::vector<cli::Command>& commands) {
    CommandCategories cats;
    for (const auto& c : commands) cats.AddCommand(c.Category, c);
    cats.Sort();
    return cats;
}

void App::Setup() {
    if (didSetup) return;
    didSetup = true;
    // Without the didSetup guard a second Run would append this author again.
    if (!Author.empty() || !Email.empty()) Authors.push_back(cli::Author{Author, Email});
    Prompt = "$";
    EnvVarSetCommand = "export";
    AssignmentOperator = "=";
    // This loop precedes addHelp, so the help command added there does not get these values.
    // HelpName and Prompt keep a command's own setting, while the other two are overwritten.
    for (auto& c : Commands) {
        if (c.HelpName.empty()) c.HelpName = HelpName + " " + c.Name;
        if (c.Prompt.empty()) c.Prompt = Prompt;
        c.EnvVarSetCommand = EnvVarSetCommand;
        c.AssignmentOperator = AssignmentOperator;
    }
    addHelp(*this);
    if (!HideVersion && !hasFlag(versionFlag)) Flags.push_back(versionFlag);
    // Categories hold copies of the commands, so they are built last; earlier they would miss the
    // help names and the help command.
    categories = categoriesOf(Commands);
    if (!Metadata) Metadata = std::make_shared<std::map<std::string, std::any>>();
    if (!Writer) Writer = &std::cout;
}

Error App::Run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return Error::New("cli: the arguments must start with the program name");
    Setup();
    auto [shellComplete, args] = checkShellCompleteFlag(*this, arguments);
    auto set = flagSet(Name, Flags);
    if (!set.ok()) return set.err();
    // The parse error is held back until completion has been checked, since an unfinished command
    // line may well not parse. Normalizing has to follow the parse because it depends on which
    // names were given.
    Error parseErr = (*set)->Parse(std::span<const std::string>(args).subspan(1));
    Error nerr = normalizeFlags(Flags, **set);
    Context ctx(this, *set, nullptr);
    if (nerr) {
        writer() << nerr.Message() << '\n';
        ignoreError(ShowAppHelp(ctx), "application help never fails");
        return nerr;
    }
    ctx.shellComplete = shellComplete;
    if (checkCompletions(ctx)) return Error();
    if (parseErr) {
        if (OnUsageError) {
            Error err = OnUsageError(ctx, parseErr, false);
            // An error with an exit code goes to ExitHook here, which by default ends the process;
            // the return serves other errors and hooks that come back.
            HandleExitCoder(err);
            return err;
        }
        writer() << "Incorrect Usage. " << parseErr.Message() << "\n\n";
        ignoreError(ShowAppHelp(ctx), "application help never fails");
        return parseErr;
    }
    if (!HideHelp && checkHelp(ctx)) {
        ignoreError(ShowAppHelp(ctx), "application help never fails");
        return Error();
    }
    if (!HideVersion && checkVersion(ctx)) {
        ShowVersion(ctx);
        return Error();
    }
    // The after-hook runs on every way out from here.
    auto finish = [&](Error err) {
        if (!After) return err;
        Error afterErr = After(ctx);
        // Either error alone is returned unchanged; when both exist they are joined, the run's
        // error first.
        if (!afterErr) return err;
        return err ? NewMultiError({err, afterErr}) : afterErr;
    };
    if (Before) {
        if (Error err = Before(ctx)) {
            writer() << err.Message() << "\n\n";
            ignoreError(ShowAppHelp(ctx), "application help never fails");
            HandleExitCoder(err);
            return finish(err);
        }
    }
    auto positional = ctx.Args();
    if (positional.Present()) {
        // An unknown first word is no error here: it falls through to the action, which still
        // finds it among the positional arguments.
        if (auto c = Command(positional.First())) return finish(c->Run(ctx));
    }
    // HandleAction refuses an unset action, so the help command's action stands in for it.
    const cli::Action& action = Action.IsSet() ? Action : builtinHelpCommand.Action;
    Error err = HandleAction(action, ctx);
    HandleExitCoder(err);
    return finish(err);
}

void App::RunAndExitOnError() {
    if (Error err = Run(processArgs())) {
        // The flush comes first because ExitHook may end the process without flushing a custom
        // stream.
        errWriter() << err.Message() << '\n' << std::flush;
        ExitHook(1);
    }
}

Error App::RunAsSubcommand(Context& parent) {
    // Setup is not called here, so a nested application gets no version flag or categories from
    // this run. addHelp comes before the loop, so an added help command without a help name
    // receives one too.
    addHelp(*this);
    for (auto& c : Commands)
        if (c.HelpName.empty()) c.HelpName = HelpName + " " + c.Name;
    auto set = flagSet(Name, Flags);
    if (!set.ok()) return set.err();
    // The parent's first word selected this application and is dropped: from "config set x" the
    // parse sees "set x".
    auto tail = parent.Args().Tail();
    Error parseErr = (*set)->Parse(tail);
    Error nerr = normalizeFlags(Flags, **set);
    // The parent link lets global lookups climb to the outer levels. The completion mark is
    // inherited because Run already took the completion flag out of the arguments.
    Context ctx(this, *set, &parent);
    ctx.shellComplete = parent.shellComplete;
    if (nerr) {
        writer() << nerr.Message() << "\n\n";
        ignoreError(ShowCommandHelp(ctx, ""), "subcommand help never fails");
        return nerr;
    }
    if (checkCompletions(ctx)) return Error();
    if (parseErr) {
        if (OnUsageError) {
            Error err = OnUsageError(ctx, parseErr, true);
            HandleExitCoder(err);
            return err;
        }
        writer() << "Incorrect Usage. " << parseErr.Message() << "\n\n";
        ignoreError(ShowSubcommandHelp(ctx), "subcommand help never fails");
        return parseErr;
    }
    if (checkSubcommandHelp(ctx)) return Error();
    auto finish = [&](Error err) {
        if (!After) return err;
        Error afterErr = After(ctx);
        if (!afterErr) return err;
        HandleExitCoder(err);
        return err ? NewMultiError({err, afterErr}) : afterErr;
    };
    // Unlike in Run, a failing Before prints no usage page here; the error is passed back to the
    // caller.
    if (Before) {
        if (Error err = Before(ctx)) {
            HandleExitCoder(err);
            return finish(err);
        }
    }
    auto positional = ctx.Args();
    if (positional.Present()) {
        if (auto c = Command(positional.First())) return finish(c->Run(ctx));
    }
    // There is no fallback as in Run: an unset action yields invalidActionError, and
    // HandleExitCoder then calls ExitHook with its code 2.
    Error err = HandleAction(Action, ctx);
    HandleExitCoder(err);
    return finish(err);
}

}  // namespace vorex::cli
