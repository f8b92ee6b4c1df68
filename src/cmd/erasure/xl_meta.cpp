/*
 * Builds, edits, encodes and decodes the record kept for an erasure-coded object, and picks one
 * copy of it when enough drives agree. Decoding has two ways: a one-pass reader fills the record
 * straight from the bytes, and when it gives up, the same bytes are parsed into a tree whose
 * readers settle the result and word the error. A member added to the format therefore needs its
 * place in the encoder, in the tree readers and in the one-pass reader alike. The quorum choice
 * works on decoded records: it groups valid copies of one modification time by their part names,
 * then compares contents inside the largest group.
 */
#include "cmd/erasure/xl_meta.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_detail.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_json_scanner.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/build_info.h"

namespace vorex {

// ---- the record ------------------------------------------------------------------------

const std::string& xlMetaReleaseTag() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for callers.
    static const std::string tag(releaseTag);
    return tag;
}

// Keeps one checksum per part name: a part written again replaces its old entry in place instead
// of adding a second, which GetChecksumInfo, taking the first match, would never reach.
void ErasureInfo::AddChecksumInfo(ChecksumInfo ckSumInfo) {
    for (auto& c : Checksums) {
        if (c.Name == ckSumInfo.Name) {
            c = std::move(ckSumInfo);
            return;
        }
    }
    Checksums.push_back(std::move(ckSumInfo));
}

ChecksumInfo ErasureInfo::GetChecksumInfo(std::string_view partName) const {
    for (const auto& c : Checksums) {
        if (c.Name == partName) return c;
    }
    // An unknown part gives a default ChecksumInfo and no error; a caller that must tell the two
    // apart has to look at its fields.
    return {};
}

bool isXLMetaFormatValid(std::string_view version, std::string_view format) {
    return (version == xlMetaVersion || version == xlMetaVersion100) && format == xlMetaFormat;
}

// Parity may equal the data blocks but not exceed them, and neither may be zero: 8+8 and 12+4
// pass, 4+12 and 4+0 do not.
bool isXLMetaErasureInfoValid(int data, int parity) {
    return data >= parity && data != 0 && parity != 0;
}

bool xlMetaV1::IsValid() const {
    return isXLMetaFormatValid(Version, Format) && isXLMetaErasureInfoValid(Erasure.DataBlocks, Erasure.ParityBlocks);
}

// Stat, Meta and Parts keep their defaults for the caller to fill in. The block counts are stored
// unchecked, so a bad pair shows only when IsValid() is asked.
xlMetaV1 newXLMetaV1(const std::string& object, int dataBlocks, int parityBlocks) {
    xlMetaV1 m;
    m.Version = std::string(xlMetaVersion);
    m.Format = std::string(xlMetaFormat);
    m.Vorex.Release = xlMetaReleaseTag();
    m.Erasure.Algorithm = std::string(erasureAlgorithmVandermonde);
    m.Erasure.DataBlocks = dataBlocks;
    m.Erasure.ParityBlocks = parityBlocks;
    m.Erasure.BlockSize = erasureBlockSize;
    m.Erasure.Index = 0;
    // The order is computed from the object name and the total number of blocks, so 12+4 and 8+8
    // both ask for an order of 16.
    m.Erasure.Distribution = hashOrder(object, dataBlocks + parityBlocks);
    return m;
}

// Gives the position in the list, not the part number: among parts numbered 1, 3 and 5, number 3
// is at index 1. A number that is not there gives -1.
int objectPartIndex(const std::vector<ObjectPartInfo>& parts, int partNumber) {
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].Number == partNumber) return static_cast<int>(i);
    }
    return -1;
}

void xlMetaV1::AddObjectPart(int partNumber, std::string partName, std::string partETag, int64_t partSize,
                             int64_t actualSize) {
    ObjectPartInfo part{partNumber, std::move(partName), std::move(partETag), partSize, actualSize};
    // Replacing a part of the same number keeps the list in order, so only an added part needs the
    // sort below. With parts 1 and 3 present, adding 2 appends it and the sort moves it between
    // them. The order matters because ObjectToPartOffset takes the list as the sequence of the
    // object's bytes.
    for (auto& p : Parts) {
        if (p.Number == partNumber) {
            p = std::move(part);
            return;
        }
    }
    Parts.push_back(std::move(part));
    std::stable_sort(Parts.begin(), Parts.end(), byObjectPartNumber{});
}

