// Mount points and sub-mounts: the mount-table checks made at start-up.
//
// `IsLikelyMountPoint` tells whether a directory is the root of a mounted file
// system; `CheckCrossDevice` refuses export paths that have other file systems
// mounted below them, reading the mount table "/proc/mounts".
//
// Thread safety: stateless; every function may run in many tasks at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorex::mountinfo {

// One line of the mount table.
struct mountInfo {
    std::string Device;
    std::string Path;
    std::string FSType;
    std::vector<std::string> Options;
    std::string Freq;  // reads as an integer
    std::string Pass;  // reads as an integer

    const std::string& String() const { return Path; }
    bool operator==(const mountInfo&) const = default;
};

// Mount-table entries in file order.
using mountInfos = std::vector<mountInfo>;

// The process's mount table.
inline constexpr const char* kProcMountsPath = "/proc/mounts";

// True when `path` (not a symbolic link) is on another device than its parent
// directory, or is the same inode as its parent; false on any lookup failure.
bool IsLikelyMountPoint(const std::string& path);

// The first sub-mount error of `absPaths` against "/proc/mounts"; a failure to
// read the table is returned as it is.
Error CheckCrossDevice(const std::vector<std::string>& absPaths);

// CheckCrossDevice against the mount table in `mountsPath`.
Error checkCrossDevice(const std::vector<std::string>& absPaths, const std::string& mountsPath);

// The error for a relative `path`, or for mounts of `mounts` strictly below
// `path` (listed in table order); none otherwise.
Error checkCrossMounts(const mountInfos& mounts, const std::string& path);

// The entries of the mount table in the file `path`.
Result<mountInfos> readProcMounts(const std::string& path);

// The entries of a mount table: lines of six white-space separated fields;
// a last line without a newline is not used. A line with another number of
// fields, or a Freq or Pass that is not a decimal integer, fails the whole
// table; so does a read failure (as a wrong number of fields).
Result<mountInfos> parseMountFrom(io::Reader& r);

}  // namespace vorex::mountinfo
