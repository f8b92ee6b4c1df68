/*
 * Checks the steps that object healing starts from. readAllXLMetadata yields one record and one
 * error per drive, listOnlineDisks keeps the drives that share the most common modification time,
 * getLatestXLMeta picks the record to trust, and disksWithAllParts then looks at the shard files
 * themselves. Through all of them, index i of each vector means the same drive, and a dropped
 * drive leaves a null slot instead of shifting the rest. The choosing functions get records built
 * by hand; the others work on ObjectOnDrives, which lays an object out in real directories for the
 * tests to damage.
 */
#include "cmd/erasure/xl_heal_common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cmd/erasure/xl_objects.h"
#include "cmd/erasure/xl_test_util.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex {
namespace {

const Error ok{};

const Time t1 = Time::Date(2024, 5, 1, 12, 0, 0, 1);
const Time t2 = Time::Date(2024, 5, 1, 12, 0, 0, 2);  // later by a nanosecond
const Time t3 = Time::Date(2025, 1, 1);

// The time with the highest count wins and a tie goes to the later one: t1, t1, t2, t2 gives t2
// with count 2, in whatever order they come.
TEST(CommonTime, Table) {
    const Time z = zeroTimeSentinel;
    struct Case {
        const char* name;
        std::vector<Time> times;
        Time want;
        int count;
    };
    const std::vector<Case> cases = {
        {"equal counts: later wins", {t1, t1, t2, t2}, t2, 2},
        {"equal counts in any order", {t2, t1, t2, t1}, t2, 2},
        {"highest count wins", {t1, t1, t2}, t1, 2},
        {"highest count beats later", {t3, t1, t1, t1}, t1, 3},
        {"sentinels are not counted", {z, z, z, t1}, t1, 1},
        {"only sentinels", {z, z, z, z}, Time{}, 0},
        {"empty", {}, Time{}, 0},
        {"the zero time is a time", {Time{}, Time{}, t1}, Time{}, 2},
    };
    for (const auto& c : cases) {
        auto r = commonTime(c.times);
        EXPECT_EQ(r.modTime, c.want) << c.name;
        EXPECT_EQ(r.count, c.count) << c.name;
    }
    // The answer without any countable time is the zero time, not the sentinel. The two must
    // differ, since a zero time is counted like any other and a sentinel is skipped.
    EXPECT_TRUE(commonTime({z}).modTime.IsZero());
    EXPECT_NE(zeroTimeSentinel, Time{});
}

xlMetaV1 copyAt(Time t, int data = 2, int parity = 2) {
    xlMetaV1 m = newXLMetaV1("obj", data, parity);
    m.Stat.ModTime = t;
    return m;
}

// Only the read error decides: slot 1 keeps its t2 although its version is invalid, and slot 2
// becomes a sentinel although its record holds t3. Validity is a matter for getLatestXLMeta.
TEST(ListObjectModtimes, FailedReadsAreSentinels) {
    auto invalid = copyAt(t2);
    invalid.Version = "9";
    const std::vector<xlMetaV1> metas = {copyAt(t1), invalid, copyAt(t3), {}};
    const std::vector<Error> errs = {ok, ok, errFileNotFound, errDiskNotFound};
    EXPECT_EQ(listObjectModtimes(metas, errs), (std::vector<Time>{t1, t2, zeroTimeSentinel, zeroTimeSentinel}));
    EXPECT_EQ(bootModtimes(3), (std::vector<Time>(3, zeroTimeSentinel)));
    EXPECT_TRUE(bootModtimes(0).empty());
}

TEST(ListOnlineDisks, KeepsDrivesOfTheCommonVersion) {
    auto disks = named(5);
    // A drive with a read error never matches, even with a time in its record.
    const std::vector<xlMetaV1> metas = {copyAt(t1), copyAt(t2), copyAt(t3), copyAt(t1), copyAt(t2)};
    const std::vector<Error> errs = {ok, ok, ok, ok, errFileNotFound};
    auto r = listOnlineDisks(disks, metas, errs);
    // If slot 4 were counted, t1 and t2 would tie at two copies each and the later t2 would win,
    // so the error changes the outcome here.
    EXPECT_EQ(r.modTime, t1);  // t1 twice; the second t2 (slot 4) was not read
    const StorageDisks want = {disks[0], nullptr, nullptr, disks[3], nullptr};
    EXPECT_EQ(r.onlineDisks, want);
}

TEST(GetLatestXLMeta, Table) {
    SetDriveCount four(4);
    const auto ctx = Context::Background();
    auto invalid = copyAt(t1);
    invalid.Format = "XL";
    auto a = copyAt(t1);
    a.Meta["k"] = "a";
    auto b = copyAt(t1);
    b.Meta["k"] = "b";
    struct Case {
        const char* name;
        std::vector<xlMetaV1> metas;
        std::vector<Error> errs;
        Error wantErr;
        std::string wantK;  // of the answer
    };
    // Half of the four drives must agree, on an error or on a valid copy with the common time. In
    // the second case all four copies share t1, yet a single valid one is not enough. In the tie,
    // two copies at t1 meet two at t2 and the later time is taken.
    const std::vector<Case> cases = {
        {"two valid: the last one", {a, invalid, b, invalid}, {ok, ok, ok, ok}, ok, "b"},
        {"one valid", {invalid, a, invalid, invalid}, {ok, ok, ok, ok}, errReadQuorum, ""},
        {"offline drives not counted",
         {{}, {}, {}, {}},
         {errDiskNotFound, errDiskNotFound, errFileNotFound, errFileNotFound},
         errFileNotFound,
         ""},
        {"three offline", {a, {}, {}, {}}, {ok, errDiskNotFound, errDiskNotFound, errFaultyDisk}, errReadQuorum, ""},
        {"equal counts: the later time", {a, copyAt(t2), copyAt(t2), b}, {ok, ok, ok, ok}, ok, ""},
        {"no time shared by half", {a, copyAt(t2), copyAt(t3), invalid}, {ok, ok, ok, ok}, errReadQuorum, ""},
        {"newer copies lose to the common time", {a, copyAt(t3), b, b}, {ok, ok, ok, ok}, ok, "b"},
    };
    for (const auto& c : cases) {
        auto r = getLatestXLMeta(ctx, c.metas, c.errs);
        if (c.wantErr) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.err(), c.wantErr) << c.name << ": " << r.err().Message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.err().Message();
        // An empty wantK without an error marks the tie case: copies at t2 carry no "k", so the
        // time tells which copy was chosen.
        if (!c.wantK.empty()) {
            EXPECT_EQ(r->Meta.at("k"), c.wantK) << c.name;
        } else {
            EXPECT_EQ(r->Stat.ModTime, t2) << c.name;
        }
    }
}

