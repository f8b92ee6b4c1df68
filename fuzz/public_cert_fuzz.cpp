// The certificate files of the certificates directory: the chain through
// parsePublicCertFile and the same bytes as a key file (with a password, so
// that the legacy decryption runs) through loadX509KeyPair. The bytes sit in
// an anonymous memory file, reached through its /proc path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/server/certs.h"

namespace {

struct memFile {
    int fd = ::memfd_create("public-cert-fuzz", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void set(const uint8_t* data, size_t size) {
        if (::ftruncate(fd, 0) != 0) __builtin_trap();
        if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static memFile f;
    static const vorex::environment env(
        [](std::string_view) -> std::optional<std::string> { return std::string("fuzz-password"); });
    f.set(data, size);
    auto chain = vorex::parsePublicCertFile(f.path);
    if (chain.ok() && chain->empty()) __builtin_trap();  // an empty chain is an error
    auto pair = vorex::loadX509KeyPair(f.path, f.path, env);
    (void)pair;
    return 0;
}
