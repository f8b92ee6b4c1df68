// A process-wide value that is read on every request and replaced rarely.
//
// std::atomic<std::shared_ptr> serialises its readers on one spin lock and one
// reference count, so under many threads the loads of a hot setting become the
// busiest cache line of the process. ReadMostly keeps, per thread, its own handle
// on the current value (a private control block that owns one reference to the
// shared one): a load reads the version counter (a line nobody writes between
// stores) and copies the thread's handle, touching only that thread's memory.
//
// A store is seen by every load that starts after it returns. A thread's handle
// keeps the value it last loaded alive until that thread loads again or exits,
// so hold here only plain values (settings, lists, credentials), never objects
// that own threads or connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorex {

template <class T>
class ReadMostly {
public:
    ReadMostly() : ReadMostly(std::make_shared<const T>()) {}
    explicit ReadMostly(std::shared_ptr<const T> v) : id_(nextID()), v_(std::move(v)) {}
    ReadMostly(const ReadMostly&) = delete;
    ReadMostly& operator=(const ReadMostly&) = delete;

    std::shared_ptr<const T> load() const {
        const uint64_t version = version_.load(std::memory_order_acquire);
        for (local& l : locals()) {
            if (l.id != id_) continue;
            if (l.version != version) refresh(l);
            return l.value;
        }
        auto& all = locals();
        if (all.size() >= kLocalsPerThread) all.erase(all.begin());
        all.push_back(local{id_, 0, nullptr});
        refresh(all.back());
        return all.back().value;
    }

    void store(std::shared_ptr<const T> v) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard<std::mutex> g(mu_);
            old = std::exchange(v_, std::move(v));
            version_.fetch_add(1, std::memory_order_release);
        }
        // `old` is released outside the lock: its destructor may be long.
    }

private:
    struct local {
        uint64_t id;
        uint64_t version;
        std::shared_ptr<const T> value;
    };
    // The handles of one thread, a few per type at most in a server (each
    // holder is a process-wide setting); holders made and dropped in a loop,
    // as tests do, push out the oldest.
    static constexpr size_t kLocalsPerThread = 64;

    static std::vector<local>& locals() {
        thread_local std::vector<local> all;
        return all;
    }
    static uint64_t nextID() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    void refresh(local& l) const {
        std::shared_ptr<const T> shared;
        {
            std::lock_guard<std::mutex> g(mu_);
            shared = v_;
            l.version = version_.load(std::memory_order_relaxed);
        }
        if (!shared) {
            l.value = nullptr;
            return;
        }
        const T* raw = shared.get();
        // A control block of this thread's own that keeps one reference to the
        // shared value: copies of it never touch the shared count.
        l.value = std::shared_ptr<const T>(raw, [keep = std::move(shared)](const T*) mutable { keep.reset(); });
    }

    const uint64_t id_;
    mutable std::mutex mu_;
    std::shared_ptr<const T> v_;
    std::atomic<uint64_t> version_{1};
};

}  // namespace vorex
