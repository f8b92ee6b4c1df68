// posix: the StorageAPI of one directory on a local disk.
//
// Every byte of the erasure backend is written and read through a drive
// like this one, either by this node's erasure-set engine or, for other
// nodes, through the storage REST server. A volume is a directory below the
// drive path (its name may have several elements, as the meta bucket's
// temporary area ".vorex.sys/tmp" does); files are plain files below it.
//
// Each operation opens with the same checks: its own arguments, the
// faulty-drive rule (more than 5 errFaultyDisk results fail every later call
// without touching the disk), the replaced-drive check (the drive path must
// still be the directory that was opened, by device and inode), and the
// volume's lookup. Volume names and paths are refused when they have a "."
// or ".." element, a NUL byte or an absolute form, and every joined path must
// stay below the drive's root and its volume (posix_paths.h): names also
// arrive from other nodes.
//
// Durability: CreateFile syncs the file before it returns; WriteAll and
// AppendFile write synchronously (O_SYNC); RenameFile, the commit point of
// every object write, syncs the directories it changed (into the temporary
// area, only the one the name left; RenameFileSyncLater of a file out of it
// into an existing folder none: its caller's next RenameFile into that
// folder syncs it); MakeVol syncs the
// directory that gained the volume. Files are written to the meta bucket's
// temporary area and renamed into place, so a crash leaves either the old or
// the new object, never a torn one.
//
// Thread safety: one handle serves every request of the process at once.
// Operations take no lock; the few shared fields (the error counter, the
// crawler's total, the connected flag) are atomics. Walk feeders and the
// crawler's timer, which may outlive a call, reach the handle through one
// small mutex that is never held across I/O. Object-name locking is done
// above the drive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"
#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/fs_syscalls.h"
#include "cmd/storage/storage_interface.h"

namespace vorex {

class posix;
struct PosixTestPeer;

// The spacing of the usage crawler's passes, from the end of one to the
// start of the next.
inline constexpr Duration usageCheckInterval = std::chrono::hours(12);

// What a drive takes from its surroundings; the defaults are the process's.
struct PosixOptions {
    // The system-call seam every file-system call goes through; null: osFS().
    // Must outlive the drive.
    FSSyscalls* sys = nullptr;
    // The clock of the usage crawler's waits and the walk's hand-over;
    // null: realClock().
    Clock* clock = nullptr;
    Duration usageCheckInterval = ::vorex::usageCheckInterval;
    // While requests are in flight the crawler waits `crawlThrottleSleep`
    // before an entry, at most `crawlThrottleMax` times.
    Duration crawlThrottleSleep = std::chrono::seconds(1);
    int crawlThrottleMax = 60;
    // The HTTP server's count of requests in flight; empty while there is no
    // server (the crawler then never waits).
    std::function<int()> httpRequestsInFlight;
    // The process-wide stop signal; null: none.
    std::shared_ptr<Signal> serviceDone;
    // How long (of `clock`) a walk feeder keeps its thread waiting for the
    // caller to take an entry; then it parks without a thread until a
    // receiver waits.
    Duration walkHandOver = std::chrono::seconds(1);
    // Whether the drive path is a mount point (the crawler runs only for
    // drives that are not); empty: mountinfo::IsLikelyMountPoint.
    std::function<bool(const std::string&)> isMountPoint;
};

// Opens the local drive at `path` (created when missing): the path is made
// absolute, checked (a directory, large enough, writable) and looked up to
// identify the drive. Starts the usage crawler unless the path is a mount
// point. Errors: errInvalidArguments (empty path), errDiskTooSmall, the ENOTDIR
// error for a file, errDiskNotFound, or the failure of creating the path or
// the writability probe.
Result<std::unique_ptr<posix>> newPosix(const std::string& path, PosixOptions opts = {});

// The absolute form of a drive path, created (0777) when missing, after the
// checks of newPosix.
Result<std::string> getValidPath(const std::string& path, FSSyscalls& sys = osFS());

// The file-system statistics of `path`; errDiskNotFound when it is missing,
// errFileNameTooLong for a component longer than 255 bytes.
Result<disk::Info> getDiskInfo(const std::string& path, FSSyscalls& sys = osFS());

// No error when `size` bytes (-1: unknown) may be written to the drive at
// `diskPath`: 95 % of the free space must exceed 900 MiB and the size.
// errDiskFull otherwise; the statistics' errors as getDiskInfo.
Error checkDiskFree(const std::string& diskPath, int64_t size, FSSyscalls& sys = osFS());

// fsync(2) of the directory `dir`: the entries created, renamed or removed
// in it survive a power loss.
Error syncDir(const std::string& dir, FSSyscalls& sys = osFS());

// Whether `dirPath` can be opened and holds no entry.
bool isDirEmpty(const std::string& dirPath, FSSyscalls& sys = osFS());

// The volumes of the drive at `diskPath`: directories of at least 3 bytes,
// in listing order. errDiskNotFound when the drive cannot be listed,
// errFaultyDisk on an I/O error.
Result<std::vector<VolInfo>> listVols(const std::string& diskPath, FSSyscalls& sys = osFS());

// Removes `path` (a file or an empty directory) and then each parent that
// became empty, up to but not including `basePath`. A directory that is not
// empty ends the work without error. Errors (of `path` itself only):
// errFileNotFound, errFileAccessDenied, errFaultyDisk; others unchanged.
Error deleteFile(const std::string& basePath, const std::string& path, FSSyscalls& sys = osFS());

// The walk stopped on purpose (a stop signal was raised).
inline const Error errWalkAbort = Error::New("treeWalk abort");

// Returned by a visit function of `walk` for a directory it must not enter
// (a link to a directory, which may loop); the walk goes on with the next entry.
inline const Error errSkipDir = Error::New("skip this directory");

// Visits `path` and, when it ends in "/", everything below it, parents before
// their entries, in listing order. A directory that cannot be listed is
// visited a second time instead. The first error of `visit` ends the walk,
// except errSkipDir, which only keeps the walk out of that directory.
Error walk(const Context& ctx, const std::string& path,
           const std::function<Error(const Context&, const std::string&)>& visit, FSSyscalls& sys = osFS());

class posix final : public StorageAPI {
public:
    ~posix() override;
    posix(const posix&) = delete;
    posix& operator=(const posix&) = delete;

