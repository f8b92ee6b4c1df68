// The opening writers: sealed bytes in any cut, plaintext written to the destination
// one payload at a time.
#include "strela/internal.h"

namespace vorex::strela {

vorex::Error flush(io::Writer& dst, std::span<const uint8_t> p) {
    auto r = dst.Write(p);
    if (r.err) return r.err;
    if (r.n < p.size()) return io::ErrShortWrite;
    return {};
}

vorex::Error closeIfCloser(io::Writer& w) {
    if (auto* c = dynamic_cast<io::Closer*>(&w)) return c->Close();
    return {};
}

namespace {

// A writer that has failed keeps failing with the same error, so that neither a later
// Write nor Close can pass a damaged stream off as a good one.
template <class Impl>
class stickyWriter : public DecWriteCloser {
public:
    explicit stickyWriter(io::Writer& dst) : dst_(&dst), buffer_(newPackageBuffer()) {}

    io::WriteResult Write(std::span<const uint8_t> p) final {
        if (failed_) return {0, failed_};
        // Recorded before the version-specific write, so that finish can tell an empty stream from
        // one that lacks its final package.
        if (!p.empty()) sawBytes_ = true;
        auto r = static_cast<Impl*>(this)->write(p);
        if (r.err) failed_ = r.err;
        return r;
    }

    vorex::Error Close() final {
        if (failed_) return failed_;
        if (auto err = static_cast<Impl*>(this)->finish()) {
            failed_ = err;
            return err;
        }
        // Reached only when finish succeeds; a failed stream returns earlier and leaves the
        // destination unclosed.
        return closeIfCloser(*dst_);
    }

    void RequireFinal() final { requireFinal_ = true; }

protected:
    // Opens one whole package into the payload area of the buffer and writes its plaintext.
    template <class Opener>
    vorex::Error openAndFlush(Opener& o, std::span<const uint8_t> pkg) {
        // A package held in buffer_ is opened in place, while one in the caller's span is left
        // unmodified. Plaintext goes to dst_ only after Open has accepted the package. `pkg` must
        // be longer than 32 bytes, or the size below would wrap; a 40-byte package writes 8 bytes.
        uint8_t* payload = buffer_.get() + headerSize;
        if (auto err = o.Open(payload, pkg)) return err;
        return flush(*dst_, {payload, pkg.size() - headerSize - tagSize});
    }
    // Appends sealed bytes to the incomplete package in the buffer.
    void hold(std::span<const uint8_t> p) {
        // Callers must keep offset_ plus p.size() within maxPackageSize.
        std::memcpy(buffer_.get() + offset_, p.data(), p.size());
        offset_ += p.size();
    }

    io::Writer* const dst_;
    const std::unique_ptr<uint8_t[]> buffer_;
    size_t offset_ = 0;  // sealed bytes of an incomplete package held in the buffer
    bool requireFinal_ = false;
    bool sawBytes_ = false;

private:
    vorex::Error failed_;
};

// Version 1.0 packages may have any payload length, so the end of each is found from its header.
// Complete packages inside the caller's span bypass the buffer; only a package split between
// writes is gathered there.
class decWriterV10 final : public stickyWriter<decWriterV10> {
public:
    decWriterV10(authDecV10 opener, io::Writer& dst) : stickyWriter(dst), opener_(std::move(opener)) {}

    io::WriteResult write(std::span<const uint8_t> p) {
        uint8_t* buf = buffer_.get();
        size_t n = 0;
        if (offset_ > 0 && offset_ < headerSize) {
            const size_t need = headerSize - offset_;
            if (p.size() < need) {
                hold(p);
                return {p.size(), {}};
            }
            hold(p.first(need));
            n = need;
        }
        // Also entered right after the header was completed above, since hold moved offset_ to 16.
        // For a 40-byte package cut after 10 bytes, 6 bytes finish the header, Length() gives 40,
        // and the next 24 complete the package.
        if (offset_ >= headerSize) {
            const size_t pkgLen = packageV10{buf}.Length();
            const size_t need = pkgLen - offset_;
            if (p.size() - n < need) {
                hold(p.subspan(n));
                return {p.size(), {}};
            }
            hold(p.subspan(n, need));
            if (auto err = openAndFlush(opener_, {buf, pkgLen})) return {n, err};
            n += need;
            offset_ = 0;
        }
        // The length field lies inside the header, so it is read only when more than 16 bytes
        // remain; a smaller rest is held.
        while (p.size() - n > headerSize) {
            const size_t pkgLen = packageV10{const_cast<uint8_t*>(p.data() + n)}.Length();
            if (p.size() - n < pkgLen) break;
            if (auto err = openAndFlush(opener_, p.subspan(n, pkgLen))) return {n, err};
            n += pkgLen;
        }
        hold(p.subspan(n));
        return {p.size(), {}};
    }

