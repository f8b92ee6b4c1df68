#include "cmd/erasure/xl_heal_common.h"

#include <map>
#include <string_view>

#include "base/strings.h"
#include "cmd/erasure/bitrot.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {

CommonTime commonTime(const std::vector<Time>& modTimes) {
    std::map<Time, int> occurrences;
    for (const Time& t : modTimes) {
        if (t == zeroTimeSentinel) continue;
        occurrences[t]++;
    }
    CommonTime best;
    for (const auto& [t, count] : occurrences) {
        if (count > best.count || (count == best.count && t.After(best.modTime))) {
            best.modTime = t;
            best.count = count;
        }
    }
    return best;
}

std::vector<Time> bootModtimes(int n) {
    return std::vector<Time>(n > 0 ? n : 0, zeroTimeSentinel);
}

std::vector<Time> listObjectModtimes(const std::vector<xlMetaV1>& partsMetadata, const std::vector<Error>& errs) {
    auto modTimes = bootModtimes(static_cast<int>(partsMetadata.size()));
    for (size_t i = 0; i < partsMetadata.size(); i++) {
        if (i < errs.size() && errs[i]) continue;
        modTimes[i] = partsMetadata[i].Stat.ModTime;
    }
    return modTimes;
}

OnlineDisks listOnlineDisks(const StorageDisks& disks, const std::vector<xlMetaV1>& partsMetadata,
                            const std::vector<Error>& errs) {
    auto modTimes = listObjectModtimes(partsMetadata, errs);
    OnlineDisks out;
    out.modTime = commonTime(modTimes).modTime;
    out.onlineDisks.resize(disks.size());
    for (size_t i = 0; i < disks.size() && i < modTimes.size(); i++) {
        if (modTimes[i] == out.modTime) out.onlineDisks[i] = disks[i];
    }
    return out;
}

Result<xlMetaV1> getLatestXLMeta(const Context& ctx, const std::vector<xlMetaV1>& partsMetadata,
                                 const std::vector<Error>& errs) {
    if (Error err = reduceReadQuorumErrs(ctx, errs, objectIgnoredErrors, static_cast<int>(erasureSetDriveCount / 2))) {
        return err;
    }
    auto modTimes = listObjectModtimes(partsMetadata, errs);
    const Time modTime = commonTime(modTimes).modTime;
    const xlMetaV1* latest = nullptr;
    int count = 0;
    for (size_t i = 0; i < partsMetadata.size(); i++) {
        if (modTimes[i] == modTime && partsMetadata[i].IsValid()) {
            latest = &partsMetadata[i];
            count++;
        }
    }
    if (latest == nullptr || count < static_cast<int>(partsMetadata.size()) / 2) return errReadQuorum;
    return *latest;
}

