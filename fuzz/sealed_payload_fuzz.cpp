// Sealed admin payloads from outside bytes. The first input byte picks the case:
// - even: the rest is a payload as a client sends it (a configuration or user
//   upload); opening it must fail cleanly or give a plaintext that seals and
//   opens again to itself;
// - odd: the rest is a plaintext, sealed and opened again; changing the byte
//   the last input byte points at must make opening fail.
// Every open and seal derives a 64 MiB Argon2id key, so runs are slow by design.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes_reader.h"
#include "pkg/vadmin/sealed_payload.h"

namespace {

namespace io = vorex::io;
namespace vadmin = vorex::vadmin;
constexpr const char* kPassword = "owner-secret-key/1234";

vorex::Result<std::vector<uint8_t>> openBytes(std::span<const uint8_t> payload) {
    io::BytesReader r(payload);
    return vadmin::DecryptData(kPassword, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        auto plain = openBytes(rest);
        if (!plain.ok()) return 0;
        auto again = vadmin::EncryptData(kPassword, *plain);
        if (!again.ok()) std::abort();
        auto back = openBytes(*again);
        if (!back.ok() || *back != *plain) std::abort();
        return 0;
    }
    if (rest.empty()) return 0;
    auto sealed = vadmin::EncryptData(kPassword, rest);
    if (!sealed.ok()) std::abort();
    auto back = openBytes(*sealed);
    if (!back.ok() || !std::equal(back->begin(), back->end(), rest.begin(), rest.end())) std::abort();
    std::vector<uint8_t> damaged = *sealed;
    damaged[rest.back() % damaged.size()] ^= 0x80;
    if (openBytes(damaged).ok()) std::abort();
    return 0;
}
