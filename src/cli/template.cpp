/*
 * Renders text from a small template language whose actions stand between "{{" and "}}".
 * Template::Parse runs Lexer over the text, hands the tokens to Parser, and keeps the resulting
 * Node tree with the text and functions in an Impl. Template::Execute gives that tree to a new
 * Exec, which walks it against a data value and passes the output to a callback piece by piece.
 * Tokens and nodes carry byte offsets into the kept text, from which error positions are worked
 * out. A stage stops at its first error, and output sent before an execution error is not taken
 * back.
 */
#include "cli/template.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/utf8.h"
#include "console/format.h"

namespace vorex::cli {

// ---- values ------------------------------------------------------------------

TemplateValue TemplateValue::Bool(bool b) {
    TemplateValue v;
    v.v_ = b;
    return v;
}
TemplateValue TemplateValue::Int(int64_t i) {
    TemplateValue v;
    v.v_ = i;
    return v;
}
TemplateValue TemplateValue::Str(std::string s) {
    TemplateValue v;
    v.v_ = std::move(s);
    return v;
}
TemplateValue TemplateValue::ListOf(List l) {
    TemplateValue v;
    // The elements sit behind a shared pointer to const, so the many value copies made during
    // execution can share one list that nobody changes.
    v.v_ = std::make_shared<const List>(std::move(l));
    return v;
}
TemplateValue TemplateValue::MapOf(Map m) {
    TemplateValue v;
    v.v_ = std::make_shared<const Map>(std::move(m));
    return v;
}
TemplateValue TemplateValue::Object(std::shared_ptr<const TemplateObject> o) {
    TemplateValue v;
    // A null pointer leaves the default-constructed value, the same one evalArg yields for a nil
    // operand.
    if (o) v.v_ = std::move(o);
    return v;
}
TemplateValue TemplateValue::Function(Func f) {
    TemplateValue v;
    // An empty function is wrapped like any other; Exec::call tests for it before calling.
    v.v_ = std::make_shared<const Func>(std::move(f));
    return v;
}
TemplateValue TemplateValue::Strings(const std::vector<std::string>& l) {
    List out;
    out.reserve(l.size());
    for (const auto& s : l) out.push_back(Str(s));
    return ListOf(std::move(out));
}

// Used in error texts. An object reports its own type name, while the other kinds have fixed ones.
std::string TemplateValue::TypeName() const {
    switch (kind()) {
        case Kind::Nil: return "nil";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::String: return "string";
        case Kind::List: return "list";
        case Kind::Map: return "map";
        case Kind::Object: return AsObject().TypeName();
        case Kind::Func: return "func";
    }
    return "?";
}

// Gives a text such as "template: help:3:7: executing ... at <.Name>: ..." for a template named
// help. The line counts from 1 and the column from 0, in bytes, as lineCol computes them.
std::string TemplateExecError::Message() const {
    return "template: " + Name + ":" + std::to_string(Line) + ":" + std::to_string(Col) + ": executing " +
           console::Quote(Name) + " at <" + At + ">: " + Msg;
}

std::string TemplateExecError::Detailed() const {
    return "cli.TemplateExecError{Name:" + console::Quote(Name) + ", Line:" + std::to_string(Line) +
           ", Col:" + std::to_string(Col) + ", At:" + console::Quote(At) + ", Err:" + console::Quote(Msg) +
           "}";
}

namespace {

using Kind = TemplateValue::Kind;

// ---- lexer -------------------------------------------------------------------

enum class T {
    Text,
    LeftDelim,
    RightDelim,
    Space,
    Field,       // .Name
    Dot,         // .
    Variable,    // $ or $name
    Identifier,  // function name
    If,
    Else,
    End,
    Range,
    With,
    Nil,
    Bool,
    Number,
    String,  // value already unquoted
    LeftParen,
    RightParen,
    Pipe,
    Comma,
    Declare,
    Assign,
    Unsupported,  // define, template, block, break, continue
    Eof,
};

// val holds what the parser needs, not always the source text: a Field has lost its dot, a
// Variable keeps its "$", and a RightDelim reads "}}" even where the source had a trim marker.
struct Token {
    T type;
    std::string val;
    size_t pos = 0;  // byte offset in the template text
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes from 0x80 up count as letters, so a name with UTF-8 characters stays in one piece. The
// cast matters because char may be signed, which would make those bytes negative.
bool isAlnum(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
}

struct LexError {
    std::string msg;
    size_t pos;
};

// Decodes a double-quoted literal body (between the quotes).
std::optional<std::string> unquote(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last byte has nothing to escape.
        if (++i >= s.size()) return std::nullopt;
        char e = s[i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case 'x':
            case 'u':
            case 'U': {
                size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                // i stands on the escape letter, so the last digit is at i + n and must still lie
                // inside. For the body "\x41" that is 1 + 2 = 3 with size 4.
                if (i + n >= s.size()) return std::nullopt;
                uint32_t cp = 0;
                auto r = std::from_chars(s.data() + i + 1, s.data() + i + 1 + n, cp, 16);
                // from_chars is content with fewer digits, so the end pointer is compared to
                // demand exactly n of them.
                if (r.ec != std::errc() || r.ptr != s.data() + i + 1 + n) return std::nullopt;
                i += n;
                if (e == 'x') {
                    out += static_cast<char>(cp);
                } else if (cp <= 0x10FFFF) {
                    AppendUTF8(out, cp);
                } else {
                    return std::nullopt;
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // An octal escape has exactly three digits, the first of them being e itself.
                    // "\101" gives 1*64 + 0*8 + 1 = 65, the letter A; "\400" gives 256 and is
                    // refused because it does not fit a byte.
                    if (i + 2 >= s.size()) return std::nullopt;
                    int v = 0;
                    for (int k = 0; k < 3; ++k) {
                        char d = s[i + k];
                        if (d < '0' || d > '7') return std::nullopt;
                        v = v * 8 + (d - '0');
                    }
                    if (v > 255) return std::nullopt;
                    out += static_cast<char>(v);
                    i += 2;
                    break;
                }
                return std::nullopt;
        }
    }
    return out;
}

// Splits a template into tokens by switching between two modes: Run copies plain text up to the
// next "{{", and action reads tokens until the matching "}}". The input is only viewed, so it must
// outlive the run; tokens own copies of their text.
class Lexer {
public:
    explicit Lexer(std::string_view in) : in_(in) {}

