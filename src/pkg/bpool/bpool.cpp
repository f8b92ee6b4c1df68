/*
 * Recycles buffers through a bounded channel that serves as the free list; an empty one makes Get
 * allocate.
 */
#include "pkg/bpool/bpool.h"

namespace vorex::bpool {

BytePoolCap::BytePoolCap(size_t maxSize, size_t width, size_t capwidth)
    : c_(maxSize), w_(width), wcap_(capwidth) {}

std::vector<uint8_t> BytePoolCap::Get() {
    if (auto b = c_.TryRecv()) return std::move(*b);
    std::vector<uint8_t> b;
    b.reserve(wcap_ > 0 ? wcap_ : w_);
    // With width 4 and capwidth 6, the length is 4 with room for 6. New buffers are zeroed; reused
    // ones keep their old contents.
    b.resize(w_);
    return b;
}

std::optional<std::vector<uint8_t>> BytePoolCap::TryGet() {
    return c_.TryRecv();
}

void BytePoolCap::Put(std::vector<uint8_t> b) {
    // A full pool drops the buffer: the caller must never wait here.
    static_cast<void>(c_.TrySend(std::move(b)));
}

std::shared_ptr<BytePoolCap> NewBytePoolCap(size_t maxSize, size_t width, size_t capwidth) {
    return std::make_shared<BytePoolCap>(maxSize, width, capwidth);
}

}  // namespace vorex::bpool
