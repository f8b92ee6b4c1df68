/*
 * Checks the XML writer, the escaping of text and the limit on nesting depth. The writer tests
 * chain calls on one XMLWriter and compare the whole string, and one of them parses the result
 * with pugixml to show that the text survives. EscapeXML runs through a table of single strings.
 * The depth test parses documents with pugixml and asks XMLTooDeep about the tree.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>

namespace vorex {
namespace {

TEST(XMLWriter, DocumentBytes) {
    XMLWriter w;
    w.Declaration()
        .Open("ListBucketResult", {{"xmlns", "http://s3.amazonaws.com/doc/2006-03-01/"}})
        .Element("Name", "bucket")
        .Element("Prefix", "")
        .Open("Contents")
        .Element("Key", "a&b<c>.txt")
        .Element("ETag", "\"d41d8cd98f00b204e9800998ecf8427e\"")
        .Close()
        .Open("Note", {{"a", "x\"y'z"}, {"b", "1 < 2\n"}})
        .Text("it's")
        .Close();
    // Three Open calls against two Close calls leave one element open. Element closes its own tag
    // and so does not change the depth.
    EXPECT_EQ(w.Depth(), 1u);
    w.Close();
    EXPECT_EQ(w.Depth(), 0u);
    EXPECT_EQ(w.str(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<Name>bucket</Name><Prefix></Prefix>"
              "<Contents><Key>a&amp;b&lt;c&gt;.txt</Key>"
              "<ETag>&#34;d41d8cd98f00b204e9800998ecf8427e&#34;</ETag></Contents>"
              "<Note a=\"x&#34;y&#39;z\" b=\"1 &lt; 2&#xA;\">it&#39;s</Note>"
              "</ListBucketResult>");
}

TEST(XMLWriter, DeclarationIs39BytesAndLineFeed) {
    XMLWriter w;
    w.Declaration();
    // The declaration has 38 characters, and the line feed after it makes 39.
    EXPECT_EQ(w.str().size(), 39u);
    EXPECT_EQ(w.str().back(), '\n');
    // The rvalue call must give the same bytes. It comes last because the writer's text may have
    // been moved out by then.
    EXPECT_EQ(std::move(w).str(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

TEST(XMLWriter, RawFragments) {
    XMLWriter inner;
    inner.Element("Code", "NoSuchKey");
    XMLWriter outer;
    // Raw inserts the fragment as it stands; Text would turn its "<" into "&lt;".
    outer.Open("Error").Raw(inner.str()).Close();
    EXPECT_EQ(outer.str(), "<Error><Code>NoSuchKey</Code></Error>");
}

TEST(EscapeXML, Characters) {
    // UTF-8 form of U+FFFD, the replacement character. A well-formed but forbidden character such
    // as U+FFFE gives one of them, while malformed input gives one for each bad byte, so a
    // three-byte surrogate gives three.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
        {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        {std::string("\0", 1), fffd},
        {"\x01\x1f", fffd + fffd},
        {"\x7f", "\x7f"},                                                                  // DEL is allowed
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
        {"\xEF\xBF\xBD", fffd},                                                            // U+FFFD itself
        {"\xEF\xBF\xBE", fffd},  // U+FFFE not allowed
        {"\xEF\xBF\xBF", fffd},  // U+FFFF not allowed
        {"a\xff"
         "b",
         "a" + fffd + "b"},         // stray byte
        {"\xE2\x82", fffd + fffd},  // cut-off sequence
        {"\xE2\x82<", fffd + fffd + "&lt;"},
        {"\xC0\xAF", fffd + fffd},                        // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\x80", fffd},                                   // lone continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeXML(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// What we write must read back, texts and attributes unchanged.
TEST(XMLWriter, ReadsBackWithParser) {
    // The white space is what makes this hard: an XML parser reads a literal carriage return as a
    // line feed and turns tabs and line feeds in attributes into spaces. Only character references
    // bring them back unchanged.
    const std::string text = "tab\tnl\ncr\r & <tag> \"q\" 'a' \xC3\xA9";
    XMLWriter w;
    w.Declaration().Open("Root", {{"attr", text}}).Element("Item", text).Close();
    pugi::xml_document doc;
    auto res = doc.load_buffer(w.str().data(), w.str().size(), pugi::parse_default);
    ASSERT_TRUE(res) << res.description();
    auto root = doc.child("Root");
    EXPECT_EQ(std::string(root.attribute("attr").value()), text);
    EXPECT_EQ(std::string(root.child("Item").text().get()), text);
}

TEST(XMLDepth, CountsNestedElements) {
    // Builds n elements inside each other, each with an attribute and some text, neither of which
    // counts as a level.
    auto nested = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "<a x=\"1\">t";
        for (size_t i = 0; i < n; ++i) s += "</a>";
        return s;
    };
    struct Case {
        std::string doc;
        size_t maxDepth;
        bool tooDeep;
    } cases[] = {
        {"<a/>", 1, false},
        {"<a/>", 0, true},
        {"<?xml version=\"1.0\"?><!-- c --><a><b/><c><d/></c><e/></a>", 3, false},
        {"<?xml version=\"1.0\"?><!-- c --><a><b/><c><d/></c><e/></a>", 2, true},
        // Siblings after a deep branch are counted from their own level.
        {"<a><b><c/></b><b/><b><c><d/></c></b></a>", 3, true},
        {"<a><b><c/></b><b/><b><c/></b></a>", 3, false},
        {"<a>text<![CDATA[<x><y>]]></a>", 1, false},
        {nested(kMaxXMLDepth), kMaxXMLDepth, false},
        {nested(kMaxXMLDepth + 1), kMaxXMLDepth, true},
        // pugixml builds a deep tree without recursion; the walk has none either.
        {nested(200000), kMaxXMLDepth, true},
    };
    for (const auto& c : cases) {
        pugi::xml_document doc;
        // The message is cut to 60 characters because the deepest document is 2.8 million bytes
        // long (200000 times 14).
        ASSERT_TRUE(doc.load_buffer(c.doc.data(), c.doc.size())) << c.doc.substr(0, 60);
        EXPECT_EQ(XMLTooDeep(doc, c.maxDepth), c.tooDeep) << c.doc.substr(0, 60) << " / " << c.maxDepth;
    }
    // Below a node, the node itself does not count.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<a><b><c/></b></a>"));
    // Seen from "a", "b" is level 1 and "c" level 2, so a limit of 2 holds and a limit of 1 does
    // not. "c" has no children and passes even a limit of 0.
    EXPECT_FALSE(XMLTooDeep(doc.child("a"), 2));
    EXPECT_TRUE(XMLTooDeep(doc.child("a"), 1));
    EXPECT_FALSE(XMLTooDeep(doc.child("a").child("b").child("c"), 0));
}

}  // namespace
}  // namespace vorex
