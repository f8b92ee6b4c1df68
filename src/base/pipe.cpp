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
    bool lent = false;  // a WriteTo is passing the offer on: nobody else may touch it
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
    s.dataCv.wait(lk, [&] { return (s.len > 0 && !s.lent) || s.done; });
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

CopyResult PipeReader::WriteTo(Writer& w) {
    auto& s = *p_;
    CopyResult res;
    std::unique_lock lk(s.mu);
    for (;;) {
        s.dataCv.wait(lk, [&] { return (s.len > 0 && !s.lent) || s.done; });
        if (s.done) {
            Error err = s.readCloseError();
            if (err != ErrEOF) res.err = std::move(err);
            return res;
        }
        const std::span<const uint8_t> offer(s.data, s.len);
        s.lent = true;
        lk.unlock();
        WriteResult wr = w.Write(offer);
        if (wr.n > offer.size()) {
            wr.n = 0;
            if (!wr.err) wr.err = ErrInvalidWrite;
        }
        if (!wr.err && wr.n != offer.size()) wr.err = ErrShortWrite;
        lk.lock();
        s.data += wr.n;
        s.len -= wr.n;
        s.lent = false;
        res.n += static_cast<int64_t>(wr.n);
        // The writer waits for the offer to be taken, or for its return after a close.
        s.doneCv.notify_one();
        if (wr.err) {
            // The rest stays offered to a later Read or WriteTo.
            if (s.len > 0) s.dataCv.notify_one();
            res.err = std::move(wr.err);
            return res;
        }
    }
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
    // A lent offer is the writer's memory in use elsewhere: wait for it even after a close.
    s.doneCv.wait(lk, [&] { return (s.len == 0 || s.done) && !s.lent; });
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
