#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/erasure/bitrot_internal.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

namespace {

// What the writer and its drive task share.
struct driveTaskState {
    Signal canClose;  // raised when the drive's CreateFile has returned
    Error err;        // CreateFile's result; read only after canClose
};

class streamingBitrotWriter final : public BitrotWriter {
public:
    streamingBitrotWriter(std::shared_ptr<io::PipeWriter> iow, std::unique_ptr<Hasher> h,
                          std::shared_ptr<driveTaskState> state)
        : iow_(std::move(iow)), h_(std::move(h)), state_(std::move(state)), digest_(h_->Size()) {}

    ~streamingBitrotWriter() override {
        if (closed_) return;
        // Dropped without Close (its drive failed, or the write was given up):
        // the drive must see a broken stream, never a clean end of file.
        ignoreError(iow_->CloseWithError(io::ErrClosedPipe), "closing a pipe end always succeeds");
        state_->canClose.Wait();
    }

    io::WriteResult Write(std::span<const uint8_t> block) override {
        if (block.empty()) return {0, {}};
        h_->Reset();
        h_->Write(block);
        h_->SumInto(digest_);
        if (auto w = iow_->Write(digest_); w.err) return {0, w.err};
        if (auto w = iow_->Write(block); w.err) return {0, w.err};
        return {block.size(), {}};
    }

    Error Close() override {
        if (!closed_) {
            closed_ = true;
            ignoreError(iow_->Close(), "closing a pipe end always succeeds");
            state_->canClose.Wait();
        }
        // A file the drive could not complete (size check, final sync) must
        // not pass for a good shard.
        return state_->err;
    }

private:
    std::shared_ptr<io::PipeWriter> iow_;
    std::unique_ptr<Hasher> h_;
    std::shared_ptr<driveTaskState> state_;
    std::vector<uint8_t> digest_;
    bool closed_ = false;
};

class streamingBitrotReader final : public BitrotReader {
public:
    streamingBitrotReader(StorageAPI& disk, std::string volume, std::string filePath, int64_t tillOffset,
                          std::unique_ptr<Hasher> h, int64_t shardSize)
        : disk_(disk),
          volume_(std::move(volume)),
          filePath_(std::move(filePath)),
          tillOffset_(tillOffset),
          h_(std::move(h)),
          shardSize_(shardSize),
          hashBytes_(h_->Size()),
          sum_(h_->Size()) {}

    io::ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
        if (shardSize_ <= 0 || offset < 0 || offset % shardSize_ != 0) return {0, errUnexpected};
        if (!rc_) {
            currOffset_ = offset;
            int64_t streamOffset = (offset / shardSize_) * int64_t(h_->Size()) + offset;
            auto rc = disk_.ReadFileStream(volume_, filePath_, streamOffset, tillOffset_ - streamOffset);
            if (!rc.ok()) return {0, rc.err()};
            rc_ = std::move(*rc);
        }
        if (offset != currOffset_) return {0, errUnexpected};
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
        h_->SumInto(sum_);
        if (!std::equal(sum_.begin(), sum_.end(), hashBytes_.begin())) {
            Error err = HashMismatchError(HexEncode(hashBytes_), HexEncode(sum_));
            logger::LogIf(Context::Background(), err);
            return {0, err};
        }
        currOffset_ += int64_t(buf.size());
        return {buf.size(), {}};
    }

    Error Close() override {
        if (!rc_) return {};
        auto rc = std::move(rc_);
        return rc->Close();
    }

private:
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
};

}  // namespace

std::shared_ptr<BitrotWriter> newStreamingBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t length,
                                                       BitrotAlgorithm algo, int64_t shardSize) {
    auto [pr, pw] = io::Pipe();
    auto state = std::make_shared<driveTaskState>();
    auto h = New(algo);
    int64_t fileSize = streamingBitrotFileSize(length, shardSize, algo);
    go([&disk, volume, filePath, fileSize, pr = pr, state] {
        // The writer's close waits for this on every way out, a throw included.
        state->err = errUnexpected;
        auto done = makeScopeGuard([&] {
            ignoreError(pr->CloseWithError(state->err), "closing a pipe end always succeeds");
            state->canClose.Close();
        });
        state->err = disk.CreateFile(volume, filePath, fileSize, *pr);
    });
    return std::make_shared<streamingBitrotWriter>(pw, std::move(h), state);
}

std::shared_ptr<BitrotReader> newStreamingBitrotReader(StorageAPI& disk, const std::string& volume,
                                                       const std::string& filePath, int64_t tillOffset,
                                                       BitrotAlgorithm algo, int64_t shardSize) {
    int64_t till = streamingBitrotFileSize(tillOffset, shardSize, algo);
    return std::make_shared<streamingBitrotReader>(disk, volume, filePath, till, New(algo), shardSize);
}

}  // namespace vorex
