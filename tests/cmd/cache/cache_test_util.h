// Cache drives for tests: configured drive folders under one temporary
// directory, the format file's path and contents, and planted files with the
// access time a test needs.
//
// Thread safety: used by one test thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "pkg/disk/disk.h"
#include "testutil/temp_dir.h"

namespace vorex::testing {

struct CacheDrives {
    explicit CacheDrives(int n) {
        for (int i = 0; i < n; i++) add();
    }
    // One more configured drive folder (not made yet).
    std::string add() {
        paths.push_back(root.path() + "/drive" + std::to_string(paths.size() + 1));
        return paths.back();
    }
    std::string formatFile(size_t i) const { return paths[i] + "/.vorex.sys/format.json"; }

    testutil::TempDir root;
    std::vector<std::string> paths;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline disk::Info diskFigures(uint64_t total, uint64_t free) {
    disk::Info i;
    i.Total = total;
    i.Free = free;
    return i;
}

// Everything an opened object reader gives, then closes it; the open's or
// the read's error.
inline Result<std::string> readAll(Result<std::unique_ptr<GetObjectReader>> r) {
    if (!r.ok()) return r.err();
    io::BytesBuffer out;
    auto c = io::Copy(out, **r);
    ignoreError((*r)->Close(), "read to its end");
    if (c.err) return c.err;
    return out.String();
}

// Sets the file's access time, leaving its modification time.
inline void setAccessTime(const std::string& path, Time t) {
    const struct timespec ts[2] = {{static_cast<time_t>(t.Unix()), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

}  // namespace vorex::testing
