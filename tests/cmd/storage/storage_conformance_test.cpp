// The cases of the StorageAPI conformance table (storage_conformance.h).
#include "cmd/storage/storage_conformance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cctype>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/storage/fs_syscalls.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"

namespace vorex::testing {

// The answer comes from opening alone: a probe file is created for uncached writing and removed
// again, and nothing is written to it. If the open fails there may be no file to remove, so the
// result of the unlink is not looked at. The probe sits in `dir` itself, because support depends
// on the file system that holds that directory.
bool directIOSupported(const std::string& dir) {
    const std::string probe = dir + "/.direct-io-probe";
    auto f = OpenFileDirect(probe, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::unlink(probe.c_str());
    return f.ok();
}

// A fatal failure here makes GoogleTest skip the test body but still run TearDown, so the later
// members may be unset by then. The probe runs before the factory and removes its file, which
// keeps the promise that the factory gets an empty directory.
void StorageConformance::SetUp() {
    ASSERT_FALSE(dir_.path().empty());
    directIO_ = directIOSupported(dir_.path());
    disk_ = GetParam().make(dir_.path());
    ASSERT_NE(disk_, nullptr);
}

void StorageConformance::TearDown() {
    // disk_ is null when SetUp stopped early or the factory returned nothing.
    if (disk_) ignoreError(disk_->Close(), "Close always succeeds");
    // The drive is destroyed here, while dir_ still exists, so whatever its destructor does still
    // finds the directory in place.
    disk_.reset();
}

// ASSERT_TRUE returns from this helper only, not from the calling case. A case goes on after a
// failure here, with the failure recorded, so later lines may fail as a consequence.
void StorageConformance::mustMakeVol(const std::string& volume) {
    ASSERT_TRUE(IsErr(disk_->MakeVol(volume), {})) << volume;
}

void StorageConformance::mustWrite(const std::string& volume, const std::string& path,
                                   std::string_view content) {
    // The reader keeps a position in `content`, so it is made anew for this one call. The path
    // must not exist yet, because WriteAll refuses to replace a file; cases that change a stored
    // file use writeText on the local path instead.
    io::BytesReader r(io::AsBytes(content));
    ASSERT_TRUE(IsErr(disk_->WriteAll(volume, path, r), {})) << volume << "/" << path;
}

std::string StorageConformance::mustRead(const std::string& volume, const std::string& path) {
    auto r = disk_->ReadAll(volume, path);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. A caller comparing with "" would match the fallback, but the case has already been
    // failed by this line.
    EXPECT_TRUE(r.ok()) << volume << "/" << path << ": " << r.err().Message();
    if (!r.ok()) return {};
    return std::string(r->begin(), r->end());
}

// Plain joining, with no check of either part. An empty `path` gives the volume's directory with a
// trailing "/", as in local("bucket", "") ending in "/bucket/"; the tests for a surviving volume
// use that form, and plantObjects relies on the slash.
std::string StorageConformance::local(const std::string& volume, const std::string& path) const {
    return dir_.path() + "/" + volume + "/" + path;
}

namespace {

// Repeatable filler: the same `n` and `seed` give the same bytes, so a case can rebuild the
// expected content instead of keeping it. A shorter result is a prefix of a longer one with the
// same seed. Nearby seeds can start alike: 0 and 1 both give 60 as their first byte.
std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which the sequence depends on. The
        // top byte is taken because the low bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A new hasher per call, so no state carries over from one digest to the next. The raw bytes are
// returned; HashMismatchError holds hex text, which is why the cases pass them through HexEncode
// before comparing.
std::vector<uint8_t> digestOf(BitrotAlgorithm a, std::string_view data) {
    auto h = New(a);
    h->Write(data);
    return h->Sum();
}

// A shard file of the streaming layout: [digest][block] per shard block.
std::string streamingShardFile(std::string_view data, size_t shardSize) {
    std::string out;
    // substr clamps at the end, so the last block may be short and is hashed at its real length.
    // With 3123 bytes and a shard size of 1000 there are blocks of 1000, 1000, 1000 and 123 bytes.
    // Empty data gives an empty file. `shardSize` must be above zero, or `off` would not advance.
    for (size_t off = 0; off < data.size(); off += shardSize) {
        auto block = data.substr(off, shardSize);
        auto d = digestOf(BitrotHighwayHash256S, block);
        out.append(d.begin(), d.end());
        out.append(block);
    }
    return out;
}

// Both strings are taken by value because they are lowered in place.
bool containsFold(std::string s, std::string sub) {
    auto lower = [](std::string& x) {
        // std::tolower is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast to unsigned char first.
        for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(s);
    lower(sub);
    return s.find(sub) != std::string::npos;
}

const std::string kVol = "bucket";

}  // namespace

// ---- volumes ---------------------------------------------------------------

TEST_P(StorageConformance, Volumes) {
    ASSERT_TRUE(IsErr(disk_->MakeVol(kVol), {}));
    EXPECT_TRUE(IsErr(disk_->MakeVol(kVol), errVolumeExists));
    // A two-letter name is refused as an invalid argument when a volume is made. Looking up an
    // unusable name answers errVolumeNotFound instead, as the next case shows.
    EXPECT_TRUE(IsErr(disk_->MakeVol("ab"), errInvalidArguments));
    ASSERT_TRUE(IsErr(disk_->MakeVol(".vorex.sys"), {}));
    // The meta bucket's areas are volumes of their own.
    ASSERT_TRUE(IsErr(disk_->MakeVol(".vorex.sys/tmp"), {}));

    auto st = disk_->StatVol(kVol);
    ASSERT_TRUE(st.ok()) << st.err().Message();
    EXPECT_EQ(st->Name, kVol);
    EXPECT_FALSE(st->Created.IsZero());
    EXPECT_TRUE(IsErr(disk_->StatVol("missing").err(), errVolumeNotFound));

    auto vols = disk_->ListVols();
    ASSERT_TRUE(vols.ok()) << vols.err().Message();
    std::vector<std::string> names;
    for (const auto& v : *vols) names.push_back(v.Name);
    std::sort(names.begin(), names.end());
    // Only top-level volumes are listed: ".vorex.sys/tmp" was made above but must not appear. The
    // names are sorted first, so the case does not depend on the order in which the drive returns
    // them.
    EXPECT_EQ(names, (std::vector<std::string>{".vorex.sys", kVol}));

    mustWrite(kVol, "obj", "x");
    // The refusal must leave the volume whole, since the next steps delete the file through it and
    // only then remove the volume.
    EXPECT_TRUE(IsErr(disk_->DeleteVol(kVol), errVolumeNotEmpty));
    EXPECT_TRUE(IsErr(disk_->DeleteVol("missing"), errVolumeNotFound));
    ASSERT_TRUE(IsErr(disk_->DeleteFile(kVol, "obj"), {}));
    EXPECT_TRUE(IsErr(disk_->DeleteVol(kVol), {}));
    EXPECT_TRUE(IsErr(disk_->StatVol(kVol).err(), errVolumeNotFound));
}

TEST_P(StorageConformance, UnusableVolumeNamesAreVolumeNotFound) {
    mustMakeVol(kVol);
    mustWrite(kVol, "obj", "x");
    // Joined to the drive's directory as plain text, these would reach real places: "" and "." the
    // drive's root, ".." and "../bucket" outside it, "bucket/.." the root again, and "/bucket" the
    // existing volume. The last name carries a NUL byte that a C string call would cut to "a"; the
    // explicit length 3 keeps it in the std::string.
    const std::string vols[] = {
        "", ".", "..", "../" + kVol, kVol + "/..", "/" + kVol, std::string("a\0b", 3)};
    for (const std::string& vol : vols) {
        SCOPED_TRACE("volume \"" + vol + "\"");
        EXPECT_TRUE(IsErr(disk_->StatVol(vol).err(), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->DeleteVol(vol), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->ReadAll(vol, "obj").err(), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->StatFile(vol, "obj").err(), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->DeleteFile(vol, "obj"), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->ListDir(vol, "", -1, "").err(), errVolumeNotFound));
        io::BytesReader r(io::AsBytes("x"));
        EXPECT_TRUE(IsErr(disk_->WriteAll(vol, "new", r), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->RenameFile(vol, "obj", kVol, "moved"), errVolumeNotFound));
        EXPECT_TRUE(IsErr(disk_->RenameFile(kVol, "obj", vol, "moved"), errVolumeNotFound));
    }
    // Names such as "/bucket" would have reached this file through the DeleteFile and RenameFile
    // calls in the loop, so its content shows that the refusals came before any change.
    EXPECT_EQ(mustRead(kVol, "obj"), "x");
}

TEST_P(StorageConformance, OperationsOnAMissingVolume) {
    uint8_t buf[4];
    io::BytesReader r(io::AsBytes("x"));
    EXPECT_TRUE(IsErr(disk_->ReadAll("missing", "a").err(), errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->ReadFile("missing", "a", 0, buf, nullptr).err, errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->ReadFileStream("missing", "a", 0, 1).err(), errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->WriteAll("missing", "a", r), errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->AppendFile("missing", "a", io::AsBytes("x")), errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->StatFile("missing", "a").err(), errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->DeleteFile("missing", "a"), errVolumeNotFound));
    EXPECT_TRUE(IsErr(disk_->ListDir("missing", "", -1, "").err(), errVolumeNotFound));
    // The digest is empty and could match nothing, yet the missing volume is what must be
    // reported.
    EXPECT_TRUE(IsErr(disk_->VerifyFile("missing", "a", BitrotSHA256, {}, 1), errVolumeNotFound));
    // Only CreateFile needs uncached writes, so just this check is left out without them and the
    // rest of the case still runs.
    if (directIO_) {
        io::BytesReader c(io::AsBytes("x"));
        EXPECT_TRUE(IsErr(disk_->CreateFile("missing", "a", 1, c), errVolumeNotFound));
    }
}

// ---- path safety -------------------------------------------------------------

TEST_P(StorageConformance, PathsThatWouldLeaveTheVolumeAreRefused) {
    mustMakeVol(kVol);
    mustMakeVol("other");
    mustWrite("other", "secret", "s3cr3t");
    mustWrite(kVol, "obj", "x");
    // "../other/secret" and "a/../../other/secret" lead to a file that exists, so a drive that
    // followed them would succeed rather than happen to fail. "./obj" and "a/./obj" stay inside
    // the volume and are refused all the same: the rule is about the components, not about where
    // the path ends up. The NUL in the last one would shorten it to the existing "obj" in a C
    // string.
    const std::string escapes[] = {
        "../other/secret",       "a/../../other/secret", "/other/secret", "./obj", "a/./obj", "..",
        std::string("obj\0x", 5)};
    for (const auto& p : escapes) {
        SCOPED_TRACE("path \"" + p + "\"");
        // Six bytes, the length of "s3cr3t", so reading the other volume's file would fill the
        // buffer and return no error.
        uint8_t buf[6];
        io::BytesReader r(io::AsBytes("evil"));
        EXPECT_TRUE(IsErr(disk_->ReadAll(kVol, p).err(), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->ReadFile(kVol, p, 0, buf, nullptr).err, errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->ReadFileStream(kVol, p, 0, 6).err(), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->StatFile(kVol, p).err(), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->WriteAll(kVol, p, r), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->AppendFile(kVol, p, io::AsBytes("evil")), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->DeleteFile(kVol, p), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->RenameFile(kVol, p, kVol, "stolen"), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->RenameFile(kVol, "obj", kVol, p), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, p, BitrotSHA256, {}, 1), errInvalidArguments));
        EXPECT_TRUE(IsErr(disk_->ListDir(kVol, p, -1, "").err(), errInvalidArguments));
    }
    // A rename of the volume root itself would move the whole volume.
    EXPECT_TRUE(IsErr(disk_->RenameFile(kVol, "", "other", "moved"), errInvalidArguments));
    // The same rule for the target: an empty path names the volume root, which a file must not be
    // renamed onto.
    EXPECT_TRUE(IsErr(disk_->RenameFile("other", "secret", kVol, ""), errInvalidArguments));
    EXPECT_EQ(mustRead("other", "secret"), "s3cr3t");
    EXPECT_EQ(mustRead(kVol, "obj"), "x");
    // "stolen" was the target of the renames with an escaping source, so it must not exist if
    // those were refused before moving anything.
    EXPECT_FALSE(exists(local(kVol, "stolen")));
}

TEST_P(StorageConformance, ComponentsLongerThan255BytesAreRefused) {
    mustMakeVol(kVol);
    // The limit applies to one component, not to the whole path: "d/" plus 255 letters is 257
    // bytes long and accepted, while a single component of 256 letters is refused.
    const std::string ok(255, 'a'), tooLong(256, 'a');
    mustWrite(kVol, "d/" + ok, "x");
    io::BytesReader r(io::AsBytes("x"));
    EXPECT_TRUE(IsErr(disk_->WriteAll(kVol, "d/" + tooLong, r), errFileNameTooLong));
    EXPECT_TRUE(IsErr(disk_->ReadAll(kVol, tooLong + "/x").err(), errFileNameTooLong));
    EXPECT_TRUE(IsErr(disk_->StatFile(kVol, tooLong).err(), errFileNameTooLong));
    EXPECT_TRUE(IsErr(disk_->DeleteFile(kVol, tooLong), errFileNameTooLong));
    EXPECT_TRUE(IsErr(disk_->RenameFile(kVol, "d/" + ok, kVol, tooLong), errFileNameTooLong));
}

// ---- writing -------------------------------------------------------------------

TEST_P(StorageConformance, CreateFileChecksTheAnnouncedSize) {
    if (noDirectIO()) GTEST_SKIP() << "the file system refuses uncached I/O";
    mustMakeVol(kVol);
    struct Case {
        std::string name;
        int64_t size;
        size_t streamLen;
        Error want;
    };
    // An announced size of -1 means unknown and takes a stream of any length, while anything lower
    // is an invalid argument. From 0 up the stream must match exactly: 10 announced with 9 sent is
    // errLessData, with 11 sent errMoreData. The sizes ending in 17 are 102417 and 3149841 bytes;
    // neither is a multiple of 4096, so they exercise the unaligned tail.
    const Case cases[] = {
        {"below-unknown", -2, 0, errInvalidArguments},
        {"short", 10, 9, errLessData},
        {"long", 10, 11, errMoreData},
        {"unknown-empty", -1, 0, {}},
        {"unknown-any", -1, 70000, {}},
        {"exact-empty", 0, 0, {}},
        {"exact-small", 10, 10, {}},
        // Whole aligned blocks uncached, then an unaligned tail.
        {"exact-blocks-and-tail", 3 * 32768 + 4096 + 17, 3 * 32768 + 4096 + 17, {}},
        {"exact-aligned", 1 << 20, 1 << 20, {}},
        {"exact-large-blocks-and-tail", 3 * (1 << 20) + 4096 + 17, 3 * (1 << 20) + 4096 + 17, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream length doubles as the seed, so the content can be rebuilt from the length
        // alone. The check after the loop does this for "exact-small" with pattern(10, 10).
        const std::string data = pattern(c.streamLen, static_cast<uint32_t>(c.streamLen));
        io::BytesReader r(io::AsBytes(data));
        EXPECT_TRUE(IsErr(disk_->CreateFile(kVol, "tmp/" + c.name, c.size, r), c.want));
        // An Error converts to true when it holds one, so this branch is for the cases that expect
        // success.
        if (!c.want) {
            EXPECT_EQ(mustRead(kVol, "tmp/" + c.name), data);
            auto st = disk_->StatFile(kVol, "tmp/" + c.name);
            ASSERT_TRUE(st.ok()) << st.err().Message();
            EXPECT_EQ(st->Size, static_cast<int64_t>(data.size()));
        } else {
            // A refused stream leaves no partial shard behind. When the caller's own
            // stream was refused, a remote drive's client gives up the upload at once,
            // and its server removes the partial file once it sees the body end early:
            // allow that up to 20 s on a loaded machine.
            Error err = disk_->StatFile(kVol, "tmp/" + c.name).err();
            // Up to 2000 waits of 10 ms. The loop ends as soon as the file is reported missing, so
            // a drive that has already removed it does not sleep at all.
            for (int i = 0; i < 2000 && !IsErr(err, errFileNotFound); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                err = disk_->StatFile(kVol, "tmp/" + c.name).err();
            }
            EXPECT_TRUE(IsErr(err, errFileNotFound));
        }
    }
    io::BytesReader again(io::AsBytes("0123456789"));
    // The new stream has exactly the announced ten bytes, so only the existing file can be the
    // reason for the refusal. The next line checks that the first content was kept.
    EXPECT_TRUE(IsErr(disk_->CreateFile(kVol, "tmp/exact-small", 10, again), errFileAccessDenied));
    EXPECT_EQ(mustRead(kVol, "tmp/exact-small"), pattern(10, 10));
}

TEST_P(StorageConformance, ConcurrentCreatesOfOnePathHaveOneWinner) {
    if (noDirectIO()) GTEST_SKIP() << "the file system refuses uncached I/O";
    mustMakeVol(kVol);
    constexpr int kN = 8;
    std::atomic<int> won{0}, denied{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kN; i++) {
        // `i` is captured by value because the loop goes on changing it while the threads run. The
        // other captures are references to locals, which stay alive because the threads are joined
        // before the case ends.
        ts.emplace_back([&, i] {
            const std::string data = pattern(50000, static_cast<uint32_t>(i));
            io::BytesReader r(io::AsBytes(data));
            Error err = disk_->CreateFile(kVol, "same", 50000, r);
            // An error other than errFileAccessDenied raises neither counter. The totals of 1 and
            // 7 checked after the joins therefore also rule out unexpected errors among the eight
            // calls.
            if (!err) won++;
            if (err == errFileAccessDenied) denied++;
            // Different paths never get in each other's way.
            io::BytesReader r2(io::AsBytes(data));
            EXPECT_TRUE(IsErr(disk_->CreateFile(kVol, "own/" + std::to_string(i), 50000, r2), {}));
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(denied.load(), kN - 1);
    // The thread number is the seed, so a file holding another thread's bytes would be noticed.
    for (int i = 0; i < kN; i++) EXPECT_EQ(mustRead(kVol, "own/" + std::to_string(i)), pattern(50000, i));
}

// Gives what its source gives, then fails instead of ending.
class FailingReader final : public io::Reader {
public:
    // Keeps a reference to the source, which must outlive this reader.
    FailingReader(io::Reader& src, Error err) : src_(src), err_(std::move(err)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        auto r = src_.Read(p);
        // Only the end of the stream is swapped for the error. Bytes delivered together with
        // ErrEOF keep their count, and other errors pass through unchanged.
        if (r.err == io::ErrEOF) r.err = err_;
        return r;
    }

private:
    io::Reader& src_;
    Error err_;
};

TEST_P(StorageConformance, WriteAllAndAppendFile) {
    mustMakeVol(kVol);
    mustWrite(kVol, "a/b/xl.json", "{}");
    EXPECT_EQ(mustRead(kVol, "a/b/xl.json"), "{}");
    // An existing file is never overwritten: the platform's EEXIST error.
    io::BytesReader r(io::AsBytes("new"));
    Error err = disk_->WriteAll(kVol, "a/b/xl.json", r);
    ASSERT_TRUE(err);
    // The error comes from the platform and has no fixed value to compare with, so its text is
    // searched, ignoring upper and lower case.
    EXPECT_TRUE(containsFold(err.Message(), "exists")) << err.Message();
    EXPECT_EQ(mustRead(kVol, "a/b/xl.json"), "{}");

    ASSERT_TRUE(IsErr(disk_->AppendFile(kVol, "parts/p1", io::AsBytes("ab")), {}));
    ASSERT_TRUE(IsErr(disk_->AppendFile(kVol, "parts/p1", io::AsBytes("cd")), {}));
    EXPECT_EQ(mustRead(kVol, "parts/p1"), "abcd");
    // Writing "parts/p1" made "parts" a directory, which cannot be appended to.
    EXPECT_TRUE(IsErr(disk_->AppendFile(kVol, "parts", io::AsBytes("x")), errNotRegularFile));
    io::BytesReader r2(io::AsBytes("x"));
    // Here a file stands where the path needs a directory. Writing reports that as
    // errFileAccessDenied, whereas ReadAll and StatFile answer errFileNotFound for such a path.
    EXPECT_TRUE(IsErr(disk_->WriteAll(kVol, "parts/p1/below", r2), errFileAccessDenied));

    // A stream that breaks part-way leaves no partial file behind.
    const std::string head = pattern(70000, 7);
    io::BytesReader headReader(io::AsBytes(head));
    // The drive receives the 70000 bytes and then an error in place of the end, so it has probably
    // begun the file by the time the write fails and must remove it.
    FailingReader broken(headReader, Error::New("the source broke"));
    EXPECT_TRUE(disk_->WriteAll(kVol, "broken/xl.json", broken));
    EXPECT_TRUE(IsErr(disk_->StatFile(kVol, "broken/xl.json").err(), errFileNotFound));
}

// ---- reading -------------------------------------------------------------------

TEST_P(StorageConformance, ReadAll) {
    mustMakeVol(kVol);
    mustWrite(kVol, "dir/file", "content");
    mustWrite(kVol, "empty", "");
    EXPECT_EQ(mustRead(kVol, "dir/file"), "content");
    EXPECT_EQ(mustRead(kVol, "empty"), "");
    // ReadAll answers errFileNotFound for a directory and for a path that runs through a file.
    // ReadFile tells these apart, as errNotRegularFile and errFileAccessDenied, so the two must
    // not be made to share one mapping of errors.
    EXPECT_TRUE(IsErr(disk_->ReadAll(kVol, "dir").err(), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->ReadAll(kVol, "dir/file/below").err(), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->ReadAll(kVol, "missing").err(), errFileNotFound));
}

TEST_P(StorageConformance, ReadFileWithoutVerifier) {
    mustMakeVol(kVol);
    const std::string data = pattern(100000);
    mustWrite(kVol, "shard", data);
    std::vector<uint8_t> buf(1000);
    auto n = disk_->ReadFile(kVol, "shard", 5000, buf, nullptr);
    ASSERT_TRUE(IsErr(n.err, {}));
    EXPECT_EQ(n.n, 1000);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(5000, 1000));

    // Near the end: the platform's end of stream, with the bytes that were there.
    std::fill(buf.begin(), buf.end(), uint8_t{0});
    // The offset leaves 500 of the 100000 bytes for a buffer of 1000. Without a verifier a short
    // read ends in ErrEOF; with one, the next case expects ErrUnexpectedEOF.
    auto tail = disk_->ReadFile(kVol, "shard", 99500, buf, nullptr);
    EXPECT_TRUE(IsErr(tail.err, io::ErrEOF));
    if (GetParam().shortReadsCounted) {
        ASSERT_EQ(tail.n, 500);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 500), data.substr(99500));
    } else {
        EXPECT_EQ(tail.n, 0);
    }
    // An offset equal to the file size is not an invalid argument: it reads nothing and reports
    // the end.
    auto past = disk_->ReadFile(kVol, "shard", 100000, buf, nullptr);
    EXPECT_TRUE(IsErr(past.err, io::ErrEOF));
    EXPECT_EQ(past.n, 0);

    struct Case {
        std::string path;
        int64_t offset;
        Error want;
    };
    mustWrite(kVol, "d/f", "x");
    // The empty path names the volume's own directory, hence the same answer as for "d". Only a
    // negative offset is an invalid argument.
    const Case cases[] = {
        {"shard", -1, errInvalidArguments},     {"", 0, errNotRegularFile},
        {"d", 0, errNotRegularFile},            {"missing", 0, errFileNotFound},
        {"d/f/below", 0, errFileAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.offset));
        auto r = disk_->ReadFile(kVol, c.path, c.offset, buf, nullptr);
        EXPECT_TRUE(IsErr(r.err, c.want));
        EXPECT_EQ(r.n, 0);
    }
}

TEST_P(StorageConformance, ReadFileWithVerifierHashesTheWholeFile) {
    mustMakeVol(kVol);
    const std::string data = pattern(200000, 7);
    mustWrite(kVol, "shard", data);
    for (BitrotAlgorithm a : {BitrotSHA256, BitrotHighwayHash256, BitrotBLAKE2b512}) {
        SCOPED_TRACE(String(a));
        // The digest covers the whole file and not the range that is read, so one verifier serves
        // the three reads below at different offsets.
        BitrotVerifier v{a, digestOf(a, data)};
        std::vector<uint8_t> buf(70000);
        auto n = disk_->ReadFile(kVol, "shard", 100000, buf, &v);
        ASSERT_TRUE(IsErr(n.err, {}));
        EXPECT_EQ(n.n, 70000);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(100000, 70000));

        // A buffer longer than the rest of the file: the bytes up to its end.
        std::vector<uint8_t> big(50000);
        auto tail = disk_->ReadFile(kVol, "shard", 180000, big, &v);
        // Only 20000 of the 200000 bytes lie after offset 180000, and the buffer asks for 50000. A
        // partly filled buffer gives ErrUnexpectedEOF; the read below, which starts past the end
        // and gets nothing, gives ErrEOF.
        EXPECT_TRUE(IsErr(tail.err, io::ErrUnexpectedEOF));
        EXPECT_EQ(tail.n, GetParam().shortReadsCounted ? 20000 : 0);
        auto past = disk_->ReadFile(kVol, "shard", 300000, big, &v);
        EXPECT_TRUE(IsErr(past.err, io::ErrEOF));
        EXPECT_EQ(past.n, 0);
    }
}

TEST_P(StorageConformance, ReadFileWithVerifierFindsAFlippedByte) {
    mustMakeVol(kVol);
    const std::string data = pattern(100000, 3);
    mustWrite(kVol, "shard", data);
    BitrotVerifier v{BitrotHighwayHash256, digestOf(BitrotHighwayHash256, data)};
    std::string damaged = data;
    damaged[99999] ^= 0x01;  // outside the range read: the whole file counts
    // Written on the disk directly, since the drive's WriteAll refuses an existing path. This is
    // why the backends must keep their files under the directory the factory was given.
    writeText(local(kVol, "shard"), damaged);

    std::vector<uint8_t> buf(10);
    auto n = disk_->ReadFile(kVol, "shard", 0, buf, &v);
    // On a mismatch no bytes are counted, even though the ten that were asked for are unchanged.
    EXPECT_EQ(n.n, 0);
    // The mismatch carries two digests and so cannot be one fixed error value; it is recognised by
    // its type, which must also survive the trip from a remote drive.
    auto* m = n.err.As<HashMismatchError>();
    ASSERT_NE(m, nullptr) << n.err.Message();
    EXPECT_EQ(m->Expected, HexEncode(v.sum));
    EXPECT_EQ(m->Computed, HexEncode(digestOf(BitrotHighwayHash256, damaged)));
}

TEST_P(StorageConformance, ReadFileStream) {
    mustMakeVol(kVol);
    const std::string data = pattern(3 * 1048576 + 12345, 9);
    mustWrite(kVol, "shard", data);
    struct Case {
        int64_t off, len;
        std::string want;
    };
    // The second case starts 3 bytes past 1 MiB and runs for 2 MiB, so it crosses block boundaries
    // at odd positions. A range that reaches beyond the file just gives a shorter or empty stream
    // with no error, unlike ReadFile, which reports ErrEOF.
    const Case cases[] = {
        {0, static_cast<int64_t>(data.size()), data},
        {1048576 + 3, 2 * 1048576, data.substr(1048576 + 3, 2 * 1048576)},
        {10, 100, data.substr(10, 100)},
        {static_cast<int64_t>(data.size()) - 5, 100, data.substr(data.size() - 5)},  // ends early
        {static_cast<int64_t>(data.size()) + 5, 100, ""},
        {0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len));
        auto s = disk_->ReadFileStream(kVol, "shard", c.off, c.len);
        ASSERT_TRUE(s.ok()) << s.err().Message();
        auto got = io::ReadAll(**s);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of up to 3 MiB.
        EXPECT_TRUE(std::string(got->begin(), got->end()) == c.want);
        EXPECT_TRUE(IsErr((*s)->Close(), {}));
    }
    // Closed before the end: the read-ahead stops.
    auto s = disk_->ReadFileStream(kVol, "shard", 0, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(s.ok());
    uint8_t b[10];
    auto r = (*s)->Read(b);
    // One small read gets the stream going while nearly all of its data is still unread. Closing
    // it in that state must succeed.
    EXPECT_GT(r.n, 0u);
    EXPECT_TRUE(IsErr((*s)->Close(), {}));

    EXPECT_TRUE(IsErr(disk_->ReadFileStream(kVol, "shard", -1, 1).err(), errInvalidArguments));
    mustWrite(kVol, "d/f", "x");
    EXPECT_TRUE(IsErr(disk_->ReadFileStream(kVol, "d", 0, 1).err(), errNotRegularFile));
    EXPECT_TRUE(IsErr(disk_->ReadFileStream(kVol, "missing", 0, 1).err(), errFileNotFound));
}

// ---- rename, stat, delete ---------------------------------------------------------

TEST_P(StorageConformance, RenameFile) {
    mustMakeVol(kVol);
    mustMakeVol("tmpvol");
    mustWrite("tmpvol", "u1/part.1", "p1");
    ASSERT_TRUE(IsErr(disk_->RenameFile("tmpvol", "u1/part.1", kVol, "obj/part.1"), {}));
    EXPECT_EQ(mustRead(kVol, "obj/part.1"), "p1");
    // The source's directory held nothing else: it goes.
    EXPECT_FALSE(exists(local("tmpvol", "u1")));
    // Removing emptied parents stops at the volume's root, although the volume now holds nothing.
    EXPECT_TRUE(exists(local("tmpvol", "")));

    // A file onto a file replaces it.
    mustWrite("tmpvol", "u2/part.1", "p1-new");
    ASSERT_TRUE(IsErr(disk_->RenameFile("tmpvol", "u2/part.1", kVol, "obj/part.1"), {}));
    EXPECT_EQ(mustRead(kVol, "obj/part.1"), "p1-new");

    // Directories move when both sides end in "/".
    mustWrite("tmpvol", "x/xl.json", "m");
    mustWrite("tmpvol", "x/part.1", "d");
    // A trailing "/" on one side only is refused in both directions, and the source must stay in
    // place, because the rename to "emptydir/" below still moves it.
    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "x/", kVol, "y"), errFileAccessDenied));
    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "x", kVol, "y/"), errFileAccessDenied));
    // Made on the disk directly to get an empty directory, the one kind of existing directory that
    // a moved directory may take the place of.
    ASSERT_TRUE(::mkdir(local(kVol, "emptydir").c_str(), 0777) == 0);
    ASSERT_TRUE(IsErr(disk_->RenameFile("tmpvol", "x/", kVol, "emptydir/"), {}));
    EXPECT_EQ(mustRead(kVol, "emptydir/xl.json"), "m");
    EXPECT_EQ(mustRead(kVol, "emptydir/part.1"), "d");
    mustWrite("tmpvol", "z/xl.json", "m2");
    // The same target is refused now that the first move has filled it. So is a target that is a
    // file, on the next line.
    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "z/", kVol, "emptydir/"), errFileAccessDenied));
    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "z/", kVol, "obj/part.1/"), errFileAccessDenied));
    EXPECT_EQ(mustRead("tmpvol", "z/xl.json"), "m2");

    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "missing", kVol, "m"), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "z/xl.json", kVol, "emptydir/"), errFileAccessDenied));
    // Nothing replaces a directory.
    mustWrite("tmpvol", "f", "f");
    // Without the trailing "/" the target is taken as a file path that turns out to be a
    // directory, hence errNotRegularFile. With the slash, above, the two sides differ in kind and
    // the answer is errFileAccessDenied.
    EXPECT_TRUE(IsErr(disk_->RenameFile("tmpvol", "f", kVol, "emptydir"), errNotRegularFile));
}

