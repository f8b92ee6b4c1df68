/*
 * Checks the functions that treat an erasure set's drives as a list of slots, some of which may be
 * empty. One group folds the errors of the slots into a single verdict, with or without a quorum.
 * Another derives a one-based shard order from a key and moves drives and their metadata into that
 * order, so both lists stay aligned by index. The last runs a step on the present slots and
 * returns one error per slot, the same shape of list that the folding functions and evalDisks
 * take. The threaded tests prove concurrency by making steps wait for each other, not by timing.
 */
#include "cmd/erasure/xl_quorum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {
namespace {

const Error ok{};

// Each case gives a list of drive errors, the errors to leave out, and the expected winner with
// its count. With three errDiskNotFound ignored and one success, only the success is counted, so
// the answer is ok with count 1. When nothing is left to count, the answer is ok with count 0, so
// a caller has to look at the count as well as the error.
TEST(ReduceErrs, Table) {
    const Error other = Error::New("some other error");
    struct Case {
        const char* name;
        std::vector<Error> errs;
        std::vector<Error> ignored;
        int count;
        // Acceptable answers (ties between two errors may go either way).
        std::vector<Error> want;
    };
    const std::vector<Case> cases = {
        {"success wins a tie", {ok, ok, errFileNotFound, errFileNotFound}, {}, 2, {ok}},
        {"success wins a tie in any order", {errFileNotFound, errFileNotFound, ok, ok}, {}, 2, {ok}},
        {"majority error", {errFileNotFound, errFileNotFound, errFileNotFound, ok}, {}, 3, {errFileNotFound}},
        {"ignored drives do not count",
         {errDiskNotFound, errDiskNotFound, errDiskNotFound, ok},
         objectIgnoredErrors,
         1,
         {ok}},
        {"all ignored", {errDiskNotFound, errFaultyDisk, errDiskAccessDenied}, objectIgnoredErrors, 0, {ok}},
        {"two errors tie", {errFileNotFound, errFileNotFound, other, other}, {}, 2, {errFileNotFound, other}},
        {"without ignore list offline drives count",
         {errDiskNotFound, errDiskNotFound, ok},
         {},
         2,
         {errDiskNotFound}},
        {"empty list", {}, {}, 0, {ok}},
    };
    for (const auto& c : cases) {
        auto r = reduceErrs(c.errs, c.ignored);
        EXPECT_EQ(r.count, c.count) << c.name;
        // A tie between two errors has no fixed winner, so one match among the accepted answers is
        // enough. A tie with success does have one: those cases list ok alone.
        bool matched = false;
        for (const auto& w : c.want) matched = matched || r.err == w;
        EXPECT_TRUE(matched) << c.name << ": got " << r.err.Message();
    }
}

// The winner of the reduction stands only if its count reaches the quorum; otherwise the read or
// write quorum error replaces it. Three errFileNotFound against a read quorum of 2 come back as
// errFileNotFound, while one success left after three ignored drives misses a write quorum of 3.
// With all drives ignored the count is 0, which fails quorum 1 but meets quorum 0 and gives ok.
TEST(ReduceQuorumErrs, Table) {
    const auto ctx = Context::Background();
    struct Case {
        const char* name;
        std::vector<Error> errs;
        int quorum;
        bool write;
        Error want;
    };
    const std::vector<Case> cases = {
        {"write: one counted entry",
         {errDiskNotFound, errDiskNotFound, errDiskNotFound, ok},
         3,
         true,
         errWriteQuorum},
        {"read: shared error reported as itself",
         {errFileNotFound, errFileNotFound, errFileNotFound, ok},
         2,
         false,
         errFileNotFound},
        {"read: success quorum", {ok, ok, errFileNotFound, errDiskNotFound}, 2, false, ok},
        {"read: below quorum",
         {ok, errFileNotFound, errDiskNotFound, errDiskNotFound},
         2,
         false,
         errReadQuorum},
        {"write: all ignored", {errDiskNotFound, errFaultyRemoteDisk}, 1, true, errWriteQuorum},
        {"write: all ignored, quorum 0", {errDiskNotFound, errFaultyRemoteDisk}, 0, true, ok},
        {"write: dominant drive error", {errDiskFull, errDiskFull, errDiskFull, ok}, 3, true, errDiskFull},
    };
    for (const auto& c : cases) {
        Error got = c.write ? reduceWriteQuorumErrs(ctx, c.errs, objectIgnoredErrors, c.quorum)
                            : reduceReadQuorumErrs(ctx, c.errs, objectIgnoredErrors, c.quorum);
        EXPECT_EQ(got, c.want) << c.name << ": got " << got.Message();
    }
}

// CRC-32 (IEEE, reflected 0xEDB88320), bit by bit: an oracle independent
// of the library the code uses.
uint32_t crc32IEEE(std::string_view s) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : s) {
        crc ^= c;
        // The unsigned subtraction turns the low bit into a mask: 1 becomes all ones and applies
        // the polynomial, 0 becomes zero and leaves a plain shift. This avoids a branch per bit.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Computes the expected order: the checksum modulo n picks a start, and the n slots after it
// follow in a circle, numbered from 1. For key "a" and n = 8 the start is 3, so the first entry is
// (3 + 1) % 8 + 1 = 5 and the list runs 5, 6, 7, 8, 1, 2, 3, 4.
std::vector<int> hashOrderFromFormula(std::string_view key, int n) {
    std::vector<int> out;
    // Has to come before the modulo below, which would divide by zero for n = 0 and take a
    // negative n as a huge unsigned number.
    if (n < 1) return out;
    const uint32_t start = crc32IEEE(key) % static_cast<uint32_t>(n);
    for (int i = 1; i <= n; i++) out.push_back(static_cast<int>((start + static_cast<uint32_t>(i)) % n) + 1);
    return out;
}

// The literal lists pin the order itself, and the formula is checked against the same lists, so
// the random test can rely on it. Counts below 1 give an empty order, not an error.
TEST(HashOrder, GivenOrders) {
    EXPECT_EQ(hashOrder("object", 4), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(hashOrder("object", 4), hashOrderFromFormula("object", 4));
    EXPECT_EQ(hashOrder("a", 8), (std::vector<int>{5, 6, 7, 8, 1, 2, 3, 4}));
    EXPECT_EQ(hashOrder("a", 8), hashOrderFromFormula("a", 8));
    EXPECT_EQ(hashOrder("", 4), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_TRUE(hashOrder("object", 0).empty());
    EXPECT_TRUE(hashOrder("object", -3).empty());
    EXPECT_EQ(hashOrder("x", 1), (std::vector<int>{1}));
}

TEST(HashOrder, MatchesFormulaForRandomKeys) {
    const auto seed = std::random_device{}();
    // The seed differs on every run, so a failure has to print it for the failing keys to be
    // reproduced.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int iter = 0; iter < 200; iter++) {
        std::string key(rng() % 40, '\0');
        // Keys take any byte value, including zero and values above 127, so a hash that stopped at
        // a zero byte or sign-extended its input would disagree with the formula.
        for (auto& ch : key) ch = static_cast<char>(rng() % 256);
        const int n = 1 + static_cast<int>(rng() % 16);
        ASSERT_EQ(hashOrder(key, n), hashOrderFromFormula(key, n)) << n;
    }
}

// Entry i of the distribution is the one-based target of drive i. With {2, 3, 4, 1} drive 0 goes
// to index 1 and drive 3 to index 0. An empty distribution leaves the list as it is.
TEST(ShuffleDisks, ShardOrder) {
    auto disks = named(4);
    auto shuffled = shuffleDisks(disks, {2, 3, 4, 1});
    ASSERT_EQ(shuffled.size(), 4u);
    EXPECT_EQ(shuffled[1], disks[0]);
    EXPECT_EQ(shuffled[2], disks[1]);
    EXPECT_EQ(shuffled[3], disks[2]);
    EXPECT_EQ(shuffled[0], disks[3]);
    EXPECT_EQ(shuffleDisks(disks, {}), disks);

    // Empty slots travel with their position.
    disks[2] = nullptr;
    shuffled = shuffleDisks(disks, {2, 3, 4, 1});
    EXPECT_EQ(shuffled[3], nullptr);

    std::vector<xlMetaV1> metas(4);
    // The index serves as a tag of the starting position, so the shuffled records show where each
    // one came from.
    for (int i = 0; i < 4; i++) metas[i].Erasure.Index = i;
    auto sm = shufflePartsMetadata(metas, {2, 3, 4, 1});
    EXPECT_EQ(sm[1].Erasure.Index, 0);
    EXPECT_EQ(sm[0].Erasure.Index, 3);
    // Moved out of the caller's list, the records land where copies would.
    for (const std::vector<int>& dist : {std::vector<int>{2, 3, 4, 1}, std::vector<int>{}, {0, 9, -1, 1}}) {
        // Every round needs its own copy, because the call that takes an rvalue may empty it,
        // while metas has to stay whole for the comparison.
        std::vector<xlMetaV1> moved = metas;
        EXPECT_EQ(shufflePartsMetadata(std::move(moved), dist), shufflePartsMetadata(metas, dist));
    }
}

TEST(ShuffleDisks, DamagedDistributionStaysInBounds) {
    // A distribution read from a damaged xl.json: out-of-range numbers are
    // dropped instead of writing outside the list.
    auto disks = named(4);
    // Only the last entry is in the range 1 to 4, so drive 3 lands in slot 0 and the other slots
    // stay empty.
    auto shuffled = shuffleDisks(disks, {0, 9, -1, 1});
    ASSERT_EQ(shuffled.size(), 4u);
    EXPECT_EQ(shuffled[0], disks[3]);
    EXPECT_EQ(shuffled[1], nullptr);
    // A distribution shorter than the drive list must not be read past its end; just the two
    // drives it covers are checked.
    auto shorter = shuffleDisks(disks, {2, 1});
    EXPECT_EQ(shorter[1], disks[0]);
    EXPECT_EQ(shorter[0], disks[1]);
}

// A drive keeps its slot only where its error is success; the others become null without moving
// their neighbours. An error list whose length differs from the drive list yields an empty list.
TEST(EvalDisks, EmptiesFailedSlots) {
    auto disks = named(4);
    auto out = evalDisks(disks, {ok, errFileNotFound, ok, errDiskNotFound});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], disks[0]);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], disks[2]);
    EXPECT_EQ(out[3], nullptr);
    EXPECT_TRUE(evalDisks(disks, {ok}).empty());
    EXPECT_EQ(diskCount(disks), 4);
    EXPECT_EQ(diskCount(out), 2);
    EXPECT_EQ(diskCount({}), 0);
}

