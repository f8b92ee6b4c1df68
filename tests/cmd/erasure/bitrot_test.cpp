// Shard files on real local drives: both layouts written through the drive
// interface, read back and verified, and corrupted on disk.
#include "cmd/erasure/bitrot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <random>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/erasure/bitrot_internal.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/erasure_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_forwarding.h"

namespace vorex {
namespace {

using testing::CollectWriter;
using testing::randomBytes;
using testing::TempDir;

constexpr int64_t MiB = 1048576;
const std::string kVol = "bucket";

// A stream that only copies: the way a drive without buffers of its own
// (one across the network) hands out its bytes.
class CopyOnlyStream final : public io::ReadCloser {
public:
    explicit CopyOnlyStream(std::unique_ptr<io::ReadCloser> s) : s_(std::move(s)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
    Error Close() override { return s_->Close(); }

private:
    std::unique_ptr<io::ReadCloser> s_;
};

// A drive that passes every call to a local one, records where shard
// streams were opened, and can make CreateFile fail after reading it all.
class RecordingDrive final : public ForwardingStorage {
public:
    explicit RecordingDrive(std::unique_ptr<StorageAPI> d) : ForwardingStorage(std::move(d)) {}

    std::vector<int64_t> streamOffsets() {
        std::lock_guard<std::mutex> l(mu_);
        return offsets_;
    }
    Error createFileErr;  // set before use: CreateFile reads the stream, then fails with it
    bool copyOnly = false;  // set before use: streams do not lend their buffers
    // The shard keys of the streaming files the test wrote, by name.
    std::map<std::string, std::vector<uint8_t>> keys;

    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& v, const std::string& p, int64_t off,
                                                           int64_t len) override {
        {
            std::lock_guard<std::mutex> l(mu_);
            offsets_.push_back(off);
        }
        auto s = ForwardingStorage::ReadFileStream(v, p, off, len);
        if (!s.ok() || !copyOnly) return s;
        return std::unique_ptr<io::ReadCloser>(std::make_unique<CopyOnlyStream>(std::move(*s)));
    }
    Error CreateFile(const std::string& v, const std::string& p, int64_t size, io::Reader& r) override {
        if (createFileErr) {
            ignoreError(io::Copy(io::Discard, r).err, "the failure below is what the test wants");
            return createFileErr;
        }
        return ForwardingStorage::CreateFile(v, p, size, r);
    }

private:
    std::mutex mu_;
    std::vector<int64_t> offsets_;  // guarded by mu_
};

// `n` local drives in temporary directories, each with the test volume.
class Drives {
public:
    explicit Drives(size_t n) {
        for (size_t i = 0; i < n; i++) {
            dirs_.push_back(std::make_unique<TempDir>());
            PosixOptions o;
            o.isMountPoint = [](const std::string&) { return true; };
            auto d = newPosix(dirs_.back()->path(), o);
            EXPECT_TRUE(d.ok()) << d.err().Message();
            drives_.push_back(std::make_unique<RecordingDrive>(std::move(*d)));
            EXPECT_FALSE(drives_.back()->MakeVol(kVol));
        }
    }
    RecordingDrive& operator[](size_t i) { return *drives_[i]; }
    std::string filePath(size_t i, const std::string& name) const { return dirs_[i]->path() + "/" + kVol + "/" + name; }
    size_t size() const { return drives_.size(); }

private:
    std::vector<std::unique_ptr<TempDir>> dirs_;
    std::vector<std::unique_ptr<RecordingDrive>> drives_;
};

// The digest of `p`; a streaming block's under its file's shard key.
std::vector<uint8_t> digestOf(BitrotAlgorithm a, std::span<const uint8_t> p,
                              std::span<const uint8_t> shardKey = {}) {
    auto h = a == BitrotHighwayHash256S ? std::move(*NewStreamingHash(shardKey)) : New(a);
    h->Write(p);
    return h->Sum();
}

void flipByte(const std::string& path, int64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    c = char(c ^ 0x5a);
    f.seekp(at);
    f.write(&c, 1);
}

int64_t fileSize(RecordingDrive& d, const std::string& name) {
    auto fi = d.StatFile(kVol, name);
    EXPECT_TRUE(fi.ok()) << fi.err().Message();
    return fi.ok() ? fi->Size : -2;
}

// Writes `blocks` through one streaming writer, as the coder does.
void writeStreaming(RecordingDrive& d, const std::string& name, const std::vector<std::vector<uint8_t>>& blocks,
                    int64_t shardSize) {
    int64_t length = 0;
    for (auto& b : blocks) length += int64_t(b.size());
    auto w = newBitrotWriter(d, kVol, name, length, BitrotHighwayHash256S, shardSize);
    for (auto& b : blocks) {
        auto r = w->Write(b);
        ASSERT_FALSE(r.err) << r.err.Message();
        ASSERT_EQ(r.n, b.size());
    }
    ASSERT_FALSE(w->Close());
    d.keys[name] = bitrotWriterSum(*w);
}

TEST(BitrotStreaming, ObjectOfTwentyFiveMiBAtFourDataShards) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const int64_t size = 25 * MiB;
    auto data = randomBytes(size_t(size), rng);
    auto e = *NewErasure(Context::Background(), 4, 2, erasureBlockSize);
    Drives drives(6);

    ShardWriters writers;
    for (size_t i = 0; i < 6; i++)
        writers.push_back(newBitrotWriter(drives[i], kVol, "obj/part.1", e.ShardFileSize(size), defaultBitrotAlgorithm,
                                          e.ShardSize()));
    std::vector<uint8_t> buf(static_cast<size_t>(erasureBlockSize));
    io::BytesReader src(data);
    auto enc = e.Encode(Context::Background(), src, writers, buf, 5);
    ASSERT_FALSE(enc.err) << enc.err.Message();
    // Every shard file has a key of its own.
    std::set<std::vector<uint8_t>> keys;
    for (size_t i = 0; i < 6; i++) {
        drives[i].keys["obj/part.1"] = bitrotWriterSum(*writers[i]);
        EXPECT_EQ(drives[i].keys["obj/part.1"].size(), shardKeySize);
        keys.insert(drives[i].keys["obj/part.1"]);
    }
    EXPECT_EQ(keys.size(), 6u);
    for (auto& err : closeBitrotWriters(writers)) EXPECT_FALSE(err) << err.Message();
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(fileSize(drives[i], "obj/part.1"), 25 * MiB / 4 + 96);

