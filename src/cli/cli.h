// The command-line framework: applications, commands, flags, the run
// context, help pages, version and shell completion.
//
// An App holds global flags, commands (each with its own flags and possibly
// subcommands), hooks and help settings. Run parses one level of flags,
// answers help, version and completion requests, runs the hooks and hands the
// remaining words to the matching command or to the application's action.
// Errors that carry an exit code are printed on `errorOutput` and end the
// process through `ExitHook`.
//
//   cli::App app = cli::NewApp();
//   app.Flags = {cli::StringFlag{.Name = "address", .Usage = "bind to ...", .Value = ":9000"}};
//   app.Action = [](cli::Context& c) { use(c.String("address")); };
//   app.RunAndExitOnError();
//
// Thread safety: none. An application runs in the calling task from start to
// end. The process-wide values below (hooks, templates, built-in flags and
// commands, errorOutput, ExitHook) are set before any run and only read
// afterwards.
#pragma once

#include <any>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/flag_set.h"
#include "cli/template.h"

namespace vorex::cli {

class Context;
struct App;
struct Command;
class Flag;

// ---- list values ---------------------------------------------------------------

// A list of texts; Set appends the text as it is.
class StringSlice : public FlagValue {
public:
    StringSlice() = default;
    explicit StringSlice(std::vector<std::string> v) : values_(std::move(v)) {}
    Error Set(std::string_view text) override;
    // "[a b c]".
    std::string String() const override;
    const std::vector<std::string>& Value() const { return values_; }
    std::vector<std::string> Get() const { return values_; }

private:
    std::vector<std::string> values_;
};

// A list of machine integers; Set parses a decimal integer with optional sign.
class IntSlice : public FlagValue {
public:
    IntSlice() = default;
    explicit IntSlice(std::vector<int64_t> v) : values_(std::move(v)) {}
    Error Set(std::string_view text) override;
    // "cli.IntSlice{1, 2}".
    std::string String() const override;
    const std::vector<int64_t>& Value() const { return values_; }
    std::vector<int64_t> Get() const { return values_; }

private:
    std::vector<int64_t> values_;
};

// The same with 64-bit integers.
class Int64Slice : public FlagValue {
public:
    Int64Slice() = default;
    explicit Int64Slice(std::vector<int64_t> v) : values_(std::move(v)) {}
    Error Set(std::string_view text) override;
    // "cli.Int64Slice{1, 2}".
    std::string String() const override;
    const std::vector<int64_t>& Value() const { return values_; }
    std::vector<int64_t> Get() const { return values_; }

private:
    std::vector<int64_t> values_;
};

// ---- flag kinds ----------------------------------------------------------------
//
// `Name` may hold several comma-separated names ("config-dir, C"); blanks
// around each are trimmed, the first is the main name. `EnvVar` holds
// comma-separated environment variable names whose first existing one gives
// the default. A `Hidden` flag is parsed as usual but left out of help.

struct BoolFlag {
    std::string Name{};
    std::string Usage{};
    std::string EnvVar{};
    bool Hidden = false;
    bool* Destination = nullptr;

    Error ApplyWithError(FlagSet& set) const;
    void Apply(FlagSet& set) const;
    std::string GetName() const { return Name; }
    std::string String() const;
    bool operator==(const BoolFlag&) const = default;
};

struct StringFlag {
    std::string Name{};
    std::string Usage{};
    std::string EnvVar{};
    bool Hidden = false;
    std::string Value{};
    std::string* Destination = nullptr;

    Error ApplyWithError(FlagSet& set) const;
    void Apply(FlagSet& set) const;
    std::string GetName() const { return Name; }
    std::string String() const;
    bool operator==(const StringFlag&) const = default;
};

// For the list kinds `Value` is the default list (shared, never modified by a
// run: a run appends to a copy). Command-line values are added after the
// default or environment entries.
struct StringSliceFlag {
    std::string Name{};
    std::string Usage{};
    std::string EnvVar{};
    bool Hidden = false;
    std::shared_ptr<StringSlice> Value{};

