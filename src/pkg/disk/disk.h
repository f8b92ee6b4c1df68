// Drive statistics, the direct-I/O switch and the drive speed test.
//
// `GetInfo` reads the file-system statistics of a path; `IsRootDisk` tells
// whether a path lies on the device of "/"; `OpenFileDirectIO` and
// `DisableDirectIO` turn uncached (O_DIRECT) I/O on and off for one file;
// `GetPerformance` measures write and read speed in a scratch directory.
// Failures of the operating system are `SysError{op, path, errno}`.
//
// Thread safety: stateless; every function may run in many tasks at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace vorex::disk {

// File-system statistics of a path.
struct Info {
    uint64_t Total = 0;  // bytes, without the blocks reserved for the superuser
    uint64_t Free = 0;   // bytes available to unprivileged users
    uint64_t Files = 0;  // inodes in total
    uint64_t Ffree = 0;  // free inodes
    std::string FSType;  // file-system name (getFSType)
    uint64_t Usage = 0;  // GetInfo leaves it 0

    bool operator==(const Info&) const = default;
};

// The result of one drive speed test. JSON: "path", "error" (left out when
// empty), "writeSpeed", "readSpeed".
struct Performance {
    std::string Path;
    std::string Error;
    double WriteSpeed = 0;  // bytes per second
    double ReadSpeed = 0;   // bytes per second
};

// With ordered_json the keys come in field order.
void to_json(nlohmann::json& j, const Performance& p);
void to_json(nlohmann::ordered_json& j, const Performance& p);
void from_json(const nlohmann::json& j, Performance& p);
void from_json(const nlohmann::ordered_json& j, Performance& p);

// The name of a statfs type number: the number in lower-case hexadecimal
// looked up in a fixed table ("ef53" is "EXT4"); "UNKNOWN" when not there.
std::string getFSType(uint64_t ftype);

// The statistics of `path`; a statfs failure gives the error.
Result<Info> GetInfo(const std::string& path);

// Whether `path` (links followed) lies on the same device as "/"; a failed
// lookup of either gives the error.
Result<bool> IsRootDisk(const std::string& path);

// open(2) of `path` with `flags` plus O_DIRECT and O_CLOEXEC; the caller owns
// the descriptor. A file system without uncached I/O fails with EINVAL.
Result<int> OpenFileDirectIO(const std::string& path, int flags, uint32_t perm);

// Clears O_DIRECT on an open descriptor (reads its status flags and writes
// them back without it). `name` only goes into the error text.
Error DisableDirectIO(int fd, std::string_view name = {});

// The two timed steps of the speed test: one write of `data` to a created or
// truncated file (mode 0666), synchronised (a sync failure is ignored), and
// one read into `buf`. Each gives the bytes moved and the error that stopped it.
struct [[nodiscard]] FileIOResult {
    size_t n = 0;
    Error err;
};
FileIOResult writeFile(const std::string& path, std::span<const uint8_t> data);
FileIOResult readFile(const std::string& path, std::span<uint8_t> buf);

struct [[nodiscard]] PerfResult {
    double writeSpeed = 0;  // bytes per second
    double readSpeed = 0;
    Error err;
};

// Writes and reads ten 1 MiB files in `path` and gives the mean speeds.
// `path` must be a scratch directory of its own: it is created (with parents,
// mode 0777) and removed WITH EVERYTHING IN IT on every way out.
PerfResult doPerfMeasure(const std::string& path);

// doPerfMeasure as a record: its error's text in Error (both speeds 0), else
// the speeds. Path is left empty for the caller to fill.
Performance GetPerformance(const std::string& path);

}  // namespace vorex::disk