    // Meant for one call per Lexer, since the token list is moved out at the end. On failure err
    // is set and the returned list is empty, without even the Eof token, so the caller must look
    // at err before using the list.
    std::vector<Token> Run(std::optional<LexError>& err) {
        size_t pos = 0;
        // Carries a " -}}" marker over to the text after it, whose leading blanks are then dropped
        // in the next round.
        bool trimNext = false;
        while (true) {
            size_t i = in_.find("{{", pos);
            size_t textEnd = i == std::string_view::npos ? in_.size() : i;
            size_t textStart = pos;
            if (trimNext) {
                while (textStart < textEnd && isSpace(in_[textStart])) ++textStart;
                trimNext = false;
            }
            // The minus is a trim marker only when a blank follows it. "{{- 3}}" trims and yields
            // 3, while "{{-3}}" is the number minus three.
            bool trimLeft =
                i != std::string_view::npos && i + 3 < in_.size() && in_[i + 2] == '-' && isSpace(in_[i + 3]);
            size_t end = textEnd;
            // Trimming stops at textStart, so it cannot reach back into an earlier action. "a  {{-
            // .X}}" leaves the text "a"; text made of blanks alone yields no token.
            if (trimLeft)
                while (end > textStart && isSpace(in_[end - 1])) --end;
            if (end > textStart)
                out_.push_back({T::Text, std::string(in_.substr(textStart, end - textStart)), textStart});
            if (i == std::string_view::npos) break;
            // Skips the delimiter and, when trimming, also the minus and the one blank that
            // belongs to the marker.
            size_t p = i + 2 + (trimLeft ? 2 : 0);
            // A comment must start directly after the delimiter or its trim marker and must fill
            // the whole action. It produces no token, so the parser never learns of it.
            if (in_.substr(p, 2) == "/*") {
                size_t close = in_.find("*/", p + 2);
                if (close == std::string_view::npos) {
                    err = LexError{"unclosed comment", i};
                    return {};
                }
                size_t q = close + 2;
                if (q < in_.size() && isSpace(in_[q]) && in_.substr(q + 1, 3) == "-}}") {
                    // Four bytes are passed: the blank and "-}}".
                    pos = q + 4;
                    trimNext = true;
                } else if (in_.substr(q, 2) == "}}") {
                    pos = q + 2;
                } else {
                    err = LexError{"comment ends before closing delimiter", i};
                    return {};
                }
                continue;
            }
            out_.push_back({T::LeftDelim, "{{", i});
            auto r = action(p, trimNext, err);
            if (err) return {};
            pos = r;
        }
        // Parser relies on this last token: its lookahead stays on Eof however far it reads.
        out_.push_back({T::Eof, "", in_.size()});
        return std::move(out_);
    }

private:
    // Lexes one action from p; returns the position after its right delimiter.
    size_t action(size_t p, bool& trimNext, std::optional<LexError>& err) {
        // Depth of open parentheses. An action may not close while it is above zero, so the parser
        // gets balanced parentheses.
        int parens = 0;
        while (true) {
            if (p >= in_.size()) {
                err = LexError{"unclosed action", p};
                return p;
            }
            char c = in_[p];
            // Tested at token boundaries only. A "}}" inside a string literal does not end the
            // action, because the string cases below consume the literal as a whole.
            if (in_.substr(p, 2) == "}}") {
                if (parens > 0) {
                    err = LexError{"unclosed left paren", p};
                    return p;
                }
                out_.push_back({T::RightDelim, "}}", p});
                return p + 2;
            }
            if (isSpace(c)) {
                size_t q = p;
                while (q < in_.size() && isSpace(in_[q])) ++q;
                // Blanks followed by "-}}" end the action with a trim. In "{{.X  -}}" the first
                // blank becomes a Space token and the second is part of the marker.
                if (q < in_.size() && in_[q] == '-' && in_.substr(q + 1, 2) == "}}") {
                    // The last blank belongs to the " -}}" marker.
                    if (q - 1 > p) out_.push_back({T::Space, std::string(in_.substr(p, q - 1 - p)), p});
                    if (parens > 0) {
                        err = LexError{"unclosed left paren", p};
                        return p;
                    }
                    out_.push_back({T::RightDelim, "}}", q - 1});
                    trimNext = true;
                    return q + 3;
                }
                // A run of blanks becomes a single Space, so the parser need not count them.
                out_.push_back({T::Space, std::string(in_.substr(p, q - p)), p});
                p = q;
                continue;
            }
            switch (c) {
                case '|':
                    out_.push_back({T::Pipe, "|", p});
                    ++p;
                    continue;
                case ',':
                    out_.push_back({T::Comma, ",", p});
                    ++p;
                    continue;
                case '(':
                    ++parens;
                    out_.push_back({T::LeftParen, "(", p});
                    ++p;
                    continue;
                case ')':
                    if (--parens < 0) {
                        err = LexError{"unexpected right paren", p};
                        return p;
                    }
                    out_.push_back({T::RightParen, ")", p});
                    ++p;
                    continue;
                case '=':
                    out_.push_back({T::Assign, "=", p});
                    ++p;
                    continue;
                case ':':
                    if (in_.substr(p, 2) != ":=") {
                        err = LexError{"expected :=", p};
                        return p;
                    }
                    out_.push_back({T::Declare, ":=", p});
                    p += 2;
                    continue;
                case '"': {
                    size_t q = p + 1;
                    // A backslash skips the byte after it, so an escaped quote does not close the
                    // string. That skip can carry q past the end of the input, which is why the
                    // check below uses >= before it reads in_[q].
                    while (q < in_.size() && in_[q] != '"') {
                        if (in_[q] == '\n') break;
                        if (in_[q] == '\\') ++q;
                        ++q;
                    }
                    if (q >= in_.size() || in_[q] != '"') {
                        err = LexError{"unterminated quoted string", p};
                        return p;
                    }
                    auto s = unquote(in_.substr(p + 1, q - p - 1));
                    if (!s) {
                        err = LexError{"invalid syntax in quoted string", p};
                        return p;
                    }
                    out_.push_back({T::String, *s, p});
                    p = q + 1;
                    continue;
                }
                // Raw strings keep backslashes as they are and may span lines; they end at the
                // next backquote and cannot contain one.
                case '`': {
                    size_t q = in_.find('`', p + 1);
                    if (q == std::string_view::npos) {
                        err = LexError{"unterminated raw quoted string", p};
                        return p;
                    }
                    out_.push_back({T::String, std::string(in_.substr(p + 1, q - p - 1)), p});
                    p = q + 1;
                    continue;
                }
                // A bare "$" is a valid name and refers to the data given to Execute. Names after
                // a dot, as in "$x.Name", follow as separate Field tokens.
                case '$': {
                    size_t q = p + 1;
                    while (q < in_.size() && isAlnum(in_[q])) ++q;
                    out_.push_back({T::Variable, std::string(in_.substr(p, q - p)), p});
                    p = q;
                    continue;
                }
                case '.': {
                    size_t q = p + 1;
                    while (q < in_.size() && isAlnum(in_[q])) ++q;
                    if (q == p + 1) {
                        out_.push_back({T::Dot, ".", p});
                    } else {
                        out_.push_back({T::Field, std::string(in_.substr(p + 1, q - p - 1)), p});
                    }
                    p = q;
                    continue;
                }
                default: break;
            }
            // This test has to come before the word test, since isAlnum accepts digits too. The
            // token takes in all letters that follow, so "12ab" reaches Parser::term as one
            // malformed number and not as 12 followed by a name.
            if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
                size_t q = p + 1;
                while (q < in_.size() && isAlnum(in_[q])) ++q;
                out_.push_back({T::Number, std::string(in_.substr(p, q - p)), p});
                p = q;
                continue;
            }
            // The whole word is read before it is compared with the keywords, so "iffy" remains an
            // identifier.
            if (isAlnum(c)) {
                size_t q = p;
                while (q < in_.size() && isAlnum(in_[q])) ++q;
                std::string word(in_.substr(p, q - p));
                T t = T::Identifier;
                if (word == "if")
                    t = T::If;
                else if (word == "else")
                    t = T::Else;
                else if (word == "end")
                    t = T::End;
                else if (word == "range")
                    t = T::Range;
                else if (word == "with")
                    t = T::With;
                else if (word == "nil")
                    t = T::Nil;
                else if (word == "true" || word == "false")
                    t = T::Bool;
                else if (word == "define" || word == "template" || word == "block" || word == "break" ||
                         word == "continue")
                    t = T::Unsupported;
                out_.push_back({t, word, p});
                p = q;
                continue;
            }
            err = LexError{"unrecognized character in action: " + console::Quote(std::string(1, c)), p};
            return p;
        }
    }

