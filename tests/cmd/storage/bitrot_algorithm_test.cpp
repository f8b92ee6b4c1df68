/*
 * Checks the table that ties each bitrot algorithm to its stored number, name and digest size, and
 * then the digests themselves. Case tables drive the known algorithms through the name lookup,
 * String, Available, DigestSize and New. An unknown name gives zero, whereas an unknown value
 * makes New and String throw CriticalError.
 */
#include "cmd/storage/bitrot_algorithm.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/hash.h"

namespace vorex {
namespace {

TEST(BitrotAlgorithm, Table) {
    struct Case {
        BitrotAlgorithm algo;
        uint32_t value;
        const char* name;
        size_t size;
    } cases[] = {
        {BitrotSHA256, 1, "sha256", 32},
        {BitrotHighwayHash256, 2, "highwayhash256", 32},
        {BitrotHighwayHash256S, 3, "highwayhash256S", 32},
        {BitrotBLAKE2b512, 4, "blake2b", 64},
    };
    for (const auto& c : cases) {
        // The numbers are written out in the table instead of being taken from the constants, so
        // renumbering them fails here.
        EXPECT_EQ(uint32_t(c.algo), c.value);
        EXPECT_EQ(String(c.algo), c.name);
        EXPECT_EQ(BitrotAlgorithmFromString(c.name), c.algo);
        EXPECT_TRUE(Available(c.algo));
        EXPECT_EQ(DigestSize(c.algo), c.size);
        auto h = New(c.algo);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->Size(), c.size) << c.name;
    }
    EXPECT_EQ(defaultBitrotAlgorithm, BitrotHighwayHash256S);
}

TEST(BitrotAlgorithm, UnknownNamesGiveZero) {
    // The lookup is exact: a change of case, a leading space or a longer form is not matched, so
    // "highwayhash256s" does not find "highwayhash256S".
    for (const char* name : {"", "HighwayHash256", "SHA256", "blake2b512", "highwayhash256s", " sha256"})
        EXPECT_EQ(BitrotAlgorithmFromString(name), BitrotAlgorithm{0}) << name;
}

TEST(BitrotAlgorithm, UnknownValuesAbortTheRequest) {
    // 0 and 5 lie just outside the valid 1 to 4. 0 is also what a failed name lookup gives, so
    // using such a result for hashing throws.
    for (uint32_t v : {0u, 5u, 0xffffffffu}) {
        const BitrotAlgorithm a{v};
        EXPECT_FALSE(Available(a));
        try {
            (void)New(a);
            ADD_FAILURE() << "New accepted " << v;
        } catch (const CriticalError& e) {
            EXPECT_STREQ(e.what(), "Unsupported bitrot algorithm");
        }
        EXPECT_THROW((void)String(a), CriticalError);
    }
}

// The digests are part of the stored format: shards written by any version
// must verify under every later one.
TEST(BitrotAlgorithm, DigestsAreFixed) {
    const std::string data = "The quick brown fox jumps over the lazy dog";
    struct Case {
        BitrotAlgorithm algo;
        const char* hex;
    } cases[] = {
        {BitrotSHA256, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
        {BitrotHighwayHash256, "66af0fb40a69aaa89fb8ac591c54b127cd63e6fb59d0de8a9466804eb937275e"},
        {BitrotHighwayHash256S, "66af0fb40a69aaa89fb8ac591c54b127cd63e6fb59d0de8a9466804eb937275e"},
        {BitrotBLAKE2b512,
         "a8add4bdddfd93e4877d2746e62817b116364a1fa7bc148d95090bc7333b3673f82401cf7aa2e4cb1ecd90296e3f14cb541"
         "3f8ed77be7"
         "3045b13914cdcd6a918"},
    };
    for (const auto& c : cases) {
        auto h = New(c.algo);
        h->Write(data);
        EXPECT_EQ(HexEncode(h->Sum()), c.hex) << String(c.algo);
        // Reset must bring back the starting state; otherwise the second digest would cover the
        // text twice.
        h->Reset();
        h->Write(data);
        EXPECT_EQ(HexEncode(h->Sum()), c.hex) << String(c.algo) << " after Reset";
    }
}

}  // namespace
}  // namespace vorex
