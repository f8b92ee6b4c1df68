// Help pages, version line, help checks and shell completion.
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"
#include "cli/tab_writer.h"
#include "console/format.h"

namespace vorex::cli {

BoolFlag helpFlag{.Name = "help, h", .Usage = "show help"};
BoolFlag versionFlag{.Name = "version, v", .Usage = "print the version"};
// checkShellCompleteFlag compares the last argument with "--" plus this whole name, so it has to
// be a single name, without an alias list like the two flags above.
BoolFlag completionFlag{.Name = "generate-bash-completion", .Hidden = true};

// With an argument the action shows that command's page and passes on its error, such as the exit
// error for an unknown topic; without one it prints the application page.
Command builtinHelpCommand = [] {
    Command c;
    c.Name = "help";
    c.Aliases = {"h"};
    c.Usage = "Shows a list of commands or help for one command";
    c.ArgsUsage = "[command]";
    c.Action = [](Context& ctx) -> Error {
        auto args = ctx.Args();
        if (args.Present()) return ShowCommandHelp(ctx, args.First());
        // ShowAppHelp returns an empty error on each of its paths, because the print hooks return
        // nothing, so there is no result to pass on.
        ignoreError(ShowAppHelp(ctx), "application help never fails");
        return Error();
    };
    return c;
}();

// Differs from the command above in the case without arguments: it goes through
// ShowSubcommandHelp, which picks the page by the name of the context's command.
Command builtinHelpSubcommand = [] {
    Command c;
    c.Name = "help";
    c.Aliases = {"h"};
    c.Usage = "Shows a list of commands or help for one command";
    c.ArgsUsage = "[command]";
    c.Action = [](Context& ctx) -> Error {
        auto args = ctx.Args();
        if (args.Present()) return ShowCommandHelp(ctx, args.First());
        return ShowSubcommandHelp(ctx);
    };
    return c;
}();

// The pages' layout: sections separated by an empty line, bodies indented by
// two blanks, a tab between the columns that the aligner lines up.
std::string appHelpTemplate = R"(NAME:
  {{.Name}}{{if .Usage}} - {{.Usage}}{{end}}

USAGE:
  {{if .UsageText}}{{.UsageText}}{{else}}{{.HelpName}} {{if .VisibleFlags}}[global options]{{end}}{{if .Commands}} command [command options]{{end}} {{if .ArgsUsage}}{{.ArgsUsage}}{{else}}[arguments...]{{end}}{{end}}{{if .Version}}{{if not .HideVersion}}

VERSION:
  {{.Version}}{{end}}{{end}}{{if .Description}}

DESCRIPTION:
  {{.Description}}{{end}}{{if len .Authors}}

AUTHOR{{with $length := len .Authors}}{{if ne 1 $length}}S{{end}}{{end}}:
  {{range $index, $author := .Authors}}{{if $index}}
  {{end}}{{$author}}{{end}}{{end}}{{if .VisibleCommands}}

COMMANDS:{{range .VisibleCategories}}{{if .Name}}
  {{.Name}}:{{end}}{{range .VisibleCommands}}
  {{join .Names ", "}}{{"\t"}}{{.Usage}}{{end}}{{end}}{{end}}{{if .VisibleFlags}}

GLOBAL FLAGS:
  {{range $index, $option := .VisibleFlags}}{{if $index}}
  {{end}}{{$option}}{{end}}{{end}}{{if .Copyright}}

COPYRIGHT:
  {{.Copyright}}{{end}}
)";

// Rendered with a command as data, so each field named here has to be answered by
// CommandObject::Field under exactly the same spelling.
std::string commandHelpTemplate = R"(NAME:
  {{.HelpName}} - {{.Usage}}

USAGE:
  {{.HelpName}}{{if .VisibleFlags}} [command options]{{end}} {{if .ArgsUsage}}{{.ArgsUsage}}{{else}}[arguments...]{{end}}{{if .Category}}

CATEGORY:
  {{.Category}}{{end}}{{if .Description}}

DESCRIPTION:
  {{.Description}}{{end}}{{if .VisibleFlags}}

FLAGS:
  {{range .VisibleFlags}}{{.}}
  {{end}}{{end}}
)";

// Rendered with the application as data, although it describes a command level: .VisibleCommands
// is answered by AppObject and not by CommandObject. The heading prefers the description and falls
// back to the usage text.
std::string subcommandHelpTemplate = R"(NAME:
  {{.HelpName}} - {{if .Description}}{{.Description}}{{else}}{{.Usage}}{{end}}