    std::string_view in_;
    std::vector<Token> out_;
};

// ---- parse tree --------------------------------------------------------------

enum class NK {
    List,
    Text,
    Action,
    If,
    Range,
    With,
    Pipe,
    Command,
    Field,
    Variable,
    Chain,
    Identifier,
    Dot,
    Nil,
    Bool,
    Number,
    String,
    Else,
    End
};

// One struct serves all kinds; a node fills the fields its kind uses and leaves the rest at their
// defaults. Children are owned through unique_ptr, so dropping the root frees the tree.
struct Node {
    NK kind;
    size_t pos = 0;
    std::string text;                          // Text, String, Identifier
    std::vector<std::string> idents;           // Field: names; Variable: "$x" then names; Chain: names
    bool b = false;                            // Bool; Else: "else if"
    int64_t num = 0;                           // Number
    std::vector<std::unique_ptr<Node>> nodes;  // List items, Pipe commands, Command args
    std::vector<std::string> decl;             // Pipe
    bool isAssign = false;                     // Pipe
    // pipe is the expression of an action or control node, list its body, and elseList the other
    // branch, null when there is no else. term is the base value of a Chain.
    std::unique_ptr<Node> pipe, list, elseList, term;

    // Rebuilds source text for the "at <...>" part of error messages. The form is normalized, not
    // copied: a number written 0x10 comes back as 16, and operands are joined by single blanks.
    std::string String() const {
        switch (kind) {
            case NK::Field: {
                std::string s;
                for (const auto& i : idents) s += "." + i;
                return s;
            }
            case NK::Variable: {
                // The first name already includes the "$"; the others need their dot put back.
                std::string s = idents[0];
                for (size_t i = 1; i < idents.size(); ++i) s += "." + idents[i];
                return s;
            }
            case NK::Chain: {
                // A pipeline used as an operand was written in parentheses, which the tree does
                // not store, so they are added again: "(index .A 0).Name".
                std::string s = term->kind == NK::Pipe ? "(" + term->String() + ")" : term->String();
                for (const auto& i : idents) s += "." + i;
                return s;
            }
            case NK::Identifier: return text;
            case NK::Dot: return ".";
            case NK::Nil: return "nil";
            case NK::Bool: return b ? "true" : "false";
            case NK::Number: return std::to_string(num);
            case NK::String: return console::Quote(text);
            case NK::Command: {
                std::string s;
                for (size_t i = 0; i < nodes.size(); ++i) {
                    if (i) s += " ";
                    s += nodes[i]->kind == NK::Pipe ? "(" + nodes[i]->String() + ")" : nodes[i]->String();
                }
                return s;
            }
            case NK::Pipe: {
                std::string s;
                for (size_t i = 0; i < decl.size(); ++i) s += (i ? ", " : "") + decl[i];
                if (!decl.empty()) s += isAssign ? " = " : " := ";
                for (size_t i = 0; i < nodes.size(); ++i) s += (i ? " | " : "") + nodes[i]->String();
                return s;
            }
            default: return "";
        }
    }
};
using NodePtr = std::unique_ptr<Node>;

NodePtr node(NK k, size_t pos) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = pos;
    return n;
}

// Declared early because Parser checks function names while the table is built further down.
bool builtinName(std::string_view n);

struct ParseError {
    std::string msg;
    size_t pos;
};

// Recursive-descent parser over the token list. Variables and functions are checked while parsing,
// so an unknown name fails even in a branch that would never run. After an error the methods
// return partial nodes or null, and callers test failed() before they use what they got. funcs is
// held by reference and must outlive the parser.
class Parser {
public:
    Parser(std::vector<Token> toks, const TemplateFuncs& funcs) : toks_(std::move(toks)), funcs_(funcs) {
        // Exec::Run defines the same name first, so "$" resolves in both stages.
        vars_.push_back("$");
    }

    NodePtr Run(std::optional<ParseError>& err) {
        // failed() and fail() go through this pointer, so it must be set before any parsing method
        // runs.
        err_ = &err;
        auto root = node(NK::List, 0);
        while (peek().type != T::Eof && !failed()) {
            auto n = textOrAction();
            if (failed()) break;
            // A terminator that reaches the top level has no open if, range or with to close.
            if (n->kind == NK::End || n->kind == NK::Else) {
                fail("unexpected {{" + std::string(n->kind == NK::End ? "end" : "else") + "}}", n->pos);
                break;
            }
            root->nodes.push_back(std::move(n));
        }
        return root;
    }

private:
    bool failed() const { return err_->has_value(); }
    void fail(std::string msg, size_t pos) {
        // The first error is kept, since later ones are usually mere consequences of it.
        if (!failed()) *err_ = ParseError{std::move(msg), pos};
    }
    // Clamping to the last token makes reads past the end return Eof. The list is not altered
    // after construction, so references from peek and next stay valid while parsing goes on.
    const Token& peek() const { return toks_[std::min(i_, toks_.size() - 1)]; }
    const Token& next() { return toks_[std::min(i_++, toks_.size() - 1)]; }
    // Undoes one next(). After nextNonSpace it returns to the token just read, not to the blanks
    // before it.
    void backup() { --i_; }
    const Token& nextNonSpace() {
        while (peek().type == T::Space) ++i_;
        return next();
    }
    const Token& peekNonSpace() {
        while (peek().type == T::Space) ++i_;
        return peek();
    }
    static std::string describe(const Token& t) {
        switch (t.type) {
            case T::Eof: return "EOF";
            case T::RightDelim: return "\"}}\"";
            case T::LeftDelim: return "\"{{\"";
            case T::Field: return "<." + t.val + ">";
            case T::String: return console::Quote(t.val);
            default: return "\"" + t.val + "\"";
        }
    }
    void unexpected(const Token& t, const std::string& context) {
        fail("unexpected " + describe(t) + " in " + context, t.pos);
    }

    // Parses until {{end}} or {{else}}; returns the list and the terminator.
    std::pair<NodePtr, NodePtr> itemList() {
        auto list = node(NK::List, peek().pos);
        while (peekNonSpace().type != T::Eof) {
            auto n = textOrAction();
            // A null terminator is returned exactly when an error was recorded, so control() must
            // test failed() before it looks at the terminator.
            if (failed()) return {std::move(list), nullptr};
            if (n->kind == NK::End || n->kind == NK::Else) return {std::move(list), std::move(n)};
            list->nodes.push_back(std::move(n));
        }
        fail("unexpected EOF", peek().pos);
        return {std::move(list), nullptr};
    }

    NodePtr textOrAction() {
        const Token& t = nextNonSpace();
        if (t.type == T::Text) {
            auto n = node(NK::Text, t.pos);
            n->text = t.val;
            return n;
        }
        if (t.type == T::LeftDelim) return action();
        unexpected(t, "input");
        return node(NK::Text, t.pos);
    }

