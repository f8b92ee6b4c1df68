// In-memory shard files for the coder's tests: writers that append to a
// buffer and readers that read it back, each able to fail on request.
//
// Thread safety: one writer or reader per task, as the coder uses them; the
// counters are atomic.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/task.h"

#include "cmd/erasure/erasure_coder.h"
#include "cmd/storage/storage_errors.h"

namespace vorex::testing {

inline const Error errTestDrive = Error::New("test drive failure");

// One shard file in memory.
struct MemShardFile {
    std::vector<uint8_t> data;
    std::atomic<int> writes{0};
    std::atomic<int> reads{0};
};

class MemShardWriter final : public BitrotWriter {
public:
    // Fails with `err` from write number `failAt` (0-based) on; -1: never.
    MemShardWriter(MemShardFile& f, int failAt = -1, Error err = errTestDrive)
        : f_(f), failAt_(failAt), err_(std::move(err)) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        int n = f_.writes++;
        if (failAt_ >= 0 && n >= failAt_) return {0, err_};
        f_.data.insert(f_.data.end(), p.begin(), p.end());
        return {p.size(), {}};
    }
    Error Close() override { return {}; }

private:
    MemShardFile& f_;
    const int failAt_;
    const Error err_;
};

class MemShardReader final : public BitrotReader {
public:
    // Fails from read number `failAt` (0-based) on; -1: never.
    explicit MemShardReader(MemShardFile& f, int failAt = -1) : f_(f), failAt_(failAt) {}
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        int n = f_.reads++;
        if (failAt_ >= 0 && n >= failAt_) return {0, errTestDrive};
        if (off < 0 || size_t(off) + p.size() > f_.data.size()) return {0, io::ErrUnexpectedEOF};
        std::memcpy(p.data(), f_.data.data() + off, p.size());
        return {p.size(), {}};
    }
    Error Close() override { return {}; }

private:
    MemShardFile& f_;
    const int failAt_;
};

// A file per drive slot.
struct MemShardSet {
    explicit MemShardSet(size_t n) : files(n) {
        for (auto& f : files) f = std::make_unique<MemShardFile>();
    }
    ShardWriters Writers() {
        ShardWriters w;
        for (auto& f : files) w.push_back(std::make_shared<MemShardWriter>(*f));
        return w;
    }
    // Readers of every slot; the slots in `failing` fail from their first read.
    ShardReaders Readers(const std::vector<size_t>& failing = {}) {
        ShardReaders r;
        for (size_t i = 0; i < files.size(); i++) {
            bool fails = std::find(failing.begin(), failing.end(), i) != failing.end();
            r.push_back(std::make_shared<MemShardReader>(*files[i], fails ? 0 : -1));
        }
        return r;
    }
    std::vector<std::unique_ptr<MemShardFile>> files;
};

// A writer collecting everything written to it.
class CollectWriter final : public io::Writer {
public:
    io::WriteResult Write(std::span<const uint8_t> p) override {
        data.insert(data.end(), p.begin(), p.end());
        return {p.size(), {}};
    }
    std::vector<uint8_t> data;
};

// A shard reader or writer that throws CriticalError, as a drive call meeting
// an impossible state does, from call number `throwAt` (0-based) on; the
// calls before it read zeros or take the bytes.
class ThrowingShardReader final : public BitrotReader {
public:
    explicit ThrowingShardReader(int throwAt = 0) : throwAt_(throwAt) {}
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t) override {
        if (calls_++ >= throwAt_) throw CriticalError(errTestDrive);
        std::fill(p.begin(), p.end(), uint8_t(0));
        return {p.size(), {}};
    }
    Error Close() override { return {}; }

private:
    const int throwAt_;
    int calls_ = 0;
};
class ThrowingShardWriter final : public BitrotWriter {
public:
    explicit ThrowingShardWriter(int throwAt = 0) : throwAt_(throwAt) {}
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (calls_++ >= throwAt_) throw CriticalError(errTestDrive);
        return {p.size(), {}};
    }
    Error Close() override { return {}; }

private:
    const int throwAt_;
    int calls_ = 0;
};

// Runs `fn` in a task of its own and waits a while for it. A hang ends the
// test binary: the hung task still uses the caller's frame.
inline void mustFinish(const std::string& what, const std::function<void()>& fn) {
    auto done = std::make_shared<Signal>();
    go([done, &fn] {
        fn();
        done->Close();
    });
    if (!done->WaitFor(std::chrono::seconds(60))) {
        ADD_FAILURE() << what << " never finished";
        std::fflush(stdout);
        std::_Exit(1);
    }
}

inline std::vector<uint8_t> randomBytes(size_t n, std::mt19937_64& rng) {
    std::vector<uint8_t> v(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x = rng();
        std::memcpy(v.data() + i, &x, 8);
    }
    for (; i < n; i++) v[i] = uint8_t(rng());
    return v;
}

}  // namespace vorex::testing
