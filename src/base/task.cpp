#include "base/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace vorex {

namespace {

// One idle thread, parked on its own condition so that a new task wakes
// exactly the thread it was handed to. Lives on that thread's stack.
struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // set by Go: the thread's next task
    bool expired = false;        // set by the idle timer
    uint64_t token = 0;
    std::list<Worker*>::iterator pos;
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

}  // namespace

struct TaskPool::State : std::enable_shared_from_this<TaskPool::State> {
    State(Duration timeout, Clock& c) : clock(c), idleTimeout(timeout) {}

    static void workerMain(std::shared_ptr<State> s, std::function<void()> fn);
    static void expire(const std::weak_ptr<State>& weak, uint64_t token);

    Clock& clock;
    mutable std::mutex mu;
    std::condition_variable exited;  // signalled when `threads` drops
    // Guarded by mu:
    Duration idleTimeout;
    std::list<Worker*> idle;  // most recently idle first, so the oldest expire
    size_t threads = 0;
    uint64_t nextToken = 0;
    bool stopping = false;
};

void TaskPool::State::workerMain(std::shared_ptr<State> s, std::function<void()> fn) {
    pthread_setname_np(pthread_self(), "vorex-task");
    runTask(fn);
    std::unique_lock<std::mutex> l(s->mu);
    while (!s->stopping) {
        Worker w;
        w.token = ++s->nextToken;
        s->idle.push_front(&w);
        w.pos = s->idle.begin();
        Duration timeout = s->idleTimeout;
        auto woken = [&] { return w.task || w.expired || s->stopping; };
        Timer timer;
        if (&s->clock == &realClock()) {
            // The real clock's time-out is the wait's own: no timer to arm
            // and stop around every task, whose shared lock a busy pool
            // would contend for.
            if (!w.cv.wait_for(l, timeout, woken)) {
                s->idle.erase(w.pos);
                w.expired = true;
            }
        } else {
            l.unlock();
            timer = s->clock.AfterFunc(
                timeout, [weak = std::weak_ptr<State>(s), token = w.token] { expire(weak, token); });
            l.lock();
            w.cv.wait(l, woken);
        }
        std::function<void()> task = std::move(w.task);
        if (!task && !w.expired) s->idle.erase(w.pos);  // stopping
        // Go and expire take the worker off the idle list themselves.
        l.unlock();
        (void)timer.Stop();
        if (!task) {
            l.lock();
            break;
        }
        runTask(task);
        l.lock();
    }
    --s->threads;
    s->exited.notify_all();
}

void TaskPool::State::expire(const std::weak_ptr<State>& weak, uint64_t token) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> l(s->mu);
    // Only a thread still idle expires; one that was just handed a task is not
    // on the list any more.
    for (auto it = s->idle.begin(); it != s->idle.end(); ++it) {
        Worker* w = *it;
        if (w->token != token) continue;
        s->idle.erase(it);
        w->expired = true;
        w->cv.notify_one();
        return;
    }
}

TaskPool::TaskPool(Duration idleTimeout, Clock& clock) : s_(std::make_shared<State>(idleTimeout, clock)) {}

TaskPool::~TaskPool() {
    std::unique_lock<std::mutex> l(s_->mu);
    s_->stopping = true;
    for (Worker* w : s_->idle) w->cv.notify_one();
    s_->exited.wait(l, [&] { return s_->threads == 0; });
}

void TaskPool::Go(std::function<void()> fn) {
    if (!fn) return;
    std::unique_lock<std::mutex> l(s_->mu);
    if (!s_->idle.empty()) {
        Worker* w = s_->idle.front();
        s_->idle.pop_front();
        w->task = std::move(fn);
        w->cv.notify_one();
        return;
    }
    ++s_->threads;
    l.unlock();
    try {
        std::thread(&State::workerMain, s_, std::move(fn)).detach();
    } catch (...) {
        l.lock();
        --s_->threads;
        s_->exited.notify_all();
        throw;
    }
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
