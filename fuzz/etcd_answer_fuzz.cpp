// Answers of an etcd cluster to a range request: any body either gives the
// pairs or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/etcd/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vorex::etcd::parseRangeResponse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
