// What the tests of the target kinds against real servers share: the
// sender's failures collected, a bounded wait, and saving into a queue in a
// fixed order.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "pkg/event/event.h"
#include "pkg/event/target_list.h"

namespace vorex::target::testing {

// An event of `name` on an object, whose name is given as the record
// carries it: query-escaped.
inline event::Event objectEvent(event::Name name, const std::string& bucket, const std::string& escapedObject,
                                const std::string& time = "2026-12-17T08:00:00.000Z") {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.EventTime = time;
    e.EventName = name;
    e.S3.Bucket.Name = bucket;
    e.S3.Object.Key = escapedObject;
    e.S3.Object.Sequencer = "1";
    return e;
}

// The failures a target's sender reported, for the test to look at.
class ErrorLog {
public:
    std::function<void(const Error&)> sink() {
        return [this](const Error& err) {
            std::lock_guard<std::mutex> l(mu_);
            texts_.push_back(err.Message());
        };
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(mu_);
        return texts_;
    }
    std::string first() {
        auto t = all();
        return t.empty() ? "" : t.front();
    }

private:
    std::mutex mu_;
    std::vector<std::string> texts_;
};

// Polls (real time, generous bound) until `cond` holds.
template <class F>
bool waitUntil(F cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends a queued target's tasks and waits until they let the target go.
template <class T>
void stopQueueTasks(Signal& done, const std::shared_ptr<T>& t) {
    done.Close();
    EXPECT_TRUE(waitUntil([&] { return t.use_count() == 1; }));
}

// Saves each event into a queued target so that the queue's order is the
// order of saving. The queue orders its entries by modification time, and
// the file system's clock may give several quick saves the same time; each
// new entry is dated one second after the one before, right after its save.
inline void saveInOrder(event::Target& t, const std::string& queueDir,
                        const std::vector<event::Event>& events) {
    namespace fs = std::filesystem;
    static time_t next = 1000000000;
    for (const auto& e : events) {
        std::set<std::string> before;
        for (const auto& f : fs::directory_iterator(queueDir)) before.insert(f.path().filename());
        ASSERT_FALSE(t.Save(e));
        for (const auto& f : fs::directory_iterator(queueDir)) {
            if (before.count(f.path().filename())) continue;
            timespec ts[2] = {{next, 0}, {next, 0}};
            ++next;
            ASSERT_EQ(::utimensat(AT_FDCWD, f.path().c_str(), ts, 0), 0);
        }
    }
}

}  // namespace vorex::target::testing
