#include "cmd/config/cache_config.h"

#include <gtest/gtest.h>

#include "pkg/quick/encoding.h"

namespace vorex {
namespace {

TEST(CacheConfig, DrivesExpandInOrderAndMustBeAbsolute) {
    auto d = parseCacheDrives({"/data/cache", "/mnt/cache{1...4}"});
    ASSERT_TRUE(d.ok()) << d.err().Message();
    EXPECT_EQ(*d, (std::vector<std::string>{"/data/cache", "/mnt/cache1", "/mnt/cache2", "/mnt/cache3",
                                            "/mnt/cache4"}));
    EXPECT_TRUE(parseCacheDrives({})->empty());
    EXPECT_EQ(parseCacheDrives({"cache1"}).err().Message(), "cache dir should be absolute path: cache1");
    EXPECT_EQ(parseCacheDrives({"cache{1...2}"}).err().Message(), "cache dir should be absolute path: cache1");
    EXPECT_TRUE(parseCacheDrives({"/c{1...}"}).err());
}

TEST(CacheConfig, Excludes) {
    auto e = parseCacheExcludes({"*.pdf", "bucket/*"});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, (std::vector<std::string>{"*.pdf", "bucket/*"}));
    EXPECT_EQ(parseCacheExcludes({""}).err().Message(), "cache exclude path () cannot be empty");
    EXPECT_EQ(parseCacheExcludes({"/tmp/*"}).err().Message(),
              "cache exclude pattern (/tmp/*) cannot start with / as prefix");
}

TEST(CacheConfig, SectionIsCheckedWhenRead) {
    struct Case {
        std::string doc;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"expiry": 0, "maxuse": 0, "drives": [], "exclude": []})", ""},
        {R"({"expiry": -1})", "config expiry value should not be negative"},
        {R"({"maxuse": -5})", "config max use value should not be null or negative"},
        {R"({"drives": ["/a{1...2}"]})", ""},
        {R"({"exclude": [""]})", "cache exclude path () cannot be empty"},
    };
    for (const auto& c : cases) {
        CacheConfig cfg;
        EXPECT_EQ(quick::jsonEncoding().Unmarshal(c.doc, quick::RecordRef(cfg)).Message(), c.want) << c.doc;
    }
    CacheConfig cfg;
    ASSERT_FALSE(quick::jsonEncoding().Unmarshal(R"({"drives": ["/a{1...2}"]})", quick::RecordRef(cfg)));
    EXPECT_EQ(cfg.Drives, std::vector<std::string>{"/a{1...2}"}) << "kept as written";
}

}  // namespace
}  // namespace vorex
