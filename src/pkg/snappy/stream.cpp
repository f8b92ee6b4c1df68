/*
 * Implements both ends of the framed stream on top of raw Snappy. Writer collects input in ibuf_
 * until a block is full, and writeChunk builds one chunk in obuf_ and sends it with a single
 * Write, the stream identifier in front of the first. Reader::Read hands out what is left in
 * decoded_ and calls fill for the next data chunk when that is used up. In both classes err_ keeps
 * the first failure, so work does not resume after a gap in the stream.
 */
#include "pkg/snappy/stream.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "pkg/snappy/crc32c.h"

namespace vorex::snappy {

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkStreamID = 0xff;
// The complete identifier chunk: type 0xff, the length 6 in three little-endian bytes, and the
// six-byte body.
constexpr uint8_t kStreamHeader[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr size_t kChecksumSize = 4;
constexpr size_t kChunkHeaderSize = 4;

// The largest chunk body a conforming writer produces: the checksum plus the
// worst-case compressed form of a full block. Anything larger is refused
// before it is allocated.
size_t maxChunkBody() {
    static const size_t n = kChecksumSize + ::snappy::MaxCompressedLength(kMaxBlockSize);
    return n;
}

void putUint32LE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getUint32LE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// ---- Writer -------------------------------------------------------------------

Writer::Writer(io::Writer& dst) : dst_(&dst) {
    ibuf_.reserve(kMaxBlockSize);
    // RawCompress does not check the space it writes to, so obuf_ must have room for the worst
    // case of a full block from the start.
    obuf_.resize(sizeof(kStreamHeader) + kChunkHeaderSize + maxChunkBody());
}

// The block must not exceed kMaxBlockSize, the size obuf_ was made for. Write and Flush also never
// pass an empty one.
Error Writer::writeChunk(std::span<const uint8_t> block) {
    size_t pos = 0;
    if (!wroteHeader_) {
        std::memcpy(obuf_.data(), kStreamHeader, sizeof(kStreamHeader));
        pos = sizeof(kStreamHeader);
    }
    uint8_t* hdr = obuf_.data() + pos;
    uint32_t crc = MaskedCRC32C(block);
    uint8_t* body = hdr + kChunkHeaderSize + kChecksumSize;
    size_t clen = 0;
    ::snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(),
                          reinterpret_cast<char*>(body), &clen);
    uint8_t type = kChunkCompressed;
    // Data that barely compresses is stored as it is: decoding it is cheaper.
    if (clen >= block.size() - block.size() / 8) {
        type = kChunkUncompressed;
        std::memcpy(body, block.data(), block.size());
        clen = block.size();
    }
    // The length covers the checksum and the data but not the four header bytes. A stored full
    // block gives 65540, written as 04 00 01.
    size_t chunkLen = kChecksumSize + clen;
    hdr[0] = type;
    hdr[1] = static_cast<uint8_t>(chunkLen);
    hdr[2] = static_cast<uint8_t>(chunkLen >> 8);
    hdr[3] = static_cast<uint8_t>(chunkLen >> 16);
    putUint32LE(hdr + kChunkHeaderSize, crc);
    size_t total = pos + kChunkHeaderSize + chunkLen;
    io::WriteResult r = dst_->Write(std::span<const uint8_t>(obuf_.data(), total));
    if (!r.err && r.n != total) r.err = io::ErrShortWrite;
    if (r.err) return r.err;
    // The identifier goes out with the first chunk, so a Writer that receives no data writes
    // nothing at all, even on Close.
    wroteHeader_ = true;
    return {};
}

io::WriteResult Writer::Write(std::span<const uint8_t> p) {
    if (err_) return {0, err_};
    if (closed_) return {0, io::ErrClosedPipe};
    size_t done = 0;
    // Top up a partial block first, then frame whole blocks straight from the
    // caller's bytes, and keep the tail.
    if (!ibuf_.empty()) {
        // With 60000 bytes buffered and 10000 arriving, 5536 complete the block and the other 4464
        // are buffered again at the end.
        size_t take = std::min(p.size(), kMaxBlockSize - ibuf_.size());
        ibuf_.insert(ibuf_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
        done = take;
        if (ibuf_.size() < kMaxBlockSize) return {done, {}};
        if (Error e = writeChunk(ibuf_)) {
            err_ = e;
            return {0, e};
        }
        ibuf_.clear();
    }
    while (p.size() - done >= kMaxBlockSize) {
        if (Error e = writeChunk(p.subspan(done, kMaxBlockSize))) {
            err_ = e;
            return {done, e};
        }
        done += kMaxBlockSize;
    }
    // Fewer than kMaxBlockSize bytes remain and ibuf_ is empty or was just cleared, so a full
    // block never waits here and the reserved capacity is enough.
    ibuf_.insert(ibuf_.end(), p.begin() + static_cast<std::ptrdiff_t>(done), p.end());
    return {p.size(), {}};
}

Error Writer::Flush() {
    if (err_) return err_;
    if (closed_) return {};
    if (ibuf_.empty()) return {};
    if (Error e = writeChunk(ibuf_)) {
        err_ = e;
        return e;
    }
    ibuf_.clear();
    return {};
}

Error Writer::Close() {
    Error e = Flush();
    closed_ = true;
    return e;
}

// ---- Reader -------------------------------------------------------------------

Reader::Reader(io::Reader& src) : src_(&src) {}

// Relies on owned_ being declared before src_: members are initialized in declaration order, and
// src_ takes its pointer from owned_.
Reader::Reader(std::unique_ptr<io::Reader> src) : owned_(std::move(src)), src_(owned_.get()) {}

Result<size_t> Reader::fill(std::span<uint8_t> direct) {
    uint8_t hdr[kChunkHeaderSize];
    bool isDirect = false;
    size_t lastLen = 0;
    // Where a block of n bytes is decoded: the caller's buffer when it fits,
    // which saves a copy of every byte.
    auto target = [&](size_t n) -> uint8_t* {
        // An empty block is never direct, because a returned count of 0 tells Read to look in
        // decoded_.
        isDirect = n > 0 && n <= direct.size();
        if (isDirect) return direct.data();
        if (decoded_.size() < n) decoded_.resize(kMaxBlockSize);
        return decoded_.data();
    };
    auto check = [&](const uint8_t* out, size_t n) -> Error {
        // The checksum is compared after decoding. On a mismatch off_ and len_ stay untouched, and
        // although a direct buffer already holds the bad bytes, Read reports a count of 0.
        if (MaskedCRC32C(std::span<const uint8_t>(out, n)) != want_) return ErrCorrupt;
        lastLen = n;
        if (!isDirect) {
            off_ = 0;
            len_ = n;
        }
        return {};
    };
    for (;;) {
        io::ReadResult r = io::ReadFull(*src_, hdr);
        // ErrEOF is a regular end only here, between chunks; inside a chunk body it becomes
        // ErrCorrupt.
        if (r.err)
            return r.err == io::ErrEOF ? io::ErrEOF : (r.err == io::ErrUnexpectedEOF ? ErrCorrupt : r.err);
        uint8_t type = hdr[0];
        size_t chunkLen = size_t(hdr[1]) | size_t(hdr[2]) << 8 | size_t(hdr[3]) << 16;
        // The flag stays set after the first identifier, so identifiers of appended streams are
        // simply checked and passed over.
        if (type != kChunkStreamID && !readHeader_) return ErrCorrupt;
        if (type == kChunkCompressed || type == kChunkUncompressed) {
            if (chunkLen < kChecksumSize || chunkLen > maxChunkBody()) return ErrCorrupt;
        } else if (type >= 0x02 && type <= 0x7f) {
            return ErrUnsupported;
        }
        buf_.resize(chunkLen);
        r = io::ReadFull(*src_, buf_);
        if (r.err) return (r.err == io::ErrEOF || r.err == io::ErrUnexpectedEOF) ? ErrCorrupt : r.err;

        if (type == kChunkStreamID) {
            // The length is compared first, so memcmp never reads past the end of buf_.
            if (chunkLen != sizeof(kStreamHeader) - kChunkHeaderSize ||
                std::memcmp(buf_.data(), kStreamHeader + kChunkHeaderSize, chunkLen) != 0) {
                return ErrCorrupt;
            }
            readHeader_ = true;
            continue;
        }
        if (type != kChunkCompressed && type != kChunkUncompressed) continue;  // padding, skippable

        want_ = getUint32LE(buf_.data());
        const uint8_t* data = buf_.data() + kChecksumSize;
        size_t dataLen = chunkLen - kChecksumSize;
        if (type == kChunkCompressed) {
            size_t n = 0;
            // The length comes from the chunk itself, so it is limited before target provides the
            // space: RawUncompress writes that many bytes.
            if (!::snappy::GetUncompressedLength(reinterpret_cast<const char*>(data), dataLen, &n) ||
                n > kMaxBlockSize) {
                return ErrCorrupt;
            }
            uint8_t* out = target(n);
            if (!::snappy::RawUncompress(reinterpret_cast<const char*>(data), dataLen,
                                         reinterpret_cast<char*>(out))) {
                return ErrCorrupt;
            }
            if (Error e = check(out, n)) return e;
        } else {
            if (dataLen > kMaxBlockSize) return ErrCorrupt;
            uint8_t* out = target(dataLen);
            std::memcpy(out, data, dataLen);
            if (Error e = check(out, dataLen)) return e;
        }
        if (isDirect) return lastLen;
        // A chunk that decodes to nothing continues the loop; returning would make Read report 0
        // bytes without an error.
        if (len_ > 0) return size_t{0};
    }
}

io::ReadResult Reader::Read(std::span<uint8_t> p) {
    if (p.empty()) return {0, err_};
    // fill may overwrite decoded_, so it runs only when every byte there has been handed out.
    // Reading a 65536-byte block with a 1000-byte buffer takes 66 calls, the last giving 536
    // bytes.
    if (off_ == len_) {
        if (err_) return {0, err_};
        off_ = len_ = 0;
        Result<size_t> r = fill(p);
        if (!r.ok()) {
            off_ = len_ = 0;
            err_ = r.err();
            return {0, err_};
        }
        if (*r > 0) return {*r, {}};
    }
    size_t n = std::min(p.size(), len_ - off_);
    std::memcpy(p.data(), decoded_.data() + off_, n);
    off_ += n;
    return {n, {}};
}

}  // namespace vorex::snappy
