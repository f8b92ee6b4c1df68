// Small helpers shared by the sealed-stream tests: fixed keys and random bytes, whole
// stream sealing and opening, and sources and destinations that cut their data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "base/bytes_reader.h"
#include "strela/internal.h"

namespace vorex {
// Errors print as their text in test failures.
inline void PrintTo(const Error& err, std::ostream* os) {
    *os << (err ? err.Message() : std::string("<no error>"));
}
}  // namespace vorex

namespace vorex::strela::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes testKey() {
    Bytes k(keySize);
    for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i + 1);
    return k;
}

// Random bytes R0.. for one stream; R0 has its top bit set so the final flag shows.
inline Bytes testRand() {
    return {0x8A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
}

inline Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

// A source that gives at most `max` bytes per call.
class chunkReader final : public io::Reader {
public:
    chunkReader(std::span<const uint8_t> data, size_t max) : data_(data), max_(max) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (pos_ == data_.size()) return {0, io::ErrEOF};
        size_t k = std::min({p.size(), max_, data_.size() - pos_});
        std::memcpy(p.data(), data_.data() + pos_, k);
        pos_ += k;
        return {k, {}};
    }

private:
    std::span<const uint8_t> data_;
    size_t max_;
    size_t pos_ = 0;
};

// A destination that keeps everything and notes whether it was closed.
class sink final : public io::WriteCloser {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        data.insert(data.end(), p.begin(), p.end());
        return {p.size(), {}};
    }
    vorex::Error Close() override {
        closed++;
        return {};
    }
    Bytes data;
    int closed = 0;
};

// A configuration over the test key whose random bytes come from `rand` (borrowed).
inline Config configWith(io::BytesReader& rand, std::vector<uint8_t> suites = {AES_256_GCM}) {
    Config c;
    c.Key = testKey();
    c.CipherSuites = std::move(suites);
    c.Rand = &rand;
    return c;
}

// Reads `r` to its end through a buffer of `bufSize` bytes; the error is the first
// one other than the end of the stream.
struct drained {
    Bytes data;
    vorex::Error err;
};
inline drained drain(io::Reader& r, size_t bufSize) {
    drained out;
    Bytes buf(bufSize);
    for (int guard = 0; guard < 1 << 24; guard++) {
        auto res = r.Read(buf);
        out.data.insert(out.data.end(), buf.begin(), buf.begin() + long(res.n));
        if (res.err == io::ErrEOF) return out;
        if (res.err) {
            out.err = res.err;
            return out;
        }
    }
    ADD_FAILURE() << "reader made no progress";
    return out;
}

// Seals `plain` as version 2.0 with the fixed random bytes and the given suites.
inline Bytes seal(std::span<const uint8_t> plain, std::vector<uint8_t> suites = {AES_256_GCM},
                  uint32_t seq = 0) {
    auto rb = testRand();
    io::BytesReader rand(rb);
    io::BytesReader src(plain);
    Config c = configWith(rand, std::move(suites));
    c.SequenceNumber = seq;
    auto r = EncryptReader(src, c);
    EXPECT_TRUE(r.ok()) << r.err().Message();
    if (!r.ok()) return {};
    auto d = drain(**r, 1 << 20);
    EXPECT_FALSE(d.err) << d.err.Message();
    return d.data;
}

// Seals `plain` as version 1.0 with `payloadSize`-byte packages.
inline Bytes sealV10(std::span<const uint8_t> plain, size_t payloadSize = 0) {
    auto rb = testRand();
    io::BytesReader rand(rb);
    io::BytesReader src(plain);
    Config c = configWith(rand);
    c.PayloadSize = payloadSize;
    c.MaxVersion = Version10;
    EXPECT_FALSE(setConfigDefaults(c));
    auto r = newEncReaderV10(src, c);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    auto d = drain(**r, 1 << 20);
    EXPECT_FALSE(d.err) << d.err.Message();
    return d.data;
}

// Opens a whole sealed stream through DecryptReader with the test key.
inline drained open(std::span<const uint8_t> sealed, Config c = {}, size_t bufSize = 1 << 20) {
    if (c.Key.empty()) c.Key = testKey();
    io::BytesReader src(sealed);
    auto r = DecryptReader(src, c);
    if (!r.ok()) return {{}, r.err()};
    return drain(**r, bufSize);
}

// Opens a whole sealed stream through DecryptWriter, fed `chunk` bytes per call; the
// error is the first of Write and Close.
inline drained openByWriter(std::span<const uint8_t> sealed, Config c = {}, size_t chunk = 1 << 20,
                            bool requireFinal = false) {
    if (c.Key.empty()) c.Key = testKey();
    sink dst;
    auto w = DecryptWriter(dst, c);
    if (!w.ok()) return {{}, w.err()};
    if (requireFinal) (*w)->RequireFinal();
    for (size_t off = 0; off < sealed.size(); off += chunk) {
        auto part = sealed.subspan(off, std::min(chunk, sealed.size() - off));
        auto res = (*w)->Write(part);
        if (res.err) return {dst.data, res.err};
        EXPECT_EQ(res.n, part.size());
    }
    auto err = (*w)->Close();
    return {dst.data, err};
}

}  // namespace vorex::strela::testing
