/*
 * Checks a snappy stream writer and reader against each other, against hand-built and damaged
 * frames, and against a Python implementation run as a child process. compress feeds data to the
 * writer in pieces of a chosen size, and decompress drains the reader with a buffer of a chosen
 * size until it reports an error or the end. Input comes from seeded generators, one for text that
 * compresses and one for random bytes that do not, so both chunk kinds occur and failures can be
 * repeated. The Python tests exchange files through a temporary directory and are skipped when the
 * module cannot be imported.
 */
#include "pkg/snappy/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "pkg/snappy/crc32c.h"
#include "testutil/temp_dir.h"

namespace vorex::snappy {
namespace {

using testutil::TempDir;

// Picks words with a plain remainder of the generator's output instead of a library distribution,
// so a seed gives the same text with every standard library.
std::vector<uint8_t> textLike(size_t n, uint64_t seed) {
    static const char* words[] = {"object", "bucket", "storage", "erasure",   "drive",
                                  "quorum", "heal",   "listing", "multipart", "upload",
                                  "the",    "of",     "and",     "a",         "\n"};
    std::mt19937_64 g(seed);
    std::vector<uint8_t> out;
    // The loop can overshoot: the longest word has 9 letters plus a space, so out reaches at most
    // n + 9 bytes and never reallocates. The resize at the end cuts it back to n, perhaps inside a
    // word.
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[g() % std::size(words)];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(' ');
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(g());
    return out;
}

// writeSize must be above zero or the loop would not advance. Empty data causes no Write at all,
// only Close. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<uint8_t> compress(std::span<const uint8_t> data, size_t writeSize) {
    io::BytesBuffer out;
    Writer w(out);
    for (size_t i = 0; i < data.size(); i += writeSize) {
        // The last piece may be shorter: 1048576 bytes in writes of 300000 make three full writes
        // and one of 148576.
        auto r = w.Write(data.subspan(i, std::min(writeSize, data.size() - i)));
        EXPECT_FALSE(r.err);
    }
    EXPECT_FALSE(w.Close());
    auto b = out.Bytes();
    return {b.begin(), b.end()};
}

// An empty err means that the stream ended normally; data holds whatever was decoded before the
// end or the failure.
struct Decoded {
    std::vector<uint8_t> data;
    Error err;
};

Decoded decompress(std::span<const uint8_t> framed, size_t readSize = 4096) {
    io::BytesReader src(framed);
    Reader r(src);
    Decoded d;
    std::vector<uint8_t> buf(readSize);
    for (;;) {
        auto res = r.Read(buf);
        // The bytes are appended before the error is looked at, so data returned together with an
        // error or the end of the stream is not lost.
        d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
        if (res.err) {
            if (res.err != io::ErrEOF) d.err = res.err;
            return d;
        }
    }
}

TEST(CRC32C, KnownValues) {
    const std::string check = "123456789";
    EXPECT_EQ(CRC32C(io::AsBytes(check)), 0xE3069283u);
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(CRC32C(zeros), 0x8A9136AAu);
    std::vector<uint8_t> ones(32, 0xff);
    EXPECT_EQ(CRC32C(ones), 0x62A8AB43u);
    // With no bytes to process, the initial and final inversions cancel out, leaving zero.
    EXPECT_EQ(CRC32C({}), 0u);
}

TEST(CRC32C, HardwareMatchesPortableAtEveryLengthAndSplit) {
    // Past three 4 KiB stripes too, where the hardware path splits the work.
    auto data = randomBytes(3 * 4096 * 2 + 1037, 7);
    // Steps of 13 cover short lengths densely, then steps of 1021 reach 25609 of the 25613 bytes.
    // Both steps are odd, so the lengths do not stay on word boundaries.
    for (size_t n = 0; n <= data.size(); n += n < 1100 ? 13 : 1021) {
        std::span<const uint8_t> s(data.data(), n);
        uint32_t whole = CRC32CPortable(0, s);
        EXPECT_EQ(CRC32C(s), whole) << n;
        // The split is at a third of the length: 26 bytes become 8 and 18. Feeding the first
        // result into the second update must equal a single pass, also when a piece is empty.
        size_t half = n / 3;
        EXPECT_EQ(CRC32CUpdate(CRC32CUpdate(0, s.first(half)), s.subspan(half)), whole) << n;
    }
}

TEST(SnappyStream, RoundTripTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        size_t writeSize;
        size_t readSize;
    };
    // The sizes sit on both sides of a block boundary, where a flush or a one-byte final block
    // could go wrong. Read sizes smaller than a block make the reader keep the rest for the next
    // call; larger ones offer more room than a block fills.
    const Case cases[] = {
        {"empty", {}, 1, 10},
        {"one byte", {'x'}, 1, 1},
        {"block minus one", textLike(kMaxBlockSize - 1, 1), 1000, 7},
        {"exact block", textLike(kMaxBlockSize, 2), kMaxBlockSize, kMaxBlockSize},
        {"block plus one", textLike(kMaxBlockSize + 1, 3), 3, 100000},
        {"text 1 MiB big writes", textLike(1 << 20, 4), 300000, 65536},
        {"random 300 KiB", randomBytes(300 * 1024, 5), 4096, 33333},
    };
    for (const auto& c : cases) {
        auto framed = compress(c.data, c.writeSize);
        auto d = decompress(framed, c.readSize);
        EXPECT_FALSE(d.err) << c.name << ": " << d.err.Message();
        EXPECT_EQ(d.data, c.data) << c.name;
    }
}

