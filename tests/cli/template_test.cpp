// The help-template language and the column aligner.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/tab_writer.h"
#include "cli/template.h"

namespace vorex::cli {
namespace {

using TV = TemplateValue;

// Every render in these tests runs against this object. Its fields give the shapes the cases need:
// filled and empty strings, a zero, filled and empty lists, a map, a function and the object
// itself. An unknown name gives nullopt, which the error table sees as "can't evaluate field Nope
// in type test.Rec", with the type taken from TypeName().
class Rec : public TemplateObject {
public:
    std::string TypeName() const override { return "test.Rec"; }
    std::string Text() const override { return "rec!"; }
    std::optional<TV> Field(std::string_view n) const override {
        if (n == "Name") return TV::Str("box");
        if (n == "Empty") return TV::Str("");
        if (n == "Zero") return TV::Int(0);
        if (n == "Items") return TV::Strings({"a", "b", "c"});
        if (n == "None") return TV::ListOf({});
        // Each lookup makes a new Rec, so .Self.Self.Name can go on down the chain without an
        // object that owns itself.
        if (n == "Self") return TV::Object(std::make_shared<Rec>());
        // The pairs stand with y before x, yet the cases expect "x1 y2 " and "map[x:1 y:2]": maps
        // are walked in key order, not in the order given here.
        if (n == "Map") return TV::MapOf({{"y", TV::Int(2)}, {"x", TV::Int(1)}});
        if (n == "Greet")
            return TV::Function([](std::span<const TV> a) -> Result<TV> {
                // Without arguments the result is "hi". A piped value arrives as an argument too,
                // so both {{.Greet "x"}} and {{"x" | .Greet}} give "hi x".
                std::string s = "hi";
                for (const auto& v : a) s += " " + v.AsString();
                return TV::Str(s);
            });
        return std::nullopt;
    }
};

// Parse and execution failures come back through the same Result, so one table can check both. The
// name "t" given to Parse is the one that shows up in messages such as "template: t:1: unexpected
// EOF".
Result<std::string> render(std::string_view text, const TemplateFuncs& funcs = {}) {
    auto t = Template::Parse("t", text, funcs);
    if (!t.ok()) return t.err();
    std::string out;
    // Output arrives in pieces and is joined here. If execution fails half way, the pieces already
    // written are dropped and only the error is returned.
    Error err = t->Execute([&](std::string_view s) { out += s; }, TV::Object(std::make_shared<Rec>()));
    if (err) return err;
    return out;
}

TEST(Template, RendersTheSupportedLanguage) {
    // The function reads a[0] without looking at the count, so a template must give it at least
    // one argument, either directly or through a pipe.
    TemplateFuncs funcs{{"upper", [](std::span<const TV> a) -> Result<TV> {
                             std::string s = a[0].AsString();
                             for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
                             return TV::Str(s);
                         }}};
    struct Case {
        const char* text;
        const char* want;
    };
    // Some results are easy to misread. "and" and "or" give back the operand that decided, so
    // {{and 1 0}}{{or 0 "" 5}} prints 0 and then 5. "eq" compares its first operand with each
    // later one, so eq 1 2 1 is true. "print" puts a space only between two operands that are both
    // not strings: 1 2 "a" 3 becomes "1 2a3".
    const Case cases[] = {
        {"plain", "plain"},
        {"{{.Name}}/{{.Self.Self.Name}}/{{.}}", "box/box/rec!"},
        {"{{if .Empty}}x{{else if .Zero}}y{{else}}z{{end}}", "z"},
        {"{{if .Items}}{{len .Items}}{{end}}{{if .None}}no{{end}}", "3"},
        {"{{range .Items}}[{{.}}]{{end}}", "[a][b][c]"},
        {"{{range $i, $e := .Items}}{{if $i}},{{end}}{{$i}}={{$e}}{{end}}", "0=a,1=b,2=c"},
        {"{{range .None}}x{{else}}empty{{end}}", "empty"},
        {"{{range $k, $v := .Map}}{{$k}}{{$v}} {{end}}", "x1 y2 "},
        {"{{with .Self}}{{.Name}}{{end}}{{with .Empty}}x{{else}}w{{end}}", "boxw"},
        {"{{with $n := len .Items}}{{if ne 1 $n}}S{{end}}{{end}}", "S"},
        {"{{$x := .Name}}{{$x}}{{$x = \"re\"}}{{$x}}", "boxre"},
        {"a  {{- .Name -}}  \n b", "aboxb"},
        {"{{/* note */}}x{{- /* trimmed */ -}} y", "xy"},
        {"{{\"tab\\there\"}}{{`raw\\n`}}",
         "tab\there"
         "raw\\n"},
        {"{{.Greet}}|{{.Greet \"you\" .Name}}|{{\"x\" | .Greet}}", "hi|hi you box|hi x"},
        {"{{.Name | upper}}{{upper (print .Name 1)}}", "BOXBOX1"},
        {"{{print 1 2 \"a\" 3}}|{{println \"a\" 1}}|{{printf \"%s-%d-%q\" .Name 7 \"q\"}}",
         "1 2a3|a 1\n|box-7-\"q\""},
        {"{{and 1 0}}{{or 0 \"\" 5}}{{not .Empty}}", "05true"},
        {"{{eq .Name \"box\"}}{{eq 1 2 1}}{{lt 1 2}}{{ge \"a\" \"b\"}}{{le 2 2}}{{gt 3 1}}",
         "truetruetruefalsetruetrue"},
        {"{{index .Items 1}}{{index .Map \"y\"}}{{.Map.x}}{{.Map.nope}}", "b21<no value>"},
        {"{{.Items}} {{.Map}} {{.None}}", "[a b c] map[x:1 y:2] []"},
        {"{{(.Self).Name}}{{true}}{{0x10}}{{-3}}", "boxtrue16-3"},
        {"{{.Map.nope.deep | print}}", "<nil>"},
    };
    for (const auto& c : cases) {
        auto r = render(c.text, funcs);
        // A failed render ends the test here, because *r on the next line needs a value.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.err().Message();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(Template, ParseAndExecutionErrors) {
    struct Case {
        const char* text;
        const char* err;
    };
    // Parse errors carry a line only, execution errors a line and a column counted from 0. In "x\n
    // {{.Nope}}" two blanks and two braces come before the field, hence 2:4; in "{{range .Name}}"
    // the field starts after eight characters, hence 1:8.
    const Case cases[] = {
        {"{{if .Name}}x", "template: t:1: unexpected EOF"},
        {"{{end}}", "template: t:1: unexpected {{end}}"},
        {"a\n{{nope .Name}}", "template: t:2: function \"nope\" not defined"},
        {"{{$x}}", "template: t:1: undefined variable \"$x\""},
        {"{{.Name", "template: t:1: unclosed action"},
        {"{{\"abc}}", "template: t:1: unterminated quoted string"},
        {"{{define \"x\"}}{{end}}", "template: t:1: {{define}} is not supported in help templates"},
        {"{{}}", "template: t:1: missing value for command"},
        {"{{.Name | 3}}", "template: t:1: non executable command in pipeline stage 2"},
        {"x\n  {{.Nope}}",
         "template: t:2:4: executing \"t\" at <.Nope>: can't evaluate field Nope in type test.Rec"},
        {"{{.Name.Len}}",
         "template: t:1:2: executing \"t\" at <.Name.Len>: can't evaluate field Len in type string"},
        {"{{len .Self}}",
         "template: t:1:2: executing \"t\" at <len>: error calling len: len of type test.Rec"},
        {"{{.Name 1}}",
         "template: t:1:2: executing \"t\" at <.Name>: Name has arguments but cannot be invoked as function"},
        {"{{range .Name}}{{end}}",
         "template: t:1:8: executing \"t\" at <.Name>: range can't iterate over box"},
        {"{{eq .Name 1}}",
         "template: t:1:2: executing \"t\" at <eq>: error calling eq: incompatible types for comparison"},
    };
    for (const auto& c : cases) {
        // No functions are passed, so "nope" is undefined when the template is parsed.
        auto r = render(c.text);
        ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
        EXPECT_EQ(r.err().Message(), c.err) << c.text;
    }
}

// Each element goes into its own Write, so a caller can split the text in the middle of a cell.
// With flush false the result holds only what the writer has let go by itself, since the string is
// taken before the writer is destroyed.
std::string align(std::initializer_list<std::string_view> writes, bool flush = true) {
    std::ostringstream out;
    TabWriter w(out, 1, 8, 2);
    for (auto s : writes) w.Write(s);
    if (flush) w.Flush();
    return out.str();
}

TEST(TabWriter, ColumnsAndBlocks) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // A column is as wide as its widest cell plus 2. In "nested columns" the first column is 2 + 2
    // = 4 wide and the second 3 + 2 = 5, which gives "a   b    c". A column spans only
    // neighbouring lines that have it, so in the next case the inner "b" stands alone and is 1 + 2
    // = 3 wide.
    const Case cases[] = {
        {"one column", "a\tx\nlonger\ty\n", "a       x\nlonger  y\n"},
        {"a line without a tab ends the block", "a\tx\nbreak\nlonger\ty\n", "a  x\nbreak\nlonger  y\n"},
        {"nested columns", "a\tb\tc\naa\tbbb\tc\nz\n", "a   b    c\naa  bbb  c\nz\n"},
        {"shorter line closes the inner column", "a\tb\tc\naa\tb\n", "a   b  c\naa  b\n"},
        {"empty cells are padded", "\tx\nab\ty\n", "    x\nab  y\n"},
        {"widths count characters, not bytes", "\xc3\xa9t\xc3\xa9\tx\nabcd\ty\n",
         "\xc3\xa9t\xc3\xa9   x\nabcd  y\n"},
        {"trailing text without a line break", "a\tb\nc", "a  b\nc"},
        {"a tab at the very end starts no cell", "ab\t\nc\t", "ab  \nc"},
    };
    for (const auto& c : cases) EXPECT_EQ(align({c.in}), c.want) << c.name;
    // Writes split anywhere give the same result.
    EXPECT_EQ(align({"a", "\tx\nlon", "ger\t", "y\n"}), "a       x\nlonger  y\n");
}

TEST(TabWriter, HoldsBackLinesUntilAColumnCloses) {
    // The width of a column is unknown while more lines may join it. "head" has no tab and leaves
    // at once, "a\tb" is kept back; in the second call "end" closes the column and both lines come
    // out.
    EXPECT_EQ(align({"head\na\tb\n"}, false), "head\n");
    EXPECT_EQ(align({"a\tb\nend\n"}, false), "a  b\nend\n");
}

}  // namespace
}  // namespace vorex::cli