    Error ApplyWithError(FlagSet& set) const;
    void Apply(FlagSet& set) const;
    std::string GetName() const { return Name; }
    std::string String() const;
    bool operator==(const StringSliceFlag&) const = default;
};

struct IntSliceFlag {
    std::string Name{};
    std::string Usage{};
    std::string EnvVar{};
    bool Hidden = false;
    std::shared_ptr<IntSlice> Value{};

    Error ApplyWithError(FlagSet& set) const;
    void Apply(FlagSet& set) const;
    std::string GetName() const { return Name; }
    std::string String() const;
    bool operator==(const IntSliceFlag&) const = default;
};

struct Int64SliceFlag {
    std::string Name{};
    std::string Usage{};
    std::string EnvVar{};
    bool Hidden = false;
    std::shared_ptr<Int64Slice> Value{};

    Error ApplyWithError(FlagSet& set) const;
    void Apply(FlagSet& set) const;
    std::string GetName() const { return Name; }
    std::string String() const;
    bool operator==(const Int64SliceFlag&) const = default;
};

// What a flag kind offers: registration and its name text. ApplyWithError,
// the fields Usage, EnvVar, Hidden and Value and an equality are used when
// present.
template <class F>
concept FlagKind = std::copy_constructible<F> && requires(const F& f, FlagSet& set) {
    { f.GetName() } -> std::convertible_to<std::string>;
    f.Apply(set);
};

// A flag of any kind: a cheap, copyable handle to an immutable flag record.
class Flag {
public:
    // Flag itself is ruled out first: checking FlagKind<Flag> would need this
    // very constructor (clang refuses the recursion).
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Flag> && FlagKind<F>) Flag(F f)  // NOLINT(google-explicit-constructor)
        : p_(std::make_shared<const Model<F>>(std::move(f))) {}

    // Registers every name of the flag on `set`; the failure of reading the
    // environment default (or of a name defined twice) is returned.
    Error ApplyWithError(FlagSet& set) const { return p_->ApplyWithError(set); }
    void Apply(FlagSet& set) const { p_->Apply(set); }
    std::string GetName() const { return p_->GetName(); }
    // The help line: FlagLineHook of this flag.
    std::string String() const;

    // Field reads for help and IsSet; empty / false when the kind has no such field.
    std::string Usage() const { return p_->Usage(); }
    std::string EnvVar() const { return p_->EnvVar(); }
    bool Hidden() const { return p_->Hidden(); }

    // The record, when the flag is of kind F; else null.
    template <class F>
    const F* As() const {
        return p_->Type() == typeid(F) ? static_cast<const F*>(p_->Ptr()) : nullptr;
    }
    // Same kind and equal fields.
    friend bool operator==(const Flag& a, const Flag& b) { return a.p_->Equals(*b.p_); }

