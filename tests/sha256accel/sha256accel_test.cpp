// Accelerated SHA-256 against OpenSSL, under every block routine this
// processor can run, plus the processor detection on made-up processors.
#include "sha256accel/sha256accel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sha256accel/internal.h"

namespace vorex::sha256accel {
namespace {

using Digest = std::array<uint8_t, 32>;

// Digest by OpenSSL in one call, as the independent answer to compare with. EVP_Digest returns 1
// on success; the length it puts in n is 32 for SHA-256 and is not needed.
Digest reference(std::span<const uint8_t> data) {
    Digest d;
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr), 1);
    return d;
}

// Copies no more than both sides hold, so a Sum of the wrong size fails the check without reading
// or writing out of bounds.
Digest toDigest(const std::vector<uint8_t>& v) {
    Digest d{};
    EXPECT_EQ(v.size(), d.size());
    std::memcpy(d.data(), v.data(), std::min(v.size(), d.size()));
    return d;
}

// The C++ standard fixes the output of mt19937 for a given seed, so a failure can be repeated with
// the same bytes. Only the low byte of each draw is kept.
std::vector<uint8_t> testData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// ---- processor detection -------------------------------------------------

struct FakeCpu {
    uint32_t maxLeaf;
    uint32_t leaf1ecx;
    uint32_t leaf7ebx;
    uint32_t xcr0;
};
// Global because fakeCpuid and fakeXgetbv receive only a number and no context; a test must set it
// before calling detectFeatures.
FakeCpu fake;
cpuidResult fakeCpuid(uint32_t leaf) {
    if (leaf == 0) return {fake.maxLeaf, 0, 0, 0};
    if (leaf == 1) return {0, 0, fake.leaf1ecx, 0};
    // Answers leaf 7 even when maxLeaf is 1, so a detector that skipped the maxLeaf check would
    // choose by bits it must ignore, and the test would notice.
    if (leaf == 7) return {0, fake.leaf7ebx, 0, 0};
    return {};
}
xgetbvResult fakeXgetbv(uint32_t) {
    return {fake.xcr0, 0};
}

constexpr uint32_t SSSE3 = 1u << 9, SSE41 = 1u << 19, XSAVE = 1u << 26, OSXSAVE = 1u << 27, AVX = 1u << 28;
constexpr uint32_t BMI1 = 1u << 3, AVX2 = 1u << 5, BMI2 = 1u << 8, SHA = 1u << 29;
constexpr uint32_t XCR_SSE = 1u << 1, XCR_AVX = 1u << 2;
constexpr uint32_t allLeaf1 = SSSE3 | SSE41 | XSAVE | OSXSAVE | AVX;

// The cases take features away and expect the best routine left, in the order SHA, AVX2, AVX,
// SSSE3, generic. SHA also needs SSE4.1, and AVX2 needs both BMI1 and BMI2: without BMI2 the
// choice drops to AVX. With maxLeaf 1 the leaf 7 bits do not count, which also gives AVX.
TEST(Sha256Accel, ChoiceOnMadeUpProcessors) {
    using enum blockfuncType;
    struct Case {
        const char* name;
        FakeCpu cpu;
        blockfuncType want;
    } cases[] = {
        {"everything", {7, allLeaf1, SHA | AVX2 | BMI1 | BMI2, XCR_SSE | XCR_AVX}, blockfuncSha},
        {"SHA without SSE4.1",
         {7, allLeaf1 & ~SSE41, SHA | AVX2 | BMI1 | BMI2, XCR_SSE | XCR_AVX},
         blockfuncAvx2},
        {"AVX2 and BMI", {7, allLeaf1, AVX2 | BMI1 | BMI2, XCR_SSE | XCR_AVX}, blockfuncAvx2},
        {"AVX2 without BMI2", {7, allLeaf1, AVX2 | BMI1, XCR_SSE | XCR_AVX}, blockfuncAvx},
        {"AVX2 without BMI1", {7, allLeaf1, AVX2 | BMI2, XCR_SSE | XCR_AVX}, blockfuncAvx},
        {"no AVX state in XCR0", {7, allLeaf1, AVX2 | BMI1 | BMI2, XCR_SSE}, blockfuncSsse},
        {"no XSAVE", {7, allLeaf1 & ~XSAVE, AVX2 | BMI1 | BMI2, XCR_SSE | XCR_AVX}, blockfuncSsse},
        {"no OSXSAVE", {7, allLeaf1 & ~OSXSAVE, AVX2 | BMI1 | BMI2, XCR_SSE | XCR_AVX}, blockfuncSsse},
        {"no SSE state in XCR0", {7, allLeaf1, SHA, XCR_AVX}, blockfuncAvx},
        {"leaf 7 missing", {1, allLeaf1, SHA | AVX2 | BMI1 | BMI2, XCR_SSE | XCR_AVX}, blockfuncAvx},
        {"SSSE3 only", {7, SSSE3, 0, 0}, blockfuncSsse},
        {"nothing", {7, 0, 0, 0}, blockfuncGeneric},
        {"leaf 1 missing", {0, allLeaf1, SHA, XCR_SSE | XCR_AVX}, blockfuncGeneric},
    };
    for (const auto& c : cases) {
        fake = c.cpu;
        EXPECT_EQ(chooseBlockfunc(detectFeatures(fakeCpuid, fakeXgetbv)), c.want) << c.name;
    }
}

