#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/erasure/xl_volumes.h"
#include "cmd/sets/startup_wait.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using testing::Fault;
using testing::StorageCall;
using testing::StorageOp;
using testing::XLSet;

const auto ctx = Context::Background();

void makeBucket(XLSet& set, const std::string& bucket = "bucket") {
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, bucket, ""));
}

// The xl.json of the object on drive i.
Result<xlMetaV1> metaOn(XLSet& set, int i, const std::string& object) {
    return readXLMeta(ctx, *set.drives[size_t(i)], "bucket", object);
}

// Sets a process-wide setting for one test and puts it back.
struct wormOn {
    wormOn() { wormEnabled = true; }
    ~wormOn() { wormEnabled = false; }
};

TEST(XLObjectWrite, RedundancyFollowsTheStorageClass) {
    struct Case {
        int drives;
        std::string storageClass;  // "" for none
        int data;
        int parity;
    };
    const std::vector<Case> cases = {
        {4, "", 2, 2},          {4, "STANDARD", 2, 2}, {16, "", 8, 8}, {16, "REDUCED_REDUNDANCY", 14, 2},
        {16, "standard", 8, 8}, {16, "GLACIER", 8, 8},
    };
    for (const auto& c : cases) {
        XLSet set(c.drives);
        makeBucket(set);
        std::map<std::string, std::string> meta;
        if (!c.storageClass.empty()) meta["x-amz-storage-class"] = c.storageClass;
        auto oi = set.put("bucket", "obj", "hello", meta);
        ASSERT_TRUE(oi.ok()) << oi.err().Message();
        for (int i = 0; i < c.drives; i++) {
            auto m = metaOn(set, i, "obj");
            ASSERT_TRUE(m.ok()) << m.err().Message();
            EXPECT_EQ(m->Erasure.DataBlocks, c.data) << c.drives << " " << c.storageClass;
            EXPECT_EQ(m->Erasure.ParityBlocks, c.parity) << c.drives << " " << c.storageClass;
        }
    }
    // A configured parity wins over the default.
    storageClass sc;
    sc.Scheme = "EC";
    sc.Parity = 3;
    standardStorageClass.Store(sc);
    XLSet set(8);
    makeBucket(set);
    auto oi = set.put("bucket", "obj", "hello");
    standardStorageClass.Store({});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(metaOn(set, 0, "obj")->Erasure.ParityBlocks, 3);
}

TEST(XLObjectWrite, StoredRecordAndObjectInfo) {
    XLSet set(4);
    makeBucket(set);
    auto oi = set.put("bucket", "dir/photo.JPG", "hello", {{"x-amz-meta-a", "1"}});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(oi->Bucket, "bucket");
    EXPECT_EQ(oi->Name, "dir/photo.JPG");
    EXPECT_EQ(oi->Size, 5);
    EXPECT_EQ(oi->ETag, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(oi->ContentType, "image/jpeg");
    EXPECT_FALSE(oi->IsDir);
    EXPECT_EQ(oi->UserDefined.at("x-amz-meta-a"), "1");

    std::set<int> indexes;
    for (int i = 0; i < 4; i++) {
        auto m = metaOn(set, i, "dir/photo.JPG");
        ASSERT_TRUE(m.ok()) << m.err().Message();
        EXPECT_EQ(m->Stat.Size, 5);
        EXPECT_EQ(m->Stat.ModTime, oi->ModTime);
        EXPECT_EQ(m->Erasure.BlockSize, erasureBlockSize);
        EXPECT_EQ(m->Erasure.Distribution, hashOrder("dir/photo.JPG", 4));
        indexes.insert(m->Erasure.Index);
        ASSERT_EQ(m->Parts.size(), 1u);
        EXPECT_EQ(m->Parts[0].Name, "part.1");
        EXPECT_EQ(m->Parts[0].Size, 5);
        EXPECT_EQ(m->Parts[0].ETag, "");
        ASSERT_EQ(m->Erasure.Checksums.size(), 1u);
        EXPECT_EQ(m->Erasure.Checksums[0].Algorithm, BitrotHighwayHash256S);
        // The drive's shard key.
        EXPECT_EQ(m->Erasure.Checksums[0].Hash.size(), shardKeySize);
        EXPECT_EQ(m->Meta.at("etag"), oi->ETag);
        EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/dir/photo.JPG/part.1")));
    }
    EXPECT_EQ(indexes, (std::set<int>{1, 2, 3, 4}));
    EXPECT_TRUE(set.allTmpEmpty());

    auto plain = set.put("bucket", "noext", "x");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->ContentType, "application/octet-stream");
    auto given = set.put("bucket", "given.txt", "x", {{"content-type", "text/x-mine"}});
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->ContentType, "text/x-mine");
}

