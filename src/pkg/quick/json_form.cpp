// The JSON form of records: a tree built by the library's event interface (so
// repeated member names and the raw text of numbers survive), the writer with
// tab indent, the duplicate-name check and the syntax-error excerpt.
#include <sys/ioctl.h>
#include <unistd.h>

#include <unordered_set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/bytes_reader.h"
#include "base/json.h"
#include "pkg/quick/encoding.h"

namespace vorex::quick {
namespace {

using njson = nlohmann::json;

// Builds a Value without recursion; nesting beyond kMaxDocumentDepth stops it.
class TreeBuilder final : public nlohmann::json_sax<njson> {
public:
    Value root;
    Error err;
    // Set by parse_error alone. When building stops for depth it stays -1, which tells
    // jsonEncoding::Unmarshal that there is no place in the text to show.
    int64_t offset = -1;

    bool null() override { return put(Value::Null()); }
    bool boolean(bool v) override { return put(Value::Bool(v)); }
    bool number_integer(number_integer_t v) override { return put(Value::Number(std::to_string(v))); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value::Number(std::to_string(v))); }
    // Keeps the source text rather than the parsed double, so 1.10 stays "1.10". The library also
    // reports integers beyond 64 bits here, and they keep their digits the same way.
    bool number_float(number_float_t, const string_t& s) override { return put(Value::Number(s)); }
    bool string(string_t& s) override { return put(Value::String(std::move(s))); }
    bool binary(binary_t&) override { return put(Value::Null()); }
    bool start_object(std::size_t) override { return open(Value::Object()); }
    bool key(string_t& k) override {
        // Adds the member with an empty value, which the next event fills through slot(). A
        // repeated name simply becomes a second member.
        stack_.back()->members.push_back({std::move(k), Value()});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        offset = static_cast<int64_t>(position);
        std::string what = ex.what();
        // The library's texts start with "[json.exception.parse_error.101] parse error at ...".
        if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        err = Error::New(what);
        return false;
    }

private:
    // Where the next value belongs: the root when nothing is open, a new last element in an array,
    // or the value of the member that key() just added in an object.
    Value* slot() {
        if (stack_.empty()) return &root;
        Value* top = stack_.back();
        if (top->kind == Value::Kind::Array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->members.back().value;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        // The stack holds the containers already open, so 1000 nested levels pass and the opening
        // of the 1001st is refused. Returning false makes the parser stop.
        if (static_cast<int>(stack_.size()) >= kMaxDocumentDepth) {
            err = Error::New(fmt::format("document nests deeper than {} levels", kMaxDocumentDepth));
            return false;
        }
        Value* s = slot();
        *s = std::move(v);
        stack_.push_back(s);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    // The open containers, outermost first, as pointers into the tree under `root`. They stay
    // valid because only the innermost container grows: a parent's vector gets no new element
    // until the child is closed and its pointer popped.
    std::vector<Value*> stack_;
};

// The duplicate-name check over the library's events: one frame per open
// container; objects reached through an array are not looked into.
class DupScanner final : public nlohmann::json_sax<njson> {
public:
    std::string result;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // A frame starts as Ignored. It becomes an Object only at the root or directly inside a
        // checked object, so whatever lies below an array stays Ignored at any depth.
        Frame f;
        if (frames_.empty()) {
            f.kind = Kind::Object;
            f.name = "config.json";
        } else if (frames_.back().kind == Kind::Object) {
            f.kind = Kind::Object;
            f.name = frames_.back().lastKey;
        }
        frames_.push_back(std::move(f));
        return true;
    }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (f.kind != Kind::Object) return true;
        // Keeps the first repeated name only. This has to precede the move into lastKey, which
        // empties `k`.
        if (!f.seen.insert(k).second && f.duplicate.empty()) f.duplicate = k;
        f.lastKey = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        // A default frame is Ignored. It is pushed so that end_array has a frame to pop and
        // objects inside see an Ignored parent.
        frames_.push_back(Frame{});
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Lenient: what was read so far is judged as if the document ended here.
        while (!frames_.empty()) close();
        return false;
    }

private:
    enum class Kind { Object, Ignored };
    struct Frame {
        Kind kind = Kind::Ignored;
        std::string name;
        std::string lastKey;
        std::unordered_set<std::string> seen;
        std::string duplicate;
        std::string childErr;  // the first member whose own check failed
    };

