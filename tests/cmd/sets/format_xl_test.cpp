/*
 * Pins the behaviour of the format.json record, from its text form through value checks, layout
 * checks and quorum choice to loading, saving and repair on drives. The earlier tests build
 * formats in memory with layout(); the later ones open TempDrives directories as disks and read
 * the stored file back, so they see what really reached the drive. Format, disk, endpoint and
 * error lists run in parallel: index i means the same drive in each, and a null format or disk
 * marks an absent one. Many expected messages are compared in full, so rewording an error breaks
 * tests here.
 */
#include "cmd/sets/format_xl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/hash.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/sets_test_util.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::layout;
using testing::readText;
using testing::storedFormat;
using testing::TempDrives;
using testing::writeText;

// Each call makes a separate object, so a test can change one list entry through its pointer
// without touching the others.
std::shared_ptr<formatXLV3> ptr(formatXLV3 f) { return std::make_shared<formatXLV3>(std::move(f)); }

// ---- records ------------------------------------------------------------------

TEST(FormatXLRecord, EncodesCompactWithEveryKeyInOrder) {
    auto f = layout({{"a", "b"}, {"c", "d"}}, "b", "dep");
    // The comparison is on exact text, so key order and the absence of spaces are part of the
    // contract, not just the decoded values.
    EXPECT_EQ(encodeFormatXLV3(f),
              R"({"version":"1","format":"xl","id":"dep","xl":{"version":"3","this":"b","sets":[["a","b"],["c","d"]],)"
              R"("distributionAlgo":"CRCMOD"}})");
    // A default record still writes every key, with empty strings and an empty array, so nothing
    // is dropped for being empty.
    formatXLV3 empty;
    EXPECT_EQ(encodeFormatXLV3(empty),
              R"({"version":"","format":"","id":"","xl":{"version":"","this":"","sets":[],"distributionAlgo":""}})");
    auto back = decodeFormatXLV3(io::AsBytes(encodeFormatXLV3(f)));
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(*back, f);
}

TEST(FormatXLRecord, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
    // The keys "id" and "distributionAlgo" are left out here; the decode still succeeds and leaves
    // those fields as empty strings.
    auto f = decodeFormatXLV3(io::AsBytes(
        R"({"version":"1","format":"xl","extra":{"x":1},"xl":{"version":"3","this":"a","sets":[["a"]],"more":[]}})"));
    ASSERT_TRUE(f.ok()) << f.err().Message();
    EXPECT_EQ(f->XL.This, "a");
    EXPECT_EQ(f->ID, "");
    EXPECT_EQ(f->XL.DistributionAlgo, "");

    // Covers empty and cut-off text, an array at the top level, and a wrong type at each depth
    // down to one UUID inside a set. Numbers and booleans are refused, not turned into strings.
    for (const char* bad : {"", "{", "[]", R"({"version":1})", R"({"xl":"3"})", R"({"xl":{"sets":["a"]}})",
                            R"({"xl":{"sets":[[1]]}})", R"({"xl":{"this":true}})"}) {
        EXPECT_FALSE(decodeFormatXLV3(io::AsBytes(bad)).ok()) << bad;
    }
}

TEST(FormatXLRecord, OlderVersionsDecodeIntoTheCurrentShapeAndFailTheValueCheck) {
    // A successful decode does not mean the format is usable: the version 1 text decodes without
    // error, and it is checkFormatXLValue that turns it away. Code that loads a format needs both
    // steps.
    auto f = decodeFormatXLV3(io::AsBytes(testing::formatV1Text("d", {"a", "d"})));
    ASSERT_TRUE(f.ok()) << f.err().Message();
    EXPECT_EQ(f->XL.Version, "1");
    EXPECT_EQ(checkFormatXLValue(*f).Message(), "Unsupported XL backend format found [1]");
}

TEST(FormatXLRecord, NewReferenceHasFreshUUIDsAndNoThis) {
    auto f = newFormatXLV3(2, 4);
    EXPECT_EQ(f.Version, "1");
    EXPECT_EQ(f.Format, "xl");
    EXPECT_EQ(f.XL.Version, "3");
    EXPECT_EQ(f.XL.DistributionAlgo, "CRCMOD");
    EXPECT_EQ(f.XL.This, "");
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(f.ID.size(), 36u);
    ASSERT_EQ(f.XL.Sets.size(), 2u);
    // std::set drops duplicates, so a size of 8 after inserting 2 sets of 4 proves that no two
    // drives share a UUID.
    std::set<std::string> uuids;
    for (const auto& set : f.XL.Sets) {
        EXPECT_EQ(set.size(), 4u);
        uuids.insert(set.begin(), set.end());
    }
    EXPECT_EQ(uuids.size(), 8u);
    EXPECT_FALSE(uuids.contains(f.ID));
}

