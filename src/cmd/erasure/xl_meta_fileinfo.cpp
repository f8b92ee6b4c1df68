#include "cmd/erasure/xl_meta_fileinfo.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_detail.h"
#include "cmd/erasure/xl_json_scanner.h"

namespace vorex {

namespace {

// A number as the library's document holds it, for the shared field checks.
nlohmann::json numberJSON(const xlJSONNumber& n) {
    switch (n.kind) {
        case xlJSONNumber::Kind::Unsigned:
            return nlohmann::json(n.u);
        case xlJSONNumber::Kind::Integer:
            return nlohmann::json(n.i);
        case xlJSONNumber::Kind::Float:
            break;
    }
    return nlohmann::json(n.f);
}

// One pass over an xl.json that keeps what a walk needs. Every member the
// record does not use is still checked, so a document is read exactly when
// the JSON library would read it; of a member given twice the last counts,
// including whether its value fits.
class walkRecordReader : xlJSONScanner {
public:
    explicit walkRecordReader(std::span<const uint8_t> buf) : xlJSONScanner(buf) {}

    // False when the bytes are no JSON document, no object, or a member the
    // record uses does not fit its field.
    bool read(FileInfo& fi);

private:
    // ---- the values of the fields: false on a syntax error; `bad` tells
    // whether a well-formed value does not fit
    template <class I>
    bool integerField(I& out, bool& bad);
    bool stringField(std::string& out, bool& bad);
    bool timeField(Time& out, bool& bad);
};

template <class I>
bool walkRecordReader::integerField(I& out, bool& bad) {
    if (at('-') || (p_ < end_ && isDigit(*p_))) {
        xlJSONNumber n;
        if (!num(&n)) return false;
        auto v = IntegerFromJSON<I>(numberJSON(n));
        bad = !v.ok();
        out = v.ok() ? *v : I{0};
        return true;
    }
    bad = true;  // not a number
    return skipValue();
}

bool walkRecordReader::stringField(std::string& out, bool& bad) {
    out.clear();
    if (at('"')) {
        bad = false;
        return string(&out);
    }
    bad = true;
    return skipValue();
}

bool walkRecordReader::timeField(Time& out, bool& bad) {
    out = Time{};
    bad = false;
    if (at('"')) {
        std::string text;
        if (!string(&text)) return false;
        auto t = TimeFromJSONText(text);
        bad = !t.ok();
        if (t.ok()) out = *t;
        return true;
    }
    if (at('n')) return literal("null");  // null is the zero time
    bad = true;  // neither a text nor null
    return skipValue();
}

bool walkRecordReader::read(FileInfo& fi) {
    if (!openDocument()) return false;  // not JSON, or not an object: no record either way

    // Each section as its last occurrence left it.
    Time modTime;
    int64_t size = 0;
    bool modTimeBad = false, sizeBad = false;
    std::map<std::string, std::string> meta;
    std::set<std::string> badMeta;  // keys whose last value is not a text
    std::vector<ObjectPartInfo> parts;
    bool partsBad = false;
    int quorum = 0;
    bool quorumBad = false;

    auto statMember = [&](const std::string& name) {
        if (name == "modTime") return timeField(modTime, modTimeBad);
        if (name == "size") return integerField(size, sizeBad);
        return skipValue();
    };
    auto metaMember = [&](const std::string& name) {
        if (at('"')) {
            std::string v;
            if (!string(&v)) return false;
            meta.insert_or_assign(name, std::move(v));
            badMeta.erase(name);
            return true;
        }
        meta.erase(name);
        badMeta.insert(name);
        return skipValue();
    };
    auto part = [&] {
        if (!at('{')) {
            partsBad = true;
            return skipValue();
        }
        ObjectPartInfo p;
        bool bad[5] = {};
        auto member = [&](const std::string& name) {
            if (name == "number") return integerField(p.Number, bad[0]);
            if (name == "name") return stringField(p.Name, bad[1]);
            if (name == "etag") return stringField(p.ETag, bad[2]);
            if (name == "size") return integerField(p.Size, bad[3]);
            if (name == "actualSize") return integerField(p.ActualSize, bad[4]);
            return skipValue();
        };
        if (!object(member)) return false;
        for (bool b : bad) partsBad = partsBad || b;
        parts.push_back(std::move(p));
        return true;
    };
    auto erasureMember = [&](const std::string& name) {
        if (name == "data") return integerField(quorum, quorumBad);
        return skipValue();
    };
    auto topMember = [&](const std::string& name) {
        if (name == "stat") {
            modTime = Time{};
            size = 0;
            modTimeBad = sizeBad = false;
            return at('{') ? object(statMember) : skipValue();
        }
        if (name == "meta") {
            meta.clear();
            badMeta.clear();
            return at('{') ? object(metaMember) : skipValue();
        }
        if (name == "parts") {
            parts.clear();
            partsBad = false;
            return at('[') ? array(part) : skipValue();
        }
        if (name == "erasure") {
            quorum = 0;
            quorumBad = false;
            return at('{') ? object(erasureMember) : skipValue();
        }
        return skipValue();
    };
    if (!object(topMember)) return false;
    if (!closeDocument()) return false;
    if (modTimeBad || sizeBad || !badMeta.empty() || partsBad || quorumBad) return false;

    fi.ModTime = modTime;
    fi.Size = size;
    fi.Mode = 0;
    fi.Metadata = std::move(meta);
    fi.Parts = std::move(parts);
    fi.Quorum = quorum;
    return true;
}

}  // namespace

std::optional<FileInfo> decodeMetadata(std::span<const uint8_t> buf, const std::string& volume,
                                       const std::string& path) {
    FileInfo fi;
    if (!walkRecordReader(buf).read(fi)) return std::nullopt;
    fi.Volume = volume;
    fi.Name = path;
    return fi;
}

FileInfo readMetadata(std::span<const uint8_t> buf, const std::string& volume, const std::string& path) {
    auto fi = decodeMetadata(buf, volume, path);
    return fi ? std::move(*fi) : FileInfo{};
}

}  // namespace vorex
