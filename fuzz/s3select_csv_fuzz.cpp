// CSV objects from outside, read by the select reader. The first bytes pick
// the reader's arguments (header, field and record delimiters); the rest is
// the object. Every read ends in records, the end, or an error meant for the
// client; the same object handed over in pieces of a few bytes gives the same
// records; every record marshals to CSV and JSON or fails with a message, and
// its JSON is valid JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_pieces.h"
#include "pkg/s3select/csv/reader.h"
#include "pkg/s3select/select_error.h"

namespace {

namespace csv = vorex::csv;
namespace io = vorex::io;

using vorex::fuzz::pieces;

std::vector<std::string> readAll(const std::string& object, const csv::ReaderArgs& args, size_t chunk) {
    std::unique_ptr<io::ReadCloser> rc = std::make_unique<pieces>(object, chunk);
    std::vector<std::string> out;
    auto r = csv::Reader::New(rc, args);
    if (!r.ok()) {
        out.push_back("open:" + r.err().Message());
        return out;
    }
    for (int i = 0; i < 100000; ++i) {
        auto rec = (*r)->Read();
        if (!rec.ok()) {
            if (rec.err() != io::ErrEOF && !rec.err().As<vorex::s3select::SelectError>()) std::abort();
            out.push_back("end:" + rec.err().Message());
            break;
        }
        auto j = (*rec)->MarshalJSON();
        if (j.ok() && !nlohmann::json::accept(*j)) std::abort();
        auto c = (*rec)->MarshalCSV(args.FieldDelimiter[0]);
        out.push_back((j.ok() ? *j : "!" + j.err().Message()) + "|" + (c.ok() ? *c : "!" + c.err().Message()));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const char* headers[] = {"none", "use", "ignore", "none"};
    static const char* records[] = {"\n", "\r\n", ";", "ab"};
    static const char fields[] = {',', ';', '\t', '#', '"', '|', 'a', ' '};
    csv::ReaderArgs args;
    args.FileHeaderInfo = headers[data[0] & 3];
    args.RecordDelimiter = records[(data[0] >> 2) & 3];
    args.FieldDelimiter = std::string(1, fields[(data[0] >> 4) & 7]);
    args.unmarshaled = true;
    const size_t chunk = 1 + data[1] % 7;
    std::string object(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (readAll(object, args, 1 << 20) != readAll(object, args, chunk)) std::abort();
    return 0;
}