TEST(XLObjectWrite, DirectoryObjectsAndParents) {
    XLSet set(4);
    makeBucket(set);
    auto dir = set.put("bucket", "folder/", "");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    EXPECT_TRUE(dir->IsDir);
    EXPECT_EQ(dir->ContentType, "application/octet-stream");
    EXPECT_EQ(dir->ETag, "d41d8cd98f00b204e9800998ecf8427e");
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::filesystem::is_directory(set.path(i, "bucket/folder")));
        EXPECT_FALSE(std::filesystem::exists(set.path(i, "bucket/folder/xl.json")));
    }
    // Again, and a directory that already holds objects.
    EXPECT_TRUE(set.put("bucket", "folder/", "").ok());
    ASSERT_TRUE(set.put("bucket", "folder/inner", "data").ok());
    EXPECT_TRUE(set.put("bucket", "folder/", "").ok());
    EXPECT_EQ(*set.get("bucket", "folder/inner"), "data");

    auto bad = set.put("bucket", "folder2/", "hello");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.err().As<ObjectNameInvalid>(), nullptr) << bad.err().Message();

    ASSERT_TRUE(set.put("bucket", "x", "file").ok());
    for (const std::string name : {"x/y", "x/", "x/y/z"}) {
        auto r = set.put("bucket", name, "");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_NE(r.err().As<ParentIsObject>(), nullptr) << name << ": " << r.err().Message();
    }
    EXPECT_TRUE(set.allTmpEmpty());

    auto nob = set.put("nobucket", "o", "x");
    ASSERT_FALSE(nob.ok());
    EXPECT_NE(nob.err().As<BucketNotFound>(), nullptr) << nob.err().Message();
}

TEST(XLObjectWrite, ShortBodyAndBadSize) {
    XLSet set(4);
    makeBucket(set);
    auto r = set.put("bucket", "obj", std::string(99, 'a'), {}, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().As<IncompleteBody>(), nullptr) << r.err().Message();
    EXPECT_TRUE(set.allTmpEmpty());
    EXPECT_FALSE(set.xl.GetObjectInfo(ctx, "bucket", "obj", {}).ok());

    auto neg = set.put("bucket", "obj", "abc", {}, -2);
    ASSERT_FALSE(neg.ok());
    EXPECT_EQ(neg.err(), errInvalidArguments);

    // An unknown size is never short.
    auto unknown = set.put("bucket", "obj", "abc", {}, -1);
    ASSERT_TRUE(unknown.ok()) << unknown.err().Message();
    EXPECT_EQ(unknown->Size, 3);
}

TEST(XLObjectWrite, MissingWriteQuorumLeavesNothingBehind) {
    // Absent drives, then drives that fail while the shards are written.
    for (int mode = 0; mode < 3; mode++) {
        XLSet set(4);
        makeBucket(set);
        if (mode == 0) {
            set.setAbsent(1);
            set.setAbsent(2);
        } else if (mode == 1) {
            for (int i : {0, 3})
                set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::CreateFile}, errFaultyDisk));
        } else {
            // Drives that die after part of the shard file.
            for (int i : {1, 3}) {
                Fault f;
                f.ops = {StorageOp::CreateFile};
                f.kind = Fault::Kind::shortRead;
                f.atByte = 1 << 20;
                f.err = errFaultyDisk;
                set.drives[size_t(i)]->inject(f);
            }
        }
        auto r = set.put("bucket", "obj", testing::randomBytes(12 << 20, 7));
        ASSERT_FALSE(r.ok()) << mode;
        EXPECT_NE(r.err().As<InsufficientWriteQuorum>(), nullptr) << mode << ": " << r.err().Message();
        EXPECT_TRUE(set.allTmpEmpty()) << mode;
        for (int i = 0; i < 4; i++) EXPECT_FALSE(std::filesystem::exists(set.path(i, "bucket/obj"))) << mode;
    }
    // One failing drive is within the parity.
    XLSet set(4);
    makeBucket(set);
    set.drives[2]->inject(Fault::Fail({StorageOp::CreateFile}, errFaultyDisk));
    const std::string data = testing::randomBytes(3 << 20, 8);
    ASSERT_TRUE(set.put("bucket", "obj", data).ok());
    EXPECT_FALSE(std::filesystem::exists(set.path(2, "bucket/obj")));
    EXPECT_EQ(*set.get("bucket", "obj"), data);
    EXPECT_TRUE(set.allTmpEmpty());
}

