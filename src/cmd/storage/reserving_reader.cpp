/*
 * Pulls bytes from the wrapped reader first, then extends the reservation if they reach past it,
 * before handing them on.
 */
#include "cmd/storage/reserving_reader.h"

#include <algorithm>

namespace vorex {

io::ReadResult ReservingReader::Read(std::span<uint8_t> p) {
    auto rr = r_.Read(p);
    const int64_t end = offset_ + static_cast<int64_t>(rr.n);
    if (end > reserved_ && reserved_ < size_) {
        // With 20 MiB announced, a first read of 1 MiB reserves 9 MiB; near the end `size_` caps
        // it.
        const int64_t upTo = std::min(size_, end + kReserveStep);
        if (Error err = reserve_(reserved_, upTo - reserved_)) return {0, err};
        reserved_ = upTo;
    }
    offset_ = end;
    return rr;
}

}  // namespace vorex
