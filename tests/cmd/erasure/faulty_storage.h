// FaultyStorage: a drive for engine tests that fails on command.
//
// It wraps a real drive (ForwardingStorage) and, per call, consults a list of
// faults. A fault names the operations it applies to (none: all), an
// optional predicate on the call's volumes and paths, how many matching calls
// pass before it strikes ("fails after N calls") and how many it then hits
// (-1: for ever). What it does when it strikes:
//   - fail: the call answers `err` (errDiskNotFound, errFaultyDisk,
//     errDiskAccessDenied, ...) without reaching the drive;
//   - shortRead: ReadFileStream and ReadAll give `atByte` bytes and then `err`
//     (io::ErrUnexpectedEOF for a plain short read, errFaultyDisk for a drive
//     that dies mid-read); CreateFile, WriteAll and AppendFile hand the drive
//     only `atByte` bytes followed by `err` (a drive dying mid-write);
//   - flipByte: ReadFileStream and ReadAll give the data with the byte at
//     stream offset `atByte` inverted (bit rot).
// setOffline makes every call answer errDiskNotFound and IsOnline false.
// The wrapper counts calls per operation and the ReadFileStream streams not
// yet closed (or destroyed), so tests can check that handles are released.
//
// ReadFile is passed through untouched: the engine reads shards through
// ReadFileStream.
//
// Thread safety: every member may be used from any task; the fault list and
// counters are guarded by one mutex, which is never held across a drive call.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_forwarding.h"

namespace vorex::testing {

enum class StorageOp : int {
    DiskInfo,
    MakeVol,
    ListVols,
    StatVol,
    DeleteVol,
    ListDir,
    Walk,
    ReadAll,
    ReadFileStream,
    CreateFile,
    WriteAll,
    AppendFile,
    RenameFile,
    StatFile,
    DeleteFile,
    DeleteFileBulk,
    VerifyFile,
    count_,
};

// The call as a fault's predicate sees it; dstVolume/dstPath only for RenameFile.
struct StorageCall {
    StorageOp op;
    std::string volume;
    std::string path;
    std::string dstVolume;
    std::string dstPath;
};

struct Fault {
    enum class Kind { fail, shortRead, flipByte };

    std::vector<StorageOp> ops;                     // empty: every operation
    std::function<bool(const StorageCall&)> match;  // empty: every call of those operations
    Kind kind = Kind::fail;
    Error err = errFaultyDisk;
    int skip = 0;        // matching calls that pass before the fault strikes
    int times = -1;      // matching calls it then hits; -1 for ever
    int64_t atByte = 0;  // shortRead: bytes that still pass; flipByte: offset of the flipped byte

    // Shorthands for the common cases; the data faults hit shard streams
    // (add StorageOp::ReadAll to `ops` to hit whole-file reads too).
    static Fault Fail(std::vector<StorageOp> ops, Error err, int skip = 0, int times = -1) {
        Fault f;
        f.ops = std::move(ops);
        f.err = std::move(err);
        f.skip = skip;
        f.times = times;
        return f;
    }
    static Fault ShortRead(int64_t atByte, Error err = io::ErrUnexpectedEOF) {
        Fault f;
        f.ops = {StorageOp::ReadFileStream};
        f.kind = Kind::shortRead;
        f.err = std::move(err);
        f.atByte = atByte;
        return f;
    }
    static Fault FlipByte(int64_t atByte) {
        Fault f;
        f.ops = {StorageOp::ReadFileStream};
        f.kind = Kind::flipByte;
        f.atByte = atByte;
        return f;
    }
};

class FaultyStorage final : public ForwardingStorage {
public:
    explicit FaultyStorage(std::shared_ptr<StorageAPI> next)
        : ForwardingStorage(std::move(next)), state_(std::make_shared<shared>()) {}

    // Adds a fault after those already present; the first one that strikes
    // decides a call.
    void inject(Fault f) {
        std::lock_guard<std::mutex> l(state_->mu);
        faults_.push_back({std::move(f), 0, 0});
    }
    void clear() {
        std::lock_guard<std::mutex> l(state_->mu);
        faults_.clear();
    }
    void setOffline(bool offline) { offline_ = offline; }

    int calls(StorageOp op) const {
        std::lock_guard<std::mutex> l(state_->mu);
        return calls_[size_t(op)];
    }
    // ReadFileStream streams handed out and not yet closed or destroyed.
    int openStreams() const { return state_->open.load(); }

    bool IsOnline() const override { return !offline_ && ForwardingStorage::IsOnline(); }

