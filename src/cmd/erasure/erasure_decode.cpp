#include <algorithm>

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
    // Per slot, borrowed on first use and reused: a copying reader's block,
    // or a lost data shard rebuilt.
    std::vector<std::vector<uint8_t>> buf;

    ~parallelReader() {
        for (auto& b : buf) shardBuffers().Put(std::move(b));
    }

    bool canDecode(const ShardList& shards) const {
        int n = int(std::count_if(shards.begin(), shards.end(), [](const auto& s) { return !s.empty(); }));
        return n >= dataBlocks;
    }

    Result<ShardList> Read() {
        if (offset + shardSize > shardFileSize) shardSize = shardFileSize - offset;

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
                        // A reader that holds the block lends it; others fill buf[i].
                        auto r = reader->ReadBlockAt(size_t(shardSize), offset, buf[i]);
                        if (!r.err && r.bytes.size() == size_t(shardSize)) {
                            result[i] = r.bytes;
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

    parallelReader reader{readers,  dataBlocks, (offset / blockSize) * ShardSize(), ShardSize(),
                          ShardFileSize(totalLength), std::vector<std::vector<uint8_t>>(readers.size())};
    const int64_t startBlock = offset / blockSize;
    const int64_t endBlock = (offset + length) / blockSize;

    int64_t bytesWritten = 0;
    for (int64_t block = startBlock; block <= endBlock; block++) {
        int64_t blockOffset, blockLength;
        if (startBlock == endBlock) {
            blockOffset = offset % blockSize;
            blockLength = length;
        } else if (block == startBlock) {
            blockOffset = offset % blockSize;
            blockLength = blockSize - blockOffset;
        } else if (block == endBlock) {
            blockOffset = 0;
            blockLength = (offset + length) % blockSize;
        } else {
            blockOffset = 0;
            blockLength = blockSize;
        }
        if (blockLength == 0) break;

        auto shards = reader.Read();
        if (!shards.ok()) return shards.err();
        // Slots that gave nothing this block have free buffers to rebuild into.
        if (auto err = DecodeDataBlocks(*shards, reader.buf)) {
            logger::LogIf(ctx, err);
            return err;
        }
        auto w = writeDataBlocks(ctx, dst, *shards, dataBlocks, blockOffset, blockLength);
        if (w.err) return w.err;
        bytesWritten += w.n;
    }
    if (bytesWritten != length) {
        logger::LogIf(ctx, errLessData);
        return errLessData;
    }
    return {};
}

}  // namespace vorex
