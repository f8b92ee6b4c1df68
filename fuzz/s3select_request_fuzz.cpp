// Select request documents from outside. Any body either decodes into a
// request with one input and one output format, or fails with an error meant
// for the client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bytes_reader.h"
#include "pkg/s3select/select.h"
#include "pkg/s3select/select_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorex::io::StringReader body(std::string(reinterpret_cast<const char*>(data), size));
    auto s = vorex::s3select::NewS3Select(body);
    if (!s.ok()) {
        if (!s.err().As<vorex::s3select::SelectError>()) std::abort();
        return 0;
    }
    const auto& in = (*s)->Input;
    const auto& out = (*s)->Output;
    if (in.format != "csv" && in.format != "json" && in.format != "parquet") std::abort();
    if (out.format != "csv" && out.format != "json") std::abort();
    if (in.format == "parquet" && in.CompressionType != "none") std::abort();
    if (in.format == "csv" && (in.CSVArgs.FieldDelimiter.size() != 1 || in.CSVArgs.RecordDelimiter.empty() ||
                               in.CSVArgs.RecordDelimiter.size() > 2)) {
        std::abort();
    }
    if ((*s)->ExpressionType != "sql") std::abort();
    return 0;
}
