// Flag kinds: registration under every name, environment defaults,
// reconciliation of multi-name flags and the help lines.
#include <cstdlib>

#include "base/strings.h"
#include "cli/cli.h"

namespace vorex::cli {

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
    return Split(s, std::string_view(&sep, 1));
}
std::string trimBlanks(std::string_view s) {
    return std::string(Trim(s, " "));
}
std::string trimSpace(std::string_view s) {
    return std::string(TrimSpace(s));
}

// The content of the first variable of `envVars` that exists, even empty.
std::optional<std::string> firstEnv(const std::string& envVars) {
    if (envVars.empty()) return std::nullopt;
    // Order decides: for "APP_PORT, PORT" the second is read only if the first does not exist. A
    // variable that exists but is empty ends the search, and callers see empty text rather than
    // nullopt.
    for (const auto& part : split(envVars, ',')) {
        std::string name = trimSpace(part);
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
    }
    return std::nullopt;
}

// Registers each name of `names` with `reg`, keeping the first failure.
Error registerNames(const std::string& names, const std::function<Error(const std::string&)>& reg) {
    Error first;
    // Goes on after a failure, so the remaining names are still registered.
    eachName(names, [&](const std::string& name) {
        Error err = reg(name);
        if (err && !first) first = err;
    });
    return first;
}

// Gives text such as "cli.IntSlice{1, 2}". This form cannot be read back by Set, which copyFlag
// relies on for integer lists.
template <class Slice>
std::string intSliceText(const char* kind, const Slice& s) {
    std::string out = std::string(kind) + "{";
    for (size_t i = 0; i < s.Value().size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(s.Value()[i]);
    }
    return out + "}";
}

// The list named by the flag's environment variables (each part trimmed and
// set), or its default, as a new list object for this flag set.
template <class Slice, class F>
Result<std::shared_ptr<Slice>> sliceForApply(const F& f, const char* kindWord) {
    // Copies the default, because parsing appends to the list and would otherwise change the flag
    // definition itself.
    auto list = f.Value ? std::make_shared<Slice>(*f.Value) : std::make_shared<Slice>();
    if (auto env = firstEnv(f.EnvVar)) {
        // Values from the environment replace the default instead of extending it. They gather in
        // a separate list, which is taken over only once each part has parsed.
        auto fresh = std::make_shared<Slice>();
        for (const auto& part : split(*env, ',')) {
            if (auto err = fresh->Set(trimSpace(part))) {
                return Error::New("could not parse " + *env + " as " + kindWord + " value for flag " +
                                  f.Name + ": " + err.Message());
            }
        }
        list = fresh;
    }
    return list;
}

template <class Slice, class F>
Error applySlice(const F& f, FlagSet& set, const char* kindWord) {
    auto list = sliceForApply<Slice>(f, kindWord);
    // A bad environment value stops here, before any name is registered.
    if (!list.ok()) return list.err();
    // Every name shares the one list object.
    return registerNames(f.Name, [&](const std::string& name) { return set.Var(*list, name, f.Usage); });
}

}  // namespace

// ---- list values -----------------------------------------------------------------

Error StringSlice::Set(std::string_view text) {
    // Appends, so repeating a flag collects its values behind whatever default or environment
    // values the list began with.
    values_.emplace_back(text);
    return Error();
}

std::string StringSlice::String() const {
    std::string out = "[";
    for (size_t i = 0; i < values_.size(); ++i) {
        if (i) out += ' ';
        out += values_[i];
    }
    return out + "]";
}

Error IntSlice::Set(std::string_view text) {
    auto r = ParseInt(text, 10, 64);
    if (!r.ok()) {
        // Rebuilds the number error with "Atoi" as its function name, keeping the offending text
        // and the cause. Other errors pass through as they are, and in both cases the list is
        // unchanged.
        auto* num = r.err().As<NumError>();
        return num ? Error(NumError("Atoi", num->Num, num->Err)) : r.err();
    }
    values_.push_back(*r);
    return Error();
}

std::string IntSlice::String() const {
    return intSliceText("cli.IntSlice", *this);
}

Error Int64Slice::Set(std::string_view text) {
    auto r = ParseInt(text, 10, 64);
    // Passes on the ParseInt error directly, where IntSlice renames it.
    if (!r.ok()) return r.err();
    values_.push_back(*r);
    return Error();
}

std::string Int64Slice::String() const {
    return intSliceText("cli.Int64Slice", *this);
}

// ---- registration ------------------------------------------------------------------

void eachName(std::string_view names, const std::function<void(const std::string&)>& fn) {
    // Blanks around names are dropped, so "port, p" calls fn with "port" and then "p".
    for (const auto& part : split(names, ',')) fn(trimBlanks(part));
}