Result<xlMetaV1::PartOffset> xlMetaV1::ObjectToPartOffset(const Context& ctx, int64_t offset) const {
    // Answered before the loop, so that offset 0 is valid for an object without parts or with only
    // empty ones, where the loop would end in the range error.
    if (offset == 0) return PartOffset{0, 0};
    int64_t partOffset = offset;
    for (size_t i = 0; i < Parts.size(); i++) {
        // Each part passed takes its size off the offset. With parts of 5, 5 and 3 bytes, offset 7
        // becomes 2 in the part at index 1, and offset 5 becomes 0 there, as the comparison is
        // strict. Offset 13, the total size, is past the last byte and falls through to the error.
        if (partOffset < Parts[i].Size) return PartOffset{static_cast<int>(i), partOffset};
        partOffset -= Parts[i].Size;
    }
    Error err = InvalidRange(0, 0, 0);
    logger::LogIf(ctx, err);
    return err;
}

ObjectInfo xlMetaV1::ToObjectInfo(const std::string& bucket, const std::string& object) {
    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = object;
    oi.IsDir = false;
    oi.Size = Stat.Size;
    oi.ModTime = Stat.ModTime;
    if (auto it = Meta.find("content-type"); it != Meta.end()) oi.ContentType = it->second;
    if (auto it = Meta.find("content-encoding"); it != Meta.end()) oi.ContentEncoding = it->second;
    oi.backendType = BackendType::Erasure;

    if (auto it = Meta.find("expires"); it != Meta.end()) {
        // Only the RFC 1123 form with the zone written GMT counts.
        const std::string& v = it->second;
        // The size test comes first, as the subtraction would wrap around on a shorter text. A
        // comma at index 3 means a three-letter weekday, as in "Mon, 02 Jan 2006 15:04:05 GMT";
        // "Monday, ..." has it at 6 and is ignored. A refused date leaves Expires unset and is no
        // error.
        if (v.size() > 4 && v.compare(v.size() - 4, 4, " GMT") == 0 && v.find(',') == 3) {
            if (auto t = ParseHTTPDate(v); t.ok()) oi.Expires = *t;
        }
    }

    // When a record carries both keys, "md5Sum" wins and "etag" is not looked at.
    if (auto it = Meta.find("md5Sum"); it != Meta.end()) {
        oi.ETag = it->second;
    } else if (auto e = Meta.find("etag"); e != Meta.end()) {
        oi.ETag = e->second;
    }

    // This changes the record itself, not only the result, which is why the method is not const.
    // It must come before UserDefined is built, or the default class would show up among the
    // user's metadata.
    if (auto it = Meta.find("x-amz-storage-class"); it != Meta.end() && it->second == "STANDARD") {
        Meta.erase(it);
    }
    oi.UserDefined = cleanMetadataKeys(Meta, {"md5Sum", "etag", "expires"});

    oi.Parts = Parts;
    // After the removal above, a class found here is another one than "STANDARD"; a record that
    // named the default and one that named none both report "STANDARD".
    if (auto it = Meta.find("x-amz-storage-class"); it != Meta.end()) {
        oi.StorageClass = it->second;
    } else {
        oi.StorageClass = "STANDARD";
    }
    return oi;
}

// ---- JSON ------------------------------------------------------------------------------

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson checksumToJSON(const ChecksumInfo& c) {
    ojson j = ojson::object();
    j["name"] = c.Name;
    j["algorithm"] = String(c.Algorithm);
    if (!c.Hash.empty()) j["hash"] = HexEncode(c.Hash);
    return j;
}

}  // namespace

