#include "cmd/config/compression.h"

#include <gtest/gtest.h>

#include <map>

namespace vorex {
namespace {

auto envOf(std::map<std::string, std::string> m) {
    return [m = std::move(m)](std::string_view k) -> std::optional<std::string> {
        auto it = m.find(std::string(k));
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
}

TEST(CompressionConfig, DefaultsAndEnvironment) {
    CompressionConfig def;
    EXPECT_FALSE(def.compressionEnabled);
    EXPECT_EQ(def.compressExtensions, (std::vector<std::string>{".txt", ".log", ".csv", ".json"}));
    EXPECT_EQ(def.compressMimeTypes,
              (std::vector<std::string>{"text/csv", "text/plain", "application/json"}));

    auto unset = lookupCompressionConfig(def, envOf({}));
    ASSERT_TRUE(unset.ok());
    EXPECT_FALSE(unset->compressionEnabled);
    EXPECT_EQ(unset->compressExtensions, def.compressExtensions);

    auto set = lookupCompressionConfig(def, envOf({{"VOREX_COMPRESS", "on"},
                                                   {"VOREX_COMPRESS_EXTENSIONS", ".pdf, .md,,"},
                                                   {"VOREX_COMPRESS_MIMETYPES", ""}}));
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(set->compressionEnabled);
    EXPECT_EQ(set->compressExtensions, (std::vector<std::string>{".pdf", ".md"}));
    EXPECT_TRUE(set->compressMimeTypes.empty());

    for (const char* v : {"off", "false", "0"}) {
        CompressionConfig enabled;
        enabled.compressionEnabled = true;
        auto r = lookupCompressionConfig(enabled, envOf({{"VOREX_COMPRESS", v}}));
        ASSERT_TRUE(r.ok()) << v;
        EXPECT_FALSE(r->compressionEnabled) << v;
    }
    auto bad = lookupCompressionConfig(def, envOf({{"VOREX_COMPRESS", "maybe"}}));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.err().Message().find("VOREX_COMPRESS"), std::string::npos);
}

TEST(CompressionConfig, GlobalSnapshotSwapsWhole) {
    auto before = globalCompressionConfig();
    CompressionConfig c;
    c.compressionEnabled = true;
    c.compressExtensions = {".x"};
    setGlobalCompressionConfig(c);
    auto now = globalCompressionConfig();
    EXPECT_TRUE(now->compressionEnabled);
    EXPECT_EQ(now->compressExtensions, (std::vector<std::string>{".x"}));
    EXPECT_FALSE(before->compressionEnabled);  // an old snapshot never changes under its reader
    setGlobalCompressionConfig(*before);
}

}  // namespace
}  // namespace vorex
