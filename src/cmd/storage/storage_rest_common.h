// The storage REST protocol, version 7: what its server and its client share.
//
// Every request is a POST to "/vorex/storage/v7" + the drive's endpoint path
// (cleaned) + "/" + the method name, with the query keys of the method. Reply
// records use the node-to-node record encoding (cmd/rest/codec.h); file data
// travels raw; errors travel as the text of a 403 answer, or with their kind
// inside a reply record. A walk reply is a sequence of walkEntry records.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "cmd/rest/codec.h"
#include "cmd/storage/storage_datatypes.h"

namespace vorex {

inline constexpr std::string_view storageRESTVersion = "v7";
inline constexpr std::string_view storageRESTVersionPrefix = "/v7";
inline constexpr std::string_view storageRESTPrefix = "/vorex/storage";

// The methods, in the order the server registers them.
inline constexpr std::string_view storageRESTMethodDiskInfo = "diskinfo";
inline constexpr std::string_view storageRESTMethodMakeVol = "makevol";
inline constexpr std::string_view storageRESTMethodStatVol = "statvol";
inline constexpr std::string_view storageRESTMethodDeleteVol = "deletevol";
inline constexpr std::string_view storageRESTMethodListVols = "listvols";
inline constexpr std::string_view storageRESTMethodAppendFile = "appendfile";
inline constexpr std::string_view storageRESTMethodWriteAll = "writeall";
inline constexpr std::string_view storageRESTMethodCreateFile = "createfile";
inline constexpr std::string_view storageRESTMethodStatFile = "statfile";
inline constexpr std::string_view storageRESTMethodReadAll = "readall";
inline constexpr std::string_view storageRESTMethodReadFile = "readfile";
inline constexpr std::string_view storageRESTMethodReadFileStream = "readfilestream";
inline constexpr std::string_view storageRESTMethodListDir = "listdir";
inline constexpr std::string_view storageRESTMethodWalk = "walk";
inline constexpr std::string_view storageRESTMethodDeleteFile = "deletefile";
inline constexpr std::string_view storageRESTMethodDeleteFileBulk = "deletefilebulk";
inline constexpr std::string_view storageRESTMethodRenameFile = "renamefile";
inline constexpr std::string_view storageRESTMethodVerifyFile = "verifyfile";
inline constexpr std::string_view storageRESTMethodGetInstanceID = "getinstanceid";

// The query keys.
inline constexpr std::string_view storageRESTVolume = "volume";
inline constexpr std::string_view storageRESTDirPath = "dir-path";
inline constexpr std::string_view storageRESTFilePath = "file-path";
inline constexpr std::string_view storageRESTSrcVolume = "source-volume";
inline constexpr std::string_view storageRESTSrcPath = "source-path";
inline constexpr std::string_view storageRESTDstVolume = "destination-volume";
inline constexpr std::string_view storageRESTDstPath = "destination-path";
inline constexpr std::string_view storageRESTOffset = "offset";
inline constexpr std::string_view storageRESTLength = "length";
inline constexpr std::string_view storageRESTCount = "count";
inline constexpr std::string_view storageRESTMarkerPath = "marker";
inline constexpr std::string_view storageRESTLeafFile = "leaf-file";
inline constexpr std::string_view storageRESTRecursive = "recursive";
inline constexpr std::string_view storageRESTBitrotAlgo = "bitrot-algo";
inline constexpr std::string_view storageRESTBitrotHash = "bitrot-hash";
inline constexpr std::string_view storageRESTInstanceID = "instance-id";

// The largest body or read that a handler holds in memory (appendfile's
// body, readfile's buffer): far above an erasure shard block, far below what
// would hurt the serving node. Larger requests get errInvalidArguments before
// anything is allocated. Streamed data (createfile, writeall, readfilestream)
// is never held whole and has no such limit.
inline constexpr int64_t storageRESTMaxBufferSize = int64_t{64} << 20;

// The longest request line the client sends: the HTTP server refuses request
// lines above 64 KiB, and a bulk delete of a thousand paths passes that. Such
// a delete goes out as several calls, each of them below this length.
inline constexpr size_t storageRESTMaxRequestLine = size_t{48} << 10;

// The path under which the drive at `endpointPath` is served:
// "/vorex/storage/v7" joined with the path, slash-cleaned ("/mnt/disk1" gives
// "/vorex/storage/v7/mnt/disk1"); ".." elements never leave the prefix.
std::string storageRESTDrivePath(std::string_view endpointPath);

// The reply of deletefilebulk: one entry per requested path, in order; empty
// when that path was deleted.
struct bulkErrorsResponse {
    std::vector<Error> Errs;
};

// One entry of a walk reply: the entry as the drive's walk yields it and, for
// an object, the bytes of its leaf file. The client makes the object's
// FileInfo from them with the metadata reader its caller passed, so a remote
// walk reads metadata exactly as a local one does.
struct walkEntry {
    FileInfo Info;
    std::vector<uint8_t> Leaf;
    bool HasLeaf = false;
};

// The reply record of verifyfile: empty or the verification's error.
struct VerifyFileResp {
    Error Err;
};

namespace rest {

template <>
struct RecordFields<::vorex::DiskInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Total", &DiskInfo::Total), Field("Free", &DiskInfo::Free),
                        Field("Used", &DiskInfo::Used), Field("RootDisk", &DiskInfo::RootDisk));
};

template <>
struct RecordFields<VolInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Name", &VolInfo::Name), Field("Created", &VolInfo::Created));
};

template <>
struct RecordFields<ObjectPartInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Number", &ObjectPartInfo::Number), Field("Name", &ObjectPartInfo::Name),
                        Field("ETag", &ObjectPartInfo::ETag), Field("Size", &ObjectPartInfo::Size),
                        Field("ActualSize", &ObjectPartInfo::ActualSize));
};

template <>
struct RecordFields<FileInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Volume", &FileInfo::Volume), Field("Name", &FileInfo::Name),
                        Field("ModTime", &FileInfo::ModTime), Field("Size", &FileInfo::Size),
                        Field("Mode", &FileInfo::Mode), Field("Metadata", &FileInfo::Metadata),
                        Field("Parts", &FileInfo::Parts), Field("Quorum", &FileInfo::Quorum));
};

template <>
struct RecordFields<bulkErrorsResponse> {
    static constexpr auto fields = std::make_tuple(Field("Errs", &bulkErrorsResponse::Errs));
};

template <>
struct RecordFields<walkEntry> {
    static constexpr auto fields =
        std::make_tuple(Field("Info", &walkEntry::Info), Field("Leaf", &walkEntry::Leaf),
                        Field("HasLeaf", &walkEntry::HasLeaf));
};

template <>
struct RecordFields<VerifyFileResp> {
    static constexpr auto fields = std::make_tuple(Field("Err", &VerifyFileResp::Err));
};

}  // namespace rest

}  // namespace vorex
