/*
 * Exercises healing and reloading of drive formats on real temporary directories, together with
 * the UUID, table and root-disk helpers they build on. A HealRig creates the drives and supplies a
 * factory that wraps each opened handle in a CountingDisk, which injects faults and counts closes.
 * It also supplies an install step that only records the reference format, handles and formats it
 * receives. Tests arrange drive states, run a heal or reload, then compare the reported states,
 * the stored formats and the installed data. Handles passed to install belong to the test
 * afterwards: expectOnlyInstalledOpen must run before closeStorageDisks, because it expects them
 * to be still open.
 */
#include "cmd/sets/format_heal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/sets_test_util.h"
#include "cmd/storage/storage_forwarding.h"

namespace vorex {
namespace {

using testing::layout;
using testing::readText;
using testing::storedFormat;
using testing::TempDrives;
using testing::writeText;

// A drive that counts its closes and can pretend to sit on the root disk,
// to fail DiskInfo or to fail the rename that commits a format.
class CountingDisk : public ForwardingStorage {
public:
    CountingDisk(std::shared_ptr<StorageAPI> next, bool rootDisk, bool failDiskInfo, bool failRename)
        : ForwardingStorage(std::move(next)),
          rootDisk_(rootDisk),
          failDiskInfo_(failDiskInfo),
          failRename_(failRename) {}

    // Builds the answer from the flags without asking the wrapped drive, so the result does not
    // depend on which disk holds the temporary directories.
    Result<::vorex::DiskInfo> DiskInfo() override {
        if (failDiskInfo_) return errFaultyDisk;
        ::vorex::DiskInfo info;
        info.RootDisk = rootDisk_;
        return info;
    }
    // Counts the call and still forwards it, so the wrapped drive is really closed. A count above
    // one reveals a double close.
    Error Close() override {
        closes++;
        return ForwardingStorage::Close();
    }
    Error RenameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath) override {
        // The fault leaves the target file as it was: whatever was written before the rename never
        // becomes the drive's format.
        if (failRename_) return errFaultyDisk;
        return ForwardingStorage::RenameFile(srcVolume, srcPath, dstVolume, dstPath);
    }

    // Atomic so that closes from several threads are counted correctly.
    std::atomic<int> closes{0};

private:
    const bool rootDisk_;
    const bool failDiskInfo_;
    const bool failRename_;
};

// Drives on the work disk with a factory that wraps every handle it opens,
// and the install step of the sets reduced to keeping what it is given.
struct HealRig {
    explicit HealRig(int n) : drives(n) {}

    TempDrives drives;
    nsLockMap locks{false};
    // Drive numbers, counted in endpoint order, that get each fault. The factory reads them when a
    // handle is opened, so a change affects later opens only.
    std::set<int> offline, rootDisk, failDiskInfo, failRename;

    std::mutex mu;
    // Shared ownership keeps each handle alive after the tested code drops it, so its close count
    // can still be read. Guarded by mu while handles are being added.
    std::vector<std::shared_ptr<CountingDisk>> opened;  // every handle handed out

    // Arguments of the last install call. It keeps its default values, with called false, when a
    // run ends without installing.
    struct installed {
        bool called = false;
        formatXLV3 reference;
        StorageDisks disks;
        formatXLList formats;
    } got;

    // Matches by path and gives -1 for an unknown endpoint, a number that the tests put in none of
    // the fault sets.
    int index(const Endpoint& e) const {
        for (size_t i = 0; i < drives.endpoints.size(); i++) {
            if (drives.endpoints[i].URL.Path == e.URL.Path) return static_cast<int>(i);
        }
        return -1;
    }

    // The returned function captures this, so the rig must outlive its use.
    StorageAPIFactory factory() {
        return [this](const Endpoint& e) -> Result<std::shared_ptr<StorageAPI>> {
            const int i = index(e);
            // An offline drive yields no handle at all, so nothing is added to opened and there is
            // nothing to close.
            if (offline.count(i)) return errDiskNotFound;
            auto base = drives.factory()(e);
            if (!base.ok()) return base.err();
            auto d = std::make_shared<CountingDisk>(*base, rootDisk.count(i) > 0, failDiskInfo.count(i) > 0,
                                                    failRename.count(i) > 0);
            // The lock covers only the append; opening the drive is done before it.
            std::lock_guard g(mu);
            opened.push_back(d);
            return std::shared_ptr<StorageAPI>(d);
        };
    }