// What a drive leaves to its caller's next rename is only the sync: the move
// itself, its refusals and its errors are RenameFile's, local or remote.
TEST_P(StorageConformance, RenameFileSyncLaterMovesAsRenameFile) {
    const std::string tmpVol(systemTmpVolume);
    mustMakeVol(kVol);
    mustMakeVol(std::string(systemMetaBucket));
    mustMakeVol(tmpVol);
    mustWrite(kVol, "up/xl.json", "m");
    // The first round creates "up/part.1" and the second replaces it. Each round also writes
    // "u/part.1" afresh, because the rename takes the emptied directory "u" away with the file.
    for (const std::string data : {"first", "second copy"}) {
        mustWrite(tmpVol, "u/part.1", data);
        ASSERT_TRUE(IsErr(disk_->RenameFileSyncLater(tmpVol, "u/part.1", kVol, "up/part.1"), {}));
        EXPECT_EQ(mustRead(kVol, "up/part.1"), data);
        EXPECT_FALSE(exists(local(tmpVol, "u")));
    }
    mustWrite(tmpVol, "n/part.1", "new folder");
    // Neither "a" nor "a/b" exists yet, so the rename has to make the target's parents.
    ASSERT_TRUE(IsErr(disk_->RenameFileSyncLater(tmpVol, "n/part.1", kVol, "a/b/part.1"), {}));
    EXPECT_EQ(mustRead(kVol, "a/b/part.1"), "new folder");
    EXPECT_TRUE(IsErr(disk_->RenameFileSyncLater(tmpVol, "missing", kVol, "up/part.2"), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->RenameFileSyncLater(tmpVol, "../x", kVol, "up/part.2"), errInvalidArguments));
    EXPECT_TRUE(IsErr(disk_->RenameFileSyncLater("novol", "x", kVol, "up/part.2"), errVolumeNotFound));
}

