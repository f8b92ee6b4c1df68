/*
 * Keeps header fields in a flat vector, searched from the front without regard to ASCII case, and
 * renders them for the wire. The setters and adders look for an existing entry and append only
 * when there is none, so a name in any case keeps to one entry. Nothing is validated on the way
 * in; AppendWire does the filtering. AssignAndSet is the bulk path, which overwrites existing
 * entries in place to reuse their storage.
 */
#include "base/http/header.h"

#include <algorithm>

#include "base/strings.h"

namespace vorex::http {

namespace {

// RFC 7230 tchar.
constexpr bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases; no byte
    // but a letter lands in the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Values returns a reference, so an absent field needs an empty list that outlives the call.
const std::vector<std::string> kNoValues;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    // The whole name is checked before a letter changes, so a bad name never comes back half
    // converted.
    for (unsigned char c : name) {
        if (!isTokenChar(c)) return out;
    }
    bool up = true;
    for (char& c : out) {
        c = up ? upper(c) : lower(c);
        // Only a hyphen raises the next letter: "ETag" becomes "Etag", which is why some names
        // need SetExact.
        up = c == '-';
    }
    return out;
}

bool ValidHeaderFieldName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderFieldValue(std::string_view value) {
    for (unsigned char c : value) {
        // `c` is unsigned, so bytes from 0x80 up pass instead of comparing as negative.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

const HeaderField* Header::find(std::string_view key) const {
    for (const auto& f : fields_) {
        if (equalFold(f.Key, key)) return &f;
    }
    return nullptr;
}

HeaderField* Header::find(std::string_view key) {
    return const_cast<HeaderField*>(static_cast<const Header*>(this)->find(key));
}

std::string Header::Get(std::string_view key) const {
    const HeaderField* f = find(key);
    return f && !f->Values.empty() ? f->Values.front() : std::string();
}

// The reference may point into this header, so it must not be used after a change to the fields.
const std::vector<std::string>& Header::Values(std::string_view key) const {
    const HeaderField* f = find(key);
    return f ? f->Values : kNoValues;
}

void Header::Set(std::string_view key, std::string value) {
    if (HeaderField* f = find(key)) {
        // The spelling is replaced too: Set on a field stored as "ETag" turns it into "Etag",
        // whereas Add leaves it alone.
        f->Key = CanonicalHeaderKey(key);
        f->Values.clear();
        f->Values.push_back(std::move(value));
        return;
    }
    append(CanonicalHeaderKey(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
    if (HeaderField* f = find(key)) {
        f->Values.push_back(std::move(value));
        return;
    }
    append(CanonicalHeaderKey(key), std::move(value));
}

void Header::SetExact(std::string_view key, std::string value) {
    if (HeaderField* f = find(key)) {
        f->Key = std::string(key);
        f->Values.clear();
        f->Values.push_back(std::move(value));
        return;
    }
    append(std::string(key), std::move(value));
}

void Header::AddExact(std::string_view key, std::string value) {
    if (HeaderField* f = find(key)) {
        f->Values.push_back(std::move(value));
        return;
    }
    append(std::string(key), std::move(value));
}

void Header::AssignAndSet(const Header& src,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> set) {
    // Copying onto itself would change nothing, so only the pairs are left to apply.
    if (&src == this) {
        for (const auto& [key, value] : set) SetExact(key, std::string(value));
        return;
    }
    // From here on the texts of this header are overwritten, so the views in `set` must not point
    // into them.
    const size_t copied = src.fields_.size();
    if (fields_.size() < copied) {
        if (fields_.capacity() < 8) fields_.reserve(8);
        fields_.resize(copied);
    }
    // Field by field: every text and value list keeps its room.
    for (size_t i = 0; i < copied; ++i) {
        const HeaderField& from = src.fields_[i];
        HeaderField& to = fields_[i];
        AssignText(to.Key, from.Key);
        // Lists of different length are assigned whole; only equal ones can be refilled text by
        // text.
        if (to.Values.size() != from.Values.size()) {
            to.Values = from.Values;
            continue;
        }
        for (size_t v = 0; v < from.Values.size(); ++v) AssignText(to.Values[v], from.Values[v]);
    }
    // With 6 fields held, 4 copied and one new key, the key takes index 4, `next` becomes 5 and
    // the field at index 5 is erased at the end.
    size_t next = copied;  // the fields past the copied ones are reused for the added keys
    for (const auto& [key, value] : set) {
        HeaderField* f = nullptr;
        // Only the copied fields are searched: those behind them are leftovers of an earlier fill,
        // and a match there would be accidental. A new key given twice would therefore get two
        // fields.
        for (size_t i = 0; i < copied && !f; ++i) {
            if (equalFold(fields_[i].Key, key)) f = &fields_[i];
        }
        // When no leftover remains, `next` grows along with the vector, so the final trim removes
        // nothing.
        if (!f) f = next < fields_.size() ? &fields_[next++] : (++next, &fields_.emplace_back());
        AssignText(f->Key, key);
        f->Values.resize(1);
        AssignText(f->Values.front(), value);
    }
    if (fields_.size() > next)
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(next), fields_.end());
}

void Header::append(std::string key, std::string value) {
    // Most headers hold a handful of fields: room for them at once, instead
    // of regrowing field by field.
    if (fields_.empty()) fields_.reserve(8);
    HeaderField& f = fields_.emplace_back();
    f.Key = std::move(key);
    // Moved in: an initializer list would copy the value.
    f.Values.push_back(std::move(value));
}

void Header::Del(std::string_view key) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) { return equalFold(f.Key, key); }),
                  fields_.end());
}

void Header::AppendWire(std::string& out) const {
    for (const auto& f : fields_) {
        if (!ValidHeaderFieldName(f.Key)) continue;
        for (const auto& v : f.Values) {
            out.append(f.Key);
            out.append(": ");
            // Cleaning starts at this value, so the line ends already in `out` survive; "a\r\nb"
            // goes out as "a", two spaces and "b".
            size_t start = out.size();
            out.append(v);
            for (size_t i = start; i < out.size(); ++i) {
                if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
            }
            out.append("\r\n");
        }
    }
}

}  // namespace vorex::http
