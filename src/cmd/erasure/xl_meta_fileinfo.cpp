#include "cmd/erasure/xl_meta_fileinfo.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vorex {

FileInfo readMetadata(std::span<const uint8_t> buf, const std::string& volume, const std::string& path) {
    auto j = nlohmann::json::parse(buf.begin(), buf.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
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
            fi.Size = stat->value("size", int64_t{0});
        }
        if (auto meta = j.find("meta"); meta != j.end() && meta->is_object()) {
            for (const auto& [k, v] : meta->items()) fi.Metadata[k] = v.get<std::string>();
        }
        if (auto parts = j.find("parts"); parts != j.end() && parts->is_array()) {
            for (const auto& p : *parts) {
                ObjectPartInfo part;
                part.Number = p.value("number", 0);
                part.Name = p.value("name", std::string());
                part.ETag = p.value("etag", std::string());
                part.Size = p.value("size", int64_t{0});
                part.ActualSize = p.value("actualSize", int64_t{0});
                fi.Parts.push_back(std::move(part));
            }
        }
        if (auto erasure = j.find("erasure"); erasure != j.end() && erasure->is_object()) {
            fi.Quorum = erasure->value("data", 0);
        }
        fi.Mode = 0;
        return fi;
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

}  // namespace vorex
