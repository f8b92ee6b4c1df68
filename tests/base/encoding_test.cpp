/*
 * Checks the hex and Base64 encoders and decoders against known texts, by round trips and with
 * malformed input. The four Base64 variants sit in one table of function pointers, so the same
 * vectors and round trips run through each encoder and its matching decoder. Failed decodes are
 * checked down to the message, including the offset it reports.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorex {
namespace {

// Copies text into a byte vector, the form in which decoders return their results, so the two can
// be compared directly.
std::vector<uint8_t> toBytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Hex, EncodeDecode) {
    EXPECT_EQ(HexEncode(std::string_view("")), "");
    EXPECT_EQ(HexEncode(std::string_view("foobar")), "666f6f626172");  // RFC 4648 base16
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::string hex = HexEncode(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    auto back = HexDecode(hex);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all);

    // The decoder takes upper and lower case, even mixed in one text, although the encoder writes
    // lower case.
    auto upper = HexDecode("DEADbeef0A");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(*upper, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x0a}));
    auto empty = HexDecode("");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(Hex, DecodeErrors) {
    // Covers odd lengths, characters outside the hex digits, surrounding spaces, a 0x prefix and a
    // sign; none of them is skipped or tolerated.
    for (const char* bad : {"a", "abc", "zz", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
        auto r = HexDecode(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    EXPECT_EQ(HexDecode("abc").err().Message(), "hex: odd length text");
    // The offset counts characters of the text, not decoded bytes: the x is at index 2, inside the
    // second byte.
    EXPECT_EQ(HexDecode("00x0").err().Message(), "hex: invalid character at offset 2");
}

// One Base64 flavour: an encoder, the decoder that must accept its output, and whether that output
// carries = padding.
struct Variant {
    const char* name;
    std::string (*encode)(std::span<const uint8_t>);
    Result<std::vector<uint8_t>> (*decode)(std::string_view);
    bool padded;
    bool url;
};

const Variant kVariants[] = {
    {"std", Base64Encode, Base64Decode, true, false},
    {"raw", Base64RawEncode, Base64RawDecode, false, false},
    {"url", Base64URLEncode, Base64URLDecode, true, true},
    {"rawurl", Base64RawURLEncode, Base64RawURLDecode, false, true},
};

// RFC 4648 section 10, in each variant (the alphabets agree on these).
TEST(Base64, RFC4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : kVariants) {
        for (const auto& [plain, coded] : vectors) {
            std::string want = coded;
            // Drops the trailing = signs for unpadded variants: in "Zg==" the last other character
            // is at index 1, so erasing from 2 leaves "Zg". For an empty text the search gives
            // npos, and npos + 1 wraps to 0, which erases nothing.
            if (!v.padded) want.erase(want.find_last_not_of('=') + 1);
            EXPECT_EQ(v.encode(toBytes(plain)), want) << v.name << " " << plain;
            // For the 4 bytes of "foob" the length is 8 with padding and 6 without.
            EXPECT_EQ(want.size(), Base64EncodedLen(std::string_view(plain).size(), v.padded));
            auto back = v.decode(want);
            ASSERT_TRUE(back.ok()) << v.name << " " << want << ": " << back.err().Message();
            EXPECT_EQ(*back, toBytes(plain));
        }
    }
    EXPECT_EQ(Base64Encode(std::string_view("foob")), "Zm9vYg==");
}

TEST(Base64, AlphabetsDifferOnlyInTwoCharacters) {
    // These 24 bits split into the 6-bit groups 62, 63, 63, 62, so the result uses nothing but the
    // two characters on which the alphabets differ.
    const std::vector<uint8_t> b = {0xfb, 0xff, 0xfe};
    EXPECT_EQ(Base64Encode(b), "+//+");
    EXPECT_EQ(Base64URLEncode(b), "-__-");
    EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(Base64RawURLEncode(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
    EXPECT_FALSE(Base64Decode("-__-").ok());
    EXPECT_FALSE(Base64URLDecode("+//+").ok());
}

TEST(Base64, RoundTripAllLengthsAndBytes) {
    std::vector<uint8_t> data;
    // 37 is odd, so the sequence runs through all 256 byte values before repeating; 300 entries
    // therefore contain each one.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<uint8_t>(i * 37 + 11));
    for (const auto& v : kVariants) {
        // Lengths 0 to 40 pass through every remainder modulo 3 many times, and so through each
        // form of the last group.
        for (size_t n = 0; n <= 40; ++n) {
            std::span<const uint8_t> part(data.data(), n);
            auto back = v.decode(v.encode(part));
            ASSERT_TRUE(back.ok()) << v.name << " " << n;
            EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()))
                << v.name << " " << n;
        }
        auto back = v.decode(v.encode(data));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, data);
    }
}

TEST(Base64, DecodeErrors) {
    struct Case {
        const char* variant;
        std::string in;
        // Position expected in the message. For a text of bad length it is the length rounded down
        // to a multiple of four: "Zm 9v" has 5 characters and reports 4 although the space is at
        // 2, so length is judged before characters. Otherwise it is the index of the first
        // offending character, as in "Z===", where the second character may not be padding.
        size_t offset;
    } cases[] = {
        {"std", "Zg=", 0},                           // not a multiple of four
        {"std", "Zg", 0},                            // padding missing
        {"std", "Zm9vY", 4},                         // dangling character
        {"std", "Z===", 1},                          // too much padding
        {"std", "Zg===", 4},                         // length
        {"std", "====", 0},                          // padding only
        {"std", "Zg==Zg==", 2},                      // padding before the end
        {"std", "Zm9v\n", 4},                        // white space is not skipped
        {"std", "Zm 9v", 4},                         // length
        {"std", "Zm9 ", 3},                          // space
        {"std", "Zm9v\x80", 4},                      // length
        {"std", "Zm9\x80", 3},                       // non-ASCII byte
        {"raw", "Zg==", 2},                          // padding not allowed
        {"raw", "Z", 0},                             // one character cannot hold a byte
        {"raw", "Zm9vY", 4},    {"url", "+/8=", 0},  // standard alphabet
        {"rawurl", "-_8=", 3},
    };
    for (const auto& c : cases) {
        const Variant* v = nullptr;
        for (const auto& k : kVariants) {
            // Comparing through string_view matches the text; comparing the two char pointers
            // would match addresses.
            if (std::string_view(k.name) == c.variant) v = &k;
        }
        ASSERT_NE(v, nullptr);
        auto r = v->decode(c.in);
        ASSERT_FALSE(r.ok()) << c.variant << " " << c.in;
        EXPECT_EQ(r.err().Message(), "base64: illegal data at input byte " + std::to_string(c.offset))
            << c.variant << " " << c.in;
    }
}

TEST(Base64, UnusedTrailingBitsAreIgnored) {
    // "Zh==" carries the same byte as "Zg==" with non-zero spare bits.
    auto r = Base64Decode("Zh==");
    // g is 32 (100000) and h is 33 (100001). Only the top two bits of the second character belong
    // to the byte, so both texts decode to "f".
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, toBytes("f"));
}

}  // namespace
}  // namespace vorex
