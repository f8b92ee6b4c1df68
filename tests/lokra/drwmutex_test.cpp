/*
 * Checks a lock on a name that is held only when a quorum of servers, the caller's own among them,
 * has granted it. A Cluster builds in-process fake servers that follow a script or a lock table
 * and record their calls. The tests drive a DRWMutex against them, then compare its result with
 * the calls made and with what the tables still hold, since a failed try must leave no grant
 * behind. A zero time-out means one try, which makes exact call counts possible. Scripts and gates
 * are set before the call they affect, and a call that has to be watched midway runs in
 * Background. The collector tests skip the mutex and feed collect() a prepared queue of answers.
 */
#include "lokra/drwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/task.h"
#include "lokra/fake_locker.h"
#include "pelta/clock_wait.h"
#include "pelta/retry.h"

namespace vorex::lokra {

// Reads the mutex's private state under its own lock. writeLocks has one slot per server, holding
// the uid of its grant or an empty string if it gave none.
struct DRWMutexTestPeer {
    static std::vector<std::string> writeLocks(DRWMutex& m) {
        std::lock_guard<std::mutex> l(m.m_);
        return m.writeLocks;
    }
    static size_t readers(DRWMutex& m) {
        std::lock_guard<std::mutex> l(m.m_);
        return m.readersLocks.size();
    }
};

namespace {

using Peer = DRWMutexTestPeer;
using std::chrono::seconds;

// Real time, even in tests with a manual clock, so that a hang becomes a failure.
constexpr Duration kHardLimit = seconds(20);

struct Cluster {
    // Without a clock the options keep their default one. The clock is passed as a plain pointer
    // and not owned, so tests declare it before the Cluster and it is destroyed after it.
    explicit Cluster(int n, int own = 0, Clock* clock = nullptr, Duration window = lockCollectWindow)
        : fakes(MakeFakes(n)) {
        LokraOptions o;
        if (clock != nullptr) o.clock = clock;
        o.collectWindow = window;
        auto r = Lokra::New(AsLockers(fakes), own, o);
        EXPECT_TRUE(r.ok()) << r.err().Message();
        ds = *r;
    }
    std::vector<std::shared_ptr<FakeLocker>> fakes;
    std::shared_ptr<const Lokra> ds;
};

// Runs a call on another task so the test can drive clocks and gates.
class Background {
public:
    template <class F>
    explicit Background(F f) {
        // The task writes through this, so the object must outlive it. The result is stored before
        // finished closes, so whoever has seen the signal reads the final value.
        go([this, f = std::move(f)]() mutable {
            result = f();
            finished.Close();
        });
    }
    // The call usually refers to the test's locals. Waiting here keeps them alive when a fatal
    // assertion leaves the test early, provided the object is declared after them and so destroyed
    // first.
    ~Background() { (void)finished.WaitFor(kHardLimit); }
    bool Get() {
        EXPECT_TRUE(finished.WaitFor(kHardLimit)) << "the call did not end";
        return result;
    }
    Signal finished;
    std::atomic<bool> result{false};
};

TEST(Lokra, QuorumsForTwoToThirtyTwoServers) {
    struct Case {
        int n, write, read;
    };
    const std::vector<Case> cases = {{2, 2, 1},  {3, 2, 2},  {4, 3, 2},  {5, 3, 3},   {6, 4, 3},
                                     {8, 5, 4},  {12, 7, 6}, {16, 9, 8}, {32, 17, 16}};
    for (const auto& c : cases) {
        Cluster cl(c.n);
        ASSERT_TRUE(cl.ds);
        EXPECT_EQ(cl.ds->dNodeCount, c.n);
        EXPECT_EQ(cl.ds->dquorum, c.write) << c.n;
        EXPECT_EQ(cl.ds->dquorumReads, c.read) << c.n;
    }
    for (int n = 2; n <= 32; ++n) {
        Cluster cl(n);
        // Both divisions round down, and together the two quorums always make n + 1: 3 + 2 for
        // four servers, 3 + 3 for five. A write quorum therefore shares at least one server with
        // any read quorum, and with any other write quorum, which is what keeps a writer alone.
        EXPECT_EQ(cl.ds->dquorum, n / 2 + 1);
        EXPECT_EQ(cl.ds->dquorumReads, (n + 1) / 2);
    }
}

TEST(Lokra, NewRefusesBadServerCountsAndPositions) {
    struct Case {
        int n, own;
        const char* want;
    };
    // Positions run from 0 to n - 1, so 2 is the first bad one for two servers. A negative
    // position gets the same message as one that is too large.
    const std::vector<Case> cases = {
        {0, 0, "Lokra is not designed for less than 2 nodes"},
        {1, 0, "Lokra is not designed for less than 2 nodes"},
        {33, 0, "Lokra is not designed for more than 32 nodes"},
        {2, 2, "Index for own node is too large"},
        {2, -1, "Index for own node is too large"},
    };
    for (const auto& c : cases) {
        auto r = Lokra::New(AsLockers(MakeFakes(c.n)), c.own);
        ASSERT_FALSE(r.ok()) << c.n << "/" << c.own;
        EXPECT_EQ(r.err().Message(), c.want);
    }
}

TEST(Lokra, DiagnosticSwitchIsExactlyOne) {
    EXPECT_TRUE(diagnosticSwitchFrom("1"));
    // Near misses: the switch compares the whole text, so a leading zero or a trailing space turns
    // it off. The null pointer below is what getenv gives for an unset variable.
    for (const char* v : {"true", "01", "", "1 ", "yes"}) EXPECT_FALSE(diagnosticSwitchFrom(v)) << v;
    EXPECT_FALSE(diagnosticSwitchFrom(nullptr));
}

TEST(DRWMutex, WriteLockTakesAQuorumAndUnlockReleasesIt) {
    // Own position 1 rather than 0, so that the address check below can tell the own server from
    // the first one.
    Cluster cl(4, 1);
    DRWMutex m(Context(), "bucket/object", cl.ds);
    ASSERT_TRUE(m.GetLock("uid-1", "[x.cpp:1:f()]", Duration::zero()));
    auto held = Peer::writeLocks(m);
    ASSERT_EQ(held.size(), 4u);
    // Three grants would meet the quorum, yet the fourth is recorded too: the try keeps collecting
    // after the quorum is reached. Unlock can then release at all four servers.
    for (const auto& uid : held) EXPECT_EQ(uid, "uid-1");
    for (auto& f : cl.fakes) {
        auto calls = f->Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "Lock");
        EXPECT_EQ(calls[0].args.UID, "uid-1");
        EXPECT_EQ(calls[0].args.Resource, "bucket/object");
        EXPECT_EQ(calls[0].args.ServerAddr, "node1:9000");  // the own server's address
        EXPECT_EQ(calls[0].args.ServiceEndpoint, "/vorex/lock");
        EXPECT_EQ(calls[0].args.Source, "[x.cpp:1:f()]");
    }
    m.Unlock();
    for (auto& f : cl.fakes) {
        EXPECT_EQ(f->Count("Unlock"), 1u);
        EXPECT_EQ(f->Calls().back().args.Source, "");
        EXPECT_EQ(f->Held(), 0u);
    }
    // The first Unlock cleared the grants, so a second one is a release of nothing.
    EXPECT_THROW(m.Unlock(), CriticalError);
}

TEST(DRWMutex, ReleasingWhatIsNotHeldAborts) {
    Cluster cl(2);
    DRWMutex m(Context(), "n", cl.ds);
    try {
        m.Unlock();
        // Reached only if Unlock returned instead of throwing.
        ADD_FAILURE();
    } catch (const CriticalError& e) {
        EXPECT_EQ(e.err().Message(), "Trying to Unlock() while no Lock() is active");
    }
    try {
        m.RUnlock();
        ADD_FAILURE();
    } catch (const CriticalError& e) {
        EXPECT_EQ(e.err().Message(), "Trying to RUnlock() while no RLock() is active");
    }
    // The check comes before any network call, so a mistaken release cannot disturb another
    // holder's grants.
    for (auto& f : cl.fakes) EXPECT_TRUE(f->Calls().empty());
}

TEST(DRWMutex, OwnServerMustBeAmongTheGrantors) {
    struct Case {
        int n;
        bool read;
    };
    // In each case the other servers alone reach the quorum: 3 of 3 and 3 of 2 with four servers,
    // 1 of 1 with two, 4 of 3 with five. Only the missing own grant can make the try fail.
    for (const auto& c : std::vector<Case>{{4, false}, {4, true}, {2, true}, {5, false}}) {
        Cluster cl(c.n, 0);
        cl.fakes[0]->Script({Answer::Refuse});
        DRWMutex m(Context(), "n", cl.ds);
        bool got = c.read ? m.GetRLock("u", "", Duration::zero()) : m.GetLock("u", "", Duration::zero());
        EXPECT_FALSE(got) << c.n << " read=" << c.read;
        for (int i = 1; i < c.n; ++i) {
            EXPECT_EQ(cl.fakes[static_cast<size_t>(i)]->Count(c.read ? "RUnlock" : "Unlock"), 1u) << i;
            EXPECT_EQ(cl.fakes[static_cast<size_t>(i)]->Held(), 0u);
        }
    }
}

TEST(DRWMutex, TwoServersNeedBothForWritingAndTheOwnForReading) {
    Cluster cl(2, 0);
    // One refusal for the write try and one for the read try, as Lock and RLock take their answers
    // from the same script.
    cl.fakes[1]->Script({Answer::Refuse, Answer::Refuse});
    DRWMutex m(Context(), "n", cl.ds);
    EXPECT_FALSE(m.GetLock("w", "", Duration::zero()));
    // The failed write has to give back its own grant, or the read below would meet a writer in
    // server 0's table and be refused.
    EXPECT_EQ(cl.fakes[0]->Count("Unlock"), 1u);
    EXPECT_TRUE(m.GetRLock("r", "", Duration::zero()));
    EXPECT_EQ(Peer::readers(m), 1u);
    m.RUnlock();
    EXPECT_EQ(cl.fakes[0]->Held(), 0u);
}

TEST(DRWMutex, FailedCallsRefuseAndAGrantWithAnErrorStillCounts) {
    Cluster cl(4, 0);
    cl.fakes[1]->Script({Answer::Fail});
    // This grant decides the test: server 1 fails, so servers 0, 2 and 3 are exactly the quorum of
    // 3.
    cl.fakes[2]->Script({Answer::GrantWithError});
    DRWMutex m(Context(), "n", cl.ds);
    ASSERT_TRUE(m.GetLock("u", "", Duration::zero()));
    auto held = Peer::writeLocks(m);
    // Slots follow the server's position, not the order of arrival, and the failed server's slot
    // stays empty.
    EXPECT_EQ(held, (std::vector<std::string>{"u", "", "u", "u"}));
}

// Answers in a fixed order: "g" a grant, "r" a refusal, from servers 0, 1, ...
std::shared_ptr<Chan<Granted>> answers(const std::string& order) {
    // Room for all the answers, so they can be queued before anything reads them.
    auto ch = MakeChan<Granted>(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_TRUE(ch->TrySend(Granted{static_cast<int>(i), order[i] == 'g' ? "u" : ""}));
    }
    return ch;
}

// Refusals up to N minus the quorum leave the lock possible; one more ends
// the collection at once and releases the grants in hand.
TEST(DRWMutex, CollectorStopsWhenRefusalsRuleTheQuorumOut) {
    struct Case {
        int n;
        bool read;
        std::string order;  // answers as they arrive
        int taken;          // answers the collector takes
        bool released;      // the grants in hand were released
    };
    // A write on four servers needs 3 grants and can spare 1 refusal: "grrg" ends at its second
    // refusal with 3 answers taken, while "grgg" runs to the end. A read on five spares 2, so
    // "grrrg" ends at the fourth answer. A write on eight spares 3 and ends at the seventh.
    const std::vector<Case> cases = {
        {4, false, "grrg", 3, true},   {4, false, "grgg", 4, false}, {4, true, "grrrg", 4, true},
        {4, true, "grrg", 4, false},   {5, false, "ggrrr", 5, true}, {5, true, "grrrg", 4, true},
        {5, true, "ggrrg", 5, false},  {8, false, "gggrrrrg", 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " read=" << c.read << " order=" << c.order);
        Cluster cl(c.n, 0);
        Signal window;  // stays open: only answers or refusals end the collection
        std::vector<std::string> locks(static_cast<size_t>(c.n));
        // One order is longer than its server count. Cutting it to n keeps one answer per server:
        // "grrrg" for four servers becomes "grrr".
        auto replies = answers(c.order.substr(0, static_cast<size_t>(c.n)));
        EXPECT_EQ(collect(*cl.ds, *replies, window, locks, "n", c.read), c.taken);
        const char* release = c.read ? "RUnlock" : "Unlock";
        size_t releases = 0;
        // Counts calls, not freed entries. The grants here were never made by the fakes' tables,
        // so the releases find nothing held but are recorded all the same.
        for (auto& f : cl.fakes) releases += f->Count(release);
        size_t grantsInHand = 0;
        // Grants still in the queue are left out, as collect() never saw them. "grrg" with 3 taken
        // has one grant in hand, not two.
        for (size_t i = 0; i < static_cast<size_t>(c.taken); ++i) grantsInHand += c.order[i] == 'g' ? 1 : 0;
        EXPECT_EQ(releases, c.released ? grantsInHand : 0u);
        size_t kept = 0;
        for (const auto& uid : locks) kept += uid.empty() ? 0 : 1;
        EXPECT_EQ(kept, c.released ? 0u : grantsInHand);
    }
}

TEST(DRWMutex, CollectorAtTheEndOfTheWindow) {
    struct Case {
        std::string inHand;  // answers that arrived before the window ended
        bool kept;           // the grants in hand stay (quorum met)
    };
    // Four servers, a write lock: the quorum is 3.
    const std::vector<Case> cases = {{"ggg", true}, {"ggrg", true}, {"gg", false}, {"grg", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inHand);
        Cluster cl(4, 0);
        Signal window;  // stays open: the closed queue ends the collection after the answers in hand
        std::vector<std::string> locks(4);
        auto replies = answers(c.inHand);
        replies->Close();
        // The result counts refusals as well as grants, so "ggrg" gives 4. Its 3 grants meet the
        // quorum and stay, while the 2 of "gg" fall short and are both released.
        EXPECT_EQ(collect(*cl.ds, *replies, window, locks, "n", false), static_cast<int>(c.inHand.size()));
        size_t grants = 0, kept = 0, releases = 0;
        for (char a : c.inHand) grants += a == 'g' ? 1 : 0;
        for (const auto& uid : locks) kept += uid.empty() ? 0 : 1;
        for (auto& f : cl.fakes) releases += f->Count("Unlock");
        EXPECT_EQ(kept, c.kept ? grants : 0u);
        EXPECT_EQ(releases, c.kept ? 0u : grants);
    }
}

TEST(DRWMutex, LateGrantsAreReleasedAndTheTryWaitsForTheSlowest) {
    Cluster cl(4, 0);
    cl.fakes[1]->Script({Answer::Refuse});
    cl.fakes[2]->Script({Answer::Refuse});
    cl.fakes[3]->CloseGate();
    DRWMutex m(Context(), "n", cl.ds);
    Background call([&] { return m.GetLock("u", "", Duration::zero()); });
    // Waits on servers 0 and 2 because a fake records a lock call only after its gate has opened;
    // server 3 would show nothing yet. Two refusals already rule out 3 grants of 4, but the call
    // must not return while server 3 could still grant.
    ASSERT_TRUE(cl.fakes[0]->WaitCount("Lock", 1));
    ASSERT_TRUE(cl.fakes[2]->WaitCount("Lock", 1));
    EXPECT_FALSE(call.finished.IsClosed()) << "the try waits for its slowest server";
    cl.fakes[3]->Open();
    EXPECT_FALSE(call.Get());
    // The own grant (in hand or late) and the slow server's late grant are both released.
    for (size_t i : {0u, 3u}) {
        EXPECT_EQ(cl.fakes[i]->Count("Unlock"), 1u) << i;
        EXPECT_EQ(cl.fakes[i]->Held(), 0u) << i;
    }
}

TEST(DRWMutex, WindowEndsBeforeAnyAnswer) {
    ManualClock clock;
    Cluster cl(4, 0, &clock);
    for (auto& f : cl.fakes) f->CloseGate();
    DRWMutex m(Context(), "n", cl.ds);
    Background call([&] { return m.GetLock("u", "", Duration::zero()); });
    // The timer must exist before the clock moves. Advanced too early, the clock would pass before
    // the window began, and the window would not end.
    clock.WaitForTimers(1);  // the collection window
    clock.Advance(lockCollectWindow);
    // The window is over and the try has failed, but its calls are still under way and may yet
    // bring grants that need releasing.
    EXPECT_FALSE(call.finished.IsClosed());
    for (auto& f : cl.fakes) f->Open();
    EXPECT_FALSE(call.Get());
    for (auto& f : cl.fakes) {
        EXPECT_EQ(f->Count("Unlock"), 1u) << "every late grant is released";
        EXPECT_EQ(f->Held(), 0u);
    }
    EXPECT_THROW(m.Unlock(), CriticalError) << "late grants are no part of a lock";
}

TEST(DRWMutex, ReadLocksShareAndRUnlockReleasesTheOldest) {
    Cluster cl(4, 0);
    DRWMutex m(Context(), "n", cl.ds);
    ASSERT_TRUE(m.GetRLock("first", "", Duration::zero()));
    ASSERT_TRUE(m.GetRLock("second", "", Duration::zero()));
    // A second mutex on the same servers stands for another client. The tables refuse a writer
    // while any reader is left.
    DRWMutex writer(Context(), "n", cl.ds);
    EXPECT_FALSE(writer.GetLock("w", "", Duration::zero()));
    m.RUnlock();
    // The release carries the uid of the earliest read lock, so the second reader's grants stay in
    // the tables until the next RUnlock.
    for (auto& f : cl.fakes) EXPECT_EQ(f->Calls().back().args.UID, "first");
    EXPECT_EQ(Peer::readers(m), 1u);
    m.RUnlock();
    for (auto& f : cl.fakes) EXPECT_EQ(f->Held(), 0u);
    EXPECT_TRUE(writer.GetLock("w", "", Duration::zero()));
}

TEST(DRWMutex, ForceUnlockTellsEveryServer) {
    Cluster cl(5, 2);
    DRWMutex m(Context(), "n", cl.ds);
    ASSERT_TRUE(m.GetLock("u", "", Duration::zero()));
    (void)cl.fakes[4]->ForceUnlock(LockArgs{"", "n", "", "", ""});  // one server holds nothing
    // This mutex holds nothing itself. ForceUnlock works by name and sends an empty uid, so it
    // clears grants that someone else took.
    DRWMutex other(Context(), "n", cl.ds);
    other.ForceUnlock();
    for (auto& f : cl.fakes) {
        // Server 4 has two such calls, counting the direct one above.
        EXPECT_GE(f->Count("ForceUnlock"), 1u);
        EXPECT_EQ(f->Calls().back().args.UID, "");
        EXPECT_EQ(f->Held(), 0u);
    }
    m.ForceUnlock();
    EXPECT_THROW(m.Unlock(), CriticalError) << "ForceUnlock forgets the grants";
}

TEST(DRWMutex, ZeroTimeOutIsOneTryAndLaterTriesFollowRefusals) {
    ManualClock clock;
    Cluster cl(3, 0, &clock);
    cl.fakes[0]->Script({Answer::Refuse, Answer::Refuse, Answer::Refuse});
    DRWMutex m(Context(), "n", cl.ds);
    EXPECT_FALSE(m.GetLock("u", "", Duration::zero()));
    // A second try would have reached server 1 again, so its count shows that there was just one.
    EXPECT_EQ(cl.fakes[1]->Count("Lock"), 1u);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "no retry timer for a zero time-out";

    // Retries on the real clock with a 1 ms cap: the own server refuses twice more, then grants.
    auto fakes = MakeFakes(3);
    // Servers 1 and 2 grant each time and make the quorum of 2, but without the own server the
    // first two tries fail. That gives server 1 three Lock calls and two releases, with the third
    // grant kept.
    fakes[0]->Script({Answer::Refuse, Answer::Refuse});
    LokraOptions o;
    o.retryUnit = o.retryCap = std::chrono::milliseconds(1);
    auto ds = Lokra::New(AsLockers(fakes), 0, o);
    ASSERT_TRUE(ds.ok());
    DRWMutex retried(Context(), "n", *ds);
    EXPECT_TRUE(retried.GetLock("u", "", seconds(30)));
    EXPECT_EQ(fakes[1]->Count("Lock"), 3u);
    EXPECT_EQ(fakes[1]->Count("Unlock"), 2u) << "the failed tries gave their grants back";
}

TEST(DRWMutex, WaitGivesUpWhenTooManyServersAreOutOfReach) {
    // Two of four servers fail every call: a write quorum (3) cannot be had,
    // so a wait without limit ends once the stretch reaches the loss limit.
    ManualClock clock;
    auto fakes = MakeFakes(4);
    // The script must outlast the wait. Once it ran dry the table would answer, grant the name,
    // and the wait would succeed.
    for (size_t i : {2u, 3u}) fakes[i]->Script(std::vector<Answer>(64, Answer::Fail));
    LokraOptions o;
    o.clock = &clock;
    auto ds = Lokra::New(AsLockers(fakes), 0, o);
    ASSERT_TRUE(ds.ok());
    DRWMutex m(Context(), "n", *ds);
    const Time t0 = clock.Now();
    Background call([&] { return m.GetLock("u", "", pelta::waitForever); });
    const auto until = std::chrono::steady_clock::now() + kHardLimit;
    while (!call.finished.IsClosed() && std::chrono::steady_clock::now() < until) {
        // Manual time moves only while a timer is pending, so the elapsed time checked below is
        // time the call spent waiting. Otherwise the loop yields to let the call reach its next
        // timer, and the real-time limit ends it if that never happens.
        if (clock.PendingTimers() > 0) {
            clock.Advance(seconds(1));
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_FALSE(call.Get());
    EXPECT_TRUE(m.LostQuorum());
    EXPECT_GE(clock.Now().Sub(t0), lockQuorumLossLimit) << "the servers get the whole limit to come back";
    EXPECT_GE(fakes[2]->Count("Lock"), 2u) << "the wait tried again before giving up";
    for (auto& f : fakes) EXPECT_EQ(f->Held(), 0u);
    EXPECT_THROW(m.Unlock(), CriticalError);

    // A read quorum (2) of the same servers is still there.
    DRWMutex r(Context(), "n", *ds);
    EXPECT_TRUE(r.GetRLock("u", "", Duration::zero()));
    EXPECT_FALSE(r.LostQuorum());
    r.RUnlock();
}

TEST(DRWMutex, RefusalsOfAHeldNameAreNoLossOfQuorum) {
    LokraOptions o;
    o.retryUnit = o.retryCap = std::chrono::milliseconds(1);
    // With a zero limit one try that counts as a loss ends the wait, so a plain refusal mistaken
    // for a loss would show at once.
    o.quorumLossLimit = Duration::zero();
    auto fakes = MakeFakes(4);
    auto ds = Lokra::New(AsLockers(fakes), 0, o);
    ASSERT_TRUE(ds.ok());
    DRWMutex holder(Context(), "n", *ds);
    ASSERT_TRUE(holder.GetLock("h", "", Duration::zero()));
    DRWMutex waiter(Context(), "n", *ds);
    EXPECT_FALSE(waiter.GetLock("w", "", std::chrono::milliseconds(20)));
    EXPECT_FALSE(waiter.LostQuorum()) << "a held name times out";
    EXPECT_GE(fakes[1]->Count("Lock"), 2u);

    // One failing server is within what the quorum spares; two are not, and
    // with a zero limit the first such try ends the wait.
    holder.Unlock();
    // Used up by the next try, in which the other three servers still make the write quorum.
    fakes[3]->Script({Answer::Fail});
    EXPECT_TRUE(waiter.GetLock("w", "", pelta::waitForever));
    EXPECT_FALSE(waiter.LostQuorum());
    waiter.Unlock();
    fakes[2]->Script({Answer::Fail});
    fakes[3]->Script({Answer::Fail});
    // Taken as a difference because the earlier waits added a number of calls that depends on
    // timing.
    const size_t before = fakes[1]->Count("Lock");
    EXPECT_FALSE(waiter.GetLock("w", "", pelta::waitForever));
    EXPECT_TRUE(waiter.LostQuorum());
    EXPECT_EQ(fakes[1]->Count("Lock"), before + 1) << "one try";
    for (auto& f : fakes) EXPECT_EQ(f->Held(), 0u);
}

TEST(DRWMutex, GrantsOfANodeOutOfReachAreALossOfQuorum) {
    // Node 3 took the name, then went out of reach: the other servers refuse
    // for its grants, which nobody can release before it is back. A wait
    // ends as when those servers were out of reach themselves; grants of a
    // node that answers are a plain wait for the name.
    struct Case {
        bool holderWrites;
        bool waiterReads;
        bool holderGone;
        bool lost;
    };
    // The first three cases pair a writer with a writer, a writer with a reader, and a reader with
    // a writer, the pairs that exclude each other. In them servers 0 to 2 refuse and name node 3
    // as the holder while server 3 fails. The last case repeats the first with node 3 still
    // answering, and must end as an ordinary time-out.
    for (Case c : {Case{true, false, true, true}, Case{true, true, true, true}, Case{false, false, true, true},
                   Case{true, false, false, false}}) {
        SCOPED_TRACE(testing::Message() << "holder writes " << c.holderWrites << ", waiter reads "
                                        << c.waiterReads << ", holder gone " << c.holderGone);
        auto fakes = MakeFakes(4);
        LokraOptions o;
        o.retryUnit = o.retryCap = std::chrono::milliseconds(1);
        o.quorumLossLimit = Duration::zero();
        // Two views of the same servers, one from node 3 and one from node 0. The own position
        // sets the address sent with a lock call, which the fakes later return as the holder.
        auto holderSide = Lokra::New(AsLockers(fakes), 3, o);
        auto waiterSide = Lokra::New(AsLockers(fakes), 0, o);
        ASSERT_TRUE(holderSide.ok() && waiterSide.ok());
        DRWMutex holder(Context(), "n", *holderSide);
        ASSERT_TRUE(c.holderWrites ? holder.GetLock("h", "", Duration::zero())
                                   : holder.GetRLock("h", "", Duration::zero()));
        // Scripted only after the holder has its grants, so they remain in the tables of the
        // servers that still answer.
        if (c.holderGone) fakes[3]->Script(std::vector<Answer>(64, Answer::Fail));

        DRWMutex waiter(Context(), "n", *waiterSide);
        // A loss has to end the wait by itself, so those cases get ample time. The plain wait is
        // expected to use up its time-out, so it gets a short one.
        const Duration timeout = c.lost ? seconds(5) : std::chrono::milliseconds(20);
        EXPECT_FALSE(c.waiterReads ? waiter.GetRLock("w", "", timeout) : waiter.GetLock("w", "", timeout));
        EXPECT_EQ(waiter.LostQuorum(), c.lost);
        EXPECT_GE(fakes[1]->Count(c.waiterReads ? "RLock" : "Lock"), 1u);
    }
}

TEST(DRWMutex, WaitsWithoutLimitNeverGiveUp) {
    LokraOptions o;
    o.retryUnit = o.retryCap = std::chrono::milliseconds(1);
    o.quorumLossLimit = Duration::zero();
    auto fakes = MakeFakes(4);
    // Three tries find only 2 of the 3 grants needed, and the fourth finds the servers back, hence
    // the count of 4. Under the same zero limit GetLock would have given up after the first.
    for (size_t i : {2u, 3u}) fakes[i]->Script({Answer::Fail, Answer::Fail, Answer::Fail});
    auto ds = Lokra::New(AsLockers(fakes), 0, o);
    ASSERT_TRUE(ds.ok());
    DRWMutex m(Context(), "n", *ds);
    m.Lock("u", "");  // returns holding the lock, once the servers answer again
    EXPECT_EQ(fakes[2]->Count("Lock"), 4u);
    EXPECT_FALSE(m.LostQuorum());
    m.Unlock();
    for (auto& f : fakes) EXPECT_EQ(f->Held(), 0u);
}

TEST(DRWMutex, DRLockerReadsUnderARandomIdentity) {
    Cluster cl(2, 0);
    DRWMutex m(Context(), "n", cl.ds);
    drlocker r = m.DRLocker();
    r.Lock();
    auto calls = cl.fakes[0]->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "RLock");
    EXPECT_EQ(calls[0].args.UID.size(), 16u);
    // The cast is needed because isalpha is undefined for negative char values.
    for (char ch : calls[0].args.UID) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << ch;
    EXPECT_TRUE(calls[0].args.Source.find(":vorex::lokra::") != std::string::npos) << calls[0].args.Source;
    // The source names this call site by file without directory, so renaming the file means
    // changing this text.
    EXPECT_TRUE(calls[0].args.Source.starts_with("[drwmutex_test.cpp:")) << calls[0].args.Source;
    r.Unlock();
    EXPECT_EQ(cl.fakes[0]->Held(), 0u);
}

TEST(DRWMutex, WritersOnOneNameExcludeEachOther) {
    Cluster cl(4, 0);
    constexpr int kTasks = 6, kRounds = 10;
    std::atomic<int> inside{0}, overlaps{0}, taken{0};
    WaitGroup wg;
    for (int t = 0; t < kTasks; ++t) {
        wg.Go([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                DRWMutex m(Context(), "hot", cl.ds);
                // A task that meets another holder skips the round instead of waiting, so the
                // number of locks taken varies from run to run.
                if (!m.GetLock("t" + std::to_string(t), "", Duration::zero())) continue;
                ++taken;
                // fetch_add returns the count before the addition. Anything but 0 means another
                // task was between its GetLock and Unlock at the same moment.
                if (inside.fetch_add(1) != 0) ++overlaps;
                inside.fetch_sub(1);
                m.Unlock();
            }
        });
    }
    ASSERT_TRUE(wg.WaitFor(seconds(60)));
    EXPECT_EQ(overlaps, 0);
    // Without this the test would also pass if no try ever got the lock.
    EXPECT_GT(taken, 0);
    for (auto& f : cl.fakes) EXPECT_EQ(f->Held(), 0u);
}

}  // namespace
}  // namespace vorex::lokra
