/*
 * Runs the start-up of erasure drives against real temporary directories: trying to agree on one
 * stored format, repeating that try until it succeeds or a signal arrives, and the local steps of
 * migrating old format files and renewing the temporary area. Single tries go through
 * connectLoadInitFormats, the whole loop through waitForFormatXL. Loop tests mostly use a clock
 * that stands still, so such a wait ends with the outcome of attempt 0 or with a signal in its
 * queue. The drives are changed on disk before the call, and the files are read back afterwards to
 * see what was written and what was left alone. The last test drives the endpoint error logger on
 * its own.
 */
#include "cmd/sets/startup_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "base/clock.h"
#include "base/strings.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/sets_test_util.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

using logger::CaptureStdout;
using logger::CaptureTarget;
using logger::LoggerTestPeer;
using testing::readText;
using testing::storedFormat;
using testing::TempDrives;
using testing::writeText;

// Message of the error that waitForFormatXL returns when it takes a signal from the queue. The
// tests compare it in full, so a change of the wording has to be made here too.
const char* const kStopped = "Initializing data volumes gracefully stopped";

// The retry timer never gets past attempt 0 on a clock that does not move,
// and the stop signal comes from the test's own queue.
struct WaitSetup {
    // The options hold the addresses of this clock and of the queue below. A WaitSetup therefore
    // has to stay where it was built and outlive the wait; a copy would still point into the first
    // object.
    ManualClock clock;
    // Room for one signal lets a test queue it before anything receives. A TrySend while it is
    // full fails at once instead of blocking the sender.
    Chan<int> signals{1};
    waitForFormatXLOptions opts;

    explicit WaitSetup(const TempDrives& drives) {
        opts.newStorage = drives.factory();
        opts.retry.clock = &clock;
        opts.signals = &signals;
    }
};

// A random draw that makes every retry pause a nanosecond or so: the tries
// follow each other at once on the real clock.
double almostOne() { return std::nextafter(1.0, 0.0); }

TEST(StartupWait, FreshDrivesAreFormattedThenTheReferenceReturned) {
    TempDrives drives(4);
    // On four empty drives attempt 0 ends in errFirstDiskWait even for the first server. The
    // caller has to treat that error as a reason to try again, and attempt 1 then yields the
    // reference.
    auto first = connectLoadInitFormats(0, true, drives.endpoints, 1, 4, drives.factory());
    EXPECT_EQ(first.err(), errFirstDiskWait);
    auto second = connectLoadInitFormats(1, true, drives.endpoints, 1, 4, drives.factory());
    ASSERT_TRUE(second.ok()) << second.err().Message();
    // The reference describes the whole deployment, so it carries no drive's own UUID; that stands
    // only in the copies stored on the drives.
    EXPECT_EQ(second->XL.This, "");
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(second->ID.size(), 36u);
    // A successful try also publishes the deployment identifier in this process-wide value.
    EXPECT_EQ(clusterDeploymentID.Get(), second->ID);
    for (int i = 0; i < 4; i++) {
        auto f = storedFormat(drives, i);
        EXPECT_EQ(f.ID, second->ID) << i;
        // Positions follow the order of the endpoints: with one set of four, drive 2 must store
        // the UUID found at Sets[0][2].
        EXPECT_EQ(f.XL.This, second->XL.Sets[0][static_cast<size_t>(i)]);
    }
}

TEST(StartupWait, WholeWaitFormatsAndSaysItWaitsOnce) {
    LoggerTestPeer::Scope scope;
    TempDrives drives(4);
    waitForFormatXLOptions opts;
    opts.newStorage = drives.factory();
    // No clock is set here, so the retries run on the real one. Fresh drives need a second try,
    // and this draw keeps the pause before it negligible.
    opts.retry.random = almostOne;
    // Nothing is ever sent on this queue, so the wait can end only through its own result.
    Chan<int> signals(1);
    opts.signals = &signals;
    CaptureStdout out;
    auto ref = waitForFormatXL(Context(), true, drives.endpoints, 1, 4, opts);
    ASSERT_TRUE(ref.ok()) << ref.err().Message();
    // The whole output is compared, so a line printed again on the second try would fail the test.
    EXPECT_EQ(out.str(), "Waiting for all other servers to be online to format the disks.\n");
    EXPECT_EQ(storedFormat(drives, 0).ID, ref->ID);
}

