/*
 * Runs functions when a clock reaches their due time, and builds timers, tickers and sleeps on top
 * of that. NewTimer, AfterFunc and NewTicker create a shared TimerState and arm it; the state
 * schedules a callback, the clock keeps it in a TimerQueue until due, and fire then sends the time
 * or runs the function, re-arming itself if periodic. The real clock empties its queue from a
 * detached thread, the manual clock inside Advance. Both release their mutex before running a
 * callback, because callbacks call back into the clock. Where both are held, a TimerState's mutex
 * is taken before the clock's.
 */
#include "base/clock.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorex {

namespace {

using Monotime = Clock::Monotime;

// Compares against the room left instead of adding first, since signed overflow is undefined: a
// huge delay becomes Monotime::max(). A zero or negative delay gives t itself, so the entry is due
// at once.
Monotime addSaturated(Monotime t, Duration d) {
    if (d <= Duration::zero()) return t;
    auto room = Monotime::max() - t;
    if (d >= room) return Monotime::max();
    return t + std::chrono::duration_cast<Monotime::duration>(d);
}

// Timer functions run on a clock's own thread (or inside Advance); one that
// throws must neither kill that thread nor skip the other due timers.
void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorex: timer function failed: %s\n", e.what());
    } catch (...) {
        std::fputs("vorex: timer function failed with an unknown exception\n", stderr);
    }
}

// Pending timer functions ordered by due time, then by arming order.
class TimerQueue {
public:
    uint64_t Add(Monotime when, std::function<void()> fn) {
        uint64_t id = nextId_++;
        entries_.emplace(Key{when, id}, std::move(fn));
        due_.emplace(id, when);
        return id;
    }
    bool Remove(uint64_t id) {
        auto it = due_.find(id);
        if (it == due_.end()) return false;
        // The due time stored in due_ rebuilds the ordered key, so it must be read before its own
        // entry is erased.
        entries_.erase(Key{it->second, id});
        due_.erase(it);
        return true;
    }
    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    // The queue must not be empty: this dereferences begin().
    Monotime NextTime() const { return entries_.begin()->first.first; }
    // Takes the earliest entry if it is due at `now`.
    bool PopDue(Monotime now, std::function<void()>& fn, Monotime& when) {
        if (entries_.empty() || entries_.begin()->first.first > now) return false;
        auto it = entries_.begin();
        when = it->first.first;
        fn = std::move(it->second);
        // The id is read through it, so this erase has to come before the one that invalidates it.
        // Both maps must always hold the same ids.
        due_.erase(it->first.second);
        entries_.erase(it);
        return true;
    }

private:
    using Key = std::pair<Monotime, uint64_t>;
    std::map<Key, std::function<void()>> entries_;
    std::unordered_map<uint64_t, Monotime> due_;
    // Starts at 1 because TimerState uses id 0 to mean not armed.
    uint64_t nextId_ = 1;
};

