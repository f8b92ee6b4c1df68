// Erasure: the erasure coder of one erasure set.
//
// Objects are cut into blocks of `blockSize` bytes (erasureBlockSize for
// everything this system writes); each block becomes `dataBlocks` data shards
// and `parityBlocks` parity shards, and shard i of every block goes to shard
// writer i. Any `dataBlocks` intact shards of a block give it back. The shard
// writers and readers are the bitrot-protected shard files (bitrot.h); a
// failing one is dropped for the rest of the call and its slot in the
// caller's list is emptied, which the caller reads afterwards to mark that
// drive offline.
//
// Thread safety: an Erasure is a value whose coder is immutable; copies may be
// used from any number of tasks at once. Encode, Decode and Heal run in the
// caller's task and fan out one task per drive slot per block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cmd/erasure/bitrot.h"

namespace vorex {

class ReedSolomon;

// The erasure block of everything the system writes: 10 MiB.
inline constexpr int64_t erasureBlockSize = 10485760;

// The label of the code that xl.json records for every object.
inline constexpr std::string_view erasureAlgorithm = "orbitwise/reedsolomon/vandermonde";

// The ceiling of n / d for every sign of n; 0 when d is 0.
constexpr int64_t ceilFrac(int64_t n, int64_t d) {
    if (d == 0) return 0;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    int64_t q = n / d;
    if (n > 0 && n % d != 0) q++;
    return q;
}

// The per-slot lists that Encode, Decode and Heal take. A slot is empty for
// an absent drive and is emptied when its writer or reader fails.
using ShardWriters = std::vector<std::shared_ptr<BitrotWriter>>;
using ShardReaders = std::vector<std::shared_ptr<BitrotReader>>;

// The shards of one block, data shards first. An empty span is an absent
// shard. The bytes are only read: they may lie in a shard reader's memory.
using ShardList = std::vector<std::span<const uint8_t>>;

struct [[nodiscard]] EncodeResult {
    int64_t total = 0;  // bytes consumed from the source
    Error err;
};

struct [[nodiscard]] WriteDataResult {
    int64_t n = 0;
    Error err;
};

class Erasure {
public:
    Erasure() = default;

    int64_t ShardSize() const;
    // The size of one shard file without checksums; 0 for 0, -1 for -1.
    int64_t ShardFileSize(int64_t totalLength) const;
    // The end offset in a shard file that a read of [start, start+length)
    // needs: the end of the shard of the block holding the byte after the
    // range, capped at the file's end.
    int64_t ShardFileTillOffset(int64_t startOffset, int64_t length, int64_t totalLength) const;

    // The data+parity shards of one block, each ceil(n / dataBlocks) bytes
    // (the block zero-padded). A block of 0 bytes gives empty shards.
    Result<std::vector<std::vector<uint8_t>>> EncodeData(const Context& ctx, std::span<const uint8_t> block) const;

    // Reads the source block by block (`buf.size()` bytes a block, at least
    // one byte) and writes each block's shards through `writers`, of which at
    // least `quorum` must take every block. An empty source still writes one
    // empty shard to every writer. Returns the bytes consumed; on any error
    // the total is 0. Errors: the source's read error, errWriteQuorum or the
    // drive error shared by a quorum of writers.
    EncodeResult Encode(const Context& ctx, io::Reader& src, ShardWriters& writers, std::span<uint8_t> buf,
                        int quorum) const;

    // Rebuilds the absent data shards of one block from any dataBlocks
    // present shards; parity shards stay absent. The rebuilt shards are
    // stored in `store[i]` (grown when too small) and shards[i] points there.
    // errTooFewShards when fewer than dataBlocks shards are present.
    Error DecodeDataBlocks(ShardList& shards, std::vector<std::vector<uint8_t>>& store) const;

    // Writes bytes [offset, offset+length) of an object of totalLength bytes
    // to `dst`, reading the data shards first and a parity shard only for
    // each data shard that is absent or fails. Errors: errInvalidArguments,
    // errReadQuorum, errLessData, the coder's or the destination's error.
    Error Decode(const Context& ctx, io::Writer& dst, ShardReaders& readers, int64_t offset, int64_t length,
                 int64_t totalLength) const;

    // Rebuilds the shard files of the present `writers` (the stale drives)
    // from `readers` (the good drives) for an object of `size` bytes. Succeeds
    // when at least one writer took every block.
    Error Heal(const Context& ctx, ShardReaders& readers, ShardWriters& writers, int64_t size) const;

    int dataBlocks = 0;
    int parityBlocks = 0;
    int64_t blockSize = 0;

private:
    friend Result<Erasure> NewErasure(const Context&, int, int, int64_t);
    friend struct ErasureTestPeer;
    std::shared_ptr<const ReedSolomon> encoder;
};

// The coder for the counts; the coder's refusal (errInvalidShardCount,
// errMaxShardCount) is logged and returned.
Result<Erasure> NewErasure(const Context& ctx, int dataBlocks, int parityBlocks, int64_t blockSize);

// Copies bytes [offset, offset+length) of the concatenated data shards to
// `dst` (zero padding is never written). Errors: errUnexpected (negative
// offset or length), errTooFewShards, errShortData, the destination's error.
WriteDataResult writeDataBlocks(const Context& ctx, io::Writer& dst, const ShardList& shards, int dataBlocks,
                                int64_t offset, int64_t length);

// The sum of the lengths of the first dataBlocks shards.
int64_t getDataBlockLen(const ShardList& shards, int dataBlocks);

}  // namespace vorex
