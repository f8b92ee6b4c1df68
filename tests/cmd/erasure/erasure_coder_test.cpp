/*
 * Checks the erasure coder end to end against in-memory shard files, so each expected byte can be
 * compared without real drives. Most tests follow one path: a source is encoded block by block
 * through a list of shard writers, then the resulting files are read back through a list of shard
 * readers by Decode or Heal. Both lists are also outputs, because the coder sets a slot to null
 * once its drive has failed, and many checks rest on that. Failures are injected by swapping
 * single slots for readers or writers that fail or throw at a chosen call. Each run therefore
 * needs fresh lists, while the files behind them may be shared between runs that only read.
 */
#include "cmd/erasure/erasure_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/bytes_reader.h"
#include "base/pipe.h"
#include "cmd/erasure/erasure_test_util.h"
#include "cmd/erasure/reed_solomon.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {
namespace {

using testing::CollectWriter;
using testing::MemShardFile;
using testing::MemShardReader;
using testing::MemShardSet;
using testing::MemShardWriter;
using testing::randomBytes;

constexpr int64_t MiB = 1048576;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only return from void
// functions. On failure the test is marked failed and goes on with a default-constructed Erasure.
Erasure mustErasure(int data, int parity, int64_t blockSize = erasureBlockSize) {
    auto e = NewErasure(Context::Background(), data, parity, blockSize);
    EXPECT_TRUE(e.ok()) << e.err().Message();
    return e.ok() ? *e : Erasure{};
}

// The block buffer the object engine hands to Encode for an object of `size` bytes.
std::vector<uint8_t> encodeBuffer(const Erasure& e, int64_t size) {
    // An empty object still gets a buffer of one byte, never an empty one. Otherwise the buffer is
    // the smaller of the object and one block: with 1024-byte blocks, 3000 bytes get a buffer of
    // 1024 and 300 bytes get one of 300.
    if (size == 0) return std::vector<uint8_t>(1);
    return std::vector<uint8_t>(size_t(std::min(size, e.blockSize)));
}

// Writes `data` to every file of `set`, all drives taking every block.
void encodeAll(const Erasure& e, const std::vector<uint8_t>& data, MemShardSet& set) {
    // The write quorum passed below is the number of writers, so a single failed drive fails the
    // helper. A fatal assertion here leaves only this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE before they use the files.
    ShardWriters w = set.Writers();
    auto buf = encodeBuffer(e, int64_t(data.size()));
    io::BytesReader src(data);
    auto r = e.Encode(Context::Background(), src, w, buf, int(w.size()));
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.total, int64_t(data.size()));
}

// The sources the coder meets: bytes in memory that it may borrow a block at
// a time, a stream that only copies (in pieces of up to `piece` bytes, 0 for
// any), and one that lends in small uneven pieces; each fails with
// errTestDrive once `failAfter` bytes (-1: never) have been taken.
enum class SourceKind { Lent, Copied, CopiedInPieces, LentInPieces };
constexpr SourceKind allSources[] = {SourceKind::Lent, SourceKind::Copied, SourceKind::CopiedInPieces,
                                     SourceKind::LentInPieces};

// One class plays all four kinds. AsLender decides whether the coder can borrow or has to copy,
// and allowed() decides how much one call gives. Read and Next advance the same inner reader and
// the same taken_ count, so the failure point means the same byte offset whichever way the data is
// taken.
class TestSource final : public io::Reader, public io::Lender {
public:
    TestSource(SourceKind kind, std::span<const uint8_t> data, int64_t failAfter = -1)
        : kind_(kind), r_(data), failAfter_(failAfter) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        // The failure comes without bytes, on the call after the one that reached the limit. With
        // failAfter 0 the very first call fails; with 1024 a whole block can be delivered before
        // the error shows.
        if (failing()) return {0, testing::errTestDrive};
        p = p.first(std::min(p.size(), allowed(p.size())));
        auto r = r_.Read(p);
        taken_ += int64_t(r.n);
        return r;
    }
    io::Lender* AsLender() override {
        // A null result leaves the coder only Read, which is how the two copying kinds force that
        // path although the class implements Next as well.
        return kind_ == SourceKind::Lent || kind_ == SourceKind::LentInPieces ? this : nullptr;
    }
    io::LendResult Next(size_t max) override {
        if (failing()) return {{}, testing::errTestDrive};
        auto r = r_.Next(allowed(max));
        // Counts what was really handed out, which can be less than allowed() granted when the
        // data runs out.
        taken_ += int64_t(r.bytes.size());
        return r;
    }

