// Memory samples: the statm reader, the running average and the JSON form.
#include "pkg/mem/mem.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorex::mem {
namespace {

TEST(parseStatm, ResidentPagesTimesPageSize) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t want;
    };
    const std::vector<Case> cases = {
        {"1000 250 30 1 0 100 0\n", true, 250 * 4096},
        {"  7   3 ", true, 3 * 4096},
        {"1000", false, 0},
        {"1000 x5", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        Result<uint64_t> r = parseStatm(c.text, 4096);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok && r.ok()) {
            EXPECT_EQ(*r, c.want);
        }
    }
}

TEST(GetUsage, ReadsThisProcess) {
    Usage u = GetUsage();
    EXPECT_TRUE(u.Error.empty()) << u.Error;
    EXPECT_GT(u.Mem, 0u);
}

TEST(HistoricUsage, RunningAverage) {
    HistoricUsage h;
    h.Fold(Usage{100, ""});
    EXPECT_EQ(h.Get().Mem, 100u);
    h.Fold(Usage{200, ""});
    h.Fold(Usage{600, ""});
    EXPECT_EQ(h.Get().Mem, 300u);
}

TEST(Usage, JSON) {
    EXPECT_EQ(nlohmann::ordered_json(Usage{5, ""}).dump(), R"({"mem":5})");
    EXPECT_EQ(nlohmann::ordered_json(Usage{5, "e"}).dump(), R"({"mem":5,"error":"e"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"mem":9})").get<Usage>(), (Usage{9, ""}));
}

}  // namespace
}  // namespace vorex::mem
