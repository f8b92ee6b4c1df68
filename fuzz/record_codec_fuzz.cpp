// The node-to-node record encoding: any bytes either decode into a record or
// are refused, and a decoded record encodes to bytes that decode to the same
// encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <map>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/nslock/lock_rest_common.h"
#include "cmd/rest/codec.h"
#include "cmd/storage/storage_rest_common.h"

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> data) {
    T v{};
    if (vorex::rest::Decode(data, v)) return;
    const std::vector<uint8_t> once = vorex::rest::Encode(v);
    T back{};
    if (vorex::rest::Decode(once, back)) std::abort();
    if (vorex::rest::Encode(back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    roundTrip<vorex::FileInfo>(bytes);
    roundTrip<vorex::VolInfo>(bytes);
    roundTrip<std::vector<vorex::VolInfo>>(bytes);
    roundTrip<vorex::DiskInfo>(bytes);
    roundTrip<vorex::walkEntry>(bytes);
    roundTrip<vorex::bulkErrorsResponse>(bytes);
    roundTrip<vorex::VerifyFileResp>(bytes);
    roundTrip<std::map<std::string, std::string>>(bytes);
    roundTrip<vorex::lokra::LockArgs>(bytes);
    roundTrip<vorex::lockResponse>(bytes);

    // The same bytes as a stream of values, as a reply body is read.
    vorex::io::BytesReader r(bytes);
    vorex::rest::StreamDecoder sd(r, 1 << 20);
    if (!sd.SkipLeading(' ')) {
        for (int i = 0; i < 64; ++i) {
            vorex::walkEntry e;
            if (sd.Next(e)) break;
        }
    }
    return 0;
}
