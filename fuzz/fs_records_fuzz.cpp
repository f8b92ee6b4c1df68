// The FS backend's records as they come off the drive: fs.json (any bytes
// must read leniently, never fail or crash) and format.json (a record or an
// error). What the readers give must encode to a document that reads back to
// the same record. The quick reader of fs.json must agree with the lenient
// readers on every document it accepts, and accept every document written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "cmd/fs/fs_format.h"
#include "cmd/fs/fs_meta.h"

namespace {

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

vorex::fsMetaV1 parse(std::span<const uint8_t> in) {
    vorex::fsMetaV1 m;
    m.Version = vorex::parseFSVersion(in);
    m.Meta = vorex::parseFSMetaMap(in);
    m.Parts = vorex::parseFSPartsArray(in);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);

    vorex::fsMetaV1 m = parse(in);
    (void)m.IsValid();
    if (auto q = vorex::decodeFSMetaQuick(in)) {
        if (q->Version != m.Version || q->Meta != m.Meta || q->Parts != m.Parts) std::abort();
    }
    (void)vorex::decodeFSChecksumInfo(in);
    // Invalid UTF-8 is replaced on the first encoding; from then on the
    // record goes round unchanged.
    const std::string first = m.Encode();
    vorex::fsMetaV1 again = parse(bytes(first));
    auto quick = vorex::decodeFSMetaQuick(bytes(first));
    if (!quick || quick->Version != again.Version || quick->Meta != again.Meta || quick->Parts != again.Parts) {
        std::abort();
    }
    if (again.Version != m.Version || again.Parts != m.Parts || again.Meta.size() != m.Meta.size()) std::abort();
    if (again.Encode() != first) std::abort();
    vorex::FileStat fi;
    (void)again.ToObjectInfo("bucket", "object", &fi);

    auto f = vorex::decodeFormatFSV1(in);
    if (!f.ok()) return 0;
    const std::string enc = vorex::encodeFormatFSV1(*f);
    auto back = vorex::decodeFormatFSV1(bytes(enc));
    if (!back.ok() || vorex::encodeFormatFSV1(*back) != enc) std::abort();
    return 0;
}
