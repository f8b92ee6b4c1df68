/*
 * Checks that double quotes are stripped from entity tags, whether paired, doubled or on one side
 * only. The W/ case shows that a quote inside the text goes too, while multipart suffixes such as
 * -2 stay.
 */
#include "cmd/util/etag.h"

#include <gtest/gtest.h>

#include <string>

namespace vorex {
namespace {

TEST(ETagQuotes, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"\"d41d8cd98f00b204e9800998ecf8427e\"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
        {"", ""},
        {"\"\"", ""},
        {"\"\"abc\"\"", "abc"},
        {"\"abc", "abc"},
        {"abc\"", "abc"},
        {"W/\"abc\"", "W/abc"},  // a weak prefix stays
        {"\"5d41402abc4b2a76b9719d911017c592-2\"", "5d41402abc4b2a76b9719d911017c592-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimETagQuotes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorex
