// xl.json as it comes off a drive (local or another node's): any bytes must
// decode to a record or an error, the one-pass reader and the JSON library's
// document must agree on both, and what decodes must encode and decode again
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "cmd/erasure/xl_meta.h"

namespace {

void sameResult(const vorex::Result<vorex::xlMetaV1>& got, const vorex::Result<vorex::xlMetaV1>& want) {
    if (got.ok() != want.ok()) std::abort();
    if (got.ok()) {
        if (!(*got == *want)) std::abort();
        return;
    }
    if (got.err() != want.err() && got.err().Message() != want.err().Message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    auto m = vorex::xlMetaV1UnmarshalJSON(bytes);
    sameResult(m, vorex::xlMetaV1UnmarshalJSONDocument(bytes));
    if (!m.ok()) return 0;
    std::string again;
    try {
        again = vorex::xlMetaV1MarshalJSON(*m);
    } catch (const vorex::CriticalError&) {
        std::abort();  // a decoded record always has known checksum algorithms
    }
    const std::span<const uint8_t> encoded(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    auto back = vorex::xlMetaV1UnmarshalJSON(encoded);
    sameResult(back, vorex::xlMetaV1UnmarshalJSONDocument(encoded));
    if (!back.ok()) std::abort();
    // The decoder takes only valid UTF-8, so every text survives unchanged.
    if (!(*m == *back)) std::abort();
    return 0;
}
