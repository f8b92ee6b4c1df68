// StorageAPI: the interface of one drive.
//
// Two implementations: `posix`, a local directory, and `storageRESTClient`, a
// drive of another node reached over the storage REST protocol. Callers never
// look behind the interface; they compare the returned errors with the fixed
// drive errors of storage_errors.h (or recognise a HashMismatchError by kind).
//
// Thread safety: one handle is shared by every request of the process; every
// operation may be called concurrently, on the same or on different paths.
// Object-name locking happens above this interface, never in a drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/storage/storage_datatypes.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

// Turns the bytes of an object's leaf file into the FileInfo of that object;
// an error for bytes that cannot be read, and the walk leaves that object out.
using readMetadataFunc = std::function<Result<FileInfo>(std::span<const uint8_t> buf,
                                                        const std::string& volume, const std::string& entry)>;

// The result queue of a walk: closed when the walk ends (also after an early stop).
using WalkResults = std::shared_ptr<Chan<FileInfo>>;

// The result queue of a batched walk: each value holds the walk's next
// entries in order, never none. Closed when the walk ends (also after an
// early stop).
using WalkBatchResults = std::shared_ptr<Chan<std::vector<FileInfo>>>;
// At most this many entries go into one batch...
inline constexpr size_t walkBatchEntries = 64;
// ...and at most this many batches wait for the reader.
inline constexpr size_t walkBatchQueue = 4;

// A stream of ReadFileStream that knows how many bytes it will give: the
// local drive's, from the size of the file it opened, capped by the range
// asked for. A file that changes size while it is read may give a different
// count; none does in normal operation, as shard files are written once.
class SizedReadCloser : public io::ReadCloser {
public:
    virtual int64_t Size() const = 0;
};

// The result of ReadFile: the bytes read into the buffer and the error that
// stopped the read. A short read keeps its count (with io::ErrEOF or
// io::ErrUnexpectedEOF); a failed verification counts 0.
struct [[nodiscard]] ReadFileResult {
    int64_t n = 0;
    Error err;
};

// The result of DeleteFileBulk: one error per path (same order), and the call's own failure.
struct [[nodiscard]] DeleteFileBulkResult {
    std::vector<Error> errs;
    Error err;
};

class StorageAPI {
public:
    virtual ~StorageAPI() = default;

    // ---- identity and state
    // The drive path (local) or the remote drive's URL.
    virtual std::string String() const = 0;
    // False after Close, after a local drive was found replaced, or after a
    // network failure or instance mismatch of a remote drive.
    virtual bool IsOnline() const = 0;
    // True for a drive of this machine served in this process: a small read
    // of it is a short call that its caller may run itself rather than hand
    // to a task. Unknown kinds of drive count as remote.
    virtual bool IsLocal() const { return false; }
    // Always empty for a local drive; the raw error of the last failed call remotely.
    virtual Error LastError() const = 0;
    virtual Result<::vorex::DiskInfo> DiskInfo() = 0;
    // Ends the handle. Always succeeds.
    virtual Error Close() = 0;

    // ---- volumes
    virtual Error MakeVol(const std::string& volume) = 0;
    virtual Result<std::vector<VolInfo>> ListVols() = 0;
    virtual Result<VolInfo> StatVol(const std::string& volume) = 0;
    virtual Error DeleteVol(const std::string& volume) = 0;

    // ---- files
    // Entries of one directory: sub-directories with a trailing "/", except
    // those holding `leafFile`. count > 0 caps the list.
    virtual Result<std::vector<std::string>> ListDir(const std::string& volume, const std::string& dirPath,
                                                     int count, const std::string& leafFile) = 0;
    // A sorted walk of the entries under dirPath after marker, one FileInfo
    // per directory or object. Closing (or raising) `endWalk` stops it; the
    // returned queue is always closed when the walk ends.
    virtual Result<WalkResults> Walk(const std::string& volume, const std::string& dirPath,
                                     const std::string& marker, bool recursive, const std::string& leafFile,
                                     readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) = 0;
    // Walk for a reader that takes many entries in a row: the same entries in
    // the same order, handed over in batches, so that a walk costs one
    // hand-over between tasks per batch instead of one per entry. The walk
    // runs ahead of its reader by at most walkBatchQueue full batches plus the
    // one being made; once those wait untaken it stops as Walk's would (a local
    // drive's parks without a thread). Closing `endWalk` stops it; batches
    // queued before are still delivered. The default adapts Walk, taking what
    // it has ready, so every drive supports it.
    virtual Result<WalkBatchResults> WalkBatches(const std::string& volume, const std::string& dirPath,
                                                 const std::string& marker, bool recursive,
                                                 const std::string& leafFile, readMetadataFunc readMetadata,
                                                 std::shared_ptr<Signal> endWalk);
    // The whole content of a small file.
    virtual Result<std::vector<uint8_t>> ReadAll(const std::string& volume, const std::string& path) = 0;
    // Fills buf from offset: the count read and the error that stopped it
    // (io::ErrEOF when the file ends first). With a verifier the whole file is
    // hashed while read, and the full count comes only when the digest matches.
    virtual ReadFileResult ReadFile(const std::string& volume, const std::string& path, int64_t offset,
                                     std::span<uint8_t> buf, const BitrotVerifier* verifier) = 0;
    // The byte range [offset, offset+length), read ahead in the background;
    // a range past the end of the file ends early. The caller owns and must
    // close the stream (a SizedReadCloser when its length is known).
    virtual Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& volume,
                                                                   const std::string& path, int64_t offset,
                                                                   int64_t length) = 0;
    // Creates a new file from the stream, which must give exactly `size`
    // bytes (-1 when unknown).
    virtual Error CreateFile(const std::string& volume, const std::string& path, int64_t size,
                             io::Reader& reader) = 0;
    virtual Error WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) = 0;
    virtual Error AppendFile(const std::string& volume, const std::string& path,
                             std::span<const uint8_t> buf) = 0;
    // Moves a file, or a directory when both paths end in "/", creating parents.
    virtual Error RenameFile(const std::string& srcVolume, const std::string& srcPath,
                             const std::string& dstVolume, const std::string& dstPath) = 0;
    // RenameFile of a file that leaves the temporary area for a folder whose
    // sync the caller makes itself afterwards, with a RenameFile into that same
    // folder on this drive: until then a power loss may undo the move, which
    // leaves the file in the temporary area (purged at start-up) or nowhere.
    // The folder must exist and stay (the caller holds its lock); a parent the
    // move has to create is synced at once.
    // The caller must not count the move as durable before that sync. A drive
    // that cannot leave the sync to the caller syncs as RenameFile does (the
    // default: a remote drive's RenameFile on the wire).
    virtual Error RenameFileSyncLater(const std::string& srcVolume, const std::string& srcPath,
                                      const std::string& dstVolume, const std::string& dstPath) {
        return RenameFile(srcVolume, srcPath, dstVolume, dstPath);
    }
    // A regular file's information; errFileNotFound for a directory.
    virtual Result<FileInfo> StatFile(const std::string& volume, const std::string& path) = 0;
    // Removes the file and then each parent directory that became empty.
    virtual Error DeleteFile(const std::string& volume, const std::string& path) = 0;
    virtual DeleteFileBulkResult DeleteFileBulk(const std::string& volume,
                                                const std::vector<std::string>& paths) = 0;
    // Checks a shard file against its digest (per shard block for the
    // streaming algorithm); HashMismatchError on a mismatch.
    virtual Error VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                             std::span<const uint8_t> sum, int64_t shardSize) = 0;
};

}  // namespace vorex
