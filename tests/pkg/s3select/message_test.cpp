/*
 * Checks the binary messages of a select answer and the writer that batches, times and ends them.
 * Fixed messages are compared by size and checksum bytes, the others mostly by decoding them
 * again. The writer tests run on a manual clock: they wait until the timers are set, advance the
 * clock, then poll the answer in real time, because output can appear later than the step that
 * caused it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "pkg/s3select/message.h"
#include "select_test_util.h"

namespace vorex::s3select {
namespace {

using testing::decodeStream;
using testing::memoryAnswer;

// Reads b[from] to b[from + n - 1] with no bounds check, so callers assert the size first.
std::string hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = from; i < from + n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        out += buf;
    }
    return out;
}

TEST(SelectMessages, FixedMessagesAndTheirCRCs) {
    const auto& end = endMessage();
    ASSERT_EQ(end.size(), 56u);
    // A message starts with its total length and header length, four bytes each, so the prelude
    // checksum is at offset 8. The message checksum fills the last four bytes: 52 of 56 here, 53
    // of 57 for the continuation.
    EXPECT_EQ(hex(end, 8, 4), "C1C684D4");
    EXPECT_EQ(hex(end, 52, 4), "CF97D392");
    const auto& cont = continuationMessage();
    ASSERT_EQ(cont.size(), 57u);
    EXPECT_EQ(hex(cont, 8, 4), "8BA19DF2");
    EXPECT_EQ(hex(cont, 53, 4), "9C864A0D");
    // A full Records message takes exactly 128 KiB: 130971 payload bytes, 85 header bytes (checked
    // below) and 16 bytes of lengths and checksums make 131072.
    EXPECT_EQ(maxRecordsPayload, 130971u);

    auto stats = newStatsMessage(10, -1, 0);
    auto msgs = decodeStream(std::string(stats.begin(), stats.end()));
    ASSERT_EQ(msgs.size(), 1u);
    // Offset 4 holds the length of the header block, big-endian.
    EXPECT_EQ(testing::be32(std::string(stats.begin(), stats.end()), 4), 67u);
    EXPECT_EQ(msgs[0].headers.at(":content-type"), "text/xml");
    EXPECT_EQ(msgs[0].payload,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Stats><BytesScanned>10</BytesScanned><BytesProcessed>-1"
              "</BytesProcessed><BytesReturned>0</BytesReturned></Stats>");
    auto records = newRecordsMessage(io::AsBytes("a"));
    EXPECT_EQ(testing::be32(std::string(records.begin(), records.end()), 4), 85u);
    auto progress = newProgressMessage(1, 2, 3);
    EXPECT_EQ(testing::be32(std::string(progress.begin(), progress.end()), 4), 70u);

    auto err = newErrorMessage("InternalError", std::string(70000, 'x'));
    msgs = decodeStream(std::string(err.begin(), err.end()));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type(), "error");
    EXPECT_EQ(msgs[0].headers.at(":error-code"), "InternalError");
    // A header string carries a two-byte length, so the 70000-character message is cut to 65535.
    EXPECT_EQ(msgs[0].headers.at(":error-message").size(), 65535u);
}

// Waits (bounded) until the answer holds `n` messages besides Cont.
void waitForMessages(memoryAnswer& a, size_t n) {
    // Polls for about ten seconds at least and then returns without failing, so callers must
    // assert on the answer themselves.
    for (int i = 0; i < 2000; ++i) {
        auto s = testing::summarize(a.text());
        if (s.all.size() - std::count_if(s.all.begin(), s.all.end(), [](auto& m) { return m.type() == "Cont"; }) >= n) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The clock comes before timings, which takes its address. Tests declare the fixture before the
// writer, so the writer is destroyed first and its clock and answer outlive it.
struct writerFixture {
    ManualClock clock;
    memoryAnswer answer;
    messageTimings timings{&clock};
};

TEST(SelectMessageWriter, BatchesRecordsAndEndsWithStats) {
    writerFixture f;
    messageWriter w(f.answer, nullptr, f.timings);
    std::string big(200000, 'r');
    ASSERT_FALSE(w.SendRecord(io::AsBytes(big)));
    // The first batch is full at once; the rest waits for the flush tick.
    waitForMessages(f.answer, 1);
    auto msgs = testing::summarize(f.answer.text());
    ASSERT_EQ(msgs.all.size(), 1u);
    EXPECT_EQ(msgs.all[0].payload.size(), 130971u);
    // Advancing before the timers are set would lose the tick. Two are expected without a progress
    // callback, three with one.
    f.clock.WaitForTimers(2);
    f.clock.Advance(std::chrono::milliseconds(500));
    waitForMessages(f.answer, 2);
    msgs = testing::summarize(f.answer.text());
    ASSERT_EQ(msgs.all.size(), 2u);
    // What is left of the first record: 200000 - 130971 = 69029.
    EXPECT_EQ(msgs.all[1].payload.size(), 69029u);
    ASSERT_FALSE(w.SendRecord(io::AsBytes("tail\n")));
    // The clock does not move again, so Finish itself has to send the waiting five bytes. They
    // also count in BytesReturned: 200000 + 5.
    ASSERT_FALSE(w.Finish(7, 8));
    msgs = testing::summarize(f.answer.text());
    EXPECT_EQ(msgs.records, big + "tail\n");
    EXPECT_EQ(msgs.events, (std::vector<std::string>{"Stats", "End"}));
    // Stats is the last message but one, just before End.
    EXPECT_NE(msgs.all.end()[-2].payload.find("<BytesReturned>200005</BytesReturned>"), std::string::npos);
    EXPECT_EQ(w.SendRecord(io::AsBytes("late")), errMessageWriterDone);
    EXPECT_EQ(w.Finish(0, 0), errMessageWriterDone);
}

TEST(SelectMessageWriter, KeepAliveAndProgressTicks) {
    writerFixture f;
    int calls = 0;
    messageWriter w(f.answer, [&] { return std::make_pair(int64_t(++calls), int64_t(2)); }, f.timings);
    f.clock.WaitForTimers(3);
    // One second short of the progress tick, so the callback must not have run by the time Finish
    // returns.
    f.clock.Advance(std::chrono::seconds(59));
    ASSERT_FALSE(w.Finish(1, 1));
    auto msgs = testing::summarize(f.answer.text());
    EXPECT_EQ(msgs.events, (std::vector<std::string>{"Stats", "End"}));
    EXPECT_EQ(calls, 0);

    writerFixture g;
    messageWriter w2(g.answer, [&] { return std::make_pair(int64_t(5), int64_t(6)); }, g.timings);
    g.clock.WaitForTimers(3);
    g.clock.Advance(std::chrono::seconds(60));
    waitForMessages(g.answer, 1);
    ASSERT_FALSE(w2.Finish(5, 6));
    auto all = testing::decodeStream(g.answer.text());
    int conts = 0;
    for (const auto& m : all) conts += m.type() == "Cont";
    // Just a lower bound is set on keep-alives, and the events list compared below leaves them
    // out.
    EXPECT_GE(conts, 1);
    msgs = testing::summarize(g.answer.text());
    ASSERT_EQ(msgs.events, (std::vector<std::string>{"Progress", "Stats", "End"}));
    auto progress = std::find_if(msgs.all.begin(), msgs.all.end(), [](auto& m) { return m.type() == "Progress"; });
    ASSERT_NE(progress, msgs.all.end());
    EXPECT_NE(progress->payload.find("<Progress><BytesScanned>5</BytesScanned><BytesProcessed>6</BytesProcessed>"),
              std::string::npos);
}

TEST(SelectMessageWriter, ErrorAfterRecordsAndAGoneClient) {
    writerFixture f;
    messageWriter w(f.answer, nullptr, f.timings);
    ASSERT_FALSE(w.SendRecord(io::AsBytes("one\n")));
    // The waiting record goes out before the error, and no Stats or End follows.
    ASSERT_FALSE(w.FinishWithError("InternalError", "broken"));
    auto msgs = testing::summarize(f.answer.text());
    EXPECT_EQ(msgs.records, "one\n");
    EXPECT_EQ(msgs.events, std::vector<std::string>{"error"});
    EXPECT_EQ(msgs.all.back().headers.at(":error-message"), "broken");

    writerFixture g;
    g.answer.failAfter = 0;
    messageWriter gone(g.answer, nullptr, g.timings);
    std::string big(maxRecordsPayload, 'x');
    // The full batch fails to write: the writer ends and says so from then on.
    (void)gone.SendRecord(io::AsBytes(big));
    // A failed write finishes the writer for good, so even the first call to Finish is refused.
    EXPECT_EQ(gone.Finish(0, 0), errMessageWriterDone);
    EXPECT_EQ(g.answer.text(), "");
}

}  // namespace
}  // namespace vorex::s3select
