/*
 * Formats text from a printf-like format and a list of typed arguments. Sprintf walks the format,
 * collects flags, width and precision into a Directive, and hands each verb with its argument to
 * formatOne, which chooses by the argument's type first and the verb second. The number helpers
 * build the digits and pad brings the result to its width. Mismatches do not stop the work: a
 * wrong verb, a missing argument or a surplus one is written into the output as a "%!" note.
 */
#include "console/format.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace vorex::console {

// Stored as its message text, so an error takes the string verbs and is called a string in "%!"
// notes.
FormatArg::FormatArg(const Error& err) : v_(err.Message()) {}

namespace {

struct Directive {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool sharp = false;
    // -1 means not given, for width and precision alike; a precision of 0 is a real value.
    int width = -1;
    int prec = -1;
};

// The indexes follow the order of the alternatives in FormatArg::Variant. plainText, formatOne and
// the "*" handling in Sprintf rely on the same numbers, so a change of that order has to reach all
// of them.
const char* typeName(const FormatArg::Variant& v) {
    switch (v.index()) {
        case 0: return "string";
        case 1: return "int";
        case 2: return "uint";
        case 3: return "float64";
        default: return "bool";
    }
}

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) ++n;
    return n;
}

// Width counts characters, not bytes: a two-byte "é" at width 3 gets two fill characters. Longer
// text is never cut. Left alignment wins over zero fill, and zeros go in after the sign, so -42 at
// width 6 becomes "-00042".
void pad(std::string& out, const std::string& body, const Directive& sp, bool numeric) {
    size_t len = runeCount(body);
    if (sp.width < 0 || static_cast<size_t>(sp.width) <= len) {
        out += body;
        return;
    }
    size_t fill = sp.width - len;
    if (sp.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && numeric) {
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        out += body.substr(0, signLen);
        out.append(fill, '0');
        out += body.substr(signLen);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

// Builds sign, base prefix and digits in that order; the buffer holds the 64 digits that the
// longest base 2 value needs. Precision is a minimum digit count that leaves out the prefix: 42 in
// base 16 with "#" and precision 4 gives "0x002a".
std::string intText(uint64_t mag, bool neg, int base, bool upper, const Directive& sp) {
    char buf[80];
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, r.ptr);
    if (upper)
        for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
        digits.insert(0, sp.prec - digits.size(), '0');
    std::string prefix;
    if (sp.sharp) {
        if (base == 16) prefix = upper ? "0X" : "0x";
        // An octal number that already starts with 0, through its value or its precision, gets no
        // second one.
        if (base == 8 && digits[0] != '0') prefix = "0";
        if (base == 2) prefix = "0b";
    }
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    return sign + prefix + digits;
}

// Shortest round-trip form in the %v style: exponent form below 1e-4 and from
// 1e6 on, plain decimal otherwise.
std::string shortestFloat(double d) {
    // These cases must come first: to_chars writes them without an exponent, and the std::stoi
    // below would throw.
    if (d != d) return "NaN";
    if (d == 1.0 / 0.0) return "+Inf";
    if (d == -1.0 / 0.0) return "-Inf";
    char buf[64];
    // The scientific form supplies the shortest digits and the exponent, and the point is then
    // placed by hand. 1234.5 has digits 12345 and exponent 3, giving "1234.5"; 1500 has digits 15,
    // so two zeros are added; 0.00025 has exponent -4, so three zeros follow "0.".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // d.ddde[+-]XX
    size_t e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    std::string mant = sci.substr(0, e);
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (exp < -4 || exp >= 6) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        out = "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        out = digits + std::string(exp + 1 - digits.size(), '0');
    } else {
        out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    return (neg ? "-" : "") + out;
}

std::string floatText(double d, char verb, const Directive& sp) {
    std::string body;
    // Only %v and %g without a precision use the shortest form. The rest goes to snprintf with a
    // rebuilt format, where the precision defaults to 6 and 'v' turns into 'g': %.3v is printed as
    // "%.3g". Width is left out because the caller pads.
    if ((verb == 'v' || verb == 'g') && sp.prec < 0) {
        body = shortestFloat(d);
        if (sp.plus && d >= 0) body.insert(0, "+");
        return body;
    }
    std::string f = "%";
    if (sp.plus) f += '+';
    if (sp.sharp) f += '#';
    f += '.';
    f += std::to_string(sp.prec < 0 ? 6 : sp.prec);
    f += (verb == 'v') ? 'g' : verb;
    char buf[512];
    std::snprintf(buf, sizeof buf, f.c_str(), d);
    return buf;
}

std::string plainText(const FormatArg::Variant& v) {
    switch (v.index()) {
        case 0: return std::get<0>(v);
        case 1: return std::to_string(std::get<1>(v));
        case 2: return std::to_string(std::get<2>(v));
        case 3: return shortestFloat(std::get<3>(v));
        default: return std::get<4>(v) ? "true" : "false";
    }
}

// Shows the verb, the type and the value: %d with the text "hi" gives "%!d(string=hi)".
void badVerb(std::string& out, char verb, const FormatArg::Variant& v) {
    out += "%!";
    out += verb;
    out += '(';
    out += typeName(v);
    out += '=';
    out += plainText(v);
    out += ')';
}

void formatOne(std::string& out, char verb, const Directive& sp, const FormatArg::Variant& v) {
    switch (v.index()) {
        case 0: {  // text
            const auto& s = std::get<0>(v);
            if (verb == 's' || verb == 'v') {
                std::string body = s;
                if (sp.prec >= 0) {
                    size_t i = 0;
                    const std::string_view sv = s;
                    // Precision cuts text after whole characters, so a multi-byte one is not
                    // split: "héllo" at precision 2 gives "hé", three bytes.
                    for (int n = 0; i < sv.size() && n < sp.prec; ++n) i += DecodeRune(sv.substr(i)).width;
                    body = s.substr(0, i);
                }
                pad(out, body, sp, false);
            } else if (verb == 'q') {
                pad(out, Quote(s), sp, false);
            } else if (verb == 'x' || verb == 'X') {
                static const char* lo = "0123456789abcdef";
                static const char* up = "0123456789ABCDEF";
                const char* digits = verb == 'x' ? lo : up;
                std::string body;
                // Works on bytes, two digits each, so "hi" gives "6869". The unsigned type keeps
                // bytes from 0x80 up from becoming negative indexes.
                for (unsigned char c : s) {
                    body += digits[c >> 4];
                    body += digits[c & 15];
                }
                pad(out, body, sp, false);
            } else {
                badVerb(out, verb, v);
            }
            return;
        }
        case 1:
        case 2: {  // integers
            bool neg = false;
            uint64_t mag = 0;
            if (v.index() == 1) {
                int64_t i = std::get<1>(v);
                neg = i < 0;
                // Negating after the conversion to unsigned avoids signed overflow: the smallest
                // int64_t correctly gives 2^63.
                mag = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
            } else {
                mag = std::get<2>(v);
            }
            switch (verb) {
                case 'd':
                case 'v': pad(out, intText(mag, neg, 10, false, sp), sp, true); return;
                case 'x': pad(out, intText(mag, neg, 16, false, sp), sp, true); return;
                case 'X': pad(out, intText(mag, neg, 16, true, sp), sp, true); return;
                case 'o': pad(out, intText(mag, neg, 8, false, sp), sp, true); return;
                case 'b': pad(out, intText(mag, neg, 2, false, sp), sp, true); return;
                case 'c': {
                    std::string body;
                    // A negative number or one above the last Unicode code point prints the
                    // replacement character.
                    AppendUTF8(body, neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag));
                    pad(out, body, sp, false);
                    return;
                }
                case 'q': {
                    std::string body;
                    AppendUTF8(body, neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag));
                    pad(out, "'" + body + "'", sp, false);
                    return;
                }
                default: badVerb(out, verb, v); return;
            }
        }
        case 3: {
            double d = std::get<3>(v);
            if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' ||
                verb == 'G') {
                pad(out, floatText(d, verb == 'F' ? 'f' : verb, sp), sp, true);
            } else {
                badVerb(out, verb, v);
            }
            return;
        }
        default: {
            if (verb == 't' || verb == 'v') {
                pad(out, std::get<4>(v) ? "true" : "false", sp, false);
            } else {
                badVerb(out, verb, v);
            }
            return;
        }
    }
}

}  // namespace

