// The stored code, checked against field arithmetic written here from its
// definition alone: GF(2^8) over x^8+x^4+x^3+x^2+1, the Vandermonde matrix
// r^c times the inverse of its top square.
#include "cmd/erasure/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace vorex {
namespace {

// Shift-and-add multiplication, reducing by 0x11d.
uint8_t mul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; i++) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        // x holds a times 2^i and must fit in eight bits before the next shift. For example, 0x80
        // doubled is 0x100, which reduces to 0x1d.
        if (x & 0x100) x ^= 0x11d;
    }
    return uint8_t(r);
}

// Tries every non-zero element, since each has exactly one inverse. Zero has none, so it fails the
// test and returns 0.
uint8_t inv(uint8_t a) {
    for (unsigned b = 1; b < 256; b++)
        if (mul(a, uint8_t(b)) == 1) return uint8_t(b);
    ADD_FAILURE() << "no inverse of " << int(a);
    return 0;
}

using Mat = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan elimination on a square matrix. m is taken by value as scratch space: the row steps
// that turn it into the identity are repeated on out, which starts as the identity and ends as the
// inverse.
Mat invert(Mat m) {
    const size_t n = m.size();
    Mat out(n, std::vector<uint8_t>(n, 0));
    for (size_t i = 0; i < n; i++) out[i][i] = 1;
    for (size_t c = 0; c < n; c++) {
        size_t p = c;
        while (p < n && m[p][c] == 0) p++;
        // The function returns a value, so a fatal assertion cannot be used here. The explicit
        // return below keeps the swap from indexing past the last row.
        EXPECT_LT(p, n) << "singular";
        if (p == n) return out;
        std::swap(m[p], m[c]);
        std::swap(out[p], out[c]);
        // Taken before the loop, because the loop overwrites m[c][c] with 1 when k reaches c.
        uint8_t f = inv(m[c][c]);
        for (size_t k = 0; k < n; k++) {
            m[c][k] = mul(m[c][k], f);
            out[c][k] = mul(out[c][k], f);
        }
        for (size_t r = 0; r < n; r++) {
            if (r == c || m[r][c] == 0) continue;
            // Copied for the same reason: m[r][c] becomes 0 during the loop, while the rest of the
            // row still needs the old factor. Subtraction in this field is xor, hence the ^=
            // below.
            uint8_t g = m[r][c];
            for (size_t k = 0; k < n; k++) {
                m[r][k] ^= mul(g, m[c][k]);
                out[r][k] ^= mul(g, out[c][k]);
            }
        }
    }
    return out;
}

// The full encoding matrix of the code, from its definition.
Mat expectedMatrix(int data, int parity) {
    Mat vm(size_t(data + parity), std::vector<uint8_t>(size_t(data)));
    for (int r = 0; r < data + parity; r++) {
        // Starting at 1 and multiplying afterwards makes r^0 equal 1 for row 0 too, so that row is
        // 1, 0, 0 and so on. Row 2 begins 1, 2, 4.
        uint8_t v = 1;
        for (int c = 0; c < data; c++) {
            vm[size_t(r)][size_t(c)] = v;
            v = mul(v, uint8_t(r));
        }
    }
    Mat top(vm.begin(), vm.begin() + data);
    // Multiplying by the inverse of the top square turns the first `data` rows into the identity,
    // so data shards are stored unchanged and only the rows below compute parity.
    Mat ti = invert(top);
    Mat out(vm.size(), std::vector<uint8_t>(size_t(data), 0));
    for (size_t r = 0; r < vm.size(); r++)
        for (int c = 0; c < data; c++)
            for (int k = 0; k < data; k++) out[r][size_t(c)] ^= mul(vm[r][size_t(k)], ti[size_t(k)][size_t(c)]);
    return out;
}

// Compares all 65536 products. Mismatches are counted so that a wrong field gives one failure, not
// thousands.
TEST(ReedSolomonField, LibraryMultiplicationIsTheCodesField) {
    int mismatches = 0;
    for (unsigned a = 0; a < 256; a++)
        for (unsigned b = 0; b < 256; b++)
            if (gf_mul(uint8_t(a), uint8_t(b)) != mul(uint8_t(a), uint8_t(b))) mismatches++;
    EXPECT_EQ(mismatches, 0);
}

