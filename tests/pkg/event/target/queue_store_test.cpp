/*
 * Exercises the queue that keeps events as files in a directory, each test in a temporary one of
 * its own. Open prepares the directory and counts what it already holds, Put adds a file, and List
 * returns file names. Get and Del take a key instead, which is the file name without its ".event"
 * ending. The tests also fix what survives a failed Get: content that cannot be decoded is
 * removed, while an entry that could not be read stays.
 */
#include "pkg/event/target/queue_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/event/target/common.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

namespace fs = std::filesystem;

// Apart from the object key the fields are constant, so two calls with the same key give equal
// events, and a test can compare what it reads back with a fresh one.
event::Event sampleEvent(const std::string& object) {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventName = event::ObjectCreatedPut;
    e.S3.Bucket.Name = "bucket";
    e.S3.Object.Key = object;
    e.S3.Object.Sequencer = "15ADAB9017635715";
    return e;
}

void writeFile(const std::string& path, const std::string& data) {
    // The temporary stream is closed at the end of this statement, so the data is in the file when
    // the function returns.
    std::ofstream(path, std::ios::binary) << data;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, leaving the permissions alone.
    return st.st_mode & 0777;
}

void setMtime(const std::string& path, time_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(QueueStore, LimitOfZeroFollowsTheOpenFileLimit) {
    struct Case {
        uint64_t limit;
        sys::Limits openFiles;
        uint64_t want;
    };
    // A limit of zero takes the current open-file limit but no less than 10000: 4096 gives 10000
    // and 65536 stays. An unreadable limit also gives 10000, and an explicit 5 is kept as it is.
    std::vector<Case> cases = {
        {0, {4096, 4096, {}}, 10000},
        {0, {65536, 65536, {}}, 65536},
        {0, {0, 0, Error::New("unreadable")}, 10000},
        {5, {65536, 65536, {}}, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(storeLimit(c.limit, c.openFiles), c.want) << c.openFiles.Current;
    // The real limit depends on the process running the test, so only the lower bound can be
    // checked.
    EXPECT_GE(NewQueueStore("/nonexistent", 0)->limit(), defaultStoreLimit);
    EXPECT_FALSE(fs::exists("/nonexistent"));  // nothing touches the disk before Open
}

TEST(QueueStore, PutUpToTheLimit) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp / "q", 2);
    ASSERT_FALSE(store->Open());
    ASSERT_FALSE(store->Put(sampleEvent("a")));
    ASSERT_FALSE(store->Put(sampleEvent("b")));
    Error err = store->Put(sampleEvent("c"));
    EXPECT_EQ(err, errStoreLimitReached);
    EXPECT_EQ(err.Message(), "the maximum store limit reached");
    auto names = store->List();
    ASSERT_EQ(names.size(), 2u);
    // Cutting the 6 characters of ".event" turns the listed name into the key. The deletion frees
    // one place, which the next Put takes.
    ASSERT_FALSE(store->Del(names[0].substr(0, names[0].size() - 6)));
    EXPECT_FALSE(store->Put(sampleEvent("d")));
    EXPECT_EQ(store->List().size(), 2u);
}

TEST(QueueStore, EntriesAreUUIDFilesHoldingTheRecord) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp / "q", 10);
    ASSERT_FALSE(store->Open());
    ASSERT_FALSE(store->Put(sampleEvent("x%2Fy")));
    auto names = store->List();
    ASSERT_EQ(names.size(), 1u);
    // A UUID in text form has 36 characters, and ".event" adds 6.
    ASSERT_EQ(names[0].size(), 36u + 6u);
    EXPECT_EQ(names[0].substr(36), ".event");
    std::ifstream in(tmp / ("q/" + names[0]), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, event::MarshalEvent(sampleEvent("x%2Fy")));
    // An event names objects and requesters: only the server's user reads it.
    EXPECT_EQ(modeOf(tmp / "q"), 0700u);
    EXPECT_EQ(modeOf(tmp / ("q/" + names[0])), 0600u);

    // Written, closed, reopened: the entry is counted and reads back.
    auto again = NewQueueStore(tmp / "q", 1);
    // Open already refuses when the entries present reach the limit: one entry against a limit of
    // 1.
    EXPECT_EQ(again->Open(), errStoreLimitReached);
    auto reopened = NewQueueStore(tmp / "q", 10);
    ASSERT_FALSE(reopened->Open());
    auto e = reopened->Get(names[0].substr(0, 36));
    ASSERT_TRUE(e.ok()) << e.err().Message();
    EXPECT_EQ(*e, sampleEvent("x%2Fy"));
}

TEST(QueueStore, OpenTightensAnOpenDirectoryAndCountsEveryEntry) {
    testutil::TempDir tmp;
    std::string dir = tmp / "a/b/vorex-webhook-1";
    fs::create_directories(dir);
    // The mode is set explicitly because the umask would otherwise decide what create_directories
    // leaves.
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    writeFile(dir + "/notes.txt", "x");
    writeFile(dir + "/other", "y");
    // Files that are no events count as well: two of them fill a limit of 2. Under a limit of 3
    // they leave room for exactly one Put.
    EXPECT_EQ(NewQueueStore(dir, 2)->Open(), errStoreLimitReached);
    auto store = NewQueueStore(dir, 3);
    ASSERT_FALSE(store->Open());
    EXPECT_EQ(modeOf(dir), 0700u);
    ASSERT_FALSE(store->Put(sampleEvent("a")));
    EXPECT_EQ(store->Put(sampleEvent("b")), errStoreLimitReached);
}

