/*
 * Cuts blocks into data and parity shards, rebuilds lost data shards, writes out a byte range of
 * them, and works out shard file lengths. For writes, BlockEncoder::Encode lays out one block and
 * has ReedSolomon fill the parity; EncodeData copies the resulting views. For reads,
 * DecodeDataBlocks fills the gaps in the shard list, from which writeDataBlocks can then pick the
 * wanted bytes. Working buffers come from a process-wide pool guarded by a mutex, and a
 * BlockEncoder gives its own back when destroyed.
 */
#include "cmd/erasure/erasure_coder.h"

#include <algorithm>
#include <cstring>

#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/reed_solomon.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

std::vector<uint8_t> ShardBufferPool::Get(size_t n) {
    // A smaller need goes straight to the allocator without taking the lock; Put keeps no buffer
    // below this size.
    if (n >= minKeptBuffer) {
        std::lock_guard<std::mutex> l(mu_);
        auto best = kept_.end();
        // Finds the smallest buffer that fits; if that one is too large, so are the rest. A need
        // of 64 KiB takes a buffer of 256 KiB (256 / 4 <= 64) but leaves one of 512 KiB.
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->b.size() >= n && (best == kept_.end() || it->b.size() < best->b.size())) best = it;
        // A buffer far beyond the need stays for a call that needs it.
        if (best != kept_.end() && best->b.size() / maxOversize <= n) {
            std::vector<uint8_t> b = std::move(best->b);
            kept_.erase(best);
            keptBytes_ -= b.size();
            return b;
        }
    }
    return std::vector<uint8_t>(n);
}

void ShardBufferPool::Put(std::vector<uint8_t> b) {
    if (b.size() < minKeptBuffer || b.size() > maxKeptBuffer) return;
    std::lock_guard<std::mutex> l(mu_);
    if (keptBytes_ + b.size() > maxKeptBytes || kept_.size() >= maxKeptBuffers) return;
    keptBytes_ += b.size();
    kept_.push_back(kept{std::move(b), clock_.Monotonic()});
    // One timer serves the whole pool: releaseIdle arms the next one for whatever remains.
    if (!releaseArmed_) {
        releaseArmed_ = true;
        release_ = clock_.AfterFunc(keepIdle, [this] { releaseIdle(); });
    }
}

void ShardBufferPool::releaseIdle() {
    std::vector<std::vector<uint8_t>> idle;  // freed outside the lock
    // Locked after idle is declared: locals are destroyed in reverse order, so mu_ is released
    // before the buffers are freed.
    std::lock_guard<std::mutex> l(mu_);
    const Clock::Monotime now = clock_.Monotonic();
    Clock::Monotime oldest = now;
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (now - it->since >= keepIdle) {
            keptBytes_ -= it->b.size();
            idle.push_back(std::move(it->b));
            it = kept_.erase(it);
        } else {
            oldest = std::min(oldest, it->since);
            ++it;
        }
    }
    releaseArmed_ = !kept_.empty();
    // Waits out the rest of the oldest buffer's time. With keepIdle at 10 s and puts at 0 s and 7
    // s, the release at 10 s drops the first, finds the second idle for 3 s and runs again at 17
    // s.
    if (releaseArmed_) release_ = clock_.AfterFunc(keepIdle - (now - oldest), [this] { releaseIdle(); });
}

ShardBufferPool::~ShardBufferPool() {
    Timer release;
    {
        std::lock_guard<std::mutex> l(mu_);
        release = std::move(release_);
    }
    release.Stop();
}

ShardBufferPool& shardBuffers() {
    static auto* pool = new ShardBufferPool();  // never destroyed: tasks may still return buffers at exit
    return *pool;
}

void growShardBuffer(std::vector<uint8_t>& b, size_t n) {
    if (b.size() >= n) return;
    if (b.empty()) {
        b = shardBuffers().Get(n);
        return;
    }
    // Resizing keeps the bytes but may move them, so pointers into b must be taken after this
    // call.
    b.resize(n);
}

