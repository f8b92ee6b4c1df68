/*
 * Counts and decompresses the object stream of a select request. Data flows from the object
 * through one countUpReader, then an optional gzip or bzip2 reader, then a second countUpReader to
 * the caller, so the two counters show the bytes before and after decompression. Each decompressor
 * pulls input through its own inputBuffer and keeps its final error in done_, which later calls
 * return again. progressReader owns the whole chain, whose links point at each other with borrowed
 * pointers.
 */
#include "pkg/s3select/progress_reader.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/s3select/select_errors.h"

namespace vorex::s3select {

namespace {

// Up to 262,144 bytes are taken from the object at once, so with compression the scanned count can
// run ahead of what has been decompressed.
constexpr size_t kInputChunk = 256 << 10;

// The compressed side's input buffer, shared by both decompressors.
struct inputBuffer {
    explicit inputBuffer(io::Reader& r) : src(&r), buf(kInputChunk) {}
    // Reads more when the buffer is used up; false at the end or on failure (err).
    bool refill() {
        // Unused bytes have to be consumed first, since a refill overwrites the buffer from its
        // start. An error that arrives together with data stays in err: the data is served now,
        // and the next refill returns false without reading again.
        if (pos < end) return true;
        pos = end = 0;
        while (end == 0 && !err) {
            io::ReadResult r = src->Read(std::span<uint8_t>(buf.data(), buf.size()));
            end = r.n;
            err = r.err;
            // The 101st read with neither bytes nor an error ends the loop, so a stalled source
            // cannot hold the task forever.
            if (r.n == 0 && !r.err && ++empty > 100) err = io::ErrNoProgress;
        }
        return end > 0;
    }
    io::Reader* src;
    std::vector<uint8_t> buf;
    size_t pos = 0, end = 0;
    Error err;
    int empty = 0;
};

const Error errGzipHeader = Error::New("gzip: invalid header");

// Concatenated gzip members read as one stream.
class gzipReader final : public io::Reader {
public:
    explicit gzipReader(io::Reader& r) : in_(r) {}
    ~gzipReader() override {
        if (init_) inflateEnd(&zs_);
    }

    // Reads and checks the first member's header bytes.
    Error Start() {
        // Collects the 10 fixed bytes of a gzip header without consuming them, because inflate
        // parses them again in Read. With reads of 4 and 6 bytes, the second one starts with have
        // = 4, lands behind the first and leaves end = 10.
        int empty = 0;
        while (in_.end - in_.pos < 10 && !in_.err) {
            // A header split over reads is gathered in front of the buffer.
            size_t have = in_.end - in_.pos;
            std::memmove(in_.buf.data(), in_.buf.data() + in_.pos, have);
            io::ReadResult r = in_.src->Read(std::span<uint8_t>(in_.buf.data() + have, in_.buf.size() - have));
            in_.pos = 0;
            in_.end = have + r.n;
            in_.err = r.err;
            if (r.n == 0 && !r.err && ++empty > 100) in_.err = io::ErrNoProgress;
        }
        size_t have = in_.end - in_.pos;
        // An empty object gives the source's own io::ErrEOF, while 1 to 9 bytes followed by the
        // end give io::ErrUnexpectedEOF.
        if (have == 0) return in_.err;
        if (have < 10) return in_.err == io::ErrEOF ? io::ErrUnexpectedEOF : in_.err;
        const uint8_t* h = in_.buf.data() + in_.pos;
        if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return errGzipHeader;
        // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its trailer.
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot start the decompressor");
        init_ = true;
        return {};
    }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (done_) return {0, done_};
        if (p.empty()) return {0, {}};
        for (;;) {
            if (in_.pos == in_.end && !in_.refill()) {
                // The end of the input is a normal end only directly after a complete member;
                // anywhere else the stream was cut short.
                done_ = in_.err == io::ErrEOF ? (memberEnded_ ? io::ErrEOF : io::ErrUnexpectedEOF) : in_.err;
                return {0, done_};
            }
            // The reset waits until more input is there. Done at the member's end, it would clear
            // memberEnded_ and make a normal end look cut short.
            if (memberEnded_) {
                // More bytes after a member: the next member starts here.
                inflateReset(&zs_);
                memberEnded_ = false;
            }
            zs_.next_in = in_.buf.data() + in_.pos;
            zs_.avail_in = static_cast<uInt>(in_.end - in_.pos);
            zs_.next_out = p.data();
            // zlib counts in unsigned int, so at most 1 GiB is offered per call; a larger span is
            // filled in part.
            zs_.avail_out = static_cast<uInt>(std::min<size_t>(p.size(), 1u << 30));
            int rc = inflate(&zs_, Z_NO_FLUSH);
            // inflate can stop early, when `p` is full or a member ends. With end = 1000 and
            // avail_in = 200, the next call resumes at 800.
            in_.pos = in_.end - zs_.avail_in;
            size_t n = static_cast<size_t>(zs_.next_out - p.data());
            // Z_BUF_ERROR is not fatal: it only says that this call could make no progress, and
            // the loop goes on.
            if (rc == Z_STREAM_END) {
                memberEnded_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                done_ = Error::New(std::string("gzip: ") + (zs_.msg ? zs_.msg : "corrupt input"));
                // Bytes decoded before the damage are delivered first; the next call then returns
                // done_.
                return {n, n ? Error{} : done_};
            }
            // Input such as a header can be consumed without output, so the loop continues instead
            // of returning an empty read.
            if (n > 0) return {n, {}};
        }
    }

private:
    inputBuffer in_;
    z_stream zs_{};
    bool init_ = false;
    bool memberEnded_ = false;
    Error done_;
};

// Concatenated bzip2 streams read as one stream.
class bzip2Reader final : public io::Reader {
public:
    explicit bzip2Reader(io::Reader& r) : in_(r) {}
    ~bzip2Reader() override {
        if (init_) BZ2_bzDecompressEnd(&bs_);
    }

