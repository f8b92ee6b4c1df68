/*
 * Finds the content type for a file extension by binary search, which relies on the table being
 * sorted in byte order. TypeByExtension normalises its input first, so ".GZ" is looked up as "gz";
 * Lookup takes the text as it is.
 */
#include "pkg/mimedb/db.h"

#include <algorithm>

#include "base/strings.h"

namespace vorex::mimedb {

const mimeEntry* Lookup(std::string_view extension) {
    auto rows = DB();
    auto it = std::lower_bound(rows.begin(), rows.end(), extension,
                               [](const TableRow& row, std::string_view e) { return row.Extension < e; });
    // lower_bound gives the first row not below the extension, which may be a different one.
    if (it == rows.end() || it->Extension != extension) return nullptr;
    return &it->Entry;
}

std::string TypeByExtension(std::string_view ext) {
    constexpr std::string_view fallback = "application/octet-stream";
    if (ext.empty()) return std::string(fallback);
    if (ext.front() == '.') ext.remove_prefix(1);
    const mimeEntry* e = Lookup(ToLower(ext));
    return std::string(e ? e->ContentType : fallback);
}

}  // namespace vorex::mimedb