private:
    bool failing() const { return failAfter_ >= 0 && taken_ >= failAfter_; }
    // Pieces of 100 to 399 bytes where asked, and never past the failure point.
    size_t allowed(size_t want) {
        // Piece sizes depend only on the number of calls so far, so runs are repeatable: 100, 137,
        // 174 and so on, up to 396 for the ninth call, then 133 as the remainder wraps.
        if (kind_ == SourceKind::CopiedInPieces || kind_ == SourceKind::LentInPieces)
            want = std::min(want, size_t(100 + (pieces_++ * 37) % 300));
        // The difference can't be negative: both callers check failing() first, and this cap keeps
        // taken_ from passing failAfter_. With failAfter 500 and pieces of 100, 137 and 174
        // already taken, 411 bytes are gone, so the fourth piece is cut from 211 to 89 and lands
        // exactly on the limit.
        if (failAfter_ >= 0) want = std::min(want, size_t(failAfter_ - taken_));
        return want;
    }
    const SourceKind kind_;
    io::BytesReader r_;
    const int64_t failAfter_;
    int64_t taken_ = 0;
    int pieces_ = 0;
};

// The result is rounded towards positive infinity, not away from zero: 4/3 gives 2, but -4/3 gives
// -1 and -1/2 gives 0. Two negatives make a positive quotient, so -4/-3 gives 2. A zero divisor
// yields 0 instead of a division fault.
TEST(ErasureSizes, CeilFracForEverySign) {
    struct Case {
        int64_t n, d, want;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 3, 0}, {1, 3, 1},  {3, 3, 1},  {4, 3, 2},
                 {-4, 3, -1}, {-3, 3, -1}, {4, -3, -1}, {-4, -3, 2}, {-1, 2, 0}};
    for (auto c : cases) EXPECT_EQ(ceilFrac(c.n, c.d), c.want) << c.n << "/" << c.d;
}

// A shard file holds one full shard for each full block, plus the last block's share rounded up.
// For 2 data shards and 25 MiB that is two blocks of 5 MiB each and half of the remaining 5 MiB,
// 12.5 MiB in all. One byte past a block adds one byte to each shard file, and a length of -1
// passes through as -1.
TEST(ErasureSizes, WorkedValues) {
    struct Case {
        int data;
        int64_t shardSize;
        int64_t fileSizes[8];  // of 0, -1, 1, 5, 10 MiB - 1, 10 MiB, 10 MiB + 1, 25 MiB
    } cases[] = {
        {2, 5 * MiB, {0, -1, 1, 3, 5 * MiB, 5 * MiB, 5 * MiB + 1, 25 * MiB / 2}},
        {4, 5 * MiB / 2, {0, -1, 1, 2, 5 * MiB / 2, 5 * MiB / 2, 5 * MiB / 2 + 1, 25 * MiB / 4}},
        {8, 5 * MiB / 4, {0, -1, 1, 1, 5 * MiB / 4, 5 * MiB / 4, 5 * MiB / 4 + 1, 25 * MiB / 8}},
    };
    const int64_t lengths[8] = {0, -1, 1, 5, 10 * MiB - 1, 10 * MiB, 10 * MiB + 1, 25 * MiB};
    for (const auto& c : cases) {
        Erasure e = mustErasure(c.data, 2);
        EXPECT_EQ(e.ShardSize(), c.shardSize);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(e.ShardFileSize(lengths[i]), c.fileSizes[i]) << c.data << " data, length " << lengths[i];
    }
    // The end of the range is turned into a shard file offset in whole shards, capped at the
    // file's size. In the first call the cap applies: the whole file is one shard of 2.5 MiB. In
    // the second the range ends at 20 MiB, exactly on a block edge, and the expected 7.5 MiB is
    // three shards, so the block starting at that edge is counted too.
    Erasure e4 = mustErasure(4, 2);
    EXPECT_EQ(e4.ShardFileTillOffset(0, 10 * MiB, 10 * MiB), 5 * MiB / 2);
    EXPECT_EQ(e4.ShardFileTillOffset(10 * MiB, 10 * MiB, 30 * MiB), 15 * MiB / 2);
}

// Both counts must be at least one, and 250 + 7 = 257 shards is one more than the 256 that the
// coder's byte-sized field can tell apart.
TEST(ErasureCoder, NewRefusesWhatTheCoderRefuses) {
    EXPECT_EQ(NewErasure(Context::Background(), 0, 2, erasureBlockSize).err(), errInvalidShardCount);
    EXPECT_EQ(NewErasure(Context::Background(), 2, 0, erasureBlockSize).err(), errInvalidShardCount);
    EXPECT_EQ(NewErasure(Context::Background(), 250, 7, erasureBlockSize).err(), errMaxShardCount);
}