struct Counts {
    int data, parity;
};
// Includes the smallest code, one with more parity than data, and 128+128, whose 256 shards use
// every element of the field as a row number.
const Counts kCounts[] = {{1, 1}, {2, 2}, {4, 2}, {3, 5}, {8, 4}, {8, 8}, {10, 6}, {17, 3}, {128, 128}};

TEST(ReedSolomon, MatrixIsTheSystematicVandermondeCode) {
    for (auto [d, p] : kCounts) {
        SCOPED_TRACE(::testing::Message() << d << "+" << p);
        auto rs = ReedSolomon::New(d, p);
        ASSERT_TRUE(rs.ok());
        Mat want = expectedMatrix(d, p);
        const auto& got = (*rs)->Matrix();
        // The matrix is one flat array, row by row: entry (r, c) is at r * d + c.
        ASSERT_EQ(got.size(), size_t((d + p) * d));
        int diffs = 0;
        for (int r = 0; r < d + p; r++)
            for (int c = 0; c < d; c++) {
                if (got[size_t(r * d + c)] != want[size_t(r)][size_t(c)]) diffs++;
                // Checks the reference matrix itself: its top must be the identity. Together with
                // zero diffs this holds for the library's matrix as well.
                if (r < d) {
                    EXPECT_EQ(want[size_t(r)][size_t(c)], r == c ? 1 : 0);
                }
            }
        EXPECT_EQ(diffs, 0);
    }
}

TEST(ReedSolomon, ParityEqualsTheMatrixRowsTimesTheData) {
    const uint64_t seed = std::random_device{}();
    // The seed differs on each run, so it is added to failure messages to let a failing run be
    // repeated.
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    for (auto [d, p] : kCounts) {
        SCOPED_TRACE(::testing::Message() << d << "+" << p);
        // Lengths on both sides of a 32-byte step, plus 1000, which is not a multiple of 32.
        for (size_t len : {size_t(1), size_t(31), size_t(32), size_t(1000)}) {
            std::vector<std::vector<uint8_t>> data(static_cast<size_t>(d), std::vector<uint8_t>(len));
            for (auto& s : data) std::generate(s.begin(), s.end(), [&] { return uint8_t(rng()); });
            // The 0xee filling shows up if EncodeParity leaves a byte unwritten or adds to the old
            // content instead of replacing it.
            std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(p), std::vector<uint8_t>(len, 0xee));
            std::vector<const uint8_t*> dp;
            std::vector<uint8_t*> pp;
            for (auto& s : data) dp.push_back(s.data());
            for (auto& s : parity) pp.push_back(s.data());
            (*ReedSolomon::New(d, p))->EncodeParity(dp, pp, len);

            Mat m = expectedMatrix(d, p);
            for (int r = 0; r < p; r++)
                for (size_t i = 0; i < len; i++) {
                    uint8_t want = 0;
                    // Byte i of a parity shard depends only on byte i of each data shard.
                    for (int c = 0; c < d; c++) want ^= mul(m[size_t(d + r)][size_t(c)], data[size_t(c)][i]);
                    ASSERT_EQ(parity[size_t(r)][i], want) << "parity " << r << " byte " << i << " len " << len;
                }
        }
    }
}

// Two fixed data shards: the parity of the 2+2 code never changes.
TEST(ReedSolomon, KnownParityOfTwoPlusTwo) {
    // The last pair needs the reduction: 3*0xff is 0x1c and 2*0x80 is 0x1d, so p0 ends in 0x01.
    // The first pair does not: 0x03 ^ 0x20 gives 0x23.
    std::vector<uint8_t> a = {0x01, 0x02, 0x03, 0xff}, b = {0x10, 0x20, 0x30, 0x80};
    std::vector<uint8_t> p0(4), p1(4);
    std::vector<const uint8_t*> dp = {a.data(), b.data()};
    std::vector<uint8_t*> pp = {p0.data(), p1.data()};
    (*ReedSolomon::New(2, 2))->EncodeParity(dp, pp, 4);
    // Rows 2 and 3 of the code: Vandermonde rows (1,2) and (1,3) times the
    // inverse of [[1,0],[1,1]], which is itself: (3,2) and (2,3).
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(p0[i], mul(3, a[i]) ^ mul(2, b[i]));
        EXPECT_EQ(p1[i], mul(2, a[i]) ^ mul(3, b[i]));
    }
}