    // Called after the left delimiter was consumed. Keywords choose a control node or a
    // terminator; anything else is a pipeline whose value gets printed or stored.
    NodePtr action() {
        const Token& t = nextNonSpace();
        switch (t.type) {
            case T::Else: {
                auto n = node(NK::Else, t.pos);
                // The "if" is only looked at, not consumed. control() reads it when it builds the
                // nested node.
                if (peekNonSpace().type == T::If) {
                    n->b = true;  // "else if": the if stays pending
                    return n;
                }
                expect(T::RightDelim, "else");
                return n;
            }
            case T::End: {
                auto n = node(NK::End, t.pos);
                expect(T::RightDelim, "end");
                return n;
            }
            case T::If: return control(NK::If, "if", true, t.pos);
            case T::Range: return control(NK::Range, "range", false, t.pos);
            case T::With: return control(NK::With, "with", false, t.pos);
            case T::Unsupported:
                fail("{{" + t.val + "}} is not supported in help templates", t.pos);
                return node(NK::Text, t.pos);
            default: break;
        }
        // The token just read is the start of the expression, so pipeline must see it again.
        backup();
        auto n = node(NK::Action, t.pos);
        n->pipe = pipeline("command", T::RightDelim);
        return n;
    }

    void expect(T type, const std::string& context) {
        const Token& t = nextNonSpace();
        if (t.type != type) unexpected(t, context);
    }

    // Parses everything from the condition to the matching {{end}}. "{{if .A}}x{{else if
    // .B}}y{{end}}" becomes an if whose elseList holds a second if; the inner call consumes the
    // one {{end}}, which therefore closes both.
    NodePtr control(NK kind, const std::string& context, bool allowElseIf, size_t pos) {
        // Variables declared in the condition or in either branch go out of scope at the end. Exec
        // drops its values with the same kind of mark.
        size_t mark = vars_.size();
        auto n = node(kind, pos);
        n->pipe = pipeline(context, T::RightDelim);
        if (failed()) return n;
        auto [list, term] = itemList();
        n->list = std::move(list);
        if (failed()) return n;
        if (term->kind == NK::Else) {
            if (allowElseIf && term->b) {
                next();  // the pending "if"
                auto elseList = node(NK::List, term->pos);
                elseList->nodes.push_back(control(NK::If, "if", true, term->pos));
                n->elseList = std::move(elseList);
            } else {
                // with and range take a plain else but no "else if"; the error points at the
                // pending "if".
                if (term->b) {
                    unexpected(peek(), "else");
                    return n;
                }
                auto [elseList, term2] = itemList();
                n->elseList = std::move(elseList);
                // The second list may end only with {{end}}, so a construct has at most one plain
                // else.
                if (!failed() && term2->kind != NK::End) fail("expected end; found {{else}}", term2->pos);
            }
        }
        vars_.resize(mark);
        return n;
    }

    // Parses commands joined by "|" up to the end token, which it consumes: RightDelim for an
    // action, RightParen for a nested pipeline. context appears in error messages and also decides
    // whether two variables may be declared.
    NodePtr pipeline(const std::string& context, T end) {
        auto pipe = node(NK::Pipe, peekNonSpace().pos);
        // Declarations: "$x :=", "$x =", and for range "$i, $e :=".
        while (peekNonSpace().type == T::Variable) {
            // A leading variable may turn out to be a plain value, as in "$x | print". Reading
            // then goes back to this position and the variable is parsed as an operand.
            size_t save = i_;
            const Token& v = next();
            const Token& after = peekNonSpace();
            if (after.type == T::Declare || after.type == T::Assign) {
                pipe->isAssign = after.type == T::Assign;
                next();
                // "=" needs a name that is already in scope; ":=" adds a new entry, which may hide
                // an older one of the same name.
                if (pipe->isAssign && std::find(vars_.begin(), vars_.end(), v.val) == vars_.end()) {
                    fail("undefined variable " + console::Quote(v.val), v.pos);
                    return pipe;
                }
                pipe->decl.push_back(v.val);
                if (!pipe->isAssign) vars_.push_back(v.val);
                break;
            }
            if (after.type == T::Comma) {
                next();
                pipe->decl.push_back(v.val);
                vars_.push_back(v.val);
                // Two names are allowed in range alone. In "$i, $e := .List" the first round
                // stores $i at the comma and continues; the second stores $e at the ":=" and
                // leaves the loop.
                if (context == "range" && pipe->decl.size() < 2 && peekNonSpace().type == T::Variable)
                    continue;
                fail(context == "range" ? "range can only initialize variables"
                                        : "too many declarations in " + context,
                     v.pos);
                return pipe;
            }
            i_ = save;
            break;
        }
        while (!failed()) {
            const Token& t = nextNonSpace();
            if (t.type == end) {
                if (pipe->nodes.empty()) {
                    fail("missing value for " + context, t.pos);
                    return pipe;
                }
                // Later stages receive the previous result as an argument, which a constant cannot
                // take: ". | 3" is refused, "3 | print" is not. nodes[0] exists because command()
                // fails when it finds no operand.
                for (size_t k = 1; k < pipe->nodes.size(); ++k) {
                    NK first = pipe->nodes[k]->nodes[0]->kind;
                    if (first == NK::Bool || first == NK::Dot || first == NK::Nil || first == NK::Number ||
                        first == NK::String) {
                        fail("non executable command in pipeline stage " + std::to_string(k + 1), t.pos);
                        return pipe;
                    }
                }
                return pipe;
            }
            switch (t.type) {
                case T::Bool:
                case T::Dot:
                case T::Field:
                case T::Identifier:
                case T::Number:
                case T::Nil:
                case T::String:
                case T::Variable:
                case T::LeftParen:
                    // command() reads its first operand itself, so the token is put back.
                    backup();
                    pipe->nodes.push_back(command());
                    break;
                default: unexpected(t, context); return pipe;
            }
        }
        return pipe;
    }

    // Collects operands until the command ends. "index .List 0 | print" gives a command with three
    // operands; the "|" is consumed here, while a closing delimiter or parenthesis is put back for
    // pipeline to see.
    NodePtr command() {
        auto cmd = node(NK::Command, peekNonSpace().pos);
        while (!failed()) {
            peekNonSpace();
            auto operand = this->operand();
            if (failed()) return cmd;
            // With a blank before the end, as in "{{.X }}", the loop runs once more and finds no
            // operand. That null is skipped and the next token ends the command.
            if (operand) cmd->nodes.push_back(std::move(operand));
            // Plain next() is needed here: a blank separates operands, and two that touch, such as
            // two adjoining strings, are an error.
            const Token& t = next();
            if (t.type == T::Space) continue;
            if (t.type == T::RightDelim || t.type == T::RightParen) {
                backup();
            } else if (t.type != T::Pipe) {
                unexpected(t, "operand");
            }
            break;
        }
        if (cmd->nodes.empty() && !failed()) fail("empty command", cmd->pos);
        return cmd;
    }

