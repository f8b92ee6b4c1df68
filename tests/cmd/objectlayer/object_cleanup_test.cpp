// Directory and bulk object clean-up on one drive: a local drive over a
// scratch directory, wrapped so that chosen paths fail.
#include "cmd/objectlayer/object_cleanup.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_conformance.h"
#include "cmd/storage/storage_forwarding.h"

namespace vorex {
namespace {

using testing::IsErr;
using testing::TempDir;

const std::string kVol = "bucket";
const Error errInjected = Error::New("injected failure");

// Fails DeleteFile and ListDir of chosen paths; records the bulk deletes.
class FaultyDrive final : public ForwardingStorage {
public:
    using ForwardingStorage::ForwardingStorage;

    Result<std::vector<std::string>> ListDir(const std::string& volume, const std::string& dirPath, int count,
                                             const std::string& leafFile) override {
        // Paths are compared as plain text, so "d/" and "d" are different keys. Tests must name a
        // directory exactly as the clean-up passes it, with its trailing slash.
        if (failList.count(dirPath)) return errInjected;
        return ForwardingStorage::ListDir(volume, dirPath, count, leafFile);
    }
    Error DeleteFile(const std::string& volume, const std::string& path) override {
        // Recorded before the fault check, so a failed attempt appears in `deleted` too, and a
        // path that is absent was not tried through this wrapper.
        deleted.push_back(path);
        if (failDelete.count(path)) return errInjected;
        return ForwardingStorage::DeleteFile(volume, path);
    }
    DeleteFileBulkResult DeleteFileBulk(const std::string& volume,
                                        const std::vector<std::string>& paths) override {
        bulkCalls.push_back(paths);
        // A failure of the whole call returns no per-path errors and deletes nothing.
        if (failBulk) return {{}, errInjected};
        DeleteFileBulkResult res;
        // Calls this class's own DeleteFile so that failDelete applies to bulk deletes as well.
        // Forwarding the whole list to the wrapped drive would go past the injected faults.
        for (const auto& p : paths) res.errs.push_back(DeleteFile(volume, p));
        return res;
    }

    std::set<std::string> failList, failDelete;
    bool failBulk = false;
    std::vector<std::string> deleted;
    std::vector<std::vector<std::string>> bulkCalls;
};

// Gives each test a local drive over a new scratch directory with one volume in it, wrapped in the
// fault layer.
class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        PosixOptions po;
        po.isMountPoint = [](const std::string&) { return true; };  // no usage crawler
        auto d = newPosix(dir_.path(), po);
        ASSERT_TRUE(d.ok()) << d.err().Message();
        drive_ = std::make_unique<FaultyDrive>(std::shared_ptr<StorageAPI>(std::move(*d)));
        ASSERT_TRUE(IsErr(drive_->MakeVol(kVol), {}));
    }
    void TearDown() override { ignoreError(drive_->Close(), "Close always succeeds"); }

    void write(std::initializer_list<std::string> paths) {
        for (const auto& p : paths) {
            io::BytesReader r(io::AsBytes("x"));
            ASSERT_TRUE(IsErr(drive_->WriteAll(kVol, p, r), {})) << p;
        }
    }
    // Looks at the file system directly and not through the drive, so injected faults cannot
    // influence the answer.
    bool exists(const std::string& path) const {
        return std::filesystem::exists(dir_.path() + "/" + kVol + "/" + path);
    }

    // Declared before the drive so that it is destroyed after it; the directory has to outlast the
    // drive that works in it.
    TempDir dir_;
    std::unique_ptr<FaultyDrive> drive_;
};

TEST_F(Cleanup, DirRemovesEverythingBelowAndNothingBeside) {
    // "tmp/u10" begins with the text "tmp/u1", so a clean-up that matched by plain string prefix
    // would wrongly take it along.
    write({"tmp/u10/keep", "other"});
    // With or without the trailing slash, repeated slashes cleaned.
    for (const std::string dirPath : {"tmp/u1", "tmp//u1/"}) {
        SCOPED_TRACE(dirPath);
        // Written anew on each pass, because the previous pass removed the whole directory.
        write({"tmp/u1/part.1", "tmp/u1/deep/er/part.2", "tmp/u1/xl.json"});
        // An empty directory has no file whose deletion would take it away, so the clean-up has to
        // remove it in its own right.
        ASSERT_TRUE(std::filesystem::create_directories(dir_.path() + "/" + kVol + "/tmp/u1/empty"));
        EXPECT_TRUE(IsErr(cleanupDir(Context::Background(), *drive_, kVol, dirPath), {}));
        EXPECT_FALSE(exists("tmp/u1"));
        EXPECT_TRUE(exists("tmp/u10/keep"));
        EXPECT_TRUE(exists("other"));
    }
    // The drive removes the emptied parents; the volume itself stays.
    EXPECT_TRUE(IsErr(cleanupDir(Context::Background(), *drive_, kVol, "tmp"), {}));
    EXPECT_FALSE(exists("tmp"));
    EXPECT_TRUE(IsErr(drive_->StatVol(kVol).err(), {}));
}

TEST_F(Cleanup, EmptyDirClearsTheVolumeAndKeepsIt) {
    write({"a/part.1", "a/b/xl.json", "top"});
    // An empty path means the root of the volume: its contents go, while StatVol still finds the
    // volume itself.
    EXPECT_TRUE(IsErr(cleanupDir(Context::Background(), *drive_, kVol, ""), {}));
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(exists("top"));
    EXPECT_TRUE(IsErr(drive_->StatVol(kVol).err(), {}));
}