    // The record's `Value` field as plain text and whether the kind has one
    // (a text value also reports itself, for the quoted default form).
    struct ValueField {
        bool present = false;
        bool isText = false;
        std::string text;
    };
    ValueField Value() const { return p_->Value(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual Error ApplyWithError(FlagSet& set) const = 0;
        virtual void Apply(FlagSet& set) const = 0;
        virtual std::string GetName() const = 0;
        virtual std::string Usage() const = 0;
        virtual std::string EnvVar() const = 0;
        virtual bool Hidden() const = 0;
        virtual ValueField Value() const = 0;
        virtual const std::type_info& Type() const = 0;
        virtual const void* Ptr() const = 0;
        virtual bool Equals(const Concept& o) const = 0;
    };

    template <class F>
    struct Model final : Concept {
        explicit Model(F f) : flag(std::move(f)) {}
        Error ApplyWithError(FlagSet& set) const override {
            if constexpr (requires {
                              { flag.ApplyWithError(set) } -> std::same_as<Error>;
                          }) {
                return flag.ApplyWithError(set);
            } else {
                flag.Apply(set);
                return Error();
            }
        }
        void Apply(FlagSet& set) const override { flag.Apply(set); }
        std::string GetName() const override { return flag.GetName(); }
        std::string Usage() const override {
            if constexpr (requires { std::string(flag.Usage); }) return flag.Usage;
            return {};
        }
        std::string EnvVar() const override {
            if constexpr (requires { std::string(flag.EnvVar); }) return flag.EnvVar;
            return {};
        }
        bool Hidden() const override {
            if constexpr (requires { bool(flag.Hidden); }) return flag.Hidden;
            return false;
        }
        ValueField Value() const override {
            if constexpr (requires { flag.Value; }) {
                return valueText(flag.Value);
            } else {
                return {};
            }
        }
        const std::type_info& Type() const override { return typeid(F); }
        const void* Ptr() const override { return &flag; }
        bool Equals(const Concept& o) const override {
            if (o.Type() != typeid(F)) return false;
            if constexpr (std::equality_comparable<F>) {
                return flag == *static_cast<const F*>(o.Ptr());
            } else {
                return this == &o;
            }
        }
        F flag;
    };

    template <class V>
    static ValueField valueText(const V& v) {
        if constexpr (std::is_same_v<V, std::string>) {
            return {true, true, v};
        } else if constexpr (std::is_same_v<V, bool>) {
            return {true, false, v ? "true" : "false"};
        } else if constexpr (std::is_arithmetic_v<V>) {
            return {true, false, std::to_string(v)};
        } else if constexpr (requires { v->String(); }) {
            return {true, false, v ? std::string(v->String()) : "<nil>"};
        } else if constexpr (requires { v.String(); }) {
            return {true, false, std::string(v.String())};
        } else {
            return {true, false, ""};
        }
    }

    std::shared_ptr<const Concept> p_;
};

// The flags whose Hidden is off, in order.
std::vector<Flag> visibleFlags(const std::vector<Flag>& flags);
// A flag set of `name` with every flag registered in order, or the first
// registration error.
Result<std::shared_ptr<FlagSet>> flagSet(const std::string& name, const std::vector<Flag>& flags);
// Calls `fn` with each comma-separated name of `names`, blanks trimmed.
void eachName(std::string_view names, const std::function<void(const std::string&)>& fn);
// Makes every name of a multi-name flag show the value given under any of
// them; "Cannot use two forms of the same flag: NAME OTHER" when two were given.
Error normalizeFlags(const std::vector<Flag>& flags, FlagSet& set);
void copyFlag(const std::string& name, const FlagSet::Entry& def, FlagSet& set);

// ---- positional arguments --------------------------------------------------------

class Args : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;
    explicit Args(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}

    // The argument at `n`, or "" beyond the end.
    std::string Get(size_t n) const { return n < size() ? (*this)[n] : std::string(); }
    std::string First() const { return Get(0); }
    // All but the first (empty with fewer than two).
    Args Tail() const { return size() >= 2 ? Args(begin() + 1, end()) : Args(); }
    bool Present() const { return !empty(); }
    // "index out of range" when either position is past the end.
    Error Swap(size_t from, size_t to);
};

// ---- callbacks and actions --------------------------------------------------------

using ActionFunc = std::function<Error(Context&)>;
using BeforeFunc = std::function<Error(Context&)>;
using AfterFunc = std::function<Error(Context&)>;
using BashCompleteFunc = std::function<void(Context&)>;
using CommandNotFoundFunc = std::function<void(Context&, const std::string&)>;
using OnUsageErrorFunc = std::function<Error(Context&, Error, bool)>;

// The action of an application or command: a callable on the context that
// returns an Error, or one that returns nothing. An Action made from nothing
// (or from an empty function) is unset; HandleAction refuses it.
class Action {
public:
    Action() = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Action> && std::is_invocable_v<F&, Context&> &&
             std::is_convertible_v<std::invoke_result_t<F&, Context&>, Error>) Action(F f)
        : fn_(ActionFunc(std::move(f))) {}  // NOLINT(google-explicit-constructor)
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Action> && std::is_invocable_v<F&, Context&> &&
             std::is_void_v<std::invoke_result_t<F&, Context&>>) Action(F f)
        : fn_(std::function<void(Context&)>(std::move(f))) {}  // NOLINT(google-explicit-constructor)

    // Whether an action of an accepted form is held.
    bool IsSet() const;
    explicit operator bool() const { return IsSet(); }

private:
    friend Error HandleAction(const Action& action, Context& ctx);
    std::variant<std::monostate, ActionFunc, std::function<void(Context&)>> fn_;
};

