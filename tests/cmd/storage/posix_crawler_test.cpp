// The usage crawler of the local drive, driven by a manual clock: the first
// pass at once and growing as it goes, later passes every interval, the
// throttle while requests are in flight, and the two ways it stops.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/posix_test_util.h"
#include "cmd/storage/storage_conformance.h"

namespace vorex {
namespace {

using namespace std::chrono_literals;
using testing::DriveSyscalls;
using testing::IsErr;
using testing::TempDir;
using testing::writeText;

// What the crawler should count under `dir`: the size that a lookup reports
// for it and for every directory and regular file below it.
uint64_t expectedUsage(const std::string& dir) {
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    uint64_t total = static_cast<uint64_t>(st.st_size);
    auto entries = readDir(dir);
    EXPECT_TRUE(entries.ok());
    for (const auto& e : *entries) {
        if (e.back() == '/') {
            total += expectedUsage(dir + "/" + e.substr(0, e.size() - 1));
        } else {
            EXPECT_EQ(::stat((dir + "/" + e).c_str(), &st), 0);
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    return total;
}

class PosixCrawler : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((tmp_ / "bucket").c_str(), 0777), 0);
        ASSERT_EQ(::mkdir((tmp_ / "bucket/obj").c_str(), 0777), 0);
        writeText(tmp_ / "bucket/obj/xl.json", std::string(1000, 'm'));
        writeText(tmp_ / "bucket/obj/part.1", std::string(50000, 'p'));
    }
    void open() {
        PosixOptions o;
        o.sys = &sys_;
        o.clock = &clock_;
        o.isMountPoint = [](const std::string&) { return false; };
        o.httpRequestsInFlight = [this] { return inFlight_.load(); };
        o.serviceDone = serviceDone_;
        auto d = newPosix(tmp_.path(), o);
        ASSERT_TRUE(d.ok()) << d.err().Message();
        d_ = std::move(*d);
    }
    uint64_t used() { return PosixTestPeer::totalUsed(*d_); }

    TempDir tmp_;
    DriveSyscalls sys_;
    ManualClock clock_;
    std::atomic<int> inFlight_{0};
    std::shared_ptr<Signal> serviceDone_ = std::make_shared<Signal>();
    std::unique_ptr<posix> d_;
};

TEST_F(PosixCrawler, FirstPassAtOnceThenOneEveryInterval) {
    open();
    const uint64_t first = expectedUsage(tmp_.path());
    clock_.WaitForTimers(1);  // the first pass is done and the next one armed
    EXPECT_EQ(used(), first);
    auto info = d_->DiskInfo();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Used, first);

    // A later pass replaces the total with what it counted.
    writeText(tmp_ / "bucket/obj/part.2", std::string(70000, 'q'));
    const uint64_t second = expectedUsage(tmp_.path());
    clock_.Advance(usageCheckInterval - 1s);
    EXPECT_EQ(used(), first);
    clock_.Advance(1s);
    clock_.WaitForTimers(1);
    EXPECT_EQ(used(), second);

    // One that fails on an entry (it vanished between listing and lookup)
    // keeps the total it had.
    ASSERT_EQ(::unlink((tmp_ / "bucket/obj/part.2").c_str()), 0);
    sys_.Fail("Stat", ENOENT, "/bucket/obj/part.1", 0, 1);
    clock_.Advance(usageCheckInterval);
    clock_.WaitForTimers(1);
    EXPECT_EQ(used(), second);
    clock_.Advance(usageCheckInterval);
    clock_.WaitForTimers(1);
    EXPECT_EQ(used(), first);
}

TEST_F(PosixCrawler, WaitsSixtySecondsPerEntryWhileRequestsAreInFlight) {
    inFlight_ = 5;
    open();
    // The drive path is the first entry; before it, 60 waits of one second.
    for (int i = 0; i < 60; i++) {
        clock_.WaitForTimers(1);
        EXPECT_EQ(used(), 0u) << i;
        clock_.Advance(1s);
    }
    struct stat st {};
    ASSERT_EQ(::stat(tmp_.path().c_str(), &st), 0);
    // The first pass shows its total growing: the drive path is counted
    // while the next entry still waits.
    clock_.WaitForTimers(1);
    EXPECT_EQ(used(), static_cast<uint64_t>(st.st_size));

    // Requests done: the pass runs through and the next one is armed.
    inFlight_ = 0;
    clock_.Advance(1s);
    clock_.WaitForTimers(1);
    EXPECT_EQ(used(), expectedUsage(tmp_.path()));
}

TEST_F(PosixCrawler, CloseStopsItWhileWaitingForTheNextPass) {
    open();
    clock_.WaitForTimers(1);
    const int stats = sys_.Calls("Stat");
    ASSERT_TRUE(IsErr(d_->Close(), {}));
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    clock_.Advance(usageCheckInterval * 3);
    d_.reset();  // waits for any pass in flight: there is none
    EXPECT_EQ(sys_.Calls("Stat"), stats);
}

TEST_F(PosixCrawler, CloseStopsAThrottledPassAtOnce) {
    inFlight_ = 1;
    open();
    clock_.WaitForTimers(1);
    const int stats = sys_.Calls("Stat");
    ASSERT_TRUE(IsErr(d_->Close(), {}));
    d_.reset();  // the throttle's wait ends with the close; the pass aborts
    EXPECT_EQ(sys_.Calls("Stat"), stats);
}

TEST_F(PosixCrawler, TheProcessStopEndsItBeforeTheNextPass) {
    open();
    clock_.WaitForTimers(1);
    const uint64_t total = used();
    const int stats = sys_.Calls("Stat");
    serviceDone_->Close();
    clock_.Advance(usageCheckInterval);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    d_.reset();
    EXPECT_EQ(sys_.Calls("Stat"), stats);
    EXPECT_GT(total, 0u);
}

TEST(PosixCrawlerMount, OnlyADriveThatIsNoMountPointIsCrawled) {
    for (bool mount : {true, false}) {
        SCOPED_TRACE(mount ? "mount point" : "plain directory");
        TempDir tmp;
        ManualClock clock;
        std::atomic<int> asked{0};
        PosixOptions o;
        o.clock = &clock;
        o.isMountPoint = [mount](const std::string&) { return mount; };
        // A pass asks for the requests in flight before its first entry.
        o.httpRequestsInFlight = [&] {
            asked++;
            return 0;
        };
        auto d = newPosix(tmp.path(), o);
        ASSERT_TRUE(d.ok());
        d->reset();  // waits for a pass that was started
        EXPECT_EQ(asked.load() > 0, !mount);
    }
}

}  // namespace
}  // namespace vorex
