// Memory samples: the statm reader, the running average and the JSON form.
#include "pkg/mem/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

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

// The resident size as /proc/self/status reports it (VmRSS, in KiB).
uint64_t procResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(GetUsage, AgreesWithTheKernelsAccounting) {
    const uint64_t before = procResidentBytes();
    Usage u = GetUsage();
    const uint64_t after = procResidentBytes();
    EXPECT_TRUE(u.Error.empty()) << u.Error;
    ASSERT_GT(before, 0u);
    // Other tests' threads may touch memory in between: a few MiB of slack.
    const uint64_t slack = 8 << 20;
    EXPECT_GE(u.Mem + slack, std::min(before, after));
    EXPECT_LE(u.Mem, std::max(before, after) + slack);
}

TEST(HistoricUsage, RunningAverage) {
    HistoricUsage h;
    h.Fold(Usage{100, ""});
    EXPECT_EQ(h.Get().Mem, 100u);
    h.Fold(Usage{200, ""});
    h.Fold(Usage{600, ""});
    EXPECT_EQ(h.Get().Mem, 300u);

    // Integer arithmetic at every step: 1, then (1 + 2) / 2 = 1, then
    // (2 * 1 + 6) / 3 = 2, where the exact mean would be 3.
    HistoricUsage i;
    i.Fold(Usage{1, ""});
    i.Fold(Usage{2, ""});
    EXPECT_EQ(i.Get().Mem, 1u);
    i.Fold(Usage{6, ""});
    EXPECT_EQ(i.Get().Mem, 2u);
}

TEST(Usage, JSON) {
    EXPECT_EQ(nlohmann::ordered_json(Usage{5, ""}).dump(), R"({"mem":5})");
    EXPECT_EQ(nlohmann::ordered_json(Usage{5, "e"}).dump(), R"({"mem":5,"error":"e"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"mem":9})").get<Usage>(), (Usage{9, ""}));
}

}  // namespace
}  // namespace vorex::mem