TEST_P(StorageConformance, StatFile) {
    mustMakeVol(kVol);
    mustWrite(kVol, "a/b", "12345");
    auto st = disk_->StatFile(kVol, "a/b");
    ASSERT_TRUE(st.ok()) << st.err().Message();
    EXPECT_EQ(st->Volume, kVol);
    EXPECT_EQ(st->Name, "a/b");
    EXPECT_EQ(st->Size, 5);
    // No type bit is set for a regular file. The permission bits are only required not to be all
    // zero, as their exact value can depend on the process's umask.
    EXPECT_EQ(st->Mode & ModeType, 0u);
    EXPECT_NE(st->Mode & ModePerm, 0u);
    EXPECT_FALSE(st->ModTime.IsZero());
    // Directories do not count as files here, with or without the trailing "/".
    EXPECT_TRUE(IsErr(disk_->StatFile(kVol, "a").err(), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->StatFile(kVol, "a/").err(), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->StatFile(kVol, "missing").err(), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->StatFile(kVol, "a/b/c").err(), errFileNotFound));
}

TEST_P(StorageConformance, DeleteFilePrunesEmptyParents) {
    mustMakeVol(kVol);
    mustWrite(kVol, "a/b/c", "x");
    ASSERT_TRUE(IsErr(disk_->DeleteFile(kVol, "a/b/c"), {}));
    EXPECT_FALSE(exists(local(kVol, "a")));
    // The volume is empty at this point, so this shows that pruning ends at its root and does not
    // take the volume along.
    EXPECT_TRUE(exists(local(kVol, "")));

    mustWrite(kVol, "a/b/c", "x");
    mustWrite(kVol, "a/other", "y");
    // This time "a" also holds "other", so pruning removes "a/b" and stops at "a", the first
    // parent that is not empty.
    ASSERT_TRUE(IsErr(disk_->DeleteFile(kVol, "a/b/c"), {}));
    EXPECT_FALSE(exists(local(kVol, "a/b")));
    EXPECT_TRUE(exists(local(kVol, "a/other")));

    EXPECT_TRUE(IsErr(disk_->DeleteFile(kVol, "a/b/c"), errFileNotFound));
    // A directory that still has entries stays, without an error.
    EXPECT_TRUE(IsErr(disk_->DeleteFile(kVol, "a/"), {}));
    EXPECT_TRUE(exists(local(kVol, "a/other")));
    // The volume itself is never removed.
    EXPECT_TRUE(IsErr(disk_->DeleteFile(kVol, ""), {}));
    EXPECT_TRUE(exists(local(kVol, "")));
}

