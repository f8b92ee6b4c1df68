// The entry points: configuration check, choice of the stream object, and the two
// copy functions.
#include "strela/internal.h"

namespace vorex::strela {

namespace {

// A stream object together with the source it owns; the object goes first.
class owningReader final : public io::Reader {
public:
    // inner must already have been built over *src. Moving the unique_ptr leaves the pointed-to
    // object where it is, so the reference held by inner stays valid.
    owningReader(std::unique_ptr<io::Reader> src, std::unique_ptr<io::Reader> inner)
        : src_(std::move(src)), inner_(std::move(inner)) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }

private:
    // Members are destroyed in reverse order of declaration, so inner_, which borrows *src_, goes
    // while the source is still alive. Swapping the two fields would leave it with a dangling
    // reference.
    std::unique_ptr<io::Reader> src_;
    std::unique_ptr<io::Reader> inner_;
};

class owningWriter final : public DecWriteCloser {
public:
    owningWriter(std::unique_ptr<io::Writer> dst, std::unique_ptr<DecWriteCloser> inner)
        : dst_(std::move(dst)), inner_(std::move(inner)) {}
    io::WriteResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
    vorex::Error Close() override { return inner_->Close(); }
    void RequireFinal() override { inner_->RequireFinal(); }

private:
    std::unique_ptr<io::Writer> dst_;
    std::unique_ptr<DecWriteCloser> inner_;
};

// Needs completed bounds, since a zero still stands for a default. With 0x10 to 0x10 it is true
// for Version10; with 0x10 to 0x20 it is false for both versions.
bool fixedTo(const Config& c, uint8_t version) {
    return c.MinVersion == version && c.MaxVersion == version;
}

}  // namespace

Result<std::unique_ptr<io::Reader>> EncryptReader(io::Reader& src, Config config) {
    if (auto err = setConfigDefaults(config)) return err;
    // Version 1.0 has no end marker, so a stream cut on a package boundary would go
    // unnoticed; it is read for stored data but never written.
    if (config.MaxVersion != Version20) return errUnsupportedVersion;
    return newEncReaderV20(src, config);
}

Result<std::unique_ptr<io::Reader>> DecryptReader(io::Reader& src, Config config) {
    if (auto err = setConfigDefaults(config)) return err;
    if (fixedTo(config, Version10)) return newDecReaderV10(src, config);
    if (fixedTo(config, Version20)) return newDecReaderV20(src, config);
    // The default bounds, 0x10 to 0x20, end up here. A caller who sets just MinVersion to 0x20
    // gets 0x20 to 0x20 and has returned above.
    return newDecReader(src, config);
}

Result<std::unique_ptr<DecWriteCloser>> DecryptWriter(io::Writer& dst, Config config) {
    if (auto err = setConfigDefaults(config)) return err;
    if (fixedTo(config, Version10)) return newDecWriterV10(dst, config);
    if (fixedTo(config, Version20)) return newDecWriterV20(dst, config);
    return newDecWriter(dst, config);
}

Result<std::unique_ptr<io::Reader>> EncryptReader(std::unique_ptr<io::Reader> src, Config config) {
    // The dereference picks the overload that borrows its source, so this is no recursion; it also
    // means src must not be null. If the call fails, src is still owned here and is destroyed on
    // return, not handed back.
    auto r = EncryptReader(*src, std::move(config));
    if (!r.ok()) return r.err();
    return std::unique_ptr<io::Reader>(new owningReader(std::move(src), std::move(*r)));
}

Result<std::unique_ptr<io::Reader>> DecryptReader(std::unique_ptr<io::Reader> src, Config config) {
    auto r = DecryptReader(*src, std::move(config));
    if (!r.ok()) return r.err();
    return std::unique_ptr<io::Reader>(new owningReader(std::move(src), std::move(*r)));
}

Result<std::unique_ptr<DecWriteCloser>> DecryptWriter(std::unique_ptr<io::Writer> dst, Config config) {
    auto w = DecryptWriter(*dst, std::move(config));
    if (!w.ok()) return w.err();
    return std::unique_ptr<DecWriteCloser>(new owningWriter(std::move(dst), std::move(*w)));
}

io::CopyResult Encrypt(io::Writer& dst, io::Reader& src, Config config) {
    auto r = EncryptReader(src, std::move(config));
    if (!r.ok()) return {0, r.err()};
    auto buf = newPackageBuffer();
    // The span holds one full sealed package, 16 + 65536 + 16 = 65568 bytes, so newPackageBuffer
    // must supply at least that many.
    return io::CopyBuffer(dst, **r, {buf.get(), maxPackageSize});
}

io::CopyResult Decrypt(io::Writer& dst, io::Reader& src, Config config) {
    auto r = DecryptReader(src, std::move(config));
    if (!r.ok()) return {0, r.err()};
    auto buf = newPackageBuffer();
    // Plaintext comes out here, so the span stops at one payload, 65536 bytes.
    return io::CopyBuffer(dst, **r, {buf.get(), maxPayloadSize});
}

}  // namespace vorex::strela
