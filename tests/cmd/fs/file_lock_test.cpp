/*
 * Checks whole-file locks, the counted read handle built on them, and the pool that shares one
 * such handle per path. Readers take shared locks and writers exclusive ones, so a pooled reader
 * keeps writers out until its last reference is closed. Conflicts are tried both against a child
 * process and between two opens in this process. Most refusals are tested with non-blocking opens,
 * which report errFileAlreadyLocked at once; the blocking ones need another thread to let go of
 * the lock.
 */
#include "cmd/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/fs/fs_io_pool.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/fs/lock_holder_process.h"
#include "testutil/temp_dir.h"

namespace vorex {

struct fsIOPoolTestPeer {
    // Sums the entries over the shards, holding one shard's mutex at a time. The total is
    // therefore exact only while no other thread opens or closes paths.
    static size_t entries(fsIOPool& p) {
        size_t n = 0;
        for (auto& s : p.shards_) {
            std::lock_guard<std::mutex> l(s.mu);
            n += s.readersMap.size();
        }
        return n;
    }
};

namespace {

using testutil::TempDir;
using testing::LockHolderProcess;

std::string makeFile(const TempDir& d, const std::string& name, const std::string& content = "x") {
    std::string p = d / name;
    // The stream is a temporary, so the content is flushed and the file closed before the path is
    // returned.
    std::ofstream(p) << content;
    return p;
}

TEST(LockedOpenFile, SharedAndExclusiveLocksBetweenTwoProcesses) {
    TempDir d;
    const std::string p = makeFile(d, "f");
    {
        LockHolderProcess child(p, LOCK_SH);
        ASSERT_TRUE(child.locked());
        // A shared lock of another process admits readers and refuses a writer.
        auto r = lockedOpenFile(p, O_RDONLY, 0, LockMode::nonBlocking);
        ASSERT_TRUE(r.ok()) << r.err().Message();
        EXPECT_EQ(lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
        // Our own shared lock has to go as well as the child's, since either would refuse the
        // writer below. Close returns an error, so false means success.
        ASSERT_FALSE((*r)->Close());
        child.release();
        auto w = lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking);
        EXPECT_TRUE(w.ok());
    }
    {
        // The child can get this exclusive lock only because the writer's handle of the block
        // above released its own on leaving scope.
        LockHolderProcess child(p, LOCK_EX);
        ASSERT_TRUE(child.locked());
        EXPECT_EQ(lockedOpenFile(p, O_RDONLY, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
        EXPECT_EQ(lockedOpenFile(p, O_WRONLY, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
        // A blocking open waits for the child to let go.
        std::thread t([&] { child.release(); });
        // Either order of the two threads passes: if the child has already let go, the open
        // succeeds without waiting.
        auto r = lockedOpenFile(p, O_RDONLY, 0, LockMode::blocking);
        t.join();
        EXPECT_TRUE(r.ok());
    }
    {
        // And the other way round: our exclusive lock keeps the child out.
        auto w = lockedOpenFile(p, O_RDWR, 0, LockMode::blocking);
        ASSERT_TRUE(w.ok());
        // LOCK_NB makes the child give up at once; without it the child would wait for a lock this
        // block holds to its end.
        LockHolderProcess child(p, LOCK_SH | LOCK_NB);
        EXPECT_FALSE(child.locked());
    }
}

// The lock belongs to the open file, not to the process, so two opens here conflict just as two
// processes do. The second reader's handle is a temporary that is gone at the end of its
// statement, so closing the first is enough to let the writer in.
TEST(LockedOpenFile, TwoOpensInOneProcessConflict) {
    TempDir d;
    const std::string p = makeFile(d, "f");
    auto r = lockedOpenFile(p, O_RDONLY, 0666, LockMode::blocking);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
    EXPECT_TRUE(lockedOpenFile(p, O_RDONLY, 0, LockMode::nonBlocking).ok());
    ASSERT_FALSE((*r)->Close());
    EXPECT_TRUE(lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking).ok());
}

TEST(LockedOpenFile, FlagsOutsideTheFiveAreRefusedBeforeTouchingAnything) {
    TempDir d;
    const std::string p = d / "new";
    for (int flag : {O_RDWR | O_TRUNC, O_RDWR | O_CREAT | O_EXCL, O_WRONLY | O_APPEND, O_RDONLY | O_CREAT}) {
        auto r = lockedOpenFile(p, flag, 0666, LockMode::blocking);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err().Message(), "Unsupported flag (" + std::to_string(flag) + ")");
    }
    // Two of the refused flag sets contain O_CREAT, so a check made after the open would have left
    // the file behind.
    EXPECT_FALSE(std::filesystem::exists(p));
    // Creation is one of the five.
    auto c = lockedOpenFile(p, O_RDWR | O_CREAT, 0600, LockMode::blocking);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The system lets a directory be opened read-only, so EISDIR has to come from a check on the
// opened file and not from the open call.
TEST(LockedOpenFile, ADirectoryIsAPathError) {
    TempDir d;
    auto r = lockedOpenFile(d.path(), O_RDONLY, 0, LockMode::blocking);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errnoOf(r.err()), EISDIR);
    EXPECT_EQ(errnoOf(lockedOpenFile(d / "missing", O_RDONLY, 0, LockMode::blocking).err()), ENOENT);
}

// The open counts as one holder and IncLockRef adds a second. The first Close leaves one holder
// and the file locked, the second reaches zero and unlocks it, and any further Close returns
// errInvalidArgument.
TEST(RLockedFile, CountsHoldersAndClosesWithTheLast) {
    TempDir d;
    const std::string p = makeFile(d, "f");
    auto r = RLockedOpenFile(p);
    ASSERT_TRUE(r.ok());
    auto h = *r;
    h->IncLockRef();
    EXPECT_FALSE(h->Close());
    EXPECT_FALSE(h->IsClosed());
    EXPECT_EQ(lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
    EXPECT_FALSE(h->Close());
    EXPECT_TRUE(h->IsClosed());
    EXPECT_EQ(h->Close(), errInvalidArgument);
    EXPECT_EQ(h->Close().Message(), "invalid argument");
    EXPECT_TRUE(lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking).ok());
}

TEST(FSIOPool, ReadersShareOneHandleUntilTheLastClose) {
    TempDir d;
    const std::string p = makeFile(d, "fs.json", "{}");
    fsIOPool pool;
    auto a = pool.Open(p);
    auto b = pool.Open(p);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(fsIOPoolTestPeer::entries(pool), 1u);
    EXPECT_FALSE(pool.Close(p));
    EXPECT_FALSE((*a)->IsClosed());
    EXPECT_EQ(fsIOPoolTestPeer::entries(pool), 1u);
    // While pooled the file is shared-locked: a writer would wait.
    EXPECT_EQ(lockedOpenFile(p, O_RDWR, 0, LockMode::nonBlocking).err(), errFileAlreadyLocked);
    EXPECT_FALSE(pool.Close(p));
    // The result in a still holds the handle object, so its state can be asked after the pool has
    // dropped its entry.
    EXPECT_TRUE((*a)->IsClosed());
    EXPECT_EQ(fsIOPoolTestPeer::entries(pool), 0u);
    // Closing a path that is not pooled does nothing.
    EXPECT_FALSE(pool.Close(p));
    // A new Open after the last Close opens a fresh handle.
    auto c = pool.Open(p);
    ASSERT_TRUE(c.ok());
    // The old handle is still alive in a, so the new one cannot have been given the same address
    // by chance.
    EXPECT_NE(c->get(), a->get());
    EXPECT_FALSE(pool.Close(p));
}

TEST(FSIOPool, WriteWaitsForTheLastReader) {
    TempDir d;
    const std::string p = makeFile(d, "fs.json", "{}");
    fsIOPool pool;
    // The returned handle is dropped at once, yet the reference stays with the pool until Close is
    // called for the path.
    ASSERT_TRUE(pool.Open(p).ok());
    std::atomic<bool> written{false};
    std::thread writer([&] {
        auto w = pool.Write(p);
        written = w.ok();
    });
    // The writer can only get its lock once the reader's reference is gone;
    // it may not even have tried yet, so this says nothing on its own.
    EXPECT_FALSE(written.load());
    // Must come before the join: the writer waits for this reference, and joining first would
    // never return.
    EXPECT_FALSE(pool.Close(p));
    writer.join();
    EXPECT_TRUE(written.load());
}

TEST(FSIOPool, ErrorsOfOpenWriteAndCreate) {
    TempDir d;
    const std::string file = makeFile(d, "file");
    fsIOPool pool;
    struct Case {
        std::string path;
        Error open, write;
    } cases[] = {
        {d / "missing", errFileNotFound, errFileNotFound},
        {d.path(), errNotRegularFile, errNotRegularFile},
        {file + "/below", errFileAccessDenied, {}},
        {d / std::string(256, 'a'), errFileNameTooLong, errFileNameTooLong},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pool.Open(c.path).err(), c.open) << c.path;
        // An empty write error marks a case whose Write result is not checked.
        if (c.write) {
            EXPECT_EQ(pool.Write(c.path).err(), c.write) << c.path;
        }
    }
    // Close checks the path too: an over-long name is an error, while a valid path that is not
    // pooled is accepted.
    EXPECT_EQ(pool.Close(d / std::string(256, 'a')), errFileNameTooLong);
    EXPECT_EQ(pool.Create(d.path()).err(), errNotRegularFile);

    // Create makes the missing directories and the file.
    const std::string deep = d / "a/b/c/fs.json";
    auto c = pool.Create(deep);
    ASSERT_TRUE(c.ok()) << c.err().Message();
    EXPECT_TRUE(std::filesystem::is_regular_file(deep));
    EXPECT_TRUE(std::filesystem::is_directory(d / "a/b/c"));
}

TEST(LockedFile, RewriteWholeLeavesNoStaleTail) {
    TempDir d;
    const std::string p = makeFile(d, "f", "a long first version");
    auto w = lockedOpenFile(p, O_RDWR, 0, LockMode::blocking);
    ASSERT_TRUE(w.ok());
    // The new content is 5 bytes against 20 before. Without cutting the file to length, it would
    // read "shortg first version".
    ASSERT_FALSE(rewriteWhole(**w, io::AsBytes("short")));
    // Reads through the same handle, so the position left by the write must not matter; the
    // exclusive lock would keep a second open waiting.
    auto all = readWhole(**w);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(std::string(all->begin(), all->end()), "short");
}

}  // namespace
}  // namespace vorex
