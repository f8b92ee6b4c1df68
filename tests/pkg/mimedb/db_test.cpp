/*
 * Checks the table of file extensions and content types in three ways: chosen rows against their
 * expected types, the form of the whole table row by row, and the lookup that falls back to a
 * general type. Lookup is given bare lower-case extensions and points into the table itself, while
 * TypeByExtension first drops a dot and folds case.
 */
#include "pkg/mimedb/db.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorex::mimedb {
namespace {

TEST(MimeDB, TellingRows) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"txt", "text/plain"},
        {"conf", "text/plain"},
        {"ini", "text/plain"},
        {"log", "text/plain"},
        {"json", "application/json"},
        {"xml", "text/xml"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"md", "text/markdown"},
        {"yaml", "text/yaml"},
        {"yml", "text/yaml"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"mp4", "video/mp4"},
        {"mp3", "audio/mpeg"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tar", "application/x-tar"},
        {"7z", "application/x-7z-compressed"},
        {"wasm", "application/wasm"},
        {"c", "text/x-c"},
        {"cpp", "text/x-c"},
        {"h", "text/x-c"},
        {"exe", "application/x-msdownload"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    };
    for (const auto& [ext, type] : rows) {
        // The pointer is asserted before it is read, so an absent row ends the test with its name
        // instead of a crash.
        const mimeEntry* e = Lookup(ext);
        ASSERT_NE(e, nullptr) << ext;
        EXPECT_EQ(e->ContentType, type) << ext;
    }
    for (const char* ext : {"bin", "bpk", "buffer", "deploy", "dist", "distz", "dms", "dump", "elc", "img",
                            "lrf", "mar", "msm", "msp", "pkg", "so"}) {
        // This type is also the fallback of TypeByExtension, so only the pointer check shows that
        // these extensions have rows of their own.
        ASSERT_NE(Lookup(ext), nullptr) << ext;
        EXPECT_EQ(Lookup(ext)->ContentType, "application/octet-stream") << ext;
    }
}

TEST(MimeDB, TableIsSortedLowerCaseAndUnique) {
    auto rows = DB();
    // A floor, not an exact count: rows may be added freely, but a table cut short fails.
    EXPECT_GT(rows.size(), 1000u);
    std::set<std::string_view> seen;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_FALSE(r.Extension.empty());
        EXPECT_NE(r.Extension.front(), '.') << r.Extension;
        for (char ch : r.Extension) {
            EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << r.Extension;
        }
        EXPECT_FALSE(r.Entry.ContentType.empty()) << r.Extension;
        // The flag must be false in every row; setting it in one fails here.
        EXPECT_FALSE(r.Entry.Compressible) << r.Extension;
        EXPECT_TRUE(seen.insert(r.Extension).second) << r.Extension;
        if (i > 0) {
            // Strict byte order, so digits come before letters and two equal neighbours fail too.
            // The set above also catches repeats that are not adjacent.
            EXPECT_LT(rows[i - 1].Extension, r.Extension);
        }
        // Addresses are compared, not contents: Lookup has to return the entry inside the table
        // that DB() shows, not a copy.
        EXPECT_EQ(Lookup(r.Extension), &r.Entry);
    }
}

TEST(TypeByExtension, LooksUpTheLastExtension) {
    struct Case {
        std::string ext, want;
    };
    // ".Png" loses its dot and is lowered to "png". "..json" becomes ".json", which matches no row
    // because no extension in the table starts with a dot.
    const std::vector<Case> cases = {
        {".JSON", "application/json"},
        {"json", "application/json"},
        {".Png", "image/png"},
        {".gz", "application/gzip"},  // "a.tar.gz": callers pass the last one
        {"", "application/octet-stream"},
        {".", "application/octet-stream"},
        {".nosuchextension", "application/octet-stream"},
        {"..json", "application/octet-stream"},  // only one dot is removed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
    }
}

}  // namespace
}  // namespace vorex::mimedb
