// The sealing readers: plaintext in, sealed packages out, straight into the caller's
// buffer whenever a whole package fits there.
#include "strela/internal.h"

namespace vorex::strela {

namespace {

// Hands out the rest of the package held in `buf` (offset = bytes already handed out).
// Returns the bytes copied into `p`; `offset` is 0 again once the package is all out.
size_t handOut(const uint8_t* pkg, size_t pkgLen, size_t& offset, std::span<uint8_t> p) {
    const size_t k = std::min(p.size(), pkgLen - offset);
    std::memcpy(p.data(), pkg + offset, k);
    offset += k;
    // Offset 0 doubles as "nothing held", which is how the readers know that the buffer may be
    // refilled.
    if (offset == pkgLen) offset = 0;
    return k;
}

// Seals packages until the source ends, without marking the last one. With 100-byte payloads a
// package is 132 bytes: a 300-byte `p` gets two sealed in place, then 36 bytes of a third from the
// buffer, and the other 96 wait for the next call.
class encReaderV10 final : public stickyReader<encReaderV10> {
public:
    encReaderV10(authEncV10 sealer, io::Reader& src, size_t payloadSize)
        : sealer_(std::move(sealer)), src_(&src), buffer_(newPackageBuffer()), payloadSize_(payloadSize) {}

    io::ReadResult read(std::span<uint8_t> p) {
        size_t n = 0;
        uint8_t* buf = buffer_.get();
        if (offset_ > 0) {
            n = handOut(buf, packageV10{buf}.Length(), offset_, p);
            if (offset_ > 0) return {n, {}};
        }
        while (p.size() - n >= payloadSize_ + headerSize + tagSize) {
            uint8_t* pkg = p.data() + n;
            auto r = io::ReadFull(*src_, {pkg + headerSize, payloadSize_});
            // ErrUnexpectedEOF means a short last payload, which is still sealed. The next
            // ReadFull then meets ErrEOF, which is returned with the n bytes already produced.
            if (r.err && r.err != io::ErrUnexpectedEOF) return {n, r.err};
            if (auto err = sealer_.Seal(pkg, {pkg + headerSize, r.n})) return {n, err};
            n += r.n + headerSize + tagSize;
        }
        if (p.size() > n) {
            auto r = io::ReadFull(*src_, {buf + headerSize, payloadSize_});
            if (r.err && r.err != io::ErrUnexpectedEOF) return {n, r.err};
            if (auto err = sealer_.Seal(buf, {buf + headerSize, r.n})) return {n, err};
            n += handOut(buf, r.n + headerSize + tagSize, offset_, p.subspan(n));
        }
        return {n, {}};
    }

private:
    authEncV10 sealer_;
    io::Reader* const src_;
    const std::unique_ptr<uint8_t[]> buffer_;
    size_t offset_ = 0;
    const size_t payloadSize_;
};

// The final package must be marked when it is sealed, so this reader stays one plaintext byte
// ahead: if maxPayloadSize more bytes follow lastByte_, the package is not final. A plaintext of
// 65536 bytes gives one final package; 65537 bytes give a full package and a final one of 1 byte.
class encReaderV20 final : public stickyReader<encReaderV20> {
public:
    encReaderV20(authEncV20 sealer, io::Reader& src)
        : sealer_(std::move(sealer)), src_(&src), buffer_(newPackageBuffer()) {}

    io::ReadResult read(std::span<uint8_t> p) {
        uint8_t* buf = buffer_.get();
        if (firstRead_) {
            auto r = io::ReadFull(*src_, {buf + headerSize, 1});
            if (r.err == io::ErrEOF) {
                // An empty plaintext is an empty stream.
                firstRead_ = false;
                // Makes later reads stop at the finalized check below without sealing anything.
                sealer_.finalized = true;
                return {0, io::ErrEOF};
            }
            if (r.err) return {0, r.err};
            firstRead_ = false;
            lastByte_ = buf[headerSize];
        }
        size_t n = 0;
        if (offset_ > 0) {
            n = handOut(buf, packageV20{buf}.Length(), offset_, p);
            if (offset_ > 0) return {n, {}};
        }
        // Sealing after the final package throws CriticalError, so the stream has to end here once
        // its last bytes are out.
        if (sealer_.finalized) return {n, io::ErrEOF};
        while (p.size() - n >= maxPackageSize) {
            buf[headerSize] = lastByte_;
            // The buffer is free here because offset_ is 0. This read may run one byte past the
            // payload, into the room for the tag, so it still fits the package buffer.
            auto r = io::ReadFull(*src_, {buf + headerSize + 1, maxPayloadSize});
            if (!r.err) {
                lastByte_ = buf[headerSize + maxPayloadSize];
                if (auto err = sealer_.Seal(p.data() + n, {buf + headerSize, maxPayloadSize})) return {n, err};
                n += maxPackageSize;
                continue;
            }
            if (r.err != io::ErrEOF && r.err != io::ErrUnexpectedEOF) return {n, r.err};
            // r.n is 0 when the byte kept back is the only one left; the final package then
            // carries just that byte.
            if (auto err = sealer_.SealFinal(p.data() + n, {buf + headerSize, 1 + r.n})) return {n, err};
            return {n + 1 + r.n + headerSize + tagSize, io::ErrEOF};
        }
        if (p.size() > n) {
            buf[headerSize] = lastByte_;
            auto r = io::ReadFull(*src_, {buf + headerSize + 1, maxPayloadSize});
            if (!r.err) {
                // Kept before sealing in place: the tag goes over it.
                lastByte_ = buf[headerSize + maxPayloadSize];
                if (auto err = sealer_.Seal(buf, {buf + headerSize, maxPayloadSize})) return {n, err};
                // `p` has room for less than a whole package here, so this fills `p` and leaves
                // offset_ above 0 for the next call.
                n += handOut(buf, maxPackageSize, offset_, p.subspan(n));
                return {n, {}};
            }
            if (r.err != io::ErrEOF && r.err != io::ErrUnexpectedEOF) return {n, r.err};
            if (auto err = sealer_.SealFinal(buf, {buf + headerSize, 1 + r.n})) return {n, err};
            n += handOut(buf, 1 + r.n + headerSize + tagSize, offset_, p.subspan(n));
            // If the final package did not fit, a later call reports the end once handOut has
            // emptied the buffer.
            if (offset_ == 0) return {n, io::ErrEOF};
        }
        return {n, {}};
    }

private:
    authEncV20 sealer_;
    io::Reader* const src_;
    const std::unique_ptr<uint8_t[]> buffer_;
    size_t offset_ = 0;
    uint8_t lastByte_ = 0;
    bool firstRead_ = true;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> newEncReaderV10(io::Reader& src, const Config& config) {
    auto s = authEncV10::New(config);
    if (!s.ok()) return s.err();
    // PayloadSize must already be completed: the header stores the length minus one, so it cannot
    // express a payload of 0.
    return std::unique_ptr<io::Reader>(new encReaderV10(std::move(*s), src, config.PayloadSize));
}

Result<std::unique_ptr<io::Reader>> newEncReaderV20(io::Reader& src, const Config& config) {
    auto s = authEncV20::New(config);
    if (!s.ok()) return s.err();
    // PayloadSize is not passed on, because the version 2.0 opening side relies on non-final
    // packages being full.
    return std::unique_ptr<io::Reader>(new encReaderV20(std::move(*s), src));
}

}  // namespace vorex::strela