std::string xlMetaV1MarshalJSON(const xlMetaV1& m) {
    // An ordered_json object keeps its members in the order they are added, so the order of the
    // assignments in this function is the order in the written text. Moving a line changes the
    // bytes of every new record.
    ojson j = ojson::object();
    j["version"] = m.Version;
    j["format"] = m.Format;
    ojson stat = ojson::object();
    stat["size"] = m.Stat.Size;
    stat["modTime"] = TimeJSONText(m.Stat.ModTime);
    j["stat"] = std::move(stat);

    ojson er = ojson::object();
    er["algorithm"] = m.Erasure.Algorithm;
    er["data"] = m.Erasure.DataBlocks;
    er["parity"] = m.Erasure.ParityBlocks;
    er["blockSize"] = m.Erasure.BlockSize;
    er["index"] = m.Erasure.Index;
    er["distribution"] = m.Erasure.Distribution;
    // Empty checksums, and empty metadata and parts further down, are left out rather than written
    // as empty containers; the readers leave a missing member at its default.
    if (!m.Erasure.Checksums.empty()) {
        ojson sums = ojson::array();
        for (const auto& c : m.Erasure.Checksums) sums.push_back(checksumToJSON(c));
        er["checksum"] = std::move(sums);
    }
    j["erasure"] = std::move(er);

    ojson server = ojson::object();
    server["release"] = m.Vorex.Release;
    j["vorex"] = std::move(server);

    if (!m.Meta.empty()) {
        // std::map iterates in byte order: the sorted keys of the format.
        ojson meta = ojson::object();
        for (const auto& [k, v] : m.Meta) meta[k] = v;
        j["meta"] = std::move(meta);
    }
    if (!m.Parts.empty()) {
        ojson parts = ojson::array();
        for (const auto& p : m.Parts) {
            ojson pj = ojson::object();
            pj["number"] = p.Number;
            pj["name"] = p.Name;
            pj["etag"] = p.ETag;
            pj["size"] = p.Size;
            pj["actualSize"] = p.ActualSize;
            parts.push_back(std::move(pj));
        }
        j["parts"] = std::move(parts);
    }
    return DumpJSON(j);
}

namespace {

Error typeError(std::string_view what, std::string_view want) {
    return Error::New("xl.json: " + std::string(what) + ": expected " + std::string(want));
}

// Each reader leaves `out` as it is for a JSON null, as the record's zero
// value stands for a member written as null.
Error readString(const json& j, std::string_view what, std::string& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return typeError(what, "a string");
    out = j.get_ref<const std::string&>();
    return {};
}

template <class Int>
Error readInt(const json& j, std::string_view what, Int& out) {
    if (j.is_null()) return {};
    // This test must come first, because the library's is_number_integer() is true for unsigned
    // numbers as well, and a value above the int64_t maximum would then be read as a negative one.
    // For a 32-bit Int, 3000000000 is above 2147483647 and is refused rather than cut down.
    if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return typeError(what, "a smaller number");
        out = static_cast<Int>(v);
        return {};
    }
    if (j.is_number_integer()) {
        auto v = j.get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
            return typeError(what, "a smaller number");
        }
        out = static_cast<Int>(v);
        return {};
    }
    // Numbers with a fraction or an exponent end here, even 1.0 or 1e3, whose value is whole.
    return typeError(what, "an integer");
}

Error readObject(const json& j, std::string_view what) {
    // Null is not an object here. Where null may stand for a missing member, the caller tests for
    // it first; a null document, part or checksum gets this error.
    if (!j.is_object()) return typeError(what, "an object");
    return {};
}

Error readStat(const json& j, statInfo& st) {
    if (j.is_null()) return {};
    if (auto err = readObject(j, "stat")) return err;
    // Names that match no branch are passed over, here and in the other tree readers, so a record
    // with additional members still loads.
    for (const auto& [k, v] : j.items()) {
        if (k == "size") {
            if (auto err = readInt(v, "stat.size", st.Size)) return err;
        } else if (k == "modTime") {
            auto t = TimeFromJSON(v);
            if (!t.ok()) return Wrap("xl.json: stat.modTime", t.err());
            st.ModTime = *t;
        }
    }
    return {};
}