TEST(ReedSolomon, ReconstructsDataFromAnyDataShards) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    for (auto [d, p] : kCounts) {
        SCOPED_TRACE(::testing::Message() << d << "+" << p);
        auto rs = *ReedSolomon::New(d, p);
        const size_t len = 100, total = size_t(d + p);
        std::vector<std::vector<uint8_t>> shards(total, std::vector<uint8_t>(len));
        for (int i = 0; i < d; i++)
            std::generate(shards[size_t(i)].begin(), shards[size_t(i)].end(), [&] { return uint8_t(rng()); });
        std::vector<const uint8_t*> dp;
        std::vector<uint8_t*> pp;
        for (int i = 0; i < d; i++) dp.push_back(shards[size_t(i)].data());
        for (int i = d; i < d + p; i++) pp.push_back(shards[size_t(i)].data());
        rs->EncodeParity(dp, pp, len);

        for (int trial = 0; trial < 20; trial++) {
            std::vector<size_t> order(total);
            for (size_t i = 0; i < total; i++) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            // Loses 0 to p shards. Taking them from the front of a shuffled order makes them
            // distinct and mixes data with parity.
            const int lose = int(rng() % size_t(p + 1));
            std::vector<bool> present(total, true);
            auto work = shards;
            for (int k = 0; k < lose; k++) {
                present[order[size_t(k)]] = false;
                // Overwrites the lost shards, so that a reconstruction that does nothing cannot
                // pass on the old bytes. `shards` keeps the originals for the comparison.
                std::fill(work[order[size_t(k)]].begin(), work[order[size_t(k)]].end(), 0xaa);
            }
            std::vector<uint8_t*> ptrs;
            for (auto& s : work) ptrs.push_back(s.data());
            ASSERT_FALSE(rs->ReconstructData(ptrs, present, len));
            // Only data shards are compared; the test requires nothing of a lost parity shard.
            for (int i = 0; i < d; i++) ASSERT_EQ(work[size_t(i)], shards[size_t(i)]) << "data shard " << i;

            // One more lost shard than the parity is too many.
            std::vector<bool> tooFew(total, true);
            // The bound is k <= p, so p + 1 shards are missing and d - 1 remain, one fewer than
            // decoding needs.
            for (int k = 0; k <= p; k++) tooFew[order[size_t(k)]] = false;
            EXPECT_EQ(rs->ReconstructData(ptrs, tooFew, len), errTooFewShards);
        }
    }
}

// The limit is on the sum: 200+57 is 257 and refused, while 255+1 and 1+255 are 256 and accepted,
// shown by an empty Error. Zero or negative counts give a different error.
TEST(ReedSolomon, RefusesBadCounts) {
    struct Case {
        int data, parity;
        Error want;
    } cases[] = {
        {0, 1, errInvalidShardCount}, {1, 0, errInvalidShardCount}, {-1, 4, errInvalidShardCount},
        {200, 57, errMaxShardCount},  {255, 1, {}},                  {1, 255, {}},
    };
    for (const auto& c : cases) {
        auto rs = ReedSolomon::New(c.data, c.parity);
        EXPECT_EQ(rs.err(), c.want) << c.data << "+" << c.parity;
    }
}

// Two calls with the same counts must yield the same object. 6+3 and 3+6 have the same total, so
// sharing has to depend on both counts in order.
TEST(ReedSolomon, CodesOfTheSameCountsAreShared) {
    EXPECT_EQ(*ReedSolomon::New(6, 3), *ReedSolomon::New(6, 3));
    EXPECT_NE(*ReedSolomon::New(6, 3), *ReedSolomon::New(3, 6));
}

}  // namespace
}  // namespace vorex
