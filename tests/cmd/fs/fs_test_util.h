// An FS object layer for tests on a temporary directory (no usage crawl
// unless asked for), with helpers to put, read and plant objects.
//
// Thread safety: the helpers may be called from several test threads; the
// layer does its own locking.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "pkg/hash/reader.h"
#include "testutil/temp_dir.h"

namespace vorex::testing {

using TempDir = testutil::TempDir;

// An upload reader over `data` announcing `size` (the data's length by default).
struct TestPutReader {
    // Keeps its own copy of the data, so the caller's string may be a temporary.
    TestPutReader(const std::string& data, std::optional<int64_t> size = {}) : bytes(data) {
        src = std::make_unique<io::BytesReader>(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        // Announcing more than the data holds imitates a client that breaks off; -1 stands for an
        // unknown length.
        const int64_t announced = size ? *size : int64_t(bytes.size());
        auto hr = hash::NewReader(*src, announced, "", "", announced, true);
        if (!hr.ok()) {
            ADD_FAILURE() << hr.err().Message();
            return;
        }
        reader = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    }
    // The order of these three matters: each is built over the one before, and destruction runs
    // the other way. The object should stay where it was made, since moving a short string moves
    // its characters too.
    std::string bytes;
    std::unique_ptr<io::BytesReader> src;
    std::unique_ptr<PutObjReader> reader;
};

class FSLayer {
public:
    // A failed start is recorded as a test failure and leaves fs null, because a constructor
    // cannot return an error.
    explicit FSLayer(FSObjectsOptions o = noCrawl()) {
        auto l = NewFSObjectLayer(dir.path(), std::move(o));
        if (!l.ok()) {
            ADD_FAILURE() << l.err().Message();
            return;
        }
        fs = *l;
    }
    static FSObjectsOptions noCrawl() {
        FSObjectsOptions o;
        // Calling every path a mount point makes the layer take its usage from the file system, so
        // no crawl runs beside the test.
        o.isMountPoint = [](const std::string&) { return true; };
        return o;
    }

    // Leave size empty to announce the true length; tests of broken or streamed uploads pass their
    // own.
    Result<ObjectInfo> put(const std::string& bucket, const std::string& object, const std::string& data,
                           std::map<std::string, std::string> meta = {}, std::optional<int64_t> size = {}) {
        // Lives until PutObject has returned, which covers every read of the body.
        TestPutReader r(data, size);
        ObjectOptions opts;
        opts.UserDefined = std::move(meta);
        return fs->PutObject(Context::Background(), bucket, object, *r.reader, opts);
    }
    // The default range, offset 0 and length -1, reads the whole object. An error takes the place
    // of any bytes already written to the buffer.
    Result<std::string> get(const std::string& bucket, const std::string& object, int64_t offset = 0,
                            int64_t length = -1, const std::string& etag = "") {
        io::BytesBuffer out;
        if (Error err = fs->GetObject(Context::Background(), bucket, object, offset, length, out, etag, {}))
            return err;
        return out.String();
    }
    // A path under the root.
    std::string path(const std::string& rel = "") const { return rel.empty() ? dir.path() : dir.path() + "/" + rel; }
    std::string metaFile(const std::string& bucket, const std::string& object) const {
        return path(".vorex.sys/buckets/" + bucket + "/" + object + "/fs.json");
    }
    void write(const std::string& rel, const std::string& content) const {
        // Parents are made as needed, so metadata can be planted for objects that were never put.
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
    }
    std::string read(const std::string& rel) const {
        // A missing file reads as an empty string; use exists() to tell it from an empty one.
        std::ifstream in(path(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
    // Entries of this process's temporary directory.
    size_t tmpEntries() const {
        size_t n = 0;
        // Counts direct entries only: a directory is one entry, whatever it holds.
        for (auto& e : std::filesystem::directory_iterator(path(".vorex.sys/tmp/" + fs->fsUUID))) {
            (void)e;
            n++;
        }
        return n;
    }

    // Declared before fs, so the directory exists before the layer starts and is removed only
    // after this object has let go of the layer.
    TempDir dir;
    std::shared_ptr<FSObjects> fs;
};

}  // namespace vorex::testing
