// The two document forms of a configuration record, JSON and YAML, chosen by
// the file name's extension, and the checks made on JSON text before it is
// decoded: duplicate member names and the excerpt that locates a syntax error.
//
// Thread safety: stateless; safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "pkg/quick/record.h"

namespace vorex::quick {

class ConfigEncoding {
public:
    virtual ~ConfigEncoding() = default;
    // The record's document text; an error for a value that is not a record.
    virtual Result<std::string> Marshal(RecordRef rec) const = 0;
    // Fills the record from the document; on error the record is as it was.
    virtual Error Unmarshal(std::string_view data, RecordRef rec) const = 0;
};

// JSON with one tab of indent per level. A syntax error reads "Unable to parse
// JSON schema due to a syntax error at '<excerpt>'".
class jsonEncoding final : public ConfigEncoding {
public:
    Result<std::string> Marshal(RecordRef rec) const override;
    Error Unmarshal(std::string_view data, RecordRef rec) const override;
};

// YAML; keys are the record's field names in lower case.
class yamlEncoding final : public ConfigEncoding {
public:
    Result<std::string> Marshal(RecordRef rec) const override;
    Error Unmarshal(std::string_view data, RecordRef rec) const override;
};

enum class encodingFormat { JSON, YAML };

// ".yml" and ".yaml" (any case) select YAML; anything else, no extension
// included, selects JSON.
encodingFormat ext2EncFormat(std::string_view name);

using Marshaller = Result<std::string> (*)(RecordRef rec);
using Unmarshaller = Error (*)(std::string_view data, RecordRef rec);
// The Marshal or Unmarshal of the encoding that `name`'s extension selects.
Marshaller toMarshaller(std::string_view name);
Unmarshaller toUnmarshaller(std::string_view name);

// Refuses JSON text in which an object repeats a member name, with "config.json
// => <member> => ... => `<name>` entry is duplicated" naming the chain of
// members down to the object that repeats it. Objects inside arrays are not
// looked into. The scan is lenient: text that is not JSON (YAML, say, or a
// syntax error) is checked only as far as it reads as JSON, and never fails
// for that reason alone.
Error checkDupJSONKeys(std::string_view json);

// One line that shows where a JSON syntax error is: "%5d: %s  <<<<" with the
// line number and the end of that line up to `offset` bytes into the document,
// cut to fit the terminal's width (25 when there is no terminal). Values of
// members whose name suggests a credential (secret, password, token, key) are
// masked, since the excerpt ends up in error texts.
std::string FormatJSONSyntaxError(io::Reader& data, int64_t offset);
// The same with a given terminal width.
std::string FormatJSONSyntaxError(io::Reader& data, int64_t offset, int terminalWidth);

// The document tree of JSON or YAML text, for the checks and the fuzz harness.
// A JSON syntax error carries the byte offset at which it was found.
struct ParseOutcome {
    Value value;
    Error err;
    int64_t offset = -1;  // JSON syntax errors only
};
ParseOutcome parseJSONValue(std::string_view data);
ParseOutcome parseYAMLValue(std::string_view data);

// Deepest nesting of arrays and objects accepted in a document; beyond it the
// document is refused instead of exhausting the stack.
inline constexpr int kMaxDocumentDepth = 1000;
// Most nodes a YAML document may expand to (aliases repeat what they name).
inline constexpr int64_t kMaxYAMLNodes = 100000;

}  // namespace vorex::quick
