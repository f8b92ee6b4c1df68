// Checking a shard file against its bitrot checksums.
#include <fcntl.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "base/hash.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Error posix::VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                        std::span<const uint8_t> sum, int64_t shardSize) {
    return counted([&]() -> Error {
        // A block of no bytes would never move through the file.
        if (algo == BitrotHighwayHash256S && shardSize <= 0) return errInvalidArguments;
        auto volDir = openVolume(volume, VolLookup::NotExistOnly);
        if (!volDir.ok()) return volDir.err();
        auto fp = filePath(*volDir, path);
        if (!fp.ok()) return fp.err();
        auto f = OpenFile(*fp, O_RDONLY, 0, sys_);
        if (!f.ok()) {
            return mapSysErr(f.err(), {{kErrNotExist, errFileNotFound},
                                       {kErrPermission, errFileAccessDenied},
                                       {kErrNotDir, errFileAccessDenied},
                                       {kErrIO, errFaultyDisk}});
        }
        OSFile& file = **f;
        auto buf = pool.Get();
        std::unique_ptr<Hasher> h;
        if (algo == BitrotHighwayHash256S) {
            // The sum of a streaming file is its shard key (none for files
            // written before shard keys).
            auto keyed = NewStreamingHash(sum);
            if (!keyed.ok()) {
                return HashMismatchError("a shard key of " + std::to_string(shardKeySize) + " bytes",
                                         "a key of " + std::to_string(sum.size()) + " bytes");
            }
            h = std::move(*keyed);
        } else {
            h = New(algo);
        }
        hashWriter hw(*h);

        if (algo != BitrotHighwayHash256S) {
            if (auto c = io::CopyBuffer(hw, file, buf.span()); c.err) return c.err;
            auto computed = h->Sum();
            if (!sameBytes(computed, sum)) return HashMismatchError(HexEncode(sum), HexEncode(computed));
            return {};
        }

        // Blocks of [digest][shard]; the last shard may be shorter. Each
        // shard streams through the pool buffer into the digest, so the
        // shard size (which may come from another node) allocates nothing.
        auto st = file.Stat();
        if (!st.ok()) return st.err();
        int64_t left = st->Size;
        std::vector<uint8_t> stored(h->Size());
        while (left > 0) {
            h->Reset();
            auto d = io::ReadFull(file, stored);
            left -= static_cast<int64_t>(d.n);
            int64_t block = std::min(shardSize, left);
            io::CopyResult c;
            if (!d.err) {
                io::LimitedReader shard(file, block);
                c = io::CopyBuffer(hw, shard, buf.span());
                if (c.err) return c.err;
                left -= c.n;
            } else if (d.err != io::ErrEOF && d.err != io::ErrUnexpectedEOF) {
                return d.err;
            }
            auto computed = h->Sum();
            // The file ended inside a digest or a shard (it shrank since it
            // was looked up): the block cannot be what was written.
            const bool cut = d.err || c.n < block;
            if (cut || !sameBytes(computed, stored)) {
                return HashMismatchError(HexEncode(std::span(stored).first(d.n)), HexEncode(computed));
            }
        }
        return {};
    }());
}

}  // namespace vorex