    // A range in the third block, with two data drives gone.
    const int64_t off = 21 * MiB + 7, len = 3 * MiB;
    ShardReaders readers;
    for (size_t i = 0; i < 6; i++)
        readers.push_back(newBitrotReader(drives[i], kVol, "obj/part.1", e.ShardFileTillOffset(off, len, size),
                                          defaultBitrotAlgorithm, drives[i].keys["obj/part.1"], e.ShardSize()));
    readers[0] = readers[2] = nullptr;
    CollectWriter out;
    ASSERT_FALSE(e.Decode(Context::Background(), out, readers, off, len, size));
    closeBitrotReaders(readers);
    ASSERT_EQ(out.data.size(), size_t(len));
    EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin() + off));
    // The third block starts after two digests and two full shards.
    EXPECT_EQ(drives[1].streamOffsets(), std::vector<int64_t>{2 * (32 + e.ShardSize())});
}

TEST(BitrotStreaming, EmptyObjectGivesAnEmptyFile) {
    Drives drives(1);
    writeStreaming(drives[0], "empty", {std::vector<uint8_t>{}}, 1024);
    EXPECT_EQ(fileSize(drives[0], "empty"), 0);
    auto e = *NewErasure(Context::Background(), 1, 1, 1024);
    ShardReaders readers = {newBitrotReader(drives[0], kVol, "empty", 0, BitrotHighwayHash256S, drives[0].keys["empty"], 1024), nullptr};
    CollectWriter out;
    EXPECT_FALSE(e.Decode(Context::Background(), out, readers, 0, 0, 0));
    EXPECT_TRUE(out.data.empty());
    EXPECT_TRUE(drives[0].streamOffsets().empty());
    closeBitrotReaders(readers);
}

TEST(BitrotStreaming, OneBlockIsOneDigestThenTheShard) {
    std::mt19937_64 rng(1);
    auto shard = randomBytes(1000, rng);
    Drives drives(1);
    writeStreaming(drives[0], "one", {shard}, 1000);
    std::ifstream f(drives.filePath(0, "one"), std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(raw.size(), 1032u);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 32), digestOf(BitrotHighwayHash256S, shard, drives[0].keys["one"]));
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 32, raw.end()), shard);
}

TEST(BitrotStreaming, FlippedByteIsAHashMismatchNamingBothDigests) {
    std::mt19937_64 rng(2);
    const int64_t shardSize = 4096;
    std::vector<std::vector<uint8_t>> blocks = {randomBytes(4096, rng), randomBytes(4096, rng), randomBytes(100, rng)};
    Drives drives(1);
    writeStreaming(drives[0], "f", blocks, shardSize);
    // A byte inside the second block's shard.
    flipByte(drives.filePath(0, "f"), (32 + shardSize) + 32 + 17);
    auto corrupted = blocks[1];
    corrupted[17] ^= 0x5a;

    auto r = newBitrotReader(drives[0], kVol, "f", 4096 * 2 + 100, BitrotHighwayHash256S, drives[0].keys["f"],
                             shardSize);
    std::vector<uint8_t> buf(static_cast<size_t>(shardSize));
    auto first = r->ReadAt(buf, 0);
    ASSERT_FALSE(first.err) << first.err.Message();
    EXPECT_EQ(buf, blocks[0]);
    auto second = r->ReadAt(buf, shardSize);
    EXPECT_EQ(second.n, 0u);
    const auto* hm = second.err.As<HashMismatchError>();
    ASSERT_NE(hm, nullptr) << second.err.Message();
    EXPECT_EQ(hm->Expected, HexEncode(digestOf(BitrotHighwayHash256S, blocks[1], drives[0].keys["f"])));
    EXPECT_EQ(hm->Computed, HexEncode(digestOf(BitrotHighwayHash256S, corrupted, drives[0].keys["f"])));
    EXPECT_NE(hm->Expected, hm->Computed);
    EXPECT_FALSE(r->Close());
}

// A corrupted shard counts as missing: the coder reads parity instead.
TEST(BitrotStreaming, CoderReadsAroundACorruptedShard) {
    std::mt19937_64 rng(3);
    const int64_t size = 3 * 4096 + 5;
    auto data = randomBytes(size_t(size), rng);
    auto e = *NewErasure(Context::Background(), 2, 2, 4096);
    Drives drives(4);
    ShardWriters writers;
    for (size_t i = 0; i < 4; i++)
        writers.push_back(newBitrotWriter(drives[i], kVol, "o", e.ShardFileSize(size), BitrotHighwayHash256S,
                                          e.ShardSize()));
    std::vector<uint8_t> buf(4096);
    io::BytesReader src(data);
    ASSERT_FALSE(e.Encode(Context::Background(), src, writers, buf, 3).err);
    for (auto& err : closeBitrotWriters(writers)) ASSERT_FALSE(err);
    flipByte(drives.filePath(0, "o"), 32 + 1);

    ShardReaders readers;
    for (size_t i = 0; i < 4; i++)
        readers.push_back(newBitrotReader(drives[i], kVol, "o", e.ShardFileTillOffset(0, size, size),
                                          BitrotHighwayHash256S, bitrotWriterSum(*writers[i]), e.ShardSize()));
    CollectWriter out;
    ASSERT_FALSE(e.Decode(Context::Background(), out, readers, 0, size, size));
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(readers[0], nullptr);
}

TEST(BitrotStreaming, ReadsMustBeSequentialOnShardBoundaries) {
    std::mt19937_64 rng(4);
    std::vector<std::vector<uint8_t>> blocks = {randomBytes(64, rng), randomBytes(64, rng), randomBytes(64, rng)};
    Drives drives(1);
    writeStreaming(drives[0], "s", blocks, 64);
    auto r = newBitrotReader(drives[0], kVol, "s", 192, BitrotHighwayHash256S, drives[0].keys["s"], 64);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(r->ReadAt(buf, 10).err, errUnexpected);
    ASSERT_FALSE(r->ReadAt(buf, 64).err);
    EXPECT_EQ(buf, blocks[1]);
    EXPECT_EQ(r->ReadAt(buf, 0).err, errUnexpected);
    EXPECT_EQ(r->ReadAt(buf, 192).err, errUnexpected);
    ASSERT_FALSE(r->ReadAt(buf, 128).err);
    EXPECT_EQ(buf, blocks[2]);
    EXPECT_EQ(drives[0].streamOffsets(), std::vector<int64_t>{96});
}