Error readChecksum(const json& j, ChecksumInfo& c) {
    if (auto err = readObject(j, "erasure.checksum[]")) return err;
    // The texts are gathered first and checked after the loop, since the members may come in any
    // order. The entry is changed only once the hash decodes and the algorithm is available; a
    // failure of either refuses the whole record.
    std::string name, algo, hash;
    for (const auto& [k, v] : j.items()) {
        Error err;
        if (k == "name") {
            err = readString(v, "checksum.name", name);
        } else if (k == "algorithm") {
            err = readString(v, "checksum.algorithm", algo);
        } else if (k == "hash") {
            err = readString(v, "checksum.hash", hash);
        }
        if (err) return err;
    }
    auto sum = HexDecode(hash);
    if (!sum.ok()) return sum.err();
    BitrotAlgorithm a = BitrotAlgorithmFromString(algo);
    if (!Available(a)) return errBitrotAlgoInvalid;
    c.Name = std::move(name);
    c.Algorithm = a;
    c.Hash = std::move(*sum);
    return {};
}

Error readErasure(const json& j, ErasureInfo& e) {
    if (j.is_null()) return {};
    if (auto err = readObject(j, "erasure")) return err;
    for (const auto& [k, v] : j.items()) {
        Error err;
        if (k == "algorithm") {
            err = readString(v, "erasure.algorithm", e.Algorithm);
        } else if (k == "data") {
            err = readInt(v, "erasure.data", e.DataBlocks);
        } else if (k == "parity") {
            err = readInt(v, "erasure.parity", e.ParityBlocks);
        } else if (k == "blockSize") {
            err = readInt(v, "erasure.blockSize", e.BlockSize);
        } else if (k == "index") {
            err = readInt(v, "erasure.index", e.Index);
        } else if (k == "distribution") {
            if (v.is_null()) continue;
            if (!v.is_array()) return typeError("erasure.distribution", "a list");
            // Sized and zeroed beforehand, so a null element, which readInt passes over, stays 0.
            // The loop stops at the first bad element and leaves its error for the common check at
            // the end of the round.
            e.Distribution.assign(v.size(), 0);
            for (size_t i = 0; i < v.size() && !err; i++) err = readInt(v[i], "erasure.distribution[]", e.Distribution[i]);
        } else if (k == "checksum") {
            if (v.is_null()) continue;
            if (!v.is_array()) return typeError("erasure.checksum", "a list");
            e.Checksums.assign(v.size(), {});
            for (size_t i = 0; i < v.size() && !err; i++) err = readChecksum(v[i], e.Checksums[i]);
        }
        if (err) return err;
    }
    return {};
}

Error readPart(const json& j, ObjectPartInfo& p) {
    if (auto err = readObject(j, "parts[]")) return err;
    for (const auto& [k, v] : j.items()) {
        Error err;
        if (k == "number") {
            err = readInt(v, "parts.number", p.Number);
        } else if (k == "name") {
            err = readString(v, "parts.name", p.Name);
        } else if (k == "etag") {
            err = readString(v, "parts.etag", p.ETag);
        } else if (k == "size") {
            err = readInt(v, "parts.size", p.Size);
        } else if (k == "actualSize") {
            err = readInt(v, "parts.actualSize", p.ActualSize);
        }
        if (err) return err;
    }
    return {};
}

Error readXLMetaJSON(const json& j, xlMetaV1& m) {
    if (auto err = readObject(j, "document")) return err;
    for (const auto& [k, v] : j.items()) {
        Error err;
        if (k == "version") {
            err = readString(v, "version", m.Version);
        } else if (k == "format") {
            err = readString(v, "format", m.Format);
        } else if (k == "stat") {
            err = readStat(v, m.Stat);
        } else if (k == "erasure") {
            err = readErasure(v, m.Erasure);
        } else if (k == "vorex") {
            if (v.is_null()) continue;
            if (auto e = readObject(v, "vorex")) return e;
            if (auto r = v.find("release"); r != v.end()) err = readString(*r, "vorex.release", m.Vorex.Release);
        } else if (k == "meta") {
            if (v.is_null()) continue;
            if (auto e = readObject(v, "meta")) return e;
            for (const auto& [mk, mv] : v.items()) {
                // Null is refused here, unlike for the other text members, where it stands for the
                // default. The one-pass reader gives up on it too, so the caller sees this error.
                if (!mv.is_string()) return typeError("meta", "string values");
                m.Meta.emplace(mk, mv.get_ref<const std::string&>());
            }
        } else if (k == "parts") {
            if (v.is_null()) continue;
            if (!v.is_array()) return typeError("parts", "a list");
            // A list of default parts is made first and filled in place; members missing from a
            // part's object keep their defaults. The order is taken from the text and not sorted.
            m.Parts.assign(v.size(), {});
            for (size_t i = 0; i < v.size() && !err; i++) err = readPart(v[i], m.Parts[i]);
        }
        if (err) return err;
    }
    return {};
}