    // ---- identity and state (posix.cpp)
    std::string String() const override { return diskPath; }
    bool IsOnline() const override { return connected.load(); }
    bool IsLocal() const override { return true; }
    Error LastError() const override { return {}; }
    // Runs neither the faulty-drive rule nor the replaced-drive check.
    Result<::vorex::DiskInfo> DiskInfo() override;
    // Stops the usage crawler and marks the handle offline; a second Close
    // does nothing more.
    Error Close() override;

    // ---- volumes (posix_volumes.cpp)
    Error MakeVol(const std::string& volume) override;
    Result<std::vector<VolInfo>> ListVols() override;
    Result<VolInfo> StatVol(const std::string& volume) override;
    Error DeleteVol(const std::string& volume) override;

    // ---- listing (posix_list.cpp)
    Result<std::vector<std::string>> ListDir(const std::string& volume, const std::string& dirPath, int count,
                                             const std::string& leafFile) override;
    // The entries are made only on demand: a feeder whose entry nobody takes
    // within opts.walkHandOver parks without a thread and resumes when a
    // receiver waits on the queue (Recv, RecvFor, RecvUntil or a Select; a
    // TryRecv alone does not resume it). Raising `endWalk` while it is parked
    // closes the queue at the next receive.
    Result<WalkResults> Walk(const std::string& volume, const std::string& dirPath, const std::string& marker,
                             bool recursive, const std::string& leafFile, readMetadataFunc readMetadata,
                             std::shared_ptr<Signal> endWalk) override;
    // Walk's entries in batches of walkBatchEntries (the last one may be
    // smaller), made on demand by one feeder that parks and resumes as
    // Walk's does.
    Result<WalkBatchResults> WalkBatches(const std::string& volume, const std::string& dirPath,
                                         const std::string& marker, bool recursive, const std::string& leafFile,
                                         readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) override;

    // ---- reads (posix_read.cpp)
    Result<std::vector<uint8_t>> ReadAll(const std::string& volume, const std::string& path) override;
    // A read that ends early keeps its count, with io::ErrEOF (io::ErrUnexpectedEOF
    // with a verifier, after some bytes).
    ReadFileResult ReadFile(const std::string& volume, const std::string& path, int64_t offset,
                            std::span<uint8_t> buf, const BitrotVerifier* verifier) override;
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& volume, const std::string& path,
                                                           int64_t offset, int64_t length) override;