TEST_P(StorageConformance, DeleteFileBulkReportsPerPath) {
    mustMakeVol(kVol);
    mustWrite(kVol, "p1", "x");
    mustWrite(kVol, "p3", "x");
    auto res = disk_->DeleteFileBulk(kVol, {"p1", "p2", "p3"});
    EXPECT_TRUE(IsErr(res.err, {}));
    // One result per path, in the order given. The missing "p2" fails alone and does not keep "p3"
    // from being deleted, while res.err speaks for the call as a whole and stays empty.
    ASSERT_EQ(res.errs.size(), 3u);
    EXPECT_TRUE(IsErr(res.errs[0], {}));
    EXPECT_TRUE(IsErr(res.errs[1], errFileNotFound));
    EXPECT_TRUE(IsErr(res.errs[2], {}));
    EXPECT_FALSE(exists(local(kVol, "p1")));
    EXPECT_FALSE(exists(local(kVol, "p3")));
}

// ---- verification ----------------------------------------------------------------

TEST_P(StorageConformance, VerifyFileWholeFile) {
    mustMakeVol(kVol);
    const std::string data = pattern(100000, 5);
    mustWrite(kVol, "part.1", data);
    for (BitrotAlgorithm a : {BitrotSHA256, BitrotHighwayHash256, BitrotBLAKE2b512}) {
        SCOPED_TRACE(String(a));
        auto sum = digestOf(a, data);
        EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, "part.1", a, sum, 1024), {}));
        // A digest of other data by the same algorithm has the right length, so the mismatch comes
        // from its value.
        auto other = digestOf(a, "other");
        Error err = disk_->VerifyFile(kVol, "part.1", a, other, 1024);
        auto* m = err.As<HashMismatchError>();
        ASSERT_NE(m, nullptr) << err.Message();
        EXPECT_EQ(m->Expected, HexEncode(other));
        EXPECT_EQ(m->Computed, HexEncode(sum));
    }
    EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, "missing", BitrotSHA256, {}, 1), errFileNotFound));
}

