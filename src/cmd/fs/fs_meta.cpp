/*
 * Converts metadata records to and from JSON and builds an ObjectInfo out of one. Writing goes
 * from Encode through dumpRecord, which fixes the member order and the escapes. Reading goes
 * through decodeFSMeta, which tries quickScanner first and falls back to a full parse with lenient
 * conversions when the scanner declines. Decoding a record reports no error of its own, so
 * ReadFrom checks the version afterwards and rejects what does not pass. The scanner and the
 * lenient functions must give equal results for each document the scanner accepts, so a change to
 * one needs the same change in the other.
 */
#include "cmd/fs/fs_meta.h"

#include <algorithm>
#include <array>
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
        // The bytes E2 80 A8 are U+2028 and E2 80 A9 are U+2029. The replacement works on the
        // finished text, because a backslash put into the values beforehand would itself be
        // escaped by the dump.
        if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Two bytes are skipped here and the third by the loop's own step.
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
    // An empty list is written as null, not as []. decodeFSChecksumInfo takes only an array, so
    // null comes back as an empty list.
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
        // The unsigned test has to come first: the library's is_number_integer is true for
        // unsigned values as well, and one above the signed maximum would then turn negative. Here
        // it stops at that maximum.
        const uint64_t u = v.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                 : int64_t(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // Truncation makes 3.9 into 3 and -3.9 into -3. Values that are not finite give 0, as they
        // have no integer to cut to.
        if (!std::isfinite(d)) return 0;
        // As a double this bound is exactly 2^63, one more than int64_t can hold. Converting a
        // value outside the range is undefined behaviour, so both ends are settled before the
        // cast.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text has to be the number: "12" gives 12, while "12a", " 12", "+12" and a
        // value too large for 64 bits all give 0.
        if (ec == std::errc() && p == s.data() + s.size()) return n;
        return 0;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

std::string versionOf(const json& j);
std::map<std::string, std::string> metaOf(const json& j);
std::vector<ObjectPartInfo> partsOf(const json& j);

// A value that is not text keeps its JSON form, so the number 5 becomes "5" and an object becomes
// its serialized text. Only null turns into an empty text.
std::string lenientText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return DumpJSON(v);
}

}  // namespace

std::string encodeFSChecksumInfo(const FSChecksumInfoV1& c) {
    return dumpRecord(checksumJSON(c));
}

// Stricter than the reader of whole records: a document that is no JSON object, or a hash that is
// not hex text, is an error. An algorithm of the wrong type is still passed over, and a missing
// member keeps its default.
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

// The checksum member is written even when nothing is set in it, while empty Meta and Parts are
// left out and read back as empty. Version is written as it stands, without a call to IsValid.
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
    // The size returned is read back from the file after the rewrite. If this status call fails
    // the caller gets an error although the new record is already written.
    auto st = f.Stat();
    if (!st.ok()) return st.err();
    return st->Size;
}

Result<int64_t> fsMetaV1::ReadFrom(const Context& ctx, LockedFile& f) {
    // Records are small: one read into a buffer of a fixed size takes the
    // whole file without asking its size first. A file that fills it (or a
    // read that fails) takes the general way.
    std::array<uint8_t, quickReadSize> small;
    // Used only when the quick read does not settle it. The span below points into one of the two
    // buffers, so both have to live until decoding is done.
    std::vector<uint8_t> large;
    std::span<const uint8_t> doc;
    // By offset: readers sharing one pooled handle never move its position.
    if (auto once = f.File().PreadOnce(small, 0); once.ok() && *once > 0 && *once < small.size()) {
        // A count below the buffer's size is taken as the whole file. A full buffer might hold
        // only the beginning of a longer record, so that case goes to the branch below.
        doc = std::span<const uint8_t>(small.data(), *once);
    } else {
        auto st = f.Stat();
        if (!st.ok()) {
            logger::LogIf(ctx, st.err());
            return st.err();
        }
        large.resize(size_t(std::max<int64_t>(st->Size, 0)));
        auto r = f.ReadAt(large, 0);
        // An end of file that comes with some bytes is not a failure, for instance when the file
        // became shorter after the status call.
        if (r.err && !(r.err == io::ErrEOF && r.n > 0)) {
            logger::LogIf(ctx, r.err);
            return r.err;
        }
        // Cut to what was really read, or the zero bytes left by the first resize would follow the
        // document and spoil the parse.
        large.resize(r.n);
        doc = large;
    }
    // An empty file is reported as ErrEOF, which lets a caller tell it from a record with an
    // unacceptable version.
    if (doc.empty()) {
        logger::LogIf(ctx, io::ErrEOF);
        return io::ErrEOF;
    }
    fsMetaV1 m = decodeFSMeta(doc);
    // IsValid looks at the member, so Version is assigned before the check. When the check fails,
    // Version already holds the new text while Parts and Meta keep their old values. Bytes that
    // are no JSON arrive here with an empty Version.
    Version = std::move(m.Version);
    if (!IsValid()) {
        logger::GetReqInfo(ctx)->AppendTags("file", PathBase(f.Name()));
        logger::LogIf(ctx, errCorruptedFormat);
        return errCorruptedFormat;
    }
    // Parts and Meta are the only other members taken over. Checksum keeps whatever it held before
    // the call.
    Parts = std::move(m.Parts);
    Meta = std::move(m.Meta);
    return int64_t(doc.size());
}

