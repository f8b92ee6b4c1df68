/*
 * Checks the hashers behind the common Hasher interface, the HMAC built on top of them and the
 * one-shot digest helpers. Factories are passed as plain function pointers, so one loop can put
 * several algorithms through the same steps. Expected values come from published vectors, from
 * OpenSSL's own HMAC, or from hashing the same message in a single write. Much of the work goes
 * into state: Sum must leave a hasher usable, Clone must split it off, and Reset must return it to
 * its start.
 */
#include "base/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace vorex {
namespace {

using Factory = std::unique_ptr<Hasher> (*)();

// Takes the hasher as const, so reading a digest does not end the stream; tests call this in the
// middle of a message and more than once.
std::string hexOf(const Hasher& h) {
    return HexEncode(h.Sum());
}

// Digest of a message written in one piece to a fresh hasher. The streaming tests use it as their
// reference.
std::string hexSum(Factory f, std::string_view msg) {
    auto h = f();
    h->Write(msg);
    return hexOf(*h);
}

// Published vectors: RFC 1321 (MD5), FIPS 180 examples (SHA-1, SHA-256), RFC 7693 (BLAKE2b-512).
TEST(Hasher, PublishedVectors) {
    // A million bytes is exactly 15625 blocks of 64, so this vector covers long input and a length
    // counter well beyond one block.
    const std::string million(1000000, 'a');
    struct Case {
        const char* name;
        Factory f;
        std::string msg;
        const char* hex;
    } cases[] = {
        {"md5", NewMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", NewMD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", NewMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", NewMD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", NewMD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", NewMD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"sha1", NewSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", NewSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", NewSHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha256", NewSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", NewSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", NewSHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", NewSHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"blake2b", NewBLAKE2b512, "",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b9"
         "03a685b1448b755d56f701afe9be2ce"},
        {"blake2b", NewBLAKE2b512, "abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9"
         "518d38aa8dbf1925ab92386edd4009923"},
    };
    for (const auto& c : cases) {
        // Prints the size and not the message, since one message is a million characters long.
        EXPECT_EQ(hexSum(c.f, c.msg), c.hex) << c.name << " of " << c.msg.size() << " bytes";
    }
}

TEST(Hasher, SizesAndOneShots) {
    struct Case {
        Factory f;
        size_t size, block;
    } cases[] = {{NewMD5, 16, 64}, {NewSHA1, 20, 64}, {NewSHA256, 32, 64}, {NewBLAKE2b512, 64, 128}};
    for (const auto& c : cases) {
        auto h = c.f();
        EXPECT_EQ(h->Size(), c.size);
        EXPECT_EQ(h->BlockSize(), c.block);
        EXPECT_EQ(h->Sum().size(), c.size);
    }
    EXPECT_EQ(HexEncode(MD5Sum("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HexEncode(SHA1Sum("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(HexEncode(SHA256Sum("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::vector<uint8_t> bytes = {'a', 'b', 'c'};
    // Text and byte vectors take different argument types but must give the same digest.
    EXPECT_EQ(SHA256Sum(bytes), SHA256Sum("abc"));
}

// Streaming behaviour every hasher must share, around the block and padding boundaries.
TEST(Hasher, PiecesSumMidwayResetAndClone) {
    std::string msg;
    for (int i = 0; i < 300; ++i) msg += static_cast<char>(i * 7 + 1);
    for (Factory f : {NewMD5, NewSHA1, NewSHA256, NewBLAKE2b512}) {
        // MD5, SHA-1 and SHA-256 end a message with one marker byte and an 8-byte length. With 55
        // bytes that fills a 64-byte block exactly (55 + 1 + 8); with 56 it spills into another.
        // 63 to 65 surround that block size, and 127 to 129 surround BLAKE2b's 128.
        for (size_t len : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 300}) {
            std::string_view m(msg.data(), len);
            const std::string whole = hexSum(f, m);

            // Pieces of uneven sizes, with Sum calls in between.
            auto h = f();
            size_t pos = 0, step = 1;
            while (pos < m.size()) {
                size_t n = std::min(step, m.size() - pos);
                // Sum follows every piece, so a Sum that finalised the live state instead of a
                // copy would spoil the next Write.
                h->Write(m.substr(pos, n));
                (void)h->Sum();
                pos += n;
                // Steps grow 1, 4, 13, 40, 121, so pieces start at uneven places within a block.
                // For 300 bytes the pieces are 1, 4, 13, 40, 121 and a last one cut to 121.
                step = step * 3 + 1;
            }
            EXPECT_EQ(hexOf(*h), whole) << len;
            EXPECT_EQ(hexOf(*h), whole) << "second Sum, " << len;

            // A clone continues independently of the original.
            auto c = h->Clone();
            // Writing to the clone must change the clone's digest and leave the original's alone,
            // which fails if they share state.
            c->Write("x");
            EXPECT_EQ(hexOf(*h), whole);
            EXPECT_EQ(hexOf(*c), hexSum(f, std::string(m) + "x"));

            // The buffer is 3 bytes longer than the digest and filled with a marker, so a write
            // past Size() shows up. It also shows that a larger buffer is accepted.
            std::vector<uint8_t> into(h->Size() + 3, 0xEE);
            h->SumInto(into);
            EXPECT_EQ(HexEncode(std::span<const uint8_t>(into).first(h->Size())), whole);
            EXPECT_EQ(into.back(), 0xEE) << "SumInto writes only Size() bytes";

            // After Reset the digest must equal that of an empty message, so no buffered bytes or
            // length count may be left over.
            h->Reset();
            EXPECT_EQ(hexOf(*h), hexSum(f, ""));
            h->Write(m);
            EXPECT_EQ(hexOf(*h), whole) << "usable after Reset";
        }
    }
}

// The generic hash-while-copying: the digest of a plain write, an exact copy.
TEST(Hasher, WriteCopyIsAWriteAndACopy) {
    std::vector<uint8_t> msg(200000);
    // i * 13 alone repeats every 256 bytes; adding i / 251 breaks that period, so chunks copied or
    // hashed from the wrong place are noticed.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + i / 251);
    for (Factory f : {NewMD5, NewSHA256}) {
        for (size_t len : {1, 64, 65, 32768, 32769, 200000}) {
            auto plain = f();
            plain->Write(std::span(msg).first(len));
            auto h = f();
            // WriteCopy below writes len - 1 bytes, so the two bytes at the end keep the marker
            // unless it writes too far.
            std::vector<uint8_t> copy(len + 1, 0xEE);
            // Writing one byte first leaves a partly filled block, so WriteCopy starts off a block
            // boundary. It then gets len - 1 bytes: none when len is 1, exactly 64 when it is 65.
            h->Write(std::span(msg).first(1));
            h->WriteCopy(std::span(msg).subspan(1, len - 1), copy.data());
            EXPECT_EQ(hexOf(*h), hexOf(*plain)) << len;
            // The copy is compared from msg[1], because the first byte went through plain Write
            // and was never copied.
            EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + ptrdiff_t(len - 1), msg.begin() + 1)) << len;
            EXPECT_EQ(copy[len - 1], 0xEE) << len;
        }
    }
}

// Builds a run of n equal bytes, the form of many keys and messages in the HMAC vectors. The count
// comes first.
std::vector<uint8_t> bytes(size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated MAC).
TEST(HMAC, SHA256RFC4231) {
    std::vector<uint8_t> key4;
    for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    const std::string big =
        "This is a test using a larger than block-size key and a larger than block-size data. "
        "The key needs to be hashed before being used by the HMAC algorithm.";
    // The 131-byte keys exceed SHA-256's 64-byte block, so they take the path where the key is
    // hashed first; the shorter ones are padded with zeros.
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* hex;
    } cases[] = {
        {bytes(20, 0x0b),
         {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'},
         std::vector<uint8_t>(AsBytes("what do ya want for nothing?").begin(),
                              AsBytes("what do ya want for nothing?").end()),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, 0xaa), bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {bytes(131, 0xaa),
         std::vector<uint8_t>(AsBytes("Test Using Larger Than Block-Size Key - Hash Key First").begin(),
                              AsBytes("Test Using Larger Than Block-Size Key - Hash Key First").end()),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, 0xaa), std::vector<uint8_t>(AsBytes(big).begin(), AsBytes(big).end()),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        // The same MAC is computed three ways: in one call, through a factory, and through a
        // prototype hasher fed in two writes.
        EXPECT_EQ(HexEncode(HMACSHA256(c.key, c.data)), c.hex);

        auto viaFactory = NewHMAC(NewSHA256, c.key);
        viaFactory->Write(c.data);
        EXPECT_EQ(hexOf(*viaFactory), c.hex);

        // A prototype's own state is irrelevant.
        auto proto = NewSHA256();
        proto->Write("unrelated");
        auto viaProto = NewHMAC(*proto, c.key);
        std::span<const uint8_t> d(c.data);
        // Splits the message in half with a Sum in between, so the inner hash has to survive a
        // digest taken midway. An HMAC has its hash's digest size and block size.
        viaProto->Write(d.first(d.size() / 2));
        (void)viaProto->Sum();
        viaProto->Write(d.subspan(d.size() / 2));
        EXPECT_EQ(hexOf(*viaProto), c.hex);
        EXPECT_EQ(viaProto->Size(), 32u);
        EXPECT_EQ(viaProto->BlockSize(), 64u);
    }
}

TEST(HMAC, ResetKeepsKeyAndCloneIsIndependent) {
    auto h = NewHMAC(NewSHA256, AsBytes("Jefe"));
    h->Write("garbage");
    // Reset must go back to the state just after keying. Returning to a bare hash would lose the
    // key and give a different MAC below.
    h->Reset();
    h->Write("what do ya want");
    // Cloned in the middle of the message: the original goes on to the full text, while the clone
    // must still stand at the shorter one.
    auto c = h->Clone();
    h->Write(" for nothing?");
    EXPECT_EQ(hexOf(*h), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(HexEncode(c->Sum()), HexEncode(HMACSHA256("Jefe", "what do ya want")));
    // Given the same ending, the clone catches up with the original, which shows that it carries
    // the key as well as the data so far.
    c->Write(" for nothing?");
    EXPECT_EQ(hexOf(*c), hexOf(*h));
}

// The generic construction must follow each hasher's own block size: MD5 against
// RFC 2104, BLAKE2b-512 (128-byte blocks) against the crypto library's HMAC.
TEST(HMAC, OtherHashes) {
    auto md5 = NewHMAC(NewMD5, bytes(16, 0x0b));
    md5->Write("Hi There");
    EXPECT_EQ(hexOf(*md5), "9294727a3638bb1c13f48ef8158bfc9d");

    // Lengths below, at and above the 128-byte block. At 128 the key is used as it is, at 129 it
    // is hashed first; code that assumed 64-byte blocks would already hash the 128-byte key and
    // differ from OpenSSL.
    for (size_t keyLen : {0, 64, 128, 129, 200}) {
        std::vector<uint8_t> key(keyLen);
        for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i * 13);
        const std::string data = "blake2b keyed message";
        uint8_t want[64];
        unsigned int n = 0;
        // Returns null on failure and stores the MAC length in n; the 64-byte buffer fits a
        // BLAKE2b-512 digest exactly.
        ASSERT_NE(HMAC(EVP_blake2b512(), key.data(), static_cast<int>(key.size()), AsBytes(data).data(),
                       data.size(), want, &n),
                  nullptr);
        ASSERT_EQ(n, 64u);
        // The prototype is a temporary destroyed at the end of this statement, while h is used
        // afterwards, so NewHMAC must not keep a reference to it.
        auto h = NewHMAC(*NewBLAKE2b512(), key);
        h->Write(data);
        EXPECT_EQ(hexOf(*h), HexEncode(std::span<const uint8_t>(want, n))) << "key length " << keyLen;
    }
}

// Covers results, not timing. Strings of different length are unequal, and the last pair, built
// with explicit lengths, differs only after a NUL byte, where a C string comparison would stop and
// call them equal.
TEST(ConstantTimeEqual, Cases) {
    struct Case {
        std::string a, b;
        bool eq;
    } cases[] = {{"", "", true},        {"abc", "abc", true},
                 {"abc", "abd", false}, {"abc", "ab", false},
                 {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false}};
    for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(Digests, KnownValues) {
    EXPECT_EQ(getMD5Hash(std::string_view()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(getMD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(getSHA256Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(getSHA256Hash(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    auto sum = getSHA256Sum(AsBytes(abc));
    // The Sum helpers return raw digest bytes and the Hash helpers return the same digest as hex
    // text.
    EXPECT_EQ(HexEncode(sum), getSHA256Hash(abc));
    EXPECT_EQ(HexEncode(getMD5Sum(AsBytes(abc))), getMD5Hash(abc));
}

}  // namespace
}  // namespace vorex
