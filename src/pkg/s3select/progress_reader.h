// The decompressing reader of CSV and JSON input, with its two byte
// counters: bytes taken from the object (scanned) and bytes handed to the
// record reader after decompression (processed).
//
// Thread safety: Read and Close belong to the request's task; Stats may be
// called from any task at the same time (the counters are atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "base/result.h"

namespace vorex::s3select {

// Counts what passes through a borrowed reader.
class countUpReader final : public io::Reader {
public:
    explicit countUpReader(io::Reader& r) : reader_(&r) {}
    io::ReadResult Read(std::span<uint8_t> p) override;
    int64_t BytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

private:
    io::Reader* reader_;
    std::atomic<int64_t> bytesRead_{0};
};

class progressReader final : public io::ReadCloser {
public:
    // Wraps `rc` (owned) for the compression type "none", "gzip" or "bzip2".
    // A gzip stream whose header does not read fails with TruncatedInput;
    // `rc` is then handed back through the same argument, not closed.
    static Result<std::unique_ptr<progressReader>> New(std::unique_ptr<io::ReadCloser>& rc,
                                                       std::string_view compressionType);

    io::ReadResult Read(std::span<uint8_t> p) override { return processedReader_->Read(p); }
    // Closes the object stream.
    Error Close() override;
    // (bytes scanned, bytes processed).
    std::pair<int64_t, int64_t> Stats() const { return {scannedReader_->BytesRead(), processedReader_->BytesRead()}; }

private:
    progressReader() = default;

    std::unique_ptr<io::ReadCloser> rc_;
    std::unique_ptr<countUpReader> scannedReader_;
    std::unique_ptr<io::Reader> decompressor_;  // none without compression
    std::unique_ptr<countUpReader> processedReader_;
};

// TruncatedInput with `cause`.
Error errTruncatedInput(Error cause);

}  // namespace vorex::s3select
