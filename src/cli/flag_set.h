// The flag set: the command-line flag parser of one command level.
//
// Syntax: a flag is written with one or two leading dashes; its value follows
// after "=" or, for all but boolean flags, as the next argument; a boolean
// flag alone means true. Parsing stops at the first argument that is not a
// flag (a lone "-" is not a flag) or after "--", which is consumed; the rest
// are the positional arguments. Parse errors are returned, never printed:
//   "flag provided but not defined: -NAME", "flag needs an argument: -NAME",
//   "invalid value "V" for flag -NAME: ERR", "invalid boolean value "V" for
//   -NAME: ERR", "bad flag syntax: ARG", "flag: help requested" (-h or -help
//   where no such flag is defined); Set gives "no such flag -NAME".
//
// Thread safety: none; a flag set belongs to one run in one task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorex::cli {

// A flag's value object: read and set by text.
class FlagValue {
public:
    virtual ~FlagValue() = default;
    virtual std::string String() const = 0;
    // Parses `text` into the value; on failure the value is unchanged.
    virtual Error Set(std::string_view text) = 0;
    // Boolean values need no argument on the command line.
    virtual bool IsBoolFlag() const { return false; }
};

// The text error of a parse failure that was asked for help ("-h", "-help").
extern const Error ErrHelp;

class FlagSet {
public:
    struct Entry {
        std::string Name;
        std::string Usage;
        std::shared_ptr<FlagValue> Value;
        std::string DefValue;  // the value's text when defined
    };

    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    // Defines `name` bound to `value`. A name can be defined once; a second
    // definition is refused with "flag redefined: NAME".
    Error Var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage);
    // Defines a boolean / text flag owning its value, or bound to `*target`
    // (set to the default first) when `target` is given.
    Error Bool(const std::string& name, bool def, const std::string& usage, bool* target = nullptr);
    Error String(const std::string& name, const std::string& def, const std::string& usage,
                 std::string* target = nullptr);

    // Parses `args` (without the program or command name). Keeps the
    // positional arguments; returns the first error.
    Error Parse(std::span<const std::string> args);
    bool Parsed() const { return parsed_; }

    // The defined flag of that name, or null.
    const Entry* Lookup(std::string_view name) const;
    // Sets a defined flag's value by text and counts it as set.
    Error Set(std::string_view name, std::string_view value);

    // The flags that were set / all defined flags, in name order.
    void Visit(const std::function<void(const Entry&)>& fn) const;
    void VisitAll(const std::function<void(const Entry&)>& fn) const;
    // How many flags were set.
    int NFlag() const { return static_cast<int>(actual_.size()); }

    const std::vector<std::string>& Args() const { return args_; }

private:
    // Parses one flag from the front of args_; false when parsing is over.
    bool parseOne(Error& err);

    std::string name_;
    std::map<std::string, Entry, std::less<>> formal_;
    std::map<std::string, const Entry*, std::less<>> actual_;
    std::vector<std::string> args_;
    bool parsed_ = false;
};

}  // namespace vorex::cli
