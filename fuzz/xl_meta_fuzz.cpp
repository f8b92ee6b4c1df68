// xl.json as it comes off a drive (local or another node's): any bytes must
// decode to a record or an error, and what decodes must encode and decode
// again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "cmd/erasure/xl_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = vorex::xlMetaV1UnmarshalJSON(std::span<const uint8_t>(data, size));
    if (!m.ok()) return 0;
    std::string again;
    try {
        again = vorex::xlMetaV1MarshalJSON(*m);
    } catch (const vorex::CriticalError&) {
        std::abort();  // a decoded record always has known checksum algorithms
    }
    auto back = vorex::xlMetaV1UnmarshalJSON(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    if (!back.ok()) std::abort();
    // The decoder takes only valid UTF-8, so every text survives unchanged.
    if (!(*m == *back)) std::abort();
    return 0;
}
