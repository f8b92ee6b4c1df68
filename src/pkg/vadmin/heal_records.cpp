/*
 * Converts heal records to the admin API's JSON and reads heal options back from a request body.
 * The writers fill ordered_json values, so keys come out in the order the code names them; the
 * result writer passes its two drive lists through drivesJSON, which leans on the drive writer for
 * the elements. ParseHealOpts parses without exceptions and reports refusals as Error values.
 */
#include "pkg/vadmin/heal_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vorex::vadmin {

namespace {

nlohmann::ordered_json drivesJSON(const HealDrives& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (d.Drives.empty()) {
        j["drives"] = nullptr;
    } else {
        j["drives"] = d.Drives;
    }
    return j;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const HealOpts& o) {
    j = nlohmann::ordered_json{{"recursive", o.Recursive},
                               {"dryRun", o.DryRun},
                               {"remove", o.Remove},
                               {"scanMode", static_cast<int>(o.ScanMode)}};
}

void to_json(nlohmann::ordered_json& j, const HealDriveInfo& d) {
    j = nlohmann::ordered_json{{"uuid", d.UUID}, {"endpoint", d.Endpoint}, {"state", d.State}};
}

void to_json(nlohmann::ordered_json& j, const HealResultItem& r) {
    // Filled key by key so that the two block counts can be left out; a line's position here is
    // its key's position in the output.
    j = nlohmann::ordered_json::object();
    j["resultId"] = r.ResultIndex;
    j["type"] = r.Type;
    j["bucket"] = r.Bucket;
    j["object"] = r.Object;
    j["detail"] = r.Detail;
    if (r.ParityBlocks != 0) j["parityBlocks"] = r.ParityBlocks;
    if (r.DataBlocks != 0) j["dataBlocks"] = r.DataBlocks;
    j["diskCount"] = r.DiskCount;
    j["setCount"] = r.SetCount;
    j["before"] = drivesJSON(r.Before);
    j["after"] = drivesJSON(r.After);
    j["objectSize"] = r.ObjectSize;
}

void to_json(nlohmann::ordered_json& j, const HealStartSuccess& s) {
    j = nlohmann::ordered_json{{"clientToken", s.ClientToken},
                               {"clientAddress", s.ClientAddress},
                               {"startTime", FormatRFC3339Nano(s.StartTime)}};
}

Result<HealOpts> ParseHealOpts(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return Error::New("heal options: the body is not JSON");
    if (j.is_null()) return HealOpts{};
    if (!j.is_object()) return Error::New("heal options: the body is not a JSON object");
    HealOpts o;
    for (auto [key, member] : {std::pair{"recursive", &o.Recursive}, std::pair{"dryRun", &o.DryRun},
                               std::pair{"remove", &o.Remove}}) {
        // A key set to null counts as missing. Nothing is converted: 1 or "true" is refused, not
        // taken for true.
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_boolean())
            return Error::New(std::string("heal options: \"") + key + "\" is not a boolean");
        *member = it->get<bool>();
    }
    if (auto it = j.find("scanMode"); it != j.end() && !it->is_null()) {
        // The unsigned case comes first because is_number_integer also holds for unsigned values,
        // and 18446744073709551615 read as int64_t would turn into -1 and pass the range check.
        // 2147483648 is refused as one too large, and 1.0 as not an integer.
        const bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(INT32_MAX)
                          : it->is_number_integer()
                              ? it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX
                              : false;
        if (!fits) return Error::New("heal options: \"scanMode\" is not a 32-bit integer");
        o.ScanMode = static_cast<HealScanMode>(it->get<int64_t>());
    }
    return o;
}

}  // namespace vorex::vadmin