// The shard size is the block size divided by the data shards, rounded up: 10 bytes over 4 shards
// give 3 each, so 12 bytes are needed and the last data shard ends in two zeros. Parity shards
// have the same size. An empty block still gives one entry for each shard, all of them empty.
TEST(ErasureCoder, EncodeDataSplitsAndPads) {
    Erasure e = mustErasure(4, 2);
    auto empty = e.EncodeData(Context::Background(), {});
    ASSERT_TRUE(empty.ok());
    ASSERT_EQ(empty->size(), 6u);
    for (auto& s : *empty) EXPECT_TRUE(s.empty());

    std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 3 bytes a shard, two of padding
    auto shards = e.EncodeData(Context::Background(), block);
    ASSERT_TRUE(shards.ok());
    ASSERT_EQ(shards->size(), 6u);
    EXPECT_EQ((*shards)[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ((*shards)[2], (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ((*shards)[3], (std::vector<uint8_t>{10, 0, 0}));
    for (auto& s : *shards) EXPECT_EQ(s.size(), 3u);

    // Dropping any two shards still gives the data back.
    std::vector<std::vector<uint8_t>> store;
    for (int a = 0; a < 6; a++)
        for (int b = a + 1; b < 6; b++) {
            // Each of the 15 pairs starts from a fresh copy, so the encoded shards stay untouched
            // as the reference to compare with.
            auto copy = *shards;
            ShardList list;
            for (auto& s : copy) list.emplace_back(s);
            // An empty entry is how a missing shard is marked; its slot has to stay in the list
            // because the position tells the decoder which shard it is.
            list[size_t(a)] = {};
            list[size_t(b)] = {};
            // The same store serves every round, so what an earlier pair left in it must not
            // disturb the next one.
            ASSERT_FALSE(e.DecodeDataBlocks(list, store));
            // Only the four data slots are compared, since this call is asked for data blocks and
            // not for parity.
            for (int k = 0; k < 4; k++)
                EXPECT_TRUE(std::equal(list[size_t(k)].begin(), list[size_t(k)].end(), (*shards)[size_t(k)].begin()))
                    << "lost " << a << "," << b << " shard " << k;
        }
}

// The offset and length address the data shards as if joined end to end. Offset 2 with length 3
// takes the last byte of the first shard and two of the second; offset 4 skips the first shard
// whole and starts at byte 1 of the second. Negative values, too few shards and a range longer
// than the 6 bytes present are refused before anything is written, so the output stays empty and
// the count is 0.
TEST(ErasureCoder, WriteDataBlocksChecks) {
    std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5, 6};
    ShardList shards = {a, b};
    CollectWriter out;
    struct Case {
        int64_t offset, length;
        int dataBlocks;
        Error err;
        std::vector<uint8_t> want;
    } cases[] = {
        {0, 6, 2, {}, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {}, {3, 4, 5}},          {4, 1, 2, {}, {5}},
        {-1, 2, 2, errUnexpected, {}},     {0, -1, 2, errUnexpected, {}},     {0, 1, 3, errTooFewShards, {}},
        {0, 7, 2, errShortData, {}},       {0, 0, 2, {}, {}},
    };
    for (const auto& c : cases) {
        // The collector is shared by all cases, so it is emptied to keep one case's bytes out of
        // the next comparison.
        out.data.clear();
        auto r = writeDataBlocks(Context::Background(), out, shards, c.dataBlocks, c.offset, c.length);
        EXPECT_EQ(r.err, c.err) << c.offset << "+" << c.length;
        EXPECT_EQ(out.data, c.want) << c.offset << "+" << c.length;
        EXPECT_EQ(r.n, int64_t(c.want.size()));
    }
}

// The read end is closed before the write, so the write has no reader to wait for and must return
// at once with the pipe's own error, not one of the coder's.
TEST(ErasureCoder, WriteDataBlocksStopsAtAClosedPipe) {
    auto [pr, pw] = io::Pipe();
    ignoreError(pr->Close(), "test");
    std::vector<uint8_t> a = {1, 2, 3};
    auto r = writeDataBlocks(Context::Background(), *pw, ShardList{a}, 1, 0, 3);
    EXPECT_EQ(r.err, io::ErrClosedPipe);
    EXPECT_EQ(r.n, 0);
}

struct RoundTrip {
    int data, parity;
};

// Encode then Decode of random ranges across the sizes around block edges,
// with up to `parity` drives failing on either side, and the Part's error
// with one more.
TEST(ErasureCoder, EncodeDecodeWithFailingDrives) {
    // The seed differs on each run and is put in the trace, so a failure prints the value needed
    // to repeat the same data, drives and ranges.
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const int64_t sizes[] = {0, 1, 10 * MiB - 1, 10 * MiB, 10 * MiB + 1, 25 * MiB};
    for (auto [d, p] : {RoundTrip{2, 2}, RoundTrip{4, 2}, RoundTrip{8, 8}}) {
        Erasure e = mustErasure(d, p);
        const size_t total = size_t(d + p);
        for (int64_t size : sizes) {
            SCOPED_TRACE(::testing::Message() << d << "+" << p << " size " << size);
            auto data = randomBytes(size_t(size), rng);
            // An empty object counts as one block, because the encoder still makes one write for
            // it. This also keeps the modulo below from dividing by zero.
            const int64_t blocks = std::max<int64_t>(1, ceilFrac(size, e.blockSize));

            // `parity` writers fail, each at some block.
            MemShardSet set(total);
            std::vector<size_t> slots(total);
            for (size_t i = 0; i < total; i++) slots[i] = i;
            std::shuffle(slots.begin(), slots.end(), rng);
            ShardWriters writers;
            std::vector<bool> failedWriter(total, false);
            for (size_t i = 0; i < total; i++) writers.push_back(std::make_shared<MemShardWriter>(*set.files[i]));
            for (int k = 0; k < p; k++) {
                size_t s = slots[size_t(k)];
                // The failing write is picked from 0 to blocks - 1, so each chosen writer is
                // certain to fail before the object ends and its slot must be null afterwards.
                writers[s] = std::make_shared<MemShardWriter>(*set.files[s], int(rng() % uint64_t(blocks)));
                failedWriter[s] = true;
            }
            auto buf = encodeBuffer(e, size);
            io::BytesReader src(data);
            // The quorum is the number of data shards. With `parity` writers failing, exactly that
            // many are left, so this encode succeeds with none to spare.
            auto enc = e.Encode(Context::Background(), src, writers, buf, d);
            ASSERT_FALSE(enc.err) << enc.err.Message();
            EXPECT_EQ(enc.total, size);
            for (size_t i = 0; i < total; i++) {
                EXPECT_EQ(writers[i] == nullptr, failedWriter[i]) << "slot " << i;
                if (!failedWriter[i]) {
                    EXPECT_EQ(int64_t(set.files[i]->data.size()), e.ShardFileSize(size));
                }
            }

            // Ranges: the whole object and a few random ones.
            std::vector<std::pair<int64_t, int64_t>> ranges = {{0, size}};
            for (int k = 0; k < 3 && size > 0; k++) {
                int64_t off = int64_t(rng() % uint64_t(size));
                // The modulus is one more than the bytes left, so a range may reach the very end
                // of the object and may also be empty.
                int64_t len = int64_t(rng() % uint64_t(size - off + 1));
                ranges.emplace_back(off, len);
            }
            for (auto [off, len] : ranges) {
                SCOPED_TRACE(::testing::Message() << "range " << off << "+" << len);
                // Readers of the good shard files; the drives whose writes failed are absent.
                ShardReaders readers = set.Readers();
                // Files of failed writers can stop short, so their slots must not be read. That
                // leaves exactly as many shards as the decoder needs, and any parity shard among
                // them has to be used.
                for (size_t i = 0; i < total; i++)
                    if (failedWriter[i]) readers[i] = nullptr;
                CollectWriter out;
                ASSERT_FALSE(e.Decode(Context::Background(), out, readers, off, len, size));
                ASSERT_EQ(out.data.size(), size_t(len));
                EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin() + off));
            }

            // Reading the complete files, `parity` readers fail; one more is too many.
            MemShardSet clean(total);
            {
                // This encode demands every drive, so the files in `clean` are complete and the
                // read failures below are the only ones in play.
                ShardWriters w = clean.Writers();
                io::BytesReader again(data);
                ASSERT_FALSE(e.Encode(Context::Background(), again, w, buf, int(total)).err);
            }
            std::shuffle(slots.begin(), slots.end(), rng);
            std::vector<size_t> failing(slots.begin(), slots.begin() + p);
            ShardReaders readers = clean.Readers(failing);
            CollectWriter out;
            ASSERT_FALSE(e.Decode(Context::Background(), out, readers, 0, size, size));
            EXPECT_EQ(out.data, data);
            // An empty object is decoded without touching a reader, so neither a dropped reader
            // nor a lost read quorum can be expected for it.
            if (size > 0) {
                // Data readers are always tried; a parity reader only when needed.
                for (size_t s : failing)
                    if (s < size_t(d) || clean.files[s]->reads > 0) {
                        EXPECT_EQ(readers[s], nullptr) << "failed reader " << s << " kept";
                    }
                // Slots are shuffled and the first `parity` already fail, so the next one is sure
                // to be a different drive. With it, one shard fewer than the data count remains.
                failing.push_back(slots[size_t(p)]);
                ShardReaders tooFew = clean.Readers(failing);
                CollectWriter none;
                EXPECT_EQ(e.Decode(Context::Background(), none, tooFew, 0, size, size), errReadQuorum);
            }

            // One writer more than the parity failing as "disk not found".
            MemShardSet lost(total);
            ShardWriters w = lost.Writers();
            // Runs to p inclusive, so p + 1 drives fail on their first write and one fewer than
            // the quorum is left. This holds for size 0 as well, since the empty object also
            // causes a write.
            for (int k = 0; k <= p; k++)
                w[slots[size_t(k)]] = std::make_shared<MemShardWriter>(*lost.files[slots[size_t(k)]], 0, errDiskNotFound);
            io::BytesReader third(data);
            auto bad = e.Encode(Context::Background(), third, w, buf, d);
            EXPECT_EQ(bad.err, errWriteQuorum);
            EXPECT_EQ(bad.total, 0);
        }
    }
}

// The empty write is what makes a shard file exist for an object without data, so it has to reach
// each drive once and still count as 0 bytes.
TEST(ErasureCoder, EncodeOfAnEmptySourceWritesOneEmptyShardEach) {
    Erasure e = mustErasure(2, 2);
    MemShardSet set(4);
    ShardWriters w = set.Writers();
    std::vector<uint8_t> buf(1);
    io::BytesReader src(std::span<const uint8_t>{});
    auto r = e.Encode(Context::Background(), src, w, buf, 3);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.total, 0);
    for (auto& f : set.files) {
        EXPECT_EQ(f->writes.load(), 1);
        EXPECT_TRUE(f->data.empty());
    }
}