// Calls the action: its error for the error form, none for the nothing form,
// invalidActionError (without calling anything) for an unset action.
Error HandleAction(const Action& action, Context& ctx);

// ---- errors ----------------------------------------------------------------------

// An error that also gives the process exit code.
class ExitCoder : public ErrorBase {
public:
    virtual int ExitCode() const = 0;
};

// An error that can render a detailed form of itself.
class ErrorFormatter {
public:
    virtual ~ErrorFormatter() = default;
    virtual std::string Format() const = 0;
};

class ExitError : public ExitCoder {
public:
    ExitError(std::string message, int exitCode) : message_(std::move(message)), exitCode_(exitCode) {}
    std::string Message() const override { return message_; }
    int ExitCode() const override { return exitCode_; }

private:
    std::string message_;
    int exitCode_;
};

// Several errors; the text is all of theirs joined by line breaks.
class MultiError : public ErrorBase {
public:
    explicit MultiError(std::vector<Error> errors) : Errors(std::move(errors)) {}
    std::string Message() const override;
    const std::vector<Error> Errors;
};

Error NewExitError(std::string message, int exitCode);
Error NewMultiError(std::vector<Error> errors);

// None: nothing. An ExitCoder: its text (when non-empty; the detailed form of
// an ErrorFormatter) as one line on errorOutput, then ExitHook with its code.
// A MultiError: every member printed, ExitHook with handleMultiError's code.
// Anything else: nothing (the caller returns it).
void HandleExitCoder(const Error& err);
int handleMultiError(const MultiError& multi);

// ---- records ---------------------------------------------------------------------

struct Author {
    std::string Name{};
    std::string Email{};
    // "Name <email>", or the name alone without an address.
    std::string String() const;
};

struct Command {
    std::string Name{};
    std::string ShortName{};
    std::vector<std::string> Aliases{};
    std::string Usage{};
    std::string UsageText{};
    std::string Description{};
    std::string ArgsUsage{};
    std::string Category{};
    BashCompleteFunc BashComplete{};
    BeforeFunc Before{};
    AfterFunc After{};
    cli::Action Action{};
    OnUsageErrorFunc OnUsageError{};
    std::vector<cli::Command> Subcommands{};
    std::vector<Flag> Flags{};
    bool SkipFlagParsing = false;
    bool SkipArgReorder = false;
    bool HideHelp = false;
    bool HideHelpCommand = false;
    bool Hidden = false;
    std::string HelpName{};
    std::vector<std::string> commandNamePath{};
    std::string Prompt{};
    std::string EnvVarSetCommand{};
    std::string AssignmentOperator{};
    std::string CustomHelpTemplate{};

    std::string FullName() const;
    std::vector<std::string> Names() const;
    bool HasName(std::string_view name) const;
    // Runs the command below `parent` (the context whose first positional
    // argument is this command's word).
    Error Run(Context& parent) const;
    Error startApp(Context& parent) const;
    // The flags plus the help flag (unless HideHelp), without hidden ones.
    std::vector<Flag> VisibleFlags() const;
};

struct CommandCategory {
    std::string Name{};
    std::vector<cli::Command> Commands{};
    std::vector<cli::Command> VisibleCommands() const;
};

// Categories by reference, ordered by name once sorted.
class CommandCategories : public std::vector<std::shared_ptr<CommandCategory>> {
public:
    // Appends the command to the category of exactly that name, or a new
    // category holding just the command at the end.
    CommandCategories& AddCommand(const std::string& category, const cli::Command& command);
    size_t Len() const { return size(); }
    bool Less(size_t i, size_t j) const { return (*this)[i]->Name < (*this)[j]->Name; }
    void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
    void Sort();
};

