#include "base/pipe.h"
#include "base/sync.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

Error Erasure::Heal(const Context& ctx, ShardReaders& readers, ShardWriters& writers, int64_t size) const {
    auto [pr, pw] = io::Pipe();
    WaitGroup decoding;
    decoding.Go([&, pw = pw] {
        Error err = Decode(ctx, *pw, readers, 0, size, size);
        ignoreError(pw->CloseWithError(err), "closing a pipe end always succeeds");
    });

    std::vector<uint8_t> buf(static_cast<size_t>(blockSize));
    // Writers of drives that need no healing are absent and count as not found.
    auto res = Encode(ctx, *pr, writers, buf, 1);
    // An encoder that stopped early no longer reads: release the decoder,
    // which would otherwise wait on the pipe forever.
    ignoreError(pr->CloseWithError(res.err ? res.err : io::ErrClosedPipe), "closing a pipe end always succeeds");
    decoding.Wait();

    if (res.err) return res.err;
    if (res.total != size) {
        logger::LogIf(ctx, errLessData);
        return errLessData;
    }
    return {};
}

}  // namespace vorex
