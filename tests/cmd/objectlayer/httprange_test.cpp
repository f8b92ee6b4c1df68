/*
 * Checks how a byte-range request becomes an offset and a length within an object. One group of
 * tests builds range specs by hand and resolves them against a size, another parses header texts,
 * and a last one chains both steps as a request would. Parsing sees only the text, so it refuses
 * malformed or reversed ranges, while a start beyond the object can be refused only once the size
 * is known. Resolving goes through a free function for offset and length and another for length
 * alone, and the tables hold the two to the same answer.
 */
#include "cmd/objectlayer/httprange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorex {
namespace {

// Each row is resolved against a size. The end is inclusive and cut to the last byte, so 5-100 of
// 10 covers bytes 5 to 9 and gives offset 5, length 5. A suffix longer than the object takes all
// of it: the last 5 of 3 bytes gives offset 0, length 3. A suffix of an empty object is an empty
// success, while a start of 0 on that same object is an error.
TEST(HTTPRangeSpec, Lengths) {
    struct Case {
        const char* name;
        // A suffix spec holds its count as a negative Start with End at -1, so {true, -3, -1}
        // means the last 3 bytes. Without the suffix flag, an End of -1 means up to the end of the
        // object. An empty optional stands for a request without a range.
        std::optional<HTTPRangeSpec> rs;
        int64_t size;
        int64_t wantOffset;
        int64_t wantLength;
        std::string wantErr;  // "" for none
    };
    const std::string invalid = "Invalid range";
    const Case cases[] = {
        {"bytes=0-0 of 10", HTTPRangeSpec{false, 0, 0}, 10, 0, 1, ""},
        {"bytes=5-100 of 10", HTTPRangeSpec{false, 5, 100}, 10, 5, 5, ""},
        {"bytes=9- of 10", HTTPRangeSpec{false, 9, -1}, 10, 9, 1, ""},
        {"bytes=2-5 of 10", HTTPRangeSpec{false, 2, 5}, 10, 2, 4, ""},
        {"bytes=-5 of 3", HTTPRangeSpec{true, -5, -1}, 3, 0, 3, ""},
        {"bytes=-3 of 10", HTTPRangeSpec{true, -3, -1}, 10, 7, 3, ""},
        {"suffix of an empty object", HTTPRangeSpec{true, -3, -1}, 0, 0, 0, ""},
        {"bytes=10- of 10", HTTPRangeSpec{false, 10, -1}, 10, 0, 0, invalid},
        {"bytes=0- of 0", HTTPRangeSpec{false, 0, -1}, 0, 0, 0, invalid},
        {"bytes=0-0 of 0", HTTPRangeSpec{false, 0, 0}, 0, 0, 0, invalid},
        {"end below -1", HTTPRangeSpec{false, 0, -2}, 10, 0, 0, "Unexpected range specification case"},
        {"negative size", HTTPRangeSpec{false, 0, 1}, -1, 0, 0, "Resource size cannot be negative"},
        {"no range", std::nullopt, 10, 0, 10, ""},
        {"no range, empty object", std::nullopt, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The functions take a pointer, with null for no range. The pointer goes into the table
        // row itself, which outlives the loop body.
        const HTTPRangeSpec* rs = c.rs ? &*c.rs : nullptr;
        OffsetLength ol = GetOffsetLength(rs, c.size);
        auto length = GetLength(rs, c.size);
        if (c.wantErr.empty()) {
            EXPECT_FALSE(ol.err) << ol.err.Message();
            EXPECT_EQ(ol.offset, c.wantOffset);
            EXPECT_EQ(ol.length, c.wantLength);
            // The assertion has to come before the dereference below, which needs a value. A
            // failure here leaves the whole test, so later rows don't run.
            ASSERT_TRUE(length.ok());
            EXPECT_EQ(*length, c.wantLength);
        } else {
            EXPECT_EQ(ol.err.Message(), c.wantErr);
            // A failed resolve must leave both numbers at 0, so no half-computed range comes back
            // next to the error.
            EXPECT_EQ(ol.offset, 0);
            EXPECT_EQ(ol.length, 0);
            ASSERT_FALSE(length.ok());
            EXPECT_EQ(length.err().Message(), c.wantErr);
        }
        // The member form needs a spec to be called on, so rows without a range skip it. Only
        // success or failure is compared here, not the length.
        if (rs) {
            auto member = rs->GetLength(c.size);
            EXPECT_EQ(member.ok(), length.ok());
        }
    }
}

TEST(HTTPRangeSpec, InvalidRangeIsTheFixedValue) {
    HTTPRangeSpec rs{false, 10, -1};
    // A size of 10 has last position 9, so a start of 10 is just past the end. The error is
    // compared with the shared value and not just by its text, because callers can tell it apart
    // that way.
    EXPECT_EQ(rs.GetLength(10).err(), errInvalidRange);
    EXPECT_EQ(GetOffsetLength(&rs, 5).err, errInvalidRange);
}

TEST(HTTPRangeSpec, AbsentSpec) {
    // Without a range the negative size fails the length but not the offsets.
    EXPECT_EQ(GetLength(nullptr, -1).err().Message(), "Resource size cannot be negative");
    OffsetLength ol = GetOffsetLength(nullptr, -1);
    EXPECT_FALSE(ol.err);
    EXPECT_EQ(ol.offset, 0);
    // With no range the size is handed through as the length, even when it is -1.
    EXPECT_EQ(ol.length, -1);
}

TEST(HTTPRangeSpec, HugeSuffixDoesNotOverflow) {
    // INT64_MIN has no positive counterpart in 64 bits, so turning this Start into a count by
    // negating it would overflow. The expected result is the same as for any suffix longer than
    // the object: all 100 bytes from offset 0.
    HTTPRangeSpec rs{true, INT64_MIN, -1};
    OffsetLength ol = GetOffsetLength(&rs, 100);
    EXPECT_FALSE(ol.err);
    EXPECT_EQ(ol.offset, 0);
    EXPECT_EQ(ol.length, 100);
}

TEST(HTTPRangeSpec, ParseHeader) {
    struct Case {
        const char* header;
        // Empty when the header must be refused; the row then gives the exact error text.
        std::optional<HTTPRangeSpec> want;
        std::string wantErr;  // "" when `want` is set
    };
    const std::string invalid = "Invalid range";
    const Case cases[] = {
        {"bytes=0-0", HTTPRangeSpec{false, 0, 0}, ""},
        {"bytes=5-100", HTTPRangeSpec{false, 5, 100}, ""},
        {"bytes=9-", HTTPRangeSpec{false, 9, -1}, ""},
        {"bytes=-3", HTTPRangeSpec{true, -3, -1}, ""},
        {"bytes=007-8", HTTPRangeSpec{false, 7, 8}, ""},
        {"bytes=-9223372036854775807", HTTPRangeSpec{true, -9223372036854775807, -1}, ""},
        {"bytes=-0", std::nullopt, invalid},
        {"bytes=3-1", std::nullopt, invalid},
        {"bytes=1--0", std::nullopt, invalid},
        {"bytes=-", std::nullopt, "'bytes=-' does not have valid range value"},
        {"bytes=5", std::nullopt, "'bytes=5' does not have a valid range value"},
        {"bytes=", std::nullopt, "'bytes=' does not have a valid range value"},
        {"bytes=+1-2", std::nullopt, "Byte position ('+1') must not have a sign"},
        {"bytes=1-+2", std::nullopt, "Byte position ('+2') must not have a sign"},
        {"bytes=1--2", std::nullopt, "Last byte position is negative ('-2')"},
        {"bytes=--5", std::nullopt, "Last byte position is negative ('-5')"},
        {"Bytes=0-1", std::nullopt, "'Bytes=0-1' does not start with 'bytes='"},
        {"", std::nullopt, "'' does not start with 'bytes='"},
        {"bytes=0-1,4-5", std::nullopt, "'bytes=0-1,4-5' does not have a valid last byte position value"},
        {"bytes= 0-1", std::nullopt, "'bytes= 0-1' does not have a valid first byte position value"},
        {"bytes=0-1 ", std::nullopt, "'bytes=0-1 ' does not have a valid last byte position value"},
        {"bytes=x-1", std::nullopt, "'bytes=x-1' does not have a valid first byte position value"},
        {"bytes=99999999999999999999-", std::nullopt,
         "'bytes=99999999999999999999-' does not have a valid first byte position value"},
        {"bytes=0--9999999999999999999", std::nullopt,
         "'bytes=0--9999999999999999999' does not have a valid last byte position value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto rs = parseRequestRangeSpec(c.header);
        if (c.want) {
            // Guards the member accesses below, which need a parsed spec, and prints the parser's
            // message if there is none.
            ASSERT_TRUE(rs.ok()) << rs.err().Message();
            EXPECT_EQ(rs->IsSuffixLength, c.want->IsSuffixLength);
            EXPECT_EQ(rs->Start, c.want->Start);
            EXPECT_EQ(rs->End, c.want->End);
        } else {
            ASSERT_FALSE(rs.ok());
            EXPECT_EQ(rs.err().Message(), c.wantErr);
        }
    }
    // The unsatisfiable ranges are the fixed value that maps to InvalidRange.
    EXPECT_EQ(parseRequestRangeSpec("bytes=-0").err(), errInvalidRange);
    // The table compares only texts, so these two lines check the error value as well. A last byte
    // before the first and a suffix of zero bytes are both well-formed numbers that can't select
    // anything.
    EXPECT_EQ(parseRequestRangeSpec("bytes=3-1").err(), errInvalidRange);
}

TEST(HTTPRangeSpec, ParsedThenResolved) {
    struct Case {
        const char* header;
        int64_t size;
        int64_t wantOffset, wantLength;
        bool wantInvalid;
    } cases[] = {
        {"bytes=0-0", 10, 0, 1, false},   {"bytes=5-100", 10, 5, 5, false}, {"bytes=9-", 10, 9, 1, false},
        {"bytes=-5", 3, 0, 3, false},     {"bytes=-3", 10, 7, 3, false},    {"bytes=-3", 0, 0, 0, false},
        {"bytes=10-", 10, 0, 0, true},    {"bytes=0-", 0, 0, 0, true},      {"bytes=0-0", 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
        auto rs = parseRequestRangeSpec(c.header);
        // Even the rows that end as invalid must parse: "bytes=10-" is a proper header and fails
        // only against a size of 10.
        ASSERT_TRUE(rs.ok());
        OffsetLength ol = GetOffsetLength(&*rs, c.size);
        if (c.wantInvalid) {
            EXPECT_EQ(ol.err, errInvalidRange);
            // The expected offset and length of an invalid row are fillers and are not compared.
            continue;
        }
        EXPECT_FALSE(ol.err);
        EXPECT_EQ(ol.offset, c.wantOffset);
        EXPECT_EQ(ol.length, c.wantLength);
    }
}

}  // namespace
}  // namespace vorex
