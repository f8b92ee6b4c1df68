/*
 * Decodes the JSON elements of a select request, treating a missing child like an empty one: for
 * the type that is an error, for the record delimiter it means a newline.
 */
#include "pkg/s3select/json/args.h"

#include <pugixml.hpp>

#include "base/strings.h"
#include "base/xml.h"

namespace vorex::json {

namespace {

// The last child element named `name`, or an empty node.
pugi::xml_node childNamed(const pugi::xml_node& node, std::string_view name) {
    pugi::xml_node found;
    for (auto c : node.children()) {
        if (c.type() == pugi::node_element && XMLLocalName(c) == name) found = c;
    }
    return found;
}

}  // namespace

Error ReaderArgs::UnmarshalXML(const pugi::xml_node& node) {
    pugi::xml_node t = childNamed(node, "Type");
    std::string v = t ? ToLower(XMLCharData(t)) : std::string();
    if (v != "document" && v != "lines") {
        return s3Error("InvalidJsonType", "The JsonType is invalid. Only DOCUMENT and LINES are supported.", 400,
                       Error::New("invalid ContentType '" + v + "'"));
    }
    // Stored in lower case, so "Lines" becomes "lines"; the members change only after the check
    // has passed.
    ContentType = v;
    unmarshaled = true;
    return {};
}

Error WriterArgs::UnmarshalXML(const pugi::xml_node& node) {
    pugi::xml_node d = childNamed(node, "RecordDelimiter");
    std::string v = d ? XMLCharData(d) : std::string();
    // The limit counts bytes, so CR LF fits.
    if (v.size() > 2) return Error::New("invalid RecordDelimiter '" + v + "'");
    RecordDelimiter = v.empty() ? "\n" : v;
    unmarshaled = true;
    return {};
}

}  // namespace vorex::json