BlockEncoder::~BlockEncoder() {
    shardBuffers().Put(std::move(tail_));
    shardBuffers().Put(std::move(parity_));
}

Result<ConstShardList> BlockEncoder::Encode(std::span<const uint8_t> block) {
    if (block.empty()) return errShortData;
    const size_t data = size_t(rs_.DataShards()), parity = size_t(rs_.ParityShards());
    // Rounded up, so full never exceeds data. A block of 5 bytes with 4 data shards gives size 2
    // and full 2: two shards are views, the other two share 4 bytes of tail_, holding the block's
    // last byte and 3 zeros.
    const size_t size = (block.size() + data - 1) / data;
    const size_t full = block.size() / size;  // data shards lying wholly inside the block
    ConstShardList shards(data + parity);
    std::vector<const uint8_t*> dataPtrs(data);
    for (size_t k = 0; k < full; k++) dataPtrs[k] = block.data() + k * size;
    if (full < data) {
        const size_t tail = (data - full) * size, rest = block.size() - full * size;
        growShardBuffer(tail_, tail);
        std::memcpy(tail_.data(), block.data() + full * size, rest);
        std::memset(tail_.data() + rest, 0, tail - rest);  // the padding, whatever the buffer held before
        for (size_t k = full; k < data; k++) dataPtrs[k] = tail_.data() + (k - full) * size;
    }
    growShardBuffer(parity_, parity * size);
    std::vector<uint8_t*> parityPtrs(parity);
    for (size_t k = 0; k < parity; k++) parityPtrs[k] = parity_.data() + k * size;
    rs_.EncodeParity(dataPtrs, parityPtrs, size);
    for (size_t k = 0; k < data; k++) shards[k] = {dataPtrs[k], size};
    for (size_t k = 0; k < parity; k++) shards[data + k] = {parityPtrs[k], size};
    return shards;
}

Result<Erasure> NewErasure(const Context& ctx, int dataBlocks, int parityBlocks, int64_t blockSize) {
    Erasure e;
    e.dataBlocks = dataBlocks;
    e.parityBlocks = parityBlocks;
    e.blockSize = blockSize;
    auto rs = ReedSolomon::New(dataBlocks, parityBlocks);
    if (!rs.ok()) {
        logger::LogIf(ctx, rs.err());
        return rs.err();
    }
    e.encoder = *rs;
    return e;
}

int64_t Erasure::ShardSize() const {
    return ceilFrac(blockSize, dataBlocks);
}

int64_t Erasure::ShardFileSize(int64_t totalLength) const {
    if (totalLength == 0) return 0;
    if (totalLength == -1) return -1;
    // With a blockSize of 10 and 4 data shards, ShardSize is 3; 25 bytes make two full blocks and
    // one of 5, so the shard file has 2 * 3 + 2 = 8 bytes.
    int64_t numShards = totalLength / blockSize;
    int64_t lastBlockSize = totalLength % blockSize;
    return numShards * ShardSize() + ceilFrac(lastBlockSize, dataBlocks);
}

int64_t Erasure::ShardFileTillOffset(int64_t startOffset, int64_t length, int64_t totalLength) const {
    int64_t shardSize = ShardSize();
    int64_t shardFileSize = ShardFileSize(totalLength);
    // The block holding the end offset counts whole, since shards are read by the block. In that
    // 25-byte example, start 12 and length 3 give endShard 1 and a result of 6; further ranges are
    // capped at 8.
    int64_t endShard = (startOffset + length) / blockSize;
    return std::min(shardFileSize, (endShard + 1) * shardSize);
}

Result<std::vector<std::vector<uint8_t>>> Erasure::EncodeData(const Context& ctx,
                                                              std::span<const uint8_t> block) const {
    if (block.empty()) return std::vector<std::vector<uint8_t>>(size_t(dataBlocks + parityBlocks));
    BlockEncoder enc(*encoder);
    auto shards = enc.Encode(block);
    if (!shards.ok()) {
        logger::LogIf(ctx, shards.err());
        return shards.err();
    }
    std::vector<std::vector<uint8_t>> out;
    out.reserve(shards->size());
    // Copied because the views point into block and into enc's buffers, which leave enc when it is
    // destroyed.
    for (auto s : *shards) out.emplace_back(s.begin(), s.end());
    return out;
}

