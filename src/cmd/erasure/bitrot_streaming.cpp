#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "cmd/erasure/bitrot_internal.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

namespace {

// One block on its way to the drive: its digest, then its bytes.
struct queuedBlock {
    std::span<const uint8_t> digest;
    std::span<const uint8_t> block;
    size_t off = 0;  // bytes of digest and block already read
    int slot = -1;   // the writer's slot holding both; -1: the caller's block, lent while its Write waits

    size_t size() const { return digest.size() + block.size(); }
    // Copies `n` bytes from `off` on to `dst`.
    void copyOut(uint8_t* dst, size_t n) const {
        size_t at = off;
        if (at < digest.size()) {
            const size_t k = std::min(n, digest.size() - at);
            std::memcpy(dst, digest.data() + at, k);
            dst += k;
            n -= k;
            at += k;
        }
        if (n > 0) std::memcpy(dst, block.data() + (at - digest.size()), n);
    }
};

// The shard file's bytes as the drive's CreateFile reads them: the blocks
// the writer queued, in order. Shared by the writer and its drive task.
//
// Like a pipe, a Read gives one piece: the rest of a digest or of a block,
// as much of it as fits.
class shardStream final : public io::Reader {
public:
    static constexpr int maxSlots = 2;
    // Both slots and one lent block.
    static constexpr size_t maxQueued = maxSlots + 1;

    // Both sides wake each other with the lock released, so that the woken
    // side does not wake only to wait for the lock (two more system calls).
    io::ReadResult Read(std::span<uint8_t> p) override {
        size_t n = 0;
        Error err;
        bool wakeWriter = false;  // a block was read whole while the writer waits for one
        std::unique_lock lk(mu);
        // Waits for a piece, then copies one (n stays 0 until then).
        while (n < p.size()) {
            // A dropped writer is a broken stream at once, whatever is still queued.
            if (writerEnd && writerEnd != io::ErrEOF) {
                err = writerEnd;
                break;
            }
            if (queued == 0) {
                if (writerEnd) {
                    err = writerEnd;
                    break;
                }
                readerWaiting = true;
                readerCv.wait(lk);
                readerWaiting = false;
                continue;
            }
            // The writer leaves a queued block alone until it is read: copy it unlocked.
            queuedBlock& b = queue[first];
            // One Read ends at the end of a digest or of a block, as the
            // pieces of a pipe do: the drive then sees the digest as a short
            // piece and writes the file through its page cache, as it always
            // has (its uncached writes take whole aligned pieces only).
            const size_t segmentEnd = b.off < b.digest.size() ? b.digest.size() : b.size();
            const size_t k = std::min(p.size() - n, segmentEnd - b.off);
            lk.unlock();
            b.copyOut(p.data() + n, k);
            lk.lock();
            b.off += k;
            n += k;
            if (b.off == b.size()) {
                if (b.slot >= 0) slotQueued[size_t(b.slot)] = false;
                first = (first + 1) % maxQueued;
                queued--;
                taken++;
                if (writerWaiting) wakeWriter = true;
            }
            break;  // the piece is done, or `p` is full
        }
        lk.unlock();
        if (wakeWriter) writerCv.notify_one();
        return {n, err};
    }

    // Under mu; the queue has room (the writer never queues more than maxQueued).
    // True when the drive waits for it: the caller wakes it once it has let go of mu.
    [[nodiscard]] bool push(queuedBlock b) {
        queue[(first + queued) % maxQueued] = b;
        queued++;
        pushed++;
        if (b.slot >= 0) slotQueued[size_t(b.slot)] = true;
        return readerWaiting;
    }

    // The writer waits on writerCv until `done` holds; `lk` holds mu.
    template <class Pred>
    void writerWait(std::unique_lock<std::mutex>& lk, Pred done) {
        while (!done()) {
            writerWaiting = true;
            writerCv.wait(lk);
            writerWaiting = false;
        }
    }

