// Text templates for help pages.
//
// A template is text with actions between "{{" and "}}". Supported:
//   {{pipeline}}                 prints the value ("<no value>" for nil)
//   {{/* comment */}}            nothing
//   {{- ...}} / {{... -}}        trims white space before / after the action
//   {{if P}} .. {{else if P}} .. {{else}} .. {{end}}
//   {{range P}} .. {{else}} .. {{end}}   over a list or a map (sorted keys);
//                                        {{range $i, $e := P}} names both
//   {{with P}} .. {{else}} .. {{end}}
//   {{$x := P}}, {{$x = P}}      variables; $ is the data value
// Pipelines: commands joined by "|", the previous result becoming the last
// argument of the next. Operands: . (dot), .Field.Chain, $var.Field, "text"
// (with escapes), `raw text`, integers, true, false, nil, (pipeline).Field and
// function calls `name arg...`. A field that is a method takes the following
// operands as arguments (`.HasName "x"`).
// Functions: and, or, not, len, index, eq, ne, lt, le, gt, ge, print, println,
// printf, plus those passed to Parse (which replace a built-in of the same
// name). Not supported: define, template, block, break, continue, slice,
// call, html, js, urlquery, character and floating-point literals.
//
// Truth: false, 0, nil and empty texts, lists and maps are false; objects are
// true. Printing: texts as they are, numbers in decimal, lists as "[a b]",
// maps as "map[k:v]", objects by their text form.
//
// Thread safety: a parsed Template is immutable and may be executed by
// several tasks at once; values are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vorex::cli {

class TemplateObject;

class TemplateValue {
public:
    using List = std::vector<TemplateValue>;
    using Map = std::map<std::string, TemplateValue, std::less<>>;
    using Func = std::function<Result<TemplateValue>(std::span<const TemplateValue>)>;
    enum class Kind { Nil, Bool, Int, String, List, Map, Object, Func };

    TemplateValue() = default;  // nil
    static TemplateValue Bool(bool b);
    static TemplateValue Int(int64_t i);
    static TemplateValue Str(std::string s);
    static TemplateValue ListOf(List l);
    static TemplateValue MapOf(Map m);
    static TemplateValue Object(std::shared_ptr<const TemplateObject> o);
    static TemplateValue Function(Func f);
    static TemplateValue Strings(const std::vector<std::string>& l);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsNil() const { return kind() == Kind::Nil; }
    bool AsBool() const { return std::get<1>(v_); }
    int64_t AsInt() const { return std::get<2>(v_); }
    const std::string& AsString() const { return std::get<3>(v_); }
    const List& AsList() const { return *std::get<4>(v_); }
    const Map& AsMap() const { return *std::get<5>(v_); }
    const TemplateObject& AsObject() const { return *std::get<6>(v_); }
    const Func& AsFunc() const { return *std::get<7>(v_); }

    // The name of the value's type, for error texts.
    std::string TypeName() const;

private:
    std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<const List>,
                 std::shared_ptr<const Map>, std::shared_ptr<const TemplateObject>,
                 std::shared_ptr<const Func>>
        v_;
};

// A record seen by templates: named fields and methods.
class TemplateObject {
public:
    virtual ~TemplateObject() = default;
    virtual std::string TypeName() const = 0;
    // The field of that name; a method is a Func value. nullopt when the
    // record has no such field.
    virtual std::optional<TemplateValue> Field(std::string_view name) const = 0;
    // The text {{.}} prints for the record.
    virtual std::string Text() const { return "{" + TypeName() + "}"; }
};

using TemplateFuncs = std::map<std::string, TemplateValue::Func, std::less<>>;

class Template {
public:
    // Parses `text` under `name`; `funcs` adds to (and overrides) the built-in
    // functions. The error text names the template and the line:
    // `template: help:3: unexpected "}" in operand`.
    static Result<Template> Parse(std::string name, std::string_view text, const TemplateFuncs& funcs = {});

    // Renders with `data` as dot and $, handing output to `out` as it is
    // produced (output before a failure has already been handed over). The
    // error text names the place: `template: help:1:2: executing "help" at
    // <.Nope>: can't evaluate field Nope in type cli.App`.
    Error Execute(const std::function<void(std::string_view)>& out, const TemplateValue& data) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

// The error of a failed Execute, carrying its parts.
class TemplateExecError : public ErrorBase {
public:
    TemplateExecError(std::string name, int line, int col, std::string at, std::string message)
        : Name(std::move(name)), Line(line), Col(col), At(std::move(at)), Msg(std::move(message)) {}
    std::string Message() const override;
    // The detailed form naming the kind and its fields.
    std::string Detailed() const;

    const std::string Name;
    const int Line;
    const int Col;
    const std::string At;
    const std::string Msg;
};

}  // namespace vorex::cli
