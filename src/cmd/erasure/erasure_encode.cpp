#include <algorithm>
#include <optional>

#include "base/scope_guard.h"
#include "base/sync.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/erasure/xl_quorum.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// The set's write-quorum reduction over the slot errors with the object
// ignore list.
Error reduceShardWriteErrs(const std::vector<Error>& errs, int quorum) {
    return reduceWriteQuorumErrs(Context::Background(), errs, objectIgnoredErrors, quorum);
}

// Writes one block's shards to every present writer at once.
struct parallelWriter {
    ShardWriters& writers;
    int writeQuorum;
    std::vector<Error> errs;

    Error Write(const ConstShardList& blocks) {
        FirstException thrown;
        // A writer that throws still leaves its slot failed, never as written.
        auto writeSlot = [this, &blocks, &thrown](size_t i) {
            try {
                auto w = writers[i]->Write(blocks[i]);
                errs[i] = w.err;
            } catch (...) {
                thrown.Capture();
                errs[i] = errUnexpected;
            }
            if (errs[i]) writers[i].reset();  // later blocks skip this drive
        };
        WaitGroup wg;
        // The tasks use this frame: it is not left, on any way out, before they end.
        auto waitAll = makeScopeGuard([&] { wg.Wait(); });
        std::optional<size_t> inline_;  // one slot is written on the caller's task: one hand-off fewer
        for (size_t i = 0; i < writers.size(); i++) {
            if (!writers[i]) {
                errs[i] = errDiskNotFound;
                continue;
            }
            if (!inline_) {
                inline_ = i;
                continue;
            }
            wg.Go([&writeSlot, i] { writeSlot(i); });
        }
        if (inline_) writeSlot(*inline_);
        waitAll.Dismiss();
        wg.Wait();
        thrown.Rethrow();
        int ok = int(std::count_if(errs.begin(), errs.end(), [](const Error& e) { return !e; }));
        if (ok >= writeQuorum) return {};
        return reduceShardWriteErrs(errs, writeQuorum);
    }
};

}  // namespace

EncodeResult Erasure::Encode(const Context& ctx, io::Reader& src, ShardWriters& writers, std::span<uint8_t> buf,
                             int quorum) const {
    if (buf.empty()) {
        // No read could ever make progress.
        logger::LogIf(ctx, errUnexpected);
        return {0, errUnexpected};
    }
    if (writers.size() != size_t(dataBlocks + parityBlocks)) {
        logger::LogIf(ctx, errInvalidArguments);
        return {0, errInvalidArguments};
    }
    parallelWriter writer{writers, quorum, std::vector<Error>(writers.size())};
    BlockEncoder enc(*encoder);
    const ConstShardList emptyShards(size_t(dataBlocks + parityBlocks));
    int64_t total = 0;
    for (;;) {
        bool eof = false;
        auto r = io::ReadFull(src, buf);
        if (r.err) {
            if (r.err != io::ErrEOF && r.err != io::ErrUnexpectedEOF) {
                logger::LogIf(ctx, r.err);
                return {0, r.err};
            }
            eof = true;
        }
        if (r.n == 0 && total != 0) break;  // the last full block ended the source exactly
        const ConstShardList* shards = &emptyShards;
        Result<ConstShardList> encoded = ConstShardList{};
        if (r.n > 0) {
            encoded = enc.Encode(std::span<const uint8_t>(buf.data(), r.n));
            if (!encoded.ok()) {
                logger::LogIf(ctx, encoded.err());
                return {0, encoded.err()};
            }
            shards = &*encoded;
        }
        if (auto err = writer.Write(*shards)) {
            logger::LogIf(ctx, err);
            return {0, err};
        }
        total += int64_t(r.n);
        if (eof) break;
    }
    return {total, {}};
}

}  // namespace vorex
