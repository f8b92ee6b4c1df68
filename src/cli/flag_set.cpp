/*
 * Keeps a table of defined flags and fills their values from command-line text. Bool and String
 * wrap a typed value object and register it through Var; Parse then copies the arguments and lets
 * parseOne eat them from the front until it reports the end or an error, so what is left in args_
 * is the positional part. Parsing and Set both record a flag in actual_ after its value accepted
 * the text, which is what Visit and NFlag report. Definitions have to come before Parse, because
 * an unknown name stops it.
 */
#include "cli/flag_set.h"

#include "base/strings.h"
#include "cli/parse_text.h"

namespace vorex::cli {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

class BoolValue : public FlagValue {
public:
    // Without a target the value lives in own_, so p_ may point into this very object; copying a
    // BoolValue would leave the copy bound to the first one's storage.
    BoolValue(bool def, bool* target) : p_(target ? target : &own_) { *p_ = def; }
    std::string String() const override { return *p_ ? "true" : "false"; }
    Error Set(std::string_view text) override {
        auto r = ParseBool(text);
        if (!r.ok()) return r.err();
        *p_ = *r;
        return Error();
    }
    bool IsBoolFlag() const override { return true; }

private:
    bool own_ = false;
    bool* p_;
};

class StringValue : public FlagValue {
public:
    StringValue(std::string def, std::string* target) : p_(target ? target : &own_) { *p_ = std::move(def); }
    std::string String() const override { return *p_; }
    Error Set(std::string_view text) override {
        *p_ = std::string(text);
        return Error();
    }

private:
    std::string own_;
    std::string* p_;
};

Error failf(std::string msg) {
    return Error::New(std::move(msg));
}

}  // namespace

Error FlagSet::Var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
    // This test has to stay ahead of value->String(): Bool and String pass a null value for a
    // taken name and rely on returning here.
    if (formal_.count(name)) {
        return failf(name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name);
    }
    Entry e;
    e.Name = name;
    e.Usage = usage;
    // The default text is read now, before the move empties `value` and before parsing can change
    // it.
    e.DefValue = value->String();
    e.Value = std::move(value);
    formal_.emplace(name, std::move(e));
    return Error();
}

Error FlagSet::Bool(const std::string& name, bool def, const std::string& usage, bool* target) {
    if (formal_.count(name)) return Var(nullptr, name, usage);  // refused before anything is touched
    return Var(std::make_shared<BoolValue>(def, target), name, usage);
}

Error FlagSet::String(const std::string& name, const std::string& def, const std::string& usage,
                      std::string* target) {
    if (formal_.count(name)) return Var(nullptr, name, usage);
    return Var(std::make_shared<StringValue>(def, target), name, usage);
}

const FlagSet::Entry* FlagSet::Lookup(std::string_view name) const {
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
    auto it = formal_.find(name);
    if (it == formal_.end()) return failf("no such flag -" + std::string(name));
    if (auto err = it->second.Value->Set(value)) return err;
    // Reached after a successful set, so a refused text does not count. The pointer stays valid
    // because std::map does not move its nodes; setting the same flag twice keeps one entry.
    actual_[it->first] = &it->second;
    return Error();
}

void FlagSet::Visit(const std::function<void(const Entry&)>& fn) const {
    for (const auto& [name, e] : actual_) fn(*e);
}

void FlagSet::VisitAll(const std::function<void(const Entry&)>& fn) const {
    for (const auto& [name, e] : formal_) fn(e);
}

Error FlagSet::Parse(std::span<const std::string> args) {
    parsed_ = true;
    // Replaces the arguments of an earlier call but leaves actual_ alone, so flags set before stay
    // counted.
    args_.assign(args.begin(), args.end());
    while (true) {
        Error err;
        // False with an empty err is the normal end of the flags; false with a filled err is a
        // failure.
        if (parseOne(err)) continue;
        return err;
    }
}

bool FlagSet::parseOne(Error& err) {
    if (args_.empty()) return false;
    // A copy, since the front element is erased below while its text is still needed.
    const std::string s = args_.front();
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
        ++minuses;
        if (s.size() == 2) {  // "--" ends the flags
            args_.erase(args_.begin());
            return false;
        }
    }
    std::string name = s.substr(minuses);
    // Catches "---x", "--=v" and "-=v". The bad argument is still in args_ at this point.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        err = failf("bad flag syntax: " + s);
        return false;
    }
    args_.erase(args_.begin());
    bool hasValue = false;
    std::string value;
    // The "=" cannot be the first character of the name.
    for (size_t i = 1; i < name.size(); ++i) {
        // Splits at the first "=", so "--out=a=b" gives the name "out" and the value "a=b".
        if (name[i] == '=') {
            value = name.substr(i + 1);
            hasValue = true;
            name.resize(i);
            break;
        }
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
        // Looked at after the table, so a program that defines its own "h" or "help" gets its flag
        // instead of ErrHelp.
        if (name == "help" || name == "h") {
            err = ErrHelp;
            return false;
        }
        err = failf("flag provided but not defined: -" + name);
        return false;
    }
    Entry& flag = it->second;
    // A boolean does not take the next argument: in "-v false" the flag becomes true and "false"
    // ends the parsing as a positional argument.
    if (flag.Value->IsBoolFlag()) {
        if (hasValue) {
            if (auto e = flag.Value->Set(value)) {
                err = failf("invalid boolean value " + quote(value) + " for -" + name + ": " + e.Message());
                return false;
            }
        } else if (auto e = flag.Value->Set("true")) {
            err = failf("invalid boolean flag " + name + ": " + e.Message());
            return false;
        }
    } else {
        // The next argument is taken whatever it looks like, so "-o -x" sets o to "-x". With "-o="
        // hasValue is already true, and the value is the empty text.
        if (!hasValue && !args_.empty()) {
            hasValue = true;
            value = args_.front();
            args_.erase(args_.begin());
        }
        if (!hasValue) {
            err = failf("flag needs an argument: -" + name);
            return false;
        }
        if (auto e = flag.Value->Set(value)) {
            err = failf("invalid value " + quote(value) + " for flag -" + name + ": " + e.Message());
            return false;
        }
    }
    actual_[it->first] = &flag;
    return true;
}

}  // namespace vorex::cli
