// ForwardingStorage: a StorageAPI that hands every operation to another
// drive. Test doubles and fault-injecting drives derive from it and override
// only the operations they change.
//
// Thread safety: as the wrapped drive's; the wrapper itself holds no state
// beyond the pointer, which is fixed at construction.
#pragma once

#include <memory>
#include <utility>

#include "cmd/storage/storage_interface.h"

namespace vorex {

// Overrides every virtual operation of StorageAPI, including the three that have a default body
// there: IsLocal, WalkBatches and RenameFileSyncLater. With the inherited defaults the wrapper
// would count as remote, build its batches from Walk and sync each rename at once, whatever the
// wrapped drive does. An operation added to StorageAPI with a default needs a forwarder here too,
// as the compiler will not ask for one.
class ForwardingStorage : public StorageAPI {
public:
    // `next` must not be null; it is shared with whoever else holds it.
    explicit ForwardingStorage(std::shared_ptr<StorageAPI> next) : next_(std::move(next)) {}

    std::string String() const override { return next_->String(); }
    bool IsOnline() const override { return next_->IsOnline(); }
    bool IsLocal() const override { return next_->IsLocal(); }
    Error LastError() const override { return next_->LastError(); }
    // The return type is written in full because inside the class the plain name DiskInfo means
    // this method, not the struct.
    Result<::vorex::DiskInfo> DiskInfo() override { return next_->DiskInfo(); }
    // Ends the wrapped handle itself, so everyone else who shares that drive sees it closed too.
    Error Close() override { return next_->Close(); }

    Error MakeVol(const std::string& volume) override { return next_->MakeVol(volume); }
    Result<std::vector<VolInfo>> ListVols() override { return next_->ListVols(); }
    Result<VolInfo> StatVol(const std::string& volume) override { return next_->StatVol(volume); }
    Error DeleteVol(const std::string& volume) override { return next_->DeleteVol(volume); }

    Result<std::vector<std::string>> ListDir(const std::string& volume, const std::string& dirPath, int count,
                                             const std::string& leafFile) override {
        return next_->ListDir(volume, dirPath, count, leafFile);
    }
    Result<WalkResults> Walk(const std::string& volume, const std::string& dirPath, const std::string& marker,
                             bool recursive, const std::string& leafFile, readMetadataFunc readMetadata,
                             std::shared_ptr<Signal> endWalk) override {
        // The moved pointer still names the caller's own Signal, so closing it stops the wrapped
        // drive's walk directly.
        return next_->Walk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata),
                           std::move(endWalk));
    }
    // A wrapper that changes Walk changes WalkBatches the same way: a
    // listing across sets walks with this one.
    Result<WalkBatchResults> WalkBatches(const std::string& volume, const std::string& dirPath,
                                         const std::string& marker, bool recursive, const std::string& leafFile,
                                         readMetadataFunc readMetadata, std::shared_ptr<Signal> endWalk) override {
        // Goes to the wrapped drive's batched walk and not to this object's Walk, so an override
        // of Walk alone does not show up here.
        return next_->WalkBatches(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata),
                                  std::move(endWalk));
    }
    Result<std::vector<uint8_t>> ReadAll(const std::string& volume, const std::string& path) override {
        return next_->ReadAll(volume, path);
    }
    ReadFileResult ReadFile(const std::string& volume, const std::string& path, int64_t offset,
                            std::span<uint8_t> buf, const BitrotVerifier* verifier) override {
        // `buf` is the caller's memory and is filled by the wrapped drive without a copy in
        // between.
        return next_->ReadFile(volume, path, offset, buf, verifier);
    }
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& volume, const std::string& path,
                                                           int64_t offset, int64_t length) override {
        // The stream is returned as it came, so a SizedReadCloser is still recognisable as one. An
        // override that wraps the stream hides its length unless it derives from SizedReadCloser
        // as well.
        return next_->ReadFileStream(volume, path, offset, length);
    }
    Error CreateFile(const std::string& volume, const std::string& path, int64_t size,
                     io::Reader& reader) override {
        // The reader is consumed by the wrapped drive, so an override that calls this twice does
        // not hand over the same bytes again.
        return next_->CreateFile(volume, path, size, reader);
    }
    Error WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) override {
        return next_->WriteAll(volume, path, reader);
    }
    Error AppendFile(const std::string& volume, const std::string& path,
                     std::span<const uint8_t> buf) override {
        return next_->AppendFile(volume, path, buf);
    }
    Error RenameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath) override {
        return next_->RenameFile(srcVolume, srcPath, dstVolume, dstPath);
    }
    Error RenameFileSyncLater(const std::string& srcVolume, const std::string& srcPath,
                              const std::string& dstVolume, const std::string& dstPath) override {
        // Like WalkBatches, this bypasses the wrapper's own RenameFile: a double that changes or
        // fails renames must override both.
        return next_->RenameFileSyncLater(srcVolume, srcPath, dstVolume, dstPath);
    }
    Result<FileInfo> StatFile(const std::string& volume, const std::string& path) override {
        return next_->StatFile(volume, path);
    }
    Error DeleteFile(const std::string& volume, const std::string& path) override {
        return next_->DeleteFile(volume, path);
    }
    DeleteFileBulkResult DeleteFileBulk(const std::string& volume,
                                        const std::vector<std::string>& paths) override {
        // The paths do not pass through this object's DeleteFile, so an override of that one
        // leaves bulk deletes unchanged.
        return next_->DeleteFileBulk(volume, paths);
    }
    Error VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                     std::span<const uint8_t> sum, int64_t shardSize) override {
        // Errors come back untouched, which keeps comparison by identity and the HashMismatchError
        // kind working through the wrapper.
        return next_->VerifyFile(volume, path, algo, sum, shardSize);
    }

protected:
    // For overrides that do something extra and then call the real drive. The reference is not
    // const although the method is, since a const wrapper does not make the drive const.
    StorageAPI& next() const { return *next_; }

private:
    // Shared ownership keeps the drive alive as long as the wrapper, and as the pointer never
    // changes, concurrent calls read it without a lock.
    const std::shared_ptr<StorageAPI> next_;
};

}  // namespace vorex