std::string Quote(std::string_view s) {
    return vorex::quote(s);
}

// Arguments are used from left to right, and `argi` is the next unused one. A "*" takes one as
// well, so "%*d" with 5 and 42 prints 42 at width 5.
std::string Sprintf(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    size_t argi = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            size_t j = format.find('%', i);
            if (j == std::string_view::npos) j = format.size();
            out.append(format.substr(i, j - i));
            i = j;
            continue;
        }
        ++i;
        Directive sp;
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '-') {
                sp.minus = true;
            } else if (f == '+') {
                sp.plus = true;
            } else if (f == ' ') {
                sp.space = true;
            } else if (f == '0') {
                // Zero fill is ignored after "-"; for the opposite order, pad gives "-"
                // precedence.
                sp.zero = !sp.minus;
            } else if (f == '#') {
                sp.sharp = true;
            } else {
                break;
            }
        }
        auto number = [&](int& dst) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                // Only a signed integer can serve as "*". Any other argument is left in place for
                // the verb, and the width or precision keeps its earlier value.
                if (argi < args.size() && args[argi].value().index() == 1) {
                    dst = static_cast<int>(std::get<1>(args[argi].value()));
                    ++argi;
                }
                return;
            }
            int n = -1;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                n = (n < 0 ? 0 : n) * 10 + (format[i] - '0');
                ++i;
            }
            if (n >= 0) dst = n;
        };
        number(sp.width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A point with no digits after it means precision 0, not an absent one.
            sp.prec = 0;
            number(sp.prec);
        }
        // The format ended inside a directive: "100%" gives "100%!(NOVERB)".
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[i++];
        // Uses no argument, and any flags or width read before it are dropped.
        if (verb == '%') {
            out += '%';
            continue;
        }
        // "%d %d" with only the number 1 gives "1 %!d(MISSING)".
        if (argi >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        formatOne(out, verb, sp, args[argi++].value());
    }
    // Arguments left over are listed once at the end: "done" with an unused 7 gives "done%!(EXTRA
    // int=7)".
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += typeName(args[k].value());
            out += '=';
            out += plainText(args[k].value());
        }
        out += ')';
    }
    return out;
}

}  // namespace vorex::console