USAGE:
  {{.HelpName}} COMMAND{{if .VisibleFlags}} [COMMAND FLAGS | -h]{{end}} [ARGUMENTS...]

COMMANDS:
  {{range .VisibleCommands}}{{join .Names ", "}}{{"\t"}}{{.Usage}}
  {{end}}{{if .VisibleFlags}}
FLAGS:
  {{range .VisibleFlags}}{{.}}
  {{end}}{{end}}
)";

FlagStringFunc FlagLineHook = stringifyFlag;
// The Show functions print through these hooks, so assigning another function replaces the output.
// The default printHelp calls printHelpCustom directly, which means that replacing
// CustomHelpPrintHook alone changes the pages with custom templates but not the standard ones.
helpPrinter HelpPrintHook = printHelp;
helpPrinterCustom CustomHelpPrintHook = printHelpCustom;
std::function<void(Context&)> VersionPrintHook = printVersion;

// ---- what templates see --------------------------------------------------------------

namespace {

using TV = TemplateValue;

// Declared ahead because the definitions depend on each other in a circle: commandValue builds a
// CommandObject, whose fields call commandList and flagList, which call these two again.
TV flagValue(const Flag& f);
TV commandValue(const Command& c);

TV flagList(const std::vector<Flag>& flags) {
    TV::List l;
    for (const auto& f : flags) l.push_back(flagValue(f));
    return TV::ListOf(std::move(l));
}

// Wraps one level of commands. Nested subcommands are wrapped when a template asks for the
// Subcommands field of an element, so a page pays for the depth it uses.
TV commandList(const std::vector<Command>& commands) {
    TV::List l;
    for (const auto& c : commands) l.push_back(commandValue(c));
    return TV::ListOf(std::move(l));
}

// Gives templates a flag by field name. It holds its own copy of the flag, so the value can
// outlive the list it was made from. Its text form is the flag's String(), which the page
// templates rely on when they print a flag as a whole.
class FlagObject : public TemplateObject {
public:
    explicit FlagObject(Flag f) : f_(std::move(f)) {}
    std::string TypeName() const override { return "cli.Flag"; }
    std::string Text() const override { return f_.String(); }
    // Two kinds of absence are kept apart here and in the other objects: nullopt says there is no
    // such field, while an empty TV is a known field with nothing in it.
    std::optional<TV> Field(std::string_view n) const override {
        if (n == "Name" || n == "GetName") return TV::Str(f_.GetName());
        if (n == "Usage") return TV::Str(f_.Usage());
        if (n == "EnvVar") return TV::Str(f_.EnvVar());
        if (n == "Hidden") return TV::Bool(f_.Hidden());
        if (n == "String") return TV::Str(f_.String());
        // The slice flags come first so that a template gets a list it can range over instead of
        // one text. A slice flag whose Value pointer is null gives an empty TV.
        if (n == "Value") {
            if (auto* s = f_.As<StringSliceFlag>()) return s->Value ? TV::Strings(s->Value->Value()) : TV();
            if (auto* s = f_.As<IntSliceFlag>()) return s->Value ? ints(s->Value->Value()) : TV();
            if (auto* s = f_.As<Int64SliceFlag>()) return s->Value ? ints(s->Value->Value()) : TV();
            auto v = f_.Value();
            // A flag without a present value falls through to nullopt, the same answer as for an
            // unknown field name.
            if (v.present) return TV::Str(v.text);
        }
        return std::nullopt;
    }

private:
    static TV ints(const std::vector<int64_t>& v) {
        TV::List l;
        for (auto i : v) l.push_back(TV::Int(i));
        return TV::ListOf(std::move(l));
    }
    Flag f_;
};

class AuthorObject : public TemplateObject {
public:
    explicit AuthorObject(Author a) : a_(std::move(a)) {}
    std::string TypeName() const override { return "cli.Author"; }
    std::string Text() const override { return a_.String(); }
    std::optional<TV> Field(std::string_view n) const override {
        if (n == "Name") return TV::Str(a_.Name);
        if (n == "Email") return TV::Str(a_.Email);
        if (n == "String") return TV::Str(a_.String());
        return std::nullopt;
    }

private:
    Author a_;
};

// Gives templates a command by field name, from a copy taken when the object is built; later
// changes to the application's command do not show in it. Plain fields are passed through, while
// FullName, Names and VisibleFlags are computed at each request.
class CommandObject : public TemplateObject {
public:
    explicit CommandObject(Command c) : c_(std::move(c)) {}
    std::string TypeName() const override { return "cli.Command"; }
    std::string Text() const override { return c_.Name; }
    std::optional<TV> Field(std::string_view n) const override {
        const Command& c = c_;
        if (n == "Name") return TV::Str(c.Name);
        if (n == "ShortName") return TV::Str(c.ShortName);
        if (n == "Aliases") return TV::Strings(c.Aliases);
        if (n == "Usage") return TV::Str(c.Usage);
        if (n == "UsageText") return TV::Str(c.UsageText);
        if (n == "Description") return TV::Str(c.Description);
        if (n == "ArgsUsage") return TV::Str(c.ArgsUsage);
        if (n == "Category") return TV::Str(c.Category);
        if (n == "Subcommands") return commandList(c.Subcommands);
        if (n == "Flags") return flagList(c.Flags);
        if (n == "SkipFlagParsing") return TV::Bool(c.SkipFlagParsing);
        if (n == "SkipArgReorder") return TV::Bool(c.SkipArgReorder);
        if (n == "HideHelp") return TV::Bool(c.HideHelp);
        if (n == "HideHelpCommand") return TV::Bool(c.HideHelpCommand);
        if (n == "Hidden") return TV::Bool(c.Hidden);
        if (n == "HelpName") return TV::Str(c.HelpName);
        if (n == "Prompt") return TV::Str(c.Prompt);
        if (n == "EnvVarSetCommand") return TV::Str(c.EnvVarSetCommand);
        if (n == "AssignmentOperator") return TV::Str(c.AssignmentOperator);
        if (n == "CustomHelpTemplate") return TV::Str(c.CustomHelpTemplate);
        if (n == "FullName") return TV::Str(c.FullName());
        if (n == "Names") return TV::Strings(c.Names());
        if (n == "VisibleFlags") return flagList(c.VisibleFlags());
        if (n == "HasName") {
            // The function owns a copy of the command because the template may call it after this
            // object is gone.
            Command copy = c;
            return TV::Function([copy](std::span<const TV> a) -> Result<TV> {
                // Count and kind are tested before AsString reads the argument; a wrong call
                // becomes an error for the template instead of a bad read.
                if (a.size() != 1 || a[0].kind() != TV::Kind::String)
                    return Error::New("HasName takes one text argument");
                return TV::Bool(copy.HasName(a[0].AsString()));
            });
        }
        return std::nullopt;
    }

private:
    Command c_;
};

// Shares the category instead of copying it, unlike the command and flag objects, so its lists are
// read from the live category at each request.
class CategoryObject : public TemplateObject {
public:
    explicit CategoryObject(std::shared_ptr<CommandCategory> c) : c_(std::move(c)) {}
    std::string TypeName() const override { return "cli.CommandCategory"; }
    std::string Text() const override { return c_->Name; }
    std::optional<TV> Field(std::string_view n) const override {
        if (n == "Name") return TV::Str(c_->Name);
        if (n == "Commands") return commandList(c_->Commands);
        if (n == "VisibleCommands") return commandList(c_->VisibleCommands());
        return std::nullopt;
    }

private:
    std::shared_ptr<CommandCategory> c_;
};

TV metadataValue(const std::any& v) {
    // any_cast matches the exact stored type, without conversion: an int is found by the int test
    // and not by the int64_t one, and a double or an unsigned number matches none of them and ends
    // as an empty TV.
    if (auto* s = std::any_cast<std::string>(&v)) return TV::Str(*s);
    // A null pointer stored as const char* becomes an empty text, since a string cannot be built
    // from null.
    if (auto* s = std::any_cast<const char*>(&v)) return TV::Str(*s ? *s : "");
    if (auto* b = std::any_cast<bool>(&v)) return TV::Bool(*b);
    if (auto* i = std::any_cast<int>(&v)) return TV::Int(*i);
    if (auto* i = std::any_cast<int64_t>(&v)) return TV::Int(*i);
    return TV();
}

// Reads the application as it is while the page renders.
class AppObject : public TemplateObject {
public:
    // Keeps a bare pointer and owns nothing, so the application has to stay alive until the
    // rendering is over.
    explicit AppObject(const App* a) : a_(a) {}
    std::string TypeName() const override { return "cli.App"; }
    std::string Text() const override { return a_->Name; }
    std::optional<TV> Field(std::string_view n) const override {
        const App& a = *a_;
        if (n == "Name") return TV::Str(a.Name);
        if (n == "HelpName") return TV::Str(a.HelpName);
        if (n == "Usage") return TV::Str(a.Usage);
        if (n == "UsageText") return TV::Str(a.UsageText);
        if (n == "ArgsUsage") return TV::Str(a.ArgsUsage);
        if (n == "Version") return TV::Str(a.Version);
        if (n == "Description") return TV::Str(a.Description);
        if (n == "Commands") return commandList(a.Commands);
        if (n == "Flags") return flagList(a.Flags);
        if (n == "EnableBashCompletion") return TV::Bool(a.EnableBashCompletion);
        if (n == "HideHelp") return TV::Bool(a.HideHelp);
        if (n == "HideHelpCommand") return TV::Bool(a.HideHelpCommand);
        if (n == "HideVersion") return TV::Bool(a.HideVersion);
        if (n == "Compiled") return TV::Str(FormatRFC3339Nano(a.Compiled));
        if (n == "Authors") {
            TV::List l;
            for (const auto& au : a.Authors) l.push_back(TV::Object(std::make_shared<AuthorObject>(au)));
            return TV::ListOf(std::move(l));
        }
        if (n == "Copyright") return TV::Str(a.Copyright);
        if (n == "Author") return TV::Str(a.Author);
        if (n == "Email") return TV::Str(a.Email);
        if (n == "Metadata") {
            TV::Map m;
            // The metadata map is optional; without one the field is still an empty map, so a
            // template can range over it.
            if (a.Metadata)
                for (const auto& [k, v] : *a.Metadata) m.emplace(k, metadataValue(v));
            return TV::MapOf(std::move(m));
        }
        if (n == "CustomAppHelpTemplate") return TV::Str(a.CustomAppHelpTemplate);
        if (n == "Prompt") return TV::Str(a.Prompt);
        if (n == "EnvVarSetCommand") return TV::Str(a.EnvVarSetCommand);
        if (n == "AssignmentOperator") return TV::Str(a.AssignmentOperator);
        if (n == "VisibleCommands") return commandList(a.VisibleCommands());
        if (n == "VisibleFlags") return flagList(a.VisibleFlags());
        if (n == "VisibleCategories" || n == "Categories") {
            TV::List l;
            // Both branches must have the same type, so the application's own categories are
            // copied into a vector of shared pointers to match what VisibleCategories returns.
            auto cats = n == "Categories" ? std::vector<std::shared_ptr<CommandCategory>>(
                                                a.categories.begin(), a.categories.end())
                                          : a.VisibleCategories();
            for (const auto& c : cats) l.push_back(TV::Object(std::make_shared<CategoryObject>(c)));
            return TV::ListOf(std::move(l));
        }
        if (n == "Command") {
            // Captures the application pointer itself and not `this`, so the function does not
            // depend on the lifetime of this object, though it does on that of the application.
            const App* app = a_;
            return TV::Function([app](std::span<const TV> args) -> Result<TV> {
                if (args.size() != 1 || args[0].kind() != TV::Kind::String)
                    return Error::New("Command takes one text argument");
                auto c = app->Command(args[0].AsString());
                // An unknown name is no error: the template gets an empty TV and can test it with
                // "if".
                return c ? commandValue(*c) : TV();
            });
        }
        return std::nullopt;
    }

private:
    const App* a_;
};

TV flagValue(const Flag& f) {
    return TV::Object(std::make_shared<FlagObject>(f));
}
TV commandValue(const Command& c) {
    return TV::Object(std::make_shared<CommandObject>(c));
}

TV dataValue(HelpData data) {
    // An application is wrapped by pointer and read live, a command is copied. The second line
    // relies on the data holding a command whenever it does not hold an application.
    if (auto* a = std::get_if<const App*>(&data)) return TV::Object(std::make_shared<AppObject>(*a));
    return commandValue(*std::get<const Command*>(data));
}

// Joins a list of texts for the "join" call in templates: the names "help" and "h" with the
// separator ", " give "help, h". A nil list counts as an empty one and gives an empty text, but a
// single element of another kind fails the whole call.
Result<TV> joinFunc(std::span<const TV> a) {
    if (a.size() != 2)
        return Error::New("wrong number of args for join: want 2 got " + std::to_string(a.size()));
    if (a[0].kind() != TV::Kind::List && !a[0].IsNil()) return Error::New("join wants a list of texts");
    if (a[1].kind() != TV::Kind::String) return Error::New("join wants a text separator");
    std::string out;
    if (!a[0].IsNil()) {
        const auto& l = a[0].AsList();
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i].kind() != TV::Kind::String) return Error::New("join wants a list of texts");
            // The separator goes in front of each element but the first, so none is left at the
            // end.
            if (i) out += a[1].AsString();
            out += l[i].AsString();
        }
    }
    return TV::Str(std::move(out));
}

}  // namespace