    // Pops the innermost frame and hands its finding to the parent, each level putting its name in
    // front. For {"a":{"b":1,"b":2}} the inner frame yields "a => `b` entry is duplicated" and the
    // root turns it into "config.json => a => `b` entry is duplicated". A finding from a child
    // wins over the object's own repeated name, and the first failing child wins over later ones.
    bool close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        if (f.kind != Kind::Object) return true;
        std::string err;
        if (!f.childErr.empty()) {
            err = f.name + " => " + f.childErr;
        } else if (!f.duplicate.empty()) {
            err = f.name + " => `" + f.duplicate + "` entry is duplicated";
        }
        if (err.empty()) return true;
        if (frames_.empty()) {
            result = std::move(err);
        } else if (frames_.back().childErr.empty()) {
            frames_.back().childErr = std::move(err);
        }
        return true;
    }

    std::vector<Frame> frames_;
};

void writeJSON(const Value& v, int depth, std::string& out);

// Starts a new line with one tab per level; the closing bracket uses its container's own depth,
// the elements one more.
void writeIndent(int depth, std::string& out) {
    out += '\n';
    out.append(static_cast<size_t>(depth), '\t');
}

// Recursive, one call per level. Members come out in the order they are stored, empty containers
// stay on one line, and no newline follows the document. {"a":[1]} becomes five lines, with "a"
// behind one tab and 1 behind two.
void writeJSON(const Value& v, int depth, std::string& out) {
    switch (v.kind) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
        // Written without quotes or checks, so `text` must already be a valid JSON number.
        case Value::Kind::Number: out += v.text; return;
        case Value::Kind::String: out += DumpJSON(njson(v.text)); return;
        case Value::Kind::Array:
            if (v.items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                writeIndent(depth + 1, out);
                writeJSON(v.items[i], depth + 1, out);
            }
            writeIndent(depth, out);
            out += ']';
            return;
        case Value::Kind::Object:
            if (v.members.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                writeIndent(depth + 1, out);
                out += DumpJSON(njson(v.members[i].key));
                out += ": ";
                writeJSON(v.members[i].value, depth + 1, out);
            }
            writeIndent(depth, out);
            out += '}';
            return;
    }
}

int terminalWidth() {
    struct winsize ws {};
    // The call fails when standard output is no terminal, and some terminals report zero columns;
    // both cases fall back to 25.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 25;
}