// ---- checks -----------------------------------------------------------------

TEST(FormatXLCheck, ValueCheckInOrder) {
    // Rows with several wrong fields fix the order of the checks. The second row is wrong in all
    // three fields yet reports the version; the third is wrong in two and reports the backend
    // format before the XL version.
    struct Case {
        std::string version, format, xlVersion, want;
    } cases[] = {
        {"1", "xl", "3", ""},
        {"2", "fs", "1", "Unsupported version of backend format [2] found"},
        {"1", "fs", "1", "Unsupported backend format [fs] found"},
        {"1", "xl", "2", "Unsupported XL backend format found [2]"},
        {"1", "xl", "", "Unsupported XL backend format found []"},
    };
    for (const auto& c : cases) {
        auto f = layout({{"a"}}, "a");
        f.Version = c.version;
        f.Format = c.format;
        f.XL.Version = c.xlVersion;
        Error err = checkFormatXLValue(f);
        EXPECT_EQ(err ? err.Message() : "", c.want) << c.version << c.format << c.xlVersion;
    }
}

TEST(FormatXLCheck, EnglishOrdinals) {
    // The last two digits must be looked at before the last one: 21 gives "21st", but 11 and 111
    // give "th". The rows above 100 catch a check that compares with 11 to 13 without taking the
    // remainder first.
    std::pair<int, const char*> cases[] = {{1, "1st"},     {2, "2nd"},     {3, "3rd"},     {4, "4th"},
                                           {10, "10th"},   {11, "11th"},   {12, "12th"},   {13, "13th"},
                                           {21, "21st"},   {22, "22nd"},   {23, "23rd"},   {32, "32nd"},
                                           {101, "101st"}, {111, "111th"}, {112, "112th"}, {113, "113th"}};
    for (auto [n, want] : cases) EXPECT_EQ(ordinalNumber(n), want) << n;
}

TEST(FormatXLCheck, DriveCountNamesTheDriveByOrdinal) {
    // Two sets of 8 describe 16 drives, so lists of 8, 12 and 24 must be refused, too few as well
    // as too many.
    std::vector<std::string> set8(8, "u");
    struct Case {
        int n, present;  // drives, position of the first present format (from 0)
        std::string ord;
    } cases[] = {{8, 2, "3rd"}, {8, 1, "2nd"}, {12, 10, "11th"}, {24, 20, "21st"}};
    for (const auto& c : cases) {
        // The other entries stay null and are skipped, yet they still count for the position: the
        // format at index 2 is reported as the "3rd" disk although it is the first one present.
        formatXLList formats(static_cast<size_t>(c.n));
        formats[static_cast<size_t>(c.present)] = ptr(layout({set8, set8}, "u"));
        EXPECT_EQ(checkFormatXLValues(formats).Message(),
                  c.ord + " disk is already being used in another erasure deployment. (Number of disks specified: " +
                      std::to_string(c.n) + " but the number of disks found in the " + c.ord +
                      " disk's format.json: 16)");
    }
    formatXLList fits(16);
    fits[5] = ptr(layout({set8, set8}, "u"));
    EXPECT_FALSE(checkFormatXLValues(fits));
    // The value check comes first.
    formatXLList old(16);
    // This format would also fail the count, with 8 drives against a list of 16, so getting the
    // version message shows which check runs first.
    old[0] = ptr(layout({set8}, "u"));
    old[0]->XL.Version = "2";
    EXPECT_EQ(checkFormatXLValues(old).Message(), "Unsupported XL backend format found [2]");
    // Sets of uneven length are refused even when the count fits.
    formatXLList uneven(4);
    // Two sets times the first set's length of 2 gives the 4 drives in the list, although the sets
    // really name 5. Multiplying alone would let this layout through.
    uneven[2] = ptr(layout({{"a", "b"}, {"c", "d", "e"}}, "e"));
    EXPECT_EQ(checkFormatXLValues(uneven).Message(), "Each set should be of same size, expected 2 got 3");
    // A format without sets counts as no drives at all.
    formatXLList none(4);
    // With no sets there is no first set to take a length from, so the count has to come out as 0
    // without reading one.
    none[0] = ptr(layout({}, "u"));
    EXPECT_EQ(checkFormatXLValues(none).Message(),
              "1st disk is already being used in another erasure deployment. (Number of disks specified: 4 but the "
              "number of disks found in the 1st disk's format.json: 0)");
}

