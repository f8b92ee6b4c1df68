#include "cmd/fs/fs_meta.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/erasure/xl_heal_common.h"
#include "cmd/fs/file_lock.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_common.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/mimedb/db.h"

namespace vorex {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The record's JSON: members in record order, the two separators that break
// JavaScript escaped as well (they only occur inside strings).
std::string dumpRecord(const ojson& j) {
    std::string s = DumpJSON(j);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += s[i];
    }
    return out;
}

ojson checksumJSON(const FSChecksumInfoV1& c) {
    ojson j = ojson::object();
    j["algorithm"] = c.Algorithm;
    j["blocksize"] = c.Blocksize;
    if (c.Hashes.empty()) {
        j["hashes"] = nullptr;
    } else {
        ojson hashes = ojson::array();
        for (const auto& h : c.Hashes) hashes.push_back(HexEncode(h));
        j["hashes"] = std::move(hashes);
    }
    return j;
}

// The document, or a discarded value when the bytes are no JSON.
json parseLenient(std::span<const uint8_t> data) {
    return ParseJSON(data);
}

// An integer member read the lenient way: integers exactly, fractions cut
// toward zero, a decimal text as its integer, true as 1, anything else 0.
int64_t lenientInt(const json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                 : int64_t(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d)) return 0;
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && p == s.data() + s.size()) return n;
        return 0;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

std::string versionOf(const json& j);
std::map<std::string, std::string> metaOf(const json& j);
std::vector<ObjectPartInfo> partsOf(const json& j);

std::string lenientText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return DumpJSON(v);
}

}  // namespace

std::string encodeFSChecksumInfo(const FSChecksumInfoV1& c) {
    return dumpRecord(checksumJSON(c));
}

Result<FSChecksumInfoV1> decodeFSChecksumInfo(std::span<const uint8_t> data) {
    json j = parseLenient(data);
    if (j.is_discarded()) return Error::New("checksum info: not a JSON document");
    if (!j.is_object()) return Error::New("checksum info: not a JSON object");
    FSChecksumInfoV1 c;
    if (auto it = j.find("algorithm"); it != j.end() && it->is_string()) c.Algorithm = it->get<std::string>();
    if (auto it = j.find("blocksize"); it != j.end()) c.Blocksize = lenientInt(*it);
    if (auto it = j.find("hashes"); it != j.end() && it->is_array()) {
        for (const auto& h : *it) {
            if (!h.is_string()) return Error::New("checksum info: a hash is not a text");
            auto b = HexDecode(h.get_ref<const std::string&>());
            if (!b.ok()) return b.err();
            c.Hashes.push_back(std::move(*b));
        }
    }
    return c;
}

bool isFSMetaVersionValid(std::string_view version) {
    return version == fsMetaVersion100 || version == fsMetaVersion101 || version == fsMetaVersion;
}

bool fsMetaV1::IsValid() const {
    return isFSMetaVersionValid(Version);
}

std::string fsMetaV1::Encode() const {
    ojson j = ojson::object();
    j["version"] = Version;
    j["checksum"] = checksumJSON(Checksum);
    if (!Meta.empty()) {
        ojson m = ojson::object();
        for (const auto& [k, v] : Meta) m[k] = v;  // std::map: byte order
        j["meta"] = std::move(m);
    }
    if (!Parts.empty()) {
        ojson parts = ojson::array();
        for (const auto& p : Parts) {
            ojson e = ojson::object();
            e["number"] = p.Number;
            e["name"] = p.Name;
            e["etag"] = p.ETag;
            e["size"] = p.Size;
            e["actualSize"] = p.ActualSize;
            parts.push_back(std::move(e));
        }
        j["parts"] = std::move(parts);
    }
    return dumpRecord(j);
}

Result<int64_t> fsMetaV1::WriteTo(LockedFile& f) const {
    if (Error err = rewriteWhole(f, io::AsBytes(Encode()))) return err;
    auto st = f.Stat();
    if (!st.ok()) return st.err();
    return st->Size;
}