class RealClock final : public Clock {
public:
    Time Now() const override {
        // system_clock counts from the Unix epoch, but its tick length varies by platform, hence
        // the cast to nanoseconds.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return Time::FromUnixNano(ns);
    }
    Monotime Monotonic() const override { return std::chrono::steady_clock::now(); }

protected:
    uint64_t schedule(Monotime when, std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(mu_);
        if (!started_) {
            // Started on first use, never from a static constructor. The thread
            // lives as long as the process, like the clock itself.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        // Evaluated before Add, while the front is still the time the thread may be waiting for.
        // Only a strictly earlier entry needs a wake-up; for an equal or later one the thread's
        // present wait already ends soon enough.
        bool earliest = q_.Empty() || when < q_.NextTime();
        uint64_t id = q_.Add(when, std::move(fn));
        if (earliest) cv_.notify_one();
        return id;
    }
    // Returns false once run() has moved the entry into its batch, even if the function has not
    // started yet. The thread is not notified: at worst it wakes for a removed entry, finds
    // nothing due and waits again.
    bool cancel(uint64_t id) override {
        std::lock_guard<std::mutex> l(mu_);
        return q_.Remove(id);
    }
    bool sleepImpl(Duration d, const Signal* cancel) override {
        if (cancel) return !cancel->WaitFor(d);
        if (d > Duration::zero()) std::this_thread::sleep_for(d);
        return true;
    }

private:
    void run() {
        std::vector<std::function<void()>> due;
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            if (q_.Empty()) {
                // Each wait is followed by a fresh look at the queue, which covers spurious
                // wake-ups as well as entries added or removed meanwhile.
                cv_.wait(l);
                continue;
            }
            Monotime now = std::chrono::steady_clock::now();
            if (q_.NextTime() > now) {
                cv_.wait_until(l, q_.NextTime());
                continue;
            }
            std::function<void()> fn;
            Monotime when;
            while (q_.PopDue(now, fn, when)) due.push_back(std::move(fn));
            l.unlock();
            // The whole batch was taken with one reading of now, and it runs and is destroyed
            // unlocked, so a function may schedule or cancel without deadlocking on mu_. What it
            // schedules is seen on the next pass.
            for (auto& f : due) runGuarded(f);
            due.clear();
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    TimerQueue q_;          // guarded by mu_
    bool started_ = false;  // guarded by mu_
};

}  // namespace

// ---- timers ------------------------------------------------------------------

namespace detail {

// The shared state of a Timer or Ticker. The clock holds only a weak
// reference, so dropping the handle frees it; `gen_` tells a firing that was
// already under way when the timer was stopped or re-armed to do nothing.
class TimerState : public std::enable_shared_from_this<TimerState> {
public:
    TimerState(Clock& clock, std::function<void()> fn, std::shared_ptr<Chan<Time>> ch)
        : clock_(clock), fn_(std::move(fn)), ch_(std::move(ch)) {}

    const std::shared_ptr<Chan<Time>>& C() const { return ch_; }

    bool Arm(Duration delay, Duration period) {
        std::lock_guard<std::mutex> l(mu_);
        bool was = stopLocked();
        period_ = period;
        // Scheduling needs weak_from_this, so a shared_ptr must already own this object; that is
        // why arming is a separate call and not part of the constructor.
        scheduleLocked(addSaturated(clock_.Monotonic(), delay));
        return was;
    }

    bool Stop() {
        std::lock_guard<std::mutex> l(mu_);
        return stopLocked();
    }

private:
    bool stopLocked() {
        bool armed = id_ != 0;
        // The result is ignored because the clock may already have taken the entry out to run it.
        // Such a firing still counts as armed here, and the new gen_ makes it return without
        // effect.
        if (armed) clock_.cancel(id_);
        id_ = 0;
        ++gen_;
        if (ch_) {
            while (ch_->TryRecv()) {
            }
        }
        return armed;
    }

    void scheduleLocked(Monotime when) {
        std::weak_ptr<TimerState> self = weak_from_this();
        uint64_t gen = gen_;
        // mu_ stays held until id_ is stored, so a callback that comes due immediately blocks in
        // fire until the id is in place.
        id_ = clock_.schedule(when, [self, gen, when] {
            if (auto s = self.lock()) s->fire(gen, when);
        });
    }

    void fire(uint64_t gen, Monotime when) {
        std::unique_lock<std::mutex> l(mu_);
        if (gen != gen_) return;
        // Sent under mu_, so a concurrent Stop either drains this value afterwards or has changed
        // gen_ before the check above.
        if (ch_) (void)ch_->TrySend(clock_.Now());
        if (period_ > Duration::zero()) {
            Monotime next = addSaturated(when, period_);
            Monotime now = clock_.Monotonic();
            // Skips periods already missed while keeping the original phase. With when 10s, period
            // 3s and now 20s, next is 13s; (20 - 13) / 3 + 1 = 3 more periods give 22s, the first
            // tick after now.
            if (next <= now) next = addSaturated(next, period_ * ((now - next) / period_ + 1));
            scheduleLocked(next);
            return;
        }
        id_ = 0;
        // The function runs unlocked so that it can stop or reset its own timer. As id_ is already
        // 0, Stop called from inside it returns false, and Stop does not wait for a function that
        // is running.
        l.unlock();
        if (fn_) fn_();
    }