// Two readable copies of four are enough to learn the layout: 3 data blocks and 1 parity give a
// read quorum of 3 and a write quorum of 4. On failure both quorums are 0.
TEST(ObjectQuorumFromMeta, FromLatestCopy) {
    SetDriveCount four(4);
    const auto ctx = Context::Background();
    const xlObjects set;
    auto q = objectQuorumFromMeta(ctx, set, {copyAt(t1, 3, 1), copyAt(t1, 3, 1), {}, {}},
                                  {ok, ok, errDiskNotFound, errDiskNotFound});
    EXPECT_FALSE(q.err);
    EXPECT_EQ(q.readQuorum, 3);
    EXPECT_EQ(q.writeQuorum, 4);
    q = objectQuorumFromMeta(ctx, set, {{}, {}, {}, {}},
                             {errFileNotFound, errFileNotFound, errFileNotFound, errDiskNotFound});
    EXPECT_EQ(q.err, errFileNotFound);
    EXPECT_EQ(q.readQuorum, 0);
    EXPECT_EQ(q.writeQuorum, 0);
}

// ---- part checks on local drives --------------------------------------------------------

const std::string bucket = "bucket";
const std::string object = "dir/object";
constexpr int64_t blockSize = 64;  // shard size 32 with two data blocks

// Writes beneath the drive layer, so it can replace a file in place, which a drive itself refuses
// to do.
void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Changes one bit and keeps the length, so only a check of the content can notice. Opening for
// reading as well keeps the file from being truncated, and the second seek is needed because the
// read moved the position and because a stream must be repositioned between reading and writing.
void flipByte(const std::string& path, size_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
}