TEST(StartupWait, OtherServersWaitForTheFirst) {
    TempDrives drives(4);
    // With the first-server flag false, empty drives give errNotFirstDisk, and the check below
    // shows that nothing was written to drive 0.
    EXPECT_EQ(connectLoadInitFormats(0, false, drives.endpoints, 1, 4, drives.factory()).err(), errNotFirstDisk);
    EXPECT_FALSE(std::filesystem::exists(drives.formatPath(0)));

    LoggerTestPeer::Scope scope;
    WaitSetup w(drives);
    // The signal arrives while attempt 0 runs.
    auto factory = drives.factory();
    // Sending from inside the factory ties the signal to the moment a drive is opened. Queued any
    // earlier, it could end the wait before attempt 0 has printed its line. The factory may run
    // once per drive, so the result of TrySend is ignored: one queued signal is enough.
    w.opts.newStorage = [&](const Endpoint& e) {
        (void)w.signals.TrySend(15);
        return factory(e);
    };
    CaptureStdout out;
    auto r = waitForFormatXL(Context(), false, drives.endpoints, 1, 4, w.opts);
    EXPECT_EQ(r.err().Message(), kStopped);
    EXPECT_EQ(out.str(), "Waiting for the first server to format the disks.\n");
}

TEST(StartupWait, InjectedSignalEndsTheWait) {
    TempDrives drives(4);
    WaitSetup w(drives);
    ASSERT_TRUE(w.signals.TrySend(2));
    // Not the first server: attempt 0, if it runs first, only waits.
    auto r = waitForFormatXL(Context(), false, drives.endpoints, 1, 4, w.opts);
    EXPECT_EQ(r.err().Message(), kStopped);
    EXPECT_FALSE(w.signals.TryRecv().has_value());  // taken from the queue
}

TEST(StartupWait, ReadQuorumMessageWithElapsedTime) {
    LoggerTestPeer::Scope scope;
    TempDrives drives(4);
    // The drives carry a valid format beforehand, so what holds the start-up back is the missing
    // drives and not missing formats.
    testing::formatDrives(drives, 1, 4);

    WaitSetup w(drives);
    auto factory = drives.factory();
    // Atomic because the factory may be called from several tasks at once.
    std::atomic<int> calls{0};
    // Only the first drive answers; 65 s pass during the first try.
    w.opts.newStorage = [&](const Endpoint& e) -> Result<std::shared_ptr<StorageAPI>> {
        // Only the first call moves the clock, which gives the 1m5s expected below. If each of
        // four calls moved it, 260 s would pass and the text would read 4m20s.
        if (calls++ == 0) w.clock.Advance(std::chrono::seconds(65));
        (void)w.signals.TrySend(15);
        // Three of four drives fail to open. The one left is below the minimum of 2 named in the
        // message.
        if (e.URL.Path != drives.path(0)) return errDiskNotFound;
        return factory(e);
    };
    CaptureStdout out;
    auto r = waitForFormatXL(Context(), true, drives.endpoints, 1, 4, w.opts);
    EXPECT_EQ(r.err().Message(), kStopped);
    EXPECT_TRUE(out.str().starts_with("Waiting for a minimum of 2 disks to come online (elapsed 1m5s)\n\n"))
        << out.str();
}

TEST(StartupWait, ForeignVolumeStopsWithTheCorruptedFormat) {
    TempDrives drives(4);
    // A folder outside the system volume on a drive without a format marks it as holding something
    // else, so it must not be formatted.
    drives.mkdir(2, "photos");
    WaitSetup w(drives);
    auto r = waitForFormatXL(Context(), true, drives.endpoints, 1, 4, w.opts);
    // This error ends the wait instead of being retried: the clock never moves and no signal is
    // queued, so a retry would hang here.
    EXPECT_EQ(r.err().Message(), "Disk " + drives.path(2) + ": " + errCorruptedFormat.Message());
    // One refused drive keeps the others unformatted as well; drive 0 was empty and could have
    // been formatted.
    EXPECT_FALSE(std::filesystem::exists(drives.formatPath(0)));
}

