// Bitrot-protected shard files: the writers that store one shard of every
// erasure block through a drive, and the readers that verify them.
//
// Two layouts. Streaming (BitrotHighwayHash256S, what everything new uses):
// for every block the 32-byte HighwayHash-256 digest of its shard (keyed with
// bitrotHighwayHashKey) followed by the shard bytes, so that any block can be
// read and verified on its own. Whole-file (the other kinds): the shard bytes
// alone, with one digest of the whole file kept in xl.json. Both layouts are
// stored on drives and are fixed forever.
//
// Thread safety: a writer or reader is used by one task at a time (the
// coder's task for its drive slot). A streaming writer owns one drive task;
// Close (or destruction) waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cmd/storage/bitrot_algorithm.h"

namespace vorex {

class StorageAPI;

// One shard file being written: one Write per erasure block with that
// block's shard. An empty Write adds nothing to a streaming file. The block
// is the caller's again when Write returns. A streaming writer's Write may
// return once it holds its own copy of the block, before the drive has it:
// a drive failure then shows on a later Write or on Close.
class BitrotWriter : public io::Writer {
public:
    // Ends the file. For a streaming writer it returns once the drive has
    // finished, with the drive's error if the file could not be completed,
    // or an error when the drive stopped before taking every block Write
    // accepted (the file must then not be trusted). A whole-file writer has
    // nothing to finish.
    virtual Error Close() = 0;
    // The digest of the whole file (whole-file writers); empty for streaming.
    virtual std::vector<uint8_t> Sum() const { return {}; }
};

// One shard file being read: one ReadAt per erasure block at the block's
// shard offset (digests not counted), filling the buffer completely.
class BitrotReader : public io::ReaderAt {
public:
    virtual Error Close() = 0;
    // The verified shard block of `n` bytes at `offset`, as ReadAt reads it,
    // without a copy where the reader can help it: a view of the reader's own
    // memory when that holds the block whole, else of `spare` (grown to n
    // bytes when smaller) filled with it. The view stays valid until the next
    // call on the reader, and `spare` must be left alone as long. A block
    // that ends short is an error (io::ErrUnexpectedEOF unless the drive
    // gave another).
    virtual io::LendResult ReadBlockAt(size_t n, int64_t offset, std::vector<uint8_t>& spare);
    // The shard's drive is local (StorageAPI::IsLocal), so reading a small
    // block of it is a short call.
    bool IsLocal() const { return local_; }
    // Opens the file now for reads from the shard offset `offset` (the
    // first ReadAt must then come at that offset): a file opened once is
    // read to the end even when its name is taken by another file meanwhile.
    // A whole-file reader reads by name on every call: nothing to open.
    virtual Error Open(int64_t /*offset*/) { return {}; }
    // Whether the reader keeps to the file it opened (see Open).
    virtual bool KeepsOpenFile() const { return false; }
    // Every open the reader makes on its own at a read goes through
    // `guard`, which is handed the open and gives its outcome (Open does
    // not use it).
    using OpenGuard = std::function<Error(const std::function<Error()>& open)>;
    void SetOpenGuard(OpenGuard guard) { guard_ = std::move(guard); }

protected:
    OpenGuard guard_;

private:
    friend std::shared_ptr<BitrotReader> newBitrotReader(StorageAPI&, const std::string&, const std::string&,
                                                         int64_t, BitrotAlgorithm, std::vector<uint8_t>, int64_t);
    bool local_ = false;
};

// A streaming writer for BitrotHighwayHash256S, a whole-file writer for any
// other kind. `length` is the shard-file length without digests (-1 when not
// known in advance); the streaming writer announces the full file size to the
// drive's CreateFile. `disk` must outlive the writer.
std::shared_ptr<BitrotWriter> newBitrotWriter(StorageAPI& disk, const std::string& volume, const std::string& filePath,
                                              int64_t length, BitrotAlgorithm algo, int64_t shardSize);

// A reader of the shard file up to `tillOffset` shard bytes (digests not
// counted). `sum` is the expected whole-file digest (whole-file kinds only).
// `disk` must outlive the reader.
std::shared_ptr<BitrotReader> newBitrotReader(StorageAPI& disk, const std::string& volume, const std::string& filePath,
                                              int64_t tillOffset, BitrotAlgorithm algo, std::vector<uint8_t> sum,
                                              int64_t shardSize);

// The whole-file digest of a whole-file writer; empty for a streaming one.
std::vector<uint8_t> bitrotWriterSum(const BitrotWriter& w);

// Closes every present writer; returns one error per slot (empty for absent
// slots and for files completed as written).
std::vector<Error> closeBitrotWriters(const std::vector<std::shared_ptr<BitrotWriter>>& writers);
// Closes every present reader.
void closeBitrotReaders(const std::vector<std::shared_ptr<BitrotReader>>& readers);

// The size of a streaming shard file that holds `length` shard bytes in
// shards of `shardSize`: one digest per shard plus the bytes; -1 stays -1.
int64_t streamingBitrotFileSize(int64_t length, int64_t shardSize, BitrotAlgorithm algo);

}  // namespace vorex
