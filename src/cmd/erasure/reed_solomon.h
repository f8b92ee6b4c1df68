// The systematic Reed-Solomon code of the shard files.
//
// The code is fixed by the stored format: GF(2^8) with the reducing
// polynomial 0x11d and generator 2; the encoding matrix is the
// (data+parity) x data Vandermonde matrix (entry r^c) multiplied by the
// inverse of its top data x data square, so the first `data` shards are the
// data itself and the rest are parity. Every shard written with it must stay
// readable by any implementation of this code, so the matrix is built here
// and only the table-driven arithmetic is handed to ISA-L.
//
// The parity tables are built once per (data, parity) and shared by every
// coder of those counts; the tables that rebuild lost data shards are kept per
// (data, parity, shards present) in a small bounded cache.
//
// Thread safety: a ReedSolomon is immutable after construction and may be
// used from any number of tasks at once; the caches have their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex {

// A block of 0 bytes, or shards holding less than a block asks for.
inline const Error errShortData = Error::New("not enough data to fill the number of requested shards");
// Fewer shards than the code needs were handed over.
inline const Error errTooFewShards = Error::New("too few shards given");
inline const Error errInvalidShardCount =
    Error::New("invalid shard counts: at least one data and one parity shard are needed");
inline const Error errMaxShardCount = Error::New("invalid shard counts: more than 256 shards in all");

// The most data+parity shards the field allows.
inline constexpr int maxTotalShards = 256;

class ReedSolomon {
public:
    // The code for `data` data and `parity` parity shards. Refused with
    // errInvalidShardCount (data or parity below 1) or errMaxShardCount
    // (more than 256 in all). Codes of the same counts share one instance.
    static Result<std::shared_ptr<const ReedSolomon>> New(int data, int parity);

    int DataShards() const { return data_; }
    int ParityShards() const { return parity_; }
    int TotalShards() const { return data_ + parity_; }

    // The full (data+parity) x data encoding matrix, row by row.
    const std::vector<uint8_t>& Matrix() const { return matrix_; }

    // Computes the parity shards from the data shards; every pointer refers
    // to `len` bytes. data.size() must be DataShards() and parity.size()
    // ParityShards().
    void EncodeParity(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity, size_t len) const;

    // Rebuilds the absent data shards. `present[i]` says whether shard i
    // (data shards first, then parity) holds `len` valid bytes at shards[i];
    // for every absent data shard, shards[i] must point to `len` writable
    // bytes, which receive the rebuilt data. Absent parity shards are left
    // alone. errTooFewShards when fewer than DataShards() are present.
    Error ReconstructData(std::span<uint8_t* const> shards, const std::vector<bool>& present, size_t len) const;

private:
    ReedSolomon(int data, int parity);

    struct DecodeTables;
    std::shared_ptr<const DecodeTables> decodeTables(const std::vector<bool>& present) const;

    const int data_;
    const int parity_;
    std::vector<uint8_t> matrix_;
    std::vector<uint8_t> parityTables_;  // ISA-L tables of the parity rows

    struct DecodeCache;
    const std::unique_ptr<DecodeCache> decodeCache_;

public:
    ~ReedSolomon();
};

}  // namespace vorex