TEST(FormatXLCheck, AgainstTheReference) {
    // The reference has an empty This, as it describes the whole layout and not one drive. Each
    // failing row breaks a single rule. Positions count from 0, so "1:1" is the second drive of
    // the second set, where "x" stands in place of "d".
    auto ref = layout({{"a", "b"}, {"c", "d"}});
    struct Case {
        formatXLV3 f;
        std::string want;
    } cases[] = {
        {layout({{"a", "b"}, {"c", "d"}}, "c"), ""},
        {layout({{"a", "b"}}, "a"), "Expected number of sets 2, got 1"},
        {layout({{"a", "b"}, {"c"}}, "c"), "Each set should be of same size, expected 2 got 1"},
        {layout({{"a", "b"}, {"c", "x"}}, "c"), "UUID on positions 1:1 do not match with, expected d got x"},
        {layout({{"a", "b"}, {"c", "d"}}, "z"), "Disk ID z not found in any disk sets [[a b] [c d]]"},
    };
    for (const auto& c : cases) {
        Error err = formatXLV3Check(ref, c.f);
        EXPECT_EQ(err ? err.Message() : "", c.want);
    }
}

TEST(FormatXLQuorum, ReferenceNeedsHalfTheDrivesWithOneLayout) {
    auto a = layout({{"a", "b", "c", "d"}});
    auto b = layout({{"e", "f", "g", "h"}});
    // 2 and 2: either layout, This emptied, the first such drive's copy.
    formatXLList tie = {ptr(layout(a.XL.Sets, "a")), ptr(layout(b.XL.Sets, "f")), ptr(layout(a.XL.Sets, "c")),
                        ptr(layout(b.XL.Sets, "h"))};
    // The test accepts either layout on a tie, so callers can't rely on which one wins. This is
    // emptied because the result serves as a reference for the deployment, not as one drive's own
    // record.
    auto r = getFormatXLInQuorum(tie);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->XL.This, "");
    EXPECT_TRUE(formatXLSameLayout(*r, a) || formatXLSameLayout(*r, b));

    // Null entries add to the total but give no vote: 1 format out of 4 is below the 2 needed, and
    // a list of nulls fails with the same error.
    formatXLList one = {ptr(layout(a.XL.Sets, "a")), nullptr, nullptr, nullptr};
    EXPECT_EQ(getFormatXLInQuorum(one).err(), errReadQuorum);
    EXPECT_EQ(getFormatXLInQuorum(formatXLList(4)).err(), errReadQuorum);

    // Only the layout counts: "id" and the versions do not.
    formatXLList ids = {ptr(layout(a.XL.Sets, "a", "one")), ptr(layout(a.XL.Sets, "b", "two")), nullptr,
                        ptr(layout(b.XL.Sets, "h"))};
    ids[1]->XL.DistributionAlgo = "OTHER";
    EXPECT_EQ(formatXLLayoutHash(*ids[0]), formatXLLayoutHash(*ids[1]));
    // Set boundaries are part of the layout: one set of four is not two of two.
    const auto two = layout({{"a", "b"}, {"c", "d"}});
    // Joined without separators, the names in a, two and oneLong all give "abcd". The hash must
    // therefore take in where each name and each set ends, or different layouts would pool their
    // votes.
    const auto oneLong = layout({{"ab", "cd"}});
    EXPECT_NE(formatXLLayoutHash(a), formatXLLayoutHash(two));
    EXPECT_NE(formatXLLayoutHash(two), formatXLLayoutHash(layout({{"a", "b", "c"}, {"d"}})));
    EXPECT_NE(formatXLLayoutHash(a), formatXLLayoutHash(oneLong));
    // One vote for each of two layouts with the same four names. If the hash ignored set
    // boundaries they would add up to 2 and wrongly reach quorum.
    formatXLList crossed = {ptr(layout(a.XL.Sets, "a")), ptr(layout(two.XL.Sets, "b")), nullptr, nullptr};
    EXPECT_EQ(getFormatXLInQuorum(crossed).err(), errReadQuorum);
    // Drives 0 and 1 agree on the layout despite different identifiers, which makes the 2 votes
    // needed out of 4. The copy returned is that of drive 0, hence the identifier "one".
    r = getFormatXLInQuorum(ids);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ID, "one");
    EXPECT_TRUE(formatXLSameLayout(*r, a));
}

