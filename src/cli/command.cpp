// Commands: names, flag parsing with argument reordering, nested applications.
#include <iostream>

#include "cli/cli.h"

namespace vorex::cli {

// The path is filled in by startApp for nested commands, so a command migrate under db yields "db
// migrate"; with an empty path the plain Name stands in.
std::string Command::FullName() const {
    if (commandNamePath.empty()) return Name;
    std::string out;
    for (size_t i = 0; i < commandNamePath.size(); ++i) out += (i ? " " : "") + commandNamePath[i];
    return out;
}

std::vector<std::string> Command::Names() const {
    std::vector<std::string> names{Name};
    if (!ShortName.empty()) names.push_back(ShortName);
    names.insert(names.end(), Aliases.begin(), Aliases.end());
    return names;
}

// Matches exactly against the main name, the short name and the aliases. Names() leaves out an
// empty ShortName, so an unset short name cannot match an empty argument.
bool Command::HasName(std::string_view name) const {
    for (const auto& n : Names())
        if (n == name) return true;
    return false;
}

std::vector<Flag> Command::VisibleFlags() const {
    std::vector<Flag> flags = Flags;
    // A BoolFlag equal to a default-constructed one means there is no help flag; Run applies the
    // same test before it registers the flag.
    if (!HideHelp && !(helpFlag == BoolFlag{})) flags.push_back(helpFlag);
    return visibleFlags(flags);
}

namespace {

// The arguments after the command word in the order they are parsed: flags
// written after positional words move in front of them, up to a "--".
std::vector<std::string> reorderArgs(const Args& args) {
    int firstFlag = -1;
    int terminator = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            terminator = static_cast<int>(i);
            break;
        }
        if (a == "-") continue;  // a lone dash is not a flag
        // Only the first flag's position matters, because everything from there on moves as one
        // block. For {"cp", "a", "-f", "b"} it is 2 and the result is {"-f", "b", "a"}: b stays
        // behind -f, since it may be that flag's value.
        if (!a.empty() && a[0] == '-' && firstFlag == -1) firstFlag = static_cast<int>(i);
    }
    if (firstFlag == -1) return args.Tail();
    std::vector<std::string> out;
    auto flagsEnd = terminator > -1 ? args.begin() + terminator : args.end();
    out.insert(out.end(), args.begin() + firstFlag, flagsEnd);
    // Starts at 1 to leave out the command word. The part from "--" on is appended last, so {"cp",
    // "a", "-f", "--", "b"} becomes {"-f", "a", "--", "b"}.
    out.insert(out.end(), args.begin() + 1, args.begin() + firstFlag);
    if (terminator > -1) out.insert(out.end(), args.begin() + terminator, args.end());
    return out;
}

}  // namespace

// Runs a leaf command: builds and parses its flag set, reconciles aliases, then goes through
// completion, usage errors, help, Before, the action and After, in that order. A command with
// subcommands is handed to startApp instead.
Error Command::Run(Context& parent) const {
    if (!Subcommands.empty()) return startApp(parent);
    // The method is const, so the help flag is added to a copy. The same copy becomes ctx.Command,
    // which lets the context's flag methods see the help flag too.
    cli::Command self = *this;
    if (!HideHelp && !(helpFlag == BoolFlag{})) self.Flags.push_back(helpFlag);
    auto set = flagSet(Name, self.Flags);
    if (!set.ok()) return set.err();
    Args args = parent.Args();
    std::vector<std::string> toParse;
    if (SkipFlagParsing) {
        // A leading "--" ends flag parsing at once, so everything after it is kept as positional
        // text.
        toParse.push_back("--");
        auto tail = args.Tail();
        toParse.insert(toParse.end(), tail.begin(), tail.end());
    } else if (!SkipArgReorder) {
        toParse = reorderArgs(args);
    } else {
        toParse = args.Tail();
    }
    // The parse error is held back, because completion must still work on a half-typed command
    // line; it is reported only after the shellComplete branch.
    Error parseErr = (*set)->Parse(toParse);
    Error nerr = normalizeFlags(self.Flags, **set);
    if (nerr) {
        // No context exists for this command yet, so the message and help go through the parent.
        parent.App->writer() << nerr.Message() << "\n\n";
        ignoreError(ShowCommandHelp(parent, Name), "the command exists in its application");
        return nerr;
    }
    Context ctx(parent.App, *set, &parent);
    ctx.shellComplete = parent.shellComplete;
    ctx.Command = self;
    if (ctx.shellComplete) {
        ShowCommandCompletions(ctx, Name);
        return Error();
    }
    if (parseErr) {
        // A custom handler replaces the default message and help, and its result becomes the
        // result of Run.
        if (OnUsageError) {
            Error err = OnUsageError(ctx, parseErr, false);
            HandleExitCoder(err);
            return err;
        }
        ctx.App->writer() << "Incorrect Usage: " << parseErr.Message() << "\n\n";
        ignoreError(ShowCommandHelp(ctx, Name), "the command exists in its application");
        return parseErr;
    }
    if (checkCommandHelp(ctx, Name)) return Error();
    // Runs After even when Before failed. With two failures the caller gets both, the earlier one
    // first; with one, that error alone.
    auto finish = [&](Error err) {
        if (!After) return err;
        Error afterErr = After(ctx);
        if (!afterErr) return err;
        HandleExitCoder(err);
        return err ? NewMultiError({err, afterErr}) : afterErr;
    };
    if (Before) {
        if (Error err = Before(ctx)) {
            ctx.App->writer() << err.Message() << "\n\n";
            ignoreError(ShowCommandHelp(ctx, Name), "the command exists in its application");
            HandleExitCoder(err);
            return finish(err);
        }
    }
    const cli::Action& action = Action.IsSet() ? Action : builtinHelpSubcommand.Action;
    Error err = HandleAction(action, ctx);
    if (err) HandleExitCoder(err);
    return finish(err);
}

Error Command::startApp(Context& parent) const {
    App app = NewApp();
    const App& up = *parent.App;
    app.Metadata = up.Metadata;
    // Names grow with depth: under an application called tool, the command db runs as "tool db".
    app.Name = up.Name + " " + Name;
    app.HelpName = app.Name;
    app.Usage = Usage;
    app.Description = Description;
    app.ArgsUsage = ArgsUsage;
    app.CommandNotFound = up.CommandNotFound;
    app.CustomAppHelpTemplate = CustomHelpTemplate;
    app.Commands = Subcommands;
    app.Flags = Flags;
    app.HideHelp = HideHelp;
    app.HideHelpCommand = HideHelpCommand;
    app.Version = up.Version;
    app.HideVersion = up.HideVersion;
    app.Compiled = up.Compiled;
    app.Author = up.Author;
    app.Email = up.Email;
    app.Writer = up.Writer;
    app.ErrWriter = up.ErrWriter;
    app.EnableBashCompletion = up.EnableBashCompletion;
    for (const auto& c : app.Commands) app.categories.AddCommand(c.Category, c);
    app.categories.Sort();
    // Without an own completion function the command keeps the one that NewApp supplied.
    if (BashComplete) app.BashComplete = BashComplete;
    app.Before = Before;
    app.After = After;
    app.Action = Action.IsSet() ? Action : builtinHelpSubcommand.Action;
    // Gives each subcommand its two-part path, which FullName joins for display.
    for (auto& sub : app.Commands) sub.commandNamePath = {Name, sub.Name};
    return app.RunAsSubcommand(parent);
}

}  // namespace vorex::cli
