// The MIME table: file-name extensions (lower case, no leading dot) mapped to
// content types, and the lookup the object handlers use for objects stored
// without a Content-Type. The table is generated once into db_table.cpp by
// scripts/gen_mimedb.py from Debian's media-types list plus a few rows of our
// own; the build does not regenerate it.
//
// Thread safety: constant data and pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorex::mimedb {

struct mimeEntry {
    std::string_view ContentType;
    bool Compressible = false;  // false in every row
};

struct TableRow {
    std::string_view Extension;
    mimeEntry Entry;
};

// Every row, sorted by extension in byte order; each extension once.
std::span<const TableRow> DB();

// The row for an extension as stored (lower case, no dot); null when none.
const mimeEntry* Lookup(std::string_view extension);

// The content type for a file-name extension: one leading "." is removed and
// the rest lowered before the lookup. "application/octet-stream" for the
// empty text and for an extension without a row. Pass only the last
// extension of a name ("gz" of "a.tar.gz").
std::string TypeByExtension(std::string_view ext);

}  // namespace vorex::mimedb