TEST(XLObjectWrite, WriteOnceRefusesOverwrites) {
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", "first").ok());
    ASSERT_TRUE(set.put("bucket", "dir/", "").ok());
    wormOn worm;
    auto again = set.put("bucket", "obj", "second");
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.err().As<ObjectAlreadyExists>(), nullptr);
    EXPECT_EQ(again.err().Message(), "Object: bucket#obj already exists");
    EXPECT_EQ(*set.get("bucket", "obj"), "first");
    EXPECT_TRUE(set.put("bucket", "new", "x").ok());
    EXPECT_TRUE(set.put("bucket", "dir/", "").ok());
    EXPECT_TRUE(set.allTmpEmpty());
}

TEST(XLObjectWrite, FailedOverwriteKeepsThePreviousObject) {
    const std::string oldData = testing::randomBytes(1 << 20, 1);
    const std::string newData = testing::randomBytes(2 << 20, 2);
    auto tmpToBucket = [](const StorageCall& c) {
        return c.volume == systemTmpVolume && c.dstVolume == "bucket";
    };
    auto inTmp = [](const StorageCall& c) { return c.volume == systemTmpVolume; };
    struct Case {
        std::string what;
        StorageOp op;
        std::function<bool(const StorageCall&)> match;
        int times;     // -1: the way back fails as well
        bool restored;  // else the two failing drives keep their copy in the temporary area
    };
    const std::vector<Case> cases = {
        {"commit fails once on two drives", StorageOp::RenameFile, tmpToBucket, 1, true},
        {"metadata write fails on two drives", StorageOp::WriteAll, inTmp, -1, true},
        {"commit and the way back fail on two drives", StorageOp::RenameFile, tmpToBucket, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XLSet set(4);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", oldData).ok());
        for (int i : {0, 1}) {
            Fault f = Fault::Fail({c.op}, errFaultyDisk, 0, c.times);
            f.match = c.match;
            set.drives[size_t(i)]->inject(f);
        }
        auto r = set.put("bucket", "obj", newData);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.err().As<InsufficientWriteQuorum>(), nullptr) << r.err().Message();
        auto old = set.get("bucket", "obj");
        ASSERT_TRUE(old.ok()) << old.err().Message();
        EXPECT_TRUE(*old == oldData);
        if (c.restored) {
            EXPECT_TRUE(set.allTmpEmpty());
            continue;
        }
        // The drives that took their copy back hold the object; the two
        // that could not keep theirs whole in the temporary area.
        for (int i = 0; i < 4; i++) {
            int kept = 0;
            for (const auto& e :
                 std::filesystem::recursive_directory_iterator(set.path(i, std::string(systemTmpVolume)))) {
                if (e.path().filename() == "part.1") kept++;
            }
            EXPECT_EQ(kept, i < 2 ? 1 : 0) << i;
            EXPECT_EQ(std::filesystem::exists(set.path(i, "bucket/obj/xl.json")), i >= 2) << i;
        }
    }
}