// A source that ends exactly on a block edge must not cause a second, empty write: that belongs
// only to a source that was empty from the start. Each file gets 1024 / 4 = 256 bytes.
TEST(ErasureCoder, EncodeOfExactlyOneBlockWritesOnce) {
    Erasure e = mustErasure(4, 2, 1024);
    std::mt19937_64 rng(7);
    auto data = randomBytes(1024, rng);
    MemShardSet set(6);
    ShardWriters w = set.Writers();
    std::vector<uint8_t> buf(1024);
    io::BytesReader src(data);
    auto r = e.Encode(Context::Background(), src, w, buf, 5);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.total, 1024);
    for (auto& f : set.files) {
        EXPECT_EQ(f->writes.load(), 1);
        EXPECT_EQ(f->data.size(), 256u);
    }
}

TEST(ErasureCoder, EncodeQuorumErrors) {
    Erasure e = mustErasure(2, 2, 64);
    std::vector<uint8_t> data(200, 9), buf(64);
    const Error errOther = Error::New("other");
    // When too few writes succeed, the drives' errors are counted. One that itself reaches the
    // quorum is returned, as with three errTestDrive of three; if none does, the result is
    // errWriteQuorum. Three errDiskNotFound also give errWriteQuorum, so that error is not
    // reported even when it is common enough. With quorum 2 the two good drives suffice and the
    // other two errors are dropped.
    struct Case {
        std::vector<Error> fail;  // per slot: the error it fails with, or none
        int quorum;
        Error want;
    } cases[] = {
        {{errDiskNotFound, errDiskNotFound, errDiskNotFound, {}}, 3, errWriteQuorum},
        {{testing::errTestDrive, testing::errTestDrive, testing::errTestDrive, {}}, 3, testing::errTestDrive},
        {{testing::errTestDrive, testing::errTestDrive, errOther, {}}, 3, errWriteQuorum},
        {{errDiskAccessDenied, errFaultyDisk, {}, {}}, 2, {}},
        {{errDiskAccessDenied, errFaultyDisk, {}, {}}, 3, errWriteQuorum},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        MemShardSet set(4);
        ShardWriters w;
        for (size_t i = 0; i < 4; i++)
            w.push_back(cases[c].fail[i] ? std::make_shared<MemShardWriter>(*set.files[i], 0, cases[c].fail[i])
                                         : std::make_shared<MemShardWriter>(*set.files[i]));
        io::BytesReader src(data);
        auto r = e.Encode(Context::Background(), src, w, buf, cases[c].quorum);
        EXPECT_EQ(r.err, cases[c].want) << "case " << c << ": " << r.err.Message();
    }
}

