/*
 * Checks the tag list a request carries and how the logger finds it. Tags go into a ReqInfo by
 * appending or by setting, the ReqInfo is attached to a Context, and lookups walk from a context
 * to its ancestors. One test follows tags on into a logged entry, and the last one appends from
 * several tasks at once.
 */
#include "cmd/logger/reqinfo.h"

#include <gtest/gtest.h>

#include "base/sync.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex::logger {
namespace {

TEST(ReqInfo, AppendTagsKeepsRepeatsInOrder) {
    auto info = NewReqInfo({}, {{"a", "1"}});
    info->AppendTags("disk", "/d1").AppendTags("disk", "/d2");
    EXPECT_EQ(info->GetTags(), (std::vector<KeyVal>{{"a", "1"}, {"disk", "/d1"}, {"disk", "/d2"}}));

    LoggerTestPeer::Scope scope;
    auto target = std::make_shared<CaptureTarget>();
    AddTarget(target);
    LogIf(SetReqInfo(Context(), info), Error::New("e"));
    auto entries = target->LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    // The list keeps both "disk" tags, but the trace holds a map, so one value per key survives:
    // the later "/d2".
    EXPECT_EQ(entries[0].Trace->Variables, (std::map<std::string, std::string>{{"a", "1"}, {"disk", "/d2"}}));
}

TEST(ReqInfo, SetTagsReplacesTheFirstTagOfTheKey) {
    auto info = NewReqInfo({});
    info->SetTags("peerAddress", "10.0.0.1:9000");
    info->SetTags("peerAddress", "10.0.0.2:9000");
    EXPECT_EQ(info->GetTags(), (std::vector<KeyVal>{{"peerAddress", "10.0.0.2:9000"}}));

    // With two "k" tags present, setting "k" changes the first in place and leaves the second,
    // giving 3 then 2.
    info->AppendTags("k", "1").AppendTags("k", "2").SetTags("k", "3");
    EXPECT_EQ(info->GetTags(),
              (std::vector<KeyVal>{{"peerAddress", "10.0.0.2:9000"}, {"k", "3"}, {"k", "2"}}));
}

TEST(ReqInfo, GetTagsIsACopy) {
    auto info = NewReqInfo({});
    info->AppendTags("a", "1");
    auto tags = info->GetTags();
    info->AppendTags("b", "2");
    EXPECT_EQ(tags.size(), 1u);
}

TEST(ReqInfo, ContextWithoutReqInfoGivesAFreshDetachedOne) {
    Context ctx;
    auto first = GetReqInfo(ctx);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->API.empty());
    first->AppendTags("x", "y");
    // The second lookup builds another object, so the tag added to `first` is not seen here.
    EXPECT_TRUE(GetReqInfo(ctx)->GetTags().empty());
}

TEST(ReqInfo, TheNearestReqInfoWinsAndIsShared) {
    auto outer = NewReqInfo({.API = "outer"});
    auto inner = NewReqInfo({.API = "inner"});
    Context a = SetReqInfo(Context(), outer);
    auto [b, cancel] = WithCancel(a);
    Context c = SetReqInfo(b, inner);
    EXPECT_EQ(GetReqInfo(b), outer);  // found through an ancestor
    EXPECT_EQ(GetReqInfo(c), inner);
    GetReqInfo(b)->AppendTags("seen", "yes");
    EXPECT_EQ(outer->GetTags().size(), 1u);
    cancel();
}

TEST(ReqInfo, TagsFromManyTasksAreAllKept) {
    auto info = NewReqInfo({});
    WaitGroup wg;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop changes it; `info` may go by reference since
        // Wait returns before it leaves scope. 8 tasks of 100 appends give 800.
        wg.Go([&info, t] {
            for (int i = 0; i < 100; ++i) {
                info->AppendTags("disk" + std::to_string(t), std::to_string(i));
                (void)info->GetTags();
            }
        });
    }
    wg.Wait();
    EXPECT_EQ(info->GetTags().size(), 800u);
}

}  // namespace
}  // namespace vorex::logger
