#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vorex::io {

namespace detail {

// The writer publishes its buffer here and waits; readers copy straight out of it.
struct PipeState {
    std::mutex wrMu;  // serialises Writes; held for a whole Write, never by readers

    std::mutex mu;                   // guards everything below
    std::condition_variable dataCv;  // readers: bytes offered or closed
    std::condition_variable doneCv;  // the writer: offer taken or closed
    const uint8_t* data = nullptr;   // rest of the current Write's bytes
    size_t len = 0;
    bool done = false;  // either end closed
    Error rerr;         // first close of the reading end
    Error werr;         // first close of the writing end

    // What a Read sees after a close: the writer's error unless the reader closed.
    Error readCloseError() const { return !rerr && werr ? werr : ErrClosedPipe; }
    // What a Write sees after a close: the reader's error unless the writer closed.
    Error writeCloseError() const { return !werr && rerr ? rerr : ErrClosedPipe; }

    void close(Error& slot, Error err) {
        {
            std::lock_guard lk(mu);
            if (!slot) slot = std::move(err);
            done = true;
        }
        dataCv.notify_all();
        doneCv.notify_all();
    }
};

}  // namespace detail

ReadResult PipeReader::Read(std::span<uint8_t> p) {
    auto& s = *p_;
    std::unique_lock lk(s.mu);
    if (p.empty()) return {0, s.done ? s.readCloseError() : Error()};
    s.dataCv.wait(lk, [&] { return s.len > 0 || s.done; });
    if (s.done) return {0, s.readCloseError()};
    size_t n = std::min(p.size(), s.len);
    std::memcpy(p.data(), s.data, n);
    s.data += n;
    s.len -= n;
    bool drained = s.len == 0;
    lk.unlock();
    if (drained) s.doneCv.notify_one();
    return {n, {}};
}

Error PipeReader::Close() {
    return CloseWithError(Error());
}

Error PipeReader::CloseWithError(Error err) {
    p_->close(p_->rerr, err ? std::move(err) : ErrClosedPipe);
    return {};
}

PipeReader::~PipeReader() {
    p_->close(p_->rerr, ErrClosedPipe);
}

WriteResult PipeWriter::Write(std::span<const uint8_t> p) {
    auto& s = *p_;
    std::lock_guard wl(s.wrMu);
    std::unique_lock lk(s.mu);
    if (s.done) return {0, s.writeCloseError()};
    if (p.empty()) return {0, {}};
    s.data = p.data();
    s.len = p.size();
    lk.unlock();
    s.dataCv.notify_one();
    lk.lock();
    s.doneCv.wait(lk, [&] { return s.len == 0 || s.done; });
    size_t left = s.len;
    // Withdraw the offer: the caller's buffer is not ours after we return.
    s.data = nullptr;
    s.len = 0;
    if (left == 0) return {p.size(), {}};
    return {p.size() - left, s.writeCloseError()};
}

Error PipeWriter::Close() {
    return CloseWithError(Error());
}

Error PipeWriter::CloseWithError(Error err) {
    p_->close(p_->werr, err ? std::move(err) : ErrEOF);
    return {};
}

PipeWriter::~PipeWriter() {
    p_->close(p_->werr, ErrClosedPipe);
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
    auto state = std::make_shared<detail::PipeState>();
    return {std::make_shared<PipeReader>(state), std::make_shared<PipeWriter>(state)};
}

}  // namespace vorex::io
