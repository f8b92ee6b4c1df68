/*
 * Chooses between the streaming and the whole-file shard layout by algorithm, and holds what both
 * share: the file size formula, the copying block read, and closing a set of writers or readers.
 * Writer and reader have to be made with the same algorithm, because it alone decides the layout.
 */
#include "cmd/erasure/bitrot.h"

#include "cmd/erasure/bitrot_internal.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

int64_t streamingBitrotFileSize(int64_t length, int64_t shardSize, BitrotAlgorithm algo) {
    if (length == -1) return -1;
    // A short last shard still has a full digest. With 32-byte digests, 100 bytes in shards of 40
    // make 3 shards, so 3 * 32 + 100 = 196.
    return ceilFrac(length, shardSize) * int64_t(DigestSize(algo)) + length;
}

std::shared_ptr<BitrotWriter> newBitrotWriter(StorageAPI& disk, const std::string& volume, const std::string& filePath,
                                              int64_t length, BitrotAlgorithm algo, int64_t shardSize) {
    if (algo == BitrotHighwayHash256S) return newStreamingBitrotWriter(disk, volume, filePath, length, algo, shardSize);
    return newWholeBitrotWriter(disk, volume, filePath, algo);
}

std::shared_ptr<BitrotReader> newBitrotReader(StorageAPI& disk, const std::string& volume, const std::string& filePath,
                                              int64_t tillOffset, BitrotAlgorithm algo, std::vector<uint8_t> sum,
                                              int64_t shardSize) {
    auto r = algo == BitrotHighwayHash256S
                 ? newStreamingBitrotReader(disk, volume, filePath, tillOffset, algo, shardSize, sum)
                 : newWholeBitrotReader(disk, volume, filePath, algo, tillOffset, std::move(sum));
    // Set here for both layouts; a reader made without this function keeps the default and reports
    // its drive as not local.
    r->local_ = disk.IsLocal();
    return r;
}

io::LendResult BitrotReader::ReadBlockAt(size_t n, int64_t offset, std::vector<uint8_t>& spare) {
    growShardBuffer(spare, n);
    // Spare may be larger than the block, so the view covers just its first n bytes.
    std::span<uint8_t> block(spare.data(), n);
    auto r = ReadAt(block, offset);
    if (r.err) return {{}, r.err};
    // A short read without an error of its own becomes one here, so a caller never receives a
    // partly filled block.
    if (r.n != n) return {{}, io::ErrUnexpectedEOF};
    return {block, {}};
}

std::vector<uint8_t> bitrotWriterSum(const BitrotWriter& w) {
    return w.Sum();
}

std::vector<Error> closeBitrotWriters(const std::vector<std::shared_ptr<BitrotWriter>>& writers) {
    std::vector<Error> errs(writers.size());
    for (size_t i = 0; i < writers.size(); i++)
        if (writers[i]) errs[i] = writers[i]->Close();
    return errs;
}

void closeBitrotReaders(const std::vector<std::shared_ptr<BitrotReader>>& readers) {
    for (const auto& r : readers)
        if (r) ignoreError(r->Close(), "a reader's close only releases its stream");
}

}  // namespace vorex