struct App {
    std::string Name{};
    std::string HelpName{};
    std::string Usage{};
    std::string UsageText{};
    std::string ArgsUsage{};
    std::string Version{};
    std::string Description{};
    std::vector<cli::Command> Commands{};
    std::vector<Flag> Flags{};
    bool EnableBashCompletion = false;
    bool HideHelp = false;
    bool HideHelpCommand = false;
    bool HideVersion = false;
    CommandCategories categories{};
    BashCompleteFunc BashComplete{};
    BeforeFunc Before{};
    AfterFunc After{};
    cli::Action Action{};
    CommandNotFoundFunc CommandNotFound{};
    OnUsageErrorFunc OnUsageError{};
    Time Compiled{};
    std::vector<cli::Author> Authors{};
    std::string Copyright{};
    std::string Author{};
    std::string Email{};
    // Help and usage output; standard output when unset.
    std::ostream* Writer = nullptr;
    // Error output of RunAndExitOnError; errorOutput when unset.
    std::ostream* ErrWriter = nullptr;
    // Shared with nested applications (the same map object).
    std::shared_ptr<std::map<std::string, std::any>> Metadata{};
    std::function<std::map<std::string, std::string>()> ExtraInfo;
    std::string CustomAppHelpTemplate{};
    std::string Prompt{};
    std::string EnvVarSetCommand{};
    std::string AssignmentOperator{};
    bool didSetup = false;

    // One-time preparation; Run calls it.
    void Setup();
    // Runs with `arguments`, whose first element is the program name.
    Error Run(const std::vector<std::string>& arguments);
    // Run with the process arguments; an error is printed as one line on
    // ErrWriter and the process ends through ExitHook with code 1.
    void RunAndExitOnError();
    Error RunAsSubcommand(Context& parent);

    // A copy of the first command answering to `name`.
    std::optional<cli::Command> Command(std::string_view name) const;
    const CommandCategories& Categories() const { return categories; }
    std::vector<std::shared_ptr<CommandCategory>> VisibleCategories() const;
    std::vector<cli::Command> VisibleCommands() const;
    std::vector<cli::Flag> VisibleFlags() const;
    bool hasFlag(const cli::Flag& flag) const;
    // Help and error streams with their defaults applied.
    std::ostream& writer() const;
    std::ostream& errWriter() const;
};

// An application with the defaults: name and help name from the first
// process argument, usage "A new cli application", version "0.0.0", the
// default completion, the help command's action, standard output.
App NewApp();

// The modification time of the executable named by the first process
// argument, or now when it cannot be read.
Time compileTime();
// The process's own arguments (read once).
const std::vector<std::string>& processArgs();

// ---- run context -----------------------------------------------------------------

class Context {
public:
    Context(vorex::cli::App* app, std::shared_ptr<FlagSet> set, Context* parent);

    vorex::cli::App* App = nullptr;
    // The command of this level; empty at application level and in nested
    // applications.
    vorex::cli::Command Command;
    bool shellComplete = false;
    std::shared_ptr<FlagSet> flagSet;
    std::optional<std::map<std::string, bool, std::less<>>> setFlags;
    Context* parentContext = nullptr;

    int NumFlags() const;
    Error Set(std::string_view name, std::string_view value);
    Error GlobalSet(std::string_view name, std::string_view value);
    // Given on the command line at this level, or backed by an existing
    // environment variable of the flag (even an empty one).
    bool IsSet(std::string_view name);
    bool GlobalIsSet(std::string_view name);
    std::vector<std::string> FlagNames() const;
    std::vector<std::string> GlobalFlagNames() const;
    Context* Parent() const { return parentContext; }
    vorex::cli::Args Args() const;
    size_t NArg() const { return Args().size(); }

    // Value lookups. Undefined names and unparsable texts give the empty value.
    bool Bool(std::string_view name) const;
    bool GlobalBool(std::string_view name) const;
    bool BoolT(std::string_view name) const;
    bool GlobalBoolT(std::string_view name) const;
    std::string String(std::string_view name) const;
    std::string GlobalString(std::string_view name) const;
    int64_t Int(std::string_view name) const;
    int64_t GlobalInt(std::string_view name) const;
    int64_t Int64(std::string_view name) const;
    int64_t GlobalInt64(std::string_view name) const;
    uint64_t Uint(std::string_view name) const;
    uint64_t GlobalUint(std::string_view name) const;
    uint64_t Uint64(std::string_view name) const;
    uint64_t GlobalUint64(std::string_view name) const;
    double Float64(std::string_view name) const;
    double GlobalFloat64(std::string_view name) const;
    vorex::Duration Duration(std::string_view name) const;
    vorex::Duration GlobalDuration(std::string_view name) const;
    std::shared_ptr<FlagValue> Generic(std::string_view name) const;
    std::shared_ptr<FlagValue> GlobalGeneric(std::string_view name) const;
    std::vector<std::string> StringSlice(std::string_view name) const;
    std::vector<std::string> GlobalStringSlice(std::string_view name) const;
    std::vector<int64_t> IntSlice(std::string_view name) const;
    std::vector<int64_t> GlobalIntSlice(std::string_view name) const;
    std::vector<int64_t> Int64Slice(std::string_view name) const;
    std::vector<int64_t> GlobalInt64Slice(std::string_view name) const;