TEST(StartupWait, SetCountAgainstTheFormattedLayout) {
    TempDrives drives(16);
    // Stored as 4 sets of 4 and opened below as 2 sets of 8. Both make 16 drives, so the total
    // agrees and only the shape can give the mismatch away.
    testing::formatDrives(drives, 4, 4);
    std::string list;
    // The message lists the endpoints in order with single spaces between them and none before the
    // first.
    for (int i = 0; i < 16; i++) list += (i ? " " : "") + drives.path(i);
    WaitSetup w(drives);
    auto r = waitForFormatXL(Context(), true, drives.endpoints, 2, 8, w.opts);
    EXPECT_EQ(r.err().Message(), "Current backend format is inconsistent with input args ([" + list +
                                     "]), Expected set count 4, got 2");
}

TEST(StartupWait, ValidationMessages) {
    EndpointList endpoints(2);
    endpoints[0].URL.Path = "/a";
    // An endpoint with a host is printed as its full URL, a local one as its bare path; the
    // expected texts below contain both.
    endpoints[1].URL = URL{.Scheme = "http", .Host = "h:9000", .Path = "/b"};
    formatXLV3 ref;
    // One set of two drives, so only the arguments 1 and 2 agree with this reference.
    ref.XL.Sets = {{"x", "y"}};
    auto good = std::make_shared<formatXLV3>(ref);
    good->XL.This = "y";
    auto bad = std::make_shared<formatXLV3>(ref);
    bad->XL.This = "z";
    struct Case {
        formatXLList formats;
        int sets, perSet;
        std::string want;
    } cases[] = {
        {{good, good}, 1, 2, ""},
        {{nullptr, bad}, 1, 2, "http://h:9000/b format error: Disk ID z not found in any disk sets [[x y]]"},
        {{good, nullptr}, 2, 2,
         "Current backend format is inconsistent with input args ([/a http://h:9000/b]), Expected set count 1, got 2"},
        {{good, nullptr}, 1, 4,
         "Current backend format is inconsistent with input args ([/a http://h:9000/b]), Expected drive count per "
         "set 2, got 4"},
    };
    // A null format stands for a drive that gave none and is passed over: in the second case the
    // error names the second endpoint, whose UUID z is in no set. In the last two, "Expected" is
    // what the reference holds and "got" is the argument: 1 set against 2, then 2 drives per set
    // against 4.
    for (const auto& c : cases) {
        Error err = validateXLFormats(ref, c.formats, endpoints, c.sets, c.perSet);
        EXPECT_EQ(err ? err.Message() : "", c.want);
    }
}

TEST(StartupWait, DriveCountMismatchNamesTheDrive) {
    TempDrives big(16);
    testing::formatDrives(big, 2, 8);
    TempDrives drives(4);
    // The 2nd drive was part of the other deployment.
    std::filesystem::create_directories(drives.path(1, ".vorex.sys/tmp"));
    // Only the format file is taken over. It describes 2 sets of 8, whichever of the sixteen
    // drives it comes from.
    std::filesystem::copy_file(big.formatPath(5), drives.formatPath(1));
    WaitSetup w(drives);
    auto r = waitForFormatXL(Context(), true, drives.endpoints, 1, 4, w.opts);
    // The drive is counted from 1, so index 1 reads "2nd". The numbers are whole deployments: 1 x
    // 4 = 4 from the arguments against 2 x 8 = 16 from the file.
    EXPECT_EQ(r.err().Message(),
              "2nd disk is already being used in another erasure deployment. (Number of disks specified: 4 but the "
              "number of disks found in the 2nd disk's format.json: 16)");
}

TEST(StartupWait, UnformattedDrivesBelowAndAboveTheQuorum) {
    // Three of eight unformatted: the other five carry the try; the three stay as they are.
    {
        TempDrives drives(8);
        testing::formatDrives(drives, 1, 8);
        // Removing the system volume takes the format file with it, which makes the drive
        // unformatted again.
        for (int i : {1, 4, 6}) std::filesystem::remove_all(drives.path(i, ".vorex.sys"));
        auto r = connectLoadInitFormats(0, true, drives.endpoints, 1, 8, drives.factory());
        ASSERT_TRUE(r.ok()) << r.err().Message();
        // A successful try does not format the drives that lack a format; drive 4 stands for the
        // three.
        EXPECT_FALSE(std::filesystem::exists(drives.formatPath(4)));
    }
    // Five of eight unformatted: the first server waits and formats nothing.
    {
        TempDrives drives(8);
        testing::formatDrives(drives, 1, 8);
        // Drives 5, 6 and 7 keep their formats, too few of eight to agree on a reference, yet
        // enough that the deployment is not a fresh one.
        for (int i : {0, 1, 2, 3, 4}) std::filesystem::remove_all(drives.path(i, ".vorex.sys"));
        // On entirely fresh drives attempt 1 succeeds; here it must go on waiting, or formatting
        // would overwrite an existing deployment.
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_EQ(connectLoadInitFormats(attempt, true, drives.endpoints, 1, 8, drives.factory()).err(),
                      errFirstDiskWait);
        }
        EXPECT_FALSE(std::filesystem::exists(drives.formatPath(0)));
    }
}