    // ---- writes, renames, lookups and deletes (posix_files.cpp)
    Error CreateFile(const std::string& volume, const std::string& path, int64_t size,
                     io::Reader& reader) override;
    Error WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) override;
    Error AppendFile(const std::string& volume, const std::string& path,
                     std::span<const uint8_t> buf) override;
    Error RenameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath) override;
    // Leaves the syncs out when the file comes from the temporary area into
    // a folder that exists; otherwise as RenameFile.
    Error RenameFileSyncLater(const std::string& srcVolume, const std::string& srcPath,
                              const std::string& dstVolume, const std::string& dstPath) override;
    Result<FileInfo> StatFile(const std::string& volume, const std::string& path) override;
    Error DeleteFile(const std::string& volume, const std::string& path) override;
    DeleteFileBulkResult DeleteFileBulk(const std::string& volume,
                                        const std::vector<std::string>& paths) override;

    // ---- verification (posix_verify.cpp)
    // For the streaming algorithm a shard size of 0 or less is
    // errInvalidArguments, and a digest or block cut short by the end of the
    // file is a mismatch.
    Error VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                     std::span<const uint8_t> sum, int64_t shardSize) override;

    // The volume directory of `volume`: errVolumeNotFound for an empty, ".",
    // ".." or otherwise unsafe name.
    Result<std::string> getVolDir(const std::string& volume) const;
    // No error when the drive path is still the directory that was opened;
    // errDiskNotFound once it was replaced (for good) or while it is missing.
    Error checkDiskFound();

