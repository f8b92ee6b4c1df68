// The browser user interface's files, built into the executable: the file
// table (full names such as "production/index.html"), their information and
// the directory tree over them. The contents are the executable's own
// read-only bytes, handed out without copying.
//
// Thread safety: the table and the tree are made once, on first use, and only
// read afterwards; any number of tasks may call these at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace vorex::browser {

// The information of one embedded file. Name() is the full name in the table.
class bindataFileInfo {
public:
    bindataFileInfo(std::string name, int64_t size, uint32_t mode, Time modTime)
        : name_(std::move(name)), size_(size), mode_(mode), modTime_(modTime) {}
    const std::string& Name() const { return name_; }
    int64_t Size() const { return size_; }
    uint32_t Mode() const { return mode_; }
    Time ModTime() const { return modTime_; }
    bool IsDir() const { return false; }

private:
    std::string name_;
    int64_t size_;
    uint32_t mode_;
    Time modTime_;
};

// Every file's mode and modification time (2019-07-02 18:48:12 UTC).
inline constexpr uint32_t assetMode = 0644;
inline constexpr int64_t assetModTimeUnix = 1562093292;

// The contents of the file `name` (back-slashes read as slashes); the error
// "Asset <name> not found" for a name not in the table.
Result<std::span<const uint8_t>> Asset(std::string_view name);
// Its information; "AssetInfo <name> not found".
Result<bindataFileInfo> AssetInfo(std::string_view name);
// The names of the children of the directory `name` ("" is the root), in no
// fixed order; "Asset <name> not found" for a missing element or a file.
Result<std::vector<std::string>> AssetDir(std::string_view name);
// Every full name of the table.
std::vector<std::string> AssetNames();

}  // namespace vorex::browser
