#include "base/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace vorex {

namespace {

// One pool thread's wake-up slot, owned by the thread and by whoever is
// handing it a task, so a hand-off never touches a slot that is gone. Each
// thread waits on its own slot: a new task wakes exactly the thread it was
// handed to, and the woken thread takes no lock another thread contends for.
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu:
    std::function<void()> task;  // set by Go: the thread's next task
    bool released = false;       // expired or the pool is stopping: the thread ends
    // Guarded by the pool's mutex:
    uint64_t token = 0;  // names the current idle period for the manual clock's timer
};

void runTask(std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorex: task ended by an uncaught exception: %s\n", e.what());
    } catch (...) {
        std::fputs("vorex: task ended by an uncaught exception of unknown type\n", stderr);
    }
    // The task's captures go now, not while the thread sits idle.
    fn = nullptr;
}

void releaseWorker(Worker& w) {
    {
        std::lock_guard<std::mutex> l(w.mu);
        w.released = true;
    }
    w.cv.notify_one();
}

}  // namespace

struct TaskPool::State : std::enable_shared_from_this<TaskPool::State> {
    State(Duration timeout, Clock& c) : clock(c), idleTimeout(timeout) {}

    static void workerMain(std::shared_ptr<State> s, std::function<void()> fn);
    static void expire(const std::weak_ptr<State>& weak, uint64_t token);
    // Waits on `w` for its next task; empty when the thread is to end.
    std::function<void()> waitForTask(const std::shared_ptr<Worker>& w);

    // Takes `w` off the idle list; false when it was not on it (a Go, expire
    // or the destructor took it first). Needs mu.
    bool takeIdle(const Worker* w) {
        auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& p) { return p.get() == w; });
        if (it == idle.end()) return false;
        idle.erase(it);
        return true;
    }

    Clock& clock;
    const bool realTime = &clock == &realClock();
    mutable std::mutex mu;           // held only to change the lists below, never across a wait
    std::condition_variable exited;  // signalled when `threads` drops
    // Guarded by mu:
    Duration idleTimeout;
    std::vector<std::shared_ptr<Worker>> idle;  // most recently idle last, so the oldest expire
    size_t threads = 0;
    uint64_t nextToken = 0;
    bool stopping = false;
};

std::function<void()> TaskPool::State::waitForTask(const std::shared_ptr<Worker>& w) {
    Duration timeout;
    uint64_t token;
    {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) return {};
        token = w->token = ++nextToken;
        idle.push_back(w);
        timeout = idleTimeout;
    }
    Timer timer;
    if (!realTime) {
        timer = clock.AfterFunc(timeout, [weak = weak_from_this(), token] { expire(weak, token); });
    }
    std::function<void()> task;
    {
        std::unique_lock<std::mutex> l(w->mu);
        auto woken = [&] { return w->task || w->released; };
        // The real clock's idle deadline is the wait's own: no timer to arm and
        // stop around every task.
        if (realTime && !w->cv.wait_for(l, timeout, woken)) {
            l.unlock();
            bool mine;
            {
                std::lock_guard<std::mutex> pl(mu);
                mine = takeIdle(w.get());
            }
            l.lock();
            // Not on the list any more: a Go took this thread as the deadline
            // passed, and its task is on the way (or the pool is stopping).
            if (mine) w->released = true;
        }
        w->cv.wait(l, woken);
        task = std::move(w->task);
        w->task = nullptr;
    }
    (void)timer.Stop();
    return task;
}

void TaskPool::State::workerMain(std::shared_ptr<State> s, std::function<void()> fn) {
    pthread_setname_np(pthread_self(), "vorex-task");
    auto w = std::make_shared<Worker>();
    runTask(fn);
    while (auto task = s->waitForTask(w)) runTask(task);
    std::lock_guard<std::mutex> l(s->mu);
    --s->threads;
    s->exited.notify_all();
}

void TaskPool::State::expire(const std::weak_ptr<State>& weak, uint64_t token) {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> l(s->mu);
        // Only a thread still idle in the same idle period expires; one that
        // was just handed a task is not on the list any more.
        auto it =
            std::find_if(s->idle.begin(), s->idle.end(), [&](const auto& p) { return p->token == token; });
        if (it == s->idle.end()) return;
        w = std::move(*it);
        s->idle.erase(it);
    }
    releaseWorker(*w);
}

TaskPool::TaskPool(Duration idleTimeout, Clock& clock) : s_(std::make_shared<State>(idleTimeout, clock)) {}