TEST(Sha256Accel, ProcessorChoiceAndNew) {
    EXPECT_EQ(blockChoice(), chooseBlockfunc(processorFeatures()));
    EXPECT_TRUE(blockfuncSupported(blockChoice()));
    auto h = New();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Size(), 32u);
    EXPECT_EQ(h->BlockSize(), 64u);
    // 3000 bytes are 46 full blocks and 56 bytes over. Padding takes at least 9 bytes, a marker
    // and an 8-byte length, so 56 + 9 = 65 spills into a second block.
    auto data = testData(3000, 5);
    h->Write(data);
    EXPECT_EQ(toDigest(h->Sum()), reference(data));
    EXPECT_EQ(Sum256(data), reference(data));
}

TEST(Sha256Accel, PublishedVectors) {
    struct Case {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // These digests are fixed text and do not depend on OpenSSL. A million bytes are exactly 15625
    // blocks, so there the padding fills a block of its own.
    for (const auto& c : cases) {
        EXPECT_EQ(HexEncode(Sum256(c.in)), c.hex);
        auto h = New();
        h->Write(c.in);
        EXPECT_EQ(HexEncode(h->Sum()), c.hex);
    }
}

TEST(Sha256Accel, UsableAsHMACHash) {
    const std::string key(100, 'k');  // longer than a block: hashed first
    const std::string msg = "what is signed";
    // HMAC runs an inner and an outer hash, so it takes a factory instead of one hasher; the
    // result must equal the one-shot HMACSHA256.
    auto mac = NewHMAC(HasherFactory([] { return New(); }), AsBytes(key));
    mac->Write(msg);
    auto want = HMACSHA256(key, msg);
    EXPECT_EQ(mac->Sum(), std::vector<uint8_t>(want.begin(), want.end()));
}

// ---- every routine -------------------------------------------------------

struct Routine {
    const char* name;
    blockfuncType type;
    // When set, block() ignores type and takes blockShaEmulated, which SetUp lets run with SSSE3
    // and SSE4.1 but without asking for the SHA instructions.
    bool emulated;
};

void PrintTo(const Routine& r, std::ostream* os) { *os << r.name; }

class Sha256Routine : public testing::TestWithParam<Routine> {
  protected:
    // Skipping here keeps the test body from running, so a routine is not entered on a processor
    // that lacks its instructions, which would end the process.
    void SetUp() override {
        const Routine& r = GetParam();
        if (r.emulated) {
            if (!blockfuncSupported(blockfuncType::blockfuncSsse) || !processorFeatures().sse41)
                GTEST_SKIP() << "needs SSSE3 and SSE4.1";
        } else if (!blockfuncSupported(r.type)) {
            GTEST_SKIP() << "processor lacks this routine's instructions";
        }
    }
    blockFunc block() const { return GetParam().emulated ? blockShaEmulated : blockFor(GetParam().type); }
    std::unique_ptr<Hasher> make() const { return newDigest(block()); }
};

constexpr uint32_t seed = 20240611;
constexpr size_t maxSmall = 1024;
constexpr size_t oneMiB = 1 << 20;

TEST_P(Sha256Routine, OneWriteAllLengths) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto data = testData(oneMiB, seed);
    auto h = make();
    // Lengths 0 to 1024 meet each tail length from 0 to 63 at least 16 times. One hasher serves
    // them all, so Reset must clear the previous message fully.
    for (size_t n = 0; n <= maxSmall; n++) {
        h->Reset();
        h->Write(std::span(data).first(n));
        ASSERT_EQ(toDigest(h->Sum()), reference(std::span(data).first(n))) << "length " << n;
    }
    h->Reset();
    h->Write(data);
    EXPECT_EQ(toDigest(h->Sum()), reference(data)) << "1 MiB";
}

