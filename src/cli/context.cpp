// The run context: flag lookups at this level and up the chain of levels.
#include <cstdlib>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/parse_text.h"

namespace vorex::cli {

namespace {

// Typed lookups read the flag's current text and parse it again. A null set, an unknown name and
// text that does not parse all give T{}, so a caller cannot tell a missing flag from a zero or
// false value; IsSet answers whether a flag was given.
template <class T, class Parse>
T lookupParsed(std::string_view name, const FlagSet* set, Parse parse) {
    if (!set) return T{};
    const auto* f = set->Lookup(name);
    if (!f) return T{};
    auto r = parse(f->Value->String());
    return r.ok() ? *r : T{};
}

bool lookupBool(std::string_view name, const FlagSet* set) {
    return lookupParsed<bool>(name, set, [](const std::string& s) { return ParseBool(s); });
}
int64_t lookupInt(std::string_view name, const FlagSet* set) {
    return lookupParsed<int64_t>(name, set, [](const std::string& s) { return parseIntText(s, 0, 64); });
}
uint64_t lookupUint(std::string_view name, const FlagSet* set) {
    return lookupParsed<uint64_t>(name, set, [](const std::string& s) { return parseUintText(s, 0, 64); });
}
double lookupFloat64(std::string_view name, const FlagSet* set) {
    return lookupParsed<double>(name, set, [](const std::string& s) { return parseFloatText(s); });
}
Duration lookupDuration(std::string_view name, const FlagSet* set) {
    return lookupParsed<Duration>(name, set, [](const std::string& s) { return ParseDuration(s); });
}
// Hands out the flag's own value object under shared ownership, not a copy, so a change made
// through it is seen by the flag set.
std::shared_ptr<FlagValue> lookupGeneric(std::string_view name, const FlagSet* set) {
    if (!set) return nullptr;
    const auto* f = set->Lookup(name);
    return f ? f->Value : nullptr;
}
template <class Slice, class T>
std::vector<T> lookupSlice(std::string_view name, const FlagSet* set) {
    if (!set) return {};
    const auto* f = set->Lookup(name);
    if (!f) return {};
    // Asking for a list kind of a flag that holds another kind is a
    // programming error; the empty list keeps it harmless.
    auto* s = dynamic_cast<const Slice*>(f->Value.get());
    return s ? s->Value() : std::vector<T>{};
}

// Takes the part before the first comma, so "port, p" gives "port". Without a comma, find returns
// npos and substr keeps the whole text.
std::string firstName(const std::string& nameText) {
    return nameText.substr(0, nameText.find(','));
}

}  // namespace

// Needs no parsing, so it works for a flag of whatever kind and returns its printed form; a string
// list holding a and b reads as "[a b]".
std::string lookupString(std::string_view name, const FlagSet* set) {
    if (!set) return {};
    const auto* f = set->Lookup(name);
    return f ? f->Value->String() : std::string();
}

// The application and the parent are held as plain pointers and must outlive this context; the
// flag set is shared.
Context::Context(vorex::cli::App* app, std::shared_ptr<FlagSet> set, Context* parent)
    : App(app), flagSet(std::move(set)), parentContext(parent) {}

int Context::NumFlags() const {
    return flagSet ? flagSet->NFlag() : 0;
}

// Needs a context that was built with a flag set, unlike the read methods, which accept a null
// one.
Error Context::Set(std::string_view name, std::string_view value) {
    return flagSet->Set(name, value);
}

// Climbs to the context without a parent, which is this one when it is already the top level.
Context& Context::globalContext() {
    Context* c = this;
    while (c->parentContext) c = c->parentContext;
    return *c;
}

Error Context::GlobalSet(std::string_view name, std::string_view value) {
    return globalContext().flagSet->Set(name, value);
}

// Tells whether a flag was given on the command line or through its environment variable. The
// answers are worked out for all flags on the first call and kept in setFlags, where true means
// given, false means registered but not given, and a missing key means unknown.
bool Context::IsSet(std::string_view name) {
    if (!setFlags) {
        auto& m = setFlags.emplace();
        if (flagSet) {
            // Visit has to come first: the emplace in the second pass does not overwrite, so given
            // flags keep true and only the rest are added as false.
            flagSet->Visit([&](const FlagSet::Entry& e) { m[e.Name] = true; });
            flagSet->VisitAll([&](const FlagSet::Entry& e) { m.emplace(e.Name, false); });
        }
        // A context whose command has no name belongs to an application level, so the environment
        // names come from the application's flags.
        const std::vector<Flag>* flags = &Command.Flags;
        if (Command.Name.empty() && App) flags = &App->Flags;
        for (const auto& f : *flags) {
            std::string envVar = f.EnvVar();
            eachName(f.GetName(), [&](const std::string& n) {
                auto it = m.find(n);
                // Skips names this flag set does not know and names already found to be given.
                if (it == m.end() || it->second) return;
                eachName(envVar, [&](const std::string& var) {
                    std::string v(TrimSpace(var));
                    // The variable only has to exist; an empty value counts as set as well. With
                    // "port, p" both names are tested, so both become true.
                    if (!v.empty() && std::getenv(v.c_str())) it->second = true;
                });
            });
        }
    }
    auto it = setFlags->find(name);
    return it != setFlags->end() && it->second;
}

bool Context::GlobalIsSet(std::string_view name) {
    // The search begins at the parent, so a flag given only at this level does not count, unless
    // this is the top level, which then checks itself.
    Context* c = parentContext ? parentContext : this;
    for (; c; c = c->parentContext)
        if (c->IsSet(name)) return true;
    return false;
}

std::vector<std::string> Context::FlagNames() const {
    std::vector<std::string> names;
    for (const auto& f : Command.Flags) {
        // Lists each flag once, under its first name; the help flag is left out.
        std::string n = firstName(f.GetName());
        if (n == "help") continue;
        names.push_back(n);
    }
    return names;
}

std::vector<std::string> Context::GlobalFlagNames() const {
    std::vector<std::string> names;
    if (!App) return names;
    for (const auto& f : App->Flags) {
        std::string n = firstName(f.GetName());
        // Applications may carry a version flag besides help, and neither is reported.
        if (n == "help" || n == "version") continue;
        names.push_back(n);
    }
    return names;
}

vorex::cli::Args Context::Args() const {
    // Args is also the name of this method, which hides the type inside the class, hence the
    // qualified name.
    return flagSet ? vorex::cli::Args(flagSet->Args()) : vorex::cli::Args();
}

// Finds the nearest level above this one that registers the name, whether or not it was given
// there. If two ancestors both define a flag, the closer one wins. A null result makes the lookups
// return their zero value.
FlagSet* Context::lookupGlobalFlagSet(std::string_view name) const {
    const Context* c = parentContext ? parentContext : this;
    for (; c; c = c->parentContext)
        if (c->flagSet && c->flagSet->Lookup(name)) return c->flagSet.get();
    return nullptr;
}

bool Context::Bool(std::string_view n) const {
    return lookupBool(n, flagSet.get());
}
// The Global variants differ from the plain ones only in the flag set they search: the plain ones
// stay at this level.
bool Context::GlobalBool(std::string_view n) const {
    return lookupBool(n, lookupGlobalFlagSet(n));
}
// Works just like Bool. A default of true has to be in the registered flag, since an unknown name
// still gives false.
bool Context::BoolT(std::string_view n) const {
    return lookupBool(n, flagSet.get());
}
bool Context::GlobalBoolT(std::string_view n) const {
    return lookupBool(n, lookupGlobalFlagSet(n));
}
std::string Context::String(std::string_view n) const {
    return lookupString(n, flagSet.get());
}
std::string Context::GlobalString(std::string_view n) const {
    return lookupString(n, lookupGlobalFlagSet(n));
}
// Reads through the same 64-bit lookup as Int64, so the two agree for every flag.
int64_t Context::Int(std::string_view n) const {
    return lookupInt(n, flagSet.get());
}
int64_t Context::GlobalInt(std::string_view n) const {
    return lookupInt(n, lookupGlobalFlagSet(n));
}
int64_t Context::Int64(std::string_view n) const {
    return lookupInt(n, flagSet.get());
}
int64_t Context::GlobalInt64(std::string_view n) const {
    return lookupInt(n, lookupGlobalFlagSet(n));
}
uint64_t Context::Uint(std::string_view n) const {
    return lookupUint(n, flagSet.get());
}
uint64_t Context::GlobalUint(std::string_view n) const {
    return lookupUint(n, lookupGlobalFlagSet(n));
}
uint64_t Context::Uint64(std::string_view n) const {
    return lookupUint(n, flagSet.get());
}
uint64_t Context::GlobalUint64(std::string_view n) const {
    return lookupUint(n, lookupGlobalFlagSet(n));
}
double Context::Float64(std::string_view n) const {
    return lookupFloat64(n, flagSet.get());
}
double Context::GlobalFloat64(std::string_view n) const {
    return lookupFloat64(n, lookupGlobalFlagSet(n));
}
vorex::Duration Context::Duration(std::string_view n) const {
    return lookupDuration(n, flagSet.get());
}
vorex::Duration Context::GlobalDuration(std::string_view n) const {
    return lookupDuration(n, lookupGlobalFlagSet(n));
}
std::shared_ptr<FlagValue> Context::Generic(std::string_view n) const {
    return lookupGeneric(n, flagSet.get());
}
std::shared_ptr<FlagValue> Context::GlobalGeneric(std::string_view n) const {
    return lookupGeneric(n, lookupGlobalFlagSet(n));
}
std::vector<std::string> Context::StringSlice(std::string_view n) const {
    // The qualified cli::StringSlice is the value class; the bare name would mean this method.
    return lookupSlice<cli::StringSlice, std::string>(n, flagSet.get());
}
std::vector<std::string> Context::GlobalStringSlice(std::string_view n) const {
    return lookupSlice<cli::StringSlice, std::string>(n, lookupGlobalFlagSet(n));
}
// Accepts only flags whose value object is a cli::IntSlice; the element type alone is not what
// decides. The returned list is a copy.
std::vector<int64_t> Context::IntSlice(std::string_view n) const {
    return lookupSlice<cli::IntSlice, int64_t>(n, flagSet.get());
}
std::vector<int64_t> Context::GlobalIntSlice(std::string_view n) const {
    return lookupSlice<cli::IntSlice, int64_t>(n, lookupGlobalFlagSet(n));
}
std::vector<int64_t> Context::Int64Slice(std::string_view n) const {
    return lookupSlice<cli::Int64Slice, int64_t>(n, flagSet.get());
}
std::vector<int64_t> Context::GlobalInt64Slice(std::string_view n) const {
    return lookupSlice<cli::Int64Slice, int64_t>(n, lookupGlobalFlagSet(n));
}

// Both positions are checked before anything moves, so an error leaves the arguments unchanged.
// Empty arguments fail for every index.
Error Args::Swap(size_t from, size_t to) {
    if (from >= size() || to >= size()) return Error::New("index out of range");
    std::swap((*this)[from], (*this)[to]);
    return Error();
}

}  // namespace vorex::cli
