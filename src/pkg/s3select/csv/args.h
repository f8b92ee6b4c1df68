// The CSV arguments of a select request: ReaderArgs (the "CSV" element of
// "InputSerialization") and WriterArgs (the "CSV" element of
// "OutputSerialization"), with their XML decoding, defaults and refusals.
//
// Thread safety: plain values; decoded once, then only read.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/s3select/sql/errors.h"

namespace pugi {
class xml_node;
}

namespace vorex::csv {

// The CSV package's errors meant for the client share the SQL package's record.
using s3Error = sql::s3Error;

struct ReaderArgs {
    std::string FileHeaderInfo = "none";  // "none", "use" or "ignore"
    std::string RecordDelimiter = "\n";   // 1 or 2 bytes
    std::string FieldDelimiter = ",";     // 1 byte
    std::string QuoteCharacter = "\"";
    std::string QuoteEscapeCharacter = "\"";
    std::string CommentCharacter = "#";
    bool AllowQuotedRecordDelimiter = false;
    bool unmarshaled = false;

    bool IsEmpty() const { return !unmarshaled; }
    // Decodes the element's children and checks them in the order of the
    // fields; the first refusal is returned (InvalidFileHeaderInfo, or a plain
    // error naming the value), and the arguments keep their defaults then.
    Error UnmarshalXML(const pugi::xml_node& node);
};

struct WriterArgs {
    std::string QuoteFields = "asneeded";  // "always" or "asneeded"; only validated
    std::string RecordDelimiter = "\n";
    std::string FieldDelimiter = ",";
    std::string QuoteCharacter = "\"";
    std::string QuoteEscapeCharacter = "\"";
    bool unmarshaled = false;

    bool IsEmpty() const { return !unmarshaled; }
    Error UnmarshalXML(const pugi::xml_node& node);
};

// The text of a boolean element as requests write it ("true", "False", "1",
// ...; blanks around it ignored; empty text is false). Fails on other text.
Result<bool> parseXMLBool(const std::string& text);

}  // namespace vorex::csv