    // The flag set of the first level, from the parent up (this level at the
    // top), that defines `name`; null when none does.
    FlagSet* lookupGlobalFlagSet(std::string_view name) const;
    Context& globalContext();
};

// The text value of `name` in `set`; empty when the flag is not defined there.
std::string lookupString(std::string_view name, const FlagSet* set);

// ---- help, version, completion ---------------------------------------------------

// What a help template renders: an application or a command.
using HelpData = std::variant<const App*, const Command*>;
using FlagStringFunc = std::function<std::string(const Flag&)>;
using helpPrinter = std::function<void(std::ostream&, const std::string& templ, HelpData data)>;
using helpPrinterCustom =
    std::function<void(std::ostream&, const std::string& templ, HelpData data, const TemplateFuncs* funcs)>;

Error ShowAppHelp(Context& ctx);
Error ShowCommandHelp(Context& ctx, const std::string& command);
// ShowCommandHelp (its result ignored), then ExitHook with `code`.
void ShowCommandHelpAndExit(Context& ctx, const std::string& command, int code);
Error ShowSubcommandHelp(Context& ctx);
void ShowVersion(Context& ctx);
void ShowCompletions(Context& ctx);
void ShowCommandCompletions(Context& ctx, const std::string& command);
void DefaultAppComplete(Context& ctx);

void printHelp(std::ostream& out, const std::string& templ, HelpData data);
void printHelpCustom(std::ostream& out, const std::string& templ, HelpData data, const TemplateFuncs* funcs);
void printVersion(Context& ctx);

bool checkHelp(Context& ctx);
bool checkVersion(Context& ctx);
bool checkCommandHelp(Context& ctx, const std::string& name);
bool checkSubcommandHelp(Context& ctx);
// (completion run, arguments without the completion flag).
std::pair<bool, std::vector<std::string>> checkShellCompleteFlag(const App& app,
                                                                 std::vector<std::string> arguments);
bool checkCompletions(Context& ctx);

// Flag help lines.
std::string stringifyFlag(const Flag& flag);
// (placeholder, usage without the back-quotes).
std::pair<std::string, std::string> unquoteUsage(const std::string& usage);
std::string prefixedNames(const std::string& names, const std::string& placeholder);
std::string withEnvHint(const std::string& envVar, const std::string& line);
std::string stringifyStringSliceFlag(const StringSliceFlag& f);
std::string stringifyIntSliceFlag(const IntSliceFlag& f);
std::string stringifyInt64SliceFlag(const Int64SliceFlag& f);
std::string stringifySliceFlag(const std::string& usage, const std::string& name,
                               const std::vector<std::string>& defaults);

// ---- process-wide values -----------------------------------------------------------

extern BoolFlag helpFlag;        // "help, h", "show help"
extern BoolFlag versionFlag;     // "version, v", "print the version"
extern BoolFlag completionFlag;  // "generate-bash-completion", hidden
extern Command builtinHelpCommand;
extern Command builtinHelpSubcommand;
// Exit code 2: an action of a form that cannot be run.
extern const Error invalidActionError;

extern std::string appHelpTemplate;
extern std::string commandHelpTemplate;
extern std::string subcommandHelpTemplate;

extern FlagStringFunc FlagLineHook;
extern helpPrinter HelpPrintHook;
extern helpPrinterCustom CustomHelpPrintHook;
extern std::function<void(Context&)> VersionPrintHook;

// The framework's error stream (standard error).
extern std::ostream* errorOutput;
// Ends the process with a code (std::exit by default).
extern std::function<void(int)> ExitHook;

}  // namespace vorex::cli
