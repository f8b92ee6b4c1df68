/*
 * Pins the exact text produced by S3 name escaping: a space becomes "+", "/" and "*" stay, and
 * "~", reserved signs and bytes outside printable ASCII become upper-case %XX. The wrapper applies
 * it only for the type "url", in upper or lower case.
 */
#include "cmd/api/api_utils.h"

#include <gtest/gtest.h>

namespace vorex {
namespace {

TEST(S3EncodeName, URLEncoding) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"a b~c/d*e", "a+b%7Ec/d*e"},
        {"Plain-Name_1.txt", "Plain-Name_1.txt"},
        {"", ""},
        {"100%", "100%25"},
        {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {"\x01\x7f\xff", "%01%7F%FF"},
        {"dir/sub dir/", "dir/sub+dir/"},
    };
    for (const auto& c : cases) EXPECT_EQ(s3URLEncode(c.in), c.want) << c.in;
    // The explicit length keeps the zero byte, where a plain C string would end after "a".
    EXPECT_EQ(s3URLEncode(std::string_view("a\0b", 3)), "a%00b");
}

TEST(S3EncodeName, OnlyTheURLTypeEncodes) {
    EXPECT_EQ(s3EncodeName("a b", "url"), "a+b");
    EXPECT_EQ(s3EncodeName("a b", "URL"), "a+b");
    EXPECT_EQ(s3EncodeName("a b", "Url"), "a+b");
    EXPECT_EQ(s3EncodeName("a b", ""), "a b");
    EXPECT_EQ(s3EncodeName("a b", "base64"), "a b");
}

}  // namespace
}  // namespace vorex
