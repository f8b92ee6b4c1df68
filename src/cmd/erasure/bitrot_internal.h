// The two shard-file layouts behind newBitrotWriter and newBitrotReader.
//
// Thread safety: as bitrot.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/erasure/bitrot.h"

namespace vorex {

std::shared_ptr<BitrotWriter> newStreamingBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t length,
                                                       BitrotAlgorithm algo, int64_t shardSize);
// `tillOffset` counts shard bytes; the digests in front of them are added here.
std::shared_ptr<BitrotReader> newStreamingBitrotReader(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t tillOffset,
                                                       BitrotAlgorithm algo, int64_t shardSize);

std::shared_ptr<BitrotWriter> newWholeBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                   const std::string& filePath, BitrotAlgorithm algo);
std::shared_ptr<BitrotReader> newWholeBitrotReader(StorageAPI& disk, const std::string& volume,
                                                   const std::string& filePath, BitrotAlgorithm algo,
                                                   int64_t tillOffset, std::vector<uint8_t> sum);

}  // namespace vorex