TaskPool::~TaskPool() {
    std::vector<std::shared_ptr<Worker>> idle;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        s_->stopping = true;
        idle.swap(s_->idle);
    }
    for (auto& w : idle) releaseWorker(*w);
    std::unique_lock<std::mutex> l(s_->mu);
    s_->exited.wait(l, [&] { return s_->threads == 0; });
}

void TaskPool::Go(std::function<void()> fn) {
    if (!fn) return;
    std::shared_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (!s_->idle.empty()) {
            w = std::move(s_->idle.back());
            s_->idle.pop_back();
        } else {
            ++s_->threads;
        }
    }
    if (w) {
        {
            std::lock_guard<std::mutex> l(w->mu);
            w->task = std::move(fn);
        }
        // Outside the lock, so the woken thread does not block on it at once;
        // `w` keeps the slot alive until the call returns.
        w->cv.notify_one();
        return;
    }
    try {
        std::thread(&State::workerMain, s_, std::move(fn)).detach();
    } catch (...) {
        std::lock_guard<std::mutex> l(s_->mu);
        --s_->threads;
        s_->exited.notify_all();
        throw;
    }
}

namespace {

// One GoEach call's shared part. Helpers hold it by shared pointer, so one
// that starts after the call has returned finds nothing left and ends
// without touching the caller's frame; `fn` is used only for a claimed
// call, and the caller waits for every claimed call to end.
struct eachState {
    eachState(size_t count, const std::function<void(size_t)>& f, size_t first)
        : n(count), fn(&f), next(first), done(first) {}

    const size_t n;
    const std::function<void(size_t)>* const fn;
    std::atomic<size_t> next;                // the next call to claim
    std::atomic<size_t> done;                // calls that have returned
    std::atomic<bool> helperPending{false};  // a helper is started and has not claimed yet
    FirstException thrown;
};

void eachRun(TaskPool& pool, const std::shared_ptr<eachState>& st, size_t i);

// Starts one more helper unless one is on its way already: pool threads join
// one at a time, and only while calls are left to claim.
void eachSpawn(TaskPool& pool, const std::shared_ptr<eachState>& st) {
    if (st->next.load(std::memory_order_relaxed) >= st->n) return;
    if (st->helperPending.exchange(true, std::memory_order_acq_rel)) return;
    try {
        pool.Go([&pool, st] {
            st->helperPending.store(false, std::memory_order_release);
            for (size_t i; (i = st->next.fetch_add(1, std::memory_order_acq_rel)) < st->n;)
                eachRun(pool, st, i);
        });
    } catch (...) {
        // No thread to be had: the caller and the helpers at work take the rest.
        st->helperPending.store(false, std::memory_order_release);
    }
}

void eachRun(TaskPool& pool, const std::shared_ptr<eachState>& st, size_t i) {
    // Calls left unclaimed while this one runs (and maybe blocks) get a helper.
    eachSpawn(pool, st);
    try {
        (*st->fn)(i);
    } catch (...) {
        st->thrown.Capture();
    }
    if (st->done.fetch_add(1, std::memory_order_acq_rel) + 1 == st->n) st->done.notify_all();
}

}  // namespace

void TaskPool::GoEach(size_t n, const std::function<void(size_t)>& fn, Duration inlineFor) {
    if (n == 0) return;
    size_t first = 0;
    FirstException thrownInline;
    if (inlineFor > Duration::zero()) {
        const Clock::Monotime start = s_->clock.Monotonic();
        while (first < n) {
            try {
                fn(first);
            } catch (...) {
                thrownInline.Capture();
            }
            ++first;
            if (s_->clock.Since(start) >= inlineFor) break;
        }
        if (first == n) {
            thrownInline.Rethrow();
            return;
        }
    }
    auto st = std::make_shared<eachState>(n, fn, first);
    // The caller claims first, so it runs the first call left itself.
    for (size_t i; (i = st->next.fetch_add(1, std::memory_order_acq_rel)) < n;) eachRun(*this, st, i);
    for (size_t d; (d = st->done.load(std::memory_order_acquire)) != n;)
        st->done.wait(d, std::memory_order_acquire);
    thrownInline.Rethrow();
    st->thrown.Rethrow();
}

void TaskPool::SetIdleTimeout(Duration d) {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->idleTimeout = d;
}

size_t TaskPool::Threads() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->threads;
}

size_t TaskPool::IdleThreads() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->idle.size();
}

TaskPool& TaskPool::Global() {
    // Never destroyed: its detached threads may outlive static destruction.
    static TaskPool* pool = new TaskPool();
    return *pool;
}

}  // namespace vorex
