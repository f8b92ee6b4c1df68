// HighwayHash-256 against the reference library, under every routine the
// processor can run.
#include "highwayhash/highwayhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "highwayhash/highwayhash_target.h"
#include "highwayhash/internal.h"

namespace vorex::highwayhash {

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// outside the unnamed namespace below, where that lookup would miss it.
void PrintTo(Impl impl, std::ostream* os) {
    *os << (impl == Impl::AVX2 ? "AVX2" : impl == Impl::SSE4 ? "SSE4" : "Generic");
}

namespace {

using Digest = std::array<uint8_t, 32>;

// Keeps the low byte of each generator output. The same seed gives the same bytes on every
// platform, so the seed in a failure's trace is enough to repeat the input.
std::vector<uint8_t> testData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Runs 1, 8, 15 up to 31 * 7 + 1 = 218. Nothing wraps, so the 32 bytes all differ and a routine
// that loads key bytes in the wrong order shows up in the digest.
std::array<uint8_t, 32> testKey() {
    std::array<uint8_t, 32> k;
    for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i * 7 + 1);
    return k;
}

// The reference library's vector build. Its portable build is not used: as
// packaged it disagrees with its own SSE4.1 and AVX2 builds (and with the
// published algorithm) for every message longer than 32 bytes that does not
// end on a packet boundary.
bool referenceAvailable() {
    // Callers check this before reference(), which runs SSE4.1 code whenever AVX2 is off.
    return sse41Enabled();
}

// Hashes the whole message in one call, so the piecewise writes in the tests are compared with a
// digest that never saw a split.
Digest reference(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) {
    ::highwayhash::HHKey k;
    std::memcpy(k, key.data(), sizeof k);
    ::highwayhash::HHResult256 r;
    const char* p = reinterpret_cast<const char*>(data.data());
    if (avx2Enabled())
        ::highwayhash::HighwayHash<HH_TARGET_AVX2>()(k, p, data.size(), &r);
    else
        ::highwayhash::HighwayHash<HH_TARGET_SSE41>()(k, p, data.size(), &r);
    Digest d;
    std::memcpy(d.data(), r, sizeof r);  // the four result words, little-endian
    return d;
}

// The length check is non-fatal because a fatal one cannot be used in a function that returns a
// value. The copy is therefore bounded by the shorter side, and a short sum leaves zeros at the
// end of the digest.
Digest toDigest(const std::vector<uint8_t>& v) {
    Digest d{};
    EXPECT_EQ(v.size(), d.size());
    std::memcpy(d.data(), v.data(), std::min(v.size(), d.size()));
    return d;
}

TEST(HighwayHash, KeyLength) {
    // 31 and 33 lie on either side of 32, the one length accepted below.
    for (size_t n : {0, 16, 31, 33, 64}) {
        std::vector<uint8_t> key(n, 1);
        auto h = New(key);
        ASSERT_FALSE(h.ok()) << n;
        EXPECT_EQ(h.err(), errInvalidKeySize);
        EXPECT_EQ(h.err().Message(), "highwayhash: invalid key size");
        // The one-shot call has to refuse the same lengths, even with nothing to hash.
        EXPECT_FALSE(Sum256(key, {}).ok());
    }
    auto key = testKey();
    auto h = New(key);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ((*h)->Size(), 32u);
    EXPECT_EQ((*h)->BlockSize(), 32u);
}

TEST(HighwayHash, ChoiceFollowsFeatures) {
    if (!referenceAvailable()) GTEST_SKIP() << "reference library needs SSE4.1";
    // AVX2 wins when both instruction sets are enabled.
    Impl want = avx2Enabled() ? Impl::AVX2 : sse41Enabled() ? Impl::SSE4 : Impl::Generic;
    EXPECT_EQ(chosenRoutines().impl, want);
    auto key = testKey();
    // 1000 bytes are 31 packets of 32 and 8 bytes over, so whole packets and an unfinished one
    // both count towards the digest.
    auto data = testData(1000, 1);
    auto h = New(key);
    ASSERT_TRUE(h.ok());
    (*h)->Write(data);
    EXPECT_EQ(toDigest((*h)->Sum()), reference(key, data));
    auto s = Sum256(key, data);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, reference(key, data));
}

