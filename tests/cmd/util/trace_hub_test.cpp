// The trace hub as the wrappers and the trace streams use it: every
// subscriber gets each record, a full subscriber loses records without
// holding up the request, and records carry the operation names.
#include <gtest/gtest.h>

#include <thread>

#include "base/bytes_reader.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"
#include "testutil/eventually.h"

namespace vorex {
namespace {

// The group becomes a prefix and the Handler ending is dropped, so storage, peer and lock calls
// all become "internal." names. A group that is not known passes through whole, with its Handler
// ending: otherGroup.SomeHandler stays as it is.
TEST(TraceHub, OperationNames) {
    const struct {
        const char* qualified;
        const char* op;
    } cases[] = {
        {"objectAPIHandlers.GetObjectHandler", "s3.GetObject"},
        {"webAPIHandlers.ListBuckets", "s3.ListBuckets"},
        {"adminAPIHandlers.ServerInfoHandler", "admin.ServerInfo"},
        {"adminAPIHandlers.AddUser", "admin.AddUser"},
        {"storageRESTServer.ReadAllHandler", "internal.ReadAll"},
        {"peerRESTServer.ServerInfoHandler", "internal.ServerInfo"},
        {"lockRESTServer.LockHandler", "internal.Lock"},
        {"stsAPIHandlers.AssumeRole", "sts.AssumeRole"},
        {"LivenessCheckHandler", "healthcheck"},
        {"ReadinessCheckHandler", "healthcheck"},
        {"notFoundHandler", "notFoundHandler"},
        {"otherGroup.SomeHandler", "otherGroup.SomeHandler"},
        {"s3.PutObject", "s3.PutObject"},  // already an operation name
    };
    for (const auto& c : cases) EXPECT_EQ(getOpName(c.qualified), c.op) << c.qualified;
}

http::Request getRequest() {
    http::Request r;
    r.Method = "GET";
    r.URL.Path = "/bucket/object";
    r.Host = "files.example.com:9000";
    r.RemoteAddr = "192.0.2.7:4000";
    // The record shows this value as it stands, so Content-Length reads "-1" in the tests below.
    r.ContentLength = -1;  // declared no length
    r.Body = io::NopCloser(std::make_unique<io::StringReader>(""));
    return r;
}

// The next record delivered, or none.
TraceRecord next(Chan<TraceRecord>& ch) {
    // Does not wait: the wrapper has delivered by the time it returns, so an empty queue gives
    // null.
    auto rec = ch.TryRecv();
    return rec ? std::move(*rec) : nullptr;
}

http::Handler objectData() {
    return [](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(200);
        ignoreError(w.WriteString("object data").err, "fake writer");
    };
}

TEST(TraceHub, TwoSubscribersBothReceiveAGetsRecord) {
    auto a = MakeChan<TraceRecord>(4);
    auto b = MakeChan<TraceRecord>(4);
    pubsub::Subscription sa = traceHub.Subscribe(a);
    pubsub::Subscription sb = traceHub.Subscribe(b);
    auto r = getRequest();
    utiltest::FakeResponseWriter w;
    httpTraceHdrs("objectAPIHandlers.GetObjectHandler", objectData())(w, r);
    EXPECT_EQ(w.body, "object data");
    // The loop runs over pointers to the shared channel pointers, hence the double dereference.
    // Each queue must hold its own entry; taking the record from a must not use up b's.
    for (auto* ch : {&a, &b}) {
        auto t = next(**ch);
        ASSERT_TRUE(t != nullptr);
        EXPECT_EQ(t->FuncName, "s3.GetObject");
        EXPECT_EQ(t->NodeName, "files.example.com");
        EXPECT_EQ(t->ReqInfo.Method, "GET");
        EXPECT_EQ(t->ReqInfo.Headers.Get("Content-Length"), "-1");
        EXPECT_EQ(t->RespInfo.StatusCode, 200);
        EXPECT_EQ(std::string(t->RespInfo.Body.begin(), t->RespInfo.Body.end()), "<BODY>");
    }
}

// Two subscribers share one record; it is filled again for a later request
// only once neither holds it any more.
TEST(TraceHub, ASharedRecordIsFilledAgainOnlyWhenNobodyHoldsIt) {
    auto a = MakeChan<TraceRecord>(4);
    auto b = MakeChan<TraceRecord>(4);
    pubsub::Subscription sa = traceHub.Subscribe(a);
    pubsub::Subscription sb = traceHub.Subscribe(b);
    // Sends one request to the given path and returns once its record is in both queues.
    auto traced = [](std::string path) {
        auto r = getRequest();
        r.URL.Path = std::move(path);
        utiltest::FakeResponseWriter w;
        httpTraceHdrs("objectAPIHandlers.GetObjectHandler", objectData())(w, r);
    };
    traced("/bucket/first");
    TraceRecord ta = next(*a), tb = next(*b);
    ASSERT_TRUE(ta != nullptr && tb != nullptr);
    // The same object, not two equal copies, which is why giving it back has to take the other
    // holder into account.
    EXPECT_EQ(ta.get(), tb.get());
    // Gives up only a's hold. Since tb still points to the record, it must not be cleared or
    // handed out again.
    recycleTraceInfo(std::move(ta));  // b still reads it
    EXPECT_EQ(ta, nullptr);
    // Several rounds, because reuse can show up only on a later request. The records of each round
    // are given back by both holders, so these may be filled again, but never the one tb holds.
    for (int i = 0; i < 3; ++i) {
        traced("/bucket/later");
        TraceRecord la = next(*a), lb = next(*b);
        ASSERT_TRUE(la != nullptr && lb != nullptr);
        EXPECT_NE(la.get(), tb.get());
        EXPECT_EQ(la->ReqInfo.Path, "/bucket/later");
        recycleTraceInfo(std::move(la));
        recycleTraceInfo(std::move(lb));
    }
    // The content is checked as well as the address: a later request must not have written into
    // the held record.
    EXPECT_EQ(tb->ReqInfo.Path, "/bucket/first");
    recycleTraceInfo(std::move(tb));
}

TEST(TraceHub, FullSubscriberLosesRecordsWithoutHoldingUpRequests) {
    // Three kinds of queue: one that is full after the first record, one without any buffer, and
    // one with room for all ten.
    auto slow = MakeChan<TraceRecord>(1);  // nobody reads it
    auto unbuffered = MakeChan<TraceRecord>(0);  // nobody waits on it
    auto fast = MakeChan<TraceRecord>(16);
    pubsub::Subscription s1 = traceHub.Subscribe(slow);
    pubsub::Subscription s2 = traceHub.Subscribe(unbuffered);
    pubsub::Subscription s3 = traceHub.Subscribe(fast);
    // Every request returns although two subscribers never take anything.
    for (int i = 0; i < 10; ++i) {
        auto r = getRequest();
        utiltest::FakeResponseWriter w;
        httpTraceHdrs("objectAPIHandlers.GetObjectHandler", objectData())(w, r);
        EXPECT_EQ(w.body, "object data");
    }
    int got = 0;
    while (fast->TryRecv()) ++got;
    // The two stuck subscribers cost the third one nothing: it has all ten records.
    EXPECT_EQ(got, 10);
    // With every buffered queue full a request runs untraced; its answer is unchanged.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(fast->TrySend(std::make_shared<trace::Info>()));
    s2.Cancel();  // the unbuffered queue might always take one
    // There are still subscribers, but none with room, so a record would be built for nobody.
    EXPECT_FALSE(traceHub.WantsItems());
    auto r = getRequest();
    utiltest::FakeResponseWriter w;
    httpTraceHdrs("objectAPIHandlers.GetObjectHandler", objectData())(w, r);
    EXPECT_EQ(w.body, "object data");
    // Still the 16 entries put in by hand: the last request added nothing and pushed nothing out.
    EXPECT_EQ(fast->Len(), 16u);
    EXPECT_TRUE(slow->TryRecv().has_value());  // the first record, kept all along
    // The other records were dropped on arrival instead of replacing the first.
    EXPECT_FALSE(slow->TryRecv().has_value());
}

TEST(TraceHub, AnEndedSubscriptionGetsNothingMore) {
    // The hub is shared by the process, so this also shows that earlier tests ended their
    // subscriptions.
    ASSERT_FALSE(traceHub.HasSubscribers());
    auto ch = MakeChan<TraceRecord>(4);
    {
        // Leaving this block destroys the subscription, which ends it without a call to Cancel.
        pubsub::Subscription s = traceHub.Subscribe(ch);
        EXPECT_TRUE(traceHub.HasSubscribers());
    }
    EXPECT_FALSE(traceHub.HasSubscribers());
    auto r = getRequest();
    utiltest::FakeResponseWriter w;
    httpTraceAll("objectAPIHandlers.GetObjectHandler", objectData())(w, r);
    EXPECT_FALSE(ch->TryRecv().has_value());
    EXPECT_EQ(w.body, "object data");
}

TEST(TraceHub, HeadersOnlyKeepsNoSuccessfulBodyButErrorsAndRedirects) {
    auto ch = MakeChan<TraceRecord>(8);
    pubsub::Subscription s = traceHub.Subscribe(ch);
    // The outcome changes at 400: 200, 206 and 307 leave the placeholder, 404 and 503 leave the
    // written text.
    const struct {
        int status;
    } cases[] = {{200}, {206}, {307}, {404}, {503}};
    for (const auto& c : cases) {
        auto r = getRequest();
        utiltest::FakeResponseWriter w;
        httpTraceHdrs("objectAPIHandlers.GetObjectHandler", [&](http::ResponseWriter& rw, http::Request&) {
            rw.WriteHeader(c.status);
            ignoreError(rw.WriteString("text").err, "fake writer");
        })(w, r);
        auto t = next(*ch);
        ASSERT_TRUE(t != nullptr);
        const std::string body(t->RespInfo.Body.begin(), t->RespInfo.Body.end());
        // A redirect's text is kept as it is written, but only errors reach the record.
        EXPECT_EQ(body, c.status >= 400 ? "text" : "<BODY>") << c.status;
    }
}

TEST(TraceHub, DistributedNodeNameIsThePeerAddress) {
    auto ch = MakeChan<TraceRecord>(2);
    pubsub::Subscription s = traceHub.Subscribe(ch);
    // Both settings are global. They are put back right after the request and before the first
    // ASSERT, because a failing ASSERT returns from the test and would leave them set for the
    // others.
    isDistributedErasure = true;
    localPeerAddress.Store("10.0.0.2:9000");
    auto r = getRequest();
    utiltest::FakeResponseWriter w;
    httpTraceHdrs("LivenessCheckHandler", objectData())(w, r);
    isDistributedErasure = false;
    localPeerAddress.Store("");
    auto t = next(*ch);
    ASSERT_TRUE(t != nullptr);
    // The peer address wins over the request's Host, files.example.com, and loses its port in the
    // same way.
    EXPECT_EQ(t->NodeName, "10.0.0.2");
    EXPECT_EQ(t->FuncName, "healthcheck");

    r = getRequest();
    // With the distributed setting off again the Host names the node, and one without a port is
    // kept whole.
    r.Host = "bare-host";
    httpTraceHdrs("LivenessCheckHandler", objectData())(w, r);
    t = next(*ch);
    ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->NodeName, "bare-host");
}

}  // namespace
}  // namespace vorex
