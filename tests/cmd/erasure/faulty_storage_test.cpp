/*
 * Puts a FaultyStorage over a real drive in a temporary directory and checks which calls a fault
 * hits, how streams and writes are damaged, and what the counters say. Each test builds its own
 * drive, injects faults and compares the answers. A fault stays listed until clear(), and one that
 * still strikes hides a later one on the same operation, so the tests clear between cases.
 */
#include "cmd/erasure/faulty_storage.h"

#include <gtest/gtest.h>

#include "base/bytes_reader.h"
#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/posix.h"

namespace vorex {
namespace {

using testing::Fault;
using testing::FaultyStorage;
using testing::StorageOp;

struct drive {
    drive() {
        PosixOptions o;
        o.isMountPoint = [](const std::string&) { return true; };
        auto d = newPosix(dir.path(), o);
        EXPECT_TRUE(d.ok());
        fs = std::make_shared<FaultyStorage>(std::shared_ptr<StorageAPI>(std::move(*d)));
        EXPECT_FALSE(fs->MakeVol("vol"));
        io::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("0123456789"), 10));
        EXPECT_FALSE(fs->WriteAll("vol", "f", r));
    }
    // Declared before fs so that it is constructed first and destroyed last: the directory
    // outlives this reference to the drive.
    testing::TempDir dir;
    std::shared_ptr<FaultyStorage> fs;
};

// Returns the bytes that arrived before any error, which goes to *err; a failed open gives an
// empty string. The stream is dropped without Close, so its destructor must lower the open count.
std::string readStream(FaultyStorage& fs, Error* err) {
    auto rc = fs.ReadFileStream("vol", "f", 0, 10);
    if (!rc.ok()) {
        *err = rc.err();
        return "";
    }
    std::string out(10, '\0');
    auto r = io::ReadFull(**rc, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    *err = r.err;
    out.resize(r.n);
    return out;
}

TEST(FaultyStorage, FailsAfterSkippedCallsForAGivenNumberOfTimes) {
    drive d;
    // Skip 2, times 1: calls one and two only raise `seen`, call three strikes, and call four
    // passes because `hit` has reached 1.
    d.fs->inject(Fault::Fail({StorageOp::StatVol}, errFaultyDisk, 2, 1));
    std::vector<Error> got;
    for (int i = 0; i < 4; i++) got.push_back(d.fs->StatVol("vol").err());
    EXPECT_EQ(got, (std::vector<Error>{{}, {}, errFaultyDisk, {}}));
    EXPECT_EQ(d.fs->calls(StorageOp::StatVol), 4);

    // A predicate narrows a fault to some paths.
    Fault f = Fault::Fail({StorageOp::StatFile}, errDiskAccessDenied);
    f.match = [](const testing::StorageCall& c) { return c.path == "f"; };
    d.fs->inject(f);
    EXPECT_EQ(d.fs->StatFile("vol", "f").err(), errDiskAccessDenied);
    EXPECT_EQ(d.fs->StatFile("vol", "g").err(), errFileNotFound);

    d.fs->clear();
    d.fs->setOffline(true);
    EXPECT_FALSE(d.fs->IsOnline());
    EXPECT_EQ(d.fs->StatVol("vol").err(), errDiskNotFound);
    d.fs->setOffline(false);
    EXPECT_TRUE(d.fs->StatVol("vol").ok());
}

TEST(FaultyStorage, DamagesStreamsAndCountsOpenOnes) {
    drive d;
    Error err;
    d.fs->inject(Fault::ShortRead(4, errFaultyDisk));
    EXPECT_EQ(readStream(*d.fs, &err), "0123");
    EXPECT_EQ(err, errFaultyDisk);
    d.fs->clear();
    d.fs->inject(Fault::FlipByte(2));
    std::string flipped = readStream(*d.fs, &err);
    EXPECT_FALSE(err);
    // Only offset 2 changes: '2' is 0x32 and arrives as 0xcd.
    EXPECT_EQ(flipped[2], char('2' ^ 0xff));
    EXPECT_EQ(flipped.substr(3), "3456789");

    EXPECT_EQ(d.fs->openStreams(), 0);
    auto a = d.fs->ReadFileStream("vol", "f", 0, 10);
    auto b = d.fs->ReadFileStream("vol", "f", 0, 10);
    EXPECT_EQ(d.fs->openStreams(), 2);
    EXPECT_FALSE((*a)->Close());
    EXPECT_EQ(d.fs->openStreams(), 1);
    b = Result<std::unique_ptr<io::ReadCloser>>(errFileNotFound);  // dropped without Close
    EXPECT_EQ(d.fs->openStreams(), 0);

    // A write cut short by a dying drive.
    d.fs->inject([] {
        Fault f;
        f.ops = {StorageOp::CreateFile};
        f.kind = Fault::Kind::shortRead;
        // The drive is promised six bytes but gets "abc" and then the error.
        f.atByte = 3;
        f.err = errFaultyDisk;
        return f;
    }());
    io::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcdef"), 6));
    EXPECT_TRUE(d.fs->CreateFile("vol", "g", 6, r));
}

}  // namespace
}  // namespace vorex
