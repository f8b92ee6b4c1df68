// The batched walk of a drive that has no batched walk of its own: a feeder
// over the drive's Walk that packs its entries into batches.
#include "cmd/storage/storage_interface.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/parking_feeder.h"

namespace vorex {

namespace {

// How long a full batch waits for its reader before the feeder parks.
constexpr Duration walkBatchHandOver = std::chrono::seconds(1);

}  // namespace

Result<WalkBatchResults> StorageAPI::WalkBatches(const std::string& volume, const std::string& dirPath,
                                                 const std::string& marker, bool recursive,
                                                 const std::string& leafFile, readMetadataFunc readMetadata,
                                                 std::shared_ptr<Signal> endWalk) {
    if (!endWalk) endWalk = std::make_shared<Signal>();
    auto src = Walk(volume, dirPath, marker, recursive, leafFile, std::move(readMetadata), endWalk);
    if (!src.ok()) return src.err();
    auto out = MakeChan<std::vector<FileInfo>>(walkBatchQueue);
    ParkingFeederOptions<std::vector<FileInfo>> o;
    // The queue holds the feeder, so the feeder looks at it only through a weak reference.
    o.next = [src = *src, queue = std::weak_ptr<Chan<std::vector<FileInfo>>>(out)]()
        -> std::optional<std::vector<FileInfo>> {
        auto first = src->Recv();
        if (!first) return std::nullopt;
        std::vector<FileInfo> batch;
        batch.push_back(std::move(*first));
        // Raised as soon as the reader waits for a batch.
        std::shared_ptr<Signal> readerWaits;
        while (batch.size() < walkBatchEntries) {
            // While the reader still has batches to take, this one can wait
            // for the walk to fill it, but only until the reader waits:
            // entries the walk has made never sit here for an idle reader.
            // Otherwise it goes with what is ready.
            auto q = queue.lock();
            const bool readerBusy = q && q->Len() > 0;
            if (readerBusy && !readerWaits) {
                readerWaits = std::make_shared<Signal>();
                q->OnReceiverWaiting([readerWaits] { readerWaits->Close(); });
            }
            q.reset();
            auto next = readerBusy ? src->RecvUntil(*readerWaits) : src->TryRecv();
            if (!next) break;
            batch.push_back(std::move(*next));
        }
        return batch;
    };
    o.end = std::move(endWalk);
    o.handOver = walkBatchHandOver;
    StartParkingFeeder(out, std::move(o));
    return out;
}

}  // namespace vorex
