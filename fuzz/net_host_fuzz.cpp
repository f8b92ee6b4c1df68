// Host texts: whatever parses prints in a form that parses back to the same host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/net/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto h = vorex::net::ParseHost(text);
    if (!h.ok()) return 0;
    const std::string printed = h->String();
    auto again = vorex::net::ParseHost(printed);
    if (!again.ok()) std::abort();
    if (again->Name != h->Name || again->IsPortSet != h->IsPortSet || again->String() != printed) std::abort();
    if (h->IsPortSet && again->Port.String() != h->Port.String()) std::abort();
    return 0;
}