// ---- rendering ----------------------------------------------------------------------------

void printHelp(std::ostream& out, const std::string& templ, HelpData data) {
    printHelpCustom(out, templ, data, nullptr);
}

// Parses the template, renders it through the column aligner and writes the result to `out`. It
// returns nothing, so callers cannot tell a failed page from a printed one; failures go to
// errorOutput or to the exit hook.
void printHelpCustom(std::ostream& out, const std::string& templ, HelpData data, const TemplateFuncs* funcs) {
    // The functions have to be known before parsing. The caller's are laid over the built-in one,
    // so a caller that brings its own "join" replaces it.
    TemplateFuncs all{{"join", joinFunc}};
    if (funcs)
        for (const auto& [name, fn] : *funcs) all[name] = fn;
    auto t = Template::Parse("help", templ, all);
    if (!t.ok()) {
        // A template that does not parse is a defect of the program itself.
        *errorOutput << "panic: " << t.err().Message() << '\n' << std::flush;
        ExitHook(2);
        // ExitHook is replaceable and may come back; without this return the code below would use
        // a template that does not exist.
        return;
    }
    TabWriter w(out, 1, 8, 2);
    Error err = t->Execute([&](std::string_view s) { w.Write(s); }, dataValue(data));
    if (err) {
        // A template that parses but fails while running is reported when this variable is set and
        // not empty; otherwise the failure passes without a message.
        const char* debug = std::getenv("CLI_TEMPLATE_ERROR_DEBUG");
        if (debug && *debug) {
            // The detailed form exists for execution errors; an error of another type is put into
            // a similar shape from its quoted message.
            auto* e = err.As<TemplateExecError>();
            *errorOutput << "CLI TEMPLATE ERROR: "
                         << (e ? e->Detailed()
                               : "cli.TemplateError{Err:" + console::Quote(err.Message()) + "}")
                         << '\n'
                         << std::flush;
        }
        return;
    }
    // The aligner goes first, since it may still hold text waiting for its column widths; flushing
    // `out` before it would miss that text.
    w.Flush();
    out.flush();
}