    healFormatParams params(int sets, int perSet) { return {drives.endpoints, sets, perSet, locks, factory()}; }

    installFormatFunc install() {
        return [this](const formatXLV3& reference, StorageDisks disks, formatXLList formats) {
            // Replaces the whole record and takes over the handles, which then stay open until the
            // test closes them.
            got = {true, reference, std::move(disks), std::move(formats)};
        };
    }

    healFormatResult heal(int sets, int perSet, bool dryRun) {
        return healFormatXL(Context(), params(sets, perSet), dryRun, install());
    }

    // Every handle opened is closed exactly once, except the ones handed to
    // the install step, which are still open.
    void expectOnlyInstalledOpen() {
        // Handles are compared by address. Empty slots add a null pointer to the set, which
        // matches no opened handle. After a run that installed nothing the set is empty, so every
        // handle must have been closed once.
        std::set<StorageAPI*> kept;
        for (const auto& d : got.disks) kept.insert(d.get());
        for (const auto& d : opened) {
            if (kept.count(d.get())) {
                EXPECT_EQ(d->closes.load(), 0) << d->String();
            } else {
                EXPECT_EQ(d->closes.load(), 1) << d->String();
            }
        }
    }

    // Empties the drive but keeps its directory, so the drive is still reachable and counts as
    // unformatted, not offline.
    void wipe(int i) {
        for (const auto& entry : std::filesystem::directory_iterator(drives.path(i))) {
            std::filesystem::remove_all(entry.path());
        }
    }

    // Every file under every drive with its content.
    std::map<std::string, std::string> snapshot() const {
        // Directories are recorded with a marker in place of content, so a newly created empty
        // directory also shows up as a difference.
        std::map<std::string, std::string> files;
        for (size_t i = 0; i < drives.endpoints.size(); i++) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(drives.path(static_cast<int>(i)))) {
                files[e.path()] = e.is_regular_file() ? readText(e.path()) : "<dir>";
            }
        }
        return files;
    }
};

// Turns one UUID per drive into a format list, with a null entry for an empty string, as for a
// drive whose format was not loaded.
formatXLList formatsOf(const std::vector<std::string>& thisUUIDs) {
    formatXLList list;
    for (const auto& u : thisUUIDs) {
        list.push_back(u.empty() ? nullptr : std::make_shared<formatXLV3>(layout({}, u, "dep")));
    }
    return list;
}

std::vector<std::string> states(const std::vector<vadmin::HealDriveInfo>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) out.push_back(d.State);
    return out;
}

const std::string kOffline(offlineDriveUUID);

// ---- offline UUIDs and the new-format table ---------------------------------------