// An error on the first read must come back unchanged, and not be taken for the end of an empty
// source, which would succeed.
TEST(ErasureCoder, EncodeReturnsTheSourceError) {
    class Failing final : public io::Reader {
    public:
        io::ReadResult Read(std::span<uint8_t>) override { return {0, testing::errTestDrive}; }
    } src;
    Erasure e = mustErasure(2, 2, 64);
    MemShardSet set(4);
    ShardWriters w = set.Writers();
    std::vector<uint8_t> buf(64);
    auto r = e.Encode(Context::Background(), src, w, buf, 3);
    EXPECT_EQ(r.err, testing::errTestDrive);
    EXPECT_EQ(r.total, 0);
}

// A zero-length range succeeds even with an empty reader list, so it is settled before the readers
// are looked at. A range is refused when it starts or extends below zero or runs past the object,
// as 5 + 6 = 11 does for 10 bytes. Only a valid range gets as far as the readers, and four null
// ones then give errReadQuorum.
TEST(ErasureCoder, DecodeArguments) {
    Erasure e = mustErasure(2, 2, 64);
    CollectWriter out;
    ShardReaders none;
    EXPECT_FALSE(e.Decode(Context::Background(), out, none, 0, 0, 0));
    EXPECT_FALSE(e.Decode(Context::Background(), out, none, 10, 0, 100));
    ShardReaders four(4);
    EXPECT_EQ(e.Decode(Context::Background(), out, four, -1, 1, 10), errInvalidArguments);
    EXPECT_EQ(e.Decode(Context::Background(), out, four, 0, -1, 10), errInvalidArguments);
    EXPECT_EQ(e.Decode(Context::Background(), out, four, 5, 6, 10), errInvalidArguments);
    EXPECT_EQ(e.Decode(Context::Background(), out, four, 0, 10, 10), errReadQuorum);
}

