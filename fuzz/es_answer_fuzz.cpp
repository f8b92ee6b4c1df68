// An Elasticsearch server's answer to an index creation: any bytes are read
// without fault, and only an object whose "acknowledged" member is true counts
// as an acknowledgement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/event/target/elasticsearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bool ack = vorex::target::indexCreationAcknowledged(in);
    if (ack && in.find("acknowledged") == std::string_view::npos && in.find('\\') == std::string_view::npos) {
        std::abort();
    }
    // Trailing white space changes nothing.
    if (vorex::target::indexCreationAcknowledged(std::string(in) + " \n") != ack) std::abort();
    return 0;
}