TEST(FormatXLDeploymentID, OneIdentifierAmongTheReferenceLayout) {
    auto ref = layout({{"a", "b"}});
    // The format with "other" has a different layout and is passed over, as are the empty
    // identifier and the null entry. That leaves "dep" as the one candidate.
    formatXLList formats = {ptr(layout({{"a", "b"}}, "a", "")), ptr(layout({{"x", "y"}}, "x", "other")),
                            ptr(layout({{"a", "b"}}, "b", "dep")), nullptr};
    auto id = formatXLGetDeploymentID(ref, formats);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "dep");
    // Now two drives of the same layout carry different identifiers, "conflict" and "dep". That is
    // an error; neither the first nor the more common one is picked.
    formats[0]->ID = "conflict";
    EXPECT_EQ(formatXLGetDeploymentID(ref, formats).err(), errCorruptedFormat);
    // Finding no identifier is a success with an empty string, so a caller must test the value as
    // well as the error.
    formatXLList none = {ptr(layout({{"a", "b"}}, "a", "")), nullptr};
    id = formatXLGetDeploymentID(ref, none);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "");
}

TEST(FormatXLHelpers, CountsHiddenNamesAndDriveStates) {
    EXPECT_EQ(countErrs({errUnformattedDisk, {}, errUnformattedDisk, errDiskNotFound}, errUnformattedDisk), 2);
    EXPECT_TRUE(hasAnyErrorsUnformatted({{}, errUnformattedDisk}));
    EXPECT_FALSE(hasAnyErrorsUnformatted({{}, errDiskNotFound}));
    for (const char* name : {".vorex.sys", ".snapshot", "lost+found", "$RECYCLE.BIN", "System Volume Information"}) {
        EXPECT_TRUE(isIgnoreHiddenDirectories(name)) << name;
    }
    // Names are matched whole and by case: a path below a hidden directory, a differently cased
    // name and an empty name are not hidden.
    for (const char* name : {"photos", ".vorex.sys/tmp", "Lost+Found", ""}) {
        EXPECT_FALSE(isIgnoreHiddenDirectories(name)) << name;
    }

    EndpointList endpoints(4);
    for (int i = 0; i < 4; i++) endpoints[static_cast<size_t>(i)].URL.Path = "/d" + std::to_string(i);
    formatXLList formats = {ptr(layout({{"a"}}, "a")), nullptr, nullptr, nullptr};
    // The state comes from the error at the same index, and the UUID from This of the format
    // there. A null format leaves the UUID empty.
    auto info = formatsToDrivesInfo(endpoints, formats, {{}, errUnformattedDisk, errCorruptedFormat, errDiskNotFound});
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0].UUID, "a");
    EXPECT_EQ(info[0].Endpoint, "/d0");
    std::vector<std::string> states;
    for (const auto& d : info) states.push_back(d.State);
    EXPECT_EQ(states, (std::vector<std::string>{"ok", "missing", "corrupt", "offline"}));
    EXPECT_EQ(info[3].UUID, "");
}

// ---- one drive on a real local directory ----------------------------------------------

TEST(FormatXLLoad, UnformattedOrCorruptedByTheDrivesVolumes) {
    // None of these drives has a format.json, so the volumes alone decide. No volume, or a single
    // hidden one, still counts as unformatted. Two volumes count as corrupted even if both are
    // hidden, and so does one ordinary directory.
    struct Case {
        std::vector<std::string> vols;
        Error want;
    } cases[] = {
        {{}, errUnformattedDisk},
        {{"lost+found"}, errUnformattedDisk},
        {{".vorex.sys"}, errUnformattedDisk},
        {{".vorex.sys", "lost+found"}, errCorruptedFormat},
        {{"lost+found", ".snapshot"}, errCorruptedFormat},
        {{"photos"}, errCorruptedFormat},
    };
    for (const auto& c : cases) {
        TempDrives drives(1);
        for (const auto& v : c.vols) drives.mkdir(0, v);
        auto disks = drives.open();
        EXPECT_EQ(loadFormatXL(*disks[0]).err(), c.want) << ::testing::PrintToString(c.vols);
    }
}