Result<int64_t> fsMetaV1::ReadFrom(const Context& ctx, LockedFile& f) {
    auto st = f.Stat();
    if (!st.ok()) {
        logger::LogIf(ctx, st.err());
        return st.err();
    }
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(st->Size, 0)));
    // By offset: readers sharing one pooled handle never move its position.
    auto r = f.ReadAt(buf, 0);
    if (r.err && !(r.err == io::ErrEOF && r.n > 0)) {
        logger::LogIf(ctx, r.err);
        return r.err;
    }
    buf.resize(r.n);
    if (buf.empty()) {
        logger::LogIf(ctx, io::ErrEOF);
        return io::ErrEOF;
    }
    // One parse for the three lenient readers.
    const json doc = parseLenient(buf);
    Version = versionOf(doc);
    if (!IsValid()) {
        logger::GetReqInfo(ctx)->AppendTags("file", PathBase(f.Name()));
        logger::LogIf(ctx, errCorruptedFormat);
        return errCorruptedFormat;
    }
    Parts = partsOf(doc);
    Meta = metaOf(doc);
    return int64_t(buf.size());
}

ObjectInfo fsMetaV1::ToObjectInfo(const std::string& bucket, const std::string& object, const FileStat* fi) {
    if (auto it = Meta.find("content-type"); it == Meta.end() || it->second.empty()) {
        Meta["content-type"] = mimedb::TypeByExtension(PathExt(object));
    }
    if (HasSuffix(object, "/")) {
        Meta["etag"] = emptyETag;
        Meta["content-type"] = "application/octet-stream";
    }
    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = object;
    oi.ModTime = zeroTimeSentinel;
    if (fi != nullptr) {
        oi.ModTime = fi->ModTime;
        oi.AccTime = fi->AccTime;
        oi.Size = fi->Size;
        if (fi->IsDir()) {
            oi.Size = 0;
            oi.IsDir = true;
        }
    }
    if (auto it = Meta.find("md5Sum"); it != Meta.end()) {
        oi.ETag = it->second;
    } else if (auto e = Meta.find("etag"); e != Meta.end()) {
        oi.ETag = e->second;
    }
    oi.ContentType = Meta["content-type"];
    if (auto it = Meta.find("content-encoding"); it != Meta.end()) oi.ContentEncoding = it->second;
    if (auto it = Meta.find("x-amz-storage-class"); it != Meta.end()) {
        oi.StorageClass = it->second;
    } else {
        oi.StorageClass = "STANDARD";
    }
    if (auto it = Meta.find("expires"); it != Meta.end()) {
        // Only the RFC 1123 form with the zone written GMT counts.
        const std::string& v = it->second;
        if (v.size() > 4 && v.compare(v.size() - 4, 4, " GMT") == 0 && v.find(',') == 3) {
            if (auto t = ParseHTTPDate(v); t.ok()) oi.Expires = *t;
        }
    }
    if (auto it = Meta.find("x-amz-storage-class"); it != Meta.end() && it->second == "STANDARD") Meta.erase(it);
    oi.UserDefined = cleanMetadataKeys(Meta, {"md5Sum", "etag", "expires"});
    oi.Parts = Parts;
    oi.backendType = BackendType::FS;
    return oi;
}

namespace {

std::string versionOf(const json& j) {
    if (!j.is_object()) return "";
    auto it = j.find("version");
    if (it == j.end()) return "";
    return lenientText(*it);
}

std::map<std::string, std::string> metaOf(const json& j) {
    std::map<std::string, std::string> out;
    if (!j.is_object()) return out;
    auto it = j.find("meta");
    if (it == j.end() || !it->is_object()) return out;
    for (auto m = it->begin(); m != it->end(); ++m) out[m.key()] = lenientText(m.value());
    return out;
}

std::vector<ObjectPartInfo> partsOf(const json& j) {
    std::vector<ObjectPartInfo> out;
    if (!j.is_object()) return out;
    auto it = j.find("parts");
    if (it == j.end() || !it->is_array()) return out;
    auto text = [](const json& e, const char* key) -> std::string {
        auto m = e.find(key);
        if (m == e.end()) return "";
        return lenientText(*m);
    };
    auto number = [](const json& e, const char* key) -> int64_t {
        auto m = e.find(key);
        return m == e.end() ? 0 : lenientInt(*m);
    };
    for (const auto& e : *it) {
        ObjectPartInfo p;
        if (e.is_object()) {
            const int64_t n = number(e, "number");
            p.Number = int(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            p.Name = text(e, "name");
            p.ETag = text(e, "etag");
            p.Size = number(e, "size");
            p.ActualSize = number(e, "actualSize");
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::string parseFSVersion(std::span<const uint8_t> data) {
    return versionOf(parseLenient(data));
}

std::map<std::string, std::string> parseFSMetaMap(std::span<const uint8_t> data) {
    return metaOf(parseLenient(data));
}

std::vector<ObjectPartInfo> parseFSPartsArray(std::span<const uint8_t> data) {
    return partsOf(parseLenient(data));
}

}  // namespace vorex