// A block that lies whole in one of the drive stream's buffers is verified
// there and lent; one that straddles two buffers, or a stream that only
// copies, fills the spare buffer. Either way the bytes are the block's and a
// damaged block is a hash mismatch.
TEST(BitrotStreaming, ReadBlockAtLendsWholeBlocksAndGathersTheRest) {
    std::mt19937_64 rng(7);
    struct Case {
        const char* name;
        int64_t shardSize;
        int blocks;
        bool copyOnly;
        std::vector<bool> lent;  // per block
    };
    // The drive's stream reads in 1 MiB buffers: with 300 KiB shards the
    // fourth block (from byte 921696) crosses the first buffer's end.
    const std::vector<Case> cases = {
        {"file within one buffer", 64 * 1024, 3, false, {true, true, true}},
        {"blocks across buffers", 300 * 1024, 5, false, {true, true, true, false, true}},
        {"stream that only copies", 64 * 1024, 3, true, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drives drives(1);
        drives[0].copyOnly = c.copyOnly;
        std::vector<std::vector<uint8_t>> blocks;
        for (int b = 0; b < c.blocks; b++) blocks.push_back(randomBytes(size_t(c.shardSize), rng));
        blocks.back().resize(size_t(c.shardSize / 2));  // a short last block
        writeStreaming(drives[0], "f", blocks, c.shardSize);
        const int64_t length = c.shardSize * (c.blocks - 1) + c.shardSize / 2;

        auto r = newBitrotReader(drives[0], kVol, "f", length, BitrotHighwayHash256S, drives[0].keys["f"],
                                 c.shardSize);
        std::vector<uint8_t> spare;
        for (int b = 0; b < c.blocks; b++) {
            SCOPED_TRACE(b);
            auto got = r->ReadBlockAt(blocks[size_t(b)].size(), c.shardSize * b, spare);
            ASSERT_FALSE(got.err) << got.err.Message();
            EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), blocks[size_t(b)].begin(),
                                   blocks[size_t(b)].end()));
            EXPECT_EQ(got.bytes.data() != spare.data(), c.lent[size_t(b)]);
        }
        EXPECT_FALSE(r->Close());

        // One flipped byte in one block at a time: that block is refused,
        // lent or not, and the blocks before it still read.
        for (int b = 0; b < c.blocks; b++) {
            SCOPED_TRACE(b);
            const int64_t at = (32 + c.shardSize) * b + 32 + 9;
            flipByte(drives.filePath(0, "f"), at);
            auto bad = newBitrotReader(drives[0], kVol, "f", length, BitrotHighwayHash256S, drives[0].keys["f"],
                                       c.shardSize);
            for (int k = 0; k < b; k++)
                ASSERT_FALSE(bad->ReadBlockAt(blocks[size_t(k)].size(), c.shardSize * k, spare).err);
            auto got = bad->ReadBlockAt(blocks[size_t(b)].size(), c.shardSize * b, spare);
            EXPECT_NE(got.err.As<HashMismatchError>(), nullptr) << got.err.Message();
            EXPECT_TRUE(got.bytes.empty());
            EXPECT_FALSE(bad->Close());
            flipByte(drives.filePath(0, "f"), at);  // back as it was
        }
    }
}

// A file that ends inside a block: the read fails, whether the short block
// was lent or gathered.
TEST(BitrotStreaming, ReadBlockAtOfATruncatedFileFails) {
    std::mt19937_64 rng(8);
    for (bool copyOnly : {false, true}) {
        SCOPED_TRACE(copyOnly);
        Drives drives(1);
        drives[0].copyOnly = copyOnly;
        writeStreaming(drives[0], "t", {randomBytes(4096, rng), randomBytes(4096, rng)}, 4096);
        std::filesystem::resize_file(drives.filePath(0, "t"), 32 + 4096 + 32 + 1000);
        auto r = newBitrotReader(drives[0], kVol, "t", 8192, BitrotHighwayHash256S, drives[0].keys["t"], 4096);
        std::vector<uint8_t> spare;
        ASSERT_FALSE(r->ReadBlockAt(4096, 0, spare).err);
        auto got = r->ReadBlockAt(4096, 4096, spare);
        EXPECT_TRUE(got.err == io::ErrUnexpectedEOF || got.err == io::ErrEOF) << got.err.Message();
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_FALSE(r->Close());
    }
}

// A file the drive could not complete is not reported as written.
TEST(BitrotStreaming, CloseReportsTheDrivesFailure) {
    Drives drives(1);
    drives[0].createFileErr = errFaultyDisk;
    auto w = newBitrotWriter(drives[0], kVol, "x", 10, BitrotHighwayHash256S, 10);
    std::vector<uint8_t> block(10, 1);
    ignoreError(w->Write(block).err, "the drive reads everything and fails at the end");
    EXPECT_EQ(w->Close(), errFaultyDisk);
    EXPECT_EQ(w->Close(), errFaultyDisk);
}

TEST(BitrotStreaming, WriteAfterTheDriveFailedReturnsItsError) {
    Drives drives(1);
    // A file name the drive refuses: the write sees the refusal.
    auto w = newBitrotWriter(drives[0], "no-such-volume", "x", 10, BitrotHighwayHash256S, 10);
    std::vector<uint8_t> block(10, 1);
    auto r = w->Write(block);
    EXPECT_EQ(r.err, errVolumeNotFound) << r.err.Message();
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(w->Close(), errVolumeNotFound);
}

// The raw file a streaming writer leaves: for every block its digest, then
// the block.
std::vector<uint8_t> streamingLayout(const std::vector<std::vector<uint8_t>>& blocks,
                                     std::span<const uint8_t> shardKey) {
    std::vector<uint8_t> want;
    for (auto& b : blocks) {
        if (b.empty()) continue;
        auto d = digestOf(BitrotHighwayHash256S, b, shardKey);
        want.insert(want.end(), d.begin(), d.end());
        want.insert(want.end(), b.begin(), b.end());
    }
    return want;
}