// Parity is read only to replace a failed data shard, one per failure.
TEST(ErasureCoder, DecodeReadsParityOnlyForFailures) {
    Erasure e = mustErasure(4, 2, 1024);
    std::mt19937_64 rng(11);
    auto data = randomBytes(3000, rng);
    MemShardSet set(6);
    ASSERT_NO_FATAL_FAILURE(encodeAll(e, data, set));
    CollectWriter out;
    ShardReaders r = set.Readers();
    ASSERT_FALSE(e.Decode(Context::Background(), out, r, 0, 3000, 3000));
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(set.files[4]->reads.load(), 0);
    EXPECT_EQ(set.files[5]->reads.load(), 0);

    // The files keep their read counts across reader lists, so they are reset to count the second
    // decode alone.
    for (auto& f : set.files) f->reads = 0;
    // Data shard 1 fails at its second block: parity 4 takes over from there.
    ShardReaders r2 = set.Readers();
    // Reads are counted from 0, so 1 lets the first block through. The 3000 bytes make three
    // blocks, which leaves the second and third for parity to cover.
    r2[1] = std::make_shared<MemShardReader>(*set.files[1], 1);
    CollectWriter out2;
    ASSERT_FALSE(e.Decode(Context::Background(), out2, r2, 0, 3000, 3000));
    EXPECT_EQ(out2.data, data);
    EXPECT_EQ(r2[1], nullptr);
    EXPECT_EQ(set.files[1]->reads.load(), 2);  // one good read, one failure, then skipped
    EXPECT_EQ(set.files[4]->reads.load(), 2);  // the second and third blocks
    EXPECT_EQ(set.files[5]->reads.load(), 0);
}

TEST(ErasureCoder, HealRebuildsStaleShards) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    Erasure e = mustErasure(4, 2);
    for (int64_t size : {int64_t(0), int64_t(1), 10 * MiB, 25 * MiB}) {
        SCOPED_TRACE(::testing::Message() << "size " << size);
        auto data = randomBytes(size_t(size), rng);
        MemShardSet set(6);
        ASSERT_NO_FATAL_FAILURE(encodeAll(e, data, set));
        // Drives 1 and 4 are stale: they are healed from the other four.
        MemShardFile healed1, healed4;
        // Readers and writers share the slot numbering and complement each other: a stale slot has
        // a writer and no reader, a good slot the reverse. One data and one parity slot are stale,
        // so both kinds of rebuilding are covered.
        ShardReaders readers = set.Readers();
        readers[1] = nullptr;
        readers[4] = nullptr;
        ShardWriters writers(6);
        writers[1] = std::make_shared<MemShardWriter>(healed1);
        writers[4] = std::make_shared<MemShardWriter>(healed4);
        ASSERT_FALSE(e.Heal(Context::Background(), readers, writers, size));
        EXPECT_EQ(healed1.data, set.files[1]->data);
        EXPECT_EQ(healed4.data, set.files[4]->data);
    }
}

// Heal of a 2+2 object: which drives are read, which are rebuilt and how
// their writers fail. When every stale drive fails, the encoder stops at
// once and the decoder must be released from the pipe, not wait forever.
TEST(ErasureCoder, HealOutcomes) {
    struct Stale {
        size_t slot;
        int failAt;  // the write that fails with "disk not found"; -1: none
    };
    // In the first case 5000 bytes make five blocks; slot 3 fails at its second write, but slot 0
    // takes them all, and one surviving writer is enough for success. In the second, 50000 bytes
    // make 49 blocks and both writers fail at the first, so plenty of decoded data is still to
    // come when the encoder stops. In the third only one drive of the two needed can be read, so
    // the decoder's error is the one returned.
    struct Case {
        const char* name;
        int64_t size;
        std::vector<size_t> unread;
        std::vector<Stale> stale;
        Error want;
    } cases[] = {
        {"one stale drive takes every block", 5000, {0, 3}, {{0, -1}, {3, 1}}, {}},
        {"every stale drive fails", 50000, {0, 1}, {{0, 0}, {1, 0}}, errWriteQuorum},
        {"too few good drives", 3000, {0, 1, 2}, {{0, -1}}, errReadQuorum},
    };
    Erasure e = mustErasure(2, 2, 1024);
    std::mt19937_64 rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = randomBytes(size_t(c.size), rng);
        MemShardSet set(4);
        ASSERT_NO_FATAL_FAILURE(encodeAll(e, data, set));
        ShardReaders readers = set.Readers();
        for (size_t s : c.unread) readers[s] = nullptr;
        MemShardSet healed(4);
        ShardWriters writers(4);
        for (auto st : c.stale)
            writers[st.slot] = std::make_shared<MemShardWriter>(*healed.files[st.slot], st.failAt, errDiskNotFound);
        EXPECT_EQ(e.Heal(Context::Background(), readers, writers, c.size), c.want);
        // A failed heal leaves no complete shard to compare, so only the returned error counts
        // there.
        if (c.want) continue;
        for (auto st : c.stale) {
            if (st.failAt < 0) {
                EXPECT_EQ(healed.files[st.slot]->data, set.files[st.slot]->data) << "slot " << st.slot;
            } else {
                // A writer lost along the way doesn't fail the heal, so the null slot is how the
                // caller learns that this drive was not healed.
                EXPECT_EQ(writers[st.slot], nullptr) << "slot " << st.slot;
            }
        }
    }
}