// A restore that misses the write quorum must still put back every copy it
// set aside: the object was readable before the put and stays readable.
TEST(XLObjectWrite, FailedOverwriteBelowQuorumStaysReadable) {
    const std::string oldData = testing::randomBytes(1 << 20, 3);
    const std::string newData = testing::randomBytes(3 << 20, 4);
    struct Case {
        int n;
        std::vector<int> offline;      // absent for the whole put
        std::vector<int> renameOnce;   // every rename after the first fails
        std::vector<int> diesMidPut;   // gone right after the set-aside
    };
    const std::vector<Case> cases = {
        {4, {3}, {0}, {}},
        {8, {6, 7}, {0, 1}, {}},
        {16, {12, 13, 14, 15}, {0, 1, 2, 3}, {}},
        {4, {}, {1}, {2}},
        {8, {7}, {0, 1}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " drives, " << c.offline.size() << " offline, "
                                          << c.renameOnce.size() << " failing renames, " << c.diesMidPut.size()
                                          << " dying");
        XLSet set(c.n);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", oldData).ok());
        for (int i : c.offline) set.setAbsent(i);
        for (int i : c.renameOnce) set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::RenameFile}, errFaultyDisk, 1));
        for (int i : c.diesMidPut) {
            // The predicate lets the set-aside pass and takes the drive down
            // for every later call.
            auto drive = set.drives[size_t(i)].get();
            Fault f = Fault::Fail({StorageOp::RenameFile}, errDiskNotFound);
            f.match = [drive](const StorageCall& call) {
                if (call.volume == "bucket" && call.dstVolume == systemTmpVolume) drive->setOffline(true);
                return false;
            };
            drive->inject(f);
        }
        auto r = set.put("bucket", "obj", newData);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.err().As<InsufficientWriteQuorum>(), nullptr) << r.err().Message();
        auto got = set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == oldData);

        // The drives come back: still the old object, never the new one.
        for (int i : c.offline) set.setAbsent(i, false);
        for (int i : c.diesMidPut) set.drives[size_t(i)]->setOffline(false);
        for (auto& d : set.drives) d->clear();
        got = set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == oldData);
        // Nothing of the set-aside copies was deleted: each drive holds the
        // object or keeps its copy in the temporary area.
        for (int i = 0; i < c.n; i++) {
            bool inPlace = std::filesystem::exists(set.path(i, "bucket/obj/part.1"));
            bool kept = false;
            for (const auto& e :
                 std::filesystem::recursive_directory_iterator(set.path(i, std::string(systemTmpVolume)))) {
                kept = kept || e.path().filename() == "part.1";
            }
            EXPECT_TRUE(inPlace || kept) << i;
        }
    }
}

// xl.json gone on more than half the drives: the object cannot be read,
// and its remains must not stand in the way of a new put of the name.
TEST(XLObjectWrite, PutOverADanglingObject) {
    for (int n : {4, 8}) {
        SCOPED_TRACE(::testing::Message() << n << " drives");
        XLSet set(n);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", testing::randomBytes(1 << 20, 5)).ok());
        for (int i = 0; i < n / 2 + 1; i++) std::filesystem::remove(set.path(i, "bucket/obj/xl.json"));
        auto stat = set.xl.GetObjectInfo(ctx, "bucket", "obj", {});
        ASSERT_FALSE(stat.ok());
        EXPECT_NE(stat.err().As<ObjectNotFound>(), nullptr) << stat.err().Message();

        // A put that fails leaves the remains as they were.
        for (int i = 0; i < n / 2; i++) set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::RenameFile}, errFaultyDisk));
        EXPECT_FALSE(set.put("bucket", "obj", "refused").ok());
        for (int i = 0; i < n; i++) EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/obj/part.1"))) << i;
        for (auto& d : set.drives) d->clear();

        const std::string data = testing::randomBytes(2 << 20, 6);
        auto r = set.put("bucket", "obj", data);
        ASSERT_TRUE(r.ok()) << r.err().Message();
        auto got = set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_TRUE(*got == data);
        EXPECT_TRUE(set.allTmpEmpty());
        for (int i = 0; i < n; i++) EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/obj/xl.json"))) << i;
    }
    // A prefix of other objects is no remains: a put of its name is refused
    // and nothing below it moves.
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "dir/obj", "inside").ok());
    auto r = set.put("bucket", "dir", "over a prefix");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().As<PrefixAccessDenied>(), nullptr) << r.err().Message();
    EXPECT_EQ(*set.get("bucket", "dir/obj"), "inside");
    EXPECT_TRUE(set.allTmpEmpty());
}

