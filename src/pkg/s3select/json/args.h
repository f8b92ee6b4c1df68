// The JSON arguments of a select request: ReaderArgs (the "JSON" element of
// "InputSerialization") and WriterArgs (the "JSON" element of
// "OutputSerialization").
//
// Thread safety: plain values; decoded once, then only read.
#pragma once

#include <string>

#include "base/error.h"
#include "pkg/s3select/sql/errors.h"

namespace pugi {
class xml_node;
}

namespace vorex::json {

// The JSON package's errors meant for the client share the SQL package's record.
using s3Error = sql::s3Error;

struct ReaderArgs {
    std::string ContentType;  // "document" or "lines"; both read the input alike
    bool unmarshaled = false;

    bool IsEmpty() const { return !unmarshaled; }
    // Fails with InvalidJsonType unless "Type" is DOCUMENT or LINES (any case).
    Error UnmarshalXML(const pugi::xml_node& node);
};

struct WriterArgs {
    std::string RecordDelimiter = "\n";  // 1 or 2 bytes
    bool unmarshaled = false;

    bool IsEmpty() const { return !unmarshaled; }
    Error UnmarshalXML(const pugi::xml_node& node);
};

}  // namespace vorex::json
