// Configuration documents of earlier releases as the migration reads them:
// the first byte picks the version, the rest is the document. Any text
// decodes or is refused; what decodes encodes to a document that decodes to
// the same text, and the step from that version makes a document or an error
// without failing hard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/config/config_migrate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int version = 2 + data[0] % 32;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto decoded = vorex::decodeLegacyDocument(version, text);
    if (!decoded.ok()) return 0;
    auto again = vorex::decodeLegacyDocument(version, *decoded);
    if (!again.ok() || *again != *decoded) std::abort();
    if (version <= 32) {
        auto next = vorex::migrateLegacyDocument(version, text);
        if (next.ok() && !vorex::decodeLegacyDocument(version + 1, *next).ok()) std::abort();
    }
    return 0;
}
