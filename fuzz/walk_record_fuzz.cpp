// The walk's one-pass xl.json reader beside a reading of the same bytes
// through the JSON library's document: both must accept the same documents
// and give the same record.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "base/json.h"
#include "base/json_detail.h"
#include "cmd/erasure/xl_meta_fileinfo.h"

namespace {

using vorex::FileInfo;

// The record through the library's document, member by member.
std::optional<FileInfo> throughDocument(std::span<const uint8_t> buf) {
    // Exceptions are off here, so malformed text comes back as a discarded value. A repeated key
    // keeps its last value, which the one-pass reader has to match.
    auto j = nlohmann::json::parse(buf.begin(), buf.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // Reads one integer member into whatever type `out` has. An absent key counts as 0 and
    // succeeds; only a present value that does not convert makes it fail.
    auto integer = [](const nlohmann::json& obj, const char* key, auto& out) {
        using I = std::remove_reference_t<decltype(out)>;
        auto it = obj.find(key);
        if (it == obj.end()) {
            out = I{0};
            return true;
        }
        auto v = vorex::IntegerFromJSON<I>(*it);
        if (!v.ok()) return false;
        out = *v;
        return true;
    };
    // get and value throw when a member holds another type than string; the catch below turns that
    // into a rejected document.
    try {
        FileInfo fi;
        // A "stat" that is missing or not an object is skipped and leaves the defaults. The same
        // holds for "meta", "parts" and "erasure".
        if (auto stat = j.find("stat"); stat != j.end() && stat->is_object()) {
            if (auto t = stat->find("modTime"); t != stat->end()) {
                auto mt = vorex::TimeFromJSON(*t);
                if (!mt.ok()) return std::nullopt;
                fi.ModTime = *mt;
            }
            if (!integer(*stat, "size", fi.Size)) return std::nullopt;
        }
        if (auto meta = j.find("meta"); meta != j.end() && meta->is_object()) {
            for (const auto& [k, v] : meta->items()) fi.Metadata[k] = v.get<std::string>();
        }
        if (auto parts = j.find("parts"); parts != j.end() && parts->is_array()) {
            for (const auto& p : *parts) {
                vorex::ObjectPartInfo part;
                // One bad element rejects the whole record, not just that part.
                if (!p.is_object() || !integer(p, "number", part.Number)) return std::nullopt;
                part.Name = p.value("name", std::string());
                part.ETag = p.value("etag", std::string());
                if (!integer(p, "size", part.Size) || !integer(p, "actualSize", part.ActualSize)) {
                    return std::nullopt;
                }
                fi.Parts.push_back(std::move(part));
            }
        }
        if (auto erasure = j.find("erasure"); erasure != j.end() && erasure->is_object()) {
            if (!integer(*erasure, "data", fi.Quorum)) return std::nullopt;
        }
        return fi;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// throughDocument never sets Mode, so comparing it checks that the decoder leaves the default too.
// Volume and Name are left out because only the decoder fills them.
bool same(const FileInfo& a, const FileInfo& b) {
    return a.ModTime == b.ModTime && a.Size == b.Size && a.Mode == b.Mode && a.Metadata == b.Metadata &&
           a.Parts == b.Parts && a.Quorum == b.Quorum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    const auto want = throughDocument(bytes);
    const auto got = vorex::decodeMetadata(bytes, "bucket", "object");
    // Acceptance is compared first: past this line a present `got` means `want` is present too, so
    // dereferencing it below is valid.
    if (want.has_value() != got.has_value()) std::abort();
    if (got && (got->Volume != "bucket" || got->Name != "object" || !same(*want, *got))) std::abort();
    return 0;
}
