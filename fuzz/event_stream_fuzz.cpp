// The object-storage client's decoder of Select event streams, fed an
// arbitrary answer body: it must end with record bytes and an error, never
// crash, hang or allocate more than its bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes_reader.h"
#include "s3client/api_select.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorex::io::StringReader body(std::string(reinterpret_cast<const char*>(data), size));
    vorex::s3client::eventStreamDecoder d(body);
    uint8_t buf[64];
    // Every read either returns bytes of the input or ends the stream.
    for (size_t i = 0; i <= size + 1; i++) {
        auto r = d.Read(buf);
        if (r.err) break;
        if (r.n == 0) __builtin_trap();
    }
    (void)d.Stats();
    return 0;
}