    // Follows the same loop as gzipReader, but nothing is checked in advance: input that is not
    // bzip2 fails at the first Read, not in New.
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (done_) return {0, done_};
        if (p.empty()) return {0, {}};
        for (;;) {
            if (in_.pos == in_.end && !in_.refill()) {
                // The decompressor is closed between streams, so !init_ after a start means that
                // the last stream was complete. Empty input never sets started_ and is reported as
                // cut short.
                bool clean = !init_ && started_;
                done_ = in_.err == io::ErrEOF ? (clean ? io::ErrEOF : io::ErrUnexpectedEOF) : in_.err;
                return {0, done_};
            }
            if (!init_) {
                if (BZ2_bzDecompressInit(&bs_, 0, 0) != BZ_OK) {
                    done_ = Error::New("bzip2: cannot start the decompressor");
                    return {0, done_};
                }
                init_ = true;
                started_ = true;
            }
            bs_.next_in = reinterpret_cast<char*>(in_.buf.data() + in_.pos);
            bs_.avail_in = static_cast<unsigned>(in_.end - in_.pos);
            bs_.next_out = reinterpret_cast<char*>(p.data());
            bs_.avail_out = static_cast<unsigned>(std::min<size_t>(p.size(), 1u << 30));
            int rc = BZ2_bzDecompress(&bs_);
            in_.pos = in_.end - bs_.avail_in;
            size_t n = static_cast<size_t>(reinterpret_cast<uint8_t*>(bs_.next_out) - p.data());
            if (rc == BZ_STREAM_END) {
                // Each stream needs its own init and end, so the struct is zeroed here and set up
                // again only if more bytes follow.
                BZ2_bzDecompressEnd(&bs_);
                bs_ = bz_stream{};
                init_ = false;
            } else if (rc != BZ_OK) {
                done_ = Error::New("bzip2: corrupt input (" + std::to_string(rc) + ")");
                return {n, n ? Error{} : done_};
            }
            if (n > 0) return {n, {}};
        }
    }

private:
    inputBuffer in_;
    bz_stream bs_{};
    bool init_ = false;
    bool started_ = false;
    Error done_;
};

}  // namespace

io::ReadResult countUpReader::Read(std::span<uint8_t> p) {
    io::ReadResult r = reader_->Read(p);
    // Bytes that arrive together with an error count too. Relaxed order is enough because no other
    // data depends on the counter.
    bytesRead_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    return r;
}

Error errTruncatedInput(Error cause) {
    return s3Error("TruncatedInput",
                   "Object decompression failed. Check that the object is properly compressed using the format "
                   "specified in the request.",
                   400, std::move(cause));
}

Result<std::unique_ptr<progressReader>> progressReader::New(std::unique_ptr<io::ReadCloser>& rc,
                                                            std::string_view compressionType) {
    std::unique_ptr<progressReader> pr(new progressReader());
    pr->scannedReader_ = std::make_unique<countUpReader>(*rc);
    // Without compression this stays the scanned counter itself, so both counts cover the same
    // bytes.
    io::Reader* decompressed = pr->scannedReader_.get();
    if (compressionType == "gzip") {
        auto gz = std::make_unique<gzipReader>(*pr->scannedReader_);
        // `rc` has not been moved at this point, so the caller still owns the stream and can close
        // it.
        if (Error err = gz->Start()) return errTruncatedInput(err);
        pr->decompressor_ = std::move(gz);
        decompressed = pr->decompressor_.get();
    } else if (compressionType == "bzip2") {
        pr->decompressor_ = std::make_unique<bzip2Reader>(*pr->scannedReader_);
        decompressed = pr->decompressor_.get();
    }
    pr->processedReader_ = std::make_unique<countUpReader>(*decompressed);
    // Moving the pointer leaves the stream at its address, so the reference held by scannedReader_
    // stays valid.
    pr->rc_ = std::move(rc);
    return pr;
}

Error progressReader::Close() {
    // The counters are left alone, so Stats still works after Close.
    return rc_ ? rc_->Close() : Error{};
}

}  // namespace vorex::s3select
