/*
 * Tests a set of erasure-coded drives through its object lookup, parent walk, drive rotation,
 * space totals and shutdown. Two kinds of drive stand behind the set: local ones holding real
 * xl.json files, and scripted ones that return preset answers and record what they were asked.
 * Either kind reaches the code under test through a slot list, where a null entry is an absent
 * drive. Tests keep their own pointers to the scripted drives, so they can set answers before a
 * call and inspect the records after it.
 */
#include "cmd/erasure/xl_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "cmd/erasure/xl_test_util.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

// A drive whose space, file status and closing are scripted.
class ScriptedDisk final : public NamedDisk {
public:
    explicit ScriptedDisk(std::string name) : NamedDisk(std::move(name)) {}

    // A set infoErr takes precedence over info; with neither set, the drive answers successfully
    // with a zero total.
    Result<::vorex::DiskInfo> DiskInfo() override {
        if (infoErr) return infoErr;
        return info;
    }
    Error Close() override {
        closed++;
        return {};
    }
    // The path is recorded before the lookup, so misses show up in asked too. The volume is
    // ignored: objects holds paths relative to the bucket.
    Result<FileInfo> StatFile(const std::string&, const std::string& path) override {
        {
            std::lock_guard<std::mutex> l(mu);
            asked.push_back(path);
        }
        if (objects.count(path)) {
            FileInfo fi;
            // Nonzero, since an empty xl.json does not count as a copy of the object.
            fi.Size = 10;
            return fi;
        }
        return errFileNotFound;
    }

    ::vorex::DiskInfo info;
    Error infoErr;
    std::set<std::string> objects;  // xl.json paths that exist
    std::atomic<int> closed{0};
    std::mutex mu;
    std::vector<std::string> asked;  // guarded by mu
};

// The lambda keeps its own copy of the slot list, so passing a temporary such as setOf({}) is
// fine.
xlObjects setOf(const StorageDisks& disks) {
    xlObjects xl;
    xl.getDisks = [disks] { return disks; };
    return xl;
}

// The temporary stream closes at the end of its statement, so the content is on disk before the
// caller looks for it. Empty content still creates a zero-length file.
void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(IsObject, QuorumOfDrivesWithXLJSON) {
    struct Case {
        const char* name;
        // Per drive: 'o' xl.json present, 'z' empty xl.json, '-' nothing, 'x' drive absent.
        std::string drives;
        bool want;
    };
    // Two of the four slots must hold a usable xl.json. Absent drives do not lower that bar:
    // "xxoo" passes with two copies, while "xxxo" fails although its only online drive has one.
    const std::vector<Case> cases = {
        {"on every drive", "oooo", true},
        {"on half the drives", "oo--", true},
        {"on one drive", "o---", false},
        {"half offline, half without it", "xx--", false},
        {"half offline, half with it", "xxoo", true},
        {"three offline", "xxxo", false},
        {"empty copies are corrupt", "zzzo", false},
        {"nowhere", "----", false},
    };
    for (const auto& c : cases) {
        LocalDrives drives(4, "bucket");
        StorageDisks disks = drives.disks;
        for (size_t i = 0; i < c.drives.size(); i++) {
            const std::string xl = drives.path(static_cast<int>(i), "bucket/dir/obj/xl.json");
            if (c.drives[i] == 'o') writeFile(xl, "{}");
            if (c.drives[i] == 'z') writeFile(xl, "");
            if (c.drives[i] == 'x') disks[i] = nullptr;
        }
        EXPECT_EQ(setOf(disks).isObject("bucket", "dir/obj"), c.want) << c.name;
    }
}

TEST(ParentDirIsObject, WalksUpToTheFirstObject) {
    std::vector<std::shared_ptr<ScriptedDisk>> fakes;
    StorageDisks disks;
    for (int i = 0; i < 4; i++) {
        fakes.push_back(std::make_shared<ScriptedDisk>("d" + std::to_string(i)));
        fakes.back()->objects.insert("a/b/xl.json");
        disks.push_back(fakes.back());
    }
    auto xl = setOf(disks);
    EXPECT_TRUE(xl.parentDirIsObject(Context::Background(), "bucket", "a/b/c"));
    // The exact match shows one question per level, deepest first, and none for "a" once "a/b" is
    // found. Reading asked without mu relies on the lookups having finished when the call returns.
    EXPECT_EQ(fakes[0]->asked, (std::vector<std::string>{"a/b/c/xl.json", "a/b/xl.json"}));

    fakes[0]->asked.clear();
    EXPECT_FALSE(xl.parentDirIsObject(Context::Background(), "bucket", "x/y/z"));
    EXPECT_EQ(fakes[0]->asked, (std::vector<std::string>{"x/y/z/xl.json", "x/y/xl.json", "x/xl.json"}));
    for (const char* top : {".", "/"}) EXPECT_FALSE(xl.parentDirIsObject(Context::Background(), "bucket", top));
}

