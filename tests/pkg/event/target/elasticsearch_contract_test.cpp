// Contract tests of the Elasticsearch target: the server is a loopback HTTP
// double (there is no Elasticsearch package to run), which checks the
// method, path and body of every call the target makes against the
// server's document interface.
#include "pkg/event/target/elasticsearch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json.h"
#include "base/url.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/elasticsearch_double.h"
#include "pkg/event/target/target_test_support.h"
#include "testutil/loopback.h"
#include "testutil/temp_dir.h"

namespace vorex::target {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElasticsearchDouble;
using testing::objectEvent;

// Tests that pass no queueDir see Save answer for the delivery itself; with one, Save only stores
// the event and a background task sends it. A URL that doesn't parse marks the test failed but
// still returns arguments, with URL left at its default.
ElasticsearchArgs esArgs(const std::string& url, const std::string& format,
                         const std::string& queueDir = "") {
    ElasticsearchArgs a;
    a.Enable = true;
    a.Format = format;
    auto u = net::ParseURL(url);
    EXPECT_TRUE(u.ok()) << url;
    if (u.ok()) a.URL = *u;
    a.Index = "bucket events";  // a name that needs escaping in a path
    a.QueueDir = queueDir;
    return a;
}

// The waits between attempts are milliseconds, so tests that sit through repeated attempts stay
// quick. The two timeouts are upper bounds, spent only when a server doesn't answer.
ElasticsearchOptions quickOptions() {
    ElasticsearchOptions o;
    o.retryInterval = 50ms;
    o.retryBackoff = 10ms;
    o.dialTimeout = 5s;
    o.requestTimeout = 10s;
    return o;
}

// The exact body expected for one event: an object whose single member "Records" holds an array of
// one record. ordered_json keeps members in the order they were added, which matters because the
// tests compare bodies as text, not as parsed JSON.
std::string recordsOf(const event::Event& e) {
    nlohmann::ordered_json doc;
    doc["Records"] = nlohmann::ordered_json::array({event::EventToJSON(e)});
    return DumpJSON(doc);
}

// The index name as it must appear in a request path, its space sent as %20. The double decodes
// that element again, so HasIndex and Docs take the plain "bucket events" while recorded calls are
// compared with this form.
const std::string kIndexPath = "/bucket%20events";

// Construction first asks for the server's root, then for the index, and creates the index only
// when the second answer is 404.
TEST(ElasticsearchTarget, ConstructionMakesTheIndexOnce) {
    ElasticsearchDouble es;
    auto t = NewElasticsearchTarget("1", esArgs(es.URL(), "namespace"), nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ((*t)->ID(), (event::TargetID{"1", "elasticsearch"}));
    EXPECT_TRUE(es.HasIndex("bucket events"));
    // Flattening each call to "METHOD path" lets one comparison check the number of calls, their
    // order and their paths.
    std::vector<std::string> calls;
    for (const auto& c : es.Calls()) calls.push_back(c.method + " " + c.path);
    EXPECT_EQ(calls, (std::vector<std::string>{"HEAD /", "HEAD " + kIndexPath, "PUT " + kIndexPath}));

    // With the index there, a second target only asks.
    es.ClearCalls();
    ASSERT_TRUE(NewElasticsearchTarget("2", esArgs(es.URL(), "namespace"), nullptr, quickOptions()).ok());
    for (const auto& c : es.Calls()) EXPECT_NE(c.method, "PUT") << c.path;
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(es.Violations().empty()) << es.Violations().front();
    // An Error is true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on Save, Send,
    // Close and Validate mean that the call succeeded.
    EXPECT_FALSE((*t)->Close());
}

// The double answers this creation with status 200 and "acknowledged":false, so the target has to
// read the body: the status alone would pass for success.
TEST(ElasticsearchTarget, UnacknowledgedIndexFailsTheConstruction) {
    ElasticsearchDouble es;
    es.SetAcknowledge(false);
    auto t = NewElasticsearchTarget("1", esArgs(es.URL(), "access"), nullptr, quickOptions());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.err().Message(), "index bucket events not created");
}

// Follows one object through creation, replacement and deletion. The document id is derived from
// bucket and key, so each event of the object lands on the same document.
TEST(ElasticsearchTarget, NamespaceKeepsOneDocumentPerObject) {
    ElasticsearchDouble es;
    auto t = NewElasticsearchTarget("1", esArgs(es.URL(), "namespace"), nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    es.ClearCalls();

    // The record carries a%20b+c; the id is the unescaped key, sent as one
    // encoded path element.
    auto put = objectEvent(event::ObjectCreatedPut, "photos", "a%20b+c");
    ASSERT_FALSE((*t)->Save(put));
    // DocumentCalls keeps paths with at least two literal slashes. "/bucket%20events" has one and
    // is left out; a document path has three, since the %2F inside the id doesn't count.
    auto calls = es.DocumentCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "PUT");
    // The key a%20b+c unescapes to "a b c", the bucket in front makes "photos/a b c", and encoding
    // that as one element gives photos%2Fa%20b%20c. A literal slash there would split the path
    // into four elements, which the double refuses.
    EXPECT_EQ(calls[0].path, kIndexPath + "/event/photos%2Fa%20b%20c");
    // Only the id is unescaped; the record in the body keeps the key as the event carries it.
    EXPECT_EQ(calls[0].body, recordsOf(put));
    EXPECT_EQ(es.Docs("bucket events"),
              (std::map<std::string, std::string>{{"photos/a b c", recordsOf(put)}}));

    // A later event of the object, an access event too, replaces its document.
    auto again = objectEvent(event::ObjectCreatedPut, "photos", "a%20b+c", "2026-12-17T08:00:01.000Z");
    auto get = objectEvent(event::ObjectAccessedGet, "photos", "a%20b+c", "2026-12-17T08:00:02.000Z");
    // The two events differ from the first in time, and one also in name, so equal text shows that
    // the body was replaced. The single map entry shows that no second document appeared.
    for (const auto& e : {again, get}) {
        ASSERT_FALSE((*t)->Save(e));
        EXPECT_EQ(es.Docs("bucket events"),
                  (std::map<std::string, std::string>{{"photos/a b c", recordsOf(e)}}));
    }

    // A delete asks first and removes the document that is there.
    es.ClearCalls();
    ASSERT_FALSE((*t)->Save(objectEvent(event::ObjectRemovedDelete, "photos", "a%20b+c")));
    EXPECT_TRUE(es.Docs("bucket events").empty());
    calls = es.DocumentCalls();
    // The size is asserted, not just expected, because the next lines index into the list and must
    // not run when it is shorter.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method + " " + calls[0].path, "HEAD " + kIndexPath + "/event/photos%2Fa%20b%20c");
    EXPECT_EQ(calls[1].method + " " + calls[1].path, "DELETE " + kIndexPath + "/event/photos%2Fa%20b%20c");

    // Of an object without a document nothing is deleted, and that is no failure.
    es.ClearCalls();
    EXPECT_FALSE((*t)->Save(objectEvent(event::ObjectRemovedDelete, "photos", "never")));
    calls = es.DocumentCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "HEAD");
    EXPECT_TRUE(es.Violations().empty()) << es.Violations().front();
}

