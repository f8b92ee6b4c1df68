// Space reserved as a new file's data arrives, in bounded steps.
#include "cmd/storage/reserving_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vorex {
namespace {

// Hands out `total` bytes in reads of at most `chunk`.
class chunkReader final : public io::Reader {
public:
    chunkReader(int64_t total, size_t chunk) : left_(total), chunk_(chunk) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (left_ == 0) return {0, io::ErrEOF};
        const size_t n = static_cast<size_t>(std::min<int64_t>({left_, int64_t(chunk_), int64_t(p.size())}));
        std::memset(p.data(), 'x', n);
        left_ -= int64_t(n);
        return {n, {}};
    }

private:
    int64_t left_;
    size_t chunk_;
};

using Reservation = std::pair<int64_t, int64_t>;  // offset, length

std::vector<Reservation> copyAll(int64_t size, int64_t sent, size_t chunk, Error fail = {}) {
    std::vector<Reservation> got;
    chunkReader src(sent, chunk);
    ReservingReader r(src, size, [&](int64_t off, int64_t len) {
        got.emplace_back(off, len);
        return fail;
    });
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        auto rr = r.Read(buf);
        if (rr.err) break;
    }
    return got;
}

TEST(ReservingReader, ReservesAheadOfTheDataInSteps) {
    constexpr int64_t S = kReserveStep;
    struct Case {
        std::string name;
        int64_t size;
        int64_t sent;
        size_t chunk;
        std::vector<Reservation> want;
    } cases[] = {
        // A promise of 2 GiB kept with ten bytes holds one step, not the promise.
        {"short of the promise", int64_t(2) << 30, 10, 1 << 20, {{0, 10 + S}}},
        {"small file", 100, 100, 1 << 20, {{0, 100}}},
        {"one read per step", 3 * S, 3 * S, size_t(S), {{0, 2 * S}, {2 * S, S}}},
        {"small reads", 2 * S + 5, 2 * S + 5, 1 << 20, {{0, S + (1 << 20)}, {S + (1 << 20), S - (1 << 20) + 5}}},
        // Never beyond the announced size, even when more arrives.
        {"longer than announced", 10, 20, 1 << 20, {{0, 10}}},
        {"unknown size", -1, 100, 1 << 20, {}},
        {"empty", 0, 0, 1 << 20, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copyAll(c.size, c.sent, c.chunk), c.want) << c.name;
    }
}

TEST(ReservingReader, AFailedReservationFailsTheReadWithoutItsBytes) {
    const Error full = Error::New("disk full");
    chunkReader src(100, 100);
    ReservingReader r(src, 100, [&](int64_t, int64_t) { return full; });
    std::vector<uint8_t> buf(64);
    auto rr = r.Read(buf);
    EXPECT_EQ(rr.n, 0u);
    EXPECT_EQ(rr.err, full);
    EXPECT_EQ(r.Reserved(), 0);
}

}  // namespace
}  // namespace vorex
