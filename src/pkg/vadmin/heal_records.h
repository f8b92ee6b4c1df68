// The records of a heal: its scan mode and options, and what one heal found.
//
// Only the fields and the online count live here so far: the object layer's
// heal operations return HealResultItem, and the erasure engine fills it. The
// JSON forms come with the admin API.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorex::vadmin {

// 0 the normal scan (part files must exist), 1 the deep scan (every part's
// bitrot checksum verified); other values make no part check.
enum class HealScanMode : int {
    HealNormalScan = 0,
    HealDeepScan = 1,
};

// The options of one heal run.
struct HealOpts {
    bool Recursive = false;
    bool DryRun = false;
    bool Remove = false;
    HealScanMode ScanMode = HealScanMode::HealNormalScan;
};

// What one result is about: "metadata", "bucket-metadata", "bucket", "object".
using HealItemType = std::string;

// One drive as seen before or after a heal; State is "ok", "offline",
// "corrupt" or "missing".
struct HealDriveInfo {
    std::string UUID;
    std::string Endpoint;
    std::string State;
};

struct HealDrives {
    std::vector<HealDriveInfo> Drives;
};

// One heal result.
struct HealResultItem {
    int64_t ResultIndex = 0;
    HealItemType Type;
    std::string Bucket;
    std::string Object;
    std::string Detail;
    int ParityBlocks = 0;
    int DataBlocks = 0;
    int DiskCount = 0;
    int SetCount = 0;
    HealDrives Before;
    HealDrives After;
    int64_t ObjectSize = 0;

    struct OnlineCounts {
        int before = 0;
        int after = 0;
    };
    // The drives in state "ok" before and after the heal.
    OnlineCounts GetOnlineCounts() const {
        auto count = [](const HealDrives& d) {
            int n = 0;
            for (const auto& drive : d.Drives) n += drive.State == "ok" ? 1 : 0;
            return n;
        };
        return {count(Before), count(After)};
    }
};

}  // namespace vorex::vadmin