// One pass over a copy straight into the record, for the copies a server
// writes. It takes only what it fully understands and gives up (false) on
// anything else: a syntax or type error, a floating or out-of-range number, a
// member of the record given twice, a checksum that does not decode. The
// document path then decides, so that every input gives the record and the
// error the document path gives.
class xlMetaReader : xlJSONScanner {
public:
    explicit xlMetaReader(std::span<const uint8_t> buf) : xlJSONScanner(buf) {}

    bool read(xlMetaV1& m);

private:
    // Each reader starts at its value; null leaves the field's zero value.
    template <class Int>
    bool integer(Int& out);
    bool text(std::string& out);
    bool stat(statInfo& st);
    bool erasure(ErasureInfo& e);
    bool checksum(ChecksumInfo& c);
    bool server(xlMetaServer& s);
    bool meta(std::map<std::string, std::string>& out);
    bool part(ObjectPartInfo& p);
    bool isNull() { return at('n') && literal("null"); }

    // True the first time a member (one bit of `seen`) is met in its object.
    static bool once(unsigned& seen, unsigned bit) {
        // Each member of one object needs a bit of its own. In part(), "size" has bit 8: the first
        // one sets it, and a second finds it set and makes the reader give up. Without this, a
        // repeated list would be appended to the first one and a repeated text joined to it.
        if (seen & bit) return false;
        seen |= bit;
        return true;
    }
};