TEST_P(StorageConformance, VerifyFileStreaming) {
    mustMakeVol(kVol);
    constexpr size_t kShard = 1000;
    // Gives blocks of 1000, 1000, 1000 and 123 bytes, each behind a 32-byte digest: 3123 + 4 * 32
    // = 3251 bytes in the file. The short last block must verify as well.
    const std::string data = pattern(3 * kShard + 123, 11);
    const std::string file = streamingShardFile(data, kShard);
    mustWrite(kVol, "part.1", file);
    mustWrite(kVol, "empty", "");
    // The digest argument is empty because this layout keeps its digests inside the file.
    EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, "part.1", BitrotHighwayHash256S, {}, kShard), {}));
    // No data means no blocks and so nothing to compare, which counts as intact.
    EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, "empty", BitrotHighwayHash256S, {}, kShard), {}));
    EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, "part.1", BitrotHighwayHash256S, {}, 0), errInvalidArguments));
    EXPECT_TRUE(IsErr(disk_->VerifyFile(kVol, "part.1", BitrotHighwayHash256S, {}, -1), errInvalidArguments));

    // One flipped byte in the second block: the stored digest of that block
    // is what was expected.
    std::string damaged = file;
    // The first digest and block fill bytes 0 to 1031, so the second digest starts at 1032 and its
    // block at 1064. The flipped byte is at 1564, in the middle of that block.
    const size_t second = 32 + kShard;
    damaged[second + 32 + 500] ^= 0x40;
    writeText(local(kVol, "part.1"), damaged);
    Error err = disk_->VerifyFile(kVol, "part.1", BitrotHighwayHash256S, {}, kShard);
    auto* m = err.As<HashMismatchError>();
    ASSERT_NE(m, nullptr) << err.Message();
    EXPECT_EQ(m->Expected, HexEncode(io::AsBytes(std::string_view(file).substr(second, 32))));
    EXPECT_EQ(m->Computed, HexEncode(digestOf(BitrotHighwayHash256S,
                                              std::string_view(damaged).substr(second + 32, kShard))));

    // Cut inside a digest or inside a block: never good.
    for (size_t cut : {second + 10, second + 32 + 10}) {
        // The cuts leave 1042 bytes, ten into the second digest, and 1074 bytes, ten into the
        // second block. Both pieces start from the undamaged `file`, so the cut is the only thing
        // wrong with them.
        writeText(local(kVol, "part.1"), file.substr(0, cut));
        // A truncated file must be reported as a hash mismatch too, not as an end-of-stream error.
        EXPECT_NE(
            disk_->VerifyFile(kVol, "part.1", BitrotHighwayHash256S, {}, kShard).As<HashMismatchError>(),
            nullptr)
            << cut;
    }
}

}  // namespace vorex::testing

