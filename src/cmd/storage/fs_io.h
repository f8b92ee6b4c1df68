// Stream helpers: appending one file to another, a writer that makes sure its
// target exists, a writer that passes on only a window of what it is given,
// a reader that drops a prefix, and a writer whose Close does nothing.
//
// The wrappers borrow what they wrap: the caller keeps it alive while the
// wrapper is used.
//
// Thread safety: AppendFile may run in many tasks at once; each wrapper
// belongs to one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/io.h"
#include "cmd/storage/fs_syscalls.h"

namespace vorex::ioutil {

// Appends the whole content of the file `src` to the file `dst` (created with
// mode 0644 when missing) through one 1 MiB buffer. Gives the first open,
// read or write failure, else the failure of closing `dst`. Nothing is synced
// to disk: the appended bytes may be lost in a crash.
Error AppendFile(const std::string& dst, const std::string& src, FSSyscalls& sys = osFS());

// Passes writes on and remembers that one was made. Close writes once (an
// empty buffer) when nothing was written yet, so that a target made on first
// write (an HTTP response, an archive entry) exists, then closes the wrapped
// writer when it can be closed.
class WriteOnCloser final : public io::WriteCloser {
  public:
    explicit WriteOnCloser(io::Writer& w) : w_(&w) {}
    // Marks the writer written, also for an empty buffer.
    io::WriteResult Write(std::span<const uint8_t> p) override;
    // A failure of the empty write is returned at once, without closing.
    Error Close() override;
    bool HasWritten() const { return hasWritten_; }

  private:
    io::Writer* w_;
    bool hasWritten_ = false;
};

// Drops the first `skipBytes` bytes written to it, passes on the next
// `wLimit`, and drops the rest. Every Write reports the whole buffer as
// written, with the wrapped writer's error.
class LimitWriter final : public io::WriteCloser {
  public:
    io::WriteResult Write(std::span<const uint8_t> p) override;
    // Closes the wrapped writer when it can be closed.
    Error Close() override;

  private:
    friend LimitWriter LimitedWriter(io::Writer& w, int64_t skipBytes, int64_t limit);
    LimitWriter(io::Writer& w, int64_t skipBytes, int64_t limit)
        : w_(&w), skipBytes_(skipBytes), wLimit_(limit < 0 ? 0 : limit) {}

    io::Writer* w_;
    int64_t skipBytes_;  // bytes still to drop
    int64_t wLimit_;     // bytes still to pass on; never negative
};

// A LimitWriter over `w`; a negative limit passes nothing on.
LimitWriter LimitedWriter(io::Writer& w, int64_t skipBytes, int64_t limit);

// Discards the first `skipCount` bytes of the wrapped reader, then reads
// through.
class SkipReader final : public io::Reader {
  public:
    // An empty buffer gives 0 bytes and no error. A failure while skipping
    // gives 0 bytes and that failure.
    io::ReadResult Read(std::span<uint8_t> p) override;

  private:
    friend SkipReader NewSkipReader(io::Reader& r, int64_t n);
    SkipReader(io::Reader& r, int64_t n) : r_(&r), skipCount_(n) {}

    io::Reader* r_;
    int64_t skipCount_;  // bytes still to discard
};

SkipReader NewSkipReader(io::Reader& r, int64_t n);

// `w` as a WriteCloser whose Close does nothing.
std::unique_ptr<io::WriteCloser> NopCloser(io::Writer& w);

}  // namespace vorex::ioutil