TEST(LoadBalancedDisks, RotationOfTheSlots) {
    auto disks = named(6);
    // With a single null slot, finding got[0] gives one definite start even if the rotation begins
    // at the null.
    disks[2] = nullptr;
    auto got = setOf(disks).getLoadBalancedDisks();
    ASSERT_EQ(got.size(), 6u);
    // A rotation: the slot order, starting somewhere.
    auto start = std::find(disks.begin(), disks.end(), got[0]) - disks.begin();
    for (size_t k = 0; k < 6; k++) EXPECT_EQ(got[k], disks[(start + k) % 6]) << k;
    EXPECT_TRUE(setOf({}).getLoadBalancedDisks().empty());
}

TEST(StorageInfo, SumsAndCounts) {
    std::vector<std::shared_ptr<ScriptedDisk>> fakes;
    StorageDisks disks;
    for (int i = 0; i < 5; i++) {
        fakes.push_back(std::make_shared<ScriptedDisk>("d" + std::to_string(i)));
        disks.push_back(fakes.back());
    }
    fakes[0]->info = {1000, 600, 400, false};
    fakes[1]->info = {2000, 1500, 500, false};
    fakes[2]->infoErr = errFaultyDisk;               // offline
    fakes[3]->infoErr = Error::New("statfs broke");  // online, no figures
    disks.push_back(nullptr);                        // offline

    auto info = getStorageInfo(disks);
    EXPECT_EQ(info.Total, 3000u);
    EXPECT_EQ(info.Available, 2100u);
    EXPECT_EQ(info.Used, 900u);
    EXPECT_EQ(info.Backend.Type, BackendType::Erasure);
    EXPECT_EQ(info.Backend.OnlineDisks, 4);  // 0, 1, 3 and 4 (whose zero total is left out of the sums)
    EXPECT_EQ(info.Backend.OfflineDisks, 2);
    EXPECT_EQ(info.Backend.StandardSCParity, 3);
    EXPECT_EQ(info.Backend.RRSCParity, 2);

    // Parities passed in replace the defaults seen above, 3 and 2 for six slots.
    auto configured = getStorageInfo(disks, {4, 1});
    EXPECT_EQ(configured.Backend.StandardSCParity, 4);
    EXPECT_EQ(configured.Backend.RRSCParity, 1);

    // No drive reports a size: an empty record.
    auto none = getStorageInfo({fakes[3], fakes[4], nullptr});
    EXPECT_EQ(none.Total, 0u);
    EXPECT_EQ(none.Backend.Type, BackendType::Unknown);
    EXPECT_EQ(none.Backend.OnlineDisks, 0);

    EXPECT_EQ(setOf(disks).StorageInfo(Context::Background()).Total, 3000u);

    // The set reports the parities its writes use.
    standardStorageClass.Store({"EC", 1});
    reducedRedundancyStorageClass.Store({"EC", 3});
    auto set = setOf(disks).StorageInfo(Context::Background());
    // These settings are shared by the whole process. Clearing them restores the defaults for
    // later tests and for the last check, where six drives give parity 3 again.
    standardStorageClass.Store({});
    reducedRedundancyStorageClass.Store({});
    EXPECT_EQ(set.Backend.StandardSCParity, 1);
    EXPECT_EQ(set.Backend.RRSCParity, 3);
    EXPECT_EQ(redundancyFor({}, 6).parity, 3);
}

TEST(XLObjects, ShutdownClosesPresentDrives) {
    auto a = std::make_shared<ScriptedDisk>("a");
    auto b = std::make_shared<ScriptedDisk>("b");
    // An Error that converts to false means success, so the null slot must be skipped without
    // failing the shutdown.
    EXPECT_FALSE(setOf({a, nullptr, b}).Shutdown(Context::Background()));
    EXPECT_EQ(a->closed.load(), 1);
    EXPECT_EQ(b->closed.load(), 1);
}

}  // namespace
}  // namespace vorex
