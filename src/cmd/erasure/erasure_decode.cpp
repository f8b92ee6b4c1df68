#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/chan.h"
#include "base/scope_guard.h"
#include "base/sync.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// Reads one block's shards at a time: the data shards first, and one more
// shard, in slot order, for every slot that is absent or fails.
struct parallelReader {
    ShardReaders& readers;
    int dataBlocks;
    int64_t offset;
    int64_t shardSize;
    int64_t shardFileSize;
    std::vector<std::vector<uint8_t>> buf;  // per slot, borrowed on first use and reused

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
        std::shared_mutex mu;  // guards result
        // Room for one flag from every reader and the first dataBlocks, so no task blocks on it.
        Chan<bool> trigger(std::max(readers.size(), size_t(dataBlocks)) + size_t(dataBlocks));
        for (int i = 0; i < dataBlocks; i++) trigger.TrySend(true);

        FirstException thrown;
        WaitGroup wg;
        // The tasks use this frame: it is not left, on any way out, before they end.
        auto waitAll = makeScopeGuard([&] { wg.Wait(); });
        size_t next = 0;
        for (;;) {
            auto flag = trigger.Recv();
            {
                std::shared_lock<std::shared_mutex> l(mu);
                if (canDecode(result)) break;
            }
            if (next == readers.size()) break;
            if (!flag || !*flag) continue;
            const size_t i = next++;
            if (!readers[i]) {
                // An absent drive asks for the next reader at once; no task needed for that.
                trigger.TrySend(true);
                continue;
            }
            // Every reader posts its outcome, also one that throws: the loop
            // waits for one flag per reader it started.
            auto readSlot = [this, i, &result, &mu, &trigger, &thrown] {
                auto& reader = readers[i];
                bool ok = false;
                try {
                    auto& b = buf[i];
                    growShardBuffer(b, size_t(shardSize));
                    std::span<uint8_t> block(b.data(), size_t(shardSize));
                    auto r = reader->ReadAt(block, offset);
                    if (!r.err && r.n == block.size()) {
                        std::unique_lock<std::shared_mutex> l(mu);
                        result[i] = block;
                        ok = true;
                    }
                } catch (...) {
                    thrown.Capture();
                }
                if (!ok) reader.reset();  // this drive is skipped for the rest of the stream
                trigger.TrySend(!ok);
            };
            // With no other reader to start now, this one runs on this task: one hand-off
            // fewer per block, and the result is waited for all the same.
            if (trigger.Len() == 0) {
                readSlot();
            } else {
                wg.Go(readSlot);
            }
        }
        waitAll.Dismiss();
        wg.Wait();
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
