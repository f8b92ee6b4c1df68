// The table of embedded files that the build generates (see ui_assets.cmake):
// one row per file, its full name and the bounds of its bytes in the
// executable's read-only data.
#pragma once

#include <cstddef>

namespace vorex::browser {

struct embeddedFile {
    const char* name;  // "production/<file>"
    const unsigned char* begin;
    const unsigned char* end;
};

extern const embeddedFile embeddedFiles[];
extern const size_t embeddedFileCount;

}  // namespace vorex::browser