// Matches anywhere in the name and in any case, so "accessKey" is masked and so is "keyboard":
// masking too much only costs some detail in the excerpt.
bool credentialName(std::string_view name) {
    std::string lower = ToLower(name);
    for (const char* w : {"secret", "password", "token", "key"}) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

// Masks the values of credential-like members in one line of JSON text, also
// when the line ends inside the value.
std::string maskCredentials(const std::string& line) {
    const size_t n = line.size();
    // The index just past a string starting at `start`, and whether it closed.
    auto stringEnd = [&](size_t start) -> std::pair<size_t, bool> {
        // A backslash skips the character after it, so an escaped quote does not end the string.
        // At the end of the line this can step past `n`, which counts as not closed.
        size_t j = start + 1;
        while (j < n && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
        return j < n ? std::pair{j + 1, true} : std::pair{n, false};
    };
    auto skipBlank = [&](size_t j) {
        while (j < n && (line[j] == ' ' || line[j] == '\t')) ++j;
        return j;
    };
    std::string out;
    size_t i = 0;
    while (i < n) {
        if (line[i] != '"') {
            out += line[i++];
            continue;
        }
        auto [end, closed] = stringEnd(i);
        out.append(line, i, end - i);
        // The name without its quotes: for "key" at index 0, `end` is 5 and the length 3. An
        // unclosed string has only the opening quote to leave out.
        std::string_view name(line.data() + i + 1, closed ? end - i - 2 : end - i - 1);
        i = end;
        size_t colon = skipBlank(i);
        // A string counts as a member name only when a colon follows. Otherwise it was a value or
        // an element, already copied, and the scan goes on behind it.
        if (!closed || colon >= n || line[colon] != ':' || !credentialName(name)) continue;
        size_t value = skipBlank(colon + 1);
        out.append(line, i, value - i);
        i = value;
        if (i >= n) break;
        if (line[i] == '"') {
            auto [vend, vclosed] = stringEnd(i);
            // A value cut off by the end of the line gets no closing quote, so the excerpt still
            // shows that the string was open there.
            out += vclosed ? "\"*****\"" : "\"*****";
            i = vend;
        } else {
            size_t vend = i;
            while (vend < n && line[vend] != ',' && line[vend] != '}' && line[vend] != ']' && line[vend] != ' ') ++vend;
            // With nothing between the colon and a delimiter there is nothing to mask; the main
            // loop then copies the delimiter, so the scan still advances.
            if (vend > i) out += "*****";
            i = vend;
        }
    }
    return out;
}

}  // namespace

ParseOutcome parseJSONValue(std::string_view data) {
    TreeBuilder b;
    // The last argument makes the parse strict: text after the document is a syntax error. On
    // failure the partly built tree is dropped.
    bool ok = njson::sax_parse(data.begin(), data.end(), &b, njson::input_format_t::json, true);
    ParseOutcome out;
    if (!ok) {
        out.err = b.err ? b.err : Error::New("malformed JSON document");
        out.offset = b.offset;
        return out;
    }
    out.value = std::move(b.root);
    return out;
}

Error checkDupJSONKeys(std::string_view json) {
    DupScanner s;
    // The parser's verdict is ignored on purpose and only `result` counts. Not being strict, the
    // scan ends after the first value, and for text that is not JSON at all no frame is opened and
    // the result stays empty.
    njson::sax_parse(json.begin(), json.end(), &s, njson::input_format_t::json, false);
    if (s.result.empty()) return {};
    return Error::New(s.result);
}

std::string FormatJSONSyntaxError(io::Reader& data, int64_t offset) {
    return FormatJSONSyntaxError(data, offset, terminalWidth());
}

std::string FormatJSONSyntaxError(io::Reader& data, int64_t offset, int termWidth) {
    // The width of everything around the line: seven characters for the number and colon plus six
    // for the marker, 13 in all. Line numbers of more than five digits add to it.
    const int markerWidth = static_cast<int>(fmt::format("{:5d}: {}  <<<<", 1, "").size());
    std::vector<uint8_t> buf(4096);
    std::string line;
    int lineNum = 1;
    int64_t count = 0;
    bool done = false;
    while (!done) {
        auto r = data.Read(buf);
        for (size_t i = 0; i < r.n && !done; ++i) {
            ++count;
            // Stops once `offset` bytes are taken: with offset 6, {"a" 1} is shown up to and
            // including the 1.
            if (count > offset) {
                done = true;
                break;
            }
            char c = static_cast<char>(buf[i]);
            if (c == '\r') {
                done = true;
            } else if (c == '\n') {
                // Only the line that holds the offset is kept, so each newline discards what was
                // gathered.
                line.clear();
                ++lineNum;
            } else if (c == '\t') {
                line += " \t";
            } else {
                line += c;
            }
        }
        // Tested after the bytes are used, since a read may deliver its last bytes together with
        // the end or an error.
        if (r.err || r.n == 0) break;
    }
    // Must come before the cut: cutting first could remove a member's name and leave its value
    // unmasked. It also changes the length on which the cut is based.
    line = maskCredentials(line);
    // Keeps the end of the line, where the error is. With 40 characters and width 25, start is 40
    // - 25 + 13 = 28, and the last 12 characters plus the 13 around them fill the width.
    int64_t start = static_cast<int64_t>(line.size()) - termWidth + markerWidth;
    // Negative means that the line fits. A width of 13 or less leaves no room for any text, and
    // then the whole line is shown instead of none.
    if (start < 0 || start >= static_cast<int64_t>(line.size())) start = 0;
    return fmt::format("{:5d}: {}  <<<<", lineNum, line.substr(static_cast<size_t>(start)));
}

Result<std::string> jsonEncoding::Marshal(RecordRef rec) const {
    if (!rec.Type()) return Error::New("interface must be struct type");
    Value v;
    rec.Type()->Encode(rec.Ptr(), v, Naming::JSON);
    std::string out;
    writeJSON(v, 0, out);
    return out;
}

Error jsonEncoding::Unmarshal(std::string_view data, RecordRef rec) const {
    if (!rec.Type()) return Error::New("interface must be struct type");
    ParseOutcome parsed = parseJSONValue(data);
    if (parsed.err) {
        // No offset means that the document was refused for something other than its syntax, such
        // as its depth, so the error goes out without an excerpt.
        if (parsed.offset < 0) return parsed.err;
        // The parser gives only an offset, so the same text is read a second time to find the
        // line. The record has not been touched at this point.
        io::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        return Error::New(fmt::format("Unable to parse JSON schema due to a syntax error at '{}'",
                                      FormatJSONSyntaxError(r, parsed.offset)));
    }
    // Reached only with a complete tree, so a syntax error late in the text cannot leave the
    // record partly filled.
    return rec.Type()->Decode(parsed.value, rec.Ptr(), Naming::JSON);
}

}  // namespace vorex::quick