// Every present slot runs and keeps its own result; the first present one on
// the caller's thread, the others side by side with it: each step waits
// until every present slot has started, so the caller takes no second one.
TEST(ForEachDisk, FirstPresentSlotRunsOnTheCallersThread) {
    struct Case {
        std::vector<bool> present;
        int first;  // the slot expected on the caller's thread, -1 for none
    };
    const std::vector<Case> cases = {
        {{true, true, true, true}, 0},
        {{true, true, true, false}, 0},
        {{false, true, true, false}, 1},
        {{false, true, false, false}, 1},
        {{false, false}, -1},
        {{}, -1},
    };
    const Error slotErr = Error::New("slot error");
    for (const auto& c : cases) {
        StorageDisks disks = named(int(c.present.size()));
        int n = 0;
        for (size_t i = 0; i < disks.size(); i++) {
            if (!c.present[i]) disks[i] = nullptr;
            n += c.present[i] ? 1 : 0;
        }
        std::atomic<int> started{0};
        std::vector<std::thread::id> ran(disks.size());
        // Not vector<bool>: its packed elements cannot be written from several threads.
        std::vector<char> sawAll(disks.size(), 0);
        auto errs = forEachDisk(disks, [&](size_t i, StorageAPI&) -> Error {
            // Each step writes just its own element of ran and sawAll, so these need no lock, and
            // they are read after forEachDisk has returned.
            ran[i] = std::this_thread::get_id();
            started++;
            // The deadline turns a run that is not concurrent into a failed check, where an
            // unbounded wait would hang the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            sawAll[i] = started.load() == n ? 1 : 0;
            // Odd slots fail and even ones succeed, so a result stored under the wrong index shows
            // up between neighbours.
            return i % 2 ? slotErr : Error{};
        });
        ASSERT_EQ(errs.size(), disks.size());
        for (size_t i = 0; i < disks.size(); i++) {
            SCOPED_TRACE(i);
            if (!c.present[i]) {
                // An absent slot is reported as errDiskNotFound, which keeps the error list as
                // long as the drive list.
                EXPECT_EQ(errs[i], errDiskNotFound);
                continue;
            }
            EXPECT_EQ(errs[i], i % 2 ? slotErr : Error{});
            EXPECT_TRUE(sawAll[i]);
            EXPECT_EQ(ran[i] == std::this_thread::get_id(), int(i) == c.first);
        }
    }
}