// ---- listing -------------------------------------------------------------------

namespace vorex::testing {
namespace {

// The metadata reader the walk cases pass: the entry, its volume and the
// leaf file's text.
FileInfo readTestMetadata(std::span<const uint8_t> buf, const std::string& volume, const std::string& entry) {
    FileInfo fi;
    fi.Volume = volume;
    fi.Name = entry;
    fi.Size = static_cast<int64_t>(buf.size());
    // The cases store an object's own name in its leaf file, so this copy lets them check that an
    // entry was built from the right file.
    fi.Metadata["content"] = std::string(buf.begin(), buf.end());
    return fi;
}

// Every entry of a walk, in order, up to `max`; fails the case when the walk
// does not end by itself within that many.
std::vector<FileInfo> drain(const WalkResults& ch, size_t max = 1000) {
    std::vector<FileInfo> out;
    // The loop takes one entry more than `max` before it stops, so that a caller can see the
    // excess: with max = 1 it may return two entries, and a check for at most one then fails.
    while (out.size() <= max) {
        auto fi = ch->RecvFor(std::chrono::seconds(30));
        if (!fi) {
            // RecvFor comes back empty both when the walk has ended and when 30 seconds pass
            // without an entry. Only IsClosed tells the two apart.
            EXPECT_TRUE(ch->IsClosed()) << "walk stalled";
            break;
        }
        out.push_back(std::move(*fi));
    }
    return out;
}

std::vector<std::string> names(const std::vector<FileInfo>& fis) {
    std::vector<std::string> out;
    for (const auto& fi : fis) out.push_back(fi.Name);
    return out;
}

}  // namespace

TEST_P(StorageConformance, ListDirMarksObjectDirectories) {
    mustMakeVol(kVol);
    mustWrite(kVol, "a/xl.json", "{}");
    mustWrite(kVol, "b/c/xl.json", "{}");
    mustWrite(kVol, "f", "x");
    auto sorted = [](Result<std::vector<std::string>> r) {
        EXPECT_TRUE(r.ok()) << r.err().Message();
        if (!r.ok()) return std::vector<std::string>{};
        std::sort(r->begin(), r->end());
        return *r;
    };
    // "a" holds the leaf file itself and is listed as an object, without a slash. "b" holds only
    // "c", so it stays a directory, "b/".
    EXPECT_EQ(sorted(disk_->ListDir(kVol, "", -1, "xl.json")), (std::vector<std::string>{"a", "b/", "f"}));
    // Without a leaf name no directory counts as an object, so "a" gets its slash back. A count of
    // 0 means no limit, as -1 does.
    EXPECT_EQ(sorted(disk_->ListDir(kVol, "", 0, "")), (std::vector<std::string>{"a/", "b/", "f"}));
    // Names are relative to the directory listed: "c", not "b/c".
    EXPECT_EQ(sorted(disk_->ListDir(kVol, "b/", -1, "xl.json")), (std::vector<std::string>{"c"}));
    auto one = disk_->ListDir(kVol, "", 1, "");
    ASSERT_TRUE(one.ok());
    // Only the number is checked, since which of the three entries comes first is left open.
    EXPECT_EQ(one->size(), 1u);
    EXPECT_TRUE(IsErr(disk_->ListDir(kVol, "missing/", -1, "").err(), errFileNotFound));
    EXPECT_TRUE(IsErr(disk_->ListDir(kVol, "f/", -1, "").err(), errFileNotFound));
}

TEST_P(StorageConformance, WalkIsSortedAndResumesAfterTheMarker) {
    mustMakeVol(kVol);
    // Written out of order, so a walk that followed the order of creation would fail. The content
    // is the object's name, which is compared with the entry further down.
    for (const char* obj : {"b/d", "a", "b/c", "c/x/y"}) mustWrite(kVol, std::string(obj) + "/xl.json", obj);
    ASSERT_EQ(::mkdir(local(kVol, "e").c_str(), 0777), 0);
    struct Case {
        std::string prefix, marker;
        bool recursive;
        std::vector<std::string> want;
    };
    // The prefix is matched as text and need not be a whole directory: "c" finds "c/", and "b/d"
    // finds the object itself. An empty directory shows up as "e/" even in a recursive walk. The
    // marker need not exist: "c/x/z" sorts after "c/x/y", so only "e/" is left.
    const Case cases[] = {
        {"", "", true, {"a", "b/c", "b/d", "c/x/y", "e/"}},
        {"", "", false, {"a", "b/", "c/", "e/"}},
        {"", "b/c", true, {"b/d", "c/x/y", "e/"}},
        {"", "a", false, {"b/", "c/", "e/"}},
        {"b/", "", true, {"b/c", "b/d"}},
        {"b/", "b/c", true, {"b/d"}},
        {"b/d", "", true, {"b/d"}},
        {"c", "", false, {"c/"}},
        {"z", "", true, {}},
        // Nothing at or before the marker comes back: neither the empty
        // directory that is the marker, nor one whose entries sort before it.
        {"", "e/", true, {}},
        {"", "c/x/z", true, {"e/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix \"" + c.prefix + "\" marker \"" + c.marker + "\"");
        auto ch = disk_->Walk(kVol, c.prefix, c.marker, c.recursive, "xl.json", readTestMetadata,
                              std::make_shared<Signal>());
        ASSERT_TRUE(ch.ok()) << ch.err().Message();
        auto got = drain(*ch);
        EXPECT_EQ(names(got), c.want);
        for (const auto& fi : got) {
            EXPECT_EQ(fi.Volume, kVol);
            // Entries ending in "/" are directories with no leaf file, so they do not come from
            // the metadata reader and carry the directory mode alone.
            if (HasSuffix(fi.Name, "/")) {
                EXPECT_EQ(fi.Mode, ModeDir);
                EXPECT_TRUE(fi.Metadata.empty());
            } else {
                EXPECT_EQ(fi.Metadata.at("content"), fi.Name);  // the leaf file's bytes reached the reader
            }
        }
    }
    EXPECT_TRUE(IsErr(
        disk_->Walk("missing", "", "", true, "xl.json", readTestMetadata, std::make_shared<Signal>()).err(),
        errVolumeNotFound));
}

TEST_P(StorageConformance, WalkLeavesOutAnObjectWhoseLeafCannotBeRead) {
    mustMakeVol(kVol);
    for (const char* obj : {"a", "b", "c"}) mustWrite(kVol, std::string(obj) + "/xl.json", obj);
    // b's leaf is a directory now: listed as an object, unreadable as one.
    ASSERT_EQ(::unlink(local(kVol, "b/xl.json").c_str()), 0);
    // The name "xl.json" is still there, which is enough to make "b" look like an object, but
    // opening it as a file cannot give any content.
    ASSERT_EQ(::mkdir(local(kVol, "b/xl.json").c_str(), 0777), 0);
    auto ch = disk_->Walk(kVol, "", "", true, "xl.json", readTestMetadata, std::make_shared<Signal>());
    ASSERT_TRUE(ch.ok()) << ch.err().Message();
    EXPECT_EQ(names(drain(*ch)), (std::vector<std::string>{"a", "c"}));
}

TEST_P(StorageConformance, WalkStopsWhenTheEndSignalIsRaised) {
    mustMakeVol(kVol);
    // The names run from o100 to o119. Equal lengths make text order the same as number order, so
    // the first entry is known to be o100.
    for (int i = 0; i < 20; i++) mustWrite(kVol, "o" + std::to_string(100 + i) + "/xl.json", "m");
    auto end = std::make_shared<Signal>();
    auto ch = disk_->Walk(kVol, "", "", true, "xl.json", readTestMetadata, end);
    ASSERT_TRUE(ch.ok()) << ch.err().Message();
    auto first = (*ch)->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Name, "o100");
    end->Close();
    // At most the entry already on offer, then the end.
    EXPECT_LE(drain(*ch, 1).size(), 1u);
    EXPECT_TRUE((*ch)->IsClosed());
}

namespace {

// Objects planted directly on the disk under the drive: "<dir>/o<NNNN>/xl.json"
// holding its own name, for walks longer than a few batches.
void plantObjects(const std::string& volDir, const std::string& dir, int count) {
    // `volDir` and `dir` must both end in "/", as they are joined without a separator: "p/" and 7
    // give the object "p/o0007". Four digits keep text order equal to number order up to 9999.
    for (int i = 0; i < count; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "o%04d", i);
        const std::string obj = dir + name;
        const std::string path = volDir + obj;
        // Tried on each round; from the second on it fails with EEXIST, which is the only error
        // accepted. It makes one level, so the parent of `dir` must already exist.
        if (::mkdir((volDir + dir).c_str(), 0777) != 0) {
            ASSERT_EQ(errno, EEXIST);
        }
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
        const int fd = ::open((path + "/xl.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The content is the object's path within the volume, the same name the walk reports.
        ASSERT_EQ(::write(fd, obj.data(), obj.size()), static_cast<ssize_t>(obj.size()));
        ::close(fd);
    }
}

// Every entry of a batched walk, in order; fails the case on an empty or
// oversized batch or a walk that does not end.
std::vector<FileInfo> drainBatches(const WalkBatchResults& ch) {
    std::vector<FileInfo> out;
    while (auto batch = ch->RecvFor(std::chrono::seconds(30))) {
        EXPECT_FALSE(batch->empty());
        EXPECT_LE(batch->size(), walkBatchEntries);
        for (auto& fi : *batch) out.push_back(std::move(fi));
    }
    // The loop above also ends when 30 seconds pass without a batch, so the closed queue is what
    // proves that the walk finished.
    EXPECT_TRUE(ch->IsClosed()) << "walk stalled";
    return out;
}

}  // namespace

TEST_P(StorageConformance, WalkBatchesGivesTheEntriesOfWalk) {
    mustMakeVol(kVol);
    const std::string volDir = local(kVol, "");
    plantObjects(volDir, "p/", 150);
    plantObjects(volDir, "q/", 20);
    ASSERT_EQ(::mkdir(local(kVol, "r").c_str(), 0777), 0);
    struct Case {
        std::string prefix, marker;
        bool recursive;
    };
    // The full recursive walk gives 150 + 20 objects and "r/", 171 entries, well below drain's
    // limit of 1000. The marker "p/o0070" falls inside "p/" and leaves 79 + 20 + 1 = 100 entries.
    // The prefix "q/o001" matches the ten objects o0010 to o0019.
    const Case cases[] = {
        {"", "", true}, {"", "", false}, {"p/", "", true}, {"", "p/o0070", true}, {"q/o001", "", true}, {"z", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix \"" + c.prefix + "\" marker \"" + c.marker + "\"");
        auto one = disk_->Walk(kVol, c.prefix, c.marker, c.recursive, "xl.json", readTestMetadata,
                               std::make_shared<Signal>());
        ASSERT_TRUE(one.ok()) << one.err().Message();
        const auto want = drain(*one);
        auto batched = disk_->WalkBatches(kVol, c.prefix, c.marker, c.recursive, "xl.json", readTestMetadata,
                                          std::make_shared<Signal>());
        ASSERT_TRUE(batched.ok()) << batched.err().Message();
        const auto got = drainBatches(*batched);
        EXPECT_EQ(names(got), names(want));
        // A difference in length has been recorded by the line above but does not stop the case,
        // so the smaller size keeps both indexes in range.
        for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
            EXPECT_EQ(got[i].Metadata, want[i].Metadata) << got[i].Name;
            EXPECT_EQ(got[i].Mode, want[i].Mode) << got[i].Name;
        }
    }
    EXPECT_TRUE(IsErr(disk_->WalkBatches("missing", "", "", true, "xl.json", readTestMetadata,
                                         std::make_shared<Signal>())
                          .err(),
                      errVolumeNotFound));
}

TEST_P(StorageConformance, WalkBatchesStopsWhenTheEndSignalIsRaised) {
    mustMakeVol(kVol);
    // The bound at the end shows an early stop only while it is lower than this number of objects.
    // If the queue or batch size grows, this number has to grow too.
    constexpr int kObjects = 1000;
    plantObjects(local(kVol, ""), "d/", kObjects);
    auto end = std::make_shared<Signal>();
    auto ch = disk_->WalkBatches(kVol, "", "", true, "xl.json", readTestMetadata, end);
    ASSERT_TRUE(ch.ok()) << ch.err().Message();
    auto first = (*ch)->RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(first->front().Name, "d/o0000");
    end->Close();
    // What was queued, and the batch being made, then the end.
    const size_t rest = drainBatches(*ch).size();
    // Counted in full batches: the first one received, walkBatchQueue waiting in the queue, and
    // one being made when the signal was raised.
    EXPECT_LE(first->size() + rest, (walkBatchQueue + 2) * walkBatchEntries);
}

}  // namespace vorex::testing
