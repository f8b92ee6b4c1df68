// Encrypted objects whose recorded sizes, stored bytes and requested range
// come from outside (a drive's metadata and data can be damaged; the range is
// the client's). The input fixes a part layout and plaintext, which are
// sealed for real; then the recorded part sizes may be altered, the stored
// bytes cut or flipped, and a range is read through the range mapping and the
// decrypting reader. Nothing may crash, and an untouched object must read
// back exactly the plaintext slice of the range; a touched one must either
// fail or read back that same slice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes_reader.h"
#include "base/http/header.h"
#include "cmd/crypto/kms.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/sse/object_encryption.h"
#include "strela/strela.h"

namespace {

using namespace vorex;

struct input {
    const uint8_t* p;
    size_t n;
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4 && n > 0; i++, p++, n--) v = (v << 8) | *p;
        return v;
    }
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
};

const crypto::Metadata& sealedMetadata(crypto::ObjectKey& key) {
    static crypto::ObjectKey k;
    static const crypto::Metadata m = [] {
        crypto::KMSSettings s;
        std::array<uint8_t, 32> master;
        master.fill(0x11);
        s.Service = crypto::newMasterKeyKMS(master);
        s.KeyID = "fuzz";
        crypto::setServerKMSSettings(std::move(s));
        crypto::Metadata out;
        auto got = newEncryptMetadata(nullptr, "bucket", "object", out, true);
        if (!got.ok()) std::abort();
        k = *got;
        return out;
    }();
    key = k;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input in{data, size};
    crypto::ObjectKey key;
    const crypto::Metadata& meta = sealedMetadata(key);

    const int parts = in.u8() % 5;  // 0: one stream
    std::vector<size_t> plainSizes;
    for (int i = 0; i < (parts == 0 ? 1 : parts); i++) plainSizes.push_back(in.u32() % 200000);
    const uint8_t mutation = in.u8();
    const uint32_t mutateAt = in.u32();
    HTTPRangeSpec rs;
    rs.IsSuffixLength = in.u8() % 4 == 0;
    rs.Start = rs.IsSuffixLength ? -int64_t(in.u32() % 500000) : int64_t(in.u32() % 500000);
    rs.End = rs.IsSuffixLength ? -1 : int64_t(in.u32() % 500000) - 1;
    // Only what the range parser can produce: first <= last, no empty suffix.
    if (rs.IsSuffixLength && rs.Start == 0) rs.Start = -1;
    if (!rs.IsSuffixLength && rs.End >= 0 && rs.End < rs.Start) std::swap(rs.Start, rs.End);
    const uint8_t fill = in.u8();

    ObjectInfo oi;
    oi.Bucket = "bucket";
    oi.Name = "object";
    oi.UserDefined = meta;
    oi.ETag = "etag-1";
    std::string plain;
    std::string stored;
    for (size_t i = 0; i < plainSizes.size(); i++) {
        std::string part(plainSizes[i], char(fill + i));
        plain += part;
        io::BytesReader src(io::AsBytes(part));
        std::unique_ptr<io::Reader> sealing;
        if (parts == 0) {
            strela::Config cfg;
            cfg.Key.assign(key.begin(), key.end());
            auto r = strela::EncryptReader(src, std::move(cfg));
            if (!r.ok()) std::abort();
            sealing = std::move(*r);
        } else {
            auto r = newPartEncryptReader(src, key, int(i) * 2 + 1);
            if (!r.ok()) std::abort();
            sealing = std::move(r->reader);
        }
        auto all = io::ReadAll(*sealing);
        if (!all.ok()) std::abort();
        if (parts != 0) {
            ObjectPartInfo p;
            p.Number = int(i) * 2 + 1;
            p.Size = int64_t(all->size());
            oi.Parts.push_back(p);
        }
        stored.append(all->begin(), all->end());
    }
    if (parts != 0) oi.UserDefined[std::string(crypto::MetaMultipart)] = "";
    oi.Size = int64_t(stored.size());

    bool touched = false;
    switch (mutation % 4) {
        case 1:  // a flipped stored byte
            if (!stored.empty()) {
                stored[mutateAt % stored.size()] ^= char(1 + (mutation >> 2));
                touched = true;
            }
            break;
        case 2:  // stored bytes cut, recorded sizes kept
            if (!stored.empty()) {
                stored.resize(mutateAt % stored.size());
                touched = true;
            }
            break;
        case 3:  // a recorded size altered
            if (!oi.Parts.empty()) {
                oi.Parts[mutateAt % oi.Parts.size()].Size += int64_t(mutation >> 2) - 32;
            } else {
                oi.Size += int64_t(mutation >> 2) - 32;
            }
            touched = true;
            break;
        default:
            break;
    }

    DecryptedRange dr = GetDecryptedRange(oi, &rs);
    auto total = DecryptedSize(oi);
    if (dr.err || !total.ok()) {
        if (!touched && dr.err != errInvalidRange) std::abort();
        return 0;
    }
    auto length = GetLength(&rs, *total);
    if (!length.ok()) return 0;
    if (dr.encOff < 0 || dr.encLength < 0) std::abort();
    std::string_view window;
    if (size_t(dr.encOff) <= stored.size()) {
        window = std::string_view(stored).substr(size_t(dr.encOff), size_t(dr.encLength));
    }
    auto src = std::make_shared<io::BytesReader>(io::AsBytes(window));
    auto r = DecryptBlocksRequestR(src, http::Header{}, dr.seqNumber, dr.partStart, oi, false);
    if (!r.ok()) {
        if (!touched) std::abort();
        return 0;
    }
    if (io::CopyResult c = io::CopyN(io::Discard, **r, dr.skipLen); c.err) {
        if (!touched) std::abort();
        return 0;
    }
    std::string out(size_t(*length), '\0');
    io::ReadResult rr = io::ReadFull(**r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    if (rr.err) {
        if (!touched) std::abort();
        return 0;
    }
    // Whatever was altered, what reads back is the true plaintext or nothing.
    const OffsetLength ol = GetOffsetLength(&rs, *total);
    if (*total != int64_t(plain.size())) return 0;  // sizes changed but still valid: no oracle
    if (out != plain.substr(size_t(ol.offset), size_t(ol.length))) std::abort();
    return 0;
}