void printVersion(Context& ctx) {
    ctx.App->writer() << ctx.App->Name << " version " << ctx.App->Version << '\n';
}

// Picks one of three ways: the standard page, the application's own template, or that template
// with an additional ExtraInfo function. The custom hook is used for the last two.
Error ShowAppHelp(Context& ctx) {
    App& app = *ctx.App;
    if (app.CustomAppHelpTemplate.empty()) {
        HelpPrintHook(app.writer(), appHelpTemplate, &app);
        return Error();
    }
    if (!app.ExtraInfo) {
        CustomHelpPrintHook(app.writer(), app.CustomAppHelpTemplate, &app, nullptr);
        return Error();
    }
    // The lambda keeps its own copy of the callback. It runs when the template calls ExtraInfo, so
    // a template that does not use it costs nothing, and one that calls it twice runs it twice.
    auto extra = app.ExtraInfo;
    TemplateFuncs funcs{{"ExtraInfo", [extra](std::span<const TemplateValue>) -> Result<TemplateValue> {
                             TemplateValue::Map m;
                             for (const auto& [k, v] : extra()) m.emplace(k, TemplateValue::Str(v));
                             return TemplateValue::MapOf(std::move(m));
                         }}};
    CustomHelpPrintHook(app.writer(), app.CustomAppHelpTemplate, &app, &funcs);
    return Error();
}