    std::mutex mu;
    std::condition_variable readerCv;  // the drive: a block queued, or the writer's end
    std::condition_variable writerCv;  // the writer: a block read, or the drive's end
    // Everything below is guarded by mu.
    std::array<queuedBlock, maxQueued> queue;
    size_t first = 0;
    size_t queued = 0;
    uint64_t pushed = 0;  // blocks ever queued
    uint64_t taken = 0;   // blocks ever read whole
    std::array<bool, maxSlots> slotQueued{};
    bool readerWaiting = false;
    bool writerWaiting = false;
    Error writerEnd;  // ErrEOF after Close, ErrClosedPipe when the writer was dropped
    bool driveDone = false;  // CreateFile has returned: nothing reads any more
    Error driveErr;          // CreateFile's result, once driveDone
};

// Write copies each block with its digest into a slot and returns while the
// drive reads it, so that hashing block k+1 overlaps the drive's copy of
// block k. Without a slot (a one-block file, the budget spent) a Write lends
// the caller's block and returns once the drive has read it.
class streamingBitrotWriter final : public BitrotWriter {
public:
    // `slotBlock` is the largest block a slot holds; 0 for none.
    streamingBitrotWriter(std::shared_ptr<shardStream> st, std::unique_ptr<Hasher> h, std::vector<uint8_t> key,
                          size_t slotBlock, bitrotSlotBudget& budget)
        : st_(std::move(st)),
          h_(std::move(h)),
          key_(std::move(key)),
          slotBlock_(slotBlock),
          budget_(budget),
          digest_(h_->Size()) {}

    // The file's shard key: what its drive's xl.json records as the part's hash.
    std::vector<uint8_t> Sum() const override { return key_; }

    ~streamingBitrotWriter() override {
        if (!closed_) {
            // Dropped without Close (its drive failed, or the write was given up):
            // the drive must see a broken stream, never a clean end of file.
            end(io::ErrClosedPipe);
        }
        releaseSlots();
    }

    io::WriteResult Write(std::span<const uint8_t> block) override {
        if (block.empty()) return {0, {}};
        if (closed_) return {0, io::ErrClosedPipe};
        if (failed_) return {0, failed_};
        const int s = block.size() <= slotBlock_ ? takeSlot() : -1;
        if (s == failedSlot) {
            std::lock_guard lk(st_->mu);
            return {0, fail()};
        }
        if (s < 0) return writeLent(block);
        slot& sl = slots_[size_t(s)];
        h_->Reset();
        h_->WriteCopy(block, sl.block);
        h_->SumInto(sl.digest);
        bool wake = false;
        {
            std::lock_guard lk(st_->mu);
            if (st_->driveDone) return {0, fail()};
            wake = st_->push({sl.digest, std::span<const uint8_t>(sl.block, block.size()), 0, s});
        }
        if (wake) st_->readerCv.notify_one();
        return {block.size(), {}};
    }

    Error Close() override {
        if (!closed_) {
            closed_ = true;
            end(io::ErrEOF);
            releaseSlots();
        }
        std::lock_guard lk(st_->mu);
        // A file the drive could not complete (size check, final sync) must
        // not pass for a good shard, nor one whose drive stopped reading
        // before the last accepted block.
        if (st_->driveErr) return st_->driveErr;
        if (failed_) return failed_;
        if (st_->taken != st_->pushed) return io::ErrShortWrite;
        return {};
    }

private:
    static constexpr int failedSlot = -2;
    static constexpr size_t slotAlign = 64;

    struct slot {
        std::vector<uint8_t> mem;  // from the shard buffer pool; empty while not taken
        uint8_t* block = nullptr;  // aligned inside mem
        std::vector<uint8_t> digest;
    };

