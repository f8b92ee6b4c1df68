// The bytes of the shard files, pinned against the code worked out here from
// the encoding matrix and field arithmetic alone: however the coder splits,
// pads, borrows buffers or shares the work, every shard file and every decode
// stays what the stored format says.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/erasure_test_util.h"
#include "cmd/erasure/reed_solomon.h"

namespace vorex {
namespace shardbytes_test {

using testing::CollectWriter;
using testing::MemShardSet;
using testing::randomBytes;

constexpr int64_t MiB = 1048576;

// Products in GF(2^8) reduced by 0x11d, by shift and add.
const std::array<std::array<uint8_t, 256>, 256>& products() {
    static const auto t = [] {
        std::array<std::array<uint8_t, 256>, 256> out{};
        for (unsigned a = 0; a < 256; a++)
            for (unsigned b = 0; b < 256; b++) {
                unsigned r = 0, x = a;
                for (int i = 0; i < 8; i++) {
                    if (b & (1u << i)) r ^= x;
                    x <<= 1;
                    if (x & 0x100) x ^= 0x11d;
                }
                out[a][b] = uint8_t(r);
            }
        return out;
    }();
    return t;
}

// The shard files of `data`: each block cut into `d` shards of ceil(n / d)
// bytes, zero-padded, and the parity rows of the matrix applied byte by byte.
std::vector<std::vector<uint8_t>> expectedFiles(const Erasure& e, const std::vector<uint8_t>& data) {
    const int d = e.dataBlocks, p = e.parityBlocks;
    const auto& m = (*ReedSolomon::New(d, p))->Matrix();
    const auto& mul = products();
    std::vector<std::vector<uint8_t>> files(size_t(d + p));
    for (size_t off = 0; off < data.size(); off += size_t(e.blockSize)) {
        const size_t n = std::min(size_t(e.blockSize), data.size() - off);
        const size_t size = (n + size_t(d) - 1) / size_t(d);
        std::vector<std::vector<uint8_t>> shards(size_t(d + p), std::vector<uint8_t>(size, 0));
        for (size_t i = 0; i < n; i++) shards[i / size][i % size] = data[off + i];
        for (int r = 0; r < p; r++)
            for (int c = 0; c < d; c++) {
                const auto& row = mul[m[size_t((d + r) * d + c)]];
                const auto& in = shards[size_t(c)];
                auto& out = shards[size_t(d + r)];
                for (size_t i = 0; i < size; i++) out[i] ^= row[in[i]];
            }
        for (size_t k = 0; k < shards.size(); k++) files[k].insert(files[k].end(), shards[k].begin(), shards[k].end());
    }
    return files;
}

// Leaves buffers full of 0xa5 in the pool, so that a coder relying on fresh
// zeroed memory for its padding would write them.
void soilThePool() {
    for (size_t n : {size_t(100), size_t(4096), size_t(MiB), size_t(3 * MiB), size_t(10 * MiB)})
        shardBuffers().Put(std::vector<uint8_t>(n, 0xa5));
}

struct Case {
    int data, parity;
    int64_t blockSize;
    std::vector<int64_t> sizes;
};

TEST(ErasureShardBytes, EncodeWritesTheCodeOfEachPaddedBlock) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const Case cases[] = {
        {4, 2, erasureBlockSize, {0, 1, 3, 5, 4097, 10 * MiB - 3, 10 * MiB, 10 * MiB + 1, 23 * MiB + 7}},
        {8, 4, erasureBlockSize, {1, 7, 9, 10 * MiB + 13, 21 * MiB - 1}},
        {5, 3, erasureBlockSize, {4, 6, 10 * MiB, 12 * MiB + 3}},
        {3, 1, 1000, {1, 999, 1000, 1001, 2999, 5003}},
        {16, 16, erasureBlockSize, {15, 17, 11 * MiB + 1}},
    };
    for (const auto& c : cases) {
        auto e = *NewErasure(Context::Background(), c.data, c.parity, c.blockSize);
        for (int64_t size : c.sizes) {
            SCOPED_TRACE(::testing::Message() << c.data << "+" << c.parity << " block " << c.blockSize << " size "
                                              << size);
            soilThePool();
            auto data = randomBytes(size_t(size), rng);
            MemShardSet set(size_t(c.data + c.parity));
            ShardWriters w = set.Writers();
            std::vector<uint8_t> buf(size_t(std::max<int64_t>(1, std::min(size, c.blockSize))), 0x5a);
            io::BytesReader src(data);
            auto r = e.Encode(Context::Background(), src, w, buf, c.data + c.parity);
            ASSERT_FALSE(r.err) << r.err.Message();
            ASSERT_EQ(r.total, size);
            auto want = expectedFiles(e, data);
            for (size_t k = 0; k < want.size(); k++) ASSERT_TRUE(set.files[k]->data == want[k]) << "shard file " << k;

            // The same blocks through EncodeData, one at a time.
            for (size_t off = 0, at = 0; off < data.size(); off += size_t(c.blockSize)) {
                const size_t n = std::min(size_t(c.blockSize), data.size() - off);
                auto shards = e.EncodeData(Context::Background(), std::span<const uint8_t>(data).subspan(off, n));
                ASSERT_TRUE(shards.ok());
                const size_t len = (*shards)[0].size();
                for (size_t k = 0; k < want.size(); k++)
                    ASSERT_TRUE(std::equal((*shards)[k].begin(), (*shards)[k].end(), want[k].begin() + ptrdiff_t(at)))
                        << "block at " << off << " shard " << k;
                at += len;
            }

            // Every data shard file but the last one or two lost: the object comes back whole.
            for (size_t lost : {size_t(1), size_t(std::min(c.parity, 2))}) {
                soilThePool();
                ShardReaders readers = set.Readers();
                for (size_t k = 0; k < lost; k++) readers[k] = nullptr;
                CollectWriter out;
                ASSERT_FALSE(e.Decode(Context::Background(), out, readers, 0, size, size));
                ASSERT_TRUE(out.data == data) << lost << " data shards lost";
            }
        }
    }
}

// Rebuilding lost data shards of one block gives the bytes that were lost,
// for shard lengths on both sides of where the coder starts sharing work.
TEST(ErasureShardBytes, DecodeDataBlocksRebuildsTheLostBytes) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto e = *NewErasure(Context::Background(), 6, 3, erasureBlockSize);
    for (int64_t size : {int64_t(1), int64_t(6 * 64 + 5), int64_t(MiB), int64_t(10 * MiB - 1), int64_t(10 * MiB)}) {
        SCOPED_TRACE(::testing::Message() << "size " << size);
        auto data = randomBytes(size_t(size), rng);
        auto want = expectedFiles(e, data);
        for (auto lost : {std::vector<size_t>{0}, std::vector<size_t>{1, 4}, std::vector<size_t>{0, 2, 5},
                          std::vector<size_t>{3, 7, 8}}) {
            soilThePool();
            auto copy = want;
            ShardList shards;
            for (auto& s : copy) shards.emplace_back(s);
            for (size_t k : lost) shards[k] = {};
            std::vector<std::vector<uint8_t>> store;
            ASSERT_FALSE(e.DecodeDataBlocks(shards, store));
            for (size_t k = 0; k < 6; k++)
                ASSERT_TRUE(std::equal(shards[k].begin(), shards[k].end(), want[k].begin(), want[k].end()))
                    << "data shard " << k;
        }
    }
}

}  // namespace shardbytes_test
}  // namespace vorex
