// Multipart bodies ("multipart/form-data", RFC 7578 over RFC 2046), read as a
// stream: MultipartReader hands out one part at a time, each part itself a
// stream, so a large file in a form never sits in memory. ReadFormUntilFile
// collects the text fields of a browser form up to its first file and hands
// the file over as a stream.
//
// Also the media-type parser these need ("type/subtype; key=value; ...").
//
// Thread safety: a MultipartReader and its parts are used by one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/header.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::http {

// The body is not a well-formed multipart stream (no boundary where one must
// be, a part header that does not parse, the end before the closing boundary).
inline const Error ErrMultipartMalformed = Error::New("multipart: malformed body");
// A part's header is larger than the reader accepts.
inline const Error ErrMultipartHeaderTooLarge = Error::New("multipart: part header too large");
// A form field value is larger than allowed.
inline const Error ErrFormValueTooLarge = Error::New("multipart: form value too large");
// The form's text fields together (or its number of parts) exceed the limits.
inline const Error ErrFormTooLarge = Error::New("multipart: message too large");

struct MediaType {
    std::string Type;                           // lower case, "multipart/form-data"
    std::map<std::string, std::string> Params;  // keys lower case, values unquoted
};

// Parses a media type with parameters; "filename*=UTF-8''a%20b" style values
// are decoded. Fails on a missing type, a malformed parameter or a duplicate.
Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a "multipart/..." Content-Type value.
Result<std::string> MultipartBoundary(std::string_view contentType);

namespace detail {
struct MultipartState;
}

// One part: its header fields and its content as a stream. Valid until the
// next NextPart call on its reader, after which its reads fail.
class MultipartPart final : public io::ReadCloser {
public:
    ~MultipartPart() override;
    io::ReadResult Read(std::span<uint8_t> p) override;
    // Stops reading this part; the rest is skipped by the next NextPart.
    Error Close() override;

    const http::Header& Header() const { return header_; }
    // The "name" parameter of Content-Disposition when it is "form-data"; "" otherwise.
    const std::string& FormName() const { return formName_; }
    // The "filename" parameter with any directories before the last "/"
    // removed; "" when absent.
    const std::string& FileName() const { return fileName_; }
    // Whether a "filename" parameter was present at all.
    bool HasFileName() const { return hasFileName_; }

private:
    friend class MultipartReader;
    MultipartPart(std::shared_ptr<detail::MultipartState> s, uint64_t gen, http::Header h);

    std::shared_ptr<detail::MultipartState> s_;
    uint64_t gen_;
    http::Header header_;
    std::string formName_;
    std::string fileName_;
    bool hasFileName_ = false;
    bool closed_ = false;
};

class MultipartReader {
public:
    // Reads parts from `body` (borrowed; it must outlive the reader and its parts).
    MultipartReader(io::Reader& body, std::string boundary, size_t maxHeaderBytes = 16 << 10);
    ~MultipartReader();

    // The next part, after skipping what is left of the previous one; io::ErrEOF
    // after the closing boundary.
    Result<std::unique_ptr<MultipartPart>> NextPart();

private:
    std::shared_ptr<detail::MultipartState> s_;
};

struct FormLimits {
    size_t MaxValueBytes = 1 << 20;   // one field's value
    size_t MaxTotalBytes = 15 << 20;  // all values together
    size_t MaxParts = 1000;
};

struct MultipartForm {
    // Text fields by form name, values in form order.
    std::map<std::string, std::vector<std::string>> Values;
    // The first part that carries a non-empty file name, unread; null when the
    // form has none (then every part was read). Parts after it are not read.
    std::unique_ptr<MultipartPart> File;
};

// Reads text fields until the first file part. Parts without a form name are
// skipped. With a `fileField`, only a part of that form name (any letter
// case) that carries a file name is the file; a file name on any other part
// is ignored and the part read as a text field. Errors: ErrFormValueTooLarge,
// ErrFormTooLarge, or the reader's.
Result<MultipartForm> ReadFormUntilFile(MultipartReader& reader, const FormLimits& limits = {},
                                        std::string_view fileField = {});

}  // namespace vorex::http
