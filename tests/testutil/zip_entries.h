// The entries of a ZIP archive made by the server, read back with libarchive:
// name and content in archive order. Every entry must be a regular file of
// mode 0600.
#pragma once

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace vorex::testutil {

inline std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
        archive_read_data(a, content.data(), content.size());
        EXPECT_EQ(archive_entry_perm(e), 0600u);
        out.emplace_back(archive_entry_pathname(e), content);
    }
    archive_read_free(a);
    return out;
}

}  // namespace vorex::testutil
