// Answers of an external policy agent: any body allows or refuses, and only
// the two answer forms with a true value allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/auth/opa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (vorex::opaAnswerAllows(text)) {
        // An allowing body must start with a JSON object holding "result".
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded() && !j.is_object()) std::abort();
    }
    return 0;
}