// Every kind of source gives the same shard files, block by block, whether
// the coder borrows the block, copies it out or gathers it from pieces.
TEST(ErasureCoder, EncodeWritesTheSameShardsFromEverySource) {
    Erasure e = mustErasure(4, 2, 1024);
    std::mt19937_64 rng(11);
    for (int64_t size : {0, 1, 1023, 1024, 1025, 3 * 1024, 3 * 1024 + 500, 10 * 1024}) {
        auto data = randomBytes(size_t(size), rng);
        // The reference: each block's shards from EncodeData, appended.
        std::vector<std::vector<uint8_t>> want(6);
        // Each block is encoded on its own, so a short last block makes a shorter shard: for 3 *
        // 1024 + 500 bytes the last one is 500 / 4 = 125 bytes.
        for (int64_t off = 0; off < size; off += e.blockSize) {
            auto block = std::span<const uint8_t>(data).subspan(size_t(off), size_t(std::min(e.blockSize, size - off)));
            auto shards = e.EncodeData(Context::Background(), block);
            ASSERT_TRUE(shards.ok());
            for (size_t i = 0; i < 6; i++) want[i].insert(want[i].end(), (*shards)[i].begin(), (*shards)[i].end());
        }
        // The number of writes must depend on blocks alone, not on how the source cuts its data.
        // If pieces of 100 or 137 bytes were encoded as they came, there would be more writes,
        // each with padding of its own.
        const int blocks = int(std::max<int64_t>(1, ceilFrac(size, e.blockSize)));
        for (SourceKind kind : allSources) {
            SCOPED_TRACE(::testing::Message() << "size " << size << " source " << int(kind));
            MemShardSet set(6);
            ShardWriters w = set.Writers();
            auto buf = encodeBuffer(e, size);
            // A source carries its read position, so each run needs a new one over the same data.
            TestSource src(kind, data);
            auto r = e.Encode(Context::Background(), src, w, buf, 6);
            ASSERT_FALSE(r.err) << r.err.Message();
            EXPECT_EQ(r.total, size);
            for (size_t i = 0; i < 6; i++) {
                EXPECT_EQ(set.files[i]->data, want[i]) << "slot " << i;
                EXPECT_EQ(set.files[i]->writes.load(), blocks) << "slot " << i;
            }
        }
    }
}

// A source that fails, or drives that lose the quorum, at any block end the
// call with that error and no total.
TEST(ErasureCoder, EncodeStopsAtTheFirstFailure) {
    Erasure e = mustErasure(4, 2, 1024);
    std::mt19937_64 rng(12);
    auto data = randomBytes(5 * 1024 + 300, rng);
    for (SourceKind kind : allSources) {
        // A block cut short by the failure must not be written as if it were the last one. After
        // 500 bytes no write is allowed, and after 2 * 1024 + 1 at most two; 5 * 1024 fails just
        // where the final 300-byte block would begin.
        for (int64_t failAfter : {0, 500, 1024, 2 * 1024 + 1, 5 * 1024}) {
            SCOPED_TRACE(::testing::Message() << "source " << int(kind) << " fails after " << failAfter);
            MemShardSet set(6);
            ShardWriters w = set.Writers();
            std::vector<uint8_t> buf(1024);
            TestSource src(kind, data, failAfter);
            auto r = e.Encode(Context::Background(), src, w, buf, 5);
            EXPECT_EQ(r.err, testing::errTestDrive);
            EXPECT_EQ(r.total, 0);
            // Nothing past the failure was written.
            for (auto& f : set.files) EXPECT_LE(f->writes.load(), int(failAfter / 1024));
        }
        // Three of six drives fail at the same block, leaving three where five are required.
        for (int failAt : {0, 1, 4}) {
            SCOPED_TRACE(::testing::Message() << "source " << int(kind) << " drives fail at block " << failAt);
            MemShardSet set(6);
            ShardWriters w = set.Writers();
            for (size_t i : {size_t(0), size_t(2), size_t(5)})
                w[i] = std::make_shared<MemShardWriter>(*set.files[i], failAt);
            std::vector<uint8_t> buf(1024);
            TestSource src(kind, data);
            auto r = e.Encode(Context::Background(), src, w, buf, 5);
            EXPECT_EQ(r.err, errWriteQuorum);
            EXPECT_EQ(r.total, 0);
            // The good drives also get the block at which the others fail, since the quorum is
            // judged only after that block's writes. Hence failAt + 1 writes and none later.
            for (size_t i : {size_t(1), size_t(3), size_t(4)}) EXPECT_EQ(set.files[i]->writes.load(), failAt + 1);
        }
    }
}

