// The per-stream sealers and openers of both package versions.
#include <openssl/crypto.h>

#include "strela/internal.h"

namespace vorex::strela {

namespace {

const vorex::Error errSealAfterFinal = vorex::Error::New("strela: cannot seal any package after final one");

// Little-endian: bytes 01 02 03 04 give 0x04030201. Each byte is widened first, because shifting a
// promoted int left by 24 could reach its sign bit.
uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Version 2.0 nonce: header bytes 4-15 with the sequence number mixed into the last four.
std::array<uint8_t, 12> nonceV20(const headerV20& h, uint32_t seq) {
    std::array<uint8_t, 12> n;
    std::memcpy(n.data(), h.Nonce().data(), n.size());
    // The random bytes stay the same for the whole stream, so the XOR is what gives each package
    // its own nonce. Sequence number 0 leaves the header bytes as they are.
    store32(n.data() + 8, load32(n.data() + 8) ^ seq);
    return n;
}

Result<std::shared_ptr<aead>> firstSuiteAEAD(const Config& c) {
    auto a = newAEAD(c.CipherSuites.at(0), c.Key);
    if (!a.ok()) return a.err();
    return std::shared_ptr<aead>(std::move(*a));
}

// The suite ID is the index into out. newAEAD refuses unknown IDs before the index is used, and
// suites not configured stay null, which Open reports as unsupported.
vorex::Error openerAEADs(const Config& c, std::array<std::shared_ptr<aead>, 2>& out) {
    for (uint8_t s : c.CipherSuites) {
        auto a = newAEAD(s, c.Key);
        if (!a.ok()) return a.err();
        out[s] = std::move(*a);
    }
    return {};
}

vorex::Error readRand(const Config& c, std::span<uint8_t> out) {
    auto r = io::ReadFull(*c.Rand, out);
    return r.err;
}

// A sealer of either version: the AEAD of the first suite, the stream's random bytes.
template <class Sealer>
Result<Sealer> newSealer(const Config& c) {
    auto a = firstSuiteAEAD(c);
    if (!a.ok()) return a.err();
    Sealer e;
    e.CipherID = c.CipherSuites[0];
    e.SeqNum = c.SequenceNumber;
    e.Cipher = std::move(*a);
    // Drawn once per stream; every package header of the stream repeats these bytes.
    if (auto err = readRand(c, e.RandVal)) return err;
    return e;
}

// Moves a sealer to its next sequence number; the one after 2^32-1 would repeat a nonce.
void advance(uint32_t& seq, bool& exhausted) {
    if (seq == UINT32_MAX) exhausted = true;
    seq++;
}

}  // namespace

uint32_t headerV10::SequenceNumber() const {
    return load32(b + 4);
}

void headerV10::SetSequenceNumber(uint32_t n) {
    store32(b + 4, n);
}

// The top bit of byte 4 is given up to the final flag, whatever the random byte holds: 0xC5 is
// written as 0x45 in ordinary packages and as 0xC5 in the final one.
void headerV20::SetRand(std::span<const uint8_t> r, bool final) {
    std::memcpy(b + 4, r.data(), std::min<size_t>(r.size(), 12));
    if (final) {
        b[4] |= 0x80;
    } else {
        b[4] &= 0x7F;
    }
}

// ---- version 1.0 --------------------------------------------------------------

Result<authEncV10> authEncV10::New(const Config& c) {
    return newSealer<authEncV10>(c);
}

// Writes header, ciphertext and tag in a row, so dst needs headerSize + payload.size() + tagSize
// bytes. The header must be complete before Cipher->Seal, which takes its nonce and associated
// data from it.
vorex::Error authEncV10::Seal(uint8_t* dst, std::span<const uint8_t> payload) {
    if (exhausted) return errSequenceExhausted;
    headerV10 h{dst};
    h.SetVersion();
    h.SetCipher(CipherID);
    h.SetLen(payload.size());
    h.SetSequenceNumber(SeqNum);
    h.SetRand(RandVal);
    if (auto err = Cipher->Seal(dst + headerSize, payload.data(), payload.size(), h.Nonce().data(), h.AddData(),
                                dst + headerSize + payload.size())) {
        return err;
    }
    // Reached only on success, so a failed seal does not use up a sequence number.
    advance(SeqNum, exhausted);
    return {};
}

Result<authDecV10> authDecV10::New(const Config& c) {
    authDecV10 d;
    if (auto err = openerAEADs(c, d.Ciphers)) return err;
    d.SeqNum = c.SequenceNumber;
    return d;
}

vorex::Error authDecV10::Open(uint8_t* dst, std::span<const uint8_t> package) {
    if (package.size() < headerSize) return errPayloadSize;
    // The header view takes a mutable pointer, but only its getters are called here.
    headerV10 h{const_cast<uint8_t*>(package.data())};
    if (h.Version() != Version10) return errUnsupportedVersion;
    // The range test must come first, as the ID then indexes a two-element array.
    if (h.Cipher() > CHACHA20_POLY1305 || !Ciphers[h.Cipher()]) return errUnsupportedCipher;
    const size_t n = h.Len();
    // The stated length must account for the package exactly, which keeps the ciphertext and tag
    // reads below inside it.
    if (package.size() != n + headerSize + tagSize) return errPayloadSize;
    // Packages must arrive in sealing order; a dropped, repeated or swapped one stops here, before
    // any decryption.
    if (h.SequenceNumber() != SeqNum) return errSequenceNumber;
    if (!Ciphers[h.Cipher()]->Open(dst, package.data() + headerSize, n, h.Nonce().data(), h.AddData(),
                                   package.data() + headerSize + n)) {
        return errAuthentication;
    }
    SeqNum++;
    return {};
}

// ---- version 2.0 --------------------------------------------------------------

Result<authEncV20> authEncV20::New(const Config& c) {
    return newSealer<authEncV20>(c);
}

vorex::Error authEncV20::seal(uint8_t* dst, std::span<const uint8_t> payload, bool final) {
    // The readers never do this; a caller that does has lost track of its stream.
    if (finalized) throw CriticalError(errSealAfterFinal);
    if (exhausted) return errSequenceExhausted;
    headerV20 h{dst};
    h.SetVersion();
    h.SetCipher(CipherID);
    h.SetLength(payload.size());
    h.SetRand(RandVal, final);
    // Must follow SetRand: the nonce is read from the header, so the final flag changes it too.
    const auto nonce = nonceV20(h, SeqNum);
    if (auto err = Cipher->Seal(dst + headerSize, payload.data(), payload.size(), nonce.data(), h.AddData(),
                                dst + headerSize + payload.size())) {
        return err;
    }
    // Set after sealing, so a final package that failed does not close the stream.
    finalized = final;
    advance(SeqNum, exhausted);
    return {};
}

Result<authDecV20> authDecV20::New(const Config& c) {
    authDecV20 d;
    if (auto err = openerAEADs(c, d.Ciphers)) return err;
    d.SeqNum = c.SequenceNumber;
    return d;
}

vorex::Error authDecV20::Open(uint8_t* dst, std::span<const uint8_t> package) {
    if (finalized) return errUnexpectedData;
    // The <= also refuses an empty payload, which version 1.0 allows.
    if (package.size() <= headerSize + tagSize) return errPayloadSize;
    // The first package's header becomes the reference for the stream's suite and random bytes.
    if (!haveRef) {
        std::memcpy(refHeader.data(), package.data(), headerSize);
        haveRef = true;
    }
    headerV20 h{const_cast<uint8_t*>(package.data())};
    if (h.Version() != Version20) return errUnsupportedVersion;
    if (h.Cipher() > CHACHA20_POLY1305 || !Ciphers[h.Cipher()] || h.Cipher() != refHeader[1]) {
        return errUnsupportedCipher;
    }
    const size_t n = h.Length();
    if (package.size() != n + headerSize + tagSize) return errPayloadSize;
    const bool final = h.IsFinal();
    // Only the final package may be short, so a truncated one cannot pass as an ordinary package.
    if (!final && n != maxPayloadSize) return errPayloadSize;
    // The reference carries the final bit only for the final package. It is marked on
    // the reference, and the opener closed, only once the package has been authenticated:
    // a forged final flag must not make a later end of the source look like a clean end.
    std::array<uint8_t, headerSize> ref = refHeader;
    if (final) ref[4] |= 0x80;
    // Compares the random bytes, final bit included. If the reference has 0x45 in byte 4, a final
    // package must have 0xC5 there.
    if (CRYPTO_memcmp(ref.data() + 4, package.data() + 4, 12) != 0) return errNonceMismatch;
    // No sequence number is compared here, unlike in version 1.0: it enters through the nonce, so
    // a package out of order fails authentication.
    const auto nonce = nonceV20(h, SeqNum);
    if (!Ciphers[h.Cipher()]->Open(dst, package.data() + headerSize, n, nonce.data(), h.AddData(),
                                   package.data() + headerSize + n)) {
        return errAuthentication;
    }
    if (final) {
        refHeader = ref;
        finalized = true;
    }
    SeqNum++;
    return {};
}

}  // namespace vorex::strela