    vorex::Error finish() {
        if (offset_ == 0) return {};
        uint8_t* buf = buffer_.get();
        // The order of the tests matters: with only a few bytes held, the length field in the
        // uninitialised buffer may not have been written yet.
        if (offset_ <= headerSize + tagSize || offset_ < packageV10{buf}.Length()) return errPayloadSize;
        if (auto err = openAndFlush(opener_, {buf, offset_})) return err;
        offset_ = 0;
        return {};
    }

private:
    authDecV10 opener_;
};

// Non-final packages have the full size, so boundaries come from counting maxPackageSize bytes,
// not from the header's length field. A shorter rest can only be the final package and is held
// until more bytes or finish arrive.
class decWriterV20 final : public stickyWriter<decWriterV20> {
public:
    decWriterV20(authDecV20 opener, io::Writer& dst) : stickyWriter(dst), opener_(std::move(opener)) {}

    io::WriteResult write(std::span<const uint8_t> p) {
        uint8_t* buf = buffer_.get();
        size_t n = 0;
        if (offset_ > 0) {
            const size_t need = maxPackageSize - offset_;
            if (p.size() < need) {
                hold(p);
                return {p.size(), {}};
            }
            hold(p.first(need));
            if (auto err = openAndFlush(opener_, {buf, maxPackageSize})) return {0, err};
            n = need;
            offset_ = 0;
        }
        while (p.size() - n >= maxPackageSize) {
            if (auto err = openAndFlush(opener_, p.subspan(n, maxPackageSize))) return {n, err};
            n += maxPackageSize;
        }
        if (p.size() > n) {
            // Nothing may follow the final package. This catches a short rest; a full-size one
            // goes to the opener in the loop above.
            if (opener_.finalized) return {n, errUnexpectedData};
            hold(p.subspan(n));
        }
        return {p.size(), {}};
    }

    vorex::Error finish() {
        if (offset_ > 0) {
            if (offset_ <= headerSize + tagSize) return errPayloadSize;
            if (auto err = openAndFlush(opener_, {buffer_.get(), offset_})) return err;
            offset_ = 0;
        }
        // A stream cut exactly between packages leaves nothing held, so only the missing final
        // flag reveals it. An empty stream passes, matching encReaderV20, which produces no
        // package for empty plaintext.
        if (requireFinal_ && sawBytes_ && !opener_.finalized) return errUnexpectedEOF;
        return {};
    }

private:
    authDecV20 opener_;
};

// Chooses the version from the first byte written. That byte is only inspected, so the inner
// writer still gets the complete span. An unsupported version or a failed construction is stored,
// and later non-empty writes and Close return it.
class decWriter final : public DecWriteCloser {
public:
    decWriter(const Config& config, io::Writer& dst) : config_(config), dst_(&dst) {}

    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (p.empty()) return {0, {}};
        if (failed_) return {0, failed_};
        if (!inner_) {
            Result<std::unique_ptr<DecWriteCloser>> built = errUnsupportedVersion;
            if (p[0] == Version10) built = newDecWriterV10(*dst_, config_);
            if (p[0] == Version20) built = newDecWriterV20(*dst_, config_);
            if (!built.ok()) {
                failed_ = built.err();
                return {0, failed_};
            }
            inner_ = std::move(*built);
            // RequireFinal may be called before the first bytes arrive, when there is no inner
            // writer to tell.
            if (requireFinal_) inner_->RequireFinal();
        }
        return inner_->Write(p);
    }

    vorex::Error Close() override {
        if (failed_) return failed_;
        if (inner_) return inner_->Close();
        // Nothing was written, so no version is known; this counts as an empty stream, even after
        // RequireFinal.
        return closeIfCloser(*dst_);
    }

    void RequireFinal() override {
        requireFinal_ = true;
        if (inner_) inner_->RequireFinal();
    }

private:
    const Config config_;
    io::Writer* const dst_;
    std::unique_ptr<DecWriteCloser> inner_;
    bool requireFinal_ = false;
    vorex::Error failed_;
};

}  // namespace

Result<std::unique_ptr<DecWriteCloser>> newDecWriterV10(io::Writer& dst, const Config& config) {
    auto o = authDecV10::New(config);
    if (!o.ok()) return o.err();
    return std::unique_ptr<DecWriteCloser>(new decWriterV10(std::move(*o), dst));
}

Result<std::unique_ptr<DecWriteCloser>> newDecWriterV20(io::Writer& dst, const Config& config) {
    auto o = authDecV20::New(config);
    if (!o.ok()) return o.err();
    return std::unique_ptr<DecWriteCloser>(new decWriterV20(std::move(*o), dst));
}

std::unique_ptr<DecWriteCloser> newDecWriter(io::Writer& dst, const Config& config) {
    return std::make_unique<decWriter>(config, dst);
}

}  // namespace vorex::strela
