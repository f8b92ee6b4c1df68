// The peer protocol's records as another node sends them: any bytes either
// decode into a record or are refused, and a decoded record encodes to bytes
// that decode to the same encoding again. The trace stream is read as its
// reader does, one record after another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/peer/peer_rest_common.h"
#include "cmd/rest/codec.h"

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
    roundTrip<vorex::ServerInfoData>(bytes);
    roundTrip<vorex::ServerCPULoadInfo>(bytes);
    roundTrip<vorex::ServerMemUsageInfo>(bytes);
    roundTrip<vorex::ServerDrivesPerfInfo>(bytes);
    roundTrip<vorex::GetLocksResp>(bytes);
    roundTrip<vorex::sendEventRequest>(bytes);
    roundTrip<vorex::sendEventResp>(bytes);
    roundTrip<vorex::remoteTargetExistsResp>(bytes);
    roundTrip<vorex::listenBucketNotificationReq>(bytes);
    roundTrip<vorex::BgHealState>(bytes);
    roundTrip<vorex::event::TargetID>(bytes);
    roundTrip<vorex::event::RulesMap>(bytes);
    roundTrip<vorex::policy::Policy>(bytes);
    roundTrip<vorex::trace::Info>(bytes);

    vorex::io::BytesReader r(bytes);
    vorex::rest::StreamDecoder sd(r, 1 << 20);
    for (int i = 0; i < 64; ++i) {
        vorex::trace::Info info;
        if (sd.Next(info)) break;
    }
    return 0;
}
