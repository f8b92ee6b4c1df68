/*
 * Escapes text for XML, builds XML strings through a chained writer and helps read pugixml trees.
 * Open pushes a name that Close later pops, so elements close in reverse order, while Element
 * writes both tags and leaves that stack alone. Text and attribute values pass through
 * AppendEscapedXML; names and Raw input are written as given, so they must already be well formed.
 */
#include "base/xml.h"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>

namespace vorex {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at s[i]; returns its length and sets `cp`, or
// returns 0 for an invalid, overlong, surrogate or out-of-range sequence.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // min is the smallest code point that needs n bytes, which exposes overlong forms below:
        // C0 80 decodes to 0, less than 0x80.
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // From here on a return of 0 can leave a partial value in cp, so callers must test the length
    // first.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Valid UTF-8 can still carry characters that XML 1.0 forbids, such as U+0001 or U+FFFE.
bool allowedInXML(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

// Unchanged text is copied in runs, not byte by byte. For "a<b", the "<" at index 1 flushes "a",
// writes its escape and sets plain to 2; the last flush copies "b".
void AppendEscapedXML(std::string& out, std::string_view text) {
    size_t i = 0;
    size_t plain = 0;  // start of the run not yet copied
    auto flush = [&](size_t end) { out.append(text.substr(plain, end - plain)); };
    while (i < text.size()) {
        char c = text[i];
        std::string_view rep;
        size_t len = 1;
        switch (c) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&#34;"; break;
            case '\'': rep = "&#39;"; break;
            // Written literally, these would be changed by a parser's attribute-value and line-end
            // normalisation; as references they survive a round trip.
            case '\t': rep = "&#x9;"; break;
            case '\n': rep = "&#xA;"; break;
            case '\r': rep = "&#xD;"; break;
            default: {
                auto u = static_cast<uint8_t>(c);
                // Control characters below 0x20 go on to the decoder, which accepts them as one
                // byte, and are then replaced if XML does not allow them.
                if (u >= 0x20 && u < 0x80) break;
                uint32_t cp = 0;
                len = decodeUTF8(text, i, cp);
                if (len == 0) {
                    // Moving on by one byte lets the next one be judged afresh, so in "\xC3<" the
                    // "<" is still escaped.
                    len = 1;  // one replacement per bad byte
                    rep = kReplacement;
                } else if (!allowedInXML(cp)) {
                    rep = kReplacement;
                }
            }
        }
        if (!rep.empty()) {
            flush(i);
            out.append(rep);
            plain = i + len;
        }
        i += len;
    }
    flush(text.size());
}

// Walks the tree with a loop instead of recursion, so deep nesting cannot exhaust the call stack.
// depth counts the open elements below node, not node itself: with maxDepth 1 a child element
// passes and a grandchild element returns true.
bool XMLTooDeep(const pugi::xml_node& node, size_t maxDepth) {
    size_t depth = 0;
    pugi::xml_node cur = node.first_child();
    while (cur) {
        if (cur.type() == pugi::node_element) {
            if (++depth > maxDepth) return true;
            if (cur.first_child()) {
                cur = cur.first_child();
                continue;
            }
            // A childless element gives its level back at once; one with children does so when the
            // walk climbs out of it.
            --depth;
        }
        // The next node in document order that is not below `cur`.
        while (cur && !cur.next_sibling()) {
            cur = cur.parent();
            // This test must precede the decrement and the sibling step: node was never counted,
            // and its siblings are outside the walk.
            if (cur == node) return false;
            if (cur.type() == pugi::node_element) --depth;
        }
        if (cur) cur = cur.next_sibling();
    }
    return false;
}

// Drops the prefix up to the first colon, so "a:b" gives "b". The view points into the document's
// own storage and must not outlive it.
std::string_view XMLLocalName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Joins direct text and CDATA children only: "a<b>x</b>c" inside node gives "ac".
std::string XMLCharData(const pugi::xml_node& node) {
    std::string out;
    for (auto c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

std::string EscapeXML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscapedXML(out, text);
    return out;
}

// Call this before any other output, since XML permits the declaration only at the very start.
XMLWriter& XMLWriter::Declaration() {
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    return *this;
}

XMLWriter& XMLWriter::Open(std::string_view name, std::initializer_list<XMLAttr> attrs) {
    out_ += '<';
    out_ += name;
    for (const auto& a : attrs) {
        out_ += ' ';
        out_ += a.Name;
        out_ += "=\"";
        AppendEscapedXML(out_, a.Value);
        out_ += '"';
    }
    out_ += '>';
    open_.emplace_back(name);
    return *this;
}

XMLWriter& XMLWriter::Close() {
    // An unmatched Close is a caller's bug, and calling back() on an empty stack would be
    // undefined, so the program stops here.
    if (open_.empty()) std::abort();
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
    return *this;
}

XMLWriter& XMLWriter::Element(std::string_view name, std::string_view text) {
    out_ += '<';
    out_ += name;
    out_ += '>';
    AppendEscapedXML(out_, text);
    out_ += "</";
    out_ += name;
    out_ += '>';
    return *this;
}

XMLWriter& XMLWriter::Text(std::string_view text) {
    AppendEscapedXML(out_, text);
    return *this;
}

XMLWriter& XMLWriter::Raw(std::string_view xml) {
    out_ += xml;
    return *this;
}

}  // namespace vorex
