// A fresh scratch directory for a test, removed with everything in it when
// the test ends.
//
// Thread safety: made and removed by one thread; its path may be used by any.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorex::testutil {

class TempDir {
public:
    // Under $TMPDIR (or /tmp).
    TempDir() : TempDir(tmpRoot()) {}
    // Under `root`, for tests that need a particular file system.
    explicit TempDir(const std::string& root) {
        std::string tmpl = root + "/vorex-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp under " << root << " failed";
            return;
        }
        path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // Restore search permission that a test may have taken away.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::filesystem::path fsPath() const { return path_; }
    // The path of `rel` inside the directory.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    static std::string tmpRoot() {
        const char* t = std::getenv("TMPDIR");
        return t && *t ? t : "/tmp";
    }

private:
    std::string path_;
};

}  // namespace vorex::testutil