// The defaults are set first, so a null status leaves the sentinel time and size 0. A directory
// also reports size 0, since the size that stat gives for it says nothing about object data.
void setObjectFileInfo(ObjectInfo& oi, const FileStat* fi) {
    oi.ModTime = zeroTimeSentinel;
    oi.AccTime = Time{};
    oi.Size = 0;
    oi.IsDir = false;
    if (fi != nullptr) {
        oi.ModTime = fi->ModTime;
        oi.AccTime = fi->AccTime;
        oi.Size = fi->Size;
        if (fi->IsDir()) {
            oi.Size = 0;
            oi.IsDir = true;
        }
    }
}

// This changes Meta as well as reading it: a content type may be filled in, a directory's ETag set
// and the standard storage class removed. A record encoded after this call therefore may differ
// from the one that was read.
ObjectInfo fsMetaV1::ToObjectInfo(const std::string& bucket, const std::string& object, const FileStat* fi) {
    if (auto it = Meta.find("content-type"); it == Meta.end() || it->second.empty()) {
        Meta["content-type"] = mimedb::TypeByExtension(PathExt(object));
    }
    // A name ending in a slash stands for a directory. This comes after the guess by extension and
    // overrides both that guess and stored values.
    if (HasSuffix(object, "/")) {
        Meta["etag"] = emptyETag;
        Meta["content-type"] = "application/octet-stream";
    }
    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = object;
    setObjectFileInfo(oi, fi);
    // The older key wins when both are present, so for a directory name a stored "md5Sum" takes
    // precedence over the ETag set above.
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
        // A three-letter day name puts the comma at index 3; a full day name puts it further on
        // and is ignored. The length test keeps the subtraction from wrapping on short texts. A
        // value that fails here or in the parse leaves Expires unset without an error.
        if (v.size() > 4 && v.compare(v.size() - 4, 4, " GMT") == 0 && v.find(',') == 3) {
            if (auto t = ParseHTTPDate(v); t.ok()) oi.Expires = *t;
        }
    }
    // The default class is removed only after StorageClass has been filled from it above. It thus
    // stays out of the user's metadata, while other classes are passed on.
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
            // Clamped instead of cut to 32 bits: 5000000000 becomes 2147483647, where a plain cast
            // would give an unrelated number. The quick reader clamps in the same way.
            p.Number = int(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            p.Name = text(e, "name");
            p.ETag = text(e, "etag");
            p.Size = number(e, "size");
            p.ActualSize = number(e, "actualSize");
        }
        // An element that is no object still adds a default part, so the number and order of parts
        // match the array.
        out.push_back(std::move(p));
    }
    return out;
}

// The quick reader of records. It accepts what the writing form produces,
// and a little more, and hands every document it is not sure of back to the
// lenient readers: a value it cannot take as they would (a "meta" value that
// is no text, an integer member in another form, a member given twice, a
// "version" that is no text, a surrogate escape), a nest deeper than a few
// levels, and anything that is no JSON. What it accepts it reads exactly as
// the full parse does, so the two never disagree on a record.
class quickScanner {
public:
    // Only pointers into the bytes are kept, so the data has to outlive the scanner.
    explicit quickScanner(std::span<const uint8_t> data)
        : p_(reinterpret_cast<const char*>(data.data())), end_(p_ + data.size()) {}

