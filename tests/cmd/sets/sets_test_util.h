// What the drive-format tests share: local drives on temporary directories
// of the work disk with their endpoint list and a factory that opens them,
// and writers of format files in the shape of each version.
//
// Thread safety: one set of drives belongs to one test; the factory may be
// called from any task.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/endpoint/endpoint.h"
#include "cmd/sets/format_xl.h"
#include "cmd/sets/startup_wait.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/posix.h"

namespace vorex::testing {

// n local drives, each on its own fresh directory, named by local endpoints.
class TempDrives {
public:
    explicit TempDrives(int n) {
        for (int i = 0; i < n; i++) {
            dirs_.push_back(std::make_unique<TempDir>());
            Endpoint e;
            e.URL.Path = dirs_.back()->path();
            e.IsLocal = true;
            endpoints.push_back(e);
        }
    }

    // The start-up clean-up removes old temporary areas in the background:
    // they end before the drives go (and before the process exits).
    ~TempDrives() {
        waitForTmpOldRemovals();
        for (const auto& d : dirs_) {
            std::error_code ec;
            for (int tries = 0; tries < 100 && std::filesystem::exists(d->path(), ec); tries++) {
                std::filesystem::remove_all(d->path(), ec);
            }
        }
    }
    TempDrives(const TempDrives&) = delete;
    TempDrives& operator=(const TempDrives&) = delete;

    // Opens the drive of a local endpoint; without a usage crawler.
    StorageAPIFactory factory(FSSyscalls* sys = nullptr) const {
        return [sys](const Endpoint& e) -> Result<std::shared_ptr<StorageAPI>> {
            PosixOptions o;
            o.sys = sys;
            o.isMountPoint = [](const std::string&) { return true; };
            auto d = newPosix(e.URL.Path, o);
            if (!d.ok()) return d.err();
            return std::shared_ptr<StorageAPI>(std::move(*d));
        };
    }

    // Handles on every drive.
    StorageDisks open(FSSyscalls* sys = nullptr) const {
        auto disks = initStorageDisks(endpoints, factory(sys));
        EXPECT_TRUE(disks.ok()) << disks.err().Message();
        return disks.ok() ? *disks : StorageDisks(endpoints.size());
    }

    std::string path(int i, const std::string& rel = "") const {
        return rel.empty() ? dirs_[static_cast<size_t>(i)]->path() : *dirs_[static_cast<size_t>(i)] / rel;
    }
    std::string formatPath(int i) const { return path(i, ".vorex.sys/format.json"); }
    void mkdir(int i, const std::string& rel) const { std::filesystem::create_directories(path(i, rel)); }

    EndpointList endpoints;

private:
    std::vector<std::unique_ptr<TempDir>> dirs_;
};

// The format stored on a drive, decoded; fails the test when it does not load.
inline formatXLV3 storedFormat(const TempDrives& drives, int i) {
    auto f = decodeFormatXLV3(io::AsBytes(readText(drives.formatPath(i))));
    EXPECT_TRUE(f.ok()) << drives.formatPath(i) << ": " << (f.ok() ? "" : f.err().Message());
    return f.ok() ? *f : formatXLV3{};
}

// Formats every drive as a fresh deployment of `sets` x `perSet`; the reference.
inline formatXLV3 formatDrives(const TempDrives& drives, int sets, int perSet) {
    auto disks = drives.open();
    auto ref = initFormatXL(Context(), disks, sets, perSet);
    closeStorageDisks(disks);
    EXPECT_TRUE(ref.ok()) << (ref.ok() ? "" : ref.err().Message());
    return ref.ok() ? *ref : formatXLV3{};
}

// Changes every drive's stored format with `edit` (drive index, format).
template <class F>
void rewriteFormats(const TempDrives& drives, F edit) {
    for (int i = 0; i < static_cast<int>(drives.endpoints.size()); i++) {
        auto f = storedFormat(drives, i);
        edit(i, f);
        writeText(drives.formatPath(i), encodeFormatXLV3(f));
    }
}

// A version-3 record with the given layout, own UUID and identifier.
inline formatXLV3 layout(std::vector<std::vector<std::string>> sets, std::string self = "", std::string id = "id") {
    formatXLV3 f;
    f.Version = "1";
    f.Format = "xl";
    f.ID = std::move(id);
    f.XL.Version = "3";
    f.XL.This = std::move(self);
    f.XL.Sets = std::move(sets);
    f.XL.DistributionAlgo = "CRCMOD";
    return f;
}

// A version-1 file as the older layout wrote it, built from its field list.
inline std::string formatV1Text(const std::string& disk, const std::vector<std::string>& jbod) {
    std::string list;
    for (const auto& u : jbod) list += (list.empty() ? "\"" : ",\"") + u + "\"";
    return R"({"version":"1","format":"xl","xl":{"version":"1","disk":")" + disk + R"(","jbod":[)" + list + "]}}";
}

}  // namespace vorex::testing
