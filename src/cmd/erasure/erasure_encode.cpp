#include <algorithm>
#include <cstring>

#include "base/sync.h"
#include "base/task.h"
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
        std::vector<size_t> present;
        present.reserve(writers.size());
        for (size_t i = 0; i < writers.size(); i++) {
            if (writers[i])
                present.push_back(i);
            else
                errs[i] = errDiskNotFound;
        }
        // The caller writes slots itself and pool threads join one at a time
        // while slots are left, so a writer that takes a block at once costs
        // no hand-off, while writers that block still all run side by side.
        goEach(present.size(), [&](size_t k) { writeSlot(present[k]); });
        thrown.Rethrow();
        int ok = int(std::count_if(errs.begin(), errs.end(), [](const Error& e) { return !e; }));
        if (ok >= writeQuorum) return {};
        return reduceShardWriteErrs(errs, writeQuorum);
    }
};

// One block of the source: its bytes (in the caller's buffer, or lent by the
// source), whether the source ended with it, or the read error.
struct sourceBlock {
    std::span<const uint8_t> bytes;
    bool eof = false;
    Error err;
};

// Reads the next block of up to `buf.size()` bytes, with the ends of
// io::ReadFull: a short block ends the source, an empty one at its end. A
// source that lends its bytes hands a whole block over without a copy when it
// has one at once; the view then lasts until its next read.
sourceBlock readBlock(io::Reader& src, io::Lender* lender, std::span<uint8_t> buf) {
    if (!lender) {
        auto r = io::ReadFull(src, buf);
        if (r.err && r.err != io::ErrEOF && r.err != io::ErrUnexpectedEOF) return {{}, false, r.err};
        return {buf.first(r.n), bool(r.err), {}};
    }
    size_t got = 0;
    for (;;) {
        auto r = lender->Next(buf.size() - got);
        if (r.err) {
            if (r.err != io::ErrEOF) return {{}, false, r.err};
            return {buf.first(got), true, {}};
        }
        if (got == 0 && r.bytes.size() == buf.size()) return {r.bytes, false, {}};
        std::memcpy(buf.data() + got, r.bytes.data(), r.bytes.size());
        got += r.bytes.size();
        if (got == buf.size()) return {buf.first(got), false, {}};
    }
}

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
    // Codes one block and writes its shards; an empty block (an empty source)
    // still writes one empty shard to every writer.
    auto writeBlock = [&](std::span<const uint8_t> block) -> Error {
        if (block.empty()) return writer.Write(emptyShards);
        auto encoded = enc.Encode(block);
        if (!encoded.ok()) return encoded.err();
        return writer.Write(*encoded);
    };
    auto fail = [&ctx](const Error& err) -> EncodeResult {
        logger::LogIf(ctx, err);
        return {0, err};
    };

    io::Lender* lender = src.AsLender();
    int64_t total = 0;
    for (;;) {
        sourceBlock cur = readBlock(src, lender, buf);
        if (cur.err) return fail(cur.err);
        if (cur.bytes.empty() && total != 0) break;  // the last full block ended the source exactly
        if (auto err = writeBlock(cur.bytes)) return fail(err);
        total += int64_t(cur.bytes.size());
        if (cur.eof) break;
    }
    return {total, {}};
}

}  // namespace vorex