    Result<::vorex::DiskInfo> DiskInfo() override {
        if (auto f = strike({StorageOp::DiskInfo, {}, {}, {}, {}})) return f->err;
        return ForwardingStorage::DiskInfo();
    }
    Error MakeVol(const std::string& volume) override {
        if (auto f = strike({StorageOp::MakeVol, volume, {}, {}, {}})) return f->err;
        return ForwardingStorage::MakeVol(volume);
    }
    Result<std::vector<VolInfo>> ListVols() override {
        if (auto f = strike({StorageOp::ListVols, {}, {}, {}, {}})) return f->err;
        return ForwardingStorage::ListVols();
    }
    Result<VolInfo> StatVol(const std::string& volume) override {
        if (auto f = strike({StorageOp::StatVol, volume, {}, {}, {}})) return f->err;
        return ForwardingStorage::StatVol(volume);
    }
    Error DeleteVol(const std::string& volume) override {
        if (auto f = strike({StorageOp::DeleteVol, volume, {}, {}, {}})) return f->err;
        return ForwardingStorage::DeleteVol(volume);
    }
    Result<std::vector<std::string>> ListDir(const std::string& volume, const std::string& dirPath, int count,
                                             const std::string& leafFile) override {
        if (auto f = strike({StorageOp::ListDir, volume, dirPath, {}, {}})) return f->err;
        return ForwardingStorage::ListDir(volume, dirPath, count, leafFile);
    }
    Result<WalkResults> Walk(const std::string& volume, const std::string& dirPath, const std::string& marker,
                             bool recursive, const std::string& leafFile, readMetadataFunc readMetadata,
                             std::shared_ptr<Signal> endWalk) override {
        if (auto f = strike({StorageOp::Walk, volume, dirPath, {}, {}})) return f->err;
        return ForwardingStorage::Walk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata),
                                       std::move(endWalk));
    }
    Result<WalkBatchResults> WalkBatches(const std::string& volume, const std::string& dirPath,
                                         const std::string& marker, bool recursive, const std::string& leafFile,
                                         readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) override {
        if (auto f = strike({StorageOp::Walk, volume, dirPath, {}, {}})) return f->err;
        return ForwardingStorage::WalkBatches(volume, dirPath, marker, recursive, leafFile,
                                              std::move(readMetadata), std::move(endWalk));
    }
    Result<std::vector<uint8_t>> ReadAll(const std::string& volume, const std::string& path) override {
        auto f = strike({StorageOp::ReadAll, volume, path, {}, {}});
        if (f && f->kind == Fault::Kind::fail) return f->err;
        auto data = ForwardingStorage::ReadAll(volume, path);
        if (!f || !data.ok()) return data;
        if (f->kind == Fault::Kind::flipByte) {
            if (f->atByte >= 0 && size_t(f->atByte) < data->size()) (*data)[size_t(f->atByte)] ^= 0xff;
            return data;
        }
        // A whole-file read cut short delivers nothing usable.
        if (data->size() > size_t(std::max<int64_t>(0, f->atByte))) return f->err;
        return data;
    }
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& volume, const std::string& path,
                                                           int64_t offset, int64_t length) override {
        auto f = strike({StorageOp::ReadFileStream, volume, path, {}, {}});
        if (f && f->kind == Fault::Kind::fail) return f->err;
        auto rc = ForwardingStorage::ReadFileStream(volume, path, offset, length);
        if (!rc.ok()) return rc;
        return std::unique_ptr<io::ReadCloser>(std::make_unique<stream>(std::move(*rc), f, state_));
    }
    Error CreateFile(const std::string& volume, const std::string& path, int64_t size,
                     io::Reader& reader) override {
        auto f = strike({StorageOp::CreateFile, volume, path, {}, {}});
        if (f && f->kind == Fault::Kind::fail) return f->err;
        if (!f || f->kind != Fault::Kind::shortRead)
            return ForwardingStorage::CreateFile(volume, path, size, reader);
        cutReader cut(reader, f->atByte, f->err);
        Error err = ForwardingStorage::CreateFile(volume, path, size, cut);
        return err ? err : f->err;
    }
    Error WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) override {
        auto f = strike({StorageOp::WriteAll, volume, path, {}, {}});
        if (f && f->kind == Fault::Kind::fail) return f->err;
        if (!f || f->kind != Fault::Kind::shortRead) return ForwardingStorage::WriteAll(volume, path, reader);
        cutReader cut(reader, f->atByte, f->err);
        Error err = ForwardingStorage::WriteAll(volume, path, cut);
        return err ? err : f->err;
    }
    Error AppendFile(const std::string& volume, const std::string& path,
                     std::span<const uint8_t> buf) override {
        auto f = strike({StorageOp::AppendFile, volume, path, {}, {}});
        if (f && f->kind == Fault::Kind::fail) return f->err;
        if (!f || f->kind != Fault::Kind::shortRead) return ForwardingStorage::AppendFile(volume, path, buf);
        size_t keep = std::min(buf.size(), size_t(std::max<int64_t>(0, f->atByte)));
        Error err = ForwardingStorage::AppendFile(volume, path, buf.first(keep));
        return err ? err : f->err;
    }
    Error RenameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath) override {
        if (auto f = strike({StorageOp::RenameFile, srcVolume, srcPath, dstVolume, dstPath})) return f->err;
        return ForwardingStorage::RenameFile(srcVolume, srcPath, dstVolume, dstPath);
    }
    // The faults of RenameFile hold for it too.
    Error RenameFileSyncLater(const std::string& srcVolume, const std::string& srcPath,
                              const std::string& dstVolume, const std::string& dstPath) override {
        if (auto f = strike({StorageOp::RenameFile, srcVolume, srcPath, dstVolume, dstPath})) return f->err;
        return ForwardingStorage::RenameFileSyncLater(srcVolume, srcPath, dstVolume, dstPath);
    }
    Result<FileInfo> StatFile(const std::string& volume, const std::string& path) override {
        if (auto f = strike({StorageOp::StatFile, volume, path, {}, {}})) return f->err;
        return ForwardingStorage::StatFile(volume, path);
    }
    Error DeleteFile(const std::string& volume, const std::string& path) override {
        if (auto f = strike({StorageOp::DeleteFile, volume, path, {}, {}})) return f->err;
        return ForwardingStorage::DeleteFile(volume, path);
    }
    DeleteFileBulkResult DeleteFileBulk(const std::string& volume,
                                        const std::vector<std::string>& paths) override {
        if (auto f = strike({StorageOp::DeleteFileBulk, volume, {}, {}, {}})) return {{}, f->err};
        return ForwardingStorage::DeleteFileBulk(volume, paths);
    }
    Error VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                     std::span<const uint8_t> sum, int64_t shardSize) override {
        if (auto f = strike({StorageOp::VerifyFile, volume, path, {}, {}})) return f->err;
        return ForwardingStorage::VerifyFile(volume, path, algo, sum, shardSize);
    }