    // A false result can leave the record half filled, so the caller has to throw it away. Members
    // with other names, such as the checksum that Encode writes, are checked for syntax and passed
    // over. After a comma another key is required, which rules out a trailing comma.
    bool document(fsMetaV1& out) {
        bool seenVersion = false, seenMeta = false, seenParts = false;
        if (!take('{')) return false;
        if (!take('}')) {
            std::string key;
            do {
                if (!string(key) || !take(':')) return false;
                if (key == "version") {
                    if (seenVersion || !string(out.Version)) return false;
                    seenVersion = true;
                } else if (key == "meta") {
                    if (seenMeta || !meta(out.Meta)) return false;
                    seenMeta = true;
                } else if (key == "parts") {
                    if (seenParts || !parts(out.Parts)) return false;
                    seenParts = true;
                } else if (!skipValue(0)) {
                    return false;
                }
            } while (take(','));
            if (!take('}')) return false;
        }
        // White space may follow the closing brace, but anything else there means the input is not
        // one JSON document.
        space();
        return p_ == end_;
    }

private:
    // skipValue calls itself for each level of nesting, so this limit also bounds the stack that a
    // deeply nested document can use.
    static constexpr int maxDepth = 16;

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        space();
        return p_ != end_ && *p_ == c;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The bounds can be narrowed for the second byte of a sequence, where the forbidden ranges of
    // UTF-8 show. Later bytes use the full range.
    static bool cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return c >= lo && c <= hi;
    }
    // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at
    // most U+10FFFF), copied; the full parse refuses every other byte run.
    bool utf8(std::string& out) {
        // The caller makes sure that at least one byte is left, so u[0] can be read before the
        // length is tested.
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const size_t left = size_t(end_ - p_);
        const unsigned char c = u[0];
        size_t n;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            if (left < 2 || !cont(u[1])) return false;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would be a surrogate: ED A0 80 would spell U+D800. Without these limits the scanner
            // would accept text that the full parse refuses.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (left < 3 || !cont(u[1], lo, hi) || !cont(u[2])) return false;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            // The same idea for four bytes: F0 needs at least 90 to exclude overlong forms, and F4
            // at most 8F to stay within U+10FFFF.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || !cont(u[1], lo, hi) || !cont(u[2]) || !cont(u[3])) return false;
        } else {
            return false;
        }
        out.append(p_, n);
        p_ += n;
        return true;
    }
    // Plain ASCII is copied in whole runs. A run stops at a quote, a backslash, a control
    // character or a byte from 0x80 up, and each of these is handled below before the next run
    // starts. The output is cleared first, so callers can reuse one string for many keys.
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80) {
                ++p_;
            }
            out.append(run, size_t(p_ - run));
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // JSON does not allow raw control characters inside a string; they have to be escaped.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (!utf8(out)) return false;
                continue;
            }
            if (++p_ == end_) return false;
            // The two-character escapes, then \uXXXX.
            static constexpr std::string_view escaped = "\"\\/bfnrt";
            // The two tables are matched by position: "n" is at index 5 in the first and the line
            // feed at index 5 here. An entry added to one needs its partner at the same place in
            // the other.
            static constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
            const char e = *p_++;
            if (const size_t k = escaped.find(e); k != std::string_view::npos) {
                out += meant[k];
                continue;
            }
            if (e != 'u') return false;
            if (end_ - p_ < 4) return false;
            int cp = 0;
            for (int i = 0; i < 4; i++) {
                const int d = hexDigit(p_[i]);
                if (d < 0) return false;
                cp = cp << 4 | d;
            }
            p_ += 4;
            // Pairs are rare in records: the lenient readers take them.
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;
            if (cp < 0x80) {
                out += char(cp);
            } else if (cp < 0x800) {
                out += char(0xC0 | (cp >> 6));
                out += char(0x80 | (cp & 0x3F));
            } else {
                out += char(0xE0 | (cp >> 12));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            }
        }
    }
    // A JSON number, checked and passed over; `integer` is set when it is a
    // plain integer of at most 18 digits (so it fits in 64 bits) and `value`
    // to it.
    bool number(bool& integer, int64_t& value) {
        space();
        bool neg = false;
        if (p_ != end_ && *p_ == '-') {
            neg = true;
            ++p_;
        }
        auto digits = [&] {
            const char* d = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return size_t(p_ - d);
        };
        const char* intStart = p_;
        const size_t n = digits();
        // As in JSON, "0" is a number but "007" and a lone minus sign are not.
        if (n == 0 || (n > 1 && *intStart == '0')) return false;
        integer = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (digits() == 0) return false;
            integer = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) return false;
            integer = false;
        }
        // Eighteen nines are still below the 64-bit limit, so the loop below cannot overflow. A
        // longer integer remains a valid number that skipValue passes over, but integerMember
        // declines it and leaves it to the full parse.
        if (integer && n > 18) integer = false;
        if (integer) {
            int64_t v = 0;
            for (const char* d = intStart; d != intStart + n; ++d) v = v * 10 + (*d - '0');
            value = neg ? -v : v;
        }
        return true;
    }
    bool literal(std::string_view word) {
        if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }
    // Checks the syntax of a value nobody needs, because accepting a broken one would make this
    // reader take a document that the full parse rejects.
    bool skipValue(int depth) {
        if (depth > maxDepth) return false;
        space();
        if (p_ == end_) return false;
        std::string scratch;
        switch (*p_) {
            case '"':
                return string(scratch);
            case '{':
                ++p_;
                if (take('}')) return true;
                do {
                    if (!string(scratch) || !take(':') || !skipValue(depth + 1)) return false;
                } while (take(','));
                return take('}');
            case '[':
                ++p_;
                if (take(']')) return true;
                do {
                    if (!skipValue(depth + 1)) return false;
                } while (take(','));
                return take(']');
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default: {
                bool integer;
                int64_t v;
                return number(integer, v);
            }
        }
    }
    bool meta(std::map<std::string, std::string>& out) {
        if (!take('{')) return false;
        if (take('}')) return true;
        std::string key, value;
        do {
            if (!string(key) || !take(':') || !string(value)) return false;
            // try_emplace leaves the map unchanged when the key exists, which is how a repeated
            // key is noticed.
            auto [it, fresh] = out.try_emplace(std::move(key));
            if (!fresh) return false;
            it->second = std::move(value);
        } while (take(','));
        return take('}');
    }
    bool integerMember(int64_t& out) {
        bool integer = false;
        // A form such as 1.0 or 1e3 is valid JSON but is declined here, so that lenientInt alone
        // decides what it means.
        return number(integer, out) && integer;
    }
    bool part(ObjectPartInfo& p) {
        if (!take('{')) return false;
        if (take('}')) return true;
        // One bit for each known member already met. A second "size" finds bit 8 set and ends the
        // quick reading; unknown names have bit 0 and may repeat.
        unsigned seen = 0;
        std::string key;
        do {
            if (!string(key) || !take(':')) return false;
            unsigned bit = 0;
            bool ok;
            if (key == "number") {
                bit = 1;
                int64_t n = 0;
                ok = integerMember(n);
                p.Number = int(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            } else if (key == "name") {
                bit = 2;
                ok = string(p.Name);
            } else if (key == "etag") {
                bit = 4;
                ok = string(p.ETag);
            } else if (key == "size") {
                bit = 8;
                ok = integerMember(p.Size);
            } else if (key == "actualSize") {
                bit = 16;
                ok = integerMember(p.ActualSize);
            } else {
                ok = skipValue(1);
            }
            if (!ok || (seen & bit) != 0) return false;
            seen |= bit;
        } while (take(','));
        return take('}');
    }
    bool parts(std::vector<ObjectPartInfo>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            ObjectPartInfo p;
            if (!part(p)) return false;
            out.push_back(std::move(p));
        } while (take(','));
        return take(']');
    }

    const char* p_;
    const char* const end_;
};

}  // namespace