// What a drive took of a file that did not complete: a prefix of its layout.
::testing::AssertionResult isLayoutPrefix(const std::vector<uint8_t>& got,
                                          const std::vector<std::vector<uint8_t>>& blocks,
                                          std::span<const uint8_t> shardKey) {
    const auto want = streamingLayout(blocks, shardKey);
    if (got.size() > want.size()) return ::testing::AssertionFailure() << got.size() << " bytes, more than the file";
    if (!std::equal(got.begin(), got.end(), want.begin())) return ::testing::AssertionFailure() << "bytes differ";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> rawFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// `length` shard bytes cut into blocks of `shardSize`, the last one shorter.
std::vector<std::vector<uint8_t>> blocksOf(int64_t length, int64_t shardSize, std::mt19937_64& rng) {
    std::vector<std::vector<uint8_t>> blocks;
    for (int64_t off = 0; off < length; off += shardSize)
        blocks.push_back(randomBytes(size_t(std::min(shardSize, length - off)), rng));
    return blocks;
}

// Every length that decides the framing, small and large blocks: the file is
// digest-then-block for each block, and reads back block by block.
TEST(BitrotStreaming, FileLayoutForEveryLengthShape) {
    std::mt19937_64 rng(6);
    Drives drives(1);
    for (bool copyOnly : {false, true})
        for (int64_t shardSize : {int64_t(100), int64_t(MiB + 3)}) {
            drives[0].copyOnly = copyOnly;
            for (int64_t length : {int64_t(0), int64_t(1), shardSize - 1, shardSize, shardSize + 1,
                                   2 * shardSize, 5 * shardSize + 7}) {
                SCOPED_TRACE(::testing::Message() << "shard " << shardSize << " length " << length
                                                  << (copyOnly ? ", copying stream" : ", lending stream"));
                const std::string name = "layout-" + std::to_string(copyOnly) + "-" +
                                         std::to_string(shardSize) + "-" + std::to_string(length);
                auto blocks = blocksOf(length, shardSize, rng);
                writeStreaming(drives[0], name, blocks, shardSize);
                const auto raw = rawFile(drives.filePath(0, name));
                ASSERT_EQ(int64_t(raw.size()),
                          streamingBitrotFileSize(length, shardSize, BitrotHighwayHash256S));
                ASSERT_TRUE(raw == streamingLayout(blocks, drives[0].keys[name]));

                auto r = newBitrotReader(drives[0], kVol, name, length, BitrotHighwayHash256S,
                                         drives[0].keys[name], shardSize);
                for (size_t i = 0; i < blocks.size(); i++) {
                    std::vector<uint8_t> buf(blocks[i].size());
                    auto got = r->ReadAt(buf, int64_t(i) * shardSize);
                    ASSERT_FALSE(got.err) << "block " << i << ": " << got.err.Message();
                    ASSERT_EQ(got.n, buf.size());
                    ASSERT_TRUE(buf == blocks[i]) << "block " << i;
                }
                EXPECT_FALSE(r->Close());
            }
        }
}

// A flipped byte anywhere in a frame, digest or shard, fails that block's
// read; a file cut short fails the block it cuts.
TEST(BitrotStreaming, DamagedFramesAreRefused) {
    std::mt19937_64 rng(7);
    const int64_t shardSize = 64 * 1024 + 5;
    const int64_t length = 3 * shardSize + 9;
    auto blocks = blocksOf(length, shardSize, rng);
    const int64_t frame = 32 + shardSize;
    struct Case {
        const char* what;
        int64_t at;  // byte flipped, or where the file is cut
        bool cut;
        size_t badBlock;  // the first block whose read fails
    };
    const Case cases[] = {
        {"first digest byte", 0, false, 0},
        {"last byte of a block", frame - 1, false, 0},
        {"second digest", frame + 31, false, 1},
        {"inside the second block", frame + 32 + 40000, false, 1},
        {"the short last block", 3 * frame + 32 + 8, false, 3},
        {"cut inside a digest", 2 * frame + 10, true, 2},
        {"cut inside a block", 2 * frame + 32 + 1000, true, 2},
        {"cut off the last byte", 3 * frame + 32 + 8, true, 3},
    };
    Drives drives(1);
    for (bool copyOnly : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.what << (copyOnly ? ", copying stream" : ", lending stream"));
            drives[0].copyOnly = copyOnly;
            const std::string name = "damaged-" + std::to_string(copyOnly) + "-" + std::to_string(&c - cases);
            writeStreaming(drives[0], name, blocks, shardSize);
            const std::string path = drives.filePath(0, name);
            if (c.cut)
                std::filesystem::resize_file(path, uintmax_t(c.at));
            else
                flipByte(path, c.at);
            auto r = newBitrotReader(drives[0], kVol, name, length, BitrotHighwayHash256S, drives[0].keys[name],
                                     shardSize);
            for (size_t i = 0; i <= c.badBlock; i++) {
                std::vector<uint8_t> buf(blocks[i].size());
                auto got = r->ReadAt(buf, int64_t(i) * shardSize);
                if (i < c.badBlock) {
                    ASSERT_FALSE(got.err) << "block " << i << ": " << got.err.Message();
                    ASSERT_TRUE(buf == blocks[i]);
                    continue;
                }
                EXPECT_EQ(got.n, 0u);
                ASSERT_TRUE(got.err) << "block " << i << " passed";
                if (!c.cut) {
                    EXPECT_NE(got.err.As<HashMismatchError>(), nullptr) << got.err.Message();
                }
            }
            EXPECT_FALSE(r->Close());
        }
}

// Several blocks in flight when the drive fails: the failure reaches a later
// write or the close, never a clean result.
TEST(BitrotStreaming, DriveFailureWithBlocksInFlight) {
    std::mt19937_64 rng(8);
    Drives drives(1);
    drives[0].createFileErr = errFaultyDisk;
    const int64_t shardSize = 256 * 1024;
    auto blocks = blocksOf(6 * shardSize, shardSize, rng);
    auto w = newBitrotWriter(drives[0], kVol, "inflight", 6 * shardSize, BitrotHighwayHash256S, shardSize);
    for (auto& b : blocks) {
        auto r = w->Write(b);
        if (r.err) {
            EXPECT_EQ(r.err, errFaultyDisk);
            break;
        }
    }
    EXPECT_EQ(w->Close(), errFaultyDisk);
}