    // Reads a term and the field names attached to it without a blank. ".A.B" becomes one Field
    // with two names and "$x.A" one Variable with two, while "(f).A" needs a Chain around the
    // parenthesized part.
    NodePtr operand() {
        auto n = term();
        if (!n || failed()) return n;
        if (peek().type == T::Field) {
            std::vector<std::string> fields;
            while (peek().type == T::Field) fields.push_back(next().val);
            switch (n->kind) {
                case NK::Field:
                case NK::Variable:
                    for (auto& f : fields) n->idents.push_back(std::move(f));
                    return n;
                // These terms cannot carry fields. A blank would have made the field a separate
                // operand, since peek() does not skip Space.
                case NK::Bool:
                case NK::String:
                case NK::Number:
                case NK::Nil:
                case NK::Dot:
                    fail("unexpected . after term " + console::Quote(n->String()), n->pos);
                    return n;
                // Function names and parenthesized pipelines end up here; their result must be
                // computed before the fields can be read.
                default: {
                    auto chain = node(NK::Chain, n->pos);
                    chain->idents = std::move(fields);
                    chain->term = std::move(n);
                    return chain;
                }
            }
        }
        return n;
    }

    // Null has two meanings: with an error recorded the term was bad, without one there is no
    // operand here and the token was put back. failed() tells them apart.
    NodePtr term() {
        const Token& t = nextNonSpace();
        switch (t.type) {
            case T::Identifier: {
                // Checking names now turns a misspelled function into a parse error. The caller's
                // functions and the built-ins both count.
                if (!funcs_.count(t.val) && !builtinName(t.val)) {
                    fail("function " + console::Quote(t.val) + " not defined", t.pos);
                    return nullptr;
                }
                auto n = node(NK::Identifier, t.pos);
                n->text = t.val;
                return n;
            }
            case T::Dot: return node(NK::Dot, t.pos);
            case T::Nil: return node(NK::Nil, t.pos);
            case T::Variable: {
                if (std::find(vars_.begin(), vars_.end(), t.val) == vars_.end()) {
                    fail("undefined variable " + console::Quote(t.val), t.pos);
                    return nullptr;
                }
                auto n = node(NK::Variable, t.pos);
                n->idents.push_back(t.val);
                return n;
            }
            case T::Field: {
                auto n = node(NK::Field, t.pos);
                n->idents.push_back(t.val);
                return n;
            }
            case T::Bool: {
                auto n = node(NK::Bool, t.pos);
                n->b = t.val == "true";
                return n;
            }
            case T::Number: {
                auto n = node(NK::Number, t.pos);
                std::string s = t.val;
                bool neg = false;
                // Sign and base prefix are removed by hand because from_chars wants bare digits.
                // "-0x10" becomes neg, base 16 and "10", hence -16; "017" is octal and gives 15.
                if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
                    neg = s[0] == '-';
                    s.erase(0, 1);
                }
                int base = 10;
                if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
                    base = 16;
                    s.erase(0, 2);
                } else if (s.size() > 1 && s[0] == '0') {
                    base = 8;
                    s.erase(0, 1);
                }
                uint64_t mag = 0;
                auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
                // The end pointer catches trailing letters, as in "12ab". The limit is 2^63 for a
                // negative number and 2^63-1 otherwise, so both ends of int64_t can be written.
                if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() ||
                    mag > (neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1)) {
                    fail("bad number syntax: " + console::Quote(t.val), t.pos);
                    return nullptr;
                }
                // Unsigned negation wraps, so a magnitude of 2^63 yields the lowest int64_t
                // without signed overflow.
                n->num = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
                return n;
            }
            // The nested Pipe node is itself the operand. The call also consumes the closing
            // parenthesis.
            case T::LeftParen: return pipeline("parenthesized pipeline", T::RightParen);
            case T::String: {
                auto n = node(NK::String, t.pos);
                n->text = t.val;
                return n;
            }
            default: backup(); return nullptr;
        }
    }

    std::vector<Token> toks_;
    size_t i_ = 0;
    const TemplateFuncs& funcs_;
    // Names in scope, innermost last; control() cuts the list back to its mark.
    std::vector<std::string> vars_;
    std::optional<ParseError>* err_ = nullptr;
};

// ---- built-in functions ------------------------------------------------------

bool truth(const TemplateValue& v) {
    switch (v.kind()) {
        case Kind::Nil: return false;
        case Kind::Bool: return v.AsBool();
        case Kind::Int: return v.AsInt() != 0;
        case Kind::String: return !v.AsString().empty();
        case Kind::List: return !v.AsList().empty();
        case Kind::Map: return !v.AsMap().empty();
        case Kind::Object:
        case Kind::Func: return true;
    }
    return false;
}

// Text of a value as printed. A list of 1 and 2 gives "[1 2]", a map with a set to 1 gives
// "map[a:1]", and nested values are rendered the same way. Nil becomes "<nil>" here, though an
// action whose whole result is nil prints "<no value>".
std::string textOf(const TemplateValue& v) {
    switch (v.kind()) {
        case Kind::Nil: return "<nil>";
        case Kind::Bool: return v.AsBool() ? "true" : "false";
        case Kind::Int: return std::to_string(v.AsInt());
        case Kind::String: return v.AsString();
        case Kind::List: {
            std::string s = "[";
            bool first = true;
            for (const auto& e : v.AsList()) {
                if (!first) s += ' ';
                first = false;
                s += textOf(e);
            }
            return s + "]";
        }
        case Kind::Map: {
            std::string s = "map[";
            bool first = true;
            for (const auto& [k, e] : v.AsMap()) {
                if (!first) s += ' ';
                first = false;
                s += k + ":" + textOf(e);
            }
            return s + "]";
        }
        case Kind::Object: return v.AsObject().Text();
        case Kind::Func: return "<func>";
    }
    return "";
}

using Args = std::span<const TemplateValue>;

// Returns an empty Error when the count matches, which tests as false in the callers' "if (auto e
// = ...)".
Error wantArgs(const char* name, Args a, size_t n) {
    if (a.size() == n) return Error();
    return Error::New(std::string("wrong number of args for ") + name + ": want " + std::to_string(n) +
                      " got " + std::to_string(a.size()));
}

bool basicKind(Kind k) {
    return k == Kind::Bool || k == Kind::Int || k == Kind::String || k == Kind::Nil;
}

// Only the basic kinds compare, and only with their own kind: 1 against "1" is an error, not
// false. Nil equals nil, but nil against a string is an error as well.
Result<bool> equal(const TemplateValue& a, const TemplateValue& b) {
    if (!basicKind(a.kind()) || !basicKind(b.kind())) return Error::New("non-comparable type");
    if (a.kind() != b.kind()) return Error::New("incompatible types for comparison");
    switch (a.kind()) {
        case Kind::Nil: return true;
        case Kind::Bool: return a.AsBool() == b.AsBool();
        case Kind::Int: return a.AsInt() == b.AsInt();
        // Strings are the one basic kind left at this point.
        default: return a.AsString() == b.AsString();
    }
}

// Strict order for two integers or two strings; strings compare byte by byte. lt, le, gt and ge
// all come from this by swapping the operands or negating the result.
Result<bool> less(const TemplateValue& a, const TemplateValue& b) {
    if (a.kind() != b.kind()) return Error::New("incompatible types for comparison");
    if (a.kind() == Kind::Int) return a.AsInt() < b.AsInt();
    if (a.kind() == Kind::String) return a.AsString() < b.AsString();
    return Error::New("invalid type for comparison");
}