// A step that throws on the caller's thread still waits for the other slots,
// which use the caller's frame.
TEST(ForEachDisk, AThrowOnTheCallersThreadWaitsForTheOthers) {
    StorageDisks disks = named(4);
    // The vectors get their full size here because atomics can be neither copied nor moved, so the
    // vectors could not grow later.
    std::vector<std::atomic<bool>> done(disks.size()), onCaller(disks.size());
    const auto caller = std::this_thread::get_id();
    EXPECT_THROW(forEachDisk(disks,
                             [&](size_t i, StorageAPI&) -> Error {
                                 if (std::this_thread::get_id() == caller) {
                                     onCaller[i] = true;
                                     throw std::runtime_error("step failed");
                                 }
                                 // Gives the caller a chance to get ahead, which makes a return
                                 // that does not wait easier to notice.
                                 std::this_thread::yield();
                                 done[i] = true;
                                 return {};
                             }),
                 std::runtime_error);
    EXPECT_TRUE(onCaller[0]);
    // Read straight after the exception arrives: a slot with neither flag set would still be
    // running while this frame goes away.
    for (size_t i = 0; i < disks.size(); i++) EXPECT_TRUE(done[i] || onCaller[i]) << i;
}

// A named drive that says it is local.
class LocalNamedDisk final : public NamedDisk {
public:
    using NamedDisk::NamedDisk;
    bool IsLocal() const override { return true; }
};