// The shard file of the streaming kind: per shard block its digest, then the block.
std::string streamingShardFile(const std::string& data, int64_t shardSize) {
    std::string out;
    // For 80 bytes and a shard size of 32 the file has 176 bytes: digest at 0, block at 32, digest
    // at 64, block at 96, digest at 128, and the short last block of 16 bytes at 160.
    for (size_t off = 0; off < data.size(); off += static_cast<size_t>(shardSize)) {
        auto block = data.substr(off, static_cast<size_t>(shardSize));
        auto h = New(BitrotHighwayHash256S);
        h->Write(block);
        auto d = h->Sum();
        out.append(d.begin(), d.end());
        out += block;
    }
    return out;
}

// An object of two parts on every drive: part.1 with a whole-file SHA-256,
// part.2 in the streaming kind; each drive's record carries its digests.
struct ObjectOnDrives {
    // The parts are filler and not the output of an encoder: lengths and digests fit the records,
    // but no object can be decoded from them. Half the drives count as data and half as parity, so
    // n should be even.
    explicit ObjectOnDrives(int n) : drives(n, bucket) {
        for (int i = 0; i < n; i++) {
            xlMetaV1 m = newXLMetaV1(object, n / 2, n / 2);
            m.Stat.ModTime = t1;
            m.Erasure.BlockSize = blockSize;
            const std::string p1 = "first part of drive " + std::to_string(i);
            // The shard bytes that a part of 160 bytes gives each drive.
            const int64_t d = n / 2, shardSize = (blockSize + d - 1) / d;
            // With 4 drives this is 2 * 32 + 16 = 80 bytes; with 6 drives the shard size is 22 and
            // the sum 2 * 22 + 11 = 55.
            const int64_t shardBytes = (160 / blockSize) * shardSize + (160 % blockSize + d - 1) / d;
            const std::string p2(static_cast<size_t>(shardBytes), static_cast<char>('a' + i));
            m.AddObjectPart(1, "part.1", "", static_cast<int64_t>(p1.size()), static_cast<int64_t>(p1.size()));
            m.AddObjectPart(2, "part.2", "", 160, 160);
            auto sum = SHA256Sum(p1);
            m.Erasure.AddChecksumInfo({"part.1", BitrotSHA256, {sum.begin(), sum.end()}});
            // The digests of this kind sit inside the shard file, so the entry has no hash, but it
            // must exist for the part to be checked.
            m.Erasure.AddChecksumInfo({"part.2", BitrotHighwayHash256S, {}});
            writeFile(partPath(i, "part.1"), p1);
            writeFile(partPath(i, "part.2"), streamingShardFile(p2, (blockSize + n / 2 - 1) / (n / 2)));
            metas.push_back(std::move(m));
        }
        // Asks for a majority, 3 of 4 drives. The call also numbers the records in metas from 1 by
        // slot, so metas equals what the drives hold afterwards.
        auto w = writeUniqueXLMetadata(Context::Background(), drives.disks, bucket, object, metas, n / 2 + 1);
        // An EXPECT, since ASSERT returns from the function and cannot be used in a constructor.
        EXPECT_FALSE(w.err) << w.err.Message();
    }
    std::string partPath(int i, const std::string& part) const {
        return drives.path(i, bucket + "/" + object + "/" + part);
    }

    LocalDrives drives;
    std::vector<xlMetaV1> metas;
};

TEST(DisksWithAllParts, NormalScanFindsMissingPart) {
    ObjectOnDrives o(4);
    std::filesystem::remove(o.partPath(1, "part.2"));
    std::vector<Error> errs(4);
    auto r = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, errs, bucket, object,
                               vadmin::HealScanMode::HealNormalScan);
    EXPECT_EQ(r.dataErrs[1], errFileNotFound);
    EXPECT_EQ(r.availableDisks[1], nullptr);
    for (int i : {0, 2, 3}) {
        EXPECT_FALSE(r.dataErrs[i]) << i;
        EXPECT_EQ(r.availableDisks[i], o.drives.disks[i]) << i;
    }
}