// In this format the target sends no id and the double assigns auto-1, auto-2 and auto-3. Saving
// the same event twice therefore gives two documents, and a delete event is added like the others
// instead of removing anything.
TEST(ElasticsearchTarget, AccessAddsADocumentForEveryEvent) {
    ElasticsearchDouble es;
    auto t = NewElasticsearchTarget("1", esArgs(es.URL(), "access"), nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    es.ClearCalls();
    auto put = objectEvent(event::ObjectCreatedPut, "a", "b");
    auto del = objectEvent(event::ObjectRemovedDelete, "a", "b");
    ASSERT_FALSE((*t)->Save(put));
    ASSERT_FALSE((*t)->Save(put));
    ASSERT_FALSE((*t)->Save(del));
    auto calls = es.DocumentCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) EXPECT_EQ(c.method + " " + c.path, "POST " + kIndexPath + "/event");
    EXPECT_EQ(calls[2].body, recordsOf(del));
    EXPECT_EQ(es.Docs("bucket events").size(), 3u);
    EXPECT_TRUE(es.Violations().empty()) << es.Violations().front();
}

// An empty format passes validation and the target is built as usual, but Save then reports
// success without a document call, for creations and deletions alike.
TEST(ElasticsearchTarget, NoFormatWritesNothing) {
    ElasticsearchDouble es;
    ElasticsearchArgs a = esArgs(es.URL(), "");
    EXPECT_FALSE(a.Validate());
    auto t = NewElasticsearchTarget("1", a, nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    es.ClearCalls();
    for (auto name : {event::ObjectCreatedPut, event::ObjectRemovedDelete}) {
        EXPECT_FALSE((*t)->Save(objectEvent(name, "a", "b")));
    }
    EXPECT_TRUE(es.DocumentCalls().empty());
}

TEST(ElasticsearchTarget, ServerDownWithoutAQueue) {
    // Nothing listens on a port that was just found free, so connecting to it is refused at once
    // instead of running into the dial timeout.
    const std::string addr = "127.0.0.1:" + std::to_string(testutil::freeLoopbackPort());
    auto down = NewElasticsearchTarget("1", esArgs("http://" + addr, "access"), nullptr, quickOptions());
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(IsConnRefusedErr(down.err())) << down.err().Message();

    ElasticsearchDouble es;
    auto t = NewElasticsearchTarget("1", esArgs(es.URL(), "access"), nullptr, quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    es.Stop();
    // Once the target exists, a lost server is reported as the fixed errTargetNotConnected.
    // Construction, above, returns an error that is still recognizable as a refused connection.
    EXPECT_EQ((*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "b")), errTargetNotConnected);
}

TEST(ElasticsearchTarget, ServerErrorsComeBackAsTheyCame) {
    ElasticsearchDouble es;
    // User information in the URL never reaches an error text.
    auto t = NewElasticsearchTarget("1", esArgs("http://elastic:s3cret-pw@" + es.Addr(), "access"), nullptr,
                                    quickOptions());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    struct Case {
        int status;
        std::string text;
        size_t calls;  // a briefly unavailable server is asked again, 10 times
    };
    std::vector<Case> cases = {
        {500, "500 Internal Server Error", 1},
        {403, "403 Forbidden", 1},
        {503, "503 Service Unavailable", 11},
    };
    for (const auto& c : cases) {
        // The status stays set for every document call until it is changed, so the repeated
        // attempts of the 503 case all meet it: one first call and ten more make 11. The calls
        // made at construction don't touch documents and aren't affected.
        es.SetDocumentStatus(c.status);
        es.ClearCalls();
        Error err = (*t)->Save(objectEvent(event::ObjectCreatedPut, "a", "b"));
        EXPECT_EQ(err.Message(), "elasticsearch: POST " + kIndexPath + "/event answered " + c.text);
        EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
        EXPECT_EQ(es.DocumentCalls().size(), c.calls) << c.status;
    }
}

TEST(ElasticsearchTarget, QueuedEventsWaitForTheServerAndArriveInQueueOrder) {
    testutil::TempDir tmp;
    const std::string addr = "127.0.0.1:" + std::to_string(testutil::freeLoopbackPort());
    testing::ErrorLog log;
    ElasticsearchOptions opts = quickOptions();
    opts.logError = log.sink();
    auto done = std::make_shared<Signal>();
    // Down at construction: the target is made and waits.
    auto t = NewElasticsearchTarget("1", esArgs("http://" + addr, "access", tmp.path()), done, opts);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    // The queue directory's name ends in the target's id, here "1".
    const std::string dir = tmp / "vorex-elasticsearch-1";
    std::vector<std::string> names = {"one", "two", "three"};
    std::vector<event::Event> queued;
    for (const auto& n : names) queued.push_back(objectEvent(event::ObjectCreatedPut, "a", n));
    testing::saveInOrder(**t, dir, queued);
    // Each waiting event is one file in the queue directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

    // The double takes the very address the target was given, so the waiting target finds it
    // without being rebuilt.
    auto es = std::make_unique<ElasticsearchDouble>(addr);
    ASSERT_TRUE(testing::waitUntil([&] { return es->DocumentCalls().size() == 3; }));
    // The double records a call before it answers, so three recorded calls don't yet mean that the
    // last queue file is gone. This needs a wait of its own.
    ASSERT_TRUE(testing::waitUntil([&] { return fs::is_empty(dir); }));
    auto calls = es->DocumentCalls();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nlohmann::json::parse(calls[i].body)["Records"][0]["s3"]["object"]["key"], names[i]) << i;
    }

    // Stopped and started again: what was saved meanwhile follows.
    es->Stop();
    testing::saveInOrder(**t, dir, {objectEvent(event::ObjectCreatedPut, "a", "four")});
    // Start listens on the same address again, and the double keeps its indices and recorded calls
    // across the stop. The new event is therefore the fourth call, at position 3.
    ASSERT_TRUE(es->Start());
    ASSERT_TRUE(testing::waitUntil([&] { return es->DocumentCalls().size() == 4; }));
    EXPECT_EQ(nlohmann::json::parse(es->DocumentCalls()[3].body)["Records"][0]["s3"]["object"]["key"],
              "four");
    // Neither outage may reach the error log: an unreachable server is waited for, not reported.
    EXPECT_TRUE(log.all().empty()) << log.first();
    EXPECT_TRUE(es->Violations().empty()) << es->Violations().front();

    // An entry removed by hand before its turn was delivered already.
    EXPECT_FALSE((*t)->Send("00000000-0000-4000-8000-000000000000"));
    // The log sink and the queue directory belong to locals of this test, so the queue's tasks are
    // stopped before those are destroyed.
    testing::stopQueueTasks(*done, *t);
}

TEST(IndexCreationAcknowledged, ReadsOnlyATrueMember) {
    struct Case {
        std::string body;
        bool want;
    };
    // Only an object whose "acknowledged" is the JSON boolean true counts; the string "true", the
    // number 1, an array and broken or empty text don't. The last body is valid JSON that says
    // true, but 2 << 20 (2,097,152) spaces come first, and a body of that length must not be
    // accepted.
    std::vector<Case> cases = {
        {R"({"acknowledged":true,"index":"x"})", true},
        {R"({"acknowledged":false})", false},
        {R"({"acknowledged":"true"})", false},
        {R"({"acknowledged":1})", false},
        {R"([true])", false},
        {"", false},
        {"{", false},
        {std::string(2 << 20, ' ') + R"({"acknowledged":true})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(indexCreationAcknowledged(c.body), c.want) << c.body.substr(0, 40);
}

}  // namespace
}  // namespace vorex::target