TEST(FormatXLLoad, UndecodableFileIsItsDecodingErrorNotCorrupted) {
    TempDrives drives(1);
    drives.mkdir(0, ".vorex.sys");
    // The load must keep the parse failure apart from both fixed errors. Returning
    // errUnformattedDisk in particular would describe a drive that does hold a format file as if
    // it were blank.
    writeText(drives.formatPath(0), "{not json");
    auto disks = drives.open();
    auto f = loadFormatXL(*disks[0]);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.err(), errCorruptedFormat);
    EXPECT_NE(f.err(), errUnformattedDisk);
}

TEST(FormatXLSave, WriteCloseReopen) {
    TempDrives drives(1);
    drives.mkdir(0, ".vorex.sys");
    auto f = layout({{"a", "b"}}, "a", "dep");
    {
        // The inner scope closes and drops these handles before the drive is opened again, so the
        // second load can't be answered from state kept in the first handle.
        auto disks = drives.open();
        // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
        // save succeeded.
        ASSERT_FALSE(saveFormatXL(*disks[0], f));
        closeStorageDisks(disks);
    }
    EXPECT_EQ(readText(drives.formatPath(0)), encodeFormatXLV3(f));
    EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/format.json.tmp")));
    auto disks = drives.open();
    auto back = loadFormatXL(*disks[0]);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(*back, f);
}

TEST(FormatXLSave, LeftOverTemporaryFileDoesNotCorruptTheNextSave) {
    TempDrives drives(1);
    drives.mkdir(0, ".vorex.sys");
    // If the save appended to this leftover, the junk would end up in front of the new record and
    // the load below would fail to decode it.
    writeText(drives.path(0, ".vorex.sys/format.json.tmp"), "junk from a crash {\"");
    auto disks = drives.open();
    auto f = layout({{"a", "b"}}, "b", "dep");
    ASSERT_FALSE(saveFormatXL(*disks[0], f));
    auto back = loadFormatXL(*disks[0]);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(*back, f);
    EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/format.json.tmp")));
}

TEST(FormatXLSave, FailedStepsKeepThePreviousFormat) {
    // Each failing step leaves format.json as it was and no temporary file;
    // a failed directory sync is an unknown outcome, reported as a failure.
    struct Case {
        // The last row sets formatKept to false because the old content is not guaranteed once the
        // directory sync fails. The test then checks the reported failure and the missing
        // temporary file, but not what format.json holds.
        const char* method;
        bool formatKept;
    } cases[] = {{"Rename", true}, {"Write", true}, {"Fsync", false}};
    for (const auto& c : cases) {
        TempDrives drives(1);
        drives.mkdir(0, ".vorex.sys");
        auto old = layout({{"a", "b"}}, "a", "old");
        writeText(drives.formatPath(0), encodeFormatXLV3(old));
        // Declared before the disks, which get a pointer to it: locals are destroyed in reverse
        // order, so it outlives the handles that call through it.
        testing::FaultSyscalls sys;
        sys.Fail(c.method, EIO, ".vorex.sys");
        auto disks = drives.open(&sys);
        EXPECT_TRUE(saveFormatXL(*disks[0], layout({{"a", "b"}}, "a", "new"))) << c.method;
        if (c.formatKept) {
            EXPECT_EQ(readText(drives.formatPath(0)), encodeFormatXLV3(old)) << c.method;
        }
        EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/format.json.tmp"))) << c.method;
        closeStorageDisks(disks);
    }
}

// ---- all drives ---------------------------------------------------------------------

TEST(FormatXLInit, TwoSetsOfFourLayOutDrivesByEndpointOrder) {
    TempDrives drives(8);
    drives.mkdir(0, ".vorex.sys");  // an existing meta volume is no error
    auto disks = drives.open();
    auto ref = initFormatXL(Context(), disks, 2, 4);
    ASSERT_TRUE(ref.ok()) << ref.err().Message();
    EXPECT_EQ(ref->XL.This, "");
    // Drives fill the sets in order: drive i belongs to set i / 4 at position i % 4. Drive 5 is
    // therefore Sets[1][1], which is checked again below without the arithmetic.
    for (int i = 0; i < 8; i++) {
        auto f = storedFormat(drives, i);
        EXPECT_EQ(f.XL.This, ref->XL.Sets[static_cast<size_t>(i / 4)][static_cast<size_t>(i % 4)]) << i;
        EXPECT_EQ(f.ID, ref->ID);
        EXPECT_TRUE(formatXLSameLayout(f, *ref));
        for (const char* v : {".vorex.sys", ".vorex.sys/tmp", ".vorex.sys/multipart"}) {
            EXPECT_TRUE(std::filesystem::is_directory(drives.path(i, v))) << i << v;
        }
    }
    EXPECT_EQ(storedFormat(drives, 5).XL.This, ref->XL.Sets[1][1]);

    auto loaded = loadFormatXLAll(disks);
    for (int i = 0; i < 8; i++) {
        EXPECT_FALSE(loaded.errs[static_cast<size_t>(i)]);
        ASSERT_TRUE(loaded.formats[static_cast<size_t>(i)]);
    }
}

