// The records of a heal: its scan mode and options, what one heal found, and
// the answers to a heal start or stop. Their JSON forms are the admin API's
// wire format, shared by the server and admin clients.
//
// Thread safety: plain values; the JSON functions keep no state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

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

// Drives in one state among the drives before and after a heal.
struct DriveCounts {
    int before = 0;
    int after = 0;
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

    using OnlineCounts = DriveCounts;
    // The drives whose State is exactly "ok", "offline", "corrupt" or
    // "missing" (no other spelling counts).
    DriveCounts GetOnlineCounts() const { return countState("ok"); }
    DriveCounts GetOfflineCounts() const { return countState("offline"); }
    DriveCounts GetCorruptedCounts() const { return countState("corrupt"); }
    DriveCounts GetMissingCounts() const { return countState("missing"); }

private:
    DriveCounts countState(const std::string& state) const {
        auto count = [&](const HealDrives& d) {
            int n = 0;
            for (const auto& drive : d.Drives) n += drive.State == state ? 1 : 0;
            return n;
        };
        return {count(Before), count(After)};
    }
};

// The counters of a result that may be absent: (0, 0) for none.
inline DriveCounts GetOnlineCounts(const HealResultItem* r) {
    return r ? r->GetOnlineCounts() : DriveCounts{};
}
inline DriveCounts GetOfflineCounts(const HealResultItem* r) {
    return r ? r->GetOfflineCounts() : DriveCounts{};
}
inline DriveCounts GetCorruptedCounts(const HealResultItem* r) {
    return r ? r->GetCorruptedCounts() : DriveCounts{};
}
inline DriveCounts GetMissingCounts(const HealResultItem* r) {
    return r ? r->GetMissingCounts() : DriveCounts{};
}

// The answer to a heal start; a heal stop answers the same three fields.
struct HealStartSuccess {
    std::string ClientToken;
    std::string ClientAddress;
    Time StartTime;
};
using HealStopSuccess = HealStartSuccess;

// JSON forms. Every key of HealOpts is always written; a result leaves out
// "parityBlocks" and "dataBlocks" when they are 0 and writes an absent drive
// list as null; times are RFC 3339 in UTC with up to nine fraction digits.
void to_json(nlohmann::ordered_json& j, const HealOpts& o);
void to_json(nlohmann::ordered_json& j, const HealDriveInfo& d);
void to_json(nlohmann::ordered_json& j, const HealResultItem& r);
void to_json(nlohmann::ordered_json& j, const HealStartSuccess& s);

// The heal options of a request body. A missing key keeps its zero value and
// an unknown key is ignored; a value of the wrong type, a document that is
// not an object (JSON null counts as an empty one) and text that is not JSON
// (an empty body included) are errors.
Result<HealOpts> ParseHealOpts(std::string_view text);

}  // namespace vorex::vadmin