// A streaming shard file cut at a block boundary holds only good blocks:
// its length against the record shows the cut. A copy without the part's
// checksum entry cannot vouch for its shard.
TEST(DisksWithAllParts, DeepScanFlagsACutShardFileAndALostChecksum) {
    // Of the 176 bytes these cuts keep nothing, one block or two blocks, each with its digest; the
    // last one loses just the final short block.
    for (uintmax_t cut : {uintmax_t(0), uintmax_t(32 + 32), uintmax_t(2 * (32 + 32))}) {
        ObjectOnDrives o(4);
        std::vector<Error> errs(4);
        std::filesystem::resize_file(o.partPath(1, "part.2"), cut);
        auto r = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, errs, bucket, object,
                                   vadmin::HealScanMode::HealDeepScan);
        ASSERT_NE(r.dataErrs[1].As<HashMismatchError>(), nullptr) << cut << ": " << r.dataErrs[1].Message();
        EXPECT_EQ(r.availableDisks[1], nullptr) << cut;
        for (int i : {0, 2, 3}) EXPECT_FALSE(r.dataErrs[i]) << cut << " " << i;
    }
    ObjectOnDrives o(4);
    std::vector<Error> errs(4);
    // Renames the entry of part.2 in memory only: the scan goes by the records it is handed and
    // does not read xl.json again.
    o.metas[3].Erasure.Checksums[1].Name = "part.3";
    auto r = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, errs, bucket, object,
                               vadmin::HealScanMode::HealDeepScan);
    EXPECT_EQ(r.dataErrs[3], errCorruptedFormat);
    EXPECT_EQ(r.availableDisks[3], nullptr);
}

TEST(DisksWithAllParts, DeepScanFlagsOneFlippedByte) {
    struct Case {
        const char* name;
        const char* part;
        size_t at;
    };
    // The offsets follow the layout of the 176-byte file: 40 is in the first block (32 to 63), 165
    // in the last (160 to 175), 140 in the third digest (128 to 159) and 0 in the first.
    const std::vector<Case> cases = {
        {"whole-file digest", "part.1", 3},
        {"streaming first block", "part.2", 40},
        {"streaming last block", "part.2", 165},
        {"streaming later digest", "part.2", 140},
        {"streaming stored digest", "part.2", 0},
    };
    for (const auto& c : cases) {
        ObjectOnDrives o(4);
        std::vector<Error> errs(4);
        // Intact drives pass the deep scan first.
        auto clean = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, errs, bucket, object,
                                       vadmin::HealScanMode::HealDeepScan);
        for (int i = 0; i < 4; i++) ASSERT_FALSE(clean.dataErrs[i]) << c.name << " " << clean.dataErrs[i].Message();

        flipByte(o.partPath(2, c.part), c.at);
        // Capturing starts after the scan of the intact drives, so an entry could come only from
        // the scan of the damaged one.
        logger::LoggerTestPeer::Scope scope;
        auto capture = std::make_shared<logger::CaptureTarget>();
        logger::AddTarget(capture);
        auto r = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, errs, bucket, object,
                                   vadmin::HealScanMode::HealDeepScan);
        // A checksum mismatch is the drive's state, not news for the log.
        EXPECT_TRUE(capture->Entries().empty()) << c.name;
        ASSERT_NE(r.dataErrs[2].As<HashMismatchError>(), nullptr) << c.name << ": " << r.dataErrs[2].Message();
        EXPECT_EQ(r.availableDisks[2], nullptr) << c.name;
        for (int i : {0, 1, 3}) EXPECT_EQ(r.availableDisks[i], o.drives.disks[i]) << c.name;

        // A normal scan does not read the content.
        auto normal = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, errs, bucket, object,
                                        vadmin::HealScanMode::HealNormalScan);
        EXPECT_FALSE(normal.dataErrs[2]) << c.name;
    }
}

// With no data blocks there is nothing to divide the block size by, and 200 + 100 blocks claim far
// more drives than the 4 present. Such a record must cost its own drive an error and leave the
// others, like drive 2, unharmed.
TEST(DisksWithAllParts, DeepScanRefusesImpossibleCoding) {
    ObjectOnDrives o(4);
    auto metas = o.metas;
    metas[0].Erasure.DataBlocks = 0;
    metas[1].Erasure.DataBlocks = 200;
    metas[1].Erasure.ParityBlocks = 100;
    logger::LoggerTestPeer::Scope scope;
    auto capture = std::make_shared<logger::CaptureTarget>();
    logger::AddTarget(capture);
    auto r = disksWithAllParts(Context::Background(), o.drives.disks, metas, std::vector<Error>(4), bucket, object,
                               vadmin::HealScanMode::HealDeepScan);
    EXPECT_TRUE(capture->Entries().empty());
    EXPECT_TRUE(r.dataErrs[0]);
    EXPECT_TRUE(r.dataErrs[1]);
    EXPECT_FALSE(r.dataErrs[2]);
}