// The table is built on the first call and then shared unchanged; C++ makes that initialization
// happen once even with several threads. The functions receive values that Exec::call has already
// evaluated.
const TemplateFuncs& builtins() {
    static const TemplateFuncs table = [] {
        TemplateFuncs f;
        // Returns the deciding operand itself, not a bool: "and 1 0 2" gives 0 and "and 1 2" gives
        // 2. All operands were evaluated before the call, so an error in a later one is not
        // avoided by a false earlier one.
        f["and"] = [](Args a) -> Result<TemplateValue> {
            if (a.empty()) return Error::New("wrong number of args for and: want at least 1 got 0");
            for (const auto& v : a)
                if (!truth(v)) return v;
            return a.back();
        };
        // The mirror of and: the first true operand wins, else the last one is returned. This
        // suits defaults, since 'or "" "x"' gives "x".
        f["or"] = [](Args a) -> Result<TemplateValue> {
            if (a.empty()) return Error::New("wrong number of args for or: want at least 1 got 0");
            for (const auto& v : a)
                if (truth(v)) return v;
            return a.back();
        };
        f["not"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("not", a, 1)) return e;
            return TemplateValue::Bool(!truth(a[0]));
        };
        f["len"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("len", a, 1)) return e;
            switch (a[0].kind()) {
                // Counts bytes, not characters, so "é" has length 2.
                case Kind::String: return TemplateValue::Int(static_cast<int64_t>(a[0].AsString().size()));
                case Kind::List: return TemplateValue::Int(static_cast<int64_t>(a[0].AsList().size()));
                case Kind::Map: return TemplateValue::Int(static_cast<int64_t>(a[0].AsMap().size()));
                default: return Error::New("len of type " + a[0].TypeName());
            }
        };
        f["index"] = [](Args a) -> Result<TemplateValue> {
            if (a.empty()) return Error::New("wrong number of args for index: want at least 1 got 0");
            // Each further argument goes one level deeper: 'index .M "a" 0' takes key a of a map
            // and then its first element. Without further arguments the value itself comes back.
            TemplateValue v = a[0];
            for (size_t i = 1; i < a.size(); ++i) {
                if (v.kind() == Kind::List && a[i].kind() == Kind::Int) {
                    int64_t k = a[i].AsInt();
                    // A list position outside the list is an error, whereas a missing map key
                    // below yields the default value.
                    if (k < 0 || static_cast<size_t>(k) >= v.AsList().size())
                        return Error::New("index out of range: " + std::to_string(k));
                    // The element belongs to the list that v holds, and the assignment may release
                    // that list. Copying the element into a temporary first keeps it alive.
                    v = TemplateValue(v.AsList()[k]);
                } else if (v.kind() == Kind::Map && a[i].kind() == Kind::String) {
                    auto it = v.AsMap().find(a[i].AsString());
                    v = it == v.AsMap().end() ? TemplateValue() : TemplateValue(it->second);
                } else if (v.kind() == Kind::Nil) {
                    return Error::New("index of untyped nil");
                } else {
                    return Error::New("can't index item of type " + v.TypeName());
                }
            }
            return v;
        };
        // True when the first operand equals at least one of the others, so "eq .N 1 2" reads as N
        // is 1 or 2. The search stops at the first match: 'eq 1 1 "a"' is true, although comparing
        // 1 with "a" would be an error.
        f["eq"] = [](Args a) -> Result<TemplateValue> {
            if (a.size() < 2) return Error::New("missing argument for comparison");
            for (size_t i = 1; i < a.size(); ++i) {
                auto r = equal(a[0], a[i]);
                if (!r.ok()) return r.err();
                if (*r) return TemplateValue::Bool(true);
            }
            return TemplateValue::Bool(false);
        };
        f["ne"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("ne", a, 2)) return e;
            auto r = equal(a[0], a[1]);
            if (!r.ok()) return r.err();
            return TemplateValue::Bool(!*r);
        };
        f["lt"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("lt", a, 2)) return e;
            auto r = less(a[0], a[1]);
            if (!r.ok()) return r.err();
            return TemplateValue::Bool(*r);
        };
        f["le"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("le", a, 2)) return e;
            // a <= b is computed as not b < a. For 3 and 3, less gives false and the result is
            // true.
            auto r = less(a[1], a[0]);
            if (!r.ok()) return r.err();
            return TemplateValue::Bool(!*r);
        };
        f["gt"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("gt", a, 2)) return e;
            // a > b is the same as b < a, hence the swapped operands.
            auto r = less(a[1], a[0]);
            if (!r.ok()) return r.err();
            return TemplateValue::Bool(*r);
        };
        f["ge"] = [](Args a) -> Result<TemplateValue> {
            if (auto e = wantArgs("ge", a, 2)) return e;
            auto r = less(a[0], a[1]);
            if (!r.ok()) return r.err();
            return TemplateValue::Bool(!*r);
        };
        // 'print 1 2 "a" 3' gives "1 2a3": the blank appears only between 1 and 2, because every
        // other pair includes a string.
        f["print"] = [](Args a) -> Result<TemplateValue> {
            std::string s;
            for (size_t i = 0; i < a.size(); ++i) {
                // A blank between operands when neither is a text.
                if (i > 0 && a[i].kind() != Kind::String && a[i - 1].kind() != Kind::String) s += ' ';
                s += textOf(a[i]);
            }
            return TemplateValue::Str(std::move(s));
        };
        f["println"] = [](Args a) -> Result<TemplateValue> {
            std::string s;
            // Unlike print, a blank goes between all operands, strings included.
            for (size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + textOf(a[i]);
            return TemplateValue::Str(s + "\n");
        };
        f["printf"] = [](Args a) -> Result<TemplateValue> {
            // The empty check comes first, since a[0] must exist before its kind is read.
            if (a.empty() || a[0].kind() != Kind::String)
                return Error::New("wrong type for value; expected string; got " +
                                  (a.empty() ? std::string("nothing") : a[0].TypeName()));
            std::vector<console::FormatArg> args;
            for (size_t i = 1; i < a.size(); ++i) {
                // Booleans and integers keep their type for the formatter. Other kinds are handed
                // over as text in the form textOf gives them, so a list looks the same here as
                // with print.
                switch (a[i].kind()) {
                    case Kind::Bool: args.emplace_back(a[i].AsBool()); break;
                    case Kind::Int: args.emplace_back(a[i].AsInt()); break;
                    default: args.emplace_back(textOf(a[i])); break;
                }
            }
            return TemplateValue::Str(console::Sprintf(a[0].AsString(), args));
        };
        return f;
    }();
    return table;
}

bool builtinName(std::string_view n) {
    return builtins().count(n) > 0;
}

// ---- execution ---------------------------------------------------------------

std::pair<int, int> lineCol(std::string_view text, size_t pos) {
    pos = std::min(pos, text.size());
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
    // The search starts one byte before pos, so a line break counts as part of the line it ends.
    // At offset 0 the subtraction would wrap, so that case is handled apart and gives column 0.
    size_t nl = text.rfind('\n', pos == 0 ? std::string_view::npos : pos - 1);
    int col = static_cast<int>(nl == std::string_view::npos || pos == 0 ? pos : pos - nl - 1);
    return {line, col};
}

}  // namespace

// What a parsed template keeps. The text must stay because nodes store byte offsets alone, and
// Exec needs it to turn them into lines and columns.
struct Template::Impl {
    std::string name;
    std::string text;
    NodePtr root;
    TemplateFuncs funcs;
};