// A writer given up without Close leaves no file behind, however many blocks
// it had handed over.
TEST(BitrotStreaming, DroppedWriterLeavesNoFile) {
    std::mt19937_64 rng(9);
    Drives drives(1);
    const int64_t shardSize = 128 * 1024;
    auto blocks = blocksOf(4 * shardSize, shardSize, rng);
    for (size_t written : {size_t(1), size_t(3), size_t(4)}) {
        SCOPED_TRACE(written);
        const std::string name = "dropped-" + std::to_string(written);
        {
            auto w = newBitrotWriter(drives[0], kVol, name, 4 * shardSize, BitrotHighwayHash256S, shardSize);
            for (size_t i = 0; i < written; i++) ASSERT_FALSE(w->Write(blocks[i]).err);
        }
        EXPECT_EQ(drives[0].StatFile(kVol, name).err(), errFileNotFound);
    }
}

// The local drive behind a StreamDrive, made before the drive's base.
struct localDriveDir {
    TempDir dir;
};

// A drive whose CreateFile keeps the stream in memory, reading it the way a
// test asks: in pieces of `chunk` bytes, after `gate` opens, stopping after
// `readLimit` bytes with `result`. What it got is read after the writer's
// Close or destruction, which wait for CreateFile to return.
class StreamDrive final : private localDriveDir, public ForwardingStorage {
public:
    StreamDrive() : ForwardingStorage(localDrive(dir)) {}

    size_t chunk = 1 << 20;
    int64_t readLimit = -1;  // -1: to the end of the stream
    Error result;            // returned once the reads stop without an error of their own
    Signal* gate = nullptr;  // waited for before the first read

    std::vector<uint8_t> got() {
        std::lock_guard<std::mutex> l(mu_);
        return got_;
    }
    size_t gotSize() {
        std::lock_guard<std::mutex> l(mu_);
        return got_.size();
    }
    Error endErr() {  // the error that ended the reads; empty when the drive stopped first
        std::lock_guard<std::mutex> l(mu_);
        return endErr_;
    }

    Error CreateFile(const std::string&, const std::string&, int64_t, io::Reader& r) override {
        if (gate) gate->Wait();
        std::vector<uint8_t> buf(chunk);
        for (;;) {
            size_t want = buf.size();
            if (readLimit >= 0) {
                const size_t left = size_t(readLimit) - gotSize();
                if (left == 0) return result;
                want = std::min(want, left);
            }
            auto n = r.Read(std::span<uint8_t>(buf).first(want));
            {
                std::lock_guard<std::mutex> l(mu_);
                got_.insert(got_.end(), buf.begin(), buf.begin() + ptrdiff_t(n.n));
                if (n.err) endErr_ = n.err;
            }
            if (n.err == io::ErrEOF) return result;
            if (n.err) return n.err;
        }
    }

private:
    static std::shared_ptr<StorageAPI> localDrive(TempDir& dir) {
        PosixOptions o;
        o.isMountPoint = [](const std::string&) { return true; };
        auto d = newPosix(dir.path(), o);
        EXPECT_TRUE(d.ok()) << d.err().Message();
        return std::shared_ptr<StorageAPI>(std::move(*d));
    }

    std::mutex mu_;
    std::vector<uint8_t> got_;  // guarded by mu_
    Error endErr_;              // guarded by mu_
};

int64_t totalLength(const std::vector<std::vector<uint8_t>>& blocks) {
    int64_t n = 0;
    for (auto& b : blocks) n += int64_t(b.size());
    return n;
}

// Writes `b` from a buffer of the caller's that is scribbled over once the
// Write returns, as the coder reuses its buffers: the drive must not see it.
io::WriteResult writeAndReuse(BitrotWriter& w, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> scratch = b;
    auto r = w.Write(scratch);
    std::fill(scratch.begin(), scratch.end(), uint8_t(0xee));
    return r;
}

// However the drive cuts its reads, it gets digest-then-block for every
// block, many blocks through both slots, and the slots go back.
TEST(BitrotStreamingSlots, ManyBlocksReachTheDriveInOrder) {
    std::mt19937_64 rng(10);
    struct Case {
        int64_t shardSize;
        int64_t length;
        size_t chunk;
    };
    const Case cases[] = {
        {4096, 40 * 4096 + 17, 1},         // every byte its own read
        {4096, 40 * 4096, 31},             // reads ending inside digests
        {4096, 40 * 4096 + 1, 32 + 4096},  // one frame per read
        {4096, 25 * 4096, 3 * (32 + 4096) + 5},
        {256 * 1024, 30 * 256 * 1024 + 999, 1 << 20},
        {256 * 1024 + 3, 9 * (256 * 1024 + 3), 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shard " << c.shardSize << " length " << c.length << " chunk "
                                          << c.chunk);
        bitrotSlotBudget budget(size_t(64) << 20);
        StreamDrive drive;
        drive.chunk = c.chunk;
        auto blocks = blocksOf(c.length, c.shardSize, rng);
        auto w = newStreamingBitrotWriter(drive, kVol, "f", c.length, BitrotHighwayHash256S, c.shardSize, budget);
        for (auto& b : blocks) {
            auto r = writeAndReuse(*w, b);
            ASSERT_FALSE(r.err) << r.err.Message();
            ASSERT_EQ(r.n, b.size());
        }
        EXPECT_GT(budget.InUse(), 0u);
        ASSERT_FALSE(w->Close());
        EXPECT_EQ(budget.InUse(), 0u);
        EXPECT_EQ(drive.endErr(), io::ErrEOF);
        ASSERT_TRUE(drive.got() == streamingLayout(blocks, bitrotWriterSum(*w)));
    }
}