TEST(QueueStore, OpenFailsWhenTheDirectoryCannotBeMade) {
    testutil::TempDir tmp;
    // A regular file in the middle of the path makes the creation fail for root too, which a
    // permission bit would not.
    writeFile(tmp / "file", "x");
    Error err = NewQueueStore(tmp / "file/q", 5)->Open();
    ASSERT_TRUE(err);
    EXPECT_EQ(errnoOf(err), ENOTDIR);
}

TEST(QueueStore, GetOfBadEntries) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp / "q", 10);
    ASSERT_FALSE(store->Open());
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        bool removed;
    };
    std::vector<Case> cases = {
        {"empty", [](const std::string& p) { writeFile(p, ""); }, true},
        {"undecodable", [](const std::string& p) { writeFile(p, "{\"eventName\":"); }, true},
        {"bad name", [](const std::string& p) { writeFile(p, R"({"eventName":"s3:Nope"})"); }, true},
        // A read that fails for another reason (here EISDIR) keeps the entry.
        {"unreadable", [](const std::string& p) { fs::create_directory(p); }, false},
    };
    for (const auto& c : cases) {
        // The address of c within the vector gives its index, so the keys are k-0, k-1 and so on.
        // This needs c to be a reference; a copy would lie outside the vector.
        std::string key = "k-" + std::to_string(&c - cases.data());
        std::string path = tmp / ("q/" + key + ".event");
        c.make(path);
        auto e = store->Get(key);
        ASSERT_FALSE(e.ok()) << c.name;
        EXPECT_EQ(!fs::exists(path), c.removed) << c.name;
        // The kept entry is a directory, so the cleanup has to be able to remove either kind.
        fs::remove_all(path);
    }
    auto empty = [&] {
        writeFile(tmp / "q/e.event", "");
        return store->Get("e");
    }();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.err().Message(), "unexpected end of JSON input");

    auto missing = store->Get("absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(errnoOf(missing.err()), ENOENT);

    // Keys that could lead out of the directory, or that name nothing, are refused.
    for (std::string bad : {"../x", "a/b", "..", ""}) EXPECT_FALSE(store->Get(bad).ok()) << bad;
}

// Lowers the process's soft open-file limit to its lowest free descriptor
// for the guard's life, so that the next open fails with EMFILE: a read
// failure that passes, and one that no permission of root's overrides.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
            return;
        }
        // open returns the lowest free number. If that is 7, then 0 to 6 are taken, and a soft
        // limit of 7 allows only numbers below 7, so none is left.
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) {
            ADD_FAILURE() << "open /dev/null: " << std::strerror(errno);
            return;
        }
        ::close(lowest);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
            return;
        }
        // Set last, so that the destructor restores the limit only if it was really changed. A
        // test must check active() before relying on the shortage.
        active_ = true;
    }
    ~NoFreeDescriptor() {
        if (active_) {
            EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno);
        }
    }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

TEST(QueueStore, UnreadableEntryIsKept) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp / "q", 10);
    ASSERT_FALSE(store->Open());
    ASSERT_FALSE(store->Put(sampleEvent("a")));
    std::string name = store->List()[0];
    std::string path = tmp / ("q/" + name);
    // Declared outside the block so that the result outlives the guard; the placeholder error is
    // overwritten by Get.
    Result<event::Event> e = Error::New("not read");
    {
        // The block holds little more than the one Get, because everything else that opens a file
        // would fail too. The limit is back before the checks and the second Get.
        NoFreeDescriptor exhausted;
        ASSERT_TRUE(exhausted.active());
        e = store->Get(name.substr(0, 36));
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(errnoOf(e.err()), EMFILE) << e.err().Message();
    EXPECT_TRUE(fs::exists(path));
    // The failure passed: the same entry reads whole.
    auto again = store->Get(name.substr(0, 36));
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_EQ(*again, sampleEvent("a"));
}

TEST(QueueStore, ListIsOldestFirst) {
    testutil::TempDir tmp;
    auto store = NewQueueStore(tmp / "q", 10);
    ASSERT_FALSE(store->Open());
    writeFile(tmp / "q/c.event", "{}");
    writeFile(tmp / "q/a.event", "{}");
    writeFile(tmp / "q/stray", "");
    setMtime(tmp / "q/c.event", 1000);
    setMtime(tmp / "q/a.event", 3000);
    setMtime(tmp / "q/stray", 2000);
    // The modification times decide, 1000, 2000, 3000, and neither the names nor the order of
    // writing. A file without the ".event" ending is listed too.
    EXPECT_EQ(store->List(), (std::vector<std::string>{"c.event", "stray", "a.event"}));

    // With the directory gone, List has no error to return and gives an empty list.
    fs::remove_all(tmp / "q");
    EXPECT_TRUE(store->List().empty());
}

}  // namespace
}  // namespace vorex::target