    // A free slot, waiting for one while both are queued; -1 when the writer
    // has none and the budget gives none; failedSlot when the drive is done.
    int takeSlot() {
        std::unique_lock lk(st_->mu);
        for (;;) {
            if (st_->driveDone) return failedSlot;
            for (int i = 0; i < nSlots_; i++)
                if (!st_->slotQueued[size_t(i)]) return i;
            if (nSlots_ < shardStream::maxSlots && budget_.TryTake(slotBytes())) {
                // Counted at the size asked: a larger pooled buffer was held by the pool anyway.
                lk.unlock();
                slot& sl = slots_[size_t(nSlots_)];
                sl.mem = shardBuffers().Get(slotBytes());
                auto addr = reinterpret_cast<uintptr_t>(sl.mem.data());
                sl.block = sl.mem.data() + ((slotAlign - addr % slotAlign) % slotAlign);
                sl.digest.resize(h_->Size());
                return nSlots_++;
            }
            if (nSlots_ == 0) return -1;
            const uint64_t taken = st_->taken;
            st_->writerWait(lk, [&] { return st_->taken != taken || st_->driveDone; });
        }
    }

    io::WriteResult writeLent(std::span<const uint8_t> block) {
        h_->Reset();
        h_->Write(block);
        h_->SumInto(digest_);
        std::unique_lock lk(st_->mu);
        if (st_->driveDone) return {0, fail()};
        const bool wake = st_->push({digest_, block, 0, -1});
        const uint64_t mine = st_->pushed;
        if (wake) {
            lk.unlock();
            st_->readerCv.notify_one();
            lk.lock();
        }
        // Nothing reads once the drive is done: the block is ours again either way.
        st_->writerWait(lk, [&] { return st_->taken >= mine || st_->driveDone; });
        if (st_->taken < mine) return {0, fail()};
        return {block.size(), {}};
    }

    // Under st_->mu, once the drive is done: the error every later Write gives.
    Error fail() {
        if (!failed_) failed_ = st_->driveErr ? st_->driveErr : io::ErrClosedPipe;
        return failed_;
    }

    // Ends the stream with `how` and waits for the drive.
    void end(Error how) {
        std::unique_lock lk(st_->mu);
        st_->writerEnd = std::move(how);
        if (st_->readerWaiting) {
            lk.unlock();
            st_->readerCv.notify_one();
            lk.lock();
        }
        st_->writerWait(lk, [&] { return st_->driveDone; });
    }

    // Once the drive is done.
    void releaseSlots() {
        for (int i = 0; i < nSlots_; i++) {
            shardBuffers().Put(std::move(slots_[size_t(i)].mem));
            budget_.Give(slotBytes());
        }
        nSlots_ = 0;
    }

    size_t slotBytes() const { return slotBlock_ + slotAlign; }

    const std::shared_ptr<shardStream> st_;
    std::unique_ptr<Hasher> h_;
    const std::vector<uint8_t> key_;
    const size_t slotBlock_;
    bitrotSlotBudget& budget_;
    std::array<slot, shardStream::maxSlots> slots_;
    int nSlots_ = 0;
    std::vector<uint8_t> digest_;  // of a lent block
    Error failed_;                 // what Write returns since the drive ended
    bool closed_ = false;
};

class streamingBitrotReader final : public BitrotReader {
public:
    // `keyErr`: the copy's shard key is unusable, so no block can be trusted.
    streamingBitrotReader(StorageAPI& disk, std::string volume, std::string filePath, int64_t tillOffset,
                          std::unique_ptr<Hasher> h, int64_t shardSize, Error keyErr)
        : disk_(disk),
          volume_(std::move(volume)),
          filePath_(std::move(filePath)),
          tillOffset_(tillOffset),
          h_(std::move(h)),
          shardSize_(shardSize),
          hashBytes_(h_->Size()),
          sum_(h_->Size()),
          keyErr_(std::move(keyErr)) {}