// Shard reads that fail at a later block: parity takes over for as long as
// enough is left, and otherwise the blocks before are written, in order, and
// nothing after.
TEST(ErasureCoder, DecodeFailuresAtALaterBlock) {
    Erasure e = mustErasure(4, 2, 1024);
    std::mt19937_64 rng(13);
    auto data = randomBytes(10 * 1024, rng);
    struct Fail {
        size_t slot;
        int atRead;
    };
    // atRead counts a reader's own reads, and a parity reader starts only when it is needed. In
    // the fourth case shards 0 and 1 fail at block 3, so parity 4 begins there and its fourth read
    // is block 6; six blocks are out by then and only three shards are left. In the last case
    // three data shards fail at block 1, more than the two parity shards can replace, so just the
    // first block is written.
    struct Case {
        std::vector<Fail> fails;
        Error want;
        size_t written;  // bytes out before the error
    } cases[] = {
        {{{0, 3}}, {}, data.size()},
        {{{0, 3}, {4, 2}}, {}, data.size()},
        {{{0, 3}, {1, 3}}, {}, data.size()},
        {{{0, 3}, {1, 3}, {4, 3}}, errReadQuorum, 6 * 1024},
        {{{2, 1}, {3, 1}, {1, 1}}, errReadQuorum, 1024},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        SCOPED_TRACE(::testing::Message() << "case " << c);
        MemShardSet set(6);
        ASSERT_NO_FATAL_FAILURE(encodeAll(e, data, set));
        ShardReaders readers = set.Readers();
        for (auto f : cases[c].fails) readers[f.slot] = std::make_shared<MemShardReader>(*set.files[f.slot], f.atRead);
        CollectWriter out;
        EXPECT_EQ(e.Decode(Context::Background(), out, readers, 0, int64_t(data.size()), int64_t(data.size())),
                  cases[c].want);
        ASSERT_EQ(out.data.size(), cases[c].written);
        EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin()));
        for (auto f : cases[c].fails) EXPECT_EQ(readers[f.slot], nullptr) << "failed reader " << f.slot << " kept";
    }
}

// A drive call that throws, on a task of its own or on the caller's: every
// other drive still finishes, the coder does not leave its frame before
// them, and the throw reaches the caller.
TEST(ErasureCoder, AThrowingDriveNeverStrandsTheOthers) {
    // A throw is not handled like a drive error. In the decode and heal runs below enough other
    // shards remain to rebuild the data, yet the exception has to surface instead of being
    // replaced by parity.
    Erasure e = mustErasure(2, 2, 1024);
    std::mt19937_64 rng(9);
    auto data = randomBytes(5000, rng);
    MemShardSet set(4);
    ASSERT_NO_FATAL_FAILURE(encodeAll(e, data, set));
    // Slot 0 is read by a task, slot 1 on the caller's thread.
    for (size_t slot : {size_t(0), size_t(1)}) {
        testing::mustFinish("decode, throwing slot " + std::to_string(slot), [&] {
            ShardReaders readers = set.Readers();
            readers[slot] = std::make_shared<testing::ThrowingShardReader>();
            CollectWriter out;
            EXPECT_THROW((void)e.Decode(Context::Background(), out, readers, 0, 5000, 5000), CriticalError);
        });
        testing::mustFinish("heal, throwing slot " + std::to_string(slot), [&] {
            ShardReaders readers = set.Readers();
            readers[slot] = std::make_shared<testing::ThrowingShardReader>();
            // Slot 3 is the stale one, so slots 0 to 2 are left to read, one more than the two
            // needed.
            readers[3] = nullptr;
            MemShardFile healed;
            ShardWriters writers(4);
            writers[3] = std::make_shared<MemShardWriter>(healed);
            EXPECT_THROW((void)e.Heal(Context::Background(), readers, writers, 5000), CriticalError);
        });
    }
    // A drive that throws at a later block.
    for (size_t slot : {size_t(0), size_t(1)}) {
        testing::mustFinish("decode, slot " + std::to_string(slot) + " throwing at the third block", [&] {
            ShardReaders readers = set.Readers();
            // Reads count from 0, so 2 is the third block; the 5000 bytes make five, which puts
            // the throw in the middle of the decode, after blocks have already been handled.
            readers[slot] = std::make_shared<testing::ThrowingShardReader>(2);
            CollectWriter out;
            EXPECT_THROW((void)e.Decode(Context::Background(), out, readers, 0, 5000, 5000), CriticalError);
        });
    }
    // Slot 0 is written on the caller's thread, slot 2 by a task (or the
    // caller, whichever is free first), at the first block or a later one.
    for (SourceKind kind : {SourceKind::Lent, SourceKind::Copied}) {
        for (size_t slot : {size_t(0), size_t(2)}) {
            for (int throwAt : {0, 2}) {
                testing::mustFinish("encode, throwing slot " + std::to_string(slot), [&] {
                    MemShardSet out(4);
                    ShardWriters writers = out.Writers();
                    writers[slot] = std::make_shared<testing::ThrowingShardWriter>(throwAt);
                    TestSource src(kind, data);
                    std::vector<uint8_t> buf(1024);
                    // The other three writers would meet the quorum of 3 by themselves, so a
                    // swallowed throw would look like a successful encode and fail this check.
                    EXPECT_THROW((void)e.Encode(Context::Background(), src, writers, buf, 3), CriticalError);
                });
            }
        }
    }
}

}  // namespace
}  // namespace vorex