TEST(XLObjectWrite, RenameAndItsUndo) {
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "src", "data").ok());
    // Two of four drives cannot move: quorum 3 is missed and the two moved
    // entries are back at the source.
    for (int i : {0, 1})
        set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::RenameFile}, errFaultyDisk, 0, 1));
    auto r = rename(ctx, set.xl.getDisks(), "bucket", "src", "bucket", "dst", true, 3, {});
    EXPECT_EQ(r.err, errWriteQuorum);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/src/xl.json"))) << i;
        EXPECT_FALSE(std::filesystem::exists(set.path(i, "bucket/dst"))) << i;
    }
    // Every drive lacks the source: that error wins and nothing is undone.
    auto missing = rename(ctx, set.xl.getDisks(), "bucket", "nothing", "bucket", "dst", true, 3, {});
    EXPECT_EQ(missing.err, errFileNotFound);

    auto ok = renameXLMetadata(ctx, set.xl.getDisks(), "bucket", "src", "bucket", "moved", 3);
    EXPECT_FALSE(ok.err);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(ok.disks[size_t(i)]);
        EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/moved/xl.json")));
    }
}

TEST(XLObjectWrite, DeleteObjectOfTheTemporaryAreaRemovesInPlace) {
    XLSet set(4);
    for (int i = 0; i < 4; i++) {
        io::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
        ASSERT_FALSE(set.drives[size_t(i)]->WriteAll(std::string(systemTmpVolume), "u1/a/b", r));
    }
    EXPECT_FALSE(set.xl.deleteObject(ctx, std::string(systemTmpVolume), "u1", 3, false));
    for (const auto& d : set.drives) EXPECT_EQ(d->calls(StorageOp::RenameFile), 0);
    EXPECT_TRUE(set.allTmpEmpty());
}


// Puts racing under one new prefix create the same parent directories on
// every drive at once; each of them must still commit.
TEST(XLObjectWrite, ConcurrentPutsUnderOneNewPrefix) {
    XLSet set(4);
    makeBucket(set);
    std::vector<Error> errs(8);
    // The second round overwrites every object at once.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        std::latch start(ptrdiff_t(errs.size()));
        for (size_t i = 0; i < errs.size(); ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto r = set.put("bucket", "new/prefix/" + std::to_string(i), std::string(4096, 'a' + char(i)));
                if (!r.ok() && !errs[i]) errs[i] = r.err();
            });
        }
        for (auto& t : threads) t.join();
    }
    for (size_t i = 0; i < errs.size(); ++i) {
        EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
        auto got = set.get("bucket", "new/prefix/" + std::to_string(i));
        ASSERT_TRUE(got.ok()) << i;
        EXPECT_EQ(*got, std::string(4096, 'a' + char(i)));
    }
}

// The drives of `set` as a crash of the node running an overwrite leaves
// them: copied at the first call that `when` matches, then put back once
// the overwrite is over (the object layer never sees the rest of it).
class CrashSnapshot {
public:
    CrashSnapshot(XLSet& set, std::function<bool(const StorageCall&)> when) : set_(set), copies_(set.drives.size()) {
        for (size_t i = 0; i < set.drives.size(); i++) {
            Fault f = Fault::Fail({StorageOp::RenameFile}, errFaultyDisk, 0, 0);
            f.match = [this, when](const StorageCall& call) {
                if (when(call)) std::call_once(once_, [this] { take(); });
                return false;
            };
            set.drives[i]->inject(f);
        }
    }
    // Every drive as it was at the crash; `keep` names top-level entries
    // that stay as they are now.
    void restore(const std::string& keep = "") {
        namespace fs = std::filesystem;
        for (size_t i = 0; i < set_.drives.size(); i++) {
            set_.drives[i]->clear();
            for (const auto& e : fs::directory_iterator(set_.path(int(i)))) {
                if (!keep.empty() && e.path().filename() == keep) continue;
                fs::remove_all(e.path());
            }
            for (const auto& e : fs::directory_iterator(copies_[i].path())) {
                if (!keep.empty() && e.path().filename() == keep) continue;
                fs::copy(e.path(), set_.path(int(i)) + "/" + e.path().filename().string(),
                         fs::copy_options::recursive);
            }
        }
    }
    bool taken() const { return taken_; }

private:
    void take() {
        for (size_t i = 0; i < set_.drives.size(); i++) {
            std::filesystem::copy(set_.path(int(i)), copies_[i].path(), std::filesystem::copy_options::recursive);
        }
        taken_ = true;
    }
    XLSet& set_;
    std::vector<testutil::TempDir> copies_;
    std::once_flag once_;
    bool taken_ = false;
};