Error Erasure::DecodeDataBlocks(ShardList& shards, std::vector<std::vector<uint8_t>>& store) const {
    const int total = dataBlocks + parityBlocks;
    if (int(shards.size()) < total) return errTooFewShards;
    bool needsReconstruction = false;
    for (int i = 0; i < dataBlocks; i++)
        if (shards[size_t(i)].empty()) needsReconstruction = true;
    if (!needsReconstruction) return {};

    size_t len = 0;
    std::vector<bool> present(static_cast<size_t>(total));
    for (int i = 0; i < total; i++) {
        present[size_t(i)] = !shards[size_t(i)].empty();
        if (present[size_t(i)]) len = shards[size_t(i)].size();
    }
    if (store.size() < size_t(total)) store.resize(size_t(total));
    std::vector<uint8_t*> ptrs(static_cast<size_t>(total));
    for (int i = 0; i < total; i++) {
        auto& s = shards[size_t(i)];
        if (present[size_t(i)]) {
            if (s.size() != len) return errShortData;  // shards of one block are all the same size
            // The coder only reads the present shards.
            ptrs[size_t(i)] = const_cast<uint8_t*>(s.data());
        } else if (i < dataBlocks) {
            // The buffer can be longer than len, so just its first len bytes are used. A missing
            // parity shard gets no buffer and keeps a null pointer.
            growShardBuffer(store[size_t(i)], len);
            ptrs[size_t(i)] = store[size_t(i)].data();
        }
    }
    if (auto err = encoder->ReconstructData(ptrs, present, len)) return err;
    // Filled in only after success. These are views into store, which must outlive them.
    for (int i = 0; i < dataBlocks; i++)
        if (!present[size_t(i)]) shards[size_t(i)] = {store[size_t(i)].data(), len};
    return {};
}

int64_t getDataBlockLen(const ShardList& shards, int dataBlocks) {
    int64_t size = 0;
    for (int i = 0; i < dataBlocks && i < int(shards.size()); i++) size += int64_t(shards[size_t(i)].size());
    return size;
}

WriteDataResult writeDataBlocks(const Context& ctx, io::Writer& dst, const ShardList& shards, int dataBlocks,
                                int64_t offset, int64_t length) {
    if (offset < 0 || length < 0) {
        logger::LogIf(ctx, errUnexpected);
        return {0, errUnexpected};
    }
    if (int(shards.size()) < dataBlocks) {
        logger::LogIf(ctx, errTooFewShards);
        return {0, errTooFewShards};
    }
    if (getDataBlockLen(shards, dataBlocks) < length) {
        logger::LogIf(ctx, errShortData);
        return {0, errShortData};
    }
    int64_t write = length;
    int64_t totalWritten = 0;
    // With shards of 3 bytes, offset 4 and length 5, shard 0 is skipped and offset drops to 1;
    // shard 1 then gives its last 2 bytes and shard 2 all 3.
    for (int i = 0; i < dataBlocks && write > 0; i++) {
        std::span<const uint8_t> block = shards[size_t(i)];
        if (offset >= int64_t(block.size())) {
            offset -= int64_t(block.size());
            continue;
        }
        block = block.subspan(size_t(offset));
        offset = 0;
        if (write < int64_t(block.size())) block = block.first(size_t(write));
        auto w = dst.Write(block);
        if (w.err) {
            if (w.err != io::ErrClosedPipe) logger::LogIf(ctx, w.err);
            return {0, w.err};
        }
        totalWritten += int64_t(w.n);
        write -= int64_t(w.n);
    }
    return {totalWritten, {}};
}

}  // namespace vorex