TEST(FormatXLInit, MetaVolumeFailureIsReported) {
    TempDrives drives(4);
    // A file where the meta volume belongs.
    writeText(drives.path(2, ".vorex.sys"), "x");
    auto disks = drives.open();
    auto ref = initFormatXL(Context(), disks, 1, 4);
    ASSERT_FALSE(ref.ok());
    // Just the start of the message is compared, because the rest carries the underlying cause.
    EXPECT_TRUE(ref.err().Message().starts_with("Unable to initialize '.vorex.sys' meta volume, "))
        << ref.err().Message();
}

TEST(FormatXLSaveAll, NeedsHalfPlusOneDrives) {
    TempDrives drives(4);
    for (int i = 0; i < 4; i++) drives.mkdir(i, ".vorex.sys");
    auto disks = drives.open();
    // With 4 drives, half plus one is 3: three formats pass and two fail. Sharing one object gives
    // each drive the same This, which does not matter when only successful writes are counted.
    auto f = ptr(layout({{"a", "b", "c", "d"}}, "a"));
    EXPECT_FALSE(saveFormatXLAll(Context(), disks, {f, f, f, nullptr}));
    EXPECT_EQ(saveFormatXLAll(Context(), disks, {f, f, nullptr, nullptr}), errWriteQuorum);
    // A format is there for each position, but two disks are null, so 2 writes are possible at
    // most. Missing disks count against the quorum just as missing formats do.
    EXPECT_EQ(saveFormatXLAll(Context(), {disks[0], nullptr, nullptr, disks[3]}, {f, f, f, f}), errWriteQuorum);

    // Drive 0 still has a loadable format after two saves that missed the quorum, so a failed save
    // does not leave it without one.
    auto loaded = loadFormatXLAll({disks[0], nullptr});
    EXPECT_TRUE(loaded.formats[0]);
    EXPECT_FALSE(loaded.formats[1]);
    EXPECT_EQ(loaded.errs[1], errDiskNotFound);
}

TEST(FormatXLRepair, ThisOfLocalSingleSetFormatsComesFromThePosition) {
    TempDrives drives(2);
    for (int i = 0; i < 2; i++) drives.mkdir(i, ".vorex.sys");
    drives.endpoints[1].IsLocal = false;  // stands for another server's drive
    auto disks = drives.open();
    // These formats exist in memory only; nothing has been written to the drives. The file found
    // on drive 0 afterwards must come from the repair, which updates the list entry and the drive
    // together.
    formatXLList formats = {ptr(layout({{"a", "b"}}, "")), ptr(layout({{"a", "b"}}, ""))};
    ASSERT_FALSE(fixFormatXLV3(disks, drives.endpoints, formats));
    EXPECT_EQ(formats[0]->XL.This, "a");
    EXPECT_EQ(storedFormat(drives, 0).XL.This, "a");
    EXPECT_EQ(formats[1]->XL.This, "");
    EXPECT_FALSE(std::filesystem::exists(drives.formatPath(1)));
    // One entry with an empty This is enough for a true result: drive 0 has been filled in, but
    // drive 1 is still empty.
    EXPECT_TRUE(formatXLV3ThisEmpty(formats));

    // Two sets, or a This already there: left alone.
    formatXLList others = {ptr(layout({{"a"}, {"b"}}, "")), ptr(layout({{"a", "b"}}, "b"))};
    ASSERT_FALSE(fixFormatXLV3(disks, drives.endpoints, others));
    EXPECT_EQ(others[0]->XL.This, "");
    // The first entry still has an empty This, yet the answer is false, because a format with two
    // sets is not one this repair handles.
    EXPECT_FALSE(formatXLV3ThisEmpty(others));
}

