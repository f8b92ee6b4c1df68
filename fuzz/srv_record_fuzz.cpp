// Records read from the bucket DNS store: any value either decodes or is
// refused, a decoded record encodes again, and the host check never fails
// on what came in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/dns/etcd_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rec = vorex::dns::decodeSrvRecord(text);
    if (rec.ok()) {
        (void)vorex::dns::usableSrvRecord(*rec);
        auto again = vorex::dns::decodeSrvRecord(vorex::dns::encodeSrvRecord(*rec));
        if (!again.ok() || again->Host != rec->Host || again->Port != rec->Port) __builtin_trap();
    }
    (void)vorex::dns::msgUnPath(text);
    (void)vorex::dns::msgPath(text);
    return 0;
}