    io::ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
        if (Error err = open(offset)) return {0, err};
        h_->Reset();
        if (auto* lender = rc_->AsLender()) {
            // The stream's own buffers: the block is hashed as it is copied out.
            if (Error err = lendFull(*lender, hashBytes_, false)) return {0, err};
            if (Error err = lendFull(*lender, buf, true)) return {0, err};
        } else {
            if (auto r = io::ReadFull(*rc_, hashBytes_); r.err) return {0, r.err};
            if (auto r = io::ReadFull(*rc_, buf); r.err) return {0, r.err};
            h_->Write(buf);
        }
        if (Error err = verify()) return {0, err};
        currOffset_ += int64_t(buf.size());
        return {buf.size(), {}};
    }

    // A block the stream holds whole in one of its buffers (every block of a
    // shard file that fits one buffer) is verified where it lies and lent on;
    // one that straddles buffers is gathered into `spare` as it is hashed.
    io::LendResult ReadBlockAt(size_t n, int64_t offset, std::vector<uint8_t>& spare) override {
        if (Error err = open(offset)) return {{}, err};
        auto* lender = rc_->AsLender();
        if (!lender || n == 0) return BitrotReader::ReadBlockAt(n, offset, spare);
        h_->Reset();
        if (Error err = lendFull(*lender, hashBytes_, false)) return {{}, err};
        auto first = lender->Next(n);
        if (first.err) return {{}, first.err};
        std::span<const uint8_t> block = first.bytes;
        if (block.size() == n) {
            h_->Write(block);
        } else {
            growShardBuffer(spare, n);
            h_->WriteCopy(block, spare.data());
            const size_t got = block.size();
            if (Error err = lendFull(*lender, std::span<uint8_t>(spare.data() + got, n - got), true)) {
                return {{}, err == io::ErrEOF ? io::ErrUnexpectedEOF : err};
            }
            block = std::span<const uint8_t>(spare.data(), n);
        }
        if (Error err = verify()) return {{}, err};
        currOffset_ += int64_t(n);
        return {block, {}};
    }

    Error Close() override {
        if (!rc_) return {};
        auto rc = std::move(rc_);
        return rc->Close();
    }

    Error Open(int64_t offset) override { return open(offset, false); }
    bool KeepsOpenFile() const override { return true; }

private:
    // Opens the stream at the first block read (through the guard, when
    // one is set and `guarded`); later reads go on in order.
    Error open(int64_t offset, bool guarded = true) {
        if (keyErr_) return keyErr_;
        if (shardSize_ <= 0 || offset < 0 || offset % shardSize_ != 0) return errUnexpected;
        if (!rc_) {
            auto doOpen = [&]() -> Error {
                int64_t streamOffset = (offset / shardSize_) * int64_t(h_->Size()) + offset;
                auto rc = disk_.ReadFileStream(volume_, filePath_, streamOffset, tillOffset_ - streamOffset);
                if (!rc.ok()) return rc.err();
                rc_ = std::move(*rc);
                return {};
            };
            if (Error err = guarded && guard_ ? guard_(doOpen) : doOpen()) return err;
            if (!rc_) return errUnexpected;  // a guard that did not open
            currOffset_ = offset;
        }
        if (offset != currOffset_) return errUnexpected;
        return {};
    }

    // Compares the hash of the block just read with its stored digest.
    Error verify() {
        h_->SumInto(sum_);
        if (std::equal(sum_.begin(), sum_.end(), hashBytes_.begin())) return {};
        Error err = HashMismatchError(HexEncode(hashBytes_), HexEncode(sum_));
        logger::LogIf(Context::Background(), err);
        return err;
    }

    // Fills `dst` from the lent bytes (hashing them on the way when `hash`),
    // with the errors of io::ReadFull.
    Error lendFull(io::Lender& lender, std::span<uint8_t> dst, bool hash) {
        size_t got = 0;
        while (got < dst.size()) {
            auto r = lender.Next(dst.size() - got);
            if (r.err) return r.err == io::ErrEOF && got > 0 ? io::ErrUnexpectedEOF : r.err;
            if (hash)
                h_->WriteCopy(r.bytes, dst.data() + got);
            else
                std::memcpy(dst.data() + got, r.bytes.data(), r.bytes.size());
            got += r.bytes.size();
        }
        return {};
    }

