// What an NSQ daemon sends a producer: whatever bytes arrive are read as a
// sequence of frames (every size bounded before anything is allocated) and
// each frame is judged as the answer to IDENTIFY; nothing crashes, and a
// frame that was read holds exactly the bytes its size announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes_reader.h"
#include "pkg/event/target/nsq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorex;
    io::BytesReader r(std::span<const uint8_t>(data, size));
    size_t consumed = 0;
    for (;;) {
        auto f = target::readNSQFrame(r);
        if (!f.ok()) {
            (void)f.err().Message();
            break;
        }
        consumed += 8 + f->data.size();
        if (consumed > size || f->data.size() > target::nsqMaxFrameSize) std::abort();
        auto offers = target::nsqIdentifyOffersTLS(*f);
        if (!offers.ok()) (void)offers.err().Message();
    }
    return 0;
}
