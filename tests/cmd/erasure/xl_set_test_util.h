// One erasure set for engine tests: n local drives on temporary directories
// of the work disk, each behind a FaultyStorage, formatted (meta volumes and
// format.json), and helpers to put and read objects.
//
// Thread safety: the slot list may be changed (absent, present) while
// operations run; it is guarded by a mutex and shared with the set's record
// (and so with feeder tasks that outlive a test). The rest belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/faulty_storage.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "pkg/bpool/bpool.h"
#include "pkg/hash/reader.h"

namespace vorex::testing {

class XLSet {
public:
    // `sys`, when given, holds drive i's system-call seam (which must
    // outlive the set) at index i.
    explicit XLSet(int n, const std::vector<FSSyscalls*>& sys = {}) {
        const formatXLV3 format = newFormatXLV3(1, n);
        for (int i = 0; i < n; i++) {
            dirs_.push_back(std::make_unique<TempDir>());
            PosixOptions o;
            o.isMountPoint = [](const std::string&) { return true; };
            if (size_t(i) < sys.size()) o.sys = sys[size_t(i)];
            auto d = newPosix(dirs_.back()->path(), o);
            if (!d.ok()) {
                ADD_FAILURE() << d.err().Message();
                drives.push_back(nullptr);
                continue;
            }
            std::shared_ptr<StorageAPI> disk(std::move(*d));
            for (auto vol : {systemMetaBucket, systemTmpVolume, systemMultipartVolume}) {
                if (Error err = disk->MakeVol(std::string(vol)); err && err != errVolumeExists) {
                    ADD_FAILURE() << err.Message();
                }
            }
            // Formatted, as the drives of a running set are.
            formatXLV3 own = format;
            own.XL.This = format.XL.Sets[0][size_t(i)];
            if (Error err = saveFormatXL(*disk, own)) ADD_FAILURE() << err.Message();
            drives.push_back(std::make_shared<FaultyStorage>(disk));
        }
        slots_->disks.assign(drives.begin(), drives.end());
        xl.nsMutex = std::make_shared<nsLockMap>(false);
        xl.bp = bpool::NewBytePoolCap(size_t(2 * n), size_t(erasureBlockSize), size_t(2 * erasureBlockSize));
        // Feeder tasks keep a copy of the set's record and may outlive the
        // test by a little: they share the slots, never the fixture.
        xl.getDisks = [slots = slots_] {
            std::lock_guard<std::mutex> l(slots->mu);
            return slots->disks;
        };
    }

    // Drive i counts as absent (an empty slot) or present again.
    void setAbsent(int i, bool absent = true) {
        std::lock_guard<std::mutex> l(slots_->mu);
        slots_->disks[size_t(i)] = absent ? nullptr : drives[size_t(i)];
    }

    // The path of `rel` on drive i.
    std::string path(int i, const std::string& rel = "") const {
        return rel.empty() ? dirs_[size_t(i)]->path() : std::string(*dirs_[size_t(i)] / rel);
    }
    // The entries of the temporary area of drive i, once the copies of
    // committed overwrites are removed.
    std::vector<std::string> tmpEntries(int i) const {
        setAsideRemovals().Wait();
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(path(i, std::string(systemTmpVolume)), ec)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }
    bool allTmpEmpty() const {
        for (size_t i = 0; i < drives.size(); i++) {
            if (!tmpEntries(int(i)).empty()) return false;
        }
        return true;
    }
    int openStreams() const {
        int n = 0;
        for (const auto& d : drives) n += d->openStreams();
        return n;
    }

    Result<ObjectInfo> put(const std::string& bucket, const std::string& object, const std::string& data,
                           std::map<std::string, std::string> meta = {}, std::optional<int64_t> size = {}) {
        io::BytesReader src(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        const int64_t announced = size ? *size : int64_t(data.size());
        // Strict mode: the running MD5 makes the ETag.
        auto hr = hash::NewReader(src, announced, "", "", announced, true);
        if (!hr.ok()) return hr.err();
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        ObjectOptions opts;
        opts.UserDefined = std::move(meta);
        auto r = xl.PutObject(Context::Background(), bucket, object, *pr, opts);
        // The drives as the put left them, with no removal running behind it
        // into the faults a test sets next.
        setAsideRemovals().Wait();
        return r;
    }
    Result<std::string> get(const std::string& bucket, const std::string& object, int64_t offset = 0,
                            int64_t length = -1) {
        io::BytesBuffer out;
        if (Error err = xl.GetObject(Context::Background(), bucket, object, offset, length, out, "", {}))
            return err;
        return out.String();
    }

    std::vector<std::shared_ptr<FaultyStorage>> drives;
    xlObjects xl;

private:
    struct slots {
        std::mutex mu;
        StorageDisks disks;  // guarded by mu
    };
    std::vector<std::unique_ptr<TempDir>> dirs_;
    std::shared_ptr<slots> slots_ = std::make_shared<slots>();
};

// Bytes of a seeded pseudo-random stream (the seed goes into failure output).
inline std::string randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        for (size_t j = 0; j < 8 && i + j < n; j++) s[i + j] = char(v >> (8 * j));
    }
    return s;
}

// Waits (yielding, never sleeping) until `pred` holds or the deadline passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace vorex::testing