// Short calls run one after the other on the caller only when every present
// drive is local; otherwise (or without shortCalls) the slots still run side
// by side: here each waits until all have started, which one thread alone
// could never see.
TEST(ForEachDisk, ShortCallsGoSideBySideUnlessEveryDriveIsLocal) {
    struct Case {
        std::vector<bool> local;
        bool shortCalls;
    };
    // The first two lists ask for short calls but hold at least one drive that is not local; in
    // the second a single one, at slot 2, is enough. The third is all local but does not ask for
    // short calls.
    const std::vector<Case> cases = {
        {{false, false, false, false}, true},
        {{true, true, false, true}, true},
        {{true, true, true, true}, false},
    };
    for (const auto& c : cases) {
        StorageDisks disks;
        for (size_t i = 0; i < c.local.size(); i++) {
            const std::string name = "d" + std::to_string(i);
            if (c.local[i]) {
                disks.push_back(std::make_shared<LocalNamedDisk>(name));
            } else {
                disks.push_back(std::make_shared<NamedDisk>(name));
            }
        }
        const int n = int(disks.size());
        std::atomic<int> started{0};
        std::vector<char> sawAll(disks.size(), 0);
        auto errs = forEachDisk(
            disks,
            [&](size_t i, StorageAPI&) -> Error {
                started++;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (started.load() < n && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                sawAll[i] = started.load() == n ? 1 : 0;
                return {};
            },
            c.shortCalls);
        for (size_t i = 0; i < disks.size(); i++) {
            EXPECT_TRUE(sawAll[i]) << i;
            EXPECT_EQ(errs[i], Error{});
        }
    }
}

// With every drive local the short calls all run, each keeping its result.
TEST(ForEachDisk, ShortCallsOnLocalDrivesKeepEverySlot) {
    StorageDisks disks;
    for (int i = 0; i < 4; i++) disks.push_back(std::make_shared<LocalNamedDisk>("d" + std::to_string(i)));
    // An empty slot among local drives does not count as a drive that is not local, and its step
    // must not run.
    disks[2] = nullptr;
    const Error slotErr = Error::New("slot error");
    std::vector<std::atomic<int>> calls(disks.size());
    auto errs = forEachDisk(
        disks,
        [&](size_t i, StorageAPI& disk) -> Error {
            // Counting the calls catches a slot that is run twice, which the error list alone
            // would not show.
            calls[i]++;
            EXPECT_EQ(disk.String(), "d" + std::to_string(i));
            return i == 1 ? slotErr : Error{};
        },
        true);
    EXPECT_EQ(errs, (std::vector<Error>{Error{}, slotErr, errDiskNotFound, Error{}}));
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0);
    EXPECT_EQ(calls[3], 1);
}

}  // namespace
}  // namespace vorex
