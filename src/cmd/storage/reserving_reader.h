// ReservingReader: reserves a new file's disk space as the data for it
// arrives, in bounded steps, instead of the whole announced size up front.
// A client announcing gigabytes and sending a few bytes then holds at most one
// step per file, while a steady stream still gets its space in large, little
// fragmented pieces.
//
// Thread safety: belongs to the one task copying the file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/io.h"

namespace vorex {

// Space reserved ahead of the data that has arrived.
inline constexpr int64_t kReserveStep = 8 << 20;

class ReservingReader final : public io::Reader {
public:
    // Reserves [offset, offset+len) of the file being written; an error
    // stops the copy (the read that needed the space fails with it).
    using ReserveFunc = std::function<Error(int64_t offset, int64_t len)>;

    // Reads from `r`; before passing on bytes beyond the reserved extent it
    // reserves up to kReserveStep past them, never beyond `size` (nothing
    // when `size` <= 0, an unknown size).
    ReservingReader(io::Reader& r, int64_t size, ReserveFunc reserve)
        : r_(r), size_(size), reserve_(std::move(reserve)) {}

    // The bytes read, or none and the reservation's error.
    io::ReadResult Read(std::span<uint8_t> p) override;

    // Bytes reserved so far.
    int64_t Reserved() const { return reserved_; }

private:
    io::Reader& r_;
    const int64_t size_;
    ReserveFunc reserve_;
    int64_t offset_ = 0;    // bytes passed on
    int64_t reserved_ = 0;  // bytes reserved from the start of the file
};

}  // namespace vorex
