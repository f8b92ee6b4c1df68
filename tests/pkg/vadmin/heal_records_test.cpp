/*
 * Fixes the JSON that heal records produce and accept, and the counting of drive states before and
 * after a heal. Output is compared as exact text, so key names, key order and the treatment of
 * empty values all matter. The counters and the options parser are driven by tables that include
 * null, empty and malformed input.
 */
#include "pkg/vadmin/heal_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorex::vadmin {
namespace {

// ordered_json keeps keys in insertion order; the plain json type would sort them and hide a
// change of order.
std::string dump(const auto& v) {
    return nlohmann::ordered_json(v).dump();
}

TEST(HealRecords, JSONFormsKeepTheirKeysAndOrder) {
    EXPECT_EQ(dump(HealOpts{}), R"({"recursive":false,"dryRun":false,"remove":false,"scanMode":0})");

    HealResultItem empty;
    // Zero parityBlocks and dataBlocks are left out, while other zero counts and empty strings are
    // written. An empty drive list becomes null, not [].
    EXPECT_EQ(dump(empty),
              R"({"resultId":0,"type":"","bucket":"","object":"","detail":"","diskCount":0,)"
              R"("setCount":0,"before":{"drives":null},"after":{"drives":null},"objectSize":0})");

    HealResultItem r;
    r.ResultIndex = 7;
    r.Type = "object";
    r.Bucket = "photos";
    r.Object = "a/b.jpg";
    r.ParityBlocks = 2;
    r.DataBlocks = 2;
    r.DiskCount = 4;
    r.SetCount = 1;
    r.Before.Drives = {{"u1", "/d1", "missing"}};
    r.After.Drives = {{"u1", "/d1", "ok"}};
    r.ObjectSize = 5;
    EXPECT_EQ(dump(r), R"({"resultId":7,"type":"object","bucket":"photos","object":"a/b.jpg","detail":"",)"
                       R"("parityBlocks":2,"dataBlocks":2,"diskCount":4,"setCount":1,)"
                       R"("before":{"drives":[{"uuid":"u1","endpoint":"/d1","state":"missing"}]},)"
                       R"("after":{"drives":[{"uuid":"u1","endpoint":"/d1","state":"ok"}]},"objectSize":5})");

    HealStartSuccess s{"tok", "10.0.0.1", Time{}};
    EXPECT_EQ(dump(s),
              R"({"clientToken":"tok","clientAddress":"10.0.0.1","startTime":"0001-01-01T00:00:00Z"})");
}

TEST(HealRecords, CountersCountExactStatesOnly) {
    HealResultItem r;
    // "OK" here and "Missing" below differ from the known states only in case and must count
    // nowhere. That leaves one drive per state before, and three online with no missing ones
    // after.
    r.Before.Drives = {
        {"", "", "ok"}, {"", "", "offline"}, {"", "", "corrupt"}, {"", "", "missing"}, {"", "", "OK"}};
    r.After.Drives = {{"", "", "ok"}, {"", "", "ok"}, {"", "", "ok"}, {"", "", "Missing"}};
    struct Case {
        const char* name;
        // The four counters share this signature, so one loop can check them all. A null item
        // gives zero counts.
        DriveCounts (*count)(const HealResultItem*);
        int before, after;
    };
    for (const Case& c : std::vector<Case>{{"online", GetOnlineCounts, 1, 3},
                                           {"offline", GetOfflineCounts, 1, 0},
                                           {"corrupt", GetCorruptedCounts, 1, 0},
                                           {"missing", GetMissingCounts, 1, 0}}) {
        EXPECT_EQ(c.count(&r).before, c.before) << c.name;
        EXPECT_EQ(c.count(&r).after, c.after) << c.name;
        EXPECT_EQ(c.count(nullptr).before, 0) << c.name;
        EXPECT_EQ(c.count(nullptr).after, 0) << c.name;
        HealResultItem none;
        EXPECT_EQ(c.count(&none).before + c.count(&none).after, 0) << c.name;
    }
}

TEST(HealRecords, HealOptsFromARequestBody) {
    struct Case {
        std::string body;
        bool ok;
        HealOpts want;
    };
    // Empty objects and null give the defaults, and unknown keys are ignored. Wrong types,
    // fractions and 18446744073709551615, which is too large for a signed 64-bit integer, are
    // refused. A scanMode of -1 is kept although it matches neither mode used here.
    const std::vector<Case> cases = {
        {"{}", true, {}},
        {"null", true, {}},
        {R"({"recursive":true,"dryRun":true,"remove":true,"scanMode":1})",
         true,
         {true, true, true, HealScanMode::HealDeepScan}},
        {R"({"recursive":true,"other":[1,2]})", true, {true, false, false, HealScanMode::HealNormalScan}},
        {"", false, {}},
        {"{", false, {}},
        {"[]", false, {}},
        {R"({"recursive":"yes"})", false, {}},
        {R"({"scanMode":1.5})", false, {}},
        {R"({"scanMode":18446744073709551615})", false, {}},
        {R"({"scanMode":-1})", true, {false, false, false, static_cast<HealScanMode>(-1)}},
    };
    for (const auto& c : cases) {
        auto got = ParseHealOpts(c.body);
        // ASSERT stops the test on a mismatch, because the checks below read a value that exists
        // only after a successful parse.
        ASSERT_EQ(got.ok(), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(got->Recursive, c.want.Recursive) << c.body;
        EXPECT_EQ(got->DryRun, c.want.DryRun) << c.body;
        EXPECT_EQ(got->Remove, c.want.Remove) << c.body;
        EXPECT_EQ(got->ScanMode, c.want.ScanMode) << c.body;
    }
}

}  // namespace
}  // namespace vorex::vadmin