// Writers on many tasks at once, as the coder drives them: each file is
// exact, and the shared budget is whole again afterwards.
TEST(BitrotStreamingSlots, ConcurrentWritersShareTheBudget) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const int64_t shardSize = 64 * 1024;
    constexpr size_t kWriters = 8;
    // Room for five slots: some writers get two, some one, some none.
    bitrotSlotBudget budget(size_t(5 * (shardSize + 1024)));
    std::vector<std::unique_ptr<StreamDrive>> drives;
    std::vector<std::vector<std::vector<uint8_t>>> files;
    for (size_t i = 0; i < kWriters; i++) {
        drives.push_back(std::make_unique<StreamDrive>());
        drives.back()->chunk = size_t(1000 + 7919 * i);
        files.push_back(blocksOf(int64_t(20 + i) * shardSize + int64_t(i), shardSize, rng));
    }
    std::vector<Error> errs(kWriters);
    std::vector<std::vector<uint8_t>> keys(kWriters);
    WaitGroup wg;
    for (size_t i = 0; i < kWriters; i++) {
        wg.Go([&, i] {
            auto w = newStreamingBitrotWriter(*drives[i], kVol, "f", totalLength(files[i]), BitrotHighwayHash256S,
                                              shardSize, budget);
            for (auto& b : files[i])
                if (auto r = writeAndReuse(*w, b); r.err) {
                    errs[i] = r.err;
                    return;
                }
            errs[i] = w->Close();
            keys[i] = bitrotWriterSum(*w);
        });
    }
    wg.Wait();
    for (size_t i = 0; i < kWriters; i++) {
        EXPECT_FALSE(errs[i]) << "writer " << i << ": " << errs[i].Message();
        EXPECT_TRUE(drives[i]->got() == streamingLayout(files[i], keys[i])) << "writer " << i;
    }
    EXPECT_EQ(budget.InUse(), 0u);
}

