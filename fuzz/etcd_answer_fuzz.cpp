// Answers of an etcd cluster: any body of a range request either gives the
// pairs or is refused, and so does any message of a watch stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/etcd/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vorex::etcd::parseRangeResponse(text);
    (void)vorex::etcd::parseWatchMessage(text);
    return 0;
}
