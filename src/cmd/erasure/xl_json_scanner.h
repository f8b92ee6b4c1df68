// The one-pass JSON grammar under the xl.json readers (the walk's FileInfo
// reader and the record's own decoder): it accepts exactly the documents the
// JSON library accepts (RFC 8259, UTF-8 checked, an optional byte-order mark,
// no comments), reading each value straight into the reader's fields instead
// of building a tree.
//
// Every function starts at the first byte of its value (white space already
// skipped) and returns false on a syntax error, leaving the position
// undefined. A reader derives from the scanner and walks its own members with
// object() and array().
//
// Internal to the erasure area: include it from .cpp files only.
//
// Thread safety: a scanner is used by one task; it only reads the bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorex {

// A number as the JSON library reads it: unsigned without a sign, signed
// with one, floating with a fraction or an exponent or when it does not fit
// 64 bits. The field checks then see the value the library would give them.
struct xlJSONNumber {
    enum class Kind { Unsigned, Integer, Float } kind = Kind::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
};

class xlJSONScanner {
public:
    explicit xlJSONScanner(std::span<const uint8_t> buf) : p_(buf.data()), end_(buf.data() + buf.size()) {}

protected:
    static bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool at(uint8_t c) const { return p_ < end_ && *p_ == c; }
    bool eat(uint8_t c) {
        ws();
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    bool literal(std::string_view text) {
        if (static_cast<size_t>(end_ - p_) < text.size()) return false;
        if (std::string_view(reinterpret_cast<const char*>(p_), text.size()) != text) return false;
        p_ += text.size();
        return true;
    }

    // The start of a document: an optional byte-order mark and white space,
    // then an object. False for anything else (no JSON, or no object).
    bool openDocument() {
        if (at(0xEF)) {
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
            p_ += 3;
        }
        ws();
        return at('{');
    }
    // The end of a document: white space only. The library ends its input at
    // a NUL byte as at the end of the bytes.
    bool closeDocument() {
        ws();
        return p_ == end_ || *p_ == 0;
    }

    // A string at its opening quote; its text is appended to `out` when given.
    bool string(std::string* out);
    bool num(xlJSONNumber* out);
    bool skipValue();
    // The members of the object at p_: `member(name)` reads each value.
    template <class F>
    bool object(F&& member);
    // The elements of the array at p_: `element()` reads each.
    template <class F>
    bool array(F&& element);

    const uint8_t* p_;
    const uint8_t* const end_;

private:
    bool escape(std::string* out);
    bool hex4(uint32_t& out);
    static size_t utf8Sequence(const uint8_t* p, const uint8_t* end);
    static void appendUTF8(std::string& out, uint32_t cp);
};

// ---- implementation --------------------------------------------------------------------

// The length of the UTF-8 sequence at p (2 to 4 bytes), 0 when it is
// ill-formed or cut short: the well-formed sequences of RFC 3629.
inline size_t xlJSONScanner::utf8Sequence(const uint8_t* p, const uint8_t* end) {
    const uint8_t c = p[0];
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < n; k++) {
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    }
    return n;
}

inline void xlJSONScanner::appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline bool xlJSONScanner::string(std::string* out) {
    ++p_;  // the opening quote
    for (;;) {
        const uint8_t* run = p_;
        while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
        if (out) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
        if (p_ == end_) return false;
        const uint8_t c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) return false;  // control characters must be escaped
        if (c == '\\') {
            if (!escape(out)) return false;
            continue;
        }
        const size_t n = utf8Sequence(p_, end_);
        if (n == 0) return false;
        if (out) out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
    }
}

inline bool xlJSONScanner::hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; k++) {
        const uint8_t c = *p_++;
        uint32_t v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            return false;
        }
        out = out << 4 | v;
    }
    return true;
}

