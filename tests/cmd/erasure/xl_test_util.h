// What the erasure engine's tests share: a drive that only has a name (and
// answers every call with errUnexpected), and a set of local drives on
// temporary directories.
//
// Thread safety: NamedDisk is immutable; the drive set belongs to one test.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cmd/erasure/xl_quorum.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_interface.h"
#include "cmd/storage/storage_rest_test_util.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace testing {

// A drive file's whole content ("" when missing), and its replacement.
inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

}  // namespace testing

// Sets the process-wide drives per set for one test.
class SetDriveCount {
public:
    explicit SetDriveCount(uint64_t n) : old_(erasureSetDriveCount) { erasureSetDriveCount = n; }
    ~SetDriveCount() { erasureSetDriveCount = old_; }
    SetDriveCount(const SetDriveCount&) = delete;
    SetDriveCount& operator=(const SetDriveCount&) = delete;

private:
    uint64_t old_;
};

// A drive that only has a name, to follow slots through the shuffles;
// every operation fails with errUnexpected unless a test overrides it.
class NamedDisk : public testing::FakeDrive {
public:
    explicit NamedDisk(std::string name) : name_(std::move(name)) {}
    std::string String() const override { return name_; }

protected:
    std::string name_;
};

// n drives named d0, d1, ...
inline StorageDisks named(int n) {
    StorageDisks out;
    for (int i = 0; i < n; i++) out.push_back(std::make_shared<NamedDisk>("d" + std::to_string(i)));
    return out;
}

// n local drives, each on its own temporary directory, with volume `bucket` made.
class LocalDrives {
public:
    LocalDrives(int n, const std::string& bucket) {
        for (int i = 0; i < n; i++) {
            dirs_.push_back(std::make_unique<testing::TempDir>());
            PosixOptions o;
            o.isMountPoint = [](const std::string&) { return true; };
            auto d = newPosix(dirs_.back()->path(), o);
            if (!d.ok()) {
                ADD_FAILURE() << d.err().Message();
                disks.push_back(nullptr);
                continue;
            }
            std::shared_ptr<StorageAPI> disk(std::move(*d));
            if (Error err = disk->MakeVol(bucket)) ADD_FAILURE() << err.Message();
            disks.push_back(std::move(disk));
        }
    }
    // The file's path on drive i.
    std::string path(int i, const std::string& rel) const { return *dirs_[i] / rel; }

    StorageDisks disks;

private:
    std::vector<std::unique_ptr<testing::TempDir>> dirs_;
};

}  // namespace vorex
