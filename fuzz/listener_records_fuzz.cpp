// A bucket's stored listener list ("listener.json"), which a node reads at
// start-up from shared storage: any bytes either decode or are refused; what
// decodes is written again and reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/notify/notification_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorex;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto list = decodeListenerRecords(in);
    if (!list.ok()) {
        (void)list.err().Message();
        return 0;
    }
    const std::string text = encodeListenerRecords(*list);
    auto back = decodeListenerRecords(text);
    if (!back.ok() || !(*back == *list) || encodeListenerRecords(*back) != text) std::abort();
    return 0;
}
