/*
 * Decodes the CSV options of a select request from XML into ReaderArgs and WriterArgs. Each
 * UnmarshalXML gathers the element's children, checks them one after another into a fresh local
 * struct, and assigns that struct to the object only when nothing was refused. Absent or empty
 * elements leave the defaults standing, and the delimiter and quote checks are shared by both
 * directions.
 */
#include "pkg/s3select/csv/args.h"

#include <pugixml.hpp>

#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/xml.h"

namespace vorex::csv {

namespace {

// The client gets the code, message and status 400; the offending value travels in the wrapped
// cause.
Error errInvalidFileHeaderInfo(const std::string& v) {
    return s3Error("InvalidFileHeaderInfo", "The FileHeaderInfo is invalid. Only NONE, USE, and IGNORE are supported.",
                   400, Error::New("invalid FileHeaderInfo '" + v + "'"));
}

Error errInvalidQuoteFields(const std::string& v) {
    return s3Error("InvalidQuoteFields", "The QuoteFields is invalid. Only ALWAYS and ASNEEDED are supported.", 400,
                   Error::New("invalid QuoteFields '" + v + "'"));
}

// The element's children by local name; a repeated element counts as its last.
struct children {
    explicit children(const pugi::xml_node& node) {
        for (auto c : node.children()) {
            if (c.type() == pugi::node_element) elems.emplace_back(std::string(XMLLocalName(c)), XMLCharData(c));
        }
    }
    // The text of `name`, or null when absent.
    const std::string* get(std::string_view name) const {
        // The search runs on after a match, so of two equal names the later wins. The pointer
        // leads into `elems` and is good only while this object lives.
        const std::string* found = nullptr;
        for (const auto& [k, v] : elems) {
            if (k == name) found = &v;
        }
        return found;
    }
    std::vector<std::pair<std::string, std::string>> elems;
};

// The delimiter checks shared by the reader and the writer arguments.
Error checkDelimiters(const children& c, std::string& recordDelimiter, std::string& fieldDelimiter,
                      std::string& quoteCharacter, std::string& quoteEscapeCharacter) {
    // Outputs are written as each check passes, so a later refusal can leave earlier ones changed;
    // both callers pass fields of a local struct that is then dropped.
    if (const std::string* v = c.get("RecordDelimiter"); v && !v->empty()) {
        // Sizes are in bytes: "\r\n" fits. recordReader handles delimiters of one or two bytes.
        if (v->size() > 2) return Error::New("invalid RecordDelimiter '" + *v + "'");
        recordDelimiter = *v;
    }
    if (const std::string* v = c.get("FieldDelimiter"); v && !v->empty()) {
        // A non-ASCII character takes several bytes in UTF-8 and is refused, because the parser
        // compares a single char.
        if (v->size() != 1) return Error::New("invalid FieldDelimiter '" + *v + "'");
        fieldDelimiter = *v;
    }
    if (const std::string* v = c.get("QuoteCharacter"); v && !v->empty()) {
        // The parser has the double quote built in, so no other character can be honoured.
        if (*v != "\"") return Error::New("unsupported QuoteCharacter '" + *v + "'");
        quoteCharacter = *v;
    }
    if (const std::string* v = c.get("QuoteEscapeCharacter"); v && !v->empty()) {
        if (*v != "\"") return Error::New("unsupported QuoteEscapeCharacter '" + *v + "'");
        quoteEscapeCharacter = *v;
    }
    return {};
}

}  // namespace

Result<bool> parseXMLBool(const std::string& text) {
    std::string_view t = TrimSpace(text);
    if (t.empty()) return false;
    return ParseBool(t);
}

Error ReaderArgs::UnmarshalXML(const pugi::xml_node& node) {
    children c(node);
    ReaderArgs args;
    if (const std::string* v = c.get("FileHeaderInfo"); v && !v->empty()) {
        // Lower case is what gets stored, since Reader::New compares with "none" and "use"
        // exactly.
        std::string lower = ToLower(*v);
        if (lower != "none" && lower != "use" && lower != "ignore") return errInvalidFileHeaderInfo(lower);
        args.FileHeaderInfo = lower;
    }
    if (Error err = checkDelimiters(c, args.RecordDelimiter, args.FieldDelimiter, args.QuoteCharacter,
                                    args.QuoteEscapeCharacter)) {
        return err;
    }
    if (const std::string* v = c.get("Comments"); v && !v->empty()) {
        if (*v != "#") return Error::New("unsupported Comments '" + *v + "'");
        args.CommentCharacter = *v;
    }
    // Empty text is not skipped here, as parseXMLBool reads it as false; a true value is refused,
    // so the field stays false.
    if (const std::string* v = c.get("AllowQuotedRecordDelimiter")) {
        Result<bool> b = parseXMLBool(*v);
        if (!b.ok()) return b.err();
        if (*b) return Error::New("flag AllowQuotedRecordDelimiter is unsupported at the moment");
    }
    // Set last, so IsEmpty() turns false only after a complete decode.
    args.unmarshaled = true;
    *this = std::move(args);
    return {};
}

Error WriterArgs::UnmarshalXML(const pugi::xml_node& node) {
    children c(node);
    WriterArgs args;
    if (const std::string* v = c.get("QuoteFields"); v && !v->empty()) {
        // "AsNeeded" is stored as "asneeded"; the error also reports the lowered text.
        std::string lower = ToLower(*v);
        if (lower != "always" && lower != "asneeded") return errInvalidQuoteFields(lower);
        args.QuoteFields = lower;
    }
    if (Error err = checkDelimiters(c, args.RecordDelimiter, args.FieldDelimiter, args.QuoteCharacter,
                                    args.QuoteEscapeCharacter)) {
        return err;
    }
    args.unmarshaled = true;
    *this = std::move(args);
    return {};
}

}  // namespace vorex::csv