// Runs each test body once per routine. A skip in SetUp also skips the body, which keeps a routine
// from running on a processor without its instructions.
class HighwayHashImpl : public testing::TestWithParam<Impl> {
  protected:
    void SetUp() override {
        if (!implSupported(GetParam())) GTEST_SKIP() << "processor lacks this routine's instructions";
        if (!referenceAvailable()) GTEST_SKIP() << "reference library needs SSE4.1";
    }
    // Names the routine directly instead of taking the processor's preferred one, so the slower
    // routines are tested on a machine with AVX2 too.
    std::unique_ptr<Hasher> make(std::span<const uint8_t, 32> key) {
        return newDigest(key, routinesFor(GetParam()));
    }
};

constexpr uint32_t seed = 20240611;
// 32 packets of 32 bytes, so lengths from 0 to here meet each possible remainder many times.
constexpr size_t maxSmall = 1024;
constexpr size_t oneMiB = 1 << 20;

TEST_P(HighwayHashImpl, OneWriteAllLengths) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::array<uint8_t, 32> zeroKey{};
    const auto key = testKey();
    auto data = testData(oneMiB, seed);
    for (auto k : {std::span<const uint8_t, 32>(key), std::span<const uint8_t, 32>(zeroKey)}) {
        // One hasher serves all the lengths. Anything Reset left behind from length n - 1 would
        // spoil the digest of length n.
        auto h = make(k);
        for (size_t n = 0; n <= maxSmall; n++) {
            h->Reset();
            h->Write(std::span(data).first(n));
            ASSERT_EQ(toDigest(h->Sum()), reference(k, std::span(data).first(n))) << "length " << n;
        }
        h->Reset();
        h->Write(data);
        EXPECT_EQ(toDigest(h->Sum()), reference(k, data)) << "1 MiB";
    }
}

TEST_P(HighwayHashImpl, EveryTwoPieceSplit) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto key = testKey();
    auto data = testData(maxSmall, seed);
    auto h = make(key);
    for (size_t n = 0; n <= maxSmall; n++) {
        auto msg = std::span(data).first(n);
        // Computed once per length, since the loops below try 1025 * 1026 / 2 = 525825 splits in
        // total.
        const Digest want = reference(key, msg);
        // Cuts at 0 and n make one of the writes empty, which must not change the digest. With n =
        // 40 and cut = 10, the second write has to complete the open packet with 22 bytes and
        // leave 8 over.
        for (size_t cut = 0; cut <= n; cut++) {
            h->Reset();
            h->Write(msg.first(cut));
            h->Write(msg.subspan(cut));
            ASSERT_EQ(toDigest(h->Sum()), want) << "length " << n << " cut " << cut;
        }
    }
}

TEST_P(HighwayHashImpl, FixedPieceSizes) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto key = testKey();
    auto data = testData(oneMiB, seed);
    auto h = make(key);
    // Many of these sit just below, on and just above 16, 32 and 64. 4096 exceeds the small
    // messages, which then go in as a single write.
    for (size_t piece : {1, 3, 4, 15, 16, 17, 31, 32, 33, 55, 56, 63, 64, 65, 4096}) {
        for (size_t n = 0; n <= maxSmall; n++) {
            auto msg = std::span(data).first(n);
            h->Reset();
            // The last piece is whatever remains: 100 bytes in pieces of 33 go in as 33, 33, 33
            // and 1. For n = 0 there is no write at all between Reset and Sum.
            for (size_t off = 0; off < n; off += piece) h->Write(msg.subspan(off, std::min(piece, n - off)));
            ASSERT_EQ(toDigest(h->Sum()), reference(key, msg)) << "length " << n << " piece " << piece;
        }
        h->Reset();
        for (size_t off = 0; off < data.size(); off += piece)
            h->Write(std::span(data).subspan(off, std::min(piece, data.size() - off)));
        EXPECT_EQ(toDigest(h->Sum()), reference(key, data)) << "1 MiB, piece " << piece;
    }
}