    Clock& clock_;
    const std::function<void()> fn_;
    const std::shared_ptr<Chan<Time>> ch_;
    std::mutex mu_;
    uint64_t gen_ = 0;                    // guarded by mu_
    uint64_t id_ = 0;                     // guarded by mu_; 0 when not armed
    Duration period_ = Duration::zero();  // guarded by mu_; 0 for one-shot
};

}  // namespace detail

namespace {
// Gives C() a null pointer to refer to when there is no state, since it returns by reference.
const std::shared_ptr<Chan<Time>> kNoChannel;
}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        // Dropping the state alone would leave its entry in the clock's queue until the due time;
        // Stop removes it now.
        Stop();
        s_ = std::move(other.s_);
    }
    return *this;
}

Timer::~Timer() {
    Stop();
}

const std::shared_ptr<Chan<Time>>& Timer::C() const {
    return s_ ? s_->C() : kNoChannel;
}

bool Timer::Stop() {
    return s_ ? s_->Stop() : false;
}

bool Timer::Reset(Duration d) {
    return s_ ? s_->Arm(d, Duration::zero()) : false;
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
    if (this != &other) {
        Stop();
        s_ = std::move(other.s_);
    }
    return *this;
}

Ticker::~Ticker() {
    Stop();
}

const std::shared_ptr<Chan<Time>>& Ticker::C() const {
    return s_ ? s_->C() : kNoChannel;
}

void Ticker::Stop() {
    if (s_) (void)s_->Stop();
}

void Ticker::Reset(Duration period) {
    // Checked before s_, so a bad period throws even on an empty Ticker.
    if (period <= Duration::zero()) throw std::invalid_argument("ticker period must be positive");
    if (s_) (void)s_->Arm(period, period);
}

// ---- Clock -------------------------------------------------------------------

Timer Clock::NewTimer(Duration d) {
    auto s = std::make_shared<detail::TimerState>(*this, nullptr, MakeChan<Time>(1));
    (void)s->Arm(d, Duration::zero());
    return Timer(std::move(s));
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
    auto s = std::make_shared<detail::TimerState>(*this, std::move(fn), nullptr);
    (void)s->Arm(d, Duration::zero());
    return Timer(std::move(s));
}

Ticker Clock::NewTicker(Duration period) {
    if (period <= Duration::zero()) throw std::invalid_argument("ticker period must be positive");
    auto s = std::make_shared<detail::TimerState>(*this, nullptr, MakeChan<Time>(1));
    (void)s->Arm(period, period);
    return Ticker(std::move(s));
}

std::shared_ptr<Chan<Time>> Clock::After(Duration d) {
    auto ch = MakeChan<Time>(1);
    (void)schedule(addSaturated(Monotonic(), d), [this, ch] { (void)ch->TrySend(Now()); });
    return ch;
}