TEST(StartupWait, RemoteDriveWithoutThisKeepsWaiting) {
    TempDrives drives(4);
    const auto made = testing::formatDrives(drives, 1, 4);
    // All four stored formats lose their own UUID while the layout in Sets stays, so a drive's
    // UUID can still be found by its position.
    testing::rewriteFormats(drives, [](int, formatXLV3& f) { f.XL.This = ""; });
    // Only the flag changes: the factory opens by path, so the drive still answers and its format
    // is still read.
    drives.endpoints[3].IsLocal = false;
    EXPECT_EQ(connectLoadInitFormats(0, true, drives.endpoints, 1, 4, drives.factory()).err(), errXLV3ThisEmpty);
    // The local ones were repaired meanwhile.
    EXPECT_EQ(storedFormat(drives, 0).XL.This, made.XL.Sets[0][0]);
    // A drive that is not local is left unrepaired, which is why the try ended in errXLV3ThisEmpty
    // and not in a reference.
    EXPECT_EQ(storedFormat(drives, 3).XL.This, "");
}

TEST(StartupWait, InvalidArguments) {
    TempDrives drives(4);
    WaitSetup w(drives);
    // One argument is bad at a time: no endpoints, then no sets, then no drives per set. The error
    // has to come back directly, since the clock would never let a retry start.
    EXPECT_EQ(waitForFormatXL(Context(), true, EndpointList{}, 1, 4, w.opts).err(), errInvalidArguments);
    EXPECT_EQ(waitForFormatXL(Context(), true, drives.endpoints, 0, 4, w.opts).err(), errInvalidArguments);
    EXPECT_EQ(waitForFormatXL(Context(), true, drives.endpoints, 1, 0, w.opts).err(), errInvalidArguments);
}

// ---- local drives -------------------------------------------------------------

TEST(StartupWaitLocal, MigrationOfAVersion1FileToVersion3) {
    TempDrives drives(3);
    // This also creates .vorex.sys, which has to exist before the format file can be written into
    // it.
    drives.mkdir(0, ".vorex.sys/multipart/bucket/object/upload");
    writeText(drives.formatPath(0), testing::formatV1Text("d", {"a", "b", "c", "d"}));
    drives.endpoints[2].IsLocal = false;  // never looked at
    drives.mkdir(2, ".vorex.sys");
    writeText(drives.formatPath(2), "junk");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the migration
    // succeeded.
    ASSERT_FALSE(formatXLMigrateLocalEndpoints(drives.endpoints));
    // Compared byte for byte: "disk" becomes "this", the flat "jbod" list becomes a single set in
    // the same order, and the identifier, which version 1 does not have, stays empty.
    EXPECT_EQ(readText(drives.formatPath(0)),
              R"({"version":"1","format":"xl","id":"","xl":{"version":"3","this":"d","sets":[["a","b","c","d"]],)"
              R"("distributionAlgo":"CRCMOD"}})");
    EXPECT_TRUE(std::filesystem::is_directory(drives.path(0, ".vorex.sys/multipart")));
    // Unfinished uploads of the old layout are dropped, but their directory is there again for new
    // ones.
    EXPECT_TRUE(std::filesystem::is_empty(drives.path(0, ".vorex.sys/multipart")));
    // A local drive without a format file is skipped without an error, and no system volume is
    // made on it.
    EXPECT_FALSE(std::filesystem::exists(drives.path(1, ".vorex.sys")));
    EXPECT_EQ(readText(drives.formatPath(2)), "junk");
}

