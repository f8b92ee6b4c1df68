// The opening readers: sealed packages in, plaintext out, opened straight into the
// caller's buffer whenever a largest payload fits there.
#include <type_traits>

#include "strela/internal.h"

namespace vorex::strela {

namespace {

// Hands out the rest of the opened payload at buf+16 (offset = bytes already handed out).
size_t handOutPayload(const uint8_t* buf, size_t payloadLen, size_t& offset, std::span<uint8_t> p) {
    const size_t k = std::min(p.size(), payloadLen - offset);
    std::memcpy(p.data(), buf + headerSize + offset, k);
    offset += k;
    if (offset == payloadLen) offset = 0;
    return k;
}

// One opening reader for both versions; they differ only in how a package is cut
// from the source.
template <class Opener>
class openingReader final : public stickyReader<openingReader<Opener>> {
public:
    openingReader(Opener opener, io::Reader& src)
        : opener_(std::move(opener)), src_(&src), buffer_(newPackageBuffer()) {}

    io::ReadResult read(std::span<uint8_t> p) {
        uint8_t* buf = buffer_.get();
        size_t n = 0;
        if (offset_ > 0) {
            n = handOutPayload(buf, headerCommon{buf}.payloadLength(), offset_, p);
            if (offset_ > 0) return {n, {}};
        }
        while (p.size() - n >= maxPayloadSize) {
            auto r = readPackage();
            if (r.err) return {n, r.err};
            if (auto err = opener_.Open(p.data() + n, {buf, r.n})) return {n, err};
            n += r.n - headerSize - tagSize;
        }
        if (p.size() > n) {
            auto r = readPackage();
            if (r.err) return {n, r.err};
            if (auto err = opener_.Open(buf + headerSize, {buf, r.n})) return {n, err};
            n += handOutPayload(buf, r.n - headerSize - tagSize, offset_, p.subspan(n));
        }
        return {n, {}};
    }

private:
    // One whole package into the buffer; the count is its length.
    io::ReadResult readPackage() {
        uint8_t* buf = buffer_.get();
        if constexpr (std::is_same_v<Opener, authDecV10>) {
            auto h = io::ReadFull(*src_, {buf, headerSize});
            if (h.err == io::ErrEOF) return {0, io::ErrEOF};
            if (h.err == io::ErrUnexpectedEOF) return {0, errPayloadSize};
            if (h.err) return {0, h.err};
            const size_t rest = headerV10{buf}.Len() + tagSize;
            auto b = io::ReadFull(*src_, {buf + headerSize, rest});
            if (b.err == io::ErrEOF || b.err == io::ErrUnexpectedEOF) return {0, errPayloadSize};
            if (b.err) return {0, b.err};
            return {headerSize + rest, {}};
        } else {
            // Non-final packages are always full, so a read of one largest package takes
            // exactly one package; a short read can only be a correct final package, and
            // the opener catches anything else.
            auto r = io::ReadFull(*src_, {buf, maxPackageSize});
            if (r.err == io::ErrEOF) return {0, opener_.finalized ? io::ErrEOF : errUnexpectedEOF};
            if (r.err && r.err != io::ErrUnexpectedEOF) return {0, r.err};
            return {r.n, {}};
        }
    }

    Opener opener_;
    io::Reader* const src_;
    const std::unique_ptr<uint8_t[]> buffer_;
    size_t offset_ = 0;  // plaintext bytes of the buffered package already handed out
};

using decReaderV10 = openingReader<authDecV10>;
using decReaderV20 = openingReader<authDecV20>;

// The source with one byte put back in front of it.
class unreadByte final : public io::Reader {
public:
    unreadByte(uint8_t b, io::Reader& src) : b_(b), src_(&src) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (!pending_ || p.empty()) return src_->Read(p);
        pending_ = false;
        p[0] = b_;
        auto r = src_->Read(p.subspan(1));
        return {r.n + 1, r.err};
    }

private:
    const uint8_t b_;
    bool pending_ = true;
    io::Reader* const src_;
};

class decReader final : public io::Reader {
public:
    decReader(const Config& config, io::Reader& src) : config_(config), src_(&src) {}

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (p.empty()) return {0, {}};
        if (failed_) return {0, failed_};
        if (!inner_) {
            uint8_t b = 0;
            auto r = src_->Read({&b, 1});
            if (r.n == 0) return {0, r.err};
            prefixed_ = std::make_unique<unreadByte>(b, *src_);
            Result<std::unique_ptr<io::Reader>> built = errUnsupportedVersion;
            if (b == Version10) built = newDecReaderV10(*prefixed_, config_);
            if (b == Version20) built = newDecReaderV20(*prefixed_, config_);
            if (!built.ok()) {
                failed_ = built.err();
                return {0, failed_};
            }
            // An error that came with the first byte is met again by the inner reader.
            inner_ = std::move(*built);
        }
        return inner_->Read(p);
    }

private:
    const Config config_;
    io::Reader* const src_;
    std::unique_ptr<io::Reader> prefixed_;
    std::unique_ptr<io::Reader> inner_;
    vorex::Error failed_;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> newDecReaderV10(io::Reader& src, const Config& config) {
    auto o = authDecV10::New(config);
    if (!o.ok()) return o.err();
    return std::unique_ptr<io::Reader>(new decReaderV10(std::move(*o), src));
}

Result<std::unique_ptr<io::Reader>> newDecReaderV20(io::Reader& src, const Config& config) {
    auto o = authDecV20::New(config);
    if (!o.ok()) return o.err();
    return std::unique_ptr<io::Reader>(new decReaderV20(std::move(*o), src));
}

std::unique_ptr<io::Reader> newDecReader(io::Reader& src, const Config& config) {
    return std::make_unique<decReader>(config, src);
}

}  // namespace vorex::strela