private:
    struct shared {
        mutable std::mutex mu;
        std::atomic<int> open{0};
    };
    struct entry {
        Fault fault;
        int seen = 0;
        int hit = 0;
    };

    // The fault that decides this call, if any; counts the call.
    std::optional<Fault> strike(const StorageCall& call) {
        if (offline_) return Fault::Fail({}, errDiskNotFound);
        std::lock_guard<std::mutex> l(state_->mu);
        calls_[size_t(call.op)]++;
        for (auto& e : faults_) {
            const Fault& f = e.fault;
            if (!f.ops.empty() && std::find(f.ops.begin(), f.ops.end(), call.op) == f.ops.end()) continue;
            if (f.match && !f.match(call)) continue;
            if (++e.seen <= f.skip) continue;
            if (f.times >= 0 && e.hit >= f.times) continue;
            e.hit++;
            return f;
        }
        return std::nullopt;
    }

    // A stream handed out by ReadFileStream: counted while open, damaged as
    // its fault says.
    class stream final : public io::ReadCloser {
    public:
        stream(std::unique_ptr<io::ReadCloser> rc, std::optional<Fault> f, std::shared_ptr<shared> st)
            : rc_(std::move(rc)), f_(std::move(f)), st_(std::move(st)) {
            st_->open++;
        }
        ~stream() override { release(); }
        io::ReadResult Read(std::span<uint8_t> p) override {
            if (f_ && f_->kind == Fault::Kind::shortRead) {
                if (pos_ >= f_->atByte) return {0, f_->err};
                p = p.first(std::min(p.size(), size_t(f_->atByte - pos_)));
            }
            auto r = rc_->Read(p);
            if (f_ && f_->kind == Fault::Kind::flipByte && f_->atByte >= pos_ &&
                f_->atByte < pos_ + int64_t(r.n)) {
                p[size_t(f_->atByte - pos_)] ^= 0xff;
            }
            pos_ += int64_t(r.n);
            return r;
        }
        Error Close() override {
            Error err = rc_->Close();
            release();
            return err;
        }

    private:
        void release() {
            if (!released_) {
                released_ = true;
                st_->open--;
            }
        }
        std::unique_ptr<io::ReadCloser> rc_;
        std::optional<Fault> f_;
        std::shared_ptr<shared> st_;
        int64_t pos_ = 0;
        bool released_ = false;
    };

    // A source that ends with `err` after `limit` bytes.
    class cutReader final : public io::Reader {
    public:
        cutReader(io::Reader& r, int64_t limit, Error err)
            : r_(r), left_(std::max<int64_t>(0, limit)), err_(err) {}
        io::ReadResult Read(std::span<uint8_t> p) override {
            if (left_ == 0) return {0, err_};
            auto r = r_.Read(p.first(std::min(p.size(), size_t(left_))));
            left_ -= int64_t(r.n);
            return r;
        }

    private:
        io::Reader& r_;
        int64_t left_;
        Error err_;
    };

    std::shared_ptr<shared> state_;
    std::vector<entry> faults_;                           // guarded by state_->mu
    std::array<int, size_t(StorageOp::count_)> calls_{};  // guarded by state_->mu
    std::atomic<bool> offline_{false};
};

}  // namespace vorex::testing