// Prints the page of one command of this application. An empty name means the command level
// itself, and a name that matches nothing goes to the CommandNotFound callback or, without one,
// becomes an exit error with code 3.
Error ShowCommandHelp(Context& ctx, const std::string& command) {
    App& app = *ctx.App;
    if (command.empty()) {
        HelpPrintHook(app.writer(), subcommandHelpTemplate, &app);
        return Error();
    }
    // The first command with a matching name wins. Hidden commands are not skipped, so their help
    // can still be asked for by name.
    for (const auto& c : app.Commands) {
        if (!c.HasName(command)) continue;
        if (!c.CustomHelpTemplate.empty()) {
            CustomHelpPrintHook(app.writer(), c.CustomHelpTemplate, &c, nullptr);
        } else {
            HelpPrintHook(app.writer(), commandHelpTemplate, &c);
        }
        return Error();
    }
    if (app.CommandNotFound) {
        app.CommandNotFound(ctx, command);
        // The callback has dealt with the unknown name, so the caller sees success and no exit
        // error.
        return Error();
    }
    return NewExitError("No help topic for '" + command + "'", 3);
}

void ShowCommandHelpAndExit(Context& ctx, const std::string& command, int code) {
    ignoreError(ShowCommandHelp(ctx, command), "the exit code is what the caller asked for");
    // Runs even when the help page was not found, so `code` takes the place of the 3 that
    // ShowCommandHelp would have asked for.
    ExitHook(code);
}