TEST(SnappyStream, FramingLayout) {
    // Ten bytes over a block force a second chunk, so the checksum tested below must cover the
    // first block alone and not the whole text.
    auto text = textLike(kMaxBlockSize + 10, 9);
    auto framed = compress(text, text.size());
    const uint8_t header[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
    ASSERT_GE(framed.size(), sizeof header);
    EXPECT_TRUE(std::equal(std::begin(header), std::end(header), framed.begin()));
    // Text compresses: the first data chunk is a compressed one whose checksum
    // is the masked CRC of the first block.
    EXPECT_EQ(framed[10], 0x00);
    // The 10-byte stream identifier is followed by one type byte and a three-byte length, which
    // puts the little-endian checksum at offsets 14 to 17. The top byte is widened to unsigned
    // first, since shifting a large value by 24 could overflow an int.
    uint32_t crc = framed[14] | framed[15] << 8 | framed[16] << 16 | uint32_t(framed[17]) << 24;
    EXPECT_EQ(crc, MaskedCRC32C(std::span(text).first(kMaxBlockSize)));
    // Random data does not: it is stored, and the stream identifier comes once.
    auto rnd = randomBytes(1000, 1);
    auto stored = compress(rnd, rnd.size());
    EXPECT_EQ(stored[10], 0x01);
    // Identifier, chunk header, checksum and the unchanged data add up to 10 + 4 + 4 + 1000 = 1018
    // bytes.
    EXPECT_EQ(stored.size(), 10 + 4 + 4 + rnd.size());
}

TEST(SnappyStream, ConcatenatedStreamsAndSkippableChunks) {
    auto a = textLike(5000, 1);
    auto b = textLike(7000, 2);
    auto fa = compress(a, a.size());
    auto fb = compress(b, b.size());
    std::vector<uint8_t> all = fa;
    // Padding and a skippable chunk between the two streams are ignored.
    const uint8_t padding[] = {0xfe, 0x02, 0x00, 0x00, 0x00, 0x00};
    // Type 0x80 with a little-endian length of 1, followed by its single body byte. The padding
    // above has length 2 and two zero bytes.
    const uint8_t skippable[] = {0x80, 0x01, 0x00, 0x00, 0x42};
    all.insert(all.end(), std::begin(padding), std::end(padding));
    all.insert(all.end(), std::begin(skippable), std::end(skippable));
    // The second stream begins with its own identifier, so the reader has to accept one in the
    // middle of its input.
    all.insert(all.end(), fb.begin(), fb.end());
    auto d = decompress(all);
    ASSERT_FALSE(d.err) << d.err.Message();
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(d.data, want);
}

TEST(SnappyStream, BadInputIsRefused) {
    auto text = textLike(20000, 3);
    auto good = compress(text, text.size());
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        Error want;
    };
    const Case cases[] = {
        {"checksum flipped", [](auto& f) { f[14] ^= 1; }, ErrCorrupt},
        {"data byte flipped", [](auto& f) { f[f.size() - 3] ^= 0x40; }, ErrCorrupt},
        {"no stream identifier", [](auto& f) { f.erase(f.begin(), f.begin() + 10); }, ErrCorrupt},
        {"bad identifier", [](auto& f) { f[4] = 'S'; }, ErrCorrupt},
        {"truncated body", [](auto& f) { f.resize(f.size() - 5); }, ErrCorrupt},
        {"truncated chunk header",
         [](auto& f) {
             // Only two of the four chunk header bytes are present.
             f.insert(f.end(), {0x00, 0x10});
         },
         ErrCorrupt},
        {"reserved unskippable",
         [](auto& f) {
             // The chunk is complete, with a length of 1 and one body byte, so the error comes
             // from its type and not from missing input.
             f.insert(f.end(), {0x02, 0x01, 0x00, 0x00, 0x00});
         },
         ErrUnsupported},
        {"oversized chunk",
         [](auto& f) {
             // Claims 16777215 bytes, the most a three-byte length can express, with no body
             // behind it.
             f.insert(f.end(), {0x00, 0xff, 0xff, 0xff});
         },
         ErrCorrupt},
        {"chunk shorter than checksum",
         [](auto& f) {
             // A length of 2 cannot hold the four checksum bytes. Both claimed bytes are present,
             // so the input is not cut short.
             f.insert(f.end(), {0x01, 0x02, 0x00, 0x00, 0, 0});
         },
         ErrCorrupt},
    };
    for (const auto& c : cases) {
        // Each case damages its own copy, so changes do not add up. For the cases that append a
        // chunk, the good data ahead of it decodes first and the error follows.
        auto f = good;
        c.mutate(f);
        auto d = decompress(f);
        EXPECT_EQ(d.err, c.want) << c.name << ": " << d.err.Message();
    }
    // A stored chunk that claims more than a block is refused before decoding.
    std::vector<uint8_t> big = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
    // The chunk length includes the four checksum bytes, so the data itself is one byte over a
    // block.
    size_t len = 4 + kMaxBlockSize + 1;
    // The length is stored low byte first; each cast keeps the lowest eight bits of the shifted
    // value.
    big.insert(big.end(), {0x01, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16)});
    big.resize(big.size() + len, 'a');
    EXPECT_EQ(decompress(big).err, ErrCorrupt);
}