template <class Int>
bool xlMetaReader::integer(Int& out) {
    if (at('n')) return literal("null");
    if (!at('-') && !(p_ < end_ && isDigit(*p_))) return false;
    xlJSONNumber n;
    if (!num(&n)) return false;
    switch (n.kind) {
        case xlJSONNumber::Kind::Unsigned:
            // The limits must stay equal to those in readInt: a looser one here would accept a
            // number that the tree readers refuse.
            if (n.u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
            out = static_cast<Int>(n.u);
            return true;
        case xlJSONNumber::Kind::Integer:
            if (n.i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
                n.i > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
                return false;
            }
            out = static_cast<Int>(n.i);
            return true;
        // Besides fractions and exponents, this covers whole numbers too long for 64 bits, such as
        // 18446744073709551616, which the scanner hands over as doubles.
        case xlJSONNumber::Kind::Float:
            break;
    }
    return false;
}

bool xlMetaReader::text(std::string& out) {
    if (at('n')) return literal("null");
    if (!at('"')) return false;
    // The scanner appends to its target, so the field must be empty when its value is reached; a
    // fresh record and once() see to that.
    return string(&out);
}

bool xlMetaReader::stat(statInfo& st) {
    // Anything but an object has to be exactly null, which leaves the fields alone; a number or a
    // text here makes the reader give up.
    if (!at('{')) return isNull();
    unsigned seen = 0;
    return object([&](const std::string& name) {
        if (name == "size") return once(seen, 1) && integer(st.Size);
        if (name == "modTime") {
            if (!once(seen, 2)) return false;
            if (at('n')) return literal("null");
            if (!at('"')) return false;
            std::string t;
            if (!string(&t)) return false;
            auto mt = TimeFromJSONText(t);
            if (!mt.ok()) return false;
            st.ModTime = *mt;
            return true;
        }
        // An unknown member is still checked for syntax while it is skipped, so malformed JSON
        // inside it is not missed.
        return skipValue();
    });
}

bool xlMetaReader::checksum(ChecksumInfo& c) {
    // No null here, as in part(): readChecksum reports a null list element as an error, so this
    // reader must not accept one.
    if (!at('{')) return false;
    unsigned seen = 0;
    std::string algo, hash;
    const bool ok = object([&](const std::string& name) {
        if (name == "name") return once(seen, 1) && text(c.Name);
        if (name == "algorithm") return once(seen, 2) && text(algo);
        if (name == "hash") return once(seen, 4) && text(hash);
        return skipValue();
    });
    if (!ok) return false;
    // Done after the object has closed, because the hash may stand before the algorithm in the
    // text.
    auto sum = HexDecode(hash);
    if (!sum.ok()) return false;
    c.Algorithm = BitrotAlgorithmFromString(algo);
    if (!Available(c.Algorithm)) return false;
    c.Hash = std::move(*sum);
    return true;
}

bool xlMetaReader::erasure(ErasureInfo& e) {
    if (!at('{')) return isNull();
    unsigned seen = 0;
    return object([&](const std::string& name) {
        if (name == "algorithm") return once(seen, 1) && text(e.Algorithm);
        if (name == "data") return once(seen, 2) && integer(e.DataBlocks);
        if (name == "parity") return once(seen, 4) && integer(e.ParityBlocks);
        if (name == "blockSize") return once(seen, 8) && integer(e.BlockSize);
        if (name == "index") return once(seen, 16) && integer(e.Index);
        if (name == "distribution") {
            if (!once(seen, 32)) return false;
            if (!at('[')) return isNull();
            // emplace_back returns the new element and integer() fills it in place; a null leaves
            // the 0 it was made with, as in readErasure.
            return array([&] { return integer(e.Distribution.emplace_back(0)); });
        }
        if (name == "checksum") {
            if (!once(seen, 64)) return false;
            if (!at('[')) return isNull();
            return array([&] { return checksum(e.Checksums.emplace_back()); });
        }
        return skipValue();
    });
}

bool xlMetaReader::server(xlMetaServer& s) {
    if (!at('{')) return isNull();
    unsigned seen = 0;
    return object([&](const std::string& name) {
        if (name == "release") return once(seen, 1) && text(s.Release);
        return skipValue();
    });
}

bool xlMetaReader::meta(std::map<std::string, std::string>& out) {
    if (!at('{')) return isNull();
    // once() is not used for these names, as they are free keys rather than known members; repeats
    // are settled below.
    return object([&](const std::string& name) {
        if (!at('"')) return false;
        std::string v;
        if (!string(&v)) return false;
        // Written sorted, so each key normally goes last; of a key given
        // twice the last value counts, as in the document.
        if (out.empty() || out.rbegin()->first < name) {
            // The hint makes the insertion constant-time, and it is right only for a name that
            // sorts after the last key. After "etag", the name "expires" goes this way, while
            // "content-type" takes the other branch.
            out.emplace_hint(out.end(), name, std::move(v));
        } else {
            out.insert_or_assign(name, std::move(v));
        }
        return true;
    });
}

bool xlMetaReader::part(ObjectPartInfo& p) {
    if (!at('{')) return false;
    unsigned seen = 0;
    return object([&](const std::string& name) {
        if (name == "number") return once(seen, 1) && integer(p.Number);
        if (name == "name") return once(seen, 2) && text(p.Name);
        if (name == "etag") return once(seen, 4) && text(p.ETag);
        if (name == "size") return once(seen, 8) && integer(p.Size);
        if (name == "actualSize") return once(seen, 16) && integer(p.ActualSize);
        return skipValue();
    });
}

// Needs a freshly made record, since texts and lists are appended to it. On false the record may
// be partly filled and must be thrown away.
bool xlMetaReader::read(xlMetaV1& m) {
    if (!openDocument()) return false;
    unsigned seen = 0;
    const bool ok = object([&](const std::string& name) {
        if (name == "version") return once(seen, 1) && text(m.Version);
        if (name == "format") return once(seen, 2) && text(m.Format);
        if (name == "stat") return once(seen, 4) && stat(m.Stat);
        if (name == "erasure") return once(seen, 8) && erasure(m.Erasure);
        if (name == "vorex") return once(seen, 16) && server(m.Vorex);
        if (name == "meta") return once(seen, 32) && meta(m.Meta);
        if (name == "parts") {
            if (!once(seen, 64)) return false;
            if (!at('[')) return isNull();
            return array([&] { return part(m.Parts.emplace_back()); });
        }
        return skipValue();
    });
    // The order counts: after a failed object() the position is undefined, so the end is looked at
    // only on success. Text left after the closing brace also makes the reader give up.
    return ok && closeDocument();
}

}  // namespace