private:
    friend Result<std::unique_ptr<posix>> newPosix(const std::string& path, PosixOptions opts);
    friend struct PosixTestPeer;
    struct WalkState;
    // The walk of Walk and WalkBatches, after the opening checks; fills in a
    // null `endWalk`.
    Result<std::shared_ptr<WalkState>> startWalk(const std::string& volume, const std::string& dirPath,
                                                 const std::string& marker, bool recursive,
                                                 const std::string& leafFile, readMetadataFunc readMetadata,
                                                 std::shared_ptr<Signal>& endWalk);
    // What the tasks that may outlive a call (walk feeders, the crawler's
    // timer) hold of the handle. The mutex is never held across I/O.
    struct DriveRef {
        std::mutex mu;
        std::condition_variable cv;
        posix* drive = nullptr;  // guarded by mu; null once the handle is being destroyed
        int active = 0;          // guarded by mu: walk steps using `drive` now
        int feeding = 0;         // guarded by mu: walk feeders holding a thread now
        Timer crawlTimer;        // guarded by mu: the crawler's next pass
    };

    posix(std::string path, FileStat fi, bool mount, PosixOptions opts);

    // How the lookup of a volume directory maps its failures.
    enum class VolLookup {
        Standard,      // not-exist: errVolumeNotFound, EIO: errFaultyDisk
        NotExistOnly,  // only not-exist is mapped
        TooManyFiles,  // Standard plus ENFILE/EMFILE: errTooManyOpenFiles
    };

    // errFaultyDisk once more than 5 such results were returned.
    Error checkFaulty() const;
    // The faulty-drive rule, the replaced-drive check, getVolDir and the
    // lookup of the volume directory; gives the volume directory.
    Result<std::string> openVolume(const std::string& volume, VolLookup lookup);
    // openVolume without the lookup of the volume directory, for reads that
    // find the volume through their own file: when such a read fails,
    // volumeLookup gives the error openVolume would have given first (none
    // when the volume is there).
    Result<std::string> volumeForRead(const std::string& volume);
    Error volumeLookup(const std::string& volDir, VolLookup lookup);
    // How a path inside a volume is joined to the volume directory.
    enum class Join {
        KeepSlash,  // pathJoin: a trailing "/" is kept
        Clean,      // a plain, cleaning join: a trailing "/" is dropped
        Below,      // Clean, and the result must not be the volume directory itself
    };
    // The path checked (checkVolumePath) and joined, verified to stay below
    // the volume directory, and length-checked.
    Result<std::string> filePath(const std::string& volDir, const std::string& path,
                                 Join join = Join::KeepSlash) const;
    // ListDir and ReadAll below a volume directory openVolume gave: a walk
    // checks the drive and the volume once, not per entry.
    // With `volFd` (a descriptor of volDir, or -1) the lookups of the leaf
    // files go through it.
    Result<std::vector<std::string>> listDirAt(const std::string& volDir, const std::string& dirPath,
                                               int count, const std::string& leafFile, int volFd = -1);
    // Whether the leaf file `leaf` (a full path below volDir) is there, looked
    // up through `volFd` when it is a descriptor of volDir.
    bool hasLeafAt(const std::string& volDir, int volFd, const std::string& leaf);
    // A walked object's leaf file (errors as readAllAt's), opened through
    // `volFd` when it is a descriptor of volDir. `absent`, when given, tells
    // whether the open found no such file (or a parent that is no directory).
    Result<std::vector<uint8_t>> readLeafAt(const std::string& volDir, int volFd, const std::string& path,
                                            bool* absent = nullptr);
    Result<std::vector<uint8_t>> readAllAt(const std::string& volDir, const std::string& path);
    ReadFileResult readFileAt(const std::string& volDir, const std::string& path, int64_t offset,
                              std::span<uint8_t> buf, const BitrotVerifier* verifier);
    // Counts an errFaultyDisk result, then passes it on.
    Error counted(Error err);
    template <class T>
    Result<T> counted(Result<T> r) {
        if (!r.ok()) countFaulty(r.err());
        return r;
    }
    void countFaulty(const Error& err);

    // The common first half of WriteAll and AppendFile (counts its own result).
    Result<std::unique_ptr<OSFile>> openFile(const std::string& volume, const std::string& path, int flags);
    // RenameFile's body; with `syncLater` the syncs are left to the caller
    // where RenameFileSyncLater allows it.
    Error renameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath, bool syncLater);
    // Makes the directory changes of a finished rename durable: the folder
    // the name left, and with `dstDurable` the ones it entered or created.
    Error syncRename(const std::string& srcFilePath, const std::string& dstFilePath,
                     const std::string& dstFirstExisting, bool dstDurable);

    // Paths (absolute, clean) that a rename, delete or volume creation is
    // changing now, together with their parents: a rename that moves an
    // object out leaves its parents empty until it prunes them, and one that
    // moves an object in makes them empty first. Marked until unmarked.
    void markChanging(const std::vector<std::string>& paths);
    void unmarkChanging(const std::vector<std::string>& paths);
    // Whether `dir` (absolute, clean) is an empty directory once nothing
    // below it is changing: an empty parent that a change in flight makes
    // or prunes is never taken for a directory object. False when it is gone.
    bool settledEmptyDir(const std::string& dir);
    bool changingBelow(const std::string& dir) const;  // changesMu_ held

    // The usage crawler (posix_crawler.cpp): the first pass at once, then a
    // pass usageCheckInterval after each one ends, until Close or the
    // process-wide stop. No thread waits between passes.
    void diskUsage();
    void usagePass(bool first);
    void scheduleUsagePass();
    // Waits while HTTP requests are in flight (at most crawlThrottleMax
    // times); returns early when the drive is closed.
    void crawlThrottle();

    // Constant after construction.
    const std::string diskPath;   // absolute, cleaned
    const FileStat diskFileInfo;  // identifies the drive by device and inode
    const bool diskMount;         // a mount point: no crawler, Used from the statistics
    const PosixOptions opts_;
    FSSyscalls& sys_;
    Clock& clock_;
    // 32 KiB buffers aligned for uncached I/O; taken per operation.
    AlignedBufferPool pool;

    std::atomic<uint64_t> totalUsed{0};  // written by the crawler only
    std::atomic<int32_t> ioErrCount{0};  // errFaultyDisk results so far; never reset
    std::atomic<bool> connected{true};   // false after Close or a replaced drive

    // Closed by Close: ends the usage crawler.
    const std::shared_ptr<Signal> stopUsageCh = std::make_shared<Signal>();
    WaitGroup crawlTasks_;  // crawler passes in flight; waited for on destruction

    std::mutex changesMu_;
    std::condition_variable changesCv_;    // notified when a change ends
    std::multiset<std::string> changing_;  // guarded by changesMu_

    // The handle as seen by walk feeders and the crawler's timer:
    // destruction waits for a walk step in progress and makes later ones end
    // their walk, and no crawler pass starts after it began.
    const std::shared_ptr<DriveRef> self_;
};

}  // namespace vorex
