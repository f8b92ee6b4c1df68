// XMLWriter: builds the XML documents the server sends (S3 responses,
// notification and select payloads) as one std::string, with no white space
// of its own between elements.
//
// Escaping (texts and attribute values alike): & < > " ' become &amp; &lt;
// &gt; &#34; &#39;; tab, line feed and carriage return become &#x9; &#xA;
// &#xD;; any other character XML 1.0 does not allow (other control
// characters, U+FFFE, U+FFFF) and every byte that is not part of valid UTF-8
// becomes U+FFFD. Element and attribute names are written as given: they are
// the program's own constants, never outside input.
//
// Reading XML is done with pugixml directly in .cpp files; a document from
// outside is refused when XMLTooDeep holds for it after parsing. pugixml
// parses without recursion, but code walking the tree may recurse, so an
// unbounded nest could exhaust a thread's stack.
//
// Thread safety: an XMLWriter belongs to one task at a time; EscapeXML is
// safe from any task.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_node;
}

namespace vorex {

// The deepest nesting of elements accepted in a document from outside: far
// beyond any document of the protocol.
inline constexpr size_t kMaxXMLDepth = 512;

// True when elements nest more than `maxDepth` deep below `node` (a parsed
// document or one of its nodes; `node` itself does not count). Walks the
// tree without recursion.
bool XMLTooDeep(const pugi::xml_node& node, size_t maxDepth = kMaxXMLDepth);

// The element's name without its namespace prefix ("s3:Key" gives "Key").
std::string_view XMLLocalName(const pugi::xml_node& node);
// The character data directly inside an element, text and CDATA sections
// joined, nested elements skipped; not trimmed.
std::string XMLCharData(const pugi::xml_node& node);

struct XMLAttr {
    std::string_view Name;
    std::string_view Value;
};

// Appends the escaped form of `text` to `out`.
void AppendEscapedXML(std::string& out, std::string_view text);
// The escaped form of `text`.
std::string EscapeXML(std::string_view text);

class XMLWriter {
public:
    // The 39-byte header `<?xml version="1.0" encoding="UTF-8"?>` and a line feed.
    XMLWriter& Declaration();
    // `<name a="v" ...>`; stays open until the matching Close.
    XMLWriter& Open(std::string_view name, std::initializer_list<XMLAttr> attrs = {});
    // Closes the innermost open element. Calling it with none open is a
    // programming error and aborts.
    XMLWriter& Close();
    // `<name>text</name>`; an empty text gives `<name></name>`.
    XMLWriter& Element(std::string_view name, std::string_view text);
    // Escaped character data inside the current element.
    XMLWriter& Text(std::string_view text);
    // Markup written as given (a fragment produced by another XMLWriter).
    XMLWriter& Raw(std::string_view xml);

    // Elements still open.
    size_t Depth() const { return open_.size(); }
    // The document so far (open elements are not closed).
    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }

private:
    std::string out_;
    std::vector<std::string> open_;
};

}  // namespace vorex
