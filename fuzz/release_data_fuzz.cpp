// The release-information answer of the update check: any text either
// parses or is refused, and a parsed release tag writes back to the same time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/server/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rel = vorex::parseReleaseData(text);
    if (rel.ok()) {
        auto again = vorex::releaseTagToReleaseTime("RELEASE." + vorex::releaseTimeToTag(rel->releaseTime));
        if (!again.ok() || *again != rel->releaseTime) __builtin_trap();
    }
    (void)vorex::releaseTagToReleaseTime(text);
    return 0;
}