// The set-aside of the first commit rename into the bucket.
bool atCommit(const StorageCall& call) { return call.volume == systemTmpVolume && call.dstVolume == "bucket"; }

// A crash between an overwrite's set-aside and its commit leaves the name
// free on every drive and the previous object in the temporary area: the
// next read of the name, on any node, puts it back (the node that ran the
// overwrite may never come back). A name taken since keeps the newer object.
TEST(XLObjectWrite, OverwriteInterruptedBeforeItsCommitIsPutBackByTheNextRead) {
    const std::string oldData = testing::randomBytes(1 << 20, 3);
    struct Case {
        std::string what, object;
        bool nameTaken;  // another object took the name since
        bool restart;    // the drives went through a start-up since
    };
    const std::vector<Case> cases = {
        {"plain name", "obj", false, false},
        {"nested name", "a/b/obj", false, false},
        {"after a start-up", "a/b/obj", false, true},
        {"name taken meanwhile", "obj", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XLSet set(4);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", c.object, oldData).ok());
        CrashSnapshot crash(set, atCommit);
        ASSERT_TRUE(set.put("bucket", c.object, "new").ok());
        ASSERT_TRUE(crash.taken());
        const std::string taken = c.nameTaken ? "taken" : "";
        if (c.nameTaken) {
            for (auto& d : set.drives) d->clear();
            ASSERT_TRUE(set.put("bucket", c.object, taken).ok());
        }
        crash.restore(c.nameTaken ? "bucket" : "");
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(metaOn(set, i, c.object).err(), c.nameTaken ? Error{} : errFileNotFound) << i;
            if (c.restart) {
                ASSERT_FALSE(keepSetAsideObjects(set.path(i))) << i;
            }
        }
        auto got = set.get("bucket", c.object);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, c.nameTaken ? taken : oldData);
        for (int i = 0; i < 4; i++) EXPECT_FALSE(metaOn(set, i, c.object).err()) << i;
    }
}

// Whoever looks at the name first puts the previous object back: a heal or
// the sweep of the set-aside area as well as a read, and a listing then
// shows it. A delete of the name instead removes the copies for good.
TEST(XLObjectWrite, InterruptedOverwriteIsSettledByHealSweepOrDelete) {
    const std::string oldData = testing::randomBytes(1 << 20, 7);
    for (std::string how : {"heal", "sweep", "delete"}) {
        SCOPED_TRACE(how);
        XLSet set(4);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", oldData).ok());
        CrashSnapshot crash(set, atCommit);
        ASSERT_TRUE(set.put("bucket", "obj", "new").ok());
        crash.restore();
        if (how == "heal") {
            auto r = set.xl.HealObject(ctx, "bucket", "obj", false, false, vadmin::HealScanMode::HealNormalScan);
            EXPECT_FALSE(r.err) << r.err.Message();
        } else if (how == "sweep") {
            set.xl.sweepSetAside(ctx);
        } else {
            Error err = set.xl.DeleteObject(ctx, "bucket", "obj");
            EXPECT_NE(err.As<ObjectNotFound>(), nullptr) << err.Message();
        }
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(metaOn(set, i, "obj").err(), how == "delete" ? errFileNotFound : Error{}) << i;
        }
        auto got = set.get("bucket", "obj");
        if (how == "delete") {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.err().As<ObjectNotFound>(), nullptr) << got.err().Message();
        } else {
            ASSERT_TRUE(got.ok()) << got.err().Message();
            EXPECT_EQ(*got, oldData);
        }
        EXPECT_FALSE(set.xl.hasSetAsideCopies(ctx, "bucket", "obj"));
    }
}

