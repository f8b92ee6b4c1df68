/*
 * Adapters here hold a plain pointer to the stream they wrap and keep at most a flag or byte
 * counters between calls. Whether a close reaches the wrapped writer is settled at run time:
 * closeIfCloser asks the object itself, while the wrapper made by NopCloser stops the close there.
 * AppendFile is different: it owns both files it opens through the given FSSyscalls.
 */
#include "cmd/storage/fs_io.h"

#include <fcntl.h>

#include <vector>

namespace vorex::ioutil {

namespace {

constexpr size_t kAppendBufSize = 1 << 20;

class nopCloser final : public io::WriteCloser {
  public:
    explicit nopCloser(io::Writer& w) : w_(&w) {}
    io::WriteResult Write(std::span<const uint8_t> p) override { return w_->Write(p); }
    Error Close() override { return {}; }

  private:
    io::Writer* w_;
};

Error closeIfCloser(io::Writer* w) {
    if (auto* c = dynamic_cast<io::Closer*>(w)) return c->Close();
    return {};
}

}  // namespace

Error AppendFile(const std::string& dst, const std::string& src, FSSyscalls& sys) {
    auto out = OpenFile(dst, O_WRONLY | O_CREAT | O_APPEND, 0644, sys);
    if (!out.ok()) return out.err();
    // Opened second, so a missing src still leaves dst created; the OSFile destructor then closes
    // dst.
    auto in = OpenFile(src, O_RDONLY, 0, sys);
    if (!in.ok()) return in.err();

    std::vector<uint8_t> buf(kAppendBufSize);
    auto copied = io::CopyBuffer(**out, **in, buf);
    ignoreError((*in)->Close(), "closing a file that was only read");
    // Runs before the copy result is examined, and a copy error takes precedence over a close
    // error.
    auto closeErr = (*out)->Close();
    if (copied.err) return copied.err;
    // A failed close may mean the appended bytes never made it: not a success.
    return closeErr;
}

io::WriteResult WriteOnCloser::Write(std::span<const uint8_t> p) {
    hasWritten_ = true;
    return w_->Write(p);
}

Error WriteOnCloser::Close() {
    if (!hasWritten_) {
        // Set before the write, so that a repeated Close does not try the empty write again.
        hasWritten_ = true;
        if (auto w = w_->Write({}); w.err) return w.err;
    }
    return closeIfCloser(w_);
}

io::WriteResult LimitWriter::Write(std::span<const uint8_t> p) {
    const size_t n = p.size();
    if (skipBytes_ > 0) {
        if (skipBytes_ >= static_cast<int64_t>(p.size())) {
            skipBytes_ -= static_cast<int64_t>(p.size());
            return {n, {}};
        }
        // With 5 bytes to skip, a limit of 3 and a 10-byte write, the last 5 bytes remain, 3 are
        // passed on and 10 are reported.
        p = p.subspan(static_cast<size_t>(skipBytes_));
        skipBytes_ = 0;
    }
    if (wLimit_ == 0) return {n, {}};
    if (wLimit_ < static_cast<int64_t>(p.size())) p = p.first(static_cast<size_t>(wLimit_));
    auto w = w_->Write(p);
    wLimit_ -= static_cast<int64_t>(w.n);
    return {n, w.err};
}

Error LimitWriter::Close() {
    return closeIfCloser(w_);
}

LimitWriter LimitedWriter(io::Writer& w, int64_t skipBytes, int64_t limit) {
    return LimitWriter(w, skipBytes, limit);
}

io::ReadResult SkipReader::Read(std::span<uint8_t> p) {
    if (p.empty()) return {};
    size_t l = p.size();
    while (skipCount_ > 0) {
        // Skipping 10 bytes with a 4-byte buffer reads 4, 4 and 2; p serves as scratch space and
        // is overwritten by the final read.
        if (static_cast<int64_t>(l) > skipCount_) l = static_cast<size_t>(skipCount_);
        auto rr = r_->Read(p.first(l));
        if (rr.err) return {0, rr.err};
        skipCount_ -= static_cast<int64_t>(rr.n);
    }
    return r_->Read(p);
}

SkipReader NewSkipReader(io::Reader& r, int64_t n) {
    return SkipReader(r, n);
}

std::unique_ptr<io::WriteCloser> NopCloser(io::Writer& w) {
    return std::make_unique<nopCloser>(w);
}

}  // namespace vorex::ioutil
