// Sealed streams from outside bytes. The first input byte picks the case:
// - even: the rest is a sealed stream, opened through the reader and the writer in cuts
//   taken from the input; both must agree on whether it is a whole, good stream and on
//   its plaintext;
// - odd: the rest is a plaintext, sealed with random bytes taken from the input, which
//   must open to itself in any cut, and fail once any one byte of it is changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/bytes_reader.h"
#include "strela/strela.h"

namespace {

namespace strela = vorex::strela;
namespace io = vorex::io;
using Bytes = std::vector<uint8_t>;

struct collector final : io::Writer {
    io::WriteResult Write(std::span<const uint8_t> p) override {
        data.insert(data.end(), p.begin(), p.end());
        return {p.size(), {}};
    }
    Bytes data;
};

struct outcome {
    bool ok = false;
    Bytes data;
};

outcome readAll(std::span<const uint8_t> sealed, const strela::Config& c, size_t buf) {
    io::BytesReader src(sealed);
    auto r = strela::DecryptReader(src, c);
    if (!r.ok()) std::abort();  // the configurations here are all valid
    outcome o;
    Bytes b(buf);
    for (;;) {
        auto res = (*r)->Read(b);
        o.data.insert(o.data.end(), b.begin(), b.begin() + long(res.n));
        if (res.err == io::ErrEOF) {
            o.ok = true;
            return o;
        }
        if (res.err) return o;
        if (res.n == 0) std::abort();  // a reader over bytes in memory always makes progress
    }
}

outcome writeAll(std::span<const uint8_t> sealed, const strela::Config& c, size_t chunk) {
    collector dst;
    auto w = strela::DecryptWriter(dst, c);
    if (!w.ok()) std::abort();
    (*w)->RequireFinal();
    outcome o;
    for (size_t off = 0; off < sealed.size(); off += chunk) {
        auto res = (*w)->Write(sealed.subspan(off, std::min(chunk, sealed.size() - off)));
        if (res.err) return o;
    }
    o.ok = !(*w)->Close();
    o.data = std::move(dst.data);
    return o;
}

strela::Config configFor(uint8_t sel) {
    strela::Config c;
    c.Key = Bytes(32, 0x42);
    static const uint8_t versions[][2] = {{0, 0}, {0x10, 0x10}, {0x20, 0x20}, {0x10, 0x20}};
    c.MinVersion = versions[sel & 3][0];
    c.MaxVersion = versions[sel & 3][1];
    if (sel & 4) c.CipherSuites = {strela::CHACHA20_POLY1305};
    return c;
}

void openCase(std::span<const uint8_t> in) {
    if (in.size() < 2) return;
    const uint8_t sel = in[0];
    const size_t cut = size_t(in[1]) * 97 + 1;
    const auto sealed = in.subspan(2);
    const auto c = configFor(sel);
    const auto r = readAll(sealed, c, cut);
    const auto r2 = readAll(sealed, c, 1 << 17);
    const auto w = writeAll(sealed, c, cut);
    if (r.ok != r2.ok || (r.ok && r.data != r2.data)) std::abort();
    if (sealed.empty()) return;  // an empty stream: a fixed version 2.0 reader wants a package
    if (r.ok != w.ok) std::abort();
    if (r.ok && r.data != w.data) std::abort();
    if (r.ok && strela::EncryptedSize(r.data.size()).value_or(0) != sealed.size() && (sel & 3) != 1 &&
        sealed[0] == strela::Version20) {
        std::abort();  // a good version 2.0 stream has exactly the sealed size of its plaintext
    }
}

void sealCase(std::span<const uint8_t> in) {
    if (in.size() < 16) return;
    const uint8_t sel = in[0];
    const size_t cut = size_t(in[1]) * 389 + 1;
    const size_t flipAt = size_t(in[2]) | size_t(in[3]) << 8 | size_t(in[4]) << 16;
    const size_t repeat = 1 + (in[5] % 64);
    Bytes rand(in.begin() + 4, in.begin() + 16);
    Bytes plain;
    for (size_t i = 0; i < repeat; i++) plain.insert(plain.end(), in.begin() + 16, in.end());

    strela::Config c = configFor(sel & ~3);
    io::BytesReader rr(rand);
    c.Rand = &rr;
    io::BytesReader src(plain);
    auto e = strela::EncryptReader(src, c);
    if (!e.ok()) std::abort();
    Bytes sealed;
    Bytes b(cut);
    for (;;) {
        auto res = (*e)->Read(b);
        sealed.insert(sealed.end(), b.begin(), b.begin() + long(res.n));
        if (res.err == io::ErrEOF) break;
        if (res.err) std::abort();
    }
    if (sealed.size() != strela::EncryptedSize(plain.size()).value_or(0)) std::abort();
    c.Rand = nullptr;
    const auto r = readAll(sealed, c, cut);
    const auto w = writeAll(sealed, c, cut);
    if (!r.ok || r.data != plain || !w.ok || w.data != plain) std::abort();
    if (sealed.empty()) return;
    sealed[flipAt % sealed.size()] ^= uint8_t(1 + in[6] % 255);
    if (readAll(sealed, c, cut).ok || writeAll(sealed, c, cut).ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> in(data, size);
    if (data[0] & 1) {
        sealCase(in.subspan(1));
    } else {
        openCase(in.subspan(1));
    }
    return 0;
}