std::string parseFSVersion(std::span<const uint8_t> data) {
    // Each of these three single readers parses the whole document again, so decodeFSMeta is
    // cheaper when more than one member is wanted.
    return versionOf(parseLenient(data));
}

std::map<std::string, std::string> parseFSMetaMap(std::span<const uint8_t> data) {
    return metaOf(parseLenient(data));
}

std::vector<ObjectPartInfo> parseFSPartsArray(std::span<const uint8_t> data) {
    return partsOf(parseLenient(data));
}

std::optional<fsMetaV1> decodeFSMetaQuick(std::span<const uint8_t> data) {
    fsMetaV1 m;
    // An empty result means only that the scanner declined, not that the record is bad. The partly
    // filled record is dropped with it.
    if (!quickScanner(data).document(m)) return std::nullopt;
    return m;
}

fsMetaV1 decodeFSMeta(std::span<const uint8_t> data) {
    if (auto m = decodeFSMetaQuick(data)) return std::move(*m);
    // One parse for the three lenient readers.
    const json doc = parseLenient(data);
    // Bytes that are no JSON, or no object, give an empty record here rather than an error.
    // Checksum keeps its default on both ways through this function.
    fsMetaV1 m;
    m.Version = versionOf(doc);
    m.Parts = partsOf(doc);
    m.Meta = metaOf(doc);
    return m;
}

}  // namespace vorex