TEST(FormatXLRepair, DeploymentIDRunTwiceAssignsOne) {
    TempDrives drives(4);
    const auto made = testing::formatDrives(drives, 1, 4);
    // The handles stay open while the files are rewritten underneath them, so the repairs below
    // depend on each load reading the file again.
    auto disks = drives.open();
    // As after a migration: no identifier anywhere; drive 3 holds another layout.
    testing::rewriteFormats(drives, [](int i, formatXLV3& f) {
        f.ID = "";
        if (i == 3) f.XL.Sets = {{"p", "q", "r", "s"}};
    });
    auto ref = made;
    ref.ID = "";
    // With no identifier on any drive, this run creates one, stores it on the three drives that
    // share the layout and puts it into ref.
    ASSERT_FALSE(formatXLFixDeploymentID(Context(), drives.endpoints, disks, ref));
    ASSERT_EQ(ref.ID.size(), 36u);
    auto second = made;
    // The second run starts from a blank reference as well, so it can match the first only by
    // finding the identifier already stored on the drives.
    second.ID = "";
    ASSERT_FALSE(formatXLFixDeploymentID(Context(), drives.endpoints, disks, second));
    EXPECT_EQ(second.ID, ref.ID);
    for (int i = 0; i < 3; i++) EXPECT_EQ(storedFormat(drives, i).ID, ref.ID) << i;
    EXPECT_EQ(storedFormat(drives, 3).ID, "");

    // A corrupted drive stops the repair and is named.
    std::filesystem::remove(drives.formatPath(2));
    // Without this directory, drive 2 would hold nothing but the meta volume and count as
    // unformatted. An ordinary volume next to it is what makes the load report corruption.
    drives.mkdir(2, "photos");
    auto third = made;
    third.ID = "";
    EXPECT_EQ(formatXLFixDeploymentID(Context(), drives.endpoints, disks, third).Message(),
              "Disk " + drives.path(2) + ": " + errCorruptedFormat.Message());
}

TEST(FormatXLRepair, LocalDeploymentIDFillsOnlyEmptyLocalFormatsOfTheLayout) {
    TempDrives drives(4);
    const auto made = testing::formatDrives(drives, 1, 4);
    auto disks = drives.open();
    // Drive 1 has an identifier that differs from the reference. This repair leaves it alone and
    // reports no conflict, unlike formatXLGetDeploymentID.
    testing::rewriteFormats(drives, [](int i, formatXLV3& f) { f.ID = i == 1 ? "kept" : ""; });
    drives.endpoints[2].IsLocal = false;
    ASSERT_FALSE(formatXLFixLocalDeploymentID(Context(), drives.endpoints, disks, made));
    EXPECT_EQ(storedFormat(drives, 0).ID, made.ID);
    EXPECT_EQ(storedFormat(drives, 1).ID, "kept");
    EXPECT_EQ(storedFormat(drives, 2).ID, "");
    EXPECT_EQ(storedFormat(drives, 3).ID, made.ID);
}

TEST(FormatXLDrives, HandleCreationStopsOnlyForRealErrors) {
    TempDrives drives(3);
    const Error boom = Error::New("boom");
    // Works as a switch for the factory, not as a count: at 0 drive 2 opens normally, and at -1 it
    // fails with boom.
    int closed = 0;
    auto factory = [&](const Endpoint& e) -> Result<std::shared_ptr<StorageAPI>> {
        // A drive that is not found leaves a null at its index and the call as a whole still
        // succeeds, so the list keeps its length and order.
        if (e.URL.Path == drives.path(1)) return errDiskNotFound;
        if (e.URL.Path == drives.path(2) && closed < 0) return boom;
        return drives.factory()(e);
    };
    auto disks = initStorageDisks(drives.endpoints, factory);
    ASSERT_TRUE(disks.ok());
    EXPECT_TRUE((*disks)[0]);
    EXPECT_FALSE((*disks)[1]);
    EXPECT_TRUE((*disks)[2]);
    closeStorageDisks(*disks);
    // Closing leaves the pointers in the list, so the handle can still be asked for its state and
    // answers that it is offline.
    EXPECT_FALSE((*disks)[0]->IsOnline());
    closed = -1;
    EXPECT_EQ(initStorageDisks(drives.endpoints, factory).err(), boom);
}

}  // namespace
}  // namespace vorex