// Sleeps by scheduling a wake-up on this clock, so a manual clock's sleepers wait for Advance. A
// signal that is already closed gives false even when d is zero; otherwise a non-positive d
// returns true without scheduling.
bool Clock::sleepImpl(Duration d, const Signal* cancelSignal) {
    if (cancelSignal && cancelSignal->IsClosed()) return false;
    if (d <= Duration::zero()) return true;
    auto waiter = std::make_shared<detail::Waiter>();
    // Shared with the callback, which may still run after this function has returned if cancel
    // comes too late to remove it.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    uint64_t id = schedule(addSaturated(Monotonic(), d), [waiter, fired] {
        fired->store(true, std::memory_order_release);
        waiter->Wake();
    });
    if (cancelSignal) cancelSignal->Subscribe(waiter);
    // Both conditions are tested after subscribing and before the first wait, so a signal that
    // closed in between is noticed.
    while (!fired->load(std::memory_order_acquire) && !(cancelSignal && cancelSignal->IsClosed())) {
        (void)waiter->Wait(std::nullopt);
    }
    if (cancelSignal) cancelSignal->Unsubscribe(waiter);
    (void)cancel(id);
    // Read again after the loop: if the time ran out while the signal was closing, the sleep
    // counts as complete.
    return fired->load(std::memory_order_acquire);
}

Clock& realClock() {
    // Never destroyed: its detached timer thread may run until the process ends.
    static RealClock* clock = new RealClock();
    return *clock;
}

// ---- ManualClock -----------------------------------------------------------------

struct ManualClock::Impl {
    explicit Impl(Time start) : wall(start) {}

    std::mutex advanceMu;  // serialises Advance
    mutable std::mutex mu;
    mutable std::condition_variable armed;  // signalled when a timer is scheduled
    TimerQueue q;                           // guarded by mu
    Time wall;                              // guarded by mu
    Monotime mono{};                        // guarded by mu
};

ManualClock::ManualClock(Time start) : impl_(std::make_unique<Impl>(start)) {}

ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->wall;
}

Clock::Monotime ManualClock::Monotonic() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->mono;
}

// Moves from due time to due time rather than jumping to the target. Advance(10s) over a 3s ticker
// fires at 3s, 6s and 9s, because each firing re-arms below the target; with nobody reading, the
// channel keeps only the 3s value.
void ManualClock::Advance(Duration d) {
    std::lock_guard<std::mutex> serial(impl_->advanceMu);
    std::unique_lock<std::mutex> l(impl_->mu);
    const Monotime target = addSaturated(impl_->mono, d);
    std::function<void()> fn;
    Monotime when;
    while (impl_->q.PopDue(target, fn, when)) {
        // An entry can be older than the current time, for instance when another thread computed
        // its due time just before an Advance. It runs without turning the clock back.
        if (when > impl_->mono) {
            impl_->wall = impl_->wall.Add(when - impl_->mono);
            impl_->mono = when;
        }
        l.unlock();
        runGuarded(fn);
        // Destroys the captures while unlocked, since their destructors may call into this clock.
        fn = nullptr;
        l.lock();
    }
    // Covers the stretch after the last timer: from 0, Advance(5s) with one timer at 3s adds 3s in
    // the loop and 2s here.
    impl_->wall = impl_->wall.Add(target - impl_->mono);
    impl_->mono = target;
}

size_t ManualClock::PendingTimers() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->q.Size();
}

void ManualClock::WaitForTimers(size_t n) const {
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->armed.wait(l, [&] { return impl_->q.Size() >= n; });
}

uint64_t ManualClock::schedule(Monotime when, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(impl_->mu);
    uint64_t id = impl_->q.Add(when, std::move(fn));
    // Wakes all waiters, as each may be waiting for a different count.
    impl_->armed.notify_all();
    return id;
}

bool ManualClock::cancel(uint64_t id) {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->q.Remove(id);
}

}  // namespace vorex

namespace vorex {

// A call that outlasts the interval is followed by at most one buffered tick, not a burst. The
// stop signal is looked at only between calls, and leaving by return or exception destroys the
// ticker and so stops it.
void RunEveryTick(Clock& clock, Duration interval, const Signal& stop, const std::function<void()>& fn) {
    Ticker t = clock.NewTicker(interval);
    for (;;) {
        RecvCase<Time> tick(t.C());
        SelectCase* cases[] = {&tick};
        if (Select(cases, stop) == kSelectDone) return;
        fn();
    }
}

}  // namespace vorex
