#include <algorithm>
#include <utility>

#include "base/scope_guard.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// Shards up to this size are short reads on a local drive (with the digest
// check); bigger ones are read side by side.
constexpr int64_t kShortShardRead = 64 * 1024;

// Reads one block's shards at a time: the data shards first, and one more
// shard, in slot order, for every slot that is absent or fails.
struct parallelReader {
    ShardReaders& readers;
    int dataBlocks;
    int64_t offset;
    int64_t shardSize;
    int64_t shardFileSize;
    // Two sets of per-slot buffers, borrowed on first use and reused: a block
    // is read into one set while the block before is still in the other.
    std::vector<std::vector<uint8_t>> bufs[2];

    ~parallelReader() {
        for (auto& set : bufs)
            for (auto& b : set) shardBuffers().Put(std::move(b));
    }

    bool canDecode(const ShardList& shards) const {
        int n = int(std::count_if(shards.begin(), shards.end(), [](const auto& s) { return !s.empty(); }));
        return n >= dataBlocks;
    }

    // Reads the next block's shards into buffer set `set` (0 or 1).
    Result<ShardList> Read(int set) {
        if (offset + shardSize > shardFileSize) shardSize = shardFileSize - offset;
        auto& buf = bufs[set];
        if (buf.size() != readers.size()) buf.resize(readers.size());

        ShardList result(readers.size());
        FirstException thrown;
        std::vector<size_t> round;
        size_t next = 0;
        // Rounds of reads side by side on this thread and the pool (goEach, so
        // a small block costs no hand-off): first the data shards' count, then
        // one more slot for every read that failed.
        while (!canDecode(result)) {
            const int have =
                int(std::count_if(result.begin(), result.end(), [](const auto& s) { return !s.empty(); }));
            round.clear();
            for (; next < readers.size() && int(round.size()) < dataBlocks - have; next++) {
                // An absent drive is passed over for the next slot.
                if (readers[next]) round.push_back(next);
            }
            if (round.empty()) break;
            // A small shard of a local drive is a short read.
            const bool shortCalls =
                shardSize <= kShortShardRead &&
                std::all_of(round.begin(), round.end(), [&](size_t i) { return readers[i]->IsLocal(); });
            goEach(
                round.size(),
                [&](size_t k) {
                    const size_t i = round[k];
                    auto& reader = readers[i];
                    bool ok = false;
                    try {
                        auto& b = buf[i];
                        growShardBuffer(b, size_t(shardSize));
                        std::span<uint8_t> block(b.data(), size_t(shardSize));
                        auto r = reader->ReadAt(block, offset);
                        if (!r.err && r.n == block.size()) {
                            result[i] = block;
                            ok = true;
                        }
                    } catch (...) {
                        thrown.Capture();
                    }
                    if (!ok) reader.reset();  // this drive is skipped for the rest of the stream
                },
                shortCalls ? TaskPool::kShortCallsInline : Duration::zero());
        }
        thrown.Rethrow();
        if (canDecode(result)) {
            offset += shardSize;
            return result;
        }
        return errReadQuorum;
    }
};

}  // namespace

Error Erasure::Decode(const Context& ctx, io::Writer& dst, ShardReaders& readers, int64_t offset, int64_t length,
                      int64_t totalLength) const {
    if (offset < 0 || length < 0 || offset > totalLength || length > totalLength - offset) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }
    if (length == 0) return {};
    if (readers.size() != size_t(dataBlocks + parityBlocks)) {
        logger::LogIf(ctx, errInvalidArguments);
        return errInvalidArguments;
    }

    parallelReader reader{readers, dataBlocks, (offset / blockSize) * ShardSize(), ShardSize(),
                          ShardFileSize(totalLength), {}};
    const int64_t startBlock = offset / blockSize;
    const int64_t endBlock = (offset + length) / blockSize;
    // The part of block `block` that the range covers.
    auto blockPart = [&](int64_t block) -> std::pair<int64_t, int64_t> {
        if (startBlock == endBlock) return {offset % blockSize, length};
        if (block == startBlock) return {offset % blockSize, blockSize - offset % blockSize};
        if (block == endBlock) return {0, (offset + length) % blockSize};
        return {0, blockSize};
    };

    int64_t bytesWritten = 0;
    int set = 0;
    Result<ShardList> shards = reader.Read(set);
    for (int64_t block = startBlock; block <= endBlock; block++) {
        const auto [blockOffset, blockLength] = blockPart(block);
        if (blockLength == 0) break;
        if (!shards.ok()) return shards.err();

        // The next block's shards are read on a task while this one is
        // rebuilt and written here, into the other buffer set.
        const bool more = block < endBlock && blockPart(block + 1).second > 0;
        Result<ShardList> ahead = ShardList{};
        FirstException thrown;
        WaitGroup wg;
        // The task uses this frame: it is not left, on any way out, before the task ends.
        auto waitRead = makeScopeGuard([&] { wg.Wait(); });
        if (more) {
            wg.Go([&] {
                try {
                    ahead = reader.Read(set ^ 1);
                } catch (...) {
                    thrown.Capture();
                    ahead = errUnexpected;
                }
            });
        }
        // Slots that gave nothing this block have free buffers to rebuild into.
        if (auto err = DecodeDataBlocks(*shards, reader.bufs[set])) {
            logger::LogIf(ctx, err);
            return err;
        }
        auto w = writeDataBlocks(ctx, dst, *shards, dataBlocks, blockOffset, blockLength);
        if (w.err) return w.err;
        bytesWritten += w.n;
        waitRead.Dismiss();
        wg.Wait();
        thrown.Rethrow();
        shards = std::move(ahead);
        set ^= 1;
    }
    if (bytesWritten != length) {
        logger::LogIf(ctx, errLessData);
        return errLessData;
    }
    return {};
}

}  // namespace vorex
