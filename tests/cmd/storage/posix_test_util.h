// What the local drive's tests share: a peer that reads the drive's
// counters, a seam whose file-system statistics can be set, and a drive
// opened on a temporary directory.
//
// Thread safety: DriveSyscalls may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_paths.h"

namespace vorex {

struct PosixTestPeer {
    static int32_t ioErrCount(const posix& p) { return p.ioErrCount.load(); }
    static uint64_t totalUsed(const posix& p) { return p.totalUsed.load(); }
    static bool diskMount(const posix& p) { return p.diskMount; }
    // True once no walk feeder of `p` holds a thread (all parked or ended),
    // within `d` of real time.
    static bool waitFeedersParked(posix& p, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> l(p.self_->mu);
        return p.self_->cv.wait_for(l, d, [&] { return p.self_->feeding == 0; });
    }
};

namespace testing {

// FaultSyscalls whose GetInfo reports set figures (else the real ones).
class DriveSyscalls : public FaultSyscalls {
public:
    void SetInfo(uint64_t total, uint64_t free) {
        std::lock_guard<std::mutex> l(mu_);
        info_ = disk::Info{total, free, 1000, 1000, "EXT4", 0};
    }
    Result<disk::Info> GetInfo(const std::string& p) override {
        auto real = FaultSyscalls::GetInfo(p);
        std::lock_guard<std::mutex> l(mu_);
        if (!real.ok() || !info_) return real;
        return *info_;
    }

private:
    std::mutex mu_;
    std::optional<disk::Info> info_;  // guarded by mu_
};

// 95 % of a size equal to `usable` bytes, rounded up to whole bytes so that
// usableShare() of the result is exactly `usable`.
inline uint64_t sizeWithUsable(int64_t usable) {
    auto s = static_cast<uint64_t>(static_cast<double>(usable) / 0.95);
    while (usableShare(s) < usable) s++;
    while (s > 0 && usableShare(s - 1) >= usable) s--;
    return s;
}

// newPosix of `dir` over `sys`, without a usage crawler (the path counts as
// a mount point) unless `crawler`.
inline std::unique_ptr<posix> openDrive(const std::string& dir, FSSyscalls& sys, bool crawler = false) {
    PosixOptions o;
    o.sys = &sys;
    if (!crawler) o.isMountPoint = [](const std::string&) { return true; };
    auto d = newPosix(dir, o);
    EXPECT_TRUE(d.ok()) << d.err().Message();
    return d.ok() ? std::move(*d) : nullptr;
}

}  // namespace testing
}  // namespace vorex
