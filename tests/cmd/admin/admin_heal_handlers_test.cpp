// The heal handlers' pieces: the request parameters, the keep-alive answer
// of a slow start, and the background state summed over nodes.
#include "cmd/admin/admin_heal_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "base/task.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/util/fake_response_writer.h"

namespace vorex {
namespace {

using std::chrono::seconds;

// A response writer that the keep-alive's task writes while the test reads.
class SharedWriter final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }
    // The first status wins and later calls are ignored. The content type is copied at that
    // moment, so header changes made after sending do not show in sentContentType.
    void WriteHeader(int code) override {
        std::lock_guard<std::mutex> l(mu);
        if (status) return;
        status = code;
        sentContentType = header.Get("Content-Type");
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        // Writing without a status implies 200, as in a real server; once a status is set this
        // does nothing. It runs before the lock is taken, because WriteHeader locks the same mutex
        // and std::mutex is not recursive.
        WriteHeader(200);
        std::lock_guard<std::mutex> l(mu);
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override {
        std::lock_guard<std::mutex> l(mu);
        return status != 0;
    }
    // Returns a copy made under the lock, so the test can look at it while the task goes on
    // writing.
    std::string Body() const {
        std::lock_guard<std::mutex> l(mu);
        return body;
    }

    http::Header header;  // touched by the keep-alive only while it runs
    mutable std::mutex mu;
    int status = 0;  // guarded by mu
    std::string sentContentType;
    std::string body;
};

// Waits up to 30 seconds of real time, apart from the manual clock. The size is read once more at
// the end, so bytes that arrive just at the deadline still count.
bool waitBody(const SharedWriter& w, size_t n) {
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (w.Body().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return w.Body().size() >= n;
}

// No router runs here, so the route variables are handed in directly. The URL path stays the same
// whatever the variables say, and it is the Resource expected in the error documents below.
http::Request healRequest(std::string body, http::RouteVars vars, std::string query) {
    http::Request r = utiltest::bodyRequest(body, int64_t(body.size()));
    r.Method = "POST";
    r.URL.Path = "/vorex/admin/v1/heal/photos";
    r.URL.RawQuery = std::move(query);
    r.Vars = std::move(vars);
    return r;
}

TEST(HealHandlers, RequestParameters) {
    struct Case {
        std::string name, bucket, prefix, query, body;
        APIErrorCode want;
    };
    // The bucket name is checked after one trailing slash is dropped, so "photos/" passes. A
    // request with a token is accepted with an empty body, while forceStop by itself is not.
    const std::vector<Case> cases = {
        {"whole deployment", "", "", "", "{}", ErrNone},
        {"empty body", "", "", "", "", ErrXVorexRequestBodyParse},
        {"not JSON", "photos", "", "", "recursive", ErrXVorexRequestBodyParse},
        {"meta bucket", ".vorex.sys", "", "", "{}", ErrInvalidBucketName},
        {"reserved name", "vorex", "", "", "{}", ErrInvalidBucketName},
        {"invalid name", "Photos_", "", "", "{}", ErrInvalidBucketName},
        {"trailing slash ignored", "photos/", "", "", "{}", ErrNone},
        {"prefix without bucket", "", "a/b", "", "{}", ErrXVorexHealMissingBucket},
        {"dot-dot segment", "photos", "a/../b", "", "{}", ErrXVorexInvalidObjectName},
        {"backslash", "photos", "a\\b", "", "{}", ErrXVorexInvalidObjectName},
        {"a token needs no body", "photos", "", "clientToken=abc", "", ErrNone},
        {"a stop without token needs one", "photos", "", "forceStop", "", ErrXVorexRequestBodyParse},
    };
    for (const auto& c : cases) {
        http::RouteVars vars{{"bucket", c.bucket}};
        // Left out instead of set to "", so the cases without a prefix also show that a missing
        // variable is accepted.
        if (!c.prefix.empty()) vars["prefix"] = c.prefix;
        http::Request r = healRequest(c.body, vars, c.query);
        healInitParams p = extractHealInitParams(Context::Background(), r);
        EXPECT_EQ(p.errCode, c.want) << c.name;
    }

    // Both flags count by being present, so "forceStop=no" still stops. Of the two tokens, the
    // first is taken.
    http::Request r = healRequest(R"({"recursive":true,"dryRun":true,"scanMode":1})", {{"bucket", "photos"}},
                                  "forceStart=&forceStop=no&clientToken=t1&clientToken=t2");
    healInitParams p = extractHealInitParams(Context::Background(), r);
    EXPECT_EQ(p.errCode, ErrNone);
    EXPECT_TRUE(p.forceStart);
    EXPECT_TRUE(p.forceStop) << "present, whatever its value";
    EXPECT_EQ(p.clientToken, "t1");
    EXPECT_FALSE(p.hs.Recursive) << "with a token the body is not read";

    // Leading spaces are legal in JSON, so this body would parse if read whole. It is
    // maxHealOptsSize + 3 bytes long, and the size limit is what makes it fail.
    http::Request big = healRequest(std::string(maxHealOptsSize + 1, ' ') + "{}", {}, "");
    EXPECT_EQ(extractHealInitParams(Context::Background(), big).errCode, ErrXVorexRequestBodyParse);
}

// A start that takes two ticks: 200 "text/event-stream", a space per tick,
// then the answer (or the error document) in the same answer.
TEST(HealHandlers, SlowAnswersKeepTheConnectionAlive) {
    struct Case {
        std::string name;
        healResp answer;
        std::string wantTail;
    };
    const std::vector<Case> cases = {
        {"start", {R"({"clientToken":"t"})", apiErrorNone, ""}, R"({"clientToken":"t"})"},
        {"refused",
         {"", ToAPIErr(ErrXVorexHealAlreadyRunning), "Heal is already running"},
         R"({"Code":"XVorexHealAlreadyRunning","Message":"Heal is already running",)"
         R"("Resource":"/vorex/admin/v1/heal/photos","RequestId":"req1","HostId":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SharedWriter w;
        w.header.Set("X-Amz-Request-Id", "req1");
        http::Request r = healRequest("", {}, "");
        // Without a buffer, the Send below hands the answer straight to the waiting task.
        auto ch = MakeChan<healResp>();
        Signal done;
        // The task uses this iteration's locals by reference, so the wait on done has to come
        // before they go out of scope.
        go([&] {
            keepHealConnAlive(Context::Background(), w, r, ch, clock, seconds(10));
            done.Close();
        });
        // The clock may move only once the task has set its timer; an earlier advance would pass
        // with nothing to fire.
        clock.WaitForTimers(1);
        clock.Advance(seconds(10));
        // Waiting for each space before the next advance keeps the two ticks apart, so that
        // exactly two spaces are written.
        ASSERT_TRUE(waitBody(w, 1));
        clock.Advance(seconds(10));
        ASSERT_TRUE(waitBody(w, 2));
        ASSERT_TRUE(ch->Send(c.answer));
        ASSERT_TRUE(done.WaitFor(seconds(30)));
        // The task has ended, so these fields can be read without the lock. The status is 200 for
        // the refusal too, since the header went out with the first space.
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.sentContentType, "text/event-stream");
        // Two ticks of ten seconds give two spaces, then the answer. An error document ends with a
        // newline, a successful answer does not.
        EXPECT_EQ(w.Body(), "  " + c.wantTail + (c.answer.apiErr == apiErrorNone ? "" : "\n"));
    }
}

TEST(HealHandlers, QuickAnswersAreWrittenWhole) {
    // The clock is not moved in this test, so no tick can come before the answer.
    ManualClock clock;
    http::Request r = healRequest("", {}, "");
    {
        utiltest::FakeResponseWriter w;
        // The buffer of one lets the answer be queued before the call, which then runs on this
        // thread and finds it waiting.
        auto ch = MakeChan<healResp>(1);
        ASSERT_TRUE(ch->Send(healResp{R"({"clientToken":"t"})", apiErrorNone, ""}));
        keepHealConnAlive(Context::Background(), w, r, ch, clock);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
        EXPECT_EQ(w.body, R"({"clientToken":"t"})");
    }
    {
        utiltest::FakeResponseWriter w;
        auto ch = MakeChan<healResp>(1);
        ASSERT_TRUE(ch->Send(healResp{"", ToAPIErr(ErrXVorexHealOverlappingPaths), "overlaps"}));
        keepHealConnAlive(Context::Background(), w, r, ch, clock);
        // Nothing was written beforehand, so the error can still go out with its own status,
        // unlike after a keep-alive space.
        EXPECT_EQ(w.status, 400);
        EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
        nlohmann::json doc = nlohmann::json::parse(w.body);
        EXPECT_EQ(doc.size(), 5u) << "Code, Message, Resource, RequestId and HostId only: " << w.body;
        EXPECT_EQ(doc["Code"], "XVorexHealOverlappingPaths");
        EXPECT_EQ(doc["Message"], "overlaps");
    }
    {
        utiltest::FakeResponseWriter w;
        auto ch = MakeChan<healResp>(1);
        // With an empty message, the document falls back to the description that belongs to the
        // error code.
        ASSERT_TRUE(ch->Send(healResp{"", ToAPIErr(ErrInternalError), ""}));
        keepHealConnAlive(Context::Background(), w, r, ch, clock);
        EXPECT_EQ(w.status, 500);
        EXPECT_EQ(nlohmann::json::parse(w.body)["Message"], ToAPIErr(ErrInternalError).Description);
    }
}

TEST(HealHandlers, InternalErrorsNameTheS3CodeAndDescription) {
    EXPECT_EQ(healInternalAPIError(Context::Background(), Error(BucketNotFound("photos"))).Message(),
              "Heal internal error: NoSuchBucket: The specified bucket does not exist");
}

TEST(HealHandlers, BackgroundStatesAreSummed) {
    const Time t1 = Time::FromUnix(1600000000), t2 = Time::FromUnix(1700000000);
    struct Case {
        std::vector<BgHealState> states;
        int64_t count;
        Time latest;
    };
    // In the last case 5 + 0 + 7 + 1 = 13. The latest time sits in third place, so taking the last
    // entry's time would fail. No states at all give a zero count and the zero time.
    const std::vector<Case> cases = {
        {{}, 0, Time{}},
        {{{5, t1}}, 5, t1},
        {{{5, t1}, {0, Time{}}, {7, t2}, {1, t1}}, 13, t2},  // a failed peer counts as zero
    };
    for (const auto& c : cases) {
        BgHealState s = sumBgHealStates(c.states);
        EXPECT_EQ(s.ScannedItemsCount, c.count);
        EXPECT_EQ(s.LastHealActivity, c.latest);
    }
}

}  // namespace
}  // namespace vorex