TEST(FormatHealUUIDs, OnlineOfflineAndMarking) {
    // Drives are listed in their own order, positions in layout order. In the second case drives 0
    // and 2 hold d and a, so the online list is d, a, while the offline list b, c follows the
    // layout.
    const auto ref = layout({{"a", "b"}, {"c", "d"}}, "", "dep");
    struct Case {
        std::vector<std::string> loaded;  // `This` per drive, empty when not loaded
        std::vector<std::string> online, offline;
        std::vector<std::vector<std::string>> marked;
    };
    const Case cases[] = {
        {{"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {}, {{"a", "b"}, {"c", "d"}}},
        {{"d", "", "a", ""}, {"d", "a"}, {"b", "c"}, {{"a", kOffline}, {kOffline, "d"}}},
        {{"", "", "", ""}, {}, {"a", "b", "c", "d"}, {{kOffline, kOffline}, {kOffline, kOffline}}},
        // A format naming a UUID the reference does not hold changes nothing.
        {{"x", "b", "c", "d"}, {"b", "c", "d"}, {"a"}, {{kOffline, "b"}, {"c", "d"}}},
    };
    for (const auto& c : cases) {
        const auto formats = formatsOf(c.loaded);
        EXPECT_EQ(getOnlineUUIDs(ref, formats), c.online);
        EXPECT_EQ(getOfflineUUIDs(ref, formats), c.offline);
        // Marking changes its argument in place, so each case works on a copy and ref stays usable
        // for the next one.
        auto marked = ref;
        markUUIDsOffline(marked, formats);
        EXPECT_EQ(marked.XL.Sets, c.marked);
        EXPECT_EQ(marked.ID, ref.ID);
    }
}

TEST(FormatHealUUIDs, NewHealFormatSetsByLoadState) {
    auto ref = layout({{"a", "b"}, {"c", "d"}}, "", "dep");
    // The flat drive list maps onto the table by set size: drive 1 is [0][1] and drive 2 is
    // [1][0]. The unformatted drive 1 gets an entry with an empty UUID to be filled in later,
    // while the absent drive 2 gets none.
    const auto formats = formatsOf({"a", "", "", "d"});
    const std::vector<Error> errs = {Error(), errUnformattedDisk, errDiskNotFound, Error()};
    const auto table = newHealFormatSets(ref, 2, 2, formats, errs);
    ASSERT_EQ(table.size(), 2u);
    ASSERT_EQ(table[0].size(), 2u);
    ASSERT_EQ(table[1].size(), 2u);
    ASSERT_TRUE(table[0][0] && table[0][1] && table[1][1]);
    EXPECT_FALSE(table[1][0]);
    EXPECT_EQ(table[0][0]->XL.This, "a");
    EXPECT_EQ(table[0][1]->XL.This, "");
    EXPECT_EQ(table[1][1]->XL.This, "d");
    for (const auto* f : {table[0][0].get(), table[0][1].get(), table[1][1].get()}) {
        EXPECT_EQ(f->Version, "1");
        EXPECT_EQ(f->Format, "xl");
        EXPECT_EQ(f->ID, "dep");
        EXPECT_EQ(f->XL.Version, "3");
        EXPECT_EQ(f->XL.DistributionAlgo, "CRCMOD");
        // The layout is left empty in the entries; only the identity fields are copied from the
        // reference.
        EXPECT_TRUE(f->XL.Sets.empty());
    }
}

// ---- root-disk rule -------------------------------------------------------------

TEST(FormatHealRootDisk, IsTestSetup) {
    DiskInfo root, other;
    root.RootDisk = true;
    // The rule holds only if every drive reports the root disk without an error; one other drive
    // or one failed query ends it. Empty lists satisfy it trivially.
    EXPECT_TRUE(isTestSetup({root, root}, {Error(), Error()}));
    EXPECT_FALSE(isTestSetup({root, other}, {Error(), Error()}));
    EXPECT_FALSE(isTestSetup({root, root}, {Error(), errDiskNotFound}));
    EXPECT_TRUE(isTestSetup({}, {}));
}

TEST(FormatHealRootDisk, OnlyUnformattedDrivesOnTheRootDiskAreRemovedAndClosed) {
    HealRig rig(8);
    testing::formatDrives(rig.drives, 1, 8);
    rig.wipe(1);
    rig.wipe(3);
    rig.wipe(5);
    rig.rootDisk = {0, 1};  // 0 formatted, 1 fresh
    // Together with the line above, this pairs each reason for removal with a formatted and a
    // fresh drive. Drive 5 is fresh with no such reason, so it must stay.
    rig.failDiskInfo = {2, 3};  // 2 formatted, 3 fresh
    auto disks = initStorageDisks(rig.drives.endpoints, rig.factory());
    ASSERT_TRUE(disks.ok());
    markRootDisksAsDown(*disks);
    // Only drives 1 and 3 lose their slot. The close counts are read by drive number, which relies
    // on the handles having been opened in endpoint order.
    for (int i = 0; i < 8; i++) {
        const bool removed = i == 1 || i == 3;
        EXPECT_EQ(!(*disks)[static_cast<size_t>(i)], removed) << i;
        EXPECT_EQ(rig.opened[static_cast<size_t>(i)]->closes.load(), removed ? 1 : 0) << i;
    }
    closeStorageDisks(*disks);
}

TEST(FormatHealRootDisk, EveryDriveOnTheRootDiskRemovesNothing) {
    HealRig rig(4);
    // All drives are fresh here, so without the exception for a setup wholly on the root disk each
    // one would be removed.
    rig.rootDisk = {0, 1, 2, 3};
    auto disks = initStorageDisks(rig.drives.endpoints, rig.factory());
    ASSERT_TRUE(disks.ok());
    markRootDisksAsDown(*disks);
    for (const auto& d : *disks) EXPECT_TRUE(d);
    closeStorageDisks(*disks);
}

// ---- heal ------------------------------------------------------------------------

TEST(FormatHeal, NothingToHeal) {
    HealRig rig(4);
    testing::formatDrives(rig.drives, 1, 4);
    auto r = rig.heal(1, 4, false);
    // Having nothing to do is reported as an error value, yet the item is still filled in, with
    // After equal to Before.
    EXPECT_EQ(r.err, errNoHealRequired);
    EXPECT_EQ(r.err.Message(), "No healing is required");
    EXPECT_EQ(r.item.Type, "metadata");
    EXPECT_EQ(r.item.Detail, "disk-format");
    EXPECT_EQ(r.item.DiskCount, 4);
    EXPECT_EQ(r.item.SetCount, 1);
    EXPECT_EQ(states(r.item.Before.Drives), std::vector<std::string>(4, "ok"));
    ASSERT_EQ(r.item.After.Drives.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(r.item.After.Drives[i].UUID, r.item.Before.Drives[i].UUID);
        EXPECT_EQ(r.item.After.Drives[i].Endpoint, rig.drives.path(static_cast<int>(i)));
    }
    EXPECT_FALSE(rig.got.called);
    rig.expectOnlyInstalledOpen();
}

TEST(FormatHeal, FreshClusterIsLeftToStartUp) {
    HealRig rig(4);
    auto r = rig.heal(1, 4, false);
    // With no format on any drive there is no reference layout to heal from, so the result is a
    // quorum error. The item still lists the drives as missing.
    EXPECT_EQ(r.err, errReadQuorum);
    EXPECT_EQ(states(r.item.Before.Drives), std::vector<std::string>(4, "missing"));
    EXPECT_EQ(r.item.DiskCount, 4);
    EXPECT_FALSE(rig.got.called);
    rig.expectOnlyInstalledOpen();
}

TEST(FormatHeal, CorruptedDriveStopsTheHeal) {
    HealRig rig(4);
    testing::formatDrives(rig.drives, 1, 4);
    rig.wipe(1);
    rig.wipe(2);
    // A directory without a format file makes the drive corrupt instead of fresh, since it may
    // hold data.
    rig.drives.mkdir(2, "photos");
    auto r = rig.heal(1, 4, false);
    EXPECT_EQ(r.err.Message(), "Disk " + rig.drives.path(2) + ": " + errCorruptedFormat.Message());
    EXPECT_EQ(states(r.item.Before.Drives), (std::vector<std::string>{"ok", "missing", "corrupt", "ok"}));
    // Drive 1 could have been formatted, but the corrupt drive stops the heal before anything is
    // written.
    EXPECT_FALSE(std::filesystem::exists(rig.drives.formatPath(1)));
    rig.expectOnlyInstalledOpen();
}

TEST(FormatHeal, WipedDriveGetsANewUUIDAtItsPositionAndDryRunEqualsReal) {
    HealRig rig(4);
    const auto original = testing::formatDrives(rig.drives, 1, 4);
    rig.wipe(1);
    const auto before = rig.snapshot();

    auto dry = rig.heal(1, 4, true);
    ASSERT_FALSE(dry.err) << dry.err.Message();
    EXPECT_EQ(rig.snapshot(), before) << "a dry run writes nothing";
    EXPECT_FALSE(rig.got.called);
    rig.expectOnlyInstalledOpen();
    EXPECT_EQ(states(dry.item.Before.Drives), (std::vector<std::string>{"ok", "missing", "ok", "ok"}));
    EXPECT_EQ(states(dry.item.After.Drives), std::vector<std::string>(4, "ok"));
    EXPECT_EQ(dry.item.Before.Drives[1].UUID, "");
    // The dry run draws a UUID for the report too; 36 is the length of the usual text form.
    EXPECT_EQ(dry.item.After.Drives[1].UUID.size(), 36u);

    rig.opened.clear();
    auto real = rig.heal(1, 4, false);
    ASSERT_FALSE(real.err) << real.err.Message();
    ASSERT_TRUE(rig.got.called);
    rig.expectOnlyInstalledOpen();

    // The same plan; only the UUID drawn for the fresh drive differs.
    auto planned = dry.item;
    // The two runs draw different random UUIDs for drive 1, so that one value is aligned before
    // the plans are compared.
    planned.After.Drives[1].UUID = real.item.After.Drives[1].UUID;
    EXPECT_EQ(states(real.item.Before.Drives), states(planned.Before.Drives));
    EXPECT_EQ(states(real.item.After.Drives), states(planned.After.Drives));
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(real.item.After.Drives[i].UUID, planned.After.Drives[i].UUID) << i;
        EXPECT_EQ(real.item.After.Drives[i].Endpoint, planned.After.Drives[i].Endpoint) << i;
    }

    const std::string fresh = real.item.After.Drives[1].UUID;
    EXPECT_NE(fresh, original.XL.Sets[0][1]);
    // Only position [0][1] may change; the other UUIDs keep their places, because the drives
    // already hold them.
    auto expected = original.XL.Sets;
    expected[0][1] = fresh;
    EXPECT_EQ(rig.got.reference.XL.Sets, expected);
    EXPECT_EQ(rig.got.reference.ID, original.ID);
    // The reference describes the whole layout and not one drive, so it carries no drive UUID.
    EXPECT_EQ(rig.got.reference.XL.This, "");
    // The new layout must be on all four drives, not only on the fresh one, each with its own UUID
    // as This. What install received must equal what was stored.
    for (int i = 0; i < 4; i++) {
        auto f = storedFormat(rig.drives, i);
        EXPECT_EQ(f.XL.Sets, expected) << i;
        EXPECT_EQ(f.XL.This, expected[0][static_cast<size_t>(i)]) << i;
        EXPECT_EQ(f.ID, original.ID) << i;
        ASSERT_TRUE(rig.got.disks[static_cast<size_t>(i)]);
        ASSERT_TRUE(rig.got.formats[static_cast<size_t>(i)]);
        EXPECT_EQ(*rig.got.formats[static_cast<size_t>(i)], f) << i;
    }
    // The wiped drive lost its system directories too, so the heal has to create them again.
    EXPECT_TRUE(std::filesystem::is_directory(rig.drives.path(1, ".vorex.sys/tmp")));
    EXPECT_TRUE(std::filesystem::is_directory(rig.drives.path(1, ".vorex.sys/multipart")));
    closeStorageDisks(rig.got.disks);

    // Healed: the next run finds nothing to do.
    EXPECT_EQ(rig.heal(1, 4, false).err, errNoHealRequired);
}

TEST(FormatHeal, FreshDriveTakesTheFirstOfflinePositionOfItsSet) {
    HealRig rig(4);
    const auto original = testing::formatDrives(rig.drives, 1, 4);
    // Drive 1 cannot be opened and drive 3 is fresh, so positions 1 and 3 of the set are both
    // marked offline. The fresh UUID goes to the first marker, position 1, and position 3 keeps
    // its marker.
    rig.offline = {1};
    rig.wipe(3);
    auto r = rig.heal(1, 4, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(states(r.item.Before.Drives), (std::vector<std::string>{"ok", "offline", "ok", "missing"}));
    EXPECT_EQ(states(r.item.After.Drives), (std::vector<std::string>{"ok", "offline", "ok", "ok"}));
    const std::string fresh = r.item.After.Drives[3].UUID;
    const std::vector<std::vector<std::string>> expected = {
        {original.XL.Sets[0][0], fresh, original.XL.Sets[0][2], kOffline}};
    EXPECT_EQ(rig.got.reference.XL.Sets, expected);
    EXPECT_EQ(storedFormat(rig.drives, 3).XL.This, fresh);
    EXPECT_EQ(storedFormat(rig.drives, 3).XL.Sets, expected);
    // The offline drive keeps its old format, which the layout no longer holds.
    EXPECT_EQ(storedFormat(rig.drives, 1).XL.Sets, original.XL.Sets);
    // The handles follow endpoint order, not layout order: slot 1 is empty because drive 1 is
    // offline, although layout position 1 now holds the UUID of drive 3.
    EXPECT_FALSE(rig.got.disks[1]);
    rig.expectOnlyInstalledOpen();
    closeStorageDisks(rig.got.disks);
}

// A drive of another deployment (its format carries another id) is not
// this deployment's to rewrite: the heal leaves it alone and shows it corrupt.
TEST(FormatHeal, DriveOfAnotherDeploymentIsLeftAlone) {
    HealRig rig(4);
    const auto original = testing::formatDrives(rig.drives, 1, 4);
    rig.wipe(1);
    // The foreign format has the same shape, one set of four, so what sets it apart is its
    // deployment id and UUIDs.
    const auto foreign = testing::layout({{"f0", "f1", "f2", "f3"}}, "f2", "another-deployment");
    writeText(rig.drives.formatPath(2), encodeFormatXLV3(foreign));
    // The dry run goes first and writes nothing, so the real run starts from the same drives and
    // must report the same states.
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "heal");
        auto r = rig.heal(1, 4, dryRun);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(states(r.item.Before.Drives), (std::vector<std::string>{"ok", "missing", "corrupt", "ok"}));
        EXPECT_EQ(states(r.item.After.Drives), (std::vector<std::string>{"ok", "ok", "corrupt", "ok"}));
        EXPECT_EQ(r.item.After.Drives[2].UUID, "");
        EXPECT_EQ(r.item.After.Drives[2].Endpoint, rig.drives.path(2));
        // The whole format is compared, so neither the layout nor the id of the foreign drive may
        // have been touched.
        EXPECT_EQ(storedFormat(rig.drives, 2), foreign);
    }
    // The fresh drive took its own position; the foreign drive's stays offline.
    const std::vector<std::vector<std::string>> expected = {
        {original.XL.Sets[0][0], storedFormat(rig.drives, 1).XL.This, kOffline, original.XL.Sets[0][3]}};
    EXPECT_EQ(rig.got.reference.XL.Sets, expected);
    EXPECT_FALSE(rig.got.disks[2]);
    // The opened list covers both runs here. Handles of the dry run are not among the installed
    // ones, so each must have been closed.
    rig.expectOnlyInstalledOpen();
    closeStorageDisks(rig.got.disks);
}

