#include "cmd/erasure/xl_meta_fileinfo.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_detail.h"

namespace vorex {

FileInfo readMetadata(std::span<const uint8_t> buf, const std::string& volume, const std::string& path) {
    auto j = nlohmann::json::parse(buf.begin(), buf.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    // A member that is absent reads as 0; one that does not fit its field fails the record.
    auto integer = [](const nlohmann::json& obj, const char* key, auto& out) {
        using I = std::remove_reference_t<decltype(out)>;
        auto it = obj.find(key);
        if (it == obj.end()) {
            out = I{0};
            return true;
        }
        auto v = IntegerFromJSON<I>(*it);
        if (!v.ok()) return false;
        out = *v;
        return true;
    };
    try {
        FileInfo fi;
        fi.Volume = volume;
        fi.Name = path;
        if (auto stat = j.find("stat"); stat != j.end() && stat->is_object()) {
            if (auto t = stat->find("modTime"); t != stat->end()) {
                auto mt = TimeFromJSON(*t);
                if (!mt.ok()) return {};
                fi.ModTime = *mt;
            }
            if (!integer(*stat, "size", fi.Size)) return {};
        }
        if (auto meta = j.find("meta"); meta != j.end() && meta->is_object()) {
            for (const auto& [k, v] : meta->items()) fi.Metadata[k] = v.get<std::string>();
        }
        if (auto parts = j.find("parts"); parts != j.end() && parts->is_array()) {
            for (const auto& p : *parts) {
                ObjectPartInfo part;
                if (!p.is_object() || !integer(p, "number", part.Number)) return {};
                part.Name = p.value("name", std::string());
                part.ETag = p.value("etag", std::string());
                if (!integer(p, "size", part.Size) || !integer(p, "actualSize", part.ActualSize)) return {};
                fi.Parts.push_back(std::move(part));
            }
        }
        if (auto erasure = j.find("erasure"); erasure != j.end() && erasure->is_object()) {
            if (!integer(*erasure, "data", fi.Quorum)) return {};
        }
        fi.Mode = 0;
        return fi;
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

}  // namespace vorex