namespace {

// State of a single execution. Through the eval methods, args is the whole operand list with the
// function or field itself at args[0], so real arguments start at 1; final is the value piped in
// from the previous command and becomes the last argument. The template and the output callback
// are held by reference and must outlive the object.
class Exec {
public:
    Exec(const Template::Impl& t, const std::function<void(std::string_view)>& out) : t_(t), out_(out) {}

    Error Run(const TemplateValue& data) {
        // Dot and "$" start as the same value. with and range change dot for their bodies, while
        // "$" still reaches the full data.
        vars_.emplace_back("$", data);
        return walk(data, *t_.root);
    }

private:
    using NodeArgs = std::span<const NodePtr>;

    // Takes line, column and source form from the node; a null node stands for the start of the
    // template.
    Error errorf(const Node* at, std::string msg) {
        auto [line, col] = lineCol(t_.text, at ? at->pos : 0);
        return TemplateExecError(t_.name, line, col, at ? at->String() : "", std::move(msg));
    }

    Error walk(const TemplateValue& dot, const Node& n) {
        switch (n.kind) {
            case NK::List:
                for (const auto& c : n.nodes)
                    if (auto e = walk(dot, *c)) return e;
                return Error();
            case NK::Text: out_(n.text); return Error();
            case NK::Action: {
                auto v = evalPipeline(dot, *n.pipe);
                if (!v.ok()) return v.err();
                // An action that declares or assigns a variable prints nothing.
                if (!n.pipe->decl.empty()) return Error();
                if (v->kind() == Kind::Func) return errorf(n.pipe.get(), "can't print value of type func");
                out_(v->IsNil() ? std::string("<no value>") : textOf(*v));
                return Error();
            }
            case NK::If:
            case NK::With: {
                // Taken before the condition is evaluated, as that may push a variable. The cut
                // below removes it along with those of the branch, while a "=" made inside to an
                // outer variable persists.
                size_t mark = vars_.size();
                auto v = evalPipeline(dot, *n.pipe);
                Error e;
                if (!v.ok()) {
                    e = v.err();
                } else if (truth(*v)) {
                    // with makes its value the new dot for the body. The else branch keeps the old
                    // dot, as does if in both branches.
                    e = walk(n.kind == NK::With ? *v : dot, *n.list);
                } else if (n.elseList) {
                    e = walk(dot, *n.elseList);
                }
                vars_.resize(mark);
                return e;
            }
            case NK::Range: return walkRange(dot, n);
            default: return errorf(&n, "unknown node");
        }
    }

    Error walkRange(const TemplateValue& dot, const Node& n) {
        size_t mark = vars_.size();
        auto v = evalPipeline(dot, *n.pipe);
        if (!v.ok()) return v.err();
        // evalPipeline has already pushed the declared loop variables, holding the whole
        // collection for now. They are the topmost entries below this mark and are overwritten in
        // every round.
        size_t bodyMark = vars_.size();
        // With "=" nothing was pushed, so there are no loop slots to fill.
        size_t ndecl = n.pipe->isAssign ? 0 : n.pipe->decl.size();
        bool any = false;
        auto one = [&](const TemplateValue& index, const TemplateValue& elem) -> Error {
            any = true;
            // The last declared name gets the element and the one before it the index: for "$i,
            // $e" the slots are $i at bodyMark - 2 and $e at bodyMark - 1. A single name gets the
            // element.
            if (ndecl > 0) vars_[bodyMark - 1].second = elem;
            if (ndecl > 1) vars_[bodyMark - 2].second = index;
            Error e = walk(elem, *n.list);
            // Variables made in the body last for one round; dropping them keeps the loop slots on
            // top for the next.
            vars_.resize(bodyMark);
            return e;
        };
        Error e;
        switch (v->kind()) {
            case Kind::List: {
                int64_t i = 0;
                for (const auto& elem : v->AsList()) {
                    if ((e = one(TemplateValue::Int(i++), elem))) break;
                }
                break;
            }
            case Kind::Map:
                // For a map the index variable holds the key as a string.
                for (const auto& [k, elem] : v->AsMap()) {
                    if ((e = one(TemplateValue::Str(k), elem))) break;
                }
                break;
            // Nil counts as an empty collection, so the else branch runs instead of an error.
            case Kind::Nil: break;
            default: e = errorf(n.pipe.get(), "range can't iterate over " + textOf(*v));
        }
        // The else branch runs when no element was visited, with the outer dot. A failed loop
        // skips it.
        if (!e && !any && n.elseList) e = walk(dot, *n.elseList);
        vars_.resize(mark);
        return e;
    }

    // Runs the commands from left to right, feeding each result to the next, and then stores the
    // last one in the declared variables. Entries pushed here stay until an enclosing control node
    // cuts the stack, or to the end of the run at top level.
    Result<TemplateValue> evalPipeline(const TemplateValue& dot, const Node& pipe) {
        TemplateValue value;
        for (size_t i = 0; i < pipe.nodes.size(); ++i) {
            std::optional<TemplateValue> final;
            // The first command has nothing piped in. An absent final differs from a piped nil,
            // which still counts as an argument.
            if (i > 0) final = value;
            auto r = evalCommand(dot, *pipe.nodes[i], final);
            if (!r.ok()) return r;
            value = *r;
        }
        for (const auto& name : pipe.decl) {
            if (pipe.isAssign) {
                // The search runs from the innermost entry outwards, so the variable that changes
                // is the one evalVariable would find.
                for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
                    if (it->first == name) {
                        it->second = value;
                        break;
                    }
                }
            } else {
                vars_.emplace_back(name, value);
            }
        }
        return value;
    }

    // Refuses arguments for something that cannot take them. args[0] is the value itself, so "3 4"
    // fails for its second operand and "(.A) .B" likewise.
    Error notAFunction(NodeArgs args, const std::optional<TemplateValue>& final) {
        if (args.size() > 1 || final)
            return errorf(args[0].get(), "can't give argument to non-function " + args[0]->String());
        return Error();
    }

    Result<TemplateValue> evalCommand(const TemplateValue& dot, const Node& cmd,
                                      const std::optional<TemplateValue>& final) {
        NodeArgs args(cmd.nodes);
        const Node& first = *cmd.nodes[0];
        switch (first.kind) {
            // dot is passed twice: once as the context for evaluating arguments, once as the value
            // whose field is read.
            case NK::Field: return evalFieldChain(dot, dot, first, first.idents, args, final);
            case NK::Chain: return evalChain(dot, first, args, final);
            case NK::Identifier: return evalFunction(dot, first, args, final);
            case NK::Variable: return evalVariable(dot, first, args, final);
            case NK::Pipe:
                if (auto e = notAFunction(args, final)) return e;
                return evalPipeline(dot, first);
            default: break;
        }
        if (auto e = notAFunction(args, final)) return e;
        return literal(dot, first);
    }

    Result<TemplateValue> literal(const TemplateValue& dot, const Node& n) {
        switch (n.kind) {
            case NK::Dot: return dot;
            // A bare {{nil}} is an error, whereas nil as an argument is handled by evalArg and
            // never gets here.
            case NK::Nil: return errorf(&n, "nil is not a command");
            case NK::Bool: return TemplateValue::Bool(n.b);
            case NK::Number: return TemplateValue::Int(n.num);
            case NK::String: return TemplateValue::Str(n.text);
            default: return errorf(&n, "can't evaluate command " + n.String());
        }
    }