inline bool xlJSONScanner::escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    char c;
    switch (*p_++) {
        case '"':
            c = '"';
            break;
        case '\\':
            c = '\\';
            break;
        case '/':
            c = '/';
            break;
        case 'b':
            c = '\b';
            break;
        case 'f':
            c = '\f';
            break;
        case 'n':
            c = '\n';
            break;
        case 'r':
            c = '\r';
            break;
        case 't':
            c = '\t';
            break;
        case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate needs its low one at once.
                uint32_t low;
                if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                cp = ((cp - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;
            }
            if (out) appendUTF8(*out, cp);
            return true;
        }
        default:
            return false;
    }
    if (out) out->push_back(c);
    return true;
}

inline bool xlJSONScanner::num(xlJSONNumber* out) {
    const uint8_t* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
        ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
        while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
        return false;
    }
    bool floating = false;
    if (at('.')) {
        floating = true;
        ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
        floating = true;
        ++p_;
        if (at('+') || at('-')) ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    xlJSONNumber n;
    if (!floating) {
        uint64_t v = 0;
        bool fits = true;
        for (const uint8_t* d = start + (negative ? 1 : 0); d < p_ && fits; ++d) {
            fits = !__builtin_mul_overflow(v, 10u, &v) && !__builtin_add_overflow(v, uint64_t(*d - '0'), &v);
        }
        constexpr uint64_t minMagnitude = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
        if (fits && !negative) {
            n.kind = xlJSONNumber::Kind::Unsigned;
            n.u = v;
        } else if (fits && v <= minMagnitude) {
            n.kind = xlJSONNumber::Kind::Integer;
            n.i = v == minMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
        } else {
            floating = true;  // too big for 64 bits: read as a double, as the library does
        }
    }
    if (floating) {
        const std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        n.kind = xlJSONNumber::Kind::Float;
        n.f = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(n.f)) return false;  // beyond a double: the document is refused
    }
    if (out) *out = n;
    return true;
}

inline bool xlJSONScanner::skipValue() {
    // The containers the value is in, innermost last; a loop rather than
    // recursion, so that no nesting depth exhausts the stack.
    std::vector<uint8_t> open;
    for (;;) {
        ws();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                ++p_;
                ws();
                if (at('}')) {
                    ++p_;
                    break;
                }
                open.push_back('}');
                if (!at('"') || !string(nullptr) || !eat(':')) return false;
                continue;
            case '[':
                ++p_;
                ws();
                if (at(']')) {
                    ++p_;
                    break;
                }
                open.push_back(']');
                continue;
            case '"':
                if (!string(nullptr)) return false;
                break;
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (!num(nullptr)) return false;
                break;
        }
        // A value ended: so may the containers around it.
        for (;;) {
            if (open.empty()) return true;
            ws();
            if (p_ == end_) return false;
            const uint8_t c = *p_++;
            if (c == ',') {
                if (open.back() == '}') {
                    ws();
                    if (!at('"') || !string(nullptr) || !eat(':')) return false;
                }
                break;
            }
            if (c != open.back()) return false;
            open.pop_back();
        }
    }
}

template <class F>
bool xlJSONScanner::object(F&& member) {
    ++p_;  // the brace
    ws();
    if (at('}')) {
        ++p_;
        return true;
    }
    std::string name;
    for (;;) {
        ws();
        if (!at('"')) return false;
        name.clear();
        if (!string(&name) || !eat(':')) return false;
        ws();
        if (!member(name)) return false;
        ws();
        if (p_ == end_) return false;
        const uint8_t c = *p_++;
        if (c == '}') return true;
        if (c != ',') return false;
    }
}

template <class F>
bool xlJSONScanner::array(F&& element) {
    ++p_;  // the bracket
    ws();
    if (at(']')) {
        ++p_;
        return true;
    }
    for (;;) {
        ws();
        if (!element()) return false;
        ws();
        if (p_ == end_) return false;
        const uint8_t c = *p_++;
        if (c == ']') return true;
        if (c != ',') return false;
    }
}

}  // namespace vorex
