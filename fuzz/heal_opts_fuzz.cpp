// The heal options of an admin heal request body: any text either decodes
// or is refused, never crashes, and what decodes writes back as the four
// keys and decodes again to the same options.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/vadmin/heal_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto opts = vorex::vadmin::ParseHealOpts(in);
    if (!opts.ok()) return 0;
    const std::string again = nlohmann::ordered_json(*opts).dump();
    auto back = vorex::vadmin::ParseHealOpts(again);
    if (!back.ok() || back->Recursive != opts->Recursive || back->DryRun != opts->DryRun ||
        back->Remove != opts->Remove || back->ScanMode != opts->ScanMode) {
        std::abort();
    }
    return 0;
}