TEST_F(Cleanup, DirThatDoesNotExistIsAlreadyClean) {
    EXPECT_TRUE(IsErr(cleanupDir(Context::Background(), *drive_, kVol, "no/such/dir"), {}));
    // A missing directory counts as success, and no delete is even attempted.
    EXPECT_TRUE(drive_->deleted.empty());
}

TEST_F(Cleanup, DirStopsAtTheFirstFailure) {
    write({"d/a", "d/b", "d/c"});
    // In the drive's listing order: the first goes, the second fails, the
    // third is not tried.
    auto listed = drive_->ListDir(kVol, "d/", -1, "");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 3u);
    const std::string first = "d/" + (*listed)[0], second = "d/" + (*listed)[1], third = "d/" + (*listed)[2];
    drive_->failDelete.insert(second);
    EXPECT_TRUE(IsErr(cleanupDir(Context::Background(), *drive_, kVol, "d"), errInjected));
    // `second` is in the list because attempts are recorded even when they fail; `third` is absent
    // because the clean-up had already stopped.
    EXPECT_EQ(drive_->deleted, (std::vector<std::string>{first, second}));
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(exists(second));
    EXPECT_TRUE(exists(third));

    // The delete fault is lifted so that only the listing can fail now. That error is returned as
    // it is, and the files left from before stay in place.
    drive_->failDelete.clear();
    drive_->failList.insert("d/");
    EXPECT_TRUE(IsErr(cleanupDir(Context::Background(), *drive_, kVol, "d/"), errInjected));
    EXPECT_TRUE(exists(second));
}

TEST_F(Cleanup, ObjectsBulkKeepsEachObjectsFirstFailure) {
    write({"one", "two/part.1", "two/xl.json", "three/part.1", "three/part.2", "three/xl.json"});
    drive_->failDelete.insert("three/part.2");
    // A trailing slash marks an object that is a directory to be listed and expanded into its
    // files; "one" goes into the bulk call as it stands.
    std::vector<std::string> objs = {"one", "two/", "three/"};
    // The slots run parallel to the objects. An error already in a slot takes that object out of
    // the work, so "two/" is neither listed nor deleted.
    std::vector<Error> slots = {Error(), errFileNotFound, Error()};
    auto listed = drive_->ListDir(kVol, "three/", -1, "");
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> want = {"one"};
    for (const auto& e : *listed) want.push_back("three/" + e);

    auto res = cleanupObjectsBulk(Context::Background(), *drive_, kVol, objs, slots);
    ASSERT_TRUE(IsErr(res.err, {}));
    ASSERT_EQ(res.errs.size(), 3u);
    EXPECT_TRUE(IsErr(res.errs[0], {}));
    EXPECT_TRUE(IsErr(res.errs[1], errFileNotFound));  // kept, and the object left alone
    EXPECT_TRUE(IsErr(res.errs[2], errInjected));

    // One bulk call, the collected files (in the drive's listing order) reversed.
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(drive_->bulkCalls.size(), 1u);
    EXPECT_EQ(drive_->bulkCalls[0], want);
    EXPECT_FALSE(exists("one"));
    EXPECT_TRUE(exists("two/part.1"));
    EXPECT_TRUE(exists("two/xl.json"));
    EXPECT_TRUE(exists("three/part.2"));
    EXPECT_FALSE(exists("three/part.1"));
}

TEST_F(Cleanup, ObjectsBulkListingFailuresAndMissingDirectories) {
    write({"a/x", "b/y"});
    drive_->failList.insert("a/");
    // Each object gets its own outcome: the listing failure stays in slot 0, the missing directory
    // counts as done, and "b/" is still deleted.
    auto res = cleanupObjectsBulk(Context::Background(), *drive_, kVol, {"a/", "gone/", "b/"}, {{}, {}, {}});
    ASSERT_TRUE(IsErr(res.err, {}));
    ASSERT_EQ(res.errs.size(), 3u);
    EXPECT_TRUE(IsErr(res.errs[0], errInjected));
    EXPECT_TRUE(IsErr(res.errs[1], {}));  // nothing to delete
    EXPECT_TRUE(IsErr(res.errs[2], {}));
    ASSERT_EQ(drive_->bulkCalls.size(), 1u);
    EXPECT_EQ(drive_->bulkCalls[0], (std::vector<std::string>{"b/y"}));
    EXPECT_TRUE(exists("a/x"));
    // Only "b/y" was in the bulk call; the directory disappears because the drive removes a parent
    // that has become empty.
    EXPECT_FALSE(exists("b"));
}

TEST_F(Cleanup, ObjectsBulkCallFailureGivesNoSlots) {
    write({"a", "b"});
    drive_->failBulk = true;
    auto res = cleanupObjectsBulk(Context::Background(), *drive_, kVol, {"a", "b"}, {{}, {}});
    // When the bulk call itself fails there is no outcome per object, so callers must look at
    // `err` before indexing `errs`.
    EXPECT_TRUE(IsErr(res.err, errInjected));
    EXPECT_TRUE(res.errs.empty());
    EXPECT_TRUE(exists("a"));
    EXPECT_TRUE(exists("b"));
}

}  // namespace
}  // namespace vorex