Error ShowSubcommandHelp(Context& ctx) {
    // When the context's command has no name, this ends in the empty-name branch of
    // ShowCommandHelp and lists the application's commands; otherwise it looks for a command of
    // that name.
    return ShowCommandHelp(ctx, ctx.Command.Name);
}

void ShowVersion(Context& ctx) {
    VersionPrintHook(ctx);
}

// ---- checks ---------------------------------------------------------------------------------

namespace {

// True when one of the flag's names is on, in this context or globally. The name field can list
// several, as in "help, h", and each is looked up separately because either may be the one the
// user typed.
bool flagOn(Context& ctx, const BoolFlag& flag) {
    bool found = false;
    // Clearing the name of helpFlag or versionFlag therefore turns its check off.
    if (flag.GetName().empty()) return false;
    eachName(flag.GetName(), [&](const std::string& name) {
        if (ctx.GlobalBool(name) || ctx.Bool(name)) found = true;
    });
    return found;
}

}  // namespace

bool checkHelp(Context& ctx) {
    return flagOn(ctx, helpFlag);
}
bool checkVersion(Context& ctx) {
    return flagOn(ctx, versionFlag);
}

// A true result means that the help was handled and the caller should not run the command. The
// names "h" and "help" are fixed here, while checkHelp takes them from helpFlag.
bool checkCommandHelp(Context& ctx, const std::string& name) {
    if (!ctx.Bool("h") && !ctx.Bool("help")) return false;
    ignoreError(ShowCommandHelp(ctx, name), "the command exists in its application");
    return true;
}

bool checkSubcommandHelp(Context& ctx) {
    if (!ctx.Bool("h") && !ctx.Bool("help")) return false;
    ignoreError(ShowSubcommandHelp(ctx), "the nested application shows its own help");
    return true;
}

// Tells whether the shell asked for completions and returns the arguments without the marker. With
// completion enabled, {"app", "run", "--generate-bash-completion"} gives true and {"app", "run"};
// with completion disabled the list comes back untouched.
std::pair<bool, std::vector<std::string>> checkShellCompleteFlag(const App& app,
                                                                 std::vector<std::string> arguments) {
    if (!app.EnableBashCompletion || arguments.empty()) return {false, std::move(arguments)};
    // The marker counts in the last place alone; elsewhere it stays an ordinary argument.
    if (arguments.back() != "--" + completionFlag.GetName()) return {false, std::move(arguments)};
    arguments.pop_back();
    return {true, std::move(arguments)};
}

// True means that the completion request was answered at this level and the run should stop. That
// holds even when the application has no BashComplete callback and nothing was printed.
bool checkCompletions(Context& ctx) {
    if (!ctx.shellComplete) return false;
    auto args = ctx.Args();
    if (args.Present() && ctx.App->Command(args.First())) return false;  // the command answers itself
    ShowCompletions(ctx);
    return true;
}

void ShowCompletions(Context& ctx) {
    if (ctx.App && ctx.App->BashComplete) ctx.App->BashComplete(ctx);
}

void ShowCommandCompletions(Context& ctx, const std::string& command) {
    // An unknown command or one without a callback prints nothing, which the shell sees as no
    // suggestions.
    auto c = ctx.App->Command(command);
    if (c && c->BashComplete) c->BashComplete(ctx);
}

// Prints one candidate per line. Aliases get lines of their own, so a command with the names
// "help" and "h" gives two; hidden commands are left out, although their help page can be shown by
// name.
void DefaultAppComplete(Context& ctx) {
    auto& w = ctx.App->writer();
    for (const auto& c : ctx.App->Commands) {
        if (c.Hidden) continue;
        for (const auto& name : c.Names()) w << name << '\n';
    }
}

}  // namespace vorex::cli