TEST(StartupWaitLocal, MigrationErrors) {
    TempDrives drives(1);
    drives.mkdir(0, ".vorex.sys");
    const std::string p = drives.path(0);
    struct Case {
        std::string content, want;
    } cases[] = {
        {R"({"version":"2","format":"xl"})", "format.Version expected: 1, got: 2"},
        {R"({"version":"1","format":"fs"})", "Disk " + p + ": found backend fs, expected xl"},
        {R"({"version":"1","format":"xl","xl":{"version":"7"}})", p + ": unknown format version 7"},
    };
    // The cases fail on the outer version, on the backend kind and on the inner version, in that
    // order. The stored text must be unchanged after each refusal.
    for (const auto& c : cases) {
        writeText(drives.formatPath(0), c.content);
        Error err = formatXLMigrate(p);
        EXPECT_EQ(err ? err.Message() : "", c.want);
        EXPECT_EQ(readText(drives.formatPath(0)), c.content);
    }
    writeText(drives.formatPath(0), R"({"version":"1","format":"xl","xl":{"version":"2","sets":[["a"]]}})");
    // Each single step checks the inner version itself, so calling one on a file of the wrong
    // version is refused and not applied twice.
    EXPECT_EQ(formatXLMigrateV1ToV2(p).Message(), "Disk " + p + ": format version expected 1, found 2");
    writeText(drives.formatPath(0), testing::formatV1Text("a", {"a"}));
    EXPECT_EQ(formatXLMigrateV2ToV3(p).Message(), "Disk " + p + ": format version expected 2, found 1");
    writeText(drives.formatPath(0), "{broken");
    // Only the failure is checked, as the wording for broken JSON comes from the parser.
    EXPECT_TRUE(formatXLMigrate(p));
}

TEST(StartupWaitLocal, MigrationWritesThroughAFreshTemporaryFile) {
    const std::string v1 = testing::formatV1Text("b", {"a", "b"});
    // A junk left-over is replaced, never appended to.
    {
        TempDrives drives(1);
        drives.mkdir(0, ".vorex.sys/multipart");
        writeText(drives.formatPath(0), v1);
        // If the migration appended to this text, the file renamed into place would no longer
        // decode and storedFormat would fail the test.
        writeText(drives.path(0, ".vorex.sys/format.json.tmp"), "left over {{{{");
        ASSERT_FALSE(formatXLMigrate(drives.path(0)));
        auto f = storedFormat(drives, 0);
        EXPECT_EQ(f.XL.Version, "3");
        EXPECT_EQ(f.XL.This, "b");
        EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/format.json.tmp")));
    }
    // A failed write, sync or rename leaves the old file whole and no temporary file.
    for (const char* method : {"Write", "Fsync", "Rename"}) {
        TempDrives drives(1);
        drives.mkdir(0, ".vorex.sys/multipart");
        writeText(drives.formatPath(0), v1);
        testing::FaultSyscalls sys;
        // One call fails per round, limited to paths that match format.json, so other file work on
        // the drive goes through.
        sys.Fail(method, EIO, "format.json");
        EXPECT_TRUE(formatXLMigrate(drives.path(0), sys)) << method;
        // The new content goes to the temporary name first and the old file is replaced only by
        // the rename, so a failure up to and including that step leaves the version-1 text.
        EXPECT_EQ(readText(drives.formatPath(0)), v1) << method;
        EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/format.json.tmp"))) << method;
    }
    // The directory sync after the rename is checked too.
    {
        TempDrives drives(1);
        drives.mkdir(0, ".vorex.sys/multipart");
        writeText(drives.formatPath(0), v1);
        testing::FaultSyscalls sys;
        // Skipping one lets the sync of the temporary file pass and fails the next, that of the
        // directory. The rename has happened by then, but its lasting on disk is not assured, so
        // an error must be returned.
        sys.Fail("Fsync", EIO, ".vorex.sys", /*skip=*/1);
        EXPECT_TRUE(formatXLMigrate(drives.path(0), sys));
        // The two syncs are the file's and the directory's; after the second fails, the migration
        // stops and syncs nothing more.
        EXPECT_EQ(sys.Calls("Fsync"), 2);
    }
}

