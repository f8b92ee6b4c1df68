/*
 * Checks the target that streams events to an HTTP client as lines of JSON, with single spaces in
 * between to keep the connection alive. Save hands an event to a writer task, which writes to the
 * response writer defined here; the test reads the result back under that writer's mutex. Time for
 * the spaces comes from a manual clock, so each test first waits until the task's timer exists and
 * then advances the clock. The writer is a local that the task uses, so a test waits on DoneCh
 * before it returns.
 */
#include "pkg/event/target/httpclient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "pkg/event/target/httpclient_id.h"

namespace vorex::target {
namespace {

using namespace std::chrono_literals;

// A client's response: records what the writer task writes; with `hold`
// set, every write waits until it is released (a client that stops reading).
class httpClientTestWriter final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header_; }
    void WriteHeader(int) override {}
    // Entry is announced before the wait, so waitEntered can tell that the task is stuck in here.
    // Waiting gives up the mutex, which lets the test call release. A failing write reports zero
    // bytes and leaves the body as it was.
    io::WriteResult Write(std::span<const uint8_t> p) override {
        std::unique_lock<std::mutex> l(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold; });
        if (fail) return {0, Error::New("connection reset")};
        body_.append(reinterpret_cast<const char*>(p.data()), p.size());
        cv_.notify_all();
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return true; }

    std::string body() {
        std::lock_guard<std::mutex> l(mu_);
        return body_;
    }
    // The 20 seconds are real time, not the manual clock's. On timeout this returns false, so a
    // missing write fails the test instead of hanging it.
    bool waitBody(size_t n) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, 20s, [&] { return body_.size() >= n; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, 20s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mu_);
        hold = false;
        cv_.notify_all();
    }
    // Tests set hold and fail before they create the target, while no task can be reading them;
    // after that, hold is changed only through release, under the mutex.
    bool hold = false;
    bool fail = false;

private:
    http::Header header_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string body_;
    bool entered_ = false;
};

event::Event httpClientTestEvent() {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventName = event::ObjectCreatedPut;
    e.S3.Object.Key = "a%3Cb";
    return e;
}

TEST(HTTPClientTarget, LinesAndKeepAliveSpaces) {
    ManualClock clock;
    httpClientTestWriter w;
    auto t = NewHTTPClientTarget(*net::ParseHost("10.0.0.5:5000"), w, {&clock, 500ms, 10s});
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE((*t)->ID().ID.starts_with("httpclient+"));
    EXPECT_TRUE((*t)->ID().ID.ends_with("+10.0.0.5"));
    EXPECT_EQ((*t)->ID().Name, "5000");

    // If the clock moved before the task had set its timer, the 500 ms would pass unnoticed and no
    // space would be written.
    clock.WaitForTimers(1);
    clock.Advance(500ms);
    ASSERT_TRUE(w.waitBody(1));
    EXPECT_EQ(w.body(), " ");

    ASSERT_FALSE((*t)->Save(httpClientTestEvent()));
    const std::string line = "{\"Records\":[" + event::MarshalEvent(httpClientTestEvent()) + "]}\n";
    // The space written earlier is still in the body, hence 1 + line.size().
    ASSERT_TRUE(w.waitBody(1 + line.size()));
    EXPECT_EQ(w.body(), " " + line);
    EXPECT_NE(line.find("a%3Cb"), std::string::npos);

    EXPECT_FALSE((*t)->Send("key"));
    // Closing twice is no error. Save is tried only after DoneCh, when the stream has surely
    // ended.
    EXPECT_FALSE((*t)->Close());
    EXPECT_FALSE((*t)->Close());
    (*t)->DoneCh.Wait();
    EXPECT_EQ((*t)->Save(httpClientTestEvent()).Message(), "closed http connection");
}

// The first write is the keep-alive space, and its failure alone ends the task: DoneCh fires
// without a call to Close.
TEST(HTTPClientTarget, AFailedWriteEndsTheStream) {
    ManualClock clock;
    httpClientTestWriter w;
    w.fail = true;
    auto t = NewHTTPClientTarget(*net::ParseHost("10.0.0.5:5000"), w, {&clock, 500ms, 10s});
    ASSERT_TRUE(t.ok());
    clock.WaitForTimers(1);
    clock.Advance(500ms);
    (*t)->DoneCh.Wait();
    EXPECT_EQ((*t)->Save(httpClientTestEvent()).Message(), "closed http connection");
}

TEST(HTTPClientTarget, AClientThatStopsReadingIsGivenUp) {
    ManualClock clock;
    httpClientTestWriter w;
    w.hold = true;
    auto t = NewHTTPClientTarget(*net::ParseHost("10.0.0.5:5000"), w, {&clock, 500ms, 1ms});
    ASSERT_TRUE(t.ok());
    clock.WaitForTimers(1);
    clock.Advance(500ms);
    ASSERT_TRUE(w.waitEntered());
    // The writer task is stuck in the client's write: the delivery gives up
    // and the stream ends once the write returns.
    EXPECT_EQ((*t)->Save(httpClientTestEvent()).Message(), "error in sending event");
    // The task can't finish while its write is held, so waiting on DoneCh without this release
    // would never return.
    w.release();
    (*t)->DoneCh.Wait();
}

// The host ::1 contains colons itself, so the id must survive being turned into text and parsed
// again, and give the host back without its brackets.
TEST(HTTPClientTarget, AnIPv6ClientsIdentityReadsBack) {
    httpClientTestWriter w;
    ManualClock clock;
    auto t = NewHTTPClientTarget(*net::ParseHost("[::1]:5000"), w, {&clock, 500ms, 10s});
    ASSERT_TRUE(t.ok());
    auto back = event::parseTargetID((*t)->ID().String());
    ASSERT_TRUE(back.ok()) << (*t)->ID().String();
    EXPECT_EQ(*httpClientTargetHost(*back), "::1");
    (void)(*t)->Close();
    (*t)->DoneCh.Wait();
}

}  // namespace
}  // namespace vorex::target