TEST(SnappyStream, WriterErrorSticks) {
    struct failingWriter final : io::Writer {
        io::WriteResult Write(std::span<const uint8_t>) override { return {0, io::ErrClosedPipe}; }
    } fw;
    Writer w(fw);
    // Two full blocks give the writer enough to pass on during Write itself, so the failure
    // appears there and not first in Close.
    auto text = textLike(kMaxBlockSize * 2, 1);
    auto r = w.Write(text);
    EXPECT_EQ(r.err, io::ErrClosedPipe);
    EXPECT_EQ(w.Write(text).err, io::ErrClosedPipe);
    // Close reports the stored error as well, so a caller that checks only Close still learns of
    // the failed write.
    EXPECT_EQ(w.Close(), io::ErrClosedPipe);
}

// ---- interoperability with an independent implementation of the framing ----

// Debian's Python binding of the same block library carries its own framing
// code. Its built-in CRC-32C fails under Python 3.11 in the packaged build,
// so the script swaps in a few lines of pure-Python CRC-32C when it must.
const char* kPyPrelude = R"(
import sys, snappy, snappy.snappy as s
try:
    s._crc32c(b'x')
except SystemError:
    T = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        T.append(c)
    def crc(d):
        c = 0xffffffff
        for b in d:
            c = (c >> 8) ^ T[(c ^ b) & 0xff]
        return c ^ 0xffffffff
    s._crc32c = crc
)";

// Returns the first command that can import the module, trying the fixed path before a lookup
// through PATH, or an empty string when neither can. The import runs in a child process and its
// exit status is the answer.
std::string findPython() {
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(py) + " -c 'import snappy' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return py;
    }
    return {};
}

void writeFile(const std::filesystem::path& p, std::span<const uint8_t> data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The script is written into dir, which is also passed as its first argument, so bodies find their
// files through sys.argv[1]. An uncaught Python exception gives a nonzero exit status and so
// returns false.
bool runPython(const std::string& py, const TempDir& dir, const std::string& body) {
    auto script = dir.fsPath() / "script.py";
    std::string text = std::string(kPyPrelude) + body;
    writeFile(script, io::AsBytes(text));
    std::string cmd = py + " " + script.string() + " " + dir.fsPath().string();
    return std::system(cmd.c_str()) == 0;
}

// Text and random data (so both chunk kinds occur), several blocks, and a
// tail that is not a whole block.
std::vector<uint8_t> interopData() {
    auto d = textLike(3 * kMaxBlockSize + 777, 11);
    // Together the parts make four blocks and a tail of 782 bytes. The fourth block starts with
    // 777 bytes of text and goes on with random data.
    auto r = randomBytes(kMaxBlockSize + 5, 12);
    d.insert(d.end(), r.begin(), r.end());
    return d;
}

TEST(SnappyStreamInterop, TheirStreamDecodesWithOurs) {
    std::string py = findPython();
    if (py.empty()) GTEST_SKIP() << "python3 with the snappy module is not installed";
    TempDir dir;
    auto data = interopData();
    writeFile(dir.fsPath() / "plain", data);
    ASSERT_TRUE(runPython(py, dir, R"(
d = sys.argv[1]
data = open(d + '/plain', 'rb').read()
c = snappy.StreamCompressor()
out = b''.join(c.compress(data[i:i + 100000]) for i in range(0, len(data), 100000))
open(d + '/framed', 'wb').write(out)
)"));
    // Reads use a different size from the 100000-byte pieces the script compressed, so neither
    // side depends on the other's call pattern.
    auto decoded = decompress(readFile(dir.fsPath() / "framed"), 10000);
    ASSERT_FALSE(decoded.err) << decoded.err.Message();
    EXPECT_EQ(decoded.data, data);
}

TEST(SnappyStreamInterop, OurStreamDecodesWithTheirs) {
    std::string py = findPython();
    if (py.empty()) GTEST_SKIP() << "python3 with the snappy module is not installed";
    TempDir dir;
    auto data = interopData();
    // The many small writes must still join into a stream that the other implementation decodes in
    // one call.
    writeFile(dir.fsPath() / "framed", compress(data, 5000));
    ASSERT_TRUE(runPython(py, dir, R"(
d = sys.argv[1]
framed = open(d + '/framed', 'rb').read()
dec = snappy.StreamDecompressor()
out = dec.decompress(framed)
dec.flush()
open(d + '/plain', 'wb').write(out)
)"));
    EXPECT_EQ(readFile(dir.fsPath() / "plain"), data);
}

}  // namespace
}  // namespace vorex::snappy
