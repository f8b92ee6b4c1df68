// Pipe: a synchronous in-memory stream from one thread to another.
//
// Unbuffered: a Write hands the caller's bytes over to the reader directly and returns
// only when readers have taken all of them (over as many Reads as it needs) or the pipe
// was closed. Nothing is copied except by the reader, straight into its buffer; a copy
// through the reader's WriteTo copies nothing at all: the writer's own bytes go to the
// destination while the Write that offered them waits.
//
// Closing:
// - PipeWriter::Close(): the reader gets ErrEOF after every byte already written.
// - PipeWriter::CloseWithError(err): the reader gets `err` after the bytes already
//   handed over; a Write pending at that moment fails.
// - PipeReader::Close() / CloseWithError(err): pending and later Writes fail with
//   ErrClosedPipe (or `err`); the reader's own later Reads give ErrClosedPipe.
// - Each end's first close decides its error; later closes change nothing.
// - An end destroyed without a close is closed with ErrClosedPipe, so a dropped writer
//   never looks like a clean end to the reader and a dropped reader never leaves the
//   writer blocked.
// A zero-length Write or Read returns at once (the pipe's close error, if any).
//
// Thread safety: one reader thread and one writer thread at the same time is the normal
// use; concurrent Writes are serialised (each one's bytes stay contiguous); concurrent
// Reads are safe; Close/CloseWithError may be called from any thread at any time.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "base/io.h"

namespace vorex::io {

namespace detail {
struct PipeState;
}

class PipeReader final : public ReadCloser, public WriterTo {
public:
    explicit PipeReader(std::shared_ptr<detail::PipeState> p) : p_(std::move(p)) {}
    ~PipeReader() override;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Blocks until a writer hands over bytes or the pipe is closed.
    ReadResult Read(std::span<uint8_t> p) override;
    // Hands every offered span to `w` as it is, until the writer's end (no error after a
    // clean close) or a failed write. The Write that offered a span returns only after
    // `w` is done with it, even when either end is closed meanwhile.
    CopyResult WriteTo(Writer& w) override;
    WriterTo* AsWriterTo() override { return this; }
    Error Close() override;
    // An empty `err` means ErrClosedPipe.
    Error CloseWithError(Error err);

private:
    std::shared_ptr<detail::PipeState> p_;
};

class PipeWriter final : public WriteCloser {
public:
    explicit PipeWriter(std::shared_ptr<detail::PipeState> p) : p_(std::move(p)) {}
    ~PipeWriter() override;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    // Blocks until readers have taken all of `p` (n == p.size(), no error) or the pipe is
    // closed (n is what readers took, with the close error).
    WriteResult Write(std::span<const uint8_t> p) override;
    Error Close() override;
    // An empty `err` means ErrEOF (same as Close).
    Error CloseWithError(Error err);

private:
    std::shared_ptr<detail::PipeState> p_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

}  // namespace vorex::io