TEST_P(Sha256Routine, EveryTwoPieceSplit) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto data = testData(maxSmall, seed);
    auto h = make();
    for (size_t n = 0; n <= maxSmall; n++) {
        auto msg = std::span(data).first(n);
        const Digest want = reference(msg);
        // Cuts at 0 and n write an empty piece, which must change nothing. All lengths together
        // give 525825 splits, so the reference is computed once per length.
        for (size_t cut = 0; cut <= n; cut++) {
            h->Reset();
            h->Write(msg.first(cut));
            h->Write(msg.subspan(cut));
            ASSERT_EQ(toDigest(h->Sum()), want) << "length " << n << " cut " << cut;
        }
    }
}

TEST_P(Sha256Routine, FixedPieceSizes) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto data = testData(oneMiB, seed);
    auto h = make();
    // Pieces around 64 and 128 end one byte short of a block edge, on it or one byte past it,
    // which moves the point where buffered bytes meet new ones.
    for (size_t piece : {1, 3, 31, 32, 33, 55, 56, 63, 64, 65, 127, 128, 129, 4096}) {
        for (size_t n = 0; n <= maxSmall; n++) {
            auto msg = std::span(data).first(n);
            h->Reset();
            // The last piece is cut to what is left: 100 bytes in pieces of 33 go as 33, 33, 33
            // and 1.
            for (size_t off = 0; off < n; off += piece) h->Write(msg.subspan(off, std::min(piece, n - off)));
            ASSERT_EQ(toDigest(h->Sum()), reference(msg)) << "length " << n << " piece " << piece;
        }
        h->Reset();
        for (size_t off = 0; off < data.size(); off += piece)
            h->Write(std::span(data).subspan(off, std::min(piece, data.size() - off)));
        EXPECT_EQ(toDigest(h->Sum()), reference(data)) << "1 MiB, piece " << piece;
    }
}

// Odd and even block counts straight into the routine, which pairs blocks
// in its AVX2 form.
TEST_P(Sha256Routine, BlockCountsMatchPortable) {
    auto data = testData(64 * 9, seed);
    for (size_t blocks = 1; blocks <= 9; blocks++) {
        // Both states start from the same values and are compared raw, without padding, so a
        // difference comes from the block routine alone. The length is passed in bytes: 3 blocks
        // are 192.
        std::array<uint32_t, 8> want = initialState, got = initialState;
        blockGeneric(want.data(), data.data(), 64 * blocks);
        block()(got.data(), data.data(), 64 * blocks);
        EXPECT_EQ(got, want) << blocks << " blocks";
    }
}

TEST_P(Sha256Routine, SumMidwayResetAndClone) {
    auto data = testData(300, seed);
    auto h = make();
    h->Write(std::span(data).first(100));
    // Sum must leave the running state alone: a second call gives the same digest, and later
    // writes still continue the message.
    auto mid = h->Sum();
    EXPECT_EQ(h->Sum(), mid);
    EXPECT_EQ(toDigest(mid), reference(std::span(data).first(100)));
    // 100 bytes are one full block and 36 bytes over. The copy must hold its own state and pending
    // bytes, or the next 200 bytes written to h would show in it.
    auto copy = h->Clone();
    h->Write(std::span(data).subspan(100));
    EXPECT_EQ(toDigest(h->Sum()), reference(data));
    EXPECT_EQ(copy->Sum(), mid);
    h->Reset();
    EXPECT_EQ(toDigest(h->Sum()), reference({}));
}

INSTANTIATE_TEST_SUITE_P(Routines, Sha256Routine,
                         testing::Values(Routine{"Generic", blockfuncType::blockfuncGeneric, false},
                                         Routine{"Ssse", blockfuncType::blockfuncSsse, false},
                                         Routine{"Avx", blockfuncType::blockfuncAvx, false},
                                         Routine{"Avx2", blockfuncType::blockfuncAvx2, false},
                                         Routine{"Sha", blockfuncType::blockfuncSha, false},
                                         Routine{"ShaEmulated", blockfuncType::blockfuncSha, true}),
                         [](const testing::TestParamInfo<Routine>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorex::sha256accel
