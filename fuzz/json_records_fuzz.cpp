// JSON records read from disk or from other nodes: the object metadata
// reader, the trace record, the node statistics and the credential record.
// Any text either decodes or is refused; numbers that do not fit their field
// are refused too.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/endpoint/node_stats.h"
#include "cmd/erasure/xl_meta_fileinfo.h"
#include "pkg/auth/credentials.h"
#include "pkg/trace/trace.h"

namespace {

template <class T>
void decodeAs(const nlohmann::json& j) {
    try {
        (void)j.get<T>();
    } catch (const nlohmann::json::exception&) {
        // refused: what a bad record must give
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    (void)vorex::readMetadata(bytes, "bucket", "object");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vorex::trace::FromJSON(text);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return 0;
    decodeAs<vorex::ServerMemUsageInfo>(j);
    decodeAs<vorex::ServerCPULoadInfo>(j);
    decodeAs<vorex::ServerDrivesPerfInfo>(j);
    decodeAs<vorex::auth::Credentials>(j);
    return 0;
}
