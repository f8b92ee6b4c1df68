// format.json as it comes off a drive (local or another node's): any bytes
// must decode to a record or an error, and what decodes must encode and
// decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cmd/sets/format_xl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    (void)vorex::decodeFormatMetaV1(in);
    (void)vorex::decodeFormatXLVersionDetect(in);
    if (auto v1 = vorex::decodeFormatXLV1(in); v1.ok()) {
        const std::string again = vorex::encodeFormatXLV1(*v1);
        auto back = vorex::decodeFormatXLV1(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(again.data()), again.size()));
        if (!back.ok() || back->XL.JBOD != v1->XL.JBOD || back->XL.Disk != v1->XL.Disk) std::abort();
    }
    auto f = vorex::decodeFormatXLV3(in);
    if (!f.ok()) return 0;
    const std::string again = vorex::encodeFormatXLV3(*f);
    auto back = vorex::decodeFormatXLV3(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    if (!back.ok() || !(*back == *f)) std::abort();
    // The checks never fail on what decodes, whatever its shape.
    (void)vorex::checkFormatXLValues({std::make_shared<vorex::formatXLV3>(*f), nullptr});
    (void)vorex::formatXLV3Check(*f, *back);
    (void)vorex::getFormatXLInQuorum({std::make_shared<vorex::formatXLV3>(*f)});
    return 0;
}