TEST_P(HighwayHashImpl, RandomPieces1MiB) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto key = testKey();
    auto data = testData(oneMiB, seed);
    std::mt19937 rng(seed);
    auto h = make(key);
    for (size_t off = 0; off < data.size();) {
        // Draws 0 to 199, so empty writes turn up in the middle of the message. They leave off
        // where it is and the next draw carries on.
        size_t n = std::min<size_t>(rng() % 200, data.size() - off);
        h->Write(std::span(data).subspan(off, n));
        off += n;
    }
    EXPECT_EQ(toDigest(h->Sum()), reference(key, data));
}

// Hashing while copying gives the digest of a plain write and an exact copy,
// whatever part of a packet earlier writes left open.
TEST_P(HighwayHashImpl, WriteCopyHashesAndCopies) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto key = testKey();
    auto data = testData(oneMiB, seed);
    auto h = make(key);
    for (size_t lead : {0, 1, 31, 32, 33}) {
        for (size_t n : {1, 5, 31, 32, 33, 64, 100, 4096, 65537, 1000000}) {
            auto msg = std::span(data).first(lead + n);
            // One guard byte on each side of the destination catches a write outside it. Starting
            // at offset 1 also gives the copy an unaligned destination.
            std::vector<uint8_t> copy(n + 2, 0xEE);
            h->Reset();
            h->Write(msg.first(lead));
            h->WriteCopy(msg.subspan(lead), copy.data() + 1);
            ASSERT_EQ(toDigest(h->Sum()), reference(key, msg)) << "lead " << lead << " length " << n;
            ASSERT_TRUE(std::equal(copy.begin() + 1, copy.end() - 1, msg.begin() + ptrdiff_t(lead)))
                << "lead " << lead << " length " << n;
            ASSERT_EQ(copy.front(), 0xEE);
            ASSERT_EQ(copy.back(), 0xEE) << "copies only the bytes written";
        }
    }
    // Copying pieces one after the other continues one digest.
    std::vector<uint8_t> copy(data.size());
    h->Reset();
    // Pieces grow as 1, 4, 13, 40 and so on. Twelve of them cover 398574 bytes, and the thirteenth
    // is cut from 797161 to the 650002 that remain. off has to advance before piece grows, or it
    // would skip bytes.
    for (size_t off = 0, piece = 1; off < data.size(); off += piece, piece = piece * 3 + 1) {
        piece = std::min(piece, data.size() - off);
        h->WriteCopy(std::span(data).subspan(off, piece), copy.data() + off);
    }
    EXPECT_EQ(toDigest(h->Sum()), reference(key, data));
    EXPECT_EQ(copy, data);
}

TEST_P(HighwayHashImpl, SumResetAndClone) {
    const auto key = testKey();
    auto data = testData(100, seed);
    auto h = make(key);
    // 40 bytes are one packet and 8 bytes of the next, so Sum and Clone both have to deal with an
    // unfinished packet.
    h->Write(std::span(data).first(40));
    auto mid = h->Sum();
    EXPECT_EQ(h->Sum(), mid);  // Sum leaves the state alone
    EXPECT_EQ(toDigest(mid), reference(key, std::span(data).first(40)));
    auto copy = h->Clone();
    h->Write(std::span(data).subspan(40));
    EXPECT_EQ(toDigest(h->Sum()), reference(key, data));
    EXPECT_EQ(copy->Sum(), mid);  // the clone did not see the later write
    h->Reset();
    // Reset drops the message but keeps the key: the result is the keyed digest of an empty
    // message.
    EXPECT_EQ(toDigest(h->Sum()), reference(key, {}));
}

INSTANTIATE_TEST_SUITE_P(Routines, HighwayHashImpl, testing::Values(Impl::Generic, Impl::SSE4, Impl::AVX2),
                         [](const testing::TestParamInfo<Impl>& i) {
                             // These become part of the test names, where GoogleTest accepts only
                             // letters, digits and underscores and wants no duplicates.
                             switch (i.param) {
                                 case Impl::Generic:
                                     return "Generic";
                                 case Impl::SSE4:
                                     return "SSE4";
                                 case Impl::AVX2:
                                     return "AVX2";
                             }
                             return "Unknown";
                         });

}  // namespace
}  // namespace vorex::highwayhash