TEST(FormatHeal, RootDiskRuleKeepsFormattedDrives) {
    HealRig rig(8);
    const auto original = testing::formatDrives(rig.drives, 1, 8);
    rig.rootDisk = {0, 1};
    rig.wipe(1);
    rig.wipe(5);
    auto r = rig.heal(1, 8, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    // Drive 0 is formatted and keeps its slot; drive 1 is fresh on the root
    // disk and is left out; the new UUID for drive 5 takes the first marker.
    EXPECT_EQ(states(r.item.Before.Drives),
              (std::vector<std::string>{"ok", "offline", "ok", "ok", "ok", "missing", "ok", "ok"}));
    EXPECT_EQ(states(r.item.After.Drives),
              (std::vector<std::string>{"ok", "offline", "ok", "ok", "ok", "ok", "ok", "ok"}));
    const std::string fresh = r.item.After.Drives[5].UUID;
    // Drives 1 and 5 both lost their UUIDs, so both positions are marked. Drive 5 takes the marker
    // at position 1, and its own position 5 stays offline.
    auto expected = original.XL.Sets;
    expected[0][1] = fresh;
    expected[0][5] = kOffline;
    EXPECT_EQ(rig.got.reference.XL.Sets, expected);
    EXPECT_EQ(storedFormat(rig.drives, 0).XL.This, original.XL.Sets[0][0]);
    EXPECT_EQ(storedFormat(rig.drives, 5).XL.This, fresh);
    // Leaving drive 1 out also means that no format is written to it.
    EXPECT_FALSE(std::filesystem::exists(rig.drives.formatPath(1)));
    rig.expectOnlyInstalledOpen();
    closeStorageDisks(rig.got.disks);
}

TEST(FormatHeal, TwoSetsHealOnlyTheSetOfTheFreshDrive) {
    HealRig rig(8);
    const auto original = testing::formatDrives(rig.drives, 2, 4);
    // With four drives per set, drive 6 is position 2 of set 1, so expected changes only at
    // [1][2].
    rig.wipe(6);
    auto r = rig.heal(2, 4, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.item.DiskCount, 8);
    EXPECT_EQ(r.item.SetCount, 2);
    auto expected = original.XL.Sets;
    expected[1][2] = r.item.After.Drives[6].UUID;
    EXPECT_EQ(rig.got.reference.XL.Sets, expected);
    EXPECT_EQ(storedFormat(rig.drives, 6).XL.This, expected[1][2]);
    closeStorageDisks(rig.got.disks);
}

TEST(FormatHeal, FreshDriveWithoutAFreePositionStaysUnformatted) {
    // The drive of endpoint 0 was moved to endpoint 2 and an empty one put
    // in its place: set 0 has no offline position left for the empty drive.
    HealRig rig(4);
    // After these steps drive 2 carries the first UUID of set 0 and the first UUID of set 1 is on
    // no drive. The only marker is therefore at [1][0], but the empty drive 0 belongs to set 0.
    const auto original = testing::formatDrives(rig.drives, 2, 2);
    writeText(rig.drives.formatPath(2), readText(rig.drives.formatPath(0)));
    rig.wipe(0);
    auto r = rig.heal(2, 2, false);
    ASSERT_FALSE(r.err) << r.err.Message();
    // The heal succeeds as a whole and reports drive 0 as still missing, not as an error.
    EXPECT_EQ(states(r.item.After.Drives), (std::vector<std::string>{"missing", "ok", "ok", "ok"}));
    EXPECT_FALSE(std::filesystem::exists(rig.drives.formatPath(0)));
    const std::vector<std::vector<std::string>> expected = {
        {original.XL.Sets[0][0], original.XL.Sets[0][1]}, {kOffline, original.XL.Sets[1][1]}};
    EXPECT_EQ(rig.got.reference.XL.Sets, expected);
    // The moved drive keeps the UUID it came with, although it now sits at an endpoint of set 1.
    EXPECT_EQ(storedFormat(rig.drives, 2).XL.This, original.XL.Sets[0][0]);
    EXPECT_FALSE(rig.got.disks[0]);
    rig.expectOnlyInstalledOpen();
    closeStorageDisks(rig.got.disks);
}

TEST(FormatHeal, FailedSaveInstallsNothingAndClosesEveryHandle) {
    HealRig rig(4);
    const auto original = testing::formatDrives(rig.drives, 1, 4);
    rig.wipe(0);
    // Three of the four drives refuse the commit, so the new layout cannot be saved on enough of
    // them.
    rig.failRename = {1, 2, 3};
    auto r = rig.heal(1, 4, false);
    EXPECT_EQ(r.err, errFaultyDisk);
    // A failed save returns an empty item, unlike the earlier stops, which still report the states
    // before the heal.
    EXPECT_TRUE(r.item.Type.empty());
    EXPECT_TRUE(r.item.Before.Drives.empty());
    EXPECT_FALSE(rig.got.called);
    rig.expectOnlyInstalledOpen();
    // The refused rename leaves the old format in place on drive 1.
    EXPECT_EQ(storedFormat(rig.drives, 1).XL.Sets, original.XL.Sets);
}

TEST(FormatHeal, HandleFactoryFailureIsReturned) {
    HealRig rig(4);
    testing::formatDrives(rig.drives, 1, 4);
    auto params = rig.params(1, 4);
    // This error differs from errDiskNotFound, which the rig uses for offline drives and which a
    // heal tolerates; here the heal must give up.
    params.newStorage = [](const Endpoint&) -> Result<std::shared_ptr<StorageAPI>> { return errFaultyDisk; };
    auto r = healFormatXL(Context(), params, false, rig.install());
    EXPECT_EQ(r.err, errFaultyDisk);
    EXPECT_FALSE(rig.got.called);
}

TEST(FormatHeal, InstallRunsUnderTheFormatLock) {
    HealRig rig(4);
    testing::formatDrives(rig.drives, 1, 4);
    rig.wipe(3);
    bool heldDuringInstall = false;
    auto r = healFormatXL(Context(), rig.params(1, 4), false,
                          [&](const formatXLV3&, StorageDisks disks, formatXLList) {
                              // The probe asks for the same lock under another owner with a zero
                              // timeout, so it fails at once if the heal holds the lock. Failure
                              // to lock is therefore the wanted result.
                              heldDuringInstall =
                                  !rig.locks.Lock(".vorex.sys", "format.json", "probe", Duration::zero());
                              // This install function replaces the rig's, so it has to close the
                              // handles it receives.
                              closeStorageDisks(disks);
                          });
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(heldDuringInstall);
    // Once the heal has returned the lock must be free again, so the same probe now succeeds and
    // is released.
    ASSERT_TRUE(rig.locks.Lock(".vorex.sys", "format.json", "probe", Duration::zero()));
    rig.locks.Unlock(".vorex.sys", "format.json", "probe");
}

// The drives hold a layout of 2 sets of 2 while the sets were made of 1 set
// of 4 (or 4 of 1): neither heal nor reload may hand that layout over, since
// the sets' number and size never change.
TEST(FormatHeal, LayoutOfAnotherShapeIsRefusedByHealAndReload) {
    // Both shapes also make four drives, so the drive count fits and only the division into sets
    // is wrong.
    struct Case {
        int sets, perSet;
        std::string want;
    } cases[] = {{1, 4, "Expected set count 2, got 1"}, {4, 1, "Expected set count 2, got 4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        HealRig rig(4);
        testing::formatDrives(rig.drives, 2, 2);
        // A fresh drive gives the heal some work, so it cannot end early with errNoHealRequired.
        rig.wipe(3);
        const auto before = rig.snapshot();
        auto healed = rig.heal(c.sets, c.perSet, false);
        ASSERT_TRUE(healed.err);
        EXPECT_NE(healed.err.Message().find(c.want), std::string::npos) << healed.err.Message();
        Error reloaded = reloadFormatXL(Context(), rig.params(c.sets, c.perSet), rig.install());
        ASSERT_TRUE(reloaded);
        EXPECT_NE(reloaded.Message().find(c.want), std::string::npos) << reloaded.Message();
        EXPECT_FALSE(rig.got.called);
        // The refusal has to come before any write: the fresh drive stays empty and the others
        // keep their formats.
        EXPECT_EQ(rig.snapshot(), before);
        rig.expectOnlyInstalledOpen();
    }
}

// ---- reload ----------------------------------------------------------------------

TEST(FormatReload, PicksUpTheHealedLayoutAndWritesNothing) {
    HealRig rig(4);
    testing::formatDrives(rig.drives, 1, 4);
    rig.wipe(2);
    auto healed = rig.heal(1, 4, false);
    ASSERT_FALSE(healed.err) << healed.err.Message();
    // Copied because got is reset before the reload.
    const auto layoutAfterHeal = rig.got.reference;
    closeStorageDisks(rig.got.disks);

    rig.opened.clear();
    // Clearing the record makes the later check of called prove that the reload itself installed
    // something. The handles in it were closed just above.
    rig.got = {};
    const auto before = rig.snapshot();
    ASSERT_FALSE(reloadFormatXL(Context(), rig.params(1, 4), rig.install()));
    EXPECT_EQ(rig.snapshot(), before);
    ASSERT_TRUE(rig.got.called);
    EXPECT_EQ(rig.got.reference, layoutAfterHeal);
    for (size_t i = 0; i < 4; i++) EXPECT_TRUE(rig.got.disks[i] && rig.got.formats[i]) << i;
    rig.expectOnlyInstalledOpen();
    closeStorageDisks(rig.got.disks);
}

TEST(FormatReload, FailuresInstallNothingAndCloseEveryHandle) {
    struct Case {
        const char* name;
        // Each case damages a formatted rig in arrange, and check then compares the resulting
        // error; the shared loop verifies that nothing was installed or left open.
        std::function<void(HealRig&)> arrange;
        std::function<void(HealRig&, const Error&)> check;
    };
    const Case cases[] = {
        {"corrupt drive",
         [](HealRig& r) {
             r.wipe(3);
             r.drives.mkdir(3, "photos");
         },
         [](HealRig& r, const Error& err) {
             EXPECT_EQ(err.Message(), "Disk " + r.drives.path(3) + ": " + errCorruptedFormat.Message());
         }},
        {"no quorum",
         [](HealRig& r) {
             // Wiping three of four drives leaves a single format, too few to agree on a layout.
             r.wipe(0);
             r.wipe(1);
             r.wipe(2);
         },
         [](HealRig&, const Error& err) { EXPECT_EQ(err, errReadQuorum); }},
        {"bad value",
         [](HealRig& r) {
             testing::rewriteFormats(r.drives, [](int i, formatXLV3& f) {
                 // One drive with an unsupported version is enough to fail the reload, even though
                 // the other three are valid.
                 if (i == 0) f.XL.Version = "2";
             });
         },
         [](HealRig&, const Error& err) { EXPECT_EQ(err.Message(), "Unsupported XL backend format found [2]"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HealRig rig(4);
        testing::formatDrives(rig.drives, 1, 4);
        c.arrange(rig);
        Error err = reloadFormatXL(Context(), rig.params(1, 4), rig.install());
        c.check(rig, err);
        EXPECT_FALSE(rig.got.called);
        rig.expectOnlyInstalledOpen();
    }
}

TEST(FormatReload, UnformattedAndAbsentDrivesAreAccepted) {
    HealRig rig(4);
    testing::formatDrives(rig.drives, 1, 4);
    // Drive 1 opens but has no format and drive 2 does not open at all. The two remaining formats
    // of four are still enough for the reload, where a single one was not.
    rig.wipe(1);
    rig.offline = {2};
    ASSERT_FALSE(reloadFormatXL(Context(), rig.params(1, 4), rig.install()));
    ASSERT_TRUE(rig.got.called);
    EXPECT_FALSE(rig.got.disks[1]) << "a handle without format has no slot and is closed";
    EXPECT_FALSE(rig.got.disks[2]);
    // The handle of drive 1 was opened but not installed, so this also checks that it was closed.
    rig.expectOnlyInstalledOpen();
    closeStorageDisks(rig.got.disks);
}

}  // namespace
}  // namespace vorex
