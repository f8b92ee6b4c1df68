// The records that pass across the drive interface.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "cmd/storage/bitrot_algorithm.h"

namespace vorex {

// A drive's space.
struct DiskInfo {
    uint64_t Total = 0;     // file-system size without the blocks reserved for the superuser
    uint64_t Free = 0;      // bytes available to unprivileged users
    uint64_t Used = 0;      // bytes in use by this drive
    bool RootDisk = false;  // on the same device as "/"
};

// One volume (bucket directory).
struct VolInfo {
    std::string Name;
    Time Created;
};

// One part of an object as stored in its metadata.
struct ObjectPartInfo {
    int Number = 0;
    std::string Name;
    std::string ETag;
    int64_t Size = 0;        // bytes as stored
    int64_t ActualSize = 0;  // bytes before compression

    bool operator==(const ObjectPartInfo&) const = default;
};

// File mode bits: the type bits in the high bits, permissions in the low 9.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeIrregular = 1u << 19;
inline constexpr FileMode ModeType =
    ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket | ModeDevice | ModeCharDevice | ModeIrregular;
inline constexpr FileMode ModePerm = 0777;

// The mode bits of a stat(2) st_mode value.
FileMode FileModeFromStat(uint32_t stMode);

// One file, or one walked entry.
struct FileInfo {
    std::string Volume;
    std::string Name;  // a walked directory keeps its trailing "/"
    Time ModTime;
    int64_t Size = 0;
    FileMode Mode = 0;
    // Walked objects only: filled by the metadata function passed to Walk.
    std::map<std::string, std::string> Metadata;
    std::vector<ObjectPartInfo> Parts;
    int Quorum = 0;

    bool IsDir() const { return (Mode & ModeDir) != 0; }
};

// The expected whole-file digest handed to ReadFile.
struct BitrotVerifier {
    BitrotAlgorithm algorithm{};
    std::vector<uint8_t> sum;
};

}  // namespace vorex
