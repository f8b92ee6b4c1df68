/*
 * Guards a shard file with a single hash over its whole content, kept apart from the file's own
 * bytes. The writer appends each block to the drive and feeds the same bytes to its hasher, so Sum
 * is the file's hash once the last Write has returned. The reader hands the expected hash to the
 * drive in one ReadFile, made for the first block, and serves that block and the later ones from
 * memory, so callers must ask for blocks in file order.
 */
#include <algorithm>

#include "base/context.h"
#include "base/hash.h"
#include "cmd/erasure/bitrot_internal.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

namespace {

class wholeBitrotWriter final : public BitrotWriter {
public:
    wholeBitrotWriter(StorageAPI& disk, std::string volume, std::string filePath, std::unique_ptr<Hasher> h)
        : disk_(disk), volume_(std::move(volume)), filePath_(std::move(filePath)), h_(std::move(h)) {}

    io::WriteResult Write(std::span<const uint8_t> block) override {
        // The append comes first, so the hash covers just the blocks whose append succeeded.
        if (auto err = disk_.AppendFile(volume_, filePath_, block)) {
            logger::LogIf(Context::Background(), err);
            return {0, err};
        }
        h_->Write(block);
        return {block.size(), {}};
    }

    // Nothing is buffered or left open here: each Write has finished its own AppendFile.
    Error Close() override { return {}; }

    std::vector<uint8_t> Sum() const override { return h_->Sum(); }

private:
    StorageAPI& disk_;
    const std::string volume_;
    const std::string filePath_;
    std::unique_ptr<Hasher> h_;  // of the whole file
};

class wholeBitrotReader final : public BitrotReader {
public:
    wholeBitrotReader(StorageAPI& disk, std::string volume, std::string filePath, BitrotVerifier verifier,
                      int64_t tillOffset)
        : disk_(disk),
          volume_(std::move(volume)),
          filePath_(std::move(filePath)),
          verifier_(std::move(verifier)),
          tillOffset_(tillOffset) {}

    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t offset) override {
        auto r = take(p.size(), offset);
        if (r.err) return {0, r.err};
        std::copy(r.bytes.begin(), r.bytes.end(), p.begin());
        return {p.size(), {}};
    }

    // The file was read and verified whole: its blocks are lent from there.
    io::LendResult ReadBlockAt(size_t n, int64_t offset, std::vector<uint8_t>&) override { return take(n, offset); }

    Error Close() override { return {}; }

private:
    // The next `n` bytes of the range, which the first call reads.
    io::LendResult take(size_t n, int64_t offset) {
        if (!started_) {
            // Set before the checks, so a failed first call is not retried: buf_ stays empty, and
            // a later call for one or more bytes gets errLessData.
            started_ = true;
            if (offset < 0 || offset > tillOffset_) {
                logger::LogIf(Context::Background(), errUnexpected);
                return {{}, errUnexpected};
            }
            // The first offset fixes where the range starts: with tillOffset_ 100 and offset 40,
            // buf_ takes 60 bytes.
            buf_.resize(size_t(tillOffset_ - offset));
            auto r = disk_.ReadFile(volume_, filePath_, offset, buf_, &verifier_);
            if (r.err) {
                // Bytes that failed the read or its check must not be lent by a later call.
                buf_.clear();
                logger::LogIf(Context::Background(), r.err);
                return {{}, r.err};
            }
        }
        // The bytes are handed out in order; later offsets are not looked at.
        if (buf_.size() - next_ < n) {
            logger::LogIf(Context::Background(), errLessData);
            return {{}, errLessData};
        }
        // The view points into buf_, which is left unchanged after a successful first call, so it
        // stays valid while the reader lives.
        std::span<const uint8_t> view(buf_.data() + next_, n);
        next_ += n;
        return {view, {}};
    }

    StorageAPI& disk_;
    const std::string volume_;
    const std::string filePath_;
    const BitrotVerifier verifier_;
    const int64_t tillOffset_;
    bool started_ = false;
    std::vector<uint8_t> buf_;  // the range read by the first call
    size_t next_ = 0;           // bytes of buf_ already handed out
};

}  // namespace

std::shared_ptr<BitrotWriter> newWholeBitrotWriter(StorageAPI& disk, const std::string& volume,
                                                   const std::string& filePath, BitrotAlgorithm algo) {
    return std::make_shared<wholeBitrotWriter>(disk, volume, filePath, New(algo));
}

std::shared_ptr<BitrotReader> newWholeBitrotReader(StorageAPI& disk, const std::string& volume,
                                                   const std::string& filePath, BitrotAlgorithm algo,
                                                   int64_t tillOffset, std::vector<uint8_t> sum) {
    return std::make_shared<wholeBitrotReader>(disk, volume, filePath, BitrotVerifier{algo, std::move(sum)},
                                               tillOffset);
}

}  // namespace vorex
