// The completion body of a multipart upload: any input either fails to parse
// or gives parts that, written out again, parse back to the same numbers and
// (for text XML can carry unchanged) the same ETags; written out twice, the
// list no longer changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/xml.h"
#include "cmd/object/object_multipart_handlers.h"

namespace {

using vorex::CompletePart;

std::vector<CompletePart> roundTrip(const std::vector<CompletePart>& parts) {
    vorex::XMLWriter x;
    x.Open("CompleteMultipartUpload");
    for (const auto& p : parts) {
        x.Open("Part").Element("PartNumber", std::to_string(p.PartNumber)).Element("ETag", p.ETag).Close();
    }
    x.Close();
    const std::string text = std::move(x).str();
    auto again = vorex::parseCompleteMultipartUpload(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!again.ok()) std::abort();
    return again->Parts;
}

// Text that the XML writer passes through unchanged.
bool plainText(const std::string& s) {
    if (!vorex::ValidUTF8(s)) return false;
    for (unsigned char c : s) {
        if (c < 0x20) return false;
    }
    return s.find("\xEF\xBF\xBE") == std::string::npos && s.find("\xEF\xBF\xBF") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(vorex::maxCompleteMultipartBody)) return 0;
    auto parsed = vorex::parseCompleteMultipartUpload(std::span<const uint8_t>(data, size));
    if (!parsed.ok()) {
        if (parsed.err().Message().empty()) std::abort();
        return 0;
    }
    const std::vector<CompletePart> once = roundTrip(parsed->Parts);
    if (once.size() != parsed->Parts.size()) std::abort();
    for (size_t i = 0; i < once.size(); i++) {
        if (once[i].PartNumber != parsed->Parts[i].PartNumber) std::abort();
        if (plainText(parsed->Parts[i].ETag) && once[i].ETag != parsed->Parts[i].ETag) std::abort();
    }
    const std::vector<CompletePart> twice = roundTrip(once);
    for (size_t i = 0; i < once.size(); i++) {
        if (twice[i].PartNumber != once[i].PartNumber || twice[i].ETag != once[i].ETag) std::abort();
    }
    return 0;
}
