// The completion body of a multipart upload: any input either fails to parse
// or gives parts that, written out again, parse back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/xml.h"
#include "cmd/object/object_multipart_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(vorex::maxCompleteMultipartBody)) return 0;
    auto parsed = vorex::parseCompleteMultipartUpload(std::span<const uint8_t>(data, size));
    if (!parsed.ok()) {
        if (parsed.err().Message().empty()) std::abort();
        return 0;
    }
    vorex::XMLWriter x;
    x.Open("CompleteMultipartUpload");
    for (const auto& p : parsed->Parts) {
        x.Open("Part").Element("PartNumber", std::to_string(p.PartNumber)).Element("ETag", p.ETag).Close();
    }
    x.Close();
    const std::string again = std::move(x).str();
    auto reparsed = vorex::parseCompleteMultipartUpload(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    if (!reparsed.ok() || reparsed->Parts.size() != parsed->Parts.size()) std::abort();
    for (size_t i = 0; i < parsed->Parts.size(); i++) {
        if (reparsed->Parts[i].PartNumber != parsed->Parts[i].PartNumber) std::abort();
        if (reparsed->Parts[i].ETag != parsed->Parts[i].ETag) std::abort();
    }
    return 0;
}
