/*
 * Keeps one connection's bytes in memory mapped straight from the system. Resize takes a new
 * block, copies and gives the old one back; blocks of the standard size go through a locked,
 * process-wide pool of idle ones, and other sizes are mapped and unmapped directly. The size alone
 * decides the route, so a block must be given back with the size it was taken with.
 */
#include "base/http/conn_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace vorex::http {

namespace {

uint8_t* mapBytes(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void unmapBytes(uint8_t* p, size_t n) {
    if (p != nullptr) ::munmap(p, n);
}

class standardPool {
public:
    static standardPool& Get() {
        static standardPool* pool = new standardPool();  // lives as long as the process
        return *pool;
    }

    // A reused block still holds its former bytes, while a fresh mapping is zeroed. Gives null
    // when mapping fails.
    uint8_t* Take() {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (!idle_.empty()) {
                uint8_t* p = idle_.back();
                idle_.pop_back();
                return p;
            }
        }
        return mapBytes(ConnBuffer::kStandardSize);
    }

    void Give(uint8_t* p) {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (idle_.size() < ConnBuffer::kPoolMax) {
                idle_.push_back(p);
                return;
            }
        }
        // Reached only with a full pool; unmapping happens outside the lock.
        unmapBytes(p, ConnBuffer::kStandardSize);
    }

private:
    std::mutex mu_;
    std::vector<uint8_t*> idle_;  // guarded by mu_
};

uint8_t* allocate(size_t n) {
    if (n == ConnBuffer::kStandardSize) return standardPool::Get().Take();
    return mapBytes(n);
}

void deallocate(uint8_t* p, size_t n) {
    if (p == nullptr) return;
    if (n == ConnBuffer::kStandardSize) {
        standardPool::Get().Give(p);
    } else {
        unmapBytes(p, n);
    }
}

}  // namespace

bool ConnBuffer::Resize(size_t n) {
    if (n == size_) return true;
    if (n == 0) {
        Release();
        return true;
    }
    uint8_t* p = allocate(n);
    // The old block is still untouched here, which keeps the buffer valid on failure.
    if (p == nullptr) return false;
    if (size_ > 0) std::memcpy(p, data_, std::min(n, size_));
    deallocate(data_, size_);
    data_ = p;
    size_ = n;
    return true;
}

void ConnBuffer::Release() {
    deallocate(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vorex::http
