// The YAML form of records over the YAML library: its node tree is turned into
// a Value (plain scalars stay untyped until a field gives them a type), and a
// Value is written with the library's emitter.
#include <charconv>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/utf8.h"
#include "pkg/quick/encoding.h"

namespace vorex::quick {
namespace {

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A text that a reader would take for something other than a string when
// written plain, so it is written quoted.
bool needsQuotes(std::string_view s) {
    if (isNullWord(s)) return true;
    static const char* const words[] = {"true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",
                                        "no",   "No",   "NO",   "on",    "On",    "ON",    "off", "Off", "OFF",
                                        "y",    "Y",    "n",    "N"};
    for (const char* w : words) {
        if (s == w) return true;
    }
    char c = s[0];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return true;
    // Control characters and blanks at either end do not survive a plain scalar.
    if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return true;
    for (char x : s) {
        if (static_cast<unsigned char>(x) < 0x20 || x == 0x7f) return true;
    }
    return false;
}

class Converter {
public:
    Error err;

    Value convert(const YAML::Node& n, int depth) {
        if (err) return {};
        if (++nodes_ > kMaxYAMLNodes) {
            err = Error::New(fmt::format("yaml: document expands to more than {} nodes", kMaxYAMLNodes));
            return {};
        }
        if (depth > kMaxDocumentDepth) {
            err = Error::New(fmt::format("yaml: document nests deeper than {} levels", kMaxDocumentDepth));
            return {};
        }
        switch (n.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null: return Value::Null();
            case YAML::NodeType::Scalar: {
                bool plain = n.Tag() != "!";
                if (plain && n.Tag() == "?" && isNullWord(n.Scalar())) return Value::Null();
                if (!ValidUTF8(n.Scalar())) return invalidText();
                Value v = Value::String(n.Scalar());
                v.untyped = plain;
                return v;
            }
            case YAML::NodeType::Sequence: {
                Value v = Value::Array();
                for (const auto& item : n) {
                    v.items.push_back(convert(item, depth + 1));
                    if (err) return {};
                }
                return v;
            }
            case YAML::NodeType::Map: {
                Value v = Value::Object();
                for (const auto& kv : n) {
                    if (!kv.first.IsScalar()) {
                        err = Error::New("yaml: a mapping key is not a scalar");
                        return {};
                    }
                    if (!ValidUTF8(kv.first.Scalar())) return invalidText();
                    v.members.push_back({kv.first.Scalar(), convert(kv.second, depth + 1)});
                    if (err) return {};
                }
                return v;
            }
        }
        return {};
    }

private:
    // What the library decoded must be text that the next save writes back unchanged.
    Value invalidText() {
        err = Error::New("yaml: document is not valid UTF-8");
        return {};
    }

    int64_t nodes_ = 0;
};

void emit(const Value& v, YAML::Emitter& out) {
    switch (v.kind) {
        case Value::Kind::Null: out << YAML::Null; return;
        case Value::Kind::Bool: out << (v.boolean ? "true" : "false"); return;
        case Value::Kind::Number: out << v.text; return;
        case Value::Kind::String:
            if (needsQuotes(v.text)) out << YAML::DoubleQuoted;
            out << v.text;
            return;
        case Value::Kind::Array:
            if (v.items.empty()) out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const auto& x : v.items) emit(x, out);
            out << YAML::EndSeq;
            return;
        case Value::Kind::Object:
            if (v.members.empty()) out << YAML::Flow;
            out << YAML::BeginMap;
            for (const auto& m : v.members) {
                out << YAML::Key;
                if (needsQuotes(m.key)) out << YAML::DoubleQuoted;
                out << m.key << YAML::Value;
                emit(m.value, out);
            }
            out << YAML::EndMap;
            return;
    }
}

}  // namespace

ParseOutcome parseYAMLValue(std::string_view data) {
    ParseOutcome out;
    // The library passes bytes through unchecked; a text that is not UTF-8 would
    // come back altered from the next save, so it is refused here.
    if (!ValidUTF8(data)) {
        out.err = Error::New("yaml: document is not valid UTF-8");
        return out;
    }
    // YAML has no NUL character, and the library misreads text around one.
    if (data.find('\0') != std::string_view::npos) {
        out.err = Error::New("yaml: document contains a NUL byte");
        return out;
    }
    try {
        YAML::Node root = YAML::Load(std::string(data));
        Converter c;
        out.value = c.convert(root, 0);
        out.err = c.err;
    } catch (const YAML::Exception& e) {
        // The library's own text would name it; the position and reason suffice.
        out.err = Error::New(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    } catch (const std::exception& e) {
        out.err = Error::New(fmt::format("yaml: {}", e.what()));
    }
    if (out.err) out.value = Value();
    return out;
}

Result<std::string> yamlEncoding::Marshal(RecordRef rec) const {
    if (!rec.Type()) return Error::New("interface must be struct type");
    Value v;
    rec.Type()->Encode(rec.Ptr(), v, Naming::YAML);
    YAML::Emitter out;
    emit(v, out);
    if (!out.good()) return Error::New("yaml: " + out.GetLastError());
    std::string text = out.c_str();
    text += '\n';
    return text;
}

Error yamlEncoding::Unmarshal(std::string_view data, RecordRef rec) const {
    if (!rec.Type()) return Error::New("interface must be struct type");
    ParseOutcome parsed = parseYAMLValue(data);
    if (parsed.err) return parsed.err;
    return rec.Type()->Decode(parsed.value, rec.Ptr(), Naming::YAML);
}

}  // namespace vorex::quick
