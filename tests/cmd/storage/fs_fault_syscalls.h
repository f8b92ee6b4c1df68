// Test seams for the file-system helpers: FaultSyscalls makes the real calls
// except where a rule says a call fails with an errno, and counts calls;
// TempDir is a scratch directory under $TMPDIR (or /tmp) removed at the end.
//
// Thread safety: FaultSyscalls may be shared between threads.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/storage/fs_syscalls.h"
#include "testutil/temp_dir.h"

namespace vorex::testing {

class FaultSyscalls : public FSSyscalls {
  public:
    // Calls of `method` (the seam's method name, "Rename", "Open", ...) whose
    // path contains `pathPart` fail with `errnum`: after `skip` matching calls
    // went through, the next `times` fail (-1: every one).
    void Fail(std::string method, int errnum, std::string pathPart = "", int skip = 0, int times = -1) {
        std::lock_guard<std::mutex> l(mu_);
        rules_.push_back({std::move(method), std::move(pathPart), errnum, skip, times});
    }
    // Calls of `method` made so far (failed ones included).
    int Calls(const std::string& method) const {
        std::lock_guard<std::mutex> l(mu_);
        auto it = calls_.find(method);
        return it == calls_.end() ? 0 : it->second;
    }

    Result<int> Open(const std::string& p, int flags, uint32_t perm) override {
        if (auto e = inject("Open", "open", p)) return e;
        return FSSyscalls::Open(p, flags, perm);
    }
    Result<int> OpenDirectIO(const std::string& p, int flags, uint32_t perm) override {
        if (auto e = inject("OpenDirectIO", "open", p)) return e;
        return FSSyscalls::OpenDirectIO(p, flags, perm);
    }
    Result<FileStat> Stat(const std::string& p) override {
        if (auto e = inject("Stat", "stat", p)) return e;
        return FSSyscalls::Stat(p);
    }
    // The calls below a directory descriptor obey the rules of Open and Stat
    // of the joined path, so a rule holds however the drive reaches a file.
    Result<int> OpenAt(int dirFd, const std::string& dir, const std::string& rel, int flags,
                       uint32_t perm) override {
        if (auto e = inject("Open", "open", dir + "/" + rel)) return e;
        return FSSyscalls::OpenAt(dirFd, dir, rel, flags, perm);
    }
    Result<FileStat> StatAt(int dirFd, const std::string& dir, const std::string& rel) override {
        if (auto e = inject("Stat", "stat", dir + "/" + rel)) return e;
        return FSSyscalls::StatAt(dirFd, dir, rel);
    }
    Result<FileStat> Lstat(const std::string& p) override {
        if (auto e = inject("Lstat", "lstat", p)) return e;
        return FSSyscalls::Lstat(p);
    }
    Error Mkdir(const std::string& p, uint32_t perm) override {
        if (auto e = inject("Mkdir", "mkdir", p)) return e;
        return FSSyscalls::Mkdir(p, perm);
    }
    Error Rmdir(const std::string& p) override {
        if (auto e = inject("Rmdir", "rmdir", p)) return e;
        return FSSyscalls::Rmdir(p);
    }
    Error Unlink(const std::string& p) override {
        if (auto e = inject("Unlink", "unlink", p)) return e;
        return FSSyscalls::Unlink(p);
    }
    Error Rename(const std::string& src, const std::string& dst) override {
        if (auto e = inject("Rename", kOpRename, src + " " + dst)) return e;
        return FSSyscalls::Rename(src, dst);
    }
    Result<disk::Info> GetInfo(const std::string& p) override {
        if (auto e = inject("GetInfo", "statfs", p)) return e;
        return FSSyscalls::GetInfo(p);
    }
    Error Close(int fd, const std::string& n) override {
        if (auto e = inject("Close", "close", n)) {
            ignoreError(FSSyscalls::Close(fd, n), "the injected failure is what the test wants");
            return e;
        }
        return FSSyscalls::Close(fd, n);
    }
    Result<size_t> Read(int fd, std::span<uint8_t> p, const std::string& n) override {
        if (auto e = inject("Read", "read", n)) return e;
        return FSSyscalls::Read(fd, p, n);
    }
    Result<size_t> Pread(int fd, std::span<uint8_t> p, int64_t off, const std::string& n) override {
        if (auto e = inject("Pread", "read", n)) return e;
        return FSSyscalls::Pread(fd, p, off, n);
    }
    Result<size_t> Write(int fd, std::span<const uint8_t> p, const std::string& n) override {
        if (auto e = inject("Write", "write", n)) return e;
        return FSSyscalls::Write(fd, p, n);
    }
    Result<int64_t> Seek(int fd, int64_t off, int whence, const std::string& n) override {
        if (auto e = inject("Seek", "seek", n)) return e;
        return FSSyscalls::Seek(fd, off, whence, n);
    }
    Error Fsync(int fd, const std::string& n) override {
        if (auto e = inject("Fsync", "sync", n)) return e;
        return FSSyscalls::Fsync(fd, n);
    }
    Error StartWriteBack(int fd, int64_t off, int64_t len, const std::string& n) override {
        if (auto e = inject("StartWriteBack", "sync_file_range", n)) return e;
        return FSSyscalls::StartWriteBack(fd, off, len, n);
    }
    Error Fallocate(int fd, int mode, int64_t off, int64_t len, const std::string& n) override {
        if (auto e = inject("Fallocate", "fallocate", n)) return e;
        bool pretend;
        {
            std::lock_guard<std::mutex> l(mu_);
            reservedEnd_ = std::max(reservedEnd_, off + len);
            pretend = pretendReserve_;
        }
        if (pretend) return {};
        return FSSyscalls::Fallocate(fd, mode, off, len, n);
    }
    // Reservations succeed without reserving anything, for sizes far beyond
    // what the test sends (and the scratch disk holds).
    void PretendReserve() {
        std::lock_guard<std::mutex> l(mu_);
        pretendReserve_ = true;
    }
    // The furthest end (offset + length) of a reservation asked for so far.
    int64_t ReservedEnd() const {
        std::lock_guard<std::mutex> l(mu_);
        return reservedEnd_;
    }
    Result<FileStat> Fstat(int fd, const std::string& n) override {
        if (auto e = inject("Fstat", "stat", n)) return e;
        return FSSyscalls::Fstat(fd, n);
    }
    Result<size_t> Getdents(int fd, std::span<uint8_t> buf, const std::string& n) override {
        if (auto e = inject("Getdents", "getdents64", n)) return e;
        return FSSyscalls::Getdents(fd, buf, n);
    }
    Error DisableDirectIO(int fd, const std::string& n) override {
        if (auto e = inject("DisableDirectIO", "fcntl", n)) return e;
        return FSSyscalls::DisableDirectIO(fd, n);
    }

  private:
    struct Rule {
        std::string method;
        std::string pathPart;
        int errnum;
        int skip;
        int times;
    };

    Error inject(const std::string& method, const char* op, const std::string& path) {
        std::lock_guard<std::mutex> l(mu_);
        calls_[method]++;
        for (auto& r : rules_) {
            if (r.method != method || path.find(r.pathPart) == std::string::npos) continue;
            if (r.skip > 0) {
                r.skip--;
                continue;
            }
            if (r.times == 0) continue;
            if (r.times > 0) r.times--;
            return SysError(op, path, r.errnum);
        }
        return {};
    }

    mutable std::mutex mu_;
    std::vector<Rule> rules_;           // guarded by mu_
    std::map<std::string, int> calls_;  // guarded by mu_
    int64_t reservedEnd_ = 0;           // guarded by mu_
    bool pretendReserve_ = false;       // guarded by mu_
};

// Scratch directories of the drive tests.
using TempDir = testutil::TempDir;

// Writes `content` to `path`, replacing it.
inline void writeText(const std::string& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// The content of `path`; empty when it cannot be read.
inline std::string readText(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vorex::testing