    Result<TemplateValue> evalArg(const TemplateValue& dot, const NodePtr& n) {
        // A list of one operand means no arguments. A function name used as an argument is
        // therefore called with none; parentheses are needed to give it some.
        NodeArgs self(&n, 1);
        switch (n->kind) {
            case NK::Dot: return dot;
            case NK::Nil: return TemplateValue();
            case NK::Field: return evalFieldChain(dot, dot, *n, n->idents, self, std::nullopt);
            case NK::Variable: return evalVariable(dot, *n, self, std::nullopt);
            case NK::Pipe: return evalPipeline(dot, *n);
            case NK::Identifier: return evalFunction(dot, *n, self, std::nullopt);
            case NK::Chain: return evalChain(dot, *n, self, std::nullopt);
            default: return literal(dot, *n);
        }
    }

    Result<TemplateValue> evalVariable(const TemplateValue& dot, const Node& n, NodeArgs args,
                                       const std::optional<TemplateValue>& final) {
        TemplateValue value;
        bool found = false;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            if (it->first == n.idents[0]) {
                value = it->second;
                found = true;
                break;
            }
        }
        // The parser keeps names until the end of the whole control node, so one declared in an if
        // body still parses in its else branch. There it has no value and ends up here.
        if (!found) return errorf(&n, "undefined variable: " + n.idents[0]);
        if (n.idents.size() == 1) {
            if (auto e = notAFunction(args, final)) return e;
            return value;
        }
        // The first name is the variable; the remaining ones are fields to follow from its value.
        std::vector<std::string> rest(n.idents.begin() + 1, n.idents.end());
        return evalFieldChain(dot, value, n, rest, args, final);
    }

    Result<TemplateValue> evalChain(const TemplateValue& dot, const Node& n, NodeArgs args,
                                    const std::optional<TemplateValue>& final) {
        if (n.term->kind == NK::Nil) return errorf(&n, "indirection through explicit nil in " + n.String());
        auto recv = evalArg(dot, n.term);
        if (!recv.ok()) return recv;
        return evalFieldChain(dot, *recv, n, n.idents, args, final);
    }

    // Follows the names one after another. Arguments go to the last name alone: ".A.B 1" reads A
    // plainly and calls B with 1. idents must not be empty, and recv is taken by value because
    // each step replaces it.
    Result<TemplateValue> evalFieldChain(const TemplateValue& dot, TemplateValue recv, const Node& at,
                                         const std::vector<std::string>& idents, NodeArgs args,
                                         const std::optional<TemplateValue>& final) {
        for (size_t i = 0; i + 1 < idents.size(); ++i) {
            auto r = evalField(dot, idents[i], at, NodeArgs(), std::nullopt, recv);
            if (!r.ok()) return r;
            recv = *r;
        }
        return evalField(dot, idents.back(), at, args, final, recv);
    }

    Result<TemplateValue> evalField(const TemplateValue& dot, const std::string& name, const Node& at,
                                    NodeArgs args, const std::optional<TemplateValue>& final,
                                    const TemplateValue& recv) {
        bool hasArgs = args.size() > 1 || final;
        switch (recv.kind()) {
            // A field of nil is again the default value, so ".A.B" with key A missing from a map
            // prints "<no value>" instead of failing.
            case Kind::Nil: return TemplateValue();
            case Kind::Object: {
                auto f = recv.AsObject().Field(name);
                // A name unknown to an object is an error, unlike a missing key in a map.
                if (!f) return errorf(&at, "can't evaluate field " + name + " in type " + recv.TypeName());
                // A function found in an object is called at once, even without arguments.
                if (f->kind() == Kind::Func) return call(dot, name, f->AsFunc(), at, args, final);
                if (hasArgs) return errorf(&at, name + " has arguments but cannot be invoked as function");
                return *f;
            }
            case Kind::Map: {
                if (hasArgs) return errorf(&at, name + " is not a method but has arguments");
                auto it = recv.AsMap().find(name);
                // A function stored in a map is returned as a value, not called.
                return it == recv.AsMap().end() ? TemplateValue() : it->second;
            }
            default: return errorf(&at, "can't evaluate field " + name + " in type " + recv.TypeName());
        }
    }

    Result<TemplateValue> evalFunction(const TemplateValue& dot, const Node& n, NodeArgs args,
                                       const std::optional<TemplateValue>& final) {
        // The caller's functions are searched first, so one of them can replace a built-in of the
        // same name.
        auto it = t_.funcs.find(n.text);
        if (it == t_.funcs.end()) {
            it = builtins().find(n.text);
            if (it == builtins().end()) return errorf(&n, n.text + " is not a defined function");
        }
        return call(dot, n.text, it->second, n, args, final);
    }

    Result<TemplateValue> call(const TemplateValue& dot, const std::string& name,
                               const TemplateValue::Func& fn, const Node& at, NodeArgs args,
                               const std::optional<TemplateValue>& final) {
        std::vector<TemplateValue> argv;
        // Starts at 1 because args[0] names the function. An argument that fails returns its own
        // error, which already carries its position.
        for (size_t i = 1; i < args.size(); ++i) {
            auto r = evalArg(dot, args[i]);
            if (!r.ok()) return r;
            argv.push_back(*r);
        }
        // The piped value comes last: '"x" | printf "%s"' calls printf with the format first and
        // "x" second.
        if (final) argv.push_back(*final);
        if (!fn) return errorf(&at, "call of nil function " + name);
        auto r = fn(argv);
        // The function does not know where it was called from, so its message is wrapped in an
        // error with this node's position.
        if (!r.ok()) return errorf(&at, "error calling " + name + ": " + r.err().Message());
        return r;
    }

    const Template::Impl& t_;
    const std::function<void(std::string_view)>& out_;
    // Stack of names and values, innermost last. A repeated name hides the older entry until the
    // stack is cut.
    std::vector<std::pair<std::string, TemplateValue>> vars_;
};

}  // namespace

// Reads the template once so that it can be executed repeatedly. Text and functions are copied
// into the Impl first, because Lexer and Parser keep references into them. Errors from this stage
// name the line but not the column.
Result<Template> Template::Parse(std::string name, std::string_view text, const TemplateFuncs& funcs) {
    auto impl = std::make_shared<Impl>();
    impl->name = std::move(name);
    impl->text = std::string(text);
    impl->funcs = funcs;
    auto fail = [&](const std::string& msg, size_t pos) {
        return Error::New("template: " + impl->name + ":" + std::to_string(lineCol(impl->text, pos).first) +
                          ": " + msg);
    };
    std::optional<LexError> lexErr;
    auto toks = Lexer(impl->text).Run(lexErr);
    // Must be checked before parsing: after a lexer error the token list is empty, and Parser
    // needs at least the Eof token.
    if (lexErr) return fail(lexErr->msg, lexErr->pos);
    std::optional<ParseError> parseErr;
    impl->root = Parser(std::move(toks), impl->funcs).Run(parseErr);
    if (parseErr) return fail(parseErr->msg, parseErr->pos);
    Template t;
    t.impl_ = std::move(impl);
    return t;
}

Error Template::Execute(const std::function<void(std::string_view)>& out, const TemplateValue& data) const {
    // A Template that did not come from Parse has no Impl.
    if (!impl_) return Error::New("template: no template");
    // A new Exec per call gives each execution its own variables and leaves the parsed tree
    // unchanged.
    return Exec(*impl_, out).Run(data);
}

}  // namespace vorex::cli