namespace {

// What the deep scan needs of the copy's erasure coder: the coder's own
// refusal of the block counts, and the size of one shard of a full block.
Result<int64_t> deepScanShardSize(const ErasureInfo& e) {
    if (e.DataBlocks <= 0 || e.ParityBlocks < 0) return Error::New("invalid number of data or parity shards");
    if (e.DataBlocks + e.ParityBlocks > 256) return Error::New("too many shards: data + parity exceeds 256");
    return (e.BlockSize + e.DataBlocks - 1) / e.DataBlocks;
}

// The verification failures that are a drive's expected state, not news.
bool isExpectedVerifyError(const Error& err) {
    static constexpr std::string_view mismatch = "Bitrot verification mismatch - expected ";
    const std::string msg = err.Message();
    return msg.starts_with(mismatch) || msg == "file not found" || msg == "volume not found";
}

// The length of a part's shard file of the streaming kind on every drive:
// the part's shard bytes and one digest per shard block.
int64_t streamingShardFileLength(const ErasureInfo& e, int64_t shardSize, int64_t partSize) {
    const int64_t blocks = partSize / e.BlockSize;
    const int64_t shardBytes = blocks * shardSize + ceilFrac(partSize % e.BlockSize, e.DataBlocks);
    return streamingBitrotFileSize(shardBytes, shardSize, BitrotHighwayHash256S);
}

Error deepScanParts(const Context& ctx, StorageAPI& disk, const xlMetaV1& meta, const std::string& bucket,
                    const std::string& object) {
    auto shardSize = deepScanShardSize(meta.Erasure);
    if (!shardSize.ok()) return shardSize.err();
    if (meta.Erasure.BlockSize <= 0) return Error::New("invalid erasure block size");
    for (const auto& part : meta.Parts) {
        ChecksumInfo info = meta.Erasure.GetChecksumInfo(part.Name);
        // A copy without the part's checksum cannot vouch for its shard.
        if (!Available(info.Algorithm)) return errCorruptedFormat;
        const std::string partPath = pathJoin(object, part.Name);
        // A streaming file cut at a block boundary passes the check of every
        // block it still holds: its length must be the one the copy records.
        // (A whole-file digest covers the length already.)
        if (info.Algorithm == BitrotHighwayHash256S) {
            auto fi = disk.StatFile(bucket, partPath);
            if (!fi.ok()) {
                if (!isExpectedVerifyError(fi.err())) logger::LogIf(ctx, fi.err());
                return fi.err();
            }
            const int64_t want = streamingShardFileLength(meta.Erasure, *shardSize, part.Size);
            if (fi->Size != want) {
                return HashMismatchError("a shard file of " + std::to_string(want) + " bytes",
                                         std::to_string(fi->Size) + " bytes");
            }
        }
        if (Error err = disk.VerifyFile(bucket, partPath, info.Algorithm, info.Hash, *shardSize)) {
            if (!isExpectedVerifyError(err)) logger::LogIf(ctx, err);
            return err;
        }
    }
    return {};
}

// The status of every part file; a streaming shard file must also have the
// length its copy records, so that a cut file is found without reading it.
Error normalScanParts(StorageAPI& disk, const xlMetaV1& meta, const std::string& bucket, const std::string& object) {
    auto shardSize = deepScanShardSize(meta.Erasure);
    for (const auto& part : meta.Parts) {
        auto fi = disk.StatFile(bucket, pathJoin(object, part.Name));
        if (!fi.ok()) return fi.err();
        if (!shardSize.ok() || meta.Erasure.BlockSize <= 0) continue;
        if (meta.Erasure.GetChecksumInfo(part.Name).Algorithm != BitrotHighwayHash256S) continue;
        const int64_t want = streamingShardFileLength(meta.Erasure, *shardSize, part.Size);
        if (fi->Size != want) {
            return HashMismatchError("a shard file of " + std::to_string(want) + " bytes",
                                     std::to_string(fi->Size) + " bytes");
        }
    }
    return {};
}

}  // namespace

DisksWithAllParts disksWithAllParts(const Context& ctx, const StorageDisks& onlineDisks,
                                    const std::vector<xlMetaV1>& partsMetadata, const std::vector<Error>& errs,
                                    const std::string& bucket, const std::string& object,
                                    vadmin::HealScanMode scanMode) {
    DisksWithAllParts out;
    out.availableDisks.resize(onlineDisks.size());
    out.dataErrs.resize(onlineDisks.size());
    for (size_t i = 0; i < onlineDisks.size(); i++) {
        if (!onlineDisks[i]) {
            if (i < errs.size()) out.dataErrs[i] = errs[i];
            continue;
        }
        // An online drive always comes with its copy; a shorter list is a caller's fault.
        if (i >= partsMetadata.size()) {
            out.dataErrs[i] = errUnexpected;
            continue;
        }
        const xlMetaV1& meta = partsMetadata[i];
        Error err;
        switch (scanMode) {
            case vadmin::HealScanMode::HealDeepScan:
                err = deepScanParts(ctx, *onlineDisks[i], meta, bucket, object);
                break;
            case vadmin::HealScanMode::HealNormalScan:
                err = normalScanParts(*onlineDisks[i], meta, bucket, object);
                break;
            default:
                break;
        }
        out.dataErrs[i] = err;
        if (!err) out.availableDisks[i] = onlineDisks[i];
    }
    return out;
}

ObjectQuorum objectQuorumFromMeta(const Context& ctx, const xlObjects& /*xl*/,
                                  const std::vector<xlMetaV1>& partsMetaData, const std::vector<Error>& errs) {
    auto latest = getLatestXLMeta(ctx, partsMetaData, errs);
    if (!latest.ok()) return {0, 0, latest.err()};
    const int dataBlocks = latest->Erasure.DataBlocks;
    return {dataBlocks, dataBlocks + 1, {}};
}

}  // namespace vorex