Result<xlMetaV1> xlMetaV1UnmarshalJSONDocument(std::span<const uint8_t> buf) {
    json j = ParseJSON(buf);
    // The parser reports a syntax error as a discarded value, which has to be caught before the
    // readers ask for its type.
    if (j.is_discarded()) return Error::New("xl.json: malformed JSON");
    xlMetaV1 m;
    if (auto err = readXLMetaJSON(j, m)) return err;
    return m;
}

Result<xlMetaV1> xlMetaV1UnmarshalJSON(std::span<const uint8_t> buf) {
    {
        // This record lives in its own block, so whatever a failed pass left in it is gone before
        // the document path starts with a new one. Only copies the fast reader gives up on are
        // read twice.
        xlMetaV1 m;
        if (xlMetaReader(buf).read(m)) return m;
    }
    return xlMetaV1UnmarshalJSONDocument(buf);
}

// ---- the copy in quorum ----------------------------------------------------------------

Result<xlMetaV1> getXLMetaInQuorum(const Context& /*ctx*/, const std::vector<xlMetaV1>& metaArr, Time modTime,
                                   int quorum) {
    // One slot per copy, in the same order. An empty text marks a copy that has no vote, being
    // invalid or of another modification time. A copy without parts still votes, since the digest
    // of no input is a full hash text.
    std::vector<std::string> metaHashes(metaArr.size());
    for (size_t i = 0; i < metaArr.size(); i++) {
        const auto& m = metaArr[i];
        if (!m.IsValid() || m.Stat.ModTime != modTime) continue;
        auto h = NewSHA256();
        for (const auto& p : m.Parts) h->Write(p.Name);
        metaHashes[i] = HexEncode(h->Sum());
    }

    std::unordered_map<std::string, int> counts;
    for (const auto& h : metaHashes) {
        if (!h.empty()) counts[h]++;
    }
    // Points at a key inside counts, so the map must not be changed or destroyed while maxHash is
    // in use.
    const std::string* maxHash = nullptr;
    int maxCount = 0;
    for (const auto& [h, c] : counts) {
        // The map is walked in no particular order, so which of two equal groups wins is open.
        // With a quorum above half of the copies, at most one group can reach it and the order
        // does not matter.
        if (c > maxCount) {
            maxCount = c;
            maxHash = &h;
        }
    }
    // The null test covers the case where no copy voted: even a quorum of 0 then gives the error
    // instead of a dereferenced null pointer.
    if (maxCount < quorum || maxHash == nullptr) return errReadQuorum;
    // Of the group, the copy that most of the others match in what decides
    // the bytes served (a damaged copy may still list the same part names):
    // the first such copy in slot order.
    auto sameContent = [](const xlMetaV1& a, const xlMetaV1& b) {
        // Modification times are already equal within the group. The erasure index, the checksums
        // and the release are left out, so copies that differ only there still match.
        return a.Stat.Size == b.Stat.Size && a.Parts == b.Parts && a.Meta == b.Meta &&
               a.Erasure.Algorithm == b.Erasure.Algorithm && a.Erasure.DataBlocks == b.Erasure.DataBlocks &&
               a.Erasure.ParityBlocks == b.Erasure.ParityBlocks && a.Erasure.BlockSize == b.Erasure.BlockSize &&
               a.Erasure.Distribution == b.Erasure.Distribution;
    };
    const xlMetaV1* best = nullptr;
    int bestCount = 0;
    for (size_t i = 0; i < metaArr.size(); i++) {
        if (metaHashes[i] != *maxHash) continue;
        int count = 0;
        for (size_t j = 0; j < metaArr.size(); j++) {
            // A copy also matches itself, so each member of the group counts at least 1 and best
            // is set. If slots 0, 1, 2 and 4 form the group and slot 1 has another size, the
            // counts are 3, 1, 3 and 3; the strict comparison below then keeps slot 0.
            if (metaHashes[j] == *maxHash && sameContent(metaArr[i], metaArr[j])) count++;
        }
        if (count > bestCount) {
            best = &metaArr[i];
            bestCount = count;
        }
    }
    if (best == nullptr) return errReadQuorum;
    return *best;
}

}  // namespace vorex
