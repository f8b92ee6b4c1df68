#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/sync.h"
#include "cmd/erasure/erasure_block.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

Error Erasure::Heal(const Context& ctx, ShardReaders& readers, ShardWriters& writers, int64_t size) const {
    auto [pr, pw] = io::Pipe();
    FirstException thrown;
    WaitGroup decoding;
    decoding.Go([&, pw = pw] {
        // The encoder learns the end on every way out, a throw included.
        Error err = errUnexpected;
        auto closeWriter = makeScopeGuard(
            [&] { ignoreError(pw->CloseWithError(err), "closing a pipe end always succeeds"); });
        try {
            err = Decode(ctx, *pw, readers, 0, size, size);
        } catch (...) {
            thrown.Capture();
        }
    });

    EncodeResult res;
    {
        // An encoder that stopped early, or threw, no longer reads: release
        // the decoder, which would otherwise wait on the pipe forever, and
        // wait for it, which uses this frame.
        auto release = makeScopeGuard([&] {
            ignoreError(pr->CloseWithError(res.err ? res.err : io::ErrClosedPipe),
                        "closing a pipe end always succeeds");
            decoding.Wait();
        });
        std::vector<uint8_t> buf = shardBuffers().Get(size_t(blockSize));
        auto returnBuf = makeScopeGuard([&] { shardBuffers().Put(std::move(buf)); });
        // Writers of drives that need no healing are absent and count as not found.
        res = Encode(ctx, *pr, writers, std::span<uint8_t>(buf).first(size_t(blockSize)), 1);
    }
    thrown.Rethrow();

    if (res.err) return res.err;
    if (res.total != size) {
        logger::LogIf(ctx, errLessData);
        return errLessData;
    }
    return {};
}

}  // namespace vorex