// The flag starts as false unless the environment says otherwise. A variable that exists but is
// empty also leaves it false, while other text has to parse as a bool or registration fails.
Error BoolFlag::ApplyWithError(FlagSet& set) const {
    bool val = false;
    if (auto env = firstEnv(EnvVar)) {
        if (!env->empty()) {
            auto parsed = ParseBool(*env);
            if (!parsed.ok()) {
                return Error::New("could not parse " + *env + " as bool value for flag " + Name + ": " +
                                  parsed.err().Message());
            }
            val = *parsed;
        }
    }
    // All names are registered with the same start value and the same Destination.
    return registerNames(Name,
                         [&](const std::string& name) { return set.Bool(name, val, Usage, Destination); });
}

Error StringFlag::ApplyWithError(FlagSet& set) const {
    std::string val = Value;
    // An empty variable replaces the default here, since empty text is a valid string.
    if (auto env = firstEnv(EnvVar)) val = *env;
    return registerNames(Name,
                         [&](const std::string& name) { return set.String(name, val, Usage, Destination); });
}

Error StringSliceFlag::ApplyWithError(FlagSet& set) const {
    return applySlice<StringSlice>(*this, set, "string");
}
Error IntSliceFlag::ApplyWithError(FlagSet& set) const {
    return applySlice<IntSlice>(*this, set, "int slice");
}
Error Int64SliceFlag::ApplyWithError(FlagSet& set) const {
    return applySlice<Int64Slice>(*this, set, "int64 slice");
}

// Differs from ApplyWithError only in discarding the error. If the environment value does not
// parse, none of the flag's names gets registered and the caller is not told.
void BoolFlag::Apply(FlagSet& set) const {
    ignoreError(ApplyWithError(set), "Apply drops registration errors");
}
void StringFlag::Apply(FlagSet& set) const {
    ignoreError(ApplyWithError(set), "Apply drops registration errors");
}
void StringSliceFlag::Apply(FlagSet& set) const {
    ignoreError(ApplyWithError(set), "Apply drops registration errors");
}
void IntSliceFlag::Apply(FlagSet& set) const {
    ignoreError(ApplyWithError(set), "Apply drops registration errors");
}
void Int64SliceFlag::Apply(FlagSet& set) const {
    ignoreError(ApplyWithError(set), "Apply drops registration errors");
}

// Help text for each kind goes through FlagLineHook, with the flag wrapped in a Flag so that one
// hook serves them all.
std::string BoolFlag::String() const {
    return FlagLineHook(Flag(*this));
}
std::string StringFlag::String() const {
    return FlagLineHook(Flag(*this));
}
std::string StringSliceFlag::String() const {
    return FlagLineHook(Flag(*this));
}
std::string IntSliceFlag::String() const {
    return FlagLineHook(Flag(*this));
}
std::string Int64SliceFlag::String() const {
    return FlagLineHook(Flag(*this));
}
std::string Flag::String() const {
    return FlagLineHook(*this);
}

std::vector<Flag> visibleFlags(const std::vector<Flag>& flags) {
    std::vector<Flag> out;
    for (const auto& f : flags)
        if (!f.Hidden()) out.push_back(f);
    return out;
}

// Registers the flags in order and stops at the first failure, returning that error instead of a
// partly filled set.
Result<std::shared_ptr<FlagSet>> flagSet(const std::string& name, const std::vector<Flag>& flags) {
    auto set = std::make_shared<FlagSet>(name);
    for (const auto& f : flags) {
        if (auto err = f.ApplyWithError(*set)) return err;
    }
    return set;
}

void copyFlag(const std::string& name, const FlagSet::Entry& def, FlagSet& set) {
    // List values are shared by all names already.
    if (dynamic_cast<const StringSlice*>(def.Value.get())) return;
    ignoreError(set.Set(name, def.Value->String()), "a copy that does not parse leaves the default");
}

// Makes all names of a flag agree after parsing. With "port, p" and -p 80 on the command line,
// port is set to 80 too, so a lookup works under either name. It must run after Parse, since it
// depends on which names were given.
Error normalizeFlags(const std::vector<Flag>& flags, FlagSet& set) {
    std::map<std::string, bool, std::less<>> visited;
    // Visit reports only the flags that were given; names missing from the map count as not given.
    set.Visit([&](const FlagSet::Entry& e) { visited[e.Name] = true; });
    auto wasSet = [&](const std::string& n) {
        auto it = visited.find(n);
        return it != visited.end() && it->second;
    };
    for (const auto& f : flags) {
        auto parts = split(f.GetName(), ',');
        // A flag with one name has nothing to reconcile.
        if (parts.size() == 1) continue;
        const FlagSet::Entry* ff = nullptr;
        for (const auto& part : parts) {
            std::string name = trimBlanks(part);
            if (!wasSet(name)) continue;
            // Two different names of one flag are refused, as in --port 1 -p 2. Repeating the same
            // name passes, because the map holds it once.
            if (ff) return Error::New("Cannot use two forms of the same flag: " + name + " " + ff->Name);
            ff = set.Lookup(name);
        }
        // No name was given, so each keeps its default or environment value.
        if (!ff) continue;
        for (const auto& part : parts) {
            std::string name = trimBlanks(part);
            // Copies only to the names not given; the given one already holds the value.
            if (!wasSet(name)) copyFlag(name, *ff, set);
        }
    }
    return Error();
}

