// Service action bodies of the admin API from outside bytes: parsing never
// crashes, and only the two exact actions give a signal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/admin/admin_service_action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const vorex::serviceActionResult res = vorex::parseServiceAction(body);
    if (res.code == vorex::ErrNone) {
        if (res.signal != vorex::serviceStopSignal && res.signal != vorex::serviceRestartSignal) std::abort();
        if (body.find(res.signal == vorex::serviceStopSignal ? "stop" : "restart") ==
                std::string_view::npos &&
            body.find('\\') == std::string_view::npos) {
            std::abort();
        }
    } else if (!res.signal.empty() ||
               (res.code != vorex::ErrXVorexRequestBodyParse && res.code != vorex::ErrMalformedPOSTRequest)) {
        std::abort();
    }
    return 0;
}
