// The two shard-file layouts behind newBitrotWriter and newBitrotReader.
//
// Thread safety: as bitrot.h; a bitrotSlotBudget may be shared by any number
// of writers at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cmd/erasure/bitrot.h"

namespace vorex {

// The memory that streaming writers may hold in block slots (a block copied
// with its digest, waiting for the drive), counted in bytes. A writer that
// cannot get a slot writes synchronously instead, so the budget bounds
// memory, never progress.
class bitrotSlotBudget {
public:
    explicit bitrotSlotBudget(size_t capBytes) : cap_(capBytes) {}
    bitrotSlotBudget(const bitrotSlotBudget&) = delete;
    bitrotSlotBudget& operator=(const bitrotSlotBudget&) = delete;

    // Takes `n` bytes when they fit under the cap; false (nothing taken) otherwise.
    bool TryTake(size_t n);
    // Gives back bytes taken earlier.
    void Give(size_t n);
    size_t InUse() const { return used_.load(std::memory_order_relaxed); }

private:
    const size_t cap_;
    std::atomic<size_t> used_{0};
};

// The process's budget: a part of what the shard buffer pool keeps (the
// rest serves the coder's own buffers), so that the slots of a steady load
// are reused buffers, never freshly faulted-in pages.
inline constexpr size_t bitrotSlotBytes = size_t(64) << 20;
bitrotSlotBudget& bitrotSlots();

// A streaming writer drawing its slots from bitrotSlots().
std::shared_ptr<BitrotWriter> newStreamingBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t length,
                                                       BitrotAlgorithm algo, int64_t shardSize);
// The same with slots from `budget`, which must outlive the writer.
std::shared_ptr<BitrotWriter> newStreamingBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t length,
                                                       BitrotAlgorithm algo, int64_t shardSize,
                                                       bitrotSlotBudget& budget);
// `tillOffset` counts shard bytes; the digests in front of them are added
// here. `shardKey` is the part's hash in the drive's copy of xl.json: empty
// for a file written before shard keys (see NewStreamingHash).
std::shared_ptr<BitrotReader> newStreamingBitrotReader(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t tillOffset,
                                                       BitrotAlgorithm algo, int64_t shardSize,
                                                       std::span<const uint8_t> shardKey = {});

std::shared_ptr<BitrotWriter> newWholeBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                   const std::string& filePath, BitrotAlgorithm algo);
std::shared_ptr<BitrotReader> newWholeBitrotReader(StorageAPI& disk, const std::string& volume,
                                                   const std::string& filePath, BitrotAlgorithm algo,
                                                   int64_t tillOffset, std::vector<uint8_t> sum);

}  // namespace vorex