// A mode that is neither the normal nor the deep scan passes each drive through: drive 0 has lost
// the object's whole directory and is still returned as available.
TEST(DisksWithAllParts, OtherScanModeChecksNothing) {
    ObjectOnDrives o(4);
    std::filesystem::remove_all(o.drives.path(0, bucket + "/" + object));
    auto r = disksWithAllParts(Context::Background(), o.drives.disks, o.metas, std::vector<Error>(4), bucket, object,
                               static_cast<vadmin::HealScanMode>(2));
    EXPECT_EQ(r.availableDisks, o.drives.disks);
}

// The analysis healing starts from: read every copy, keep the drives of the
// common version, check their parts. One drive per state of a heal result.
TEST(HealAnalysis, StatePerDrive) {
    SetDriveCount six(6);
    ObjectOnDrives o(6);
    // 0 ok; 1 outdated (an older write); 2 missing a part; 3 corrupt part;
    // 4 offline; 5 missing the object.
    {
        auto old = o.metas[1];
        old.Stat.ModTime = Time::Date(2020, 1, 1);
        // The drive never writes over a file: new records go to fresh paths.
        std::filesystem::remove(o.partPath(1, "xl.json"));
        ASSERT_FALSE(writeXLMetadata(Context::Background(), *o.drives.disks[1], bucket, object, old));
    }
    std::filesystem::remove(o.partPath(2, "part.1"));
    flipByte(o.partPath(3, "part.2"), 50);
    StorageDisks disks = o.drives.disks;
    disks[4] = nullptr;
    std::filesystem::remove_all(o.drives.path(5, bucket + "/" + object));

    const auto ctx = Context::Background();
    auto reads = readAllXLMetadata(ctx, disks, bucket, object);
    // At this step only the null slot and the lost directory show. Drives 1, 2 and 3 read without
    // error and are told apart further down, by time and by parts.
    EXPECT_EQ(reads.errs, (std::vector<Error>{ok, ok, ok, ok, errDiskNotFound, errFileNotFound}));

    auto online = listOnlineDisks(disks, reads.metas, reads.errs);
    // Drives 0, 2 and 3 share t1, and three of six are enough for getLatestXLMeta as well.
    EXPECT_EQ(online.modTime, t1);
    auto latest = getLatestXLMeta(ctx, reads.metas, reads.errs);
    ASSERT_TRUE(latest.ok()) << latest.err().Message();
    EXPECT_EQ(latest->Stat.ModTime, t1);

    // Takes the reduced list, so the outdated drive 1 is already null and cannot become a source,
    // although its own parts are whole. Drives 2 and 3 hold the right version and fail only here.
    auto r = disksWithAllParts(ctx, online.onlineDisks, reads.metas, reads.errs, bucket, object,
                               vadmin::HealScanMode::HealDeepScan);
    struct Want {
        const char* state;
        bool available;
        bool online;
    };
    const std::vector<Want> want = {{"ok", true, true},        {"outdated", false, false},
                                    {"missing", false, true},  {"corrupt", false, true},
                                    {"offline", false, false}, {"missing object", false, false}};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(r.availableDisks[i] != nullptr, want[i].available) << want[i].state;
        EXPECT_EQ(online.onlineDisks[i] != nullptr, want[i].online) << want[i].state;
    }
    EXPECT_FALSE(r.dataErrs[0]);
    EXPECT_FALSE(r.dataErrs[1]);  // outdated: read fine, only its time differs
    EXPECT_EQ(r.dataErrs[2], errFileNotFound);
    EXPECT_NE(r.dataErrs[3].As<HashMismatchError>(), nullptr);
    // A drive that failed its read keeps that error here, so dataErrs alone explains slots 4 and
    // 5.
    EXPECT_EQ(r.dataErrs[4], errDiskNotFound);
    EXPECT_EQ(r.dataErrs[5], errFileNotFound);
}