// ---- help lines --------------------------------------------------------------------

std::pair<std::string, std::string> unquoteUsage(const std::string& usage) {
    // Takes the placeholder from the first back-quoted word and drops the quotes: a usage of load
    // FILE, with FILE in back quotes, gives "FILE" and "load FILE".
    size_t i = usage.find('`');
    if (i == std::string::npos) return {"", usage};
    size_t j = usage.find('`', i + 1);
    // A single unmatched quote is ordinary text, so the usage is returned unchanged.
    if (j == std::string::npos) return {"", usage};
    std::string name = usage.substr(i + 1, j - i - 1);
    return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
}

// One-character names get one dash and longer ones two: "port, p" with the placeholder "value"
// gives "--port value, -p value".
std::string prefixedNames(const std::string& names, const std::string& placeholder) {
    std::string out;
    auto parts = split(names, ',');
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string name = trimBlanks(parts[i]);
        out += (name.size() == 1 ? "-" : "--") + name;
        if (!placeholder.empty()) out += " " + placeholder;
        if (i + 1 < parts.size()) out += ", ";
    }
    return out;
}

// Adds the variables behind the line, so "A,B" appends " [$A, $B]"; a flag without variables keeps
// its line as it is.
std::string withEnvHint(const std::string& envVar, const std::string& line) {
    if (envVar.empty()) return line;
    std::string joined;
    auto parts = split(envVar, ',');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ", $";
        joined += parts[i];
    }
    return line + " [$" + joined + "]";
}

std::string stringifySliceFlag(const std::string& usage, const std::string& name,
                               const std::vector<std::string>& defaults) {
    auto [placeholder, text] = unquoteUsage(usage);
    if (placeholder.empty()) placeholder = "value";
    std::string def;
    // Without defaults the note is left out entirely; for 1 and 2 it reads " (default: 1, 2)".
    if (!defaults.empty()) {
        def = " (default: ";
        for (size_t i = 0; i < defaults.size(); ++i) def += (i ? ", " : "") + defaults[i];
        def += ")";
    }
    // The tab divides the names from the description. Trimming removes the leading blank of the
    // default note when the usage is empty.
    return prefixedNames(name, placeholder) + "\t" + trimSpace(text + def);
}

std::string stringifyStringSliceFlag(const StringSliceFlag& f) {
    std::vector<std::string> defaults;
    if (f.Value)
        for (const auto& s : f.Value->Value())
            if (!s.empty()) defaults.push_back(quote(s));
    return stringifySliceFlag(f.Usage, f.Name, defaults);
}

std::string stringifyIntSliceFlag(const IntSliceFlag& f) {
    std::vector<std::string> defaults;
    if (f.Value)
        for (auto i : f.Value->Value()) defaults.push_back(std::to_string(i));
    return stringifySliceFlag(f.Usage, f.Name, defaults);
}

std::string stringifyInt64SliceFlag(const Int64SliceFlag& f) {
    std::vector<std::string> defaults;
    if (f.Value)
        for (auto i : f.Value->Value()) defaults.push_back(std::to_string(i));
    return stringifySliceFlag(f.Usage, f.Name, defaults);
}

// Builds one help line: names with placeholder, a tab, the usage with its default, then the
// environment hint. List kinds are handled first, as their defaults have several elements to
// format.
std::string stringifyFlag(const Flag& flag) {
    if (auto* f = flag.As<IntSliceFlag>()) return withEnvHint(f->EnvVar, stringifyIntSliceFlag(*f));
    if (auto* f = flag.As<Int64SliceFlag>()) return withEnvHint(f->EnvVar, stringifyInt64SliceFlag(*f));
    if (auto* f = flag.As<StringSliceFlag>()) return withEnvHint(f->EnvVar, stringifyStringSliceFlag(*f));

    auto [placeholder, usage] = unquoteUsage(flag.Usage());
    auto value = flag.Value();
    std::string def;
    if (value.present) {
        // Text is quoted and other values are printed bare, as in (default: "x") and (default: 5).
        def = value.isText && !value.text.empty() ? " (default: " + quote(value.text) + ")"
                                                  : " (default: " + value.text + ")";
        // An empty value leaves just the bare frame, which would tell the reader nothing, so it is
        // dropped.
        if (def == " (default: )") def.clear();
        if (placeholder.empty()) placeholder = "value";
    } else {
        // This also drops a placeholder named in the usage; the word itself remains in the
        // description, without its quotes.
        placeholder.clear();  // kinds without a value, such as booleans, take no placeholder
    }
    return withEnvHint(flag.EnvVar(),
                       prefixedNames(flag.GetName(), placeholder) + "\t" + trimSpace(usage + def));
}

}  // namespace vorex::cli