// A drive that fails, or stops reading before the end, never lets the
// file pass: Write gives the drive's error once it is known, Close always
// gives an error, and the slots go back.
TEST(BitrotStreamingSlots, DriveThatFailsOrStopsEarlyFailsTheFile) {
    std::mt19937_64 rng(11);
    const int64_t shardSize = 64 * 1024;
    const int64_t frame = 32 + shardSize;
    auto blocks = blocksOf(6 * shardSize + 100, shardSize, rng);
    const int64_t fileSize = streamingBitrotFileSize(totalLength(blocks), shardSize, BitrotHighwayHash256S);
    struct Case {
        const char* what;
        int64_t readLimit;
        Error result;
    };
    const Case cases[] = {
        {"fails before reading", 0, errFaultyDisk},
        {"fails inside the first digest", 10, errFaultyDisk},
        {"fails inside the second block", frame + 32 + 5000, errFaultyDisk},
        {"fails after two whole frames", 2 * frame, errFaultyDisk},
        {"fails after the last byte", fileSize, errFaultyDisk},
        {"fails at the end of the stream", -1, errFaultyDisk},
        {"stops before reading", 0, Error()},
        {"stops after one frame", frame, Error()},
        {"stops inside the last block", fileSize - 1, Error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bitrotSlotBudget budget(size_t(64) << 20);
        StreamDrive drive;
        drive.chunk = 4096 + 1;
        drive.readLimit = c.readLimit;
        drive.result = c.result;
        auto w = newStreamingBitrotWriter(drive, kVol, "f", totalLength(blocks), BitrotHighwayHash256S, shardSize,
                                          budget);
        const Error wantWrite = c.result ? c.result : io::ErrClosedPipe;
        Error writeErr;
        for (auto& b : blocks) {
            auto r = w->Write(b);
            if (writeErr) {
                // Once failed, always failed.
                EXPECT_EQ(r.err, writeErr);
                continue;
            }
            if (r.err) {
                EXPECT_EQ(r.err, wantWrite) << r.err.Message();
                EXPECT_EQ(r.n, 0u);
                writeErr = r.err;
            }
        }
        const Error closed = w->Close();
        ASSERT_TRUE(closed) << "a file its drive did not complete passed";
        if (c.result) {
            EXPECT_EQ(closed, c.result) << closed.Message();
        }
        EXPECT_EQ(w->Close(), closed);
        EXPECT_EQ(budget.InUse(), 0u);
        EXPECT_TRUE(isLayoutPrefix(drive.got(), blocks, bitrotWriterSum(*w)));
    }
}

// Blocks accepted into slots that the drive never reads: Close fails even
// though the drive itself reports success.
TEST(BitrotStreamingSlots, AcceptedBlocksTheDriveNeverReadFailTheClose) {
    std::mt19937_64 rng(12);
    const int64_t shardSize = 64 * 1024;
    auto blocks = blocksOf(2 * shardSize, shardSize, rng);
    bitrotSlotBudget budget(size_t(64) << 20);
    Signal gate;
    StreamDrive drive;
    drive.gate = &gate;
    drive.readLimit = 32 + shardSize;  // the first frame only, then success
    auto w = newStreamingBitrotWriter(drive, kVol, "f", 2 * shardSize, BitrotHighwayHash256S, shardSize, budget);
    // Both go into slots while the drive has not started.
    for (auto& b : blocks) ASSERT_FALSE(w->Write(b).err);
    EXPECT_EQ(drive.gotSize(), 0u);
    gate.Close();
    EXPECT_EQ(w->Close(), io::ErrShortWrite);
    EXPECT_EQ(drive.gotSize(), size_t(32 + shardSize));
    EXPECT_EQ(budget.InUse(), 0u);
}

// A writer dropped without Close, with blocks queued or not, ends the
// drive's stream with an error, never a clean end of file.
TEST(BitrotStreamingSlots, DroppedWriterBreaksTheStream) {
    std::mt19937_64 rng(13);
    const int64_t shardSize = 64 * 1024;
    auto blocks = blocksOf(5 * shardSize, shardSize, rng);
    for (bool gated : {false, true})
        for (size_t written : {size_t(0), size_t(1), size_t(2), size_t(5)}) {
            if (gated && written > 2) continue;  // more would wait for a drive that cannot start
            SCOPED_TRACE(::testing::Message() << written << " blocks" << (gated ? ", drive not started" : ""));
            bitrotSlotBudget budget(size_t(64) << 20);
            Signal gate;
            StreamDrive drive;
            if (gated) drive.gate = &gate;
            auto w = newStreamingBitrotWriter(drive, kVol, "f", 5 * shardSize, BitrotHighwayHash256S, shardSize,
                                              budget);
            for (size_t i = 0; i < written; i++) ASSERT_FALSE(w->Write(blocks[i]).err);
            const std::vector<uint8_t> key = bitrotWriterSum(*w);
            // The drop waits for the drive, which may be waiting for the gate.
            std::thread dropper([&] { w.reset(); });
            gate.Close();
            dropper.join();
            EXPECT_EQ(drive.endErr(), io::ErrClosedPipe);
            EXPECT_EQ(budget.InUse(), 0u);
            EXPECT_TRUE(isLayoutPrefix(drive.got(), blocks, key));
        }
}

// A one-block file takes no slot: the drive reads the frame straight from
// the caller's block, before the Write returns.
TEST(BitrotStreamingSlots, OneBlockFileIsWrittenThroughWithoutASlot) {
    std::mt19937_64 rng(14);
    bitrotSlotBudget budget(size_t(64) << 20);
    for (int64_t length : {int64_t(1), int64_t(1000), int64_t(4096)}) {
        SCOPED_TRACE(length);
        StreamDrive drive;
        auto blocks = blocksOf(length, 4096, rng);
        auto w = newStreamingBitrotWriter(drive, kVol, "f", length, BitrotHighwayHash256S, 4096, budget);
        ASSERT_FALSE(writeAndReuse(*w, blocks[0]).err);
        EXPECT_EQ(budget.InUse(), 0u);
        ASSERT_FALSE(w->Close());
        EXPECT_TRUE(drive.got() == streamingLayout(blocks, bitrotWriterSum(*w)));
    }
}

// With the budget spent a writer lends each block instead of copying it:
// the file is the same, and nothing beyond the budget is taken.
TEST(BitrotStreamingSlots, SpentBudgetFallsBackToLending) {
    std::mt19937_64 rng(15);
    const int64_t shardSize = 64 * 1024;
    // Room for one slot, not two.
    bitrotSlotBudget budget(size_t(shardSize) * 3 / 2);

    // A writer whose drive has not started holds the only slot.
    Signal gate;
    StreamDrive held;
    held.gate = &gate;
    auto heldBlocks = blocksOf(4 * shardSize, shardSize, rng);
    auto hw = newStreamingBitrotWriter(held, kVol, "f", 4 * shardSize, BitrotHighwayHash256S, shardSize, budget);
    ASSERT_FALSE(hw->Write(heldBlocks[0]).err);
    const size_t oneSlot = budget.InUse();
    ASSERT_GT(oneSlot, 0u);

    // Another writer gets no slot: every Write waits until its drive has read the block.
    StreamDrive lent;
    auto blocks = blocksOf(5 * shardSize + 7, shardSize, rng);
    auto w = newStreamingBitrotWriter(lent, kVol, "f", totalLength(blocks), BitrotHighwayHash256S, shardSize,
                                      budget);
    for (auto& b : blocks) {
        ASSERT_FALSE(writeAndReuse(*w, b).err);
        EXPECT_EQ(budget.InUse(), oneSlot);
    }
    ASSERT_FALSE(w->Close());
    EXPECT_TRUE(lent.got() == streamingLayout(blocks, bitrotWriterSum(*w)));

    // The held writer goes on with its one slot once its drive reads.
    gate.Close();
    for (size_t i = 1; i < heldBlocks.size(); i++) ASSERT_FALSE(hw->Write(heldBlocks[i]).err);
    ASSERT_FALSE(hw->Close());
    EXPECT_TRUE(held.got() == streamingLayout(heldBlocks, bitrotWriterSum(*hw)));
    EXPECT_EQ(budget.InUse(), 0u);

    // No budget at all.
    bitrotSlotBudget none(0);
    StreamDrive plain;
    auto w2 = newStreamingBitrotWriter(plain, kVol, "f", totalLength(blocks), BitrotHighwayHash256S, shardSize, none);
    for (auto& b : blocks) ASSERT_FALSE(writeAndReuse(*w2, b).err);
    ASSERT_FALSE(w2->Close());
    EXPECT_TRUE(plain.got() == streamingLayout(blocks, bitrotWriterSum(*w2)));
}

// The coder's view of drives that fail while their blocks sit in slots:
// each such slot ends with no writer or with an error from its close, never
// as a good shard, and the other drives' files read back.
TEST(BitrotStreamingSlots, CoderSeesEveryFailedDriveAtWriteOrClose) {
    std::mt19937_64 rng(16);
    const int64_t size = 25 * MiB;
    auto data = randomBytes(size_t(size), rng);
    auto e = *NewErasure(Context::Background(), 4, 2, erasureBlockSize);
    Drives drives(6);
    drives[1].createFileErr = errFaultyDisk;  // takes every byte, then fails
    ShardWriters writers;
    for (size_t i = 0; i < 6; i++) {
        // Drive 3 refuses the file at once: its writes fail.
        const std::string vol = i == 3 ? "no-such-volume" : kVol;
        writers.push_back(newBitrotWriter(drives[i], vol, "obj/part.1", e.ShardFileSize(size),
                                          BitrotHighwayHash256S, e.ShardSize()));
    }
    std::vector<uint8_t> buf(static_cast<size_t>(erasureBlockSize));
    io::BytesReader src(data);
    auto enc = e.Encode(Context::Background(), src, writers, buf, 3);
    ASSERT_FALSE(enc.err) << enc.err.Message();
    const auto closeErrs = closeBitrotWriters(writers);
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const bool failed = !writers[i] || closeErrs[i];
        EXPECT_EQ(failed, i == 1 || i == 3);
        if (i == 1) {
            EXPECT_EQ(closeErrs[i], errFaultyDisk);
        }
    }
    ShardReaders readers;
    for (size_t i = 0; i < 6; i++)
        readers.push_back(i == 1 || i == 3
                              ? nullptr
                              : newBitrotReader(drives[i], kVol, "obj/part.1", e.ShardFileTillOffset(0, size, size),
                                                BitrotHighwayHash256S, bitrotWriterSum(*writers[i]), e.ShardSize()));
    CollectWriter out;
    ASSERT_FALSE(e.Decode(Context::Background(), out, readers, 0, size, size));
    closeBitrotReaders(readers);
    EXPECT_TRUE(out.data == data);
}