// The previous object's copy goes in the background once the overwrite has
// committed. A copy that stays (the node stopped first, or the drives refused
// the removal) lies beside the new object: the sweep or a heal finds the name
// in quorum and removes the copy, and the old object never comes back.
TEST(XLObjectWrite, CopyLeftAfterTheCommitIsRemovedAndNeverComesBack) {
    const std::string oldData = testing::randomBytes(1 << 20, 13);
    for (std::string how : {"sweep", "heal"}) {
        SCOPED_TRACE(how);
        XLSet set(4);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", oldData).ok());
        for (auto& d : set.drives) {
            Fault f = Fault::Fail({StorageOp::DeleteFile}, errFaultyDisk);
            f.match = [](const StorageCall& c) { return c.volume == systemTmpVolume; };
            d->inject(f);
        }
        ASSERT_TRUE(set.put("bucket", "obj", "new").ok());
        for (auto& d : set.drives) d->clear();
        ASSERT_TRUE(set.xl.hasSetAsideCopies(ctx, "bucket", "obj"));
        auto got = set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, "new");
        if (how == "heal") {
            auto r = set.xl.HealObject(ctx, "bucket", "obj", false, false, vadmin::HealScanMode::HealNormalScan);
            EXPECT_FALSE(r.err) << r.err.Message();
        } else {
            set.xl.sweepSetAside(ctx);
        }
        EXPECT_FALSE(set.xl.hasSetAsideCopies(ctx, "bucket", "obj"));
        got = set.get("bucket", "obj");
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, "new");
        EXPECT_TRUE(set.allTmpEmpty());
    }
}

// A full queue of removals does not hold an overwrite up: its own removal
// runs at once, and everything queued runs before Wait returns.
TEST(XLObjectWrite, SetAsideRemoverRemovesQueuedOrAtOnce) {
    for (size_t maxQueued : {size_t(0), size_t(4)}) {
        SCOPED_TRACE(maxQueued);
        XLSet set(4);
        StorageDisks disks(set.drives.begin(), set.drives.end());
        setAsideRemover remover(maxQueued);
        for (const std::string root : {"set-aside/k/one", "set-aside/k/two"}) {
            const std::string record = "m";
            for (auto& d : set.drives) {
                io::BytesReader r(io::AsBytes(record));
                ASSERT_FALSE(d->WriteAll(tmpVolume, root + "/bucket/obj/xl.json", r));
            }
            remover.Remove(disks, root);
            if (maxQueued == 0) {
                EXPECT_TRUE(set.allTmpEmpty());
            }
        }
        remover.Wait();
        EXPECT_TRUE(set.allTmpEmpty());
    }
}

// An interrupted overwrite leaves the name free, so its bucket looks empty
// and can be deleted: the copies aside go with it, and a bucket made again
// under the same name holds nothing of the old one, not after a read, a
// heal or the sweep.
TEST(XLObjectWrite, SetAsideCopiesOfADeletedBucketNeverReachItsSuccessor) {
    const std::string oldData = testing::randomBytes(1 << 20, 11);
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "a/obj", oldData).ok());
    CrashSnapshot crash(set, atCommit);
    ASSERT_TRUE(set.put("bucket", "a/obj", "new").ok());
    crash.restore();
    ASSERT_TRUE(set.xl.hasSetAsideCopies(ctx, "bucket", "a/obj"));

    ASSERT_FALSE(set.xl.DeleteBucket(ctx, "bucket"));
    EXPECT_FALSE(set.xl.hasSetAsideCopies(ctx, "bucket", "a/obj"));
    makeBucket(set);
    set.xl.sweepSetAside(ctx);
    auto healed = set.xl.HealObject(ctx, "bucket", "a/obj", false, false, vadmin::HealScanMode::HealNormalScan);
    (void)healed;
    auto got = set.get("bucket", "a/obj");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err().As<ObjectNotFound>(), nullptr) << got.err().Message();
    for (int i = 0; i < 4; i++) EXPECT_EQ(metaOn(set, i, "a/obj").err(), errFileNotFound) << i;
}

