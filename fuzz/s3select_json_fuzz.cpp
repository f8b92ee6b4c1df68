// JSON objects from outside, read by the select reader. Every read ends in
// records, the end, or an error meant for the client; the same input in
// pieces of a few bytes gives the same records; a record's JSON output is
// valid JSON and reads back as the same record (the same JSON document).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_pieces.h"
#include "pkg/s3select/json/reader.h"
#include "pkg/s3select/select_error.h"

namespace {

namespace json = vorex::json;
namespace io = vorex::io;

using vorex::fuzz::pieces;

std::vector<std::string> readAll(const std::string& input, size_t chunk, bool check) {
    json::Reader r(std::make_unique<pieces>(input, chunk), json::ReaderArgs{"document", true});
    std::vector<std::string> out;
    for (int i = 0; i < 100000; ++i) {
        auto rec = r.Read();
        if (!rec.ok()) {
            if (rec.err() != io::ErrEOF && !rec.err().As<vorex::s3select::SelectError>()) std::abort();
            out.push_back("end:" + rec.err().Message());
            break;
        }
        auto j = (*rec)->MarshalJSON();
        auto c = (*rec)->MarshalCSV(',');
        if (j.ok() && check) {
            if (!nlohmann::json::accept(*j)) std::abort();
            // Written again from its own output, a record comes out the same.
            json::Reader again(std::make_unique<pieces>(*j, 1 << 20), json::ReaderArgs{"lines", true});
            auto back = again.Read();
            if (!back.ok()) std::abort();
            auto j2 = (*back)->MarshalJSON();
            if (!j2.ok() || nlohmann::ordered_json::parse(*j2) != nlohmann::ordered_json::parse(*j)) std::abort();
        }
        out.push_back((j.ok() ? *j : "!" + j.err().Message()) + "|" + (c.ok() ? *c : "!" + c.err().Message()));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 5;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (readAll(input, 1 << 20, true) != readAll(input, chunk, false)) std::abort();
    return 0;
}