// ---- the copies on the drives ---------------------------------------------------------------

TEST(XLMetadataIO, WriteReopenRead) {
    ObjectOnDrives o(4);
    // Each drive holds its own record, with the index of its slot.
    for (int i = 0; i < 4; i++) EXPECT_EQ(o.metas[i].Erasure.Index, i + 1);
    auto reads = readAllXLMetadata(Context::Background(), o.drives.disks, bucket, object);
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(reads.errs[i]);
        EXPECT_EQ(reads.metas[i], o.metas[i]) << i;
    }
    // A fresh handle on the same directory reads the same record.
    PosixOptions opts;
    opts.isMountPoint = [](const std::string&) { return true; };
    auto again = newPosix(o.drives.path(0, ""), opts);
    ASSERT_TRUE(again.ok());
    auto m = readXLMeta(Context::Background(), **again, bucket, object);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, o.metas[0]);
}

TEST(XLMetadataIO, BrokenCopies) {
    ObjectOnDrives o(4);
    const std::string xl = bucket + "/" + object + "/xl.json";
    // An empty xl.json counts as a missing file, not as a corrupted one, and leaves no log entry.
    writeFile(o.drives.path(0, xl), "");
    writeFile(o.drives.path(1, xl), "{\"version\":");
    // Well-formed JSON that names md5 as a checksum algorithm; it fails to decode just like the
    // cut text on drive 1.
    writeFile(o.drives.path(2, xl),
              R"({"version":"1.0.1","format":"xl","erasure":{"checksum":[{"name":"part.1","algorithm":"md5"}]}})");
    logger::LoggerTestPeer::Scope scope;
    auto capture = std::make_shared<logger::CaptureTarget>();
    logger::AddTarget(capture);
    auto reads = readAllXLMetadata(Context::Background(), o.drives.disks, bucket, object);
    // The two undecodable copies are logged, each naming its drive.
    auto entries = capture->LogEntries();
    ASSERT_EQ(entries.size(), 2u);
    std::set<std::string> drivesLogged;
    for (const auto& e : entries) {
        ASSERT_TRUE(e.Trace.has_value());
        drivesLogged.insert(e.Trace->Variables.at("disk"));
    }
    EXPECT_EQ(drivesLogged, (std::set<std::string>{o.drives.disks[1]->String(), o.drives.disks[2]->String()}));
    EXPECT_EQ(reads.errs[0], errFileNotFound);
    // A copy that does not decode counts as corrupted, whatever the decoder said.
    EXPECT_EQ(reads.errs[1], errCorruptedFormat);
    EXPECT_EQ(reads.errs[2], errCorruptedFormat);
    EXPECT_FALSE(reads.errs[3]);
    EXPECT_EQ(readAllXLMetadata(Context::Background(), o.drives.disks, "nobucket", object).errs[3],
              errVolumeNotFound);
}

// Two of four drives miss the quorum of 3, and the answer still lists the two that took the
// record; three of four meet it, with the null slot kept in place.
TEST(XLMetadataIO, WriteQuorum) {
    LocalDrives drives(4, bucket);
    StorageDisks disks = drives.disks;
    disks[0] = nullptr;
    disks[1] = nullptr;
    auto m = newXLMetaV1(object, 2, 2);
    auto w = writeSameXLMetadata(Context::Background(), disks, bucket, object, m, 3);
    EXPECT_EQ(w.err, errWriteQuorum);
    EXPECT_EQ(diskCount(w.disks), 2);
    disks = drives.disks;
    disks[3] = nullptr;
    // A new name keeps this write clear of whatever the failed one left, as a drive does not write
    // over a file.
    w = writeSameXLMetadata(Context::Background(), disks, bucket, "other", m, 3);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.disks, disks);
    auto back = readXLMeta(Context::Background(), *disks[2], bucket, "other");
    ASSERT_TRUE(back.ok());
    // Even a shared record is numbered per drive: slot 2 stores index 3.
    EXPECT_EQ(back->Erasure.Index, 3);
    // The caller's record is not changed by the same-record write.
    EXPECT_EQ(m.Erasure.Index, 0);
}

}  // namespace
}  // namespace vorex