    StorageAPI& disk_;
    std::unique_ptr<io::ReadCloser> rc_;  // opened by the first read
    const std::string volume_;
    const std::string filePath_;
    const int64_t tillOffset_;  // digests included
    int64_t currOffset_ = 0;    // shard bytes, digests not counted
    std::unique_ptr<Hasher> h_;
    const int64_t shardSize_;
    std::vector<uint8_t> hashBytes_;
    std::vector<uint8_t> sum_;
    const Error keyErr_;
};

}  // namespace

bool bitrotSlotBudget::TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

void bitrotSlotBudget::Give(size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
}

static_assert(bitrotSlotBytes <= ShardBufferPool::maxKeptBytes, "the slots of a steady load stay kept");

bitrotSlotBudget& bitrotSlots() {
    static auto* budget = new bitrotSlotBudget(bitrotSlotBytes);  // never destroyed, as the pool
    return *budget;
}

std::shared_ptr<BitrotWriter> newStreamingBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t length,
                                                       BitrotAlgorithm algo, int64_t shardSize) {
    return newStreamingBitrotWriter(disk, volume, filePath, length, algo, shardSize, bitrotSlots());
}

std::shared_ptr<BitrotWriter> newStreamingBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t length,
                                                       BitrotAlgorithm algo, int64_t shardSize,
                                                       bitrotSlotBudget& budget) {
    auto st = std::make_shared<shardStream>();
    // Every shard file gets a key of its own (see NewStreamingHash).
    std::vector<uint8_t> key(shardKeySize);
    if (Error err = CryptoRandom(key)) throw CriticalError(err);
    auto keyed = NewStreamingHash(key);
    if (!keyed.ok()) throw CriticalError(keyed.err());
    std::unique_ptr<Hasher> h = std::move(*keyed);
    int64_t fileSize = streamingBitrotFileSize(length, shardSize, algo);
    // A file of one block has nothing to overlap: its Write lends the block.
    const bool oneBlock = length >= 0 && length <= shardSize;
    const size_t slotBlock = oneBlock || shardSize <= 0 ? 0 : size_t(shardSize);
    go([&disk, volume, filePath, fileSize, st] {
        // The writer's close waits for this on every way out, a throw included.
        Error err = errUnexpected;
        auto done = makeScopeGuard([&] {
            bool wake = false;
            {
                std::lock_guard lk(st->mu);
                st->driveDone = true;
                st->driveErr = err;
                wake = st->writerWaiting;
            }
            if (wake) st->writerCv.notify_all();
        });
        err = disk.CreateFile(volume, filePath, fileSize, *st);
    });
    return std::make_shared<streamingBitrotWriter>(std::move(st), std::move(h), std::move(key), slotBlock, budget);
}

std::shared_ptr<BitrotReader> newStreamingBitrotReader(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t tillOffset,
                                                       BitrotAlgorithm algo, int64_t shardSize,
                                                       std::span<const uint8_t> shardKey) {
    int64_t till = streamingBitrotFileSize(tillOffset, shardSize, algo);
    auto keyed = NewStreamingHash(shardKey);
    if (!keyed.ok()) {
        // A mismatch, as a wrong key would give: the drive's copy is healed.
        Error err = HashMismatchError("a shard key of " + std::to_string(shardKeySize) + " bytes",
                                      "a key of " + std::to_string(shardKey.size()) + " bytes");
        return std::make_shared<streamingBitrotReader>(disk, volume, filePath, till, New(algo), shardSize, err);
    }
    return std::make_shared<streamingBitrotReader>(disk, volume, filePath, till, std::move(*keyed), shardSize,
                                                   Error{});
}

}  // namespace vorex
