/*
 * Answers requests for the embedded files from two indexes that live as long as the process. The
 * first maps each full name to its row in the generated table; the second is a directory tree
 * built from the first by cutting names at slashes. Requests for contents and information go
 * through the name map, while directory listings walk the tree. Both indexes point at the rows, so
 * no file bytes are copied.
 */
#include "browser/ui_assets.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "browser/ui_assets_table.h"

namespace vorex::browser {

namespace {

struct bintree {
    const embeddedFile* file = nullptr;  // none for a directory
    std::map<std::string, bintree, std::less<>> Children;
};

std::string slashes(std::string_view name) {
    std::string s(name);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

const std::map<std::string, const embeddedFile*, std::less<>>& table() {
    // The static makes concurrent first calls wait for one build. The map is never freed, so
    // references to it stay valid during static destruction too. If two rows share a name, the
    // later one replaces the earlier.
    static const auto* t = [] {
        auto* m = new std::map<std::string, const embeddedFile*, std::less<>>;
        for (size_t i = 0; i < embeddedFileCount; i++) (*m)[embeddedFiles[i].name] = &embeddedFiles[i];
        return m;
    }();
    return *t;
}

const bintree& tree() {
    static const auto* root = [] {
        auto* r = new bintree;
        for (const auto& [name, file] : table()) {
            bintree* node = r;
            size_t start = 0;
            // For "production/index.html" the first pass takes "production" and moves start to 11;
            // the second finds no slash, takes the rest and stops. Missing nodes are created on
            // the way, so files of one directory share its node.
            while (true) {
                const size_t slash = name.find('/', start);
                node = &node->Children[name.substr(start, slash == std::string::npos ? slash : slash - start)];
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            node->file = file;
        }
        return r;
    }();
    return *root;
}

const embeddedFile* lookup(std::string_view name) {
    const auto& t = table();
    auto it = t.find(slashes(name));
    return it == t.end() ? nullptr : it->second;
}

}  // namespace

Result<std::span<const uint8_t>> Asset(std::string_view name) {
    const embeddedFile* f = lookup(name);
    if (!f) return Error::New(fmt::format("Asset {} not found", name));
    return std::span<const uint8_t>(f->begin, static_cast<size_t>(f->end - f->begin));
}

Result<bindataFileInfo> AssetInfo(std::string_view name) {
    const embeddedFile* f = lookup(name);
    if (!f) return Error::New(fmt::format("AssetInfo {} not found", name));
    return bindataFileInfo(f->name, static_cast<int64_t>(f->end - f->begin), assetMode,
                           Time::FromUnix(assetModTimeUnix, 0));
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
    const bintree* node = &tree();
    if (!name.empty()) {
        const std::string path = slashes(name);
        size_t start = 0;
        // A trailing slash leaves an empty last element, so "production/" is not found unless a
        // table name has such an element.
        while (true) {
            const size_t slash = path.find('/', start);
            const std::string_view elem =
                std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
            auto it = node->Children.find(elem);
            if (it == node->Children.end()) return Error::New(fmt::format("Asset {} not found", name));
            node = &it->second;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    if (node->file) return Error::New(fmt::format("Asset {} not found", name));
    std::vector<std::string> names;
    for (const auto& [child, _] : node->Children) names.push_back(child);
    return names;
}

std::vector<std::string> AssetNames() {
    std::vector<std::string> names;
    for (const auto& [name, _] : table()) names.push_back(name);
    return names;
}

}  // namespace vorex::browser