// A streaming file's digests are keyed with its own shard key: read with the
// key of another file (a file moved between drives or objects) every block
// fails, on the reader and on the drive's own verification, while a file
// written before shard keys (digests under the fixed key, no key recorded)
// still reads with an empty key.
TEST(BitrotStreaming, ShardKeyBindsTheFileToItsRecord) {
    std::mt19937_64 rng(31);
    const int64_t shardSize = 4096;
    const auto blocks = blocksOf(3 * shardSize + 10, shardSize, rng);
    const int64_t length = 3 * shardSize + 10;
    Drives drives(1);
    writeStreaming(drives[0], "a", blocks, shardSize);
    writeStreaming(drives[0], "b", blocks, shardSize);
    const auto keyA = drives[0].keys["a"], keyB = drives[0].keys["b"];
    ASSERT_NE(keyA, keyB);
    // The same bytes under two keys: two different files.
    EXPECT_NE(rawFile(drives.filePath(0, "a")), rawFile(drives.filePath(0, "b")));

    // A file of the old layout, built by hand: digests under the fixed key.
    std::vector<uint8_t> old;
    for (const auto& b : blocks) {
        auto d = digestOf(BitrotHighwayHash256S, b);
        old.insert(old.end(), d.begin(), d.end());
        old.insert(old.end(), b.begin(), b.end());
    }
    {
        std::ofstream f(drives.filePath(0, "old"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(old.data()), std::streamsize(old.size()));
    }

    struct Case {
        const char* what;
        std::string file;
        std::vector<uint8_t> key;
        bool good;
    };
    const std::vector<Case> cases = {
        {"its own key", "a", keyA, true},
        {"another file's key", "a", keyB, false},
        {"no key for a keyed file", "a", {}, false},
        {"a key of the wrong length", "a", std::vector<uint8_t>(keyA.begin(), keyA.begin() + 16), false},
        {"old layout, no key", "old", {}, true},
        {"old layout read with a key", "old", keyA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = newBitrotReader(drives[0], kVol, c.file, length, BitrotHighwayHash256S, c.key, shardSize);
        std::vector<uint8_t> buf(static_cast<size_t>(shardSize));
        auto got = r->ReadAt(buf, 0);
        if (c.good) {
            ASSERT_FALSE(got.err) << got.err.Message();
            EXPECT_EQ(buf, blocks[0]);
        } else {
            EXPECT_EQ(got.n, 0u);
            EXPECT_NE(got.err.As<HashMismatchError>(), nullptr) << got.err.Message();
        }
        EXPECT_FALSE(r->Close());
        Error verified = drives[0].VerifyFile(kVol, c.file, BitrotHighwayHash256S, c.key, shardSize);
        if (c.good) {
            EXPECT_FALSE(verified) << verified.Message();
        } else {
            EXPECT_NE(verified.As<HashMismatchError>(), nullptr) << verified.Message();
        }
    }
}

TEST(BitrotWhole, WriteSumAndVerifiedRead) {
    std::mt19937_64 rng(5);
    for (BitrotAlgorithm algo : {BitrotSHA256, BitrotHighwayHash256, BitrotBLAKE2b512}) {
        SCOPED_TRACE(String(algo));
        Drives drives(1);
        auto a = randomBytes(100, rng), b = randomBytes(100, rng), c = randomBytes(50, rng);
        auto w = newBitrotWriter(drives[0], kVol, "w", 250, algo, 100);
        for (auto* blk : {&a, &b, &c}) ASSERT_FALSE(w->Write(*blk).err);
        ASSERT_FALSE(w->Close());
        std::vector<uint8_t> all = a;
        all.insert(all.end(), b.begin(), b.end());
        all.insert(all.end(), c.begin(), c.end());
        auto sum = bitrotWriterSum(*w);
        EXPECT_EQ(sum, digestOf(algo, all));
        EXPECT_EQ(fileSize(drives[0], "w"), 250);

        auto r = newBitrotReader(drives[0], kVol, "w", 250, algo, sum, 100);
        std::vector<uint8_t> buf(100);
        ASSERT_FALSE(r->ReadAt(buf, 0).err);
        EXPECT_EQ(buf, a);
        ASSERT_FALSE(r->ReadAt(buf, 100).err);
        EXPECT_EQ(buf, b);
        // Only 50 bytes are left.
        EXPECT_EQ(r->ReadAt(buf, 200).err, errLessData);
        std::vector<uint8_t> tail(50);
        ASSERT_FALSE(r->ReadAt(tail, 200).err);
        EXPECT_EQ(tail, c);

        // Blocks are lent from the verified file, the spare left alone.
        auto lending = newBitrotReader(drives[0], kVol, "w", 250, algo, sum, 100);
        std::vector<uint8_t> spare;
        for (auto* blk : {&a, &b, &c}) {
            auto got = lending->ReadBlockAt(blk->size(), 0, spare);
            ASSERT_FALSE(got.err) << got.err.Message();
            EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), blk->begin(), blk->end()));
        }
        EXPECT_TRUE(spare.empty());
        EXPECT_EQ(lending->ReadBlockAt(1, 0, spare).err, errLessData);

        auto wrong = sum;
        wrong[0] ^= 1;
        auto bad = newBitrotReader(drives[0], kVol, "w", 250, algo, wrong, 100);
        auto got = bad->ReadAt(buf, 0);
        EXPECT_NE(got.err.As<HashMismatchError>(), nullptr) << got.err.Message();
    }
}

TEST(BitrotWhole, AskingMoreThanHeldIsLessData) {
    Drives drives(1);
    std::vector<uint8_t> four = {1, 2, 3, 4};
    auto w = newBitrotWriter(drives[0], kVol, "four", 4, BitrotSHA256, 4);
    ASSERT_FALSE(w->Write(four).err);
    auto r = newBitrotReader(drives[0], kVol, "four", 4, BitrotSHA256, bitrotWriterSum(*w), 4);
    std::vector<uint8_t> ten(10);
    EXPECT_EQ(r->ReadAt(ten, 0).err, errLessData);
}

TEST(BitrotWhole, AppendFailureIsReturned) {
    Drives drives(1);
    auto w = newBitrotWriter(drives[0], "no-such-volume", "x", 4, BitrotSHA256, 4);
    std::vector<uint8_t> four = {1, 2, 3, 4};
    auto r = w->Write(four);
    EXPECT_EQ(r.err, errVolumeNotFound) << r.err.Message();
    EXPECT_EQ(r.n, 0u);
}

TEST(BitrotSizes, StreamingFileSize) {
    EXPECT_EQ(streamingBitrotFileSize(-1, 100, BitrotHighwayHash256S), -1);
    EXPECT_EQ(streamingBitrotFileSize(0, 100, BitrotHighwayHash256S), 0);
    EXPECT_EQ(streamingBitrotFileSize(1, 100, BitrotHighwayHash256S), 33);
    EXPECT_EQ(streamingBitrotFileSize(200, 100, BitrotHighwayHash256S), 264);
    EXPECT_EQ(streamingBitrotFileSize(25 * MiB / 4, 5 * MiB / 2, BitrotHighwayHash256S), 25 * MiB / 4 + 96);
}

}  // namespace
}  // namespace vorex