TEST(StartupWaitLocal, MigrationOfAVersion2FileDropsTheIdentifier) {
    TempDrives drives(1);
    drives.mkdir(0, ".vorex.sys/multipart");
    writeText(drives.path(0, ".vorex.sys/multipart/leftover"), "x");
    writeText(drives.formatPath(0),
              R"({"version":"1","format":"xl","id":"old","xl":{"version":"2","this":"a","sets":[["a","b"]],)"
              R"("distributionAlgo":"CRCMOD"}})");
    ASSERT_FALSE(formatXLMigrateLocalEndpoints(drives.endpoints));
    auto f = storedFormat(drives, 0);
    // The stored "old" is not carried over, while the drive's UUID and the sets are.
    EXPECT_EQ(f.ID, "");
    EXPECT_EQ(f.XL.Version, "3");
    EXPECT_EQ(f.XL.This, "a");
    EXPECT_EQ(f.XL.Sets, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_TRUE(std::filesystem::is_empty(drives.path(0, ".vorex.sys/multipart")));
}

TEST(StartupWaitLocal, TemporaryAreaIsMadeFreshOnFormattedDrives) {
    TempDrives drives(3);
    testing::formatDrives(drives, 1, 3);
    writeText(drives.path(0, ".vorex.sys/tmp/stale"), "x");
    // A third drive that is not formatted is left alone.
    std::filesystem::remove_all(drives.path(2, ".vorex.sys"));
    // No wait for the background removals is needed before the checks below: the new, empty area
    // is in place when the call returns.
    ASSERT_FALSE(formatXLCleanupTmpLocalEndpoints(drives.endpoints));
    EXPECT_TRUE(std::filesystem::is_directory(drives.path(0, ".vorex.sys/tmp")));
    EXPECT_TRUE(std::filesystem::is_empty(drives.path(0, ".vorex.sys/tmp")));
    EXPECT_FALSE(std::filesystem::exists(drives.path(2, ".vorex.sys")));

}

// writeText with the parent directories made first.
void writeTextAt(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeText(path, text);
}

// What overwrites set aside outlives the purge, gathered under the key of
// its name; nothing goes back to the bucket on one drive's say: a look at
// the name across the set decides.
TEST(StartupWaitLocal, SetAsideCopiesOutliveThePurgeUnderTheirNamesKey) {
    TempDrives drives(1);
    testing::formatDrives(drives, 1, 1);
    const std::string aside = ".vorex.sys/tmp/set-aside/";
    // Gives the directory, ending in a slash, where the copies of one object gather. It is the
    // same for each copy of that name, whatever identifier the copy was set aside under.
    auto keyOf = [](const std::string& bucket, const std::string& object) {
        return ".vorex.sys/tmp/" + setAsideKeyDir(bucket, object) + "/";
    };
    // The earlier layout, "<id>/<bucket>/<object>/".
    writeTextAt(drives.path(0, aside + "u1/photos/a/b/xl.json"), "old-ab");
    writeTextAt(drives.path(0, aside + "u1/photos/a/b/part.1"), "shard");
    // The current layout, and one that an interrupted start left in the old area.
    writeTextAt(drives.path(0, keyOf("photos", "obj") + "u2/photos/obj/xl.json"), "old-obj");
    // TrimPrefix cuts the current area's prefix off the key directory, so that the same key can be
    // placed below tmp-old/run1/set-aside/ instead.
    writeTextAt(drives.path(0, ".vorex.sys/tmp-old/run1/set-aside/" +
                                   std::string(TrimPrefix(keyOf("photos", "late"), aside)) + "u3/photos/late/xl.json"),
                "old-late");
    // Lies in the temporary area but outside set-aside, so it is ordinary left-over data that the
    // purge has to remove.
    writeTextAt(drives.path(0, ".vorex.sys/tmp/stale-put/part.1"), "stale");
    ASSERT_FALSE(formatXLCleanupTmpLocalEndpoints(drives.endpoints));
    // The old area is deleted in the background; without this wait the checks that files are gone
    // could run too early.
    waitForTmpOldRemovals();
    // The path below the key directory keeps the identifier u1, the bucket and the object, and
    // both files of the copy move together.
    EXPECT_EQ(readText(drives.path(0, keyOf("photos", "a/b") + "u1/photos/a/b/xl.json")), "old-ab");
    EXPECT_EQ(readText(drives.path(0, keyOf("photos", "a/b") + "u1/photos/a/b/part.1")), "shard");
    EXPECT_EQ(readText(drives.path(0, keyOf("photos", "obj") + "u2/photos/obj/xl.json")), "old-obj");
    EXPECT_EQ(readText(drives.path(0, keyOf("photos", "late") + "u3/photos/late/xl.json")), "old-late");
    EXPECT_FALSE(std::filesystem::exists(drives.path(0, "photos/a/b")));
    EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/tmp/stale-put")));
    // The directory of the earlier layout must not stay behind once its copies have moved.
    EXPECT_FALSE(std::filesystem::exists(drives.path(0, aside + "u1")));
    EXPECT_FALSE(std::filesystem::exists(drives.path(0, ".vorex.sys/tmp-old/run1")));
    // A second start finds them where the first left them.
    ASSERT_FALSE(formatXLCleanupTmpLocalEndpoints(drives.endpoints));
    waitForTmpOldRemovals();
    EXPECT_EQ(readText(drives.path(0, keyOf("photos", "obj") + "u2/photos/obj/xl.json")), "old-obj");
}

// Copies that cannot be gathered keep the whole area for the next start.
TEST(StartupWaitLocal, SetAsideCopiesThatCannotBeKeptKeepTheArea) {
    TempDrives drives(1);
    testing::formatDrives(drives, 1, 1);
    writeTextAt(drives.path(0, ".vorex.sys/tmp/set-aside/u1/photos/obj/xl.json"), "old");
    // A file where the key directory of the name should be.
    writeTextAt(drives.path(0, ".vorex.sys/tmp/" + setAsideKeyDir("photos", "obj")), "in the way");
    writeTextAt(drives.path(0, ".vorex.sys/tmp/stale-put/part.1"), "stale");
    // The clean-up still reports success: a copy that cannot be moved does not stop the start-up.
    ASSERT_FALSE(formatXLCleanupTmpLocalEndpoints(drives.endpoints));
    EXPECT_EQ(readText(drives.path(0, ".vorex.sys/tmp/set-aside/u1/photos/obj/xl.json")), "old");
    // Even plain left-overs stay, because the area is kept or purged as a whole.
    EXPECT_EQ(readText(drives.path(0, ".vorex.sys/tmp/stale-put/part.1")), "stale");
}

TEST(StartupWaitLocal, FormattedDriveWithoutTemporaryAreaStopsTheStartUp) {
    TempDrives drives(2);
    testing::formatDrives(drives, 1, 2);
    std::filesystem::remove_all(drives.path(1, ".vorex.sys/tmp"));
    // A drive with a format but no temporary area is an error, unlike one without any system
    // volume, which is skipped.
    EXPECT_EQ(formatXLCleanupTmpLocalEndpoints(drives.endpoints), errFileNotFound);
    // The start-up stops there, before any drive is opened. (Drive 0 is
    // taken out of the second pass: its first clean-up may still be removing.)
    drives.endpoints[0].IsLocal = false;
    WaitSetup w(drives);
    EXPECT_EQ(waitForFormatXL(Context(), true, drives.endpoints, 1, 2, w.opts).err(), errFileNotFound);
}

// ---- endpoint error logger ---------------------------------------------------------------

TEST(EndpointErrorLogger, LogsEachTextOncePerEndpoint) {
    LoggerTestPeer::Scope scope;
    auto capture = std::make_shared<CaptureTarget>();
    logger::AddTarget(capture);
    // The returned function keeps its own memory of which text it has met for which endpoint, so
    // the calls below must go through the same one.
    auto log = endpointErrorLogger();
    Endpoint a;
    a.URL.Path = "/a";
    Endpoint b;
    b.URL.Path = "/b";
    // Three equal calls give one entry. The empty error adds none, a new text for the same
    // endpoint adds the second, and a known text for another endpoint the third.
    for (int i = 0; i < 3; i++) log(a, errDiskNotFound);
    log(a, {});
    log(a, errFaultyDisk);
    log(b, errDiskNotFound);
    auto entries = capture->LogEntries();
    ASSERT_EQ(entries.size(), 3u);
    // Asserted because the trace is dereferenced right after.
    ASSERT_TRUE(entries[0].Trace);
    EXPECT_EQ(entries[0].Trace->Message, "disk not found");
    EXPECT_EQ(entries[0].Trace->Variables, (std::map<std::string, std::string>{{"endpoint", "/a"}}));
    EXPECT_EQ(entries[1].Trace->Message, "disk is faulty");
    EXPECT_EQ(entries[2].Trace->Variables.at("endpoint"), "/b");

    // Met while log output is suspended: remembered, so never logged later.
    logger::Suspend();
    log(b, errFaultyDisk);
    logger::Resume();
    log(b, errFaultyDisk);
    EXPECT_EQ(capture->LogEntries().size(), 3u);
}

}  // namespace
}  // namespace vorex