// A failed overwrite whose copies some drives refused to take back, then an
// acknowledged delete: nothing of the name comes back, not after a start-up,
// a read, a heal or the sweep.
TEST(XLObjectWrite, DeletedObjectNeverComesBackFromSetAsideCopies) {
    const std::string oldData = testing::randomBytes(1 << 20, 8);
    for (int n : {4, 8}) {
        SCOPED_TRACE(::testing::Message() << n << " drives");
        XLSet set(n);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "k", oldData).ok());
        // Half the drives fail every rename after their first: the set-aside
        // passes, the commit misses its quorum and the put-back fails there.
        for (int i = 0; i < n / 2; i++) {
            set.drives[size_t(i)]->inject(Fault::Fail({StorageOp::RenameFile}, errFaultyDisk, 1));
        }
        ASSERT_FALSE(set.put("bucket", "k", testing::randomBytes(2 << 20, 9)).ok());
        for (auto& d : set.drives) d->clear();
        ASSERT_TRUE(set.xl.hasSetAsideCopies(ctx, "bucket", "k"));
        ASSERT_EQ(*set.get("bucket", "k"), oldData);

        ASSERT_FALSE(set.xl.DeleteObject(ctx, "bucket", "k"));
        for (int i = 0; i < n; i++) ASSERT_FALSE(keepSetAsideObjects(set.path(i))) << i;
        set.xl.sweepSetAside(ctx);
        auto healed = set.xl.HealObject(ctx, "bucket", "k", false, true, vadmin::HealScanMode::HealNormalScan);
        (void)healed;
        auto got = set.get("bucket", "k");
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.err().As<ObjectNotFound>(), nullptr) << got.err().Message();
        for (int i = 0; i < n; i++) EXPECT_EQ(metaOn(set, i, "k").err(), errFileNotFound) << i;
        EXPECT_FALSE(set.xl.hasSetAsideCopies(ctx, "bucket", "k"));
    }
}

// The copies go back only while no other version of the name can have
// reached its write quorum: the drives holding another version and those
// that do not answer are counted against it.
TEST(XLObjectWrite, SetAsideCopiesGoBackOnlyWhileNoOtherVersionCanHaveQuorum) {
    const std::string oldData = testing::randomBytes(1 << 20, 10);
    struct Case {
        std::string what;
        int committed;  // drives on which the new version was committed before the crash
        int absent;     // drives that do not answer afterwards
        bool back;      // the previous object is put back
    };
    // 8 drives, 4 data: a write quorum is 5, a read quorum 4.
    const std::vector<Case> cases = {
        {"nothing committed, one node down", 0, 2, true},
        {"nothing committed, two nodes down", 0, 4, true},
        {"three committed, none down", 3, 0, true},
        {"three committed, two down", 3, 2, false},
        {"one committed, four down", 1, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XLSet set(8);
        makeBucket(set);
        ASSERT_TRUE(set.put("bucket", "obj", oldData).ok());
        CrashSnapshot crash(set, atCommit);
        ASSERT_TRUE(set.put("bucket", "obj", "new").ok());
        crash.restore();
        // The commit got as far as the first `committed` drives.
        for (int i = 0; i < c.committed; i++) {
            std::string staged;
            for (const auto& e : std::filesystem::directory_iterator(set.path(i, std::string(systemTmpVolume)))) {
                if (e.path().filename() != setAsideDir) staged = e.path().filename().string();
            }
            ASSERT_FALSE(staged.empty()) << i;
            ASSERT_FALSE(set.drives[size_t(i)]->RenameFile(std::string(systemTmpVolume), staged + "/", "bucket", "obj/"));
        }
        // The drives that do not answer are the last ones, never a committed one.
        for (int i = 8 - c.absent; i < 8; i++) set.setAbsent(i);
        auto got = set.get("bucket", "obj");
        if (c.back) {
            ASSERT_TRUE(got.ok()) << got.err().Message();
            EXPECT_EQ(*got, oldData);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.err().As<InsufficientReadQuorum>(), nullptr) << got.err().Message();
            EXPECT_TRUE(set.xl.hasSetAsideCopies(ctx, "bucket", "obj"));
        }
    }
}

}  // namespace
}  // namespace vorex
