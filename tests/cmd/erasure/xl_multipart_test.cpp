/*
 * Drives multipart uploads on small erasure sets from start through part upload, listing,
 * completion or abort, and checks both the answers and what is left on each drive. The helpers
 * start an upload, feed it parts from memory and read one drive's xl.json, so a test can compare
 * drives one by one. Failures come from drives marked absent or from faults matched to single
 * storage calls, and expected results follow from a set of four with two data and two parity
 * blocks needing three drives to write. The later tests hold a read lock on an upload so that
 * parts pile up in the process-wide commit table, then release it and look at how the rounds
 * commit them. The last one records renames and fsyncs per drive to decide what a power loss would
 * have kept at the moment of an answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "cmd/erasure/xl_drive_order.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_multipart.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/server_values.h"
#include "pkg/mimedb/db.h"

namespace vorex {

// How many parts of an upload wait in the process's commit table, not yet
// taken by a round.
struct PartCommitTableTestPeer {
    // Sums the waiting parts over the table's keys that end in this upload's path, under the
    // table's own mutex so that a round cannot change the queues during the walk. The number falls
    // again as soon as a round takes parts out, so a caller that waits for an exact count must
    // keep rounds from starting.
    static size_t Queued(const std::string& uploadIDPath) {
        auto& t = partCommitTable::process();
        std::lock_guard<std::mutex> l(t.mu_);
        size_t n = 0;
        for (const auto& [key, q] : t.queues_) {
            // The slash before the path makes the match start at a path component, so a key whose
            // last component merely ends in the same characters is not counted.
            if (key.size() > uploadIDPath.size() && key.ends_with("/" + uploadIDPath)) n += q->queued.size();
        }
        return n;
    }
};

namespace {

using testing::Fault;
using testing::StorageCall;
using testing::StorageOp;
using testing::XLSet;

const auto ctx = Context::Background();
constexpr int64_t MiB = 1 << 20;

// A failed ASSERT here leaves only this helper, not the calling test. The failure is still
// reported, but the test runs on without its bucket.
void makeBucket(XLSet& set, const std::string& bucket = "bucket") {
    ASSERT_FALSE(set.xl.MakeBucketWithLocation(ctx, bucket, ""));
}

// Returns an empty ID after recording the failure. EXPECT is used because ASSERT needs a function
// that returns void, so the test goes on and its next call with the empty ID fails too.
std::string startUpload(XLSet& set, const std::string& object, std::map<std::string, std::string> meta = {}) {
    ObjectOptions opts;
    opts.UserDefined = std::move(meta);
    auto id = set.xl.NewMultipartUpload(ctx, "bucket", object, opts);
    EXPECT_TRUE(id.ok()) << id.err().Message();
    return id.ok() ? *id : "";
}

// Uploads one part from memory and waits for the answer. `size` overrides the announced length:
// leaving it out announces the true length, -1 announces none, and a wrong number makes the body
// too short or the call invalid. An error from building the reader and one from PutObjectPart come
// back the same way, so a test cannot tell which of them refused.
Result<PartInfo> putPart(XLSet& set, const std::string& object, const std::string& uploadID, int partID,
                         const std::string& data, std::optional<int64_t> size = {}) {
    // The reader is built over this source and over `data`, so both have to stay alive until
    // PutObjectPart has returned, which is why everything is local to one call.
    io::BytesReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    const int64_t announced = size ? *size : int64_t(data.size());
    auto hr = hash::NewReader(src, announced, "", "", announced, true);
    if (!hr.ok()) return hr.err();
    auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    return set.xl.PutObjectPart(ctx, "bucket", object, uploadID, partID, *pr, {});
}

// The upload directory relative to a drive's root.
std::string uploadDir(XLSet& set, const std::string& object, const std::string& uploadID) {
    // The volume name is put in front because set.path takes a path from the drive's root, whereas
    // the storage calls take the volume and the path as two arguments.
    return std::string(systemMultipartVolume) + "/" + set.xl.getUploadIDDir("bucket", object, uploadID);
}

// Reads the copy of a single drive without any vote among drives. That is what lets a test see one
// drive that disagrees, which a listing through the set would hide or turn into a quorum error.
Result<xlMetaV1> uploadMetaOn(XLSet& set, int i, const std::string& object, const std::string& uploadID) {
    return readXLMeta(ctx, *set.drives[size_t(i)], std::string(systemMultipartVolume),
                      set.xl.getUploadIDDir("bucket", object, uploadID));
}

std::vector<int> numbersOf(const ListPartsInfo& l) {
    std::vector<int> out;
    for (const auto& p : l.Parts) out.push_back(p.PartNumber);
    return out;
}

// With four drives and no storage class the split is two data and two parity blocks. The test
// reads xl.json from each drive, since a copy missing on one of them would not show in a call that
// only needs a quorum.
TEST(XLMultipart, StartLaysOutTheUploadOnEveryDrive) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "dir/photo.png", {{"x-amz-meta-a", "b"}});
    EXPECT_TRUE(isUploadIDWellFormed(id)) << id;
    // The directory name is the SHA-256 of bucket and key joined by a slash. The trailing slash of
    // "dir/" is part of what is hashed, so "dir" and "dir/" get different directories.
    EXPECT_EQ(set.xl.getMultipartSHADir("bucket", "dir/photo.png"), getSHA256Hash("bucket/dir/photo.png"));
    EXPECT_EQ(set.xl.getMultipartSHADir("bucket", "dir/"), getSHA256Hash("bucket/dir/"));
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::filesystem::exists(set.path(i, uploadDir(set, "dir/photo.png", id) + "/xl.json"))) << i;
        auto m = uploadMetaOn(set, i, "dir/photo.png", id);
        ASSERT_TRUE(m.ok()) << m.err().Message();
        EXPECT_EQ(m->Version, "1.0.1");
        EXPECT_EQ(m->Erasure.DataBlocks, 2);
        EXPECT_EQ(m->Erasure.ParityBlocks, 2);
        // The order of shards depends on the object's name and the number of drives, not on the
        // upload ID, so the expected value can be computed here without reading anything from the
        // upload.
        EXPECT_EQ(m->Erasure.Distribution, hashOrder("dir/photo.png", 4));
        EXPECT_EQ(m->Stat.Size, 0);
        EXPECT_FALSE(m->Stat.ModTime.IsZero());
        EXPECT_TRUE(m->Parts.empty());
        // No type was passed in, so it is derived from the key's extension. The second half of the
        // test passes one and expects it back unchanged.
        EXPECT_EQ(m->Meta.at("content-type"), mimedb::TypeByExtension(".png"));
        EXPECT_EQ(m->Meta.at("x-amz-meta-a"), "b");
    }
    EXPECT_TRUE(set.allTmpEmpty());

    // A supplied type stays; the storage class picks the parity.
    XLSet big(16);
    makeBucket(big);
    const std::string id2 =
        startUpload(big, "obj", {{"content-type", "text/x-mine"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}});
    auto m = uploadMetaOn(big, 3, "obj", id2);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Meta.at("content-type"), "text/x-mine");
    // Reduced redundancy on 16 drives keeps 2 parity blocks, which leaves 16 - 2 = 14 for data.
    EXPECT_EQ(m->Erasure.DataBlocks, 14);
    EXPECT_EQ(m->Erasure.ParityBlocks, 2);

    // Argument checks come first.
    auto noBucket = set.xl.NewMultipartUpload(ctx, "nobucket", "obj", {});
    ASSERT_FALSE(noBucket.ok());
    EXPECT_NE(noBucket.err().As<BucketNotFound>(), nullptr);
}

// Two of four drives remain, one short of the three a write needs. Whatever the remaining two
// accepted has to be undone, or later listings and cleanups would meet an upload whose ID no
// client was given.
TEST(XLMultipart, StartWithoutWriteQuorumLeavesNoUpload) {
    XLSet set(4);
    makeBucket(set);
    set.setAbsent(0);
    set.setAbsent(3);
    auto id = set.xl.NewMultipartUpload(ctx, "bucket", "obj", {});
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.err().As<InsufficientWriteQuorum>(), nullptr) << id.err().Message();
    // Only the drives that stayed present are looked at, because only they can hold leftovers of
    // the failed start.
    for (int i : {1, 2}) {
        EXPECT_TRUE(std::filesystem::is_empty(set.path(i, std::string(systemMultipartVolume))));
    }
    EXPECT_TRUE(set.allTmpEmpty());
}

TEST(XLMultipart, ListUploadsPagesWithMarkers) {
    XLSet set(4);
    makeBucket(set);
    std::vector<std::string> ids = {startUpload(set, "obj"), startUpload(set, "obj"), startUpload(set, "obj")};
    // The listing orders uploads of one key by ID, and IDs do not follow the order of creation, so
    // the expected list has to be sorted before pages can be compared by position.
    std::sort(ids.begin(), ids.end());
    // This upload must stay out of the listings for "obj". It is counted once at the end, where
    // the empty prefix gives 3 + 1 = 4.
    startUpload(set, "other");

    // A failed listing is recorded and becomes an empty result, so the comparisons in a case still
    // run and say which case it was.
    auto list = [&](const std::string& keyMarker, const std::string& idMarker, int max) {
        auto r = set.xl.ListMultipartUploads(ctx, "bucket", "obj", keyMarker, idMarker, "", max);
        EXPECT_TRUE(r.ok()) << r.err().Message();
        return r.ok() ? *r : ListMultipartsInfo{};
    };
    auto idsOf = [](const ListMultipartsInfo& l) {
        std::vector<std::string> out;
        for (const auto& u : l.Uploads) out.push_back(u.UploadID);
        return out;
    };

    auto all = list("", "", 1000);
    EXPECT_EQ(idsOf(all), ids);
    EXPECT_FALSE(all.IsTruncated);
    for (const auto& u : all.Uploads) {
        EXPECT_EQ(u.Object, "obj");
        auto m = uploadMetaOn(set, 0, "obj", u.UploadID);
        ASSERT_TRUE(m.ok());
        // The start time of an upload is the modification time stored in its xl.json, so both
        // sides must be equal to the last digit, not just close.
        EXPECT_EQ(u.Initiated, m->Stat.ModTime);
    }

    struct Case {
        std::string what, keyMarker, idMarker;
        int max;
        std::vector<std::string> want;
        bool truncated;
    };
    // The pages chain: the first returns two of three IDs and names ids[1] as the next marker, and
    // the second case starts from exactly that marker and gets ids[2]. A key marker without an ID
    // marker skips all uploads of that key, and a maximum of 0 gives an empty page that is not
    // truncated although uploads exist.
    const std::vector<Case> cases = {
        {"first page", "", "", 2, {ids[0], ids[1]}, true},
        {"next page", "obj", ids[1], 2, {ids[2]}, false},
        {"after the last", "obj", ids[2], 2, {}, false},
        {"key marker alone passes the key", "obj", "", 10, {}, false},
        {"key marker after the key", "objx", "", 10, {}, false},
        {"maximum of 0", "", "", 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = list(c.keyMarker, c.idMarker, c.max);
        EXPECT_EQ(idsOf(l), c.want);
        EXPECT_EQ(l.IsTruncated, c.truncated);
        EXPECT_EQ(l.KeyMarker, c.keyMarker);
        EXPECT_EQ(l.UploadIDMarker, c.idMarker);
        EXPECT_EQ(l.MaxUploads, c.max);
        EXPECT_EQ(l.Prefix, "obj");
        if (c.truncated) {
            EXPECT_EQ(l.NextKeyMarker, "obj");
            // The marker is the last upload returned, not the first one left out, so the following
            // page must begin strictly after it.
            EXPECT_EQ(l.NextUploadIDMarker, c.want.back());
        } else {
            EXPECT_EQ(l.NextUploadIDMarker, "");
        }
    }

    // A prefix without uploads lists nothing, without error; an empty one
    // lists every upload of the bucket.
    auto none = set.xl.ListMultipartUploads(ctx, "bucket", "none", "", "", "", 10);
    // The prefix need not name an existing object or upload directory; its absence is an empty
    // result rather than an error.
    ASSERT_TRUE(none.ok()) << none.err().Message();
    EXPECT_TRUE(none->Uploads.empty());
    auto every = set.xl.ListMultipartUploads(ctx, "bucket", "", "", "", "", 10);
    ASSERT_TRUE(every.ok()) << every.err().Message();
    EXPECT_EQ(every->Uploads.size(), 4u);
    auto bad = set.xl.ListMultipartUploads(ctx, "bucket", "obj", "obj", "not-a-uuid", "", 10);
    // An upload ID marker that is not a well-formed ID is refused instead of being compared as
    // plain text.
    EXPECT_FALSE(bad.ok());
}

// Parts arrive as 3, 1, 2, 5, 4 and must be recorded in ascending order. Their sizes are 1001 to
// 1005 bytes and their contents differ, so an entry stored under the wrong number fails on both
// size and ETag.
TEST(XLMultipart, PartsAreRecordedAndListedInOrder) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj", {{"x-amz-meta-k", "v"}});
    std::map<int, std::string> data;
    for (int n : {3, 1, 2, 5, 4}) {
        data[n] = testing::randomBytes(size_t(1000 + n), uint64_t(n));
        auto pi = putPart(set, "obj", id, n, data[n]);
        ASSERT_TRUE(pi.ok()) << pi.err().Message();
        EXPECT_EQ(pi->PartNumber, n);
        EXPECT_EQ(pi->ETag, getMD5Hash(data[n]));
        // The part's own size, not one drive's share of it.
        EXPECT_EQ(pi->Size, int64_t(data[n].size()));
        EXPECT_EQ(pi->ActualSize, int64_t(data[n].size()));
        EXPECT_FALSE(pi->LastModified.IsZero());
    }
    // A part uploaded again replaces the first one.
    data[3] = "again";
    ASSERT_TRUE(putPart(set, "obj", id, 3, data[3]).ok());
    for (int i = 0; i < 4; i++) {
        auto m = uploadMetaOn(set, i, "obj", id);
        ASSERT_TRUE(m.ok());
        ASSERT_EQ(m->Parts.size(), 5u);
        // Index 2 holds part 3 because the record is sorted by number without gaps here. Its ETag
        // and its 5 bytes must be those of "again".
        EXPECT_EQ(m->Parts[2].ETag, getMD5Hash("again"));
        EXPECT_EQ(m->Parts[2].Size, 5);
        // Still five checksums after six uploads: a repeated part replaces its checksum entry
        // along with its part entry. A sixth one would leave two entries for the same file.
        EXPECT_EQ(m->Erasure.Checksums.size(), 5u);
        // Each drive's copy carries the shard number of that drive, so the copies differ in this
        // one field and cannot be compared as whole documents across drives.
        EXPECT_EQ(m->Erasure.Index, m->Erasure.Distribution[size_t(i)]);
    }
    EXPECT_TRUE(set.allTmpEmpty());

    struct Case {
        int marker, max;
        std::vector<int> want;
        bool truncated;
        int next;
    };
    // A page holds numbers strictly above the marker. From marker 2 with a maximum of 2 come parts
    // 3 and 4, with 4 as the next marker; from 4 only part 5 is left, so the page is complete and
    // the next marker falls back to 0.
    const std::vector<Case> cases = {
        {0, 1000, {1, 2, 3, 4, 5}, false, 0},
        {0, 2, {1, 2}, true, 2},
        {2, 2, {3, 4}, true, 4},
        {4, 2, {5}, false, 0},
        {5, 2, {}, false, 0},
        // A marker that names no recorded part never restarts the list.
        {7, 2, {}, false, 0},
        {0, 0, {}, false, 0},
        {0, 5000, {1, 2, 3, 4, 5}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.marker) + "/" + std::to_string(c.max));
        auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, c.marker, c.max, {});
        ASSERT_TRUE(l.ok()) << l.err().Message();
        EXPECT_EQ(numbersOf(*l), c.want);
        EXPECT_EQ(l->IsTruncated, c.truncated);
        EXPECT_EQ(l->NextPartNumberMarker, c.next);
        // Marker and maximum are echoed as they were asked for, even when the maximum is above
        // what one page may hold.
        EXPECT_EQ(l->PartNumberMarker, c.marker);
        EXPECT_EQ(l->MaxParts, c.max);
        EXPECT_EQ(l->UserDefined.at("x-amz-meta-k"), "v");
        for (const auto& p : l->Parts) {
            EXPECT_EQ(p.ETag, getMD5Hash(data[p.PartNumber]));
            EXPECT_EQ(p.Size, int64_t(data[p.PartNumber].size()));
        }
    }

    // Parts 1, 3, 5: a marker between recorded numbers lists those above it.
    const std::string id2 = startUpload(set, "obj");
    for (int n : {1, 3, 5}) ASSERT_TRUE(putPart(set, "obj", id2, n, "x").ok());
    auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id2, 2, 10, {});
    ASSERT_TRUE(l.ok());
    // Marker 2 names no part of this upload. The comparison is by number, not by looking the
    // marker up, so the page starts at 3.
    EXPECT_EQ(numbersOf(*l), (std::vector<int>{3, 5}));
}

// One page holds at most 1000 parts whatever maximum is asked for, so 1001 parts are the smallest
// number that shows the cap. Uploading them all would be slow, so only part 1 is uploaded and the
// rest are written straight into the drives.
TEST(XLMultipart, ListingCapsAtOneThousandParts) {
    XLSet set(2);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    ASSERT_TRUE(putPart(set, "obj", id, 1, "").ok());
    // Parts 2 to 1001 as copies of part 1, recorded on every drive.
    for (int i = 0; i < 2; i++) {
        auto m = uploadMetaOn(set, i, "obj", id);
        ASSERT_TRUE(m.ok());
        const std::string dir = set.path(i, uploadDir(set, "obj", id));
        for (int n = 2; n <= 1001; n++) {
            const std::string name = "part." + std::to_string(n);
            // All parts are empty, so one file can stand for each of them through hard links, and
            // part 1's ETag fits the copies too.
            std::filesystem::create_hard_link(dir + "/part.1", dir + "/" + name);
            // The part entry and the checksum entry are added together, as an upload would leave
            // them: each part file has one of both in xl.json.
            m->AddObjectPart(n, name, m->Parts[0].ETag, 0, 0);
            m->Erasure.AddChecksumInfo(ChecksumInfo{name, BitrotHighwayHash256S, {}});
        }
        // The old document is removed first, so the rewritten one is created under a free name.
        std::filesystem::remove(dir + "/xl.json");
        Error err = writeXLMetadata(ctx, *set.drives[size_t(i)], std::string(systemMultipartVolume),
                                    set.xl.getUploadIDDir("bucket", "obj", id), *m);
        ASSERT_FALSE(err) << err.Message();
    }
    auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, 0, 5000, {});
    ASSERT_TRUE(l.ok()) << l.err().Message();
    EXPECT_EQ(l->Parts.size(), 1000u);
    // The echoed maximum stays 5000 although the page was cut at 1000. A client has to go by the
    // truncation flag and the next marker, not by comparing the page's length with the maximum.
    EXPECT_EQ(l->MaxParts, 5000);
    EXPECT_TRUE(l->IsTruncated);
    EXPECT_EQ(l->NextPartNumberMarker, 1000);
    l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, 1000, 5000, {});
    ASSERT_TRUE(l.ok());
    // Continuing from marker 1000 gives the single part beyond the cap, which proves that the cut
    // lost nothing.
    EXPECT_EQ(numbersOf(*l), std::vector<int>{1001});
    EXPECT_FALSE(l->IsTruncated);
}

// Refused uploads must leave neither staged files nor a recorded part. The IDs tried are a
// well-formed one that was not issued, two that try to climb out of the upload's directory, and an
// empty one; all give the same error, for uploading and for listing.
TEST(XLMultipart, PartUploadRefusals) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    for (const std::string bad : {"4c7e7c4a-6a1e-4b43-9a63-000000000000", "../../bucket", "", "x/../y"}) {
        auto pi = putPart(set, "obj", bad, 1, "data");
        ASSERT_FALSE(pi.ok()) << bad;
        EXPECT_NE(pi.err().As<InvalidUploadID>(), nullptr) << bad << ": " << pi.err().Message();
        auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", bad, 0, 10, {});
        ASSERT_FALSE(l.ok());
        EXPECT_NE(l.err().As<InvalidUploadID>(), nullptr) << bad;
    }
    // The upload ID of another key names no upload of this one.
    auto other = putPart(set, "other", id, 1, "data");
    // The upload's directory is derived from the key as well as from the ID, so a valid ID looked
    // up under another key leads to a path that does not exist.
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.err().As<InvalidUploadID>(), nullptr);

    // Three bytes follow an announcement of ten. The body ends early, and the part must fail
    // rather than be recorded with 3 bytes.
    auto shortBody = putPart(set, "obj", id, 1, "abc", 10);
    ASSERT_FALSE(shortBody.ok());
    EXPECT_NE(shortBody.err().As<IncompleteBody>(), nullptr) << shortBody.err().Message();
    // Only -1 stands for an unknown length. Other negative numbers are an invalid argument.
    auto badSize = putPart(set, "obj", id, 1, "abc", -2);
    ASSERT_FALSE(badSize.ok());
    EXPECT_EQ(badSize.err(), errInvalidArguments);
    EXPECT_TRUE(set.allTmpEmpty());
    // Checked after all the refusals above, so it covers each of them at once.
    EXPECT_TRUE(uploadMetaOn(set, 0, "obj", id)->Parts.empty());

    // Without an announced size the bytes read are recorded.
    const std::string body = testing::randomBytes(size_t(3 * MiB + 5), 9);
    auto unknown = putPart(set, "obj", id, 1, body, -1);
    ASSERT_TRUE(unknown.ok()) << unknown.err().Message();
    // The length was announced as -1, so the 3 MiB + 5 = 3145733 bytes can only come from counting
    // what was read. The same count must reach both the stored size and the actual size.
    EXPECT_EQ(unknown->Size, int64_t(body.size()));
    auto m = uploadMetaOn(set, 0, "obj", id);
    ASSERT_EQ(m->Parts.size(), 1u);
    EXPECT_EQ(m->Parts[0].Size, int64_t(body.size()));
    EXPECT_EQ(m->Parts[0].ActualSize, int64_t(body.size()));
}

// A part is first stored with all drives present, so the upload itself is sound. With two drives
// gone, adding a part and listing the parts both ask for three agreeing drives and get an error
// instead of an answer from half the set.
TEST(XLMultipart, TwoOfFourDrivesAreBelowTheWriteQuorum) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    ASSERT_TRUE(putPart(set, "obj", id, 1, "one").ok());
    set.setAbsent(1);
    set.setAbsent(2);
    EXPECT_FALSE(set.xl.checkUploadIDExists(ctx, "bucket", "obj", id));
    auto pi = putPart(set, "obj", id, 2, "two");
    ASSERT_FALSE(pi.ok());
    EXPECT_NE(pi.err().As<InsufficientWriteQuorum>(), nullptr) << pi.err().Message();
    auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, 0, 10, {});
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.err().As<InsufficientWriteQuorum>(), nullptr) << l.err().Message();
}

// Works on part files directly, below the level of recorded parts: removing the file here does not
// go through the upload's metadata.
TEST(XLMultipart, StatAndRemovalOfPartFiles) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    ASSERT_TRUE(putPart(set, "obj", id, 1, "one").ok());
    auto fi = set.xl.statPart(ctx, "bucket", "obj", id, "part.1");
    ASSERT_TRUE(fi.ok()) << fi.err().Message();
    // A drive holds its share of a part rather than the part's three bytes, so only the presence
    // of content is checked and not an exact size.
    EXPECT_GT(fi->Size, 0);
    auto none = set.xl.statPart(ctx, "bucket", "obj", id, "part.9");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err(), errFileNotFound);
    // Absent on some drives: removal still finishes quietly.
    std::filesystem::remove(set.path(0, uploadDir(set, "obj", id) + "/part.1"));
    // Drive 0 no longer has the file at this point. The call gives no result to check, so the loop
    // below looks for the file on all four drives.
    set.xl.removeObjectPart("bucket", "obj", id, "part.1");
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(std::filesystem::exists(set.path(i, uploadDir(set, "obj", id) + "/part.1"))) << i;
    }
}

// Parts 1 and 2 of 5 MiB, part 3 of 1 KiB.
struct threeParts {
    std::string id;
    std::vector<std::string> data;
    // Entry i belongs to part i + 1, in the same order as `data`. A failed upload still adds an
    // empty entry, which keeps the two vectors aligned.
    std::vector<std::string> etags;
};
// Part sizes are chosen for completion: 5 MiB is large enough for a part that is not the last, and
// the 1 KiB part is only accepted at the end of a list.
threeParts uploadThreeParts(XLSet& set, const std::string& object) {
    threeParts t;
    t.id = startUpload(set, object);
    t.data = {testing::randomBytes(size_t(5 * MiB), 1), testing::randomBytes(size_t(5 * MiB), 2),
              testing::randomBytes(1024, 3)};
    for (int n = 1; n <= 3; n++) {
        auto pi = putPart(set, object, t.id, n, t.data[size_t(n - 1)]);
        EXPECT_TRUE(pi.ok()) << pi.err().Message();
        t.etags.push_back(pi.ok() ? pi->ETag : "");
    }
    return t;
}

// Computes the ETag of a completed upload: the MD5 over the parts' raw digests put end to end,
// then a dash and the number of parts. Two parts give 2 x 16 = 32 bytes to hash and the suffix
// "-2".
std::string multipartETag(const std::vector<std::string>& etags) {
    std::string raw;
    for (const auto& e : etags) {
        // Hashing the hex text instead of the decoded bytes would give a different value. The
        // input must be plain hex without quotes, since the decoded result is used without a
        // check.
        auto b = HexDecode(e);
        raw.append(b->begin(), b->end());
    }
    return getMD5Hash(raw) + "-" + std::to_string(etags.size());
}

// Part 2 is uploaded but left out of the list, which shows that the client's list decides the
// object's content and that parts it leaves out are dropped.
TEST(XLMultipart, CompletionMakesTheObjectOfTheListedParts) {
    XLSet set(4);
    makeBucket(set);
    auto t = uploadThreeParts(set, "obj");
    // A quoted ETag matches the recorded one.
    CompletedParts list = {{1, "\"" + t.etags[0] + "\""}, {3, t.etags[2]}};
    auto oi = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", t.id, list, {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(oi->ETag, multipartETag({t.etags[0], t.etags[2]}));
    // 5 MiB + 1 KiB is 5243904 bytes. Part 2 must not be counted.
    EXPECT_EQ(oi->Size, int64_t(t.data[0].size() + t.data[2].size()));
    EXPECT_EQ(*set.get("bucket", "obj"), t.data[0] + t.data[2]);
    for (int i = 0; i < 4; i++) {
        auto m = readXLMeta(ctx, *set.drives[size_t(i)], "bucket", "obj");
        ASSERT_TRUE(m.ok());
        ASSERT_EQ(m->Parts.size(), 2u);
        EXPECT_EQ(m->Parts[0].Name, "part.1");
        // Parts keep the numbers they were uploaded with. The object has part.1 and part.3 with no
        // part.2, so code that reads it must go by the recorded names and not by position.
        EXPECT_EQ(m->Parts[1].Name, "part.3");
        EXPECT_EQ(m->Parts[0].ETag, t.etags[0]);
        EXPECT_EQ(m->Meta.at(std::string(actualSizeKey)), std::to_string(5 * MiB + 1024));
        EXPECT_TRUE(std::filesystem::exists(set.path(i, "bucket/obj/part.3")));
        EXPECT_FALSE(std::filesystem::exists(set.path(i, "bucket/obj/part.2")));
        // The object's upload directory goes with its last upload.
        EXPECT_TRUE(std::filesystem::is_empty(set.path(i, std::string(systemMultipartVolume)))) << i;
    }
    EXPECT_TRUE(set.allTmpEmpty());
    auto uploads = set.xl.ListMultipartUploads(ctx, "bucket", "obj", "", "", "", 10);
    ASSERT_TRUE(uploads.ok());
    EXPECT_TRUE(uploads->Uploads.empty());

    // Completing removed the upload, so the same call sent again finds no such ID. A client that
    // lost the first answer gets this error although its object exists.
    auto again = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", t.id, list, {});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.err().As<InvalidUploadID>(), nullptr) << again.err().Message();

    // One part of one byte completes.
    const std::string id = startUpload(set, "tiny");
    auto pi = putPart(set, "tiny", id, 1, "x");
    ASSERT_TRUE(pi.ok());
    auto tiny = set.xl.CompleteMultipartUpload(ctx, "bucket", "tiny", id, {{1, pi->ETag}}, {});
    ASSERT_TRUE(tiny.ok()) << tiny.err().Message();
    EXPECT_EQ(*set.get("bucket", "tiny"), "x");
    EXPECT_EQ(tiny->UserDefined.at(std::string(actualSizeKey)), "1");
}

// The whole list is checked before anything moves. After each refusal drive 0's xl.json must be
// equal to the copy taken beforehand and no object may have appeared, and the same upload must
// still complete at the end.
TEST(XLMultipart, CompletionRefusesABadListAndChangesNothing) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    const std::string small = testing::randomBytes(size_t(4 * MiB), 4);
    auto p1 = putPart(set, "obj", id, 1, small);
    auto p2 = putPart(set, "obj", id, 2, "last");
    ASSERT_TRUE(p1.ok() && p2.ok());
    const auto before = uploadMetaOn(set, 0, "obj", id);

    struct Case {
        std::string what;
        CompletedParts list;
        std::function<void(const Error&)> check;
    };
    // The first case fails because part 1 has 4 MiB and is not the last; listed alone at the end
    // of the test the same part is accepted. An unknown number reports an empty expected ETag
    // because nothing is recorded for it, while a wrong ETag reports the recorded one beside the
    // one sent.
    const std::vector<Case> cases = {
        {"part below the minimum", {{1, p1->ETag}, {2, p2->ETag}},
         [&](const Error& err) {
             auto e = err.As<PartTooSmall>();
             ASSERT_NE(e, nullptr) << err.Message();
             EXPECT_EQ(e->PartSize, 4 * MiB);
             EXPECT_EQ(e->PartNumber, 1);
             EXPECT_EQ(e->PartETag, p1->ETag);
         }},
        {"never uploaded", {{7, p1->ETag}},
         [&](const Error& err) {
             auto e = err.As<InvalidPart>();
             ASSERT_NE(e, nullptr) << err.Message();
             EXPECT_EQ(e->PartNumber, 7);
             EXPECT_EQ(e->ExpETag, "");
             EXPECT_EQ(e->GotETag, p1->ETag);
         }},
        {"wrong ETag", {{2, p1->ETag}},
         [&](const Error& err) {
             auto e = err.As<InvalidPart>();
             ASSERT_NE(e, nullptr) << err.Message();
             EXPECT_EQ(e->ExpETag, p2->ETag);
             EXPECT_EQ(e->GotETag, p1->ETag);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, c.list, {});
        ASSERT_FALSE(r.ok());
        c.check(r.err());
        EXPECT_EQ(*uploadMetaOn(set, 0, "obj", id), *before);
        EXPECT_FALSE(set.xl.isObject("bucket", "obj"));
    }
    // The last listed part may be of any size.
    EXPECT_TRUE(set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, p1->ETag}}, {}).ok());
}

TEST(XLMultipart, CompletionRefusesAPartListedTwiceOrOutOfOrder) {
    // Such a list would make an object whose parts a heal cannot rebuild.
    XLSet set(4);
    // All three parts are stored correctly and the ETags in the lists are right, so the order of
    // the list is the only thing that can be refused.
    makeBucket(set);
    auto t = uploadThreeParts(set, "obj");
    const auto before = uploadMetaOn(set, 0, "obj", t.id);
    struct Case {
        std::string what;
        CompletedParts list;
        int partNumber;
    };
    // The number reported is that of the first entry not greater than the one before it: the
    // second 2 in the list 1, 2, 2, and the 1 in the list 2, 1.
    const std::vector<Case> cases = {
        {"listed twice", {{1, t.etags[0]}, {2, t.etags[1]}, {2, t.etags[1]}}, 2},
        {"descending", {{2, t.etags[1]}, {1, t.etags[0]}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", t.id, c.list, {});
        ASSERT_FALSE(r.ok());
        auto e = r.err().As<InvalidPart>();
        ASSERT_NE(e, nullptr) << r.err().Message();
        EXPECT_EQ(e->PartNumber, c.partNumber);
        EXPECT_EQ(*uploadMetaOn(set, 0, "obj", t.id), *before);
        EXPECT_FALSE(set.xl.isObject("bucket", "obj"));
    }
    // The same upload then completes with an ascending list, so the two refusals did not use it
    // up.
    ASSERT_TRUE(set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", t.id, {{1, t.etags[0]}, {2, t.etags[1]}}, {})
                    .ok());
}

// Covers what may already stand at the target name: an object, which is replaced unless write-once
// mode is on, an object in the place of a parent directory, and a directory that holds other
// objects.
TEST(XLMultipart, CompletionOverExistingObjectsAndParents) {
    XLSet set(4);
    makeBucket(set);
    ASSERT_TRUE(set.put("bucket", "obj", "previous").ok());
    std::string id = startUpload(set, "obj");
    auto pi = putPart(set, "obj", id, 1, "new");
    ASSERT_TRUE(pi.ok());
    {
        // The switch is global to the process. Resetting it in a destructor also covers an ASSERT
        // that returns early from the block, which would otherwise leave write-once mode on for
        // the tests that follow.
        struct wormOn {
            wormOn() { wormEnabled = true; }
            ~wormOn() { wormEnabled = false; }
        } worm;
        auto r = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, pi->ETag}}, {});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.err().As<ObjectAlreadyExists>(), nullptr) << r.err().Message();
        EXPECT_EQ(*set.get("bucket", "obj"), "previous");
        // The refusal must not consume the upload, since the completion after this block uses it
        // again with write-once mode off.
        auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, 0, 10, {});
        ASSERT_TRUE(l.ok());
        EXPECT_EQ(numbersOf(*l), std::vector<int>{1});
    }
    auto r = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, pi->ETag}}, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*set.get("bucket", "obj"), "new");
    EXPECT_TRUE(set.allTmpEmpty());

    // A parent that is an object, and a name that is a prefix of objects.
    ASSERT_TRUE(set.put("bucket", "a", "file").ok());
    // Starting the upload under "a/b" is accepted although "a" is an object. The conflict is
    // reported on completion, when the object would have to be created below it.
    id = startUpload(set, "a/b");
    pi = putPart(set, "a/b", id, 1, "x");
    auto parent = set.xl.CompleteMultipartUpload(ctx, "bucket", "a/b", id, {{1, pi->ETag}}, {});
    ASSERT_FALSE(parent.ok());
    EXPECT_NE(parent.err().As<ParentIsObject>(), nullptr) << parent.err().Message();

    ASSERT_TRUE(set.put("bucket", "p/q", "file").ok());
    id = startUpload(set, "p");
    pi = putPart(set, "p", id, 1, "x");
    // "p" exists as a directory because of "p/q". Replacing it with an object would hide or remove
    // "p/q", which is read again afterwards.
    auto prefix = set.xl.CompleteMultipartUpload(ctx, "bucket", "p", id, {{1, pi->ETag}}, {});
    ASSERT_FALSE(prefix.ok());
    EXPECT_NE(prefix.err().As<PrefixAccessDenied>(), nullptr) << prefix.err().Message();
    EXPECT_EQ(*set.get("bucket", "p/q"), "file");
}

// Completion moves the previous object aside before the upload takes its name. When that last move
// reaches only two of four drives, the previous object has to return in full, the staging area
// must be empty and the upload must be usable again.
TEST(XLMultipart, FailedCompletionPutsThePreviousObjectBack) {
    XLSet set(4);
    makeBucket(set);
    const std::string previous = testing::randomBytes(size_t(MiB), 5);
    ASSERT_TRUE(set.put("bucket", "obj", previous).ok());
    const std::string id = startUpload(set, "obj");
    auto pi = putPart(set, "obj", id, 1, "new");
    ASSERT_TRUE(pi.ok());
    // The final move of the upload fails on two drives.
    for (int i : {0, 1}) {
        Fault f = Fault::Fail({StorageOp::RenameFile}, errFaultyDisk);
        // Matches just the move from the multipart volume into the bucket. Other renames on the
        // same two drives go on working, among them those needed to put the previous object back.
        f.match = [](const StorageCall& c) { return c.volume == systemMultipartVolume && c.dstVolume == "bucket"; };
        set.drives[size_t(i)]->inject(f);
    }
    auto r = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, pi->ETag}}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().As<InsufficientWriteQuorum>(), nullptr) << r.err().Message();
    EXPECT_EQ(*set.get("bucket", "obj"), previous);
    EXPECT_TRUE(set.allTmpEmpty());

    // The upload remains and completes once the drives recover.
    for (auto& d : set.drives) d->clear();
    // The upload's parts are back in place on the two drives whose move had succeeded; the retry
    // would fail if they had been lost.
    ASSERT_TRUE(set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, pi->ETag}}, {}).ok());
    EXPECT_EQ(*set.get("bucket", "obj"), "new");
}

// Three of four drives are enough to complete. The drive that was away does not get the object
// when it comes back, and reading must work both while it is absent and while it is present
// without a copy.
TEST(XLMultipart, CompletionWithinQuorumAfterADriveIsGone) {
    XLSet set(4);
    makeBucket(set);
    auto t = uploadThreeParts(set, "obj");
    set.setAbsent(2);
    auto oi = set.xl.CompleteMultipartUpload(
        ctx, "bucket", "obj", t.id, {{1, t.etags[0]}, {2, t.etags[1]}, {3, t.etags[2]}}, {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(*set.get("bucket", "obj"), t.data[0] + t.data[1] + t.data[2]);
    set.setAbsent(2, false);
    // Nothing in this test heals the returned drive, so its lack of the object shows that the read
    // below is served from the other three.
    EXPECT_FALSE(std::filesystem::exists(set.path(2, "bucket/obj")));
    EXPECT_EQ(*set.get("bucket", "obj"), t.data[0] + t.data[1] + t.data[2]);
}

// All four drives are checked for an empty multipart volume, not only for the missing upload
// directory, because the directory of the key has to go along with its last upload.
TEST(XLMultipart, AbortRemovesEverything) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    ASSERT_TRUE(putPart(set, "obj", id, 1, "one").ok());
    ASSERT_TRUE(putPart(set, "obj", id, 2, "two").ok());
    ASSERT_FALSE(set.xl.AbortMultipartUpload(ctx, "bucket", "obj", id));
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::filesystem::is_empty(set.path(i, std::string(systemMultipartVolume)))) << i;
    }
    EXPECT_TRUE(set.allTmpEmpty());
    // The first ID was just aborted and the second is well formed but was not issued here. Both
    // get the same error, so a repeated abort is reported rather than passed over.
    for (const std::string& again : {id, std::string("0b1d3e6e-9c9f-4f1e-8a55-3c2d7c1e4f00")}) {
        Error err = set.xl.AbortMultipartUpload(ctx, "bucket", "obj", again);
        EXPECT_NE(err.As<InvalidUploadID>(), nullptr) << err.Message();
    }
}

// The object named as the source holds "whatever", while the reader holds "copied bytes".
// Expecting the latter shows that the part is filled from srcInfo.Reader and that the call does
// not open the source by its name.
TEST(XLMultipart, CopyPartTakesTheSourceReader) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    const std::string body = "copied bytes";
    io::BytesReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    auto hr = hash::NewReader(src, int64_t(body.size()), "", "", int64_t(body.size()), true);
    ASSERT_TRUE(hr.ok());
    ASSERT_TRUE(set.put("bucket", "source", "whatever").ok());
    ObjectInfo srcInfo;
    srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*hr));
    auto pi = set.xl.CopyObjectPart(ctx, "bucket", "source", "bucket", "obj", id, 1, 0, -1, srcInfo, {}, {});
    ASSERT_TRUE(pi.ok()) << pi.err().Message();
    EXPECT_EQ(pi->ETag, getMD5Hash(body));
    ASSERT_TRUE(set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, pi->ETag}}, {}).ok());
    EXPECT_EQ(*set.get("bucket", "obj"), body);
}

// Sets the modification time of xl.json of the upload on every drive.
void ageUpload(XLSet& set, const std::string& object, const std::string& uploadID, Time at) {
    // Goes to the files directly rather than through the drives, because the cleanup judges age by
    // the file's time. Fractions of a second are dropped, so a file can look up to a second older
    // than asked, which matters only near the expiry limit.
    for (size_t i = 0; i < set.drives.size(); i++) {
        const std::string p = set.path(int(i), uploadDir(set, object, uploadID) + "/xl.json");
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = at.Unix();
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }
}

// Looks at drive 0 only. That is enough for a yes or no while waiting; the test of the cleanup
// checks the other drives separately.
bool uploadExists(XLSet& set, const std::string& object, const std::string& uploadID) {
    return std::filesystem::exists(set.path(0, uploadDir(set, object, uploadID)));
}

// Ages are set around an expiry of 72 hours: 72 hours and 1 second is removed, 71 hours stays, and
// 73 hours is removed once its lock is free. The manual clock makes these exact without waiting.
TEST(XLMultipart, StaleUploadsAreRemovedAfterTheExpiry) {
    XLSet set(4);
    makeBucket(set);
    ManualClock clock;
    const Duration expiry = std::chrono::hours(72);
    const std::string old = startUpload(set, "old");
    const std::string young = startUpload(set, "young");
    const std::string busy = startUpload(set, "busy");
    ageUpload(set, "old", old, clock.Now().Add(-expiry - std::chrono::seconds(1)));
    ageUpload(set, "young", young, clock.Now().Add(-std::chrono::hours(71)));
    ageUpload(set, "busy", busy, clock.Now().Add(-expiry - std::chrono::hours(1)));

    // An upload that an operation holds is left for a later pass.
    auto lk = newUploadLock(ctx, set.xl, set.xl.getUploadIDDir("bucket", "busy", busy));
    ASSERT_FALSE(lk->GetLock(operationLockTimeout));
    // A zero timeout makes the cleanup give up at once on an upload it cannot lock. With a normal
    // timeout the pass would wait for a lock that this same thread holds.
    dynamicTimeout noWait(Duration(0), Duration(0));
    // Only drive 1 is searched for stale uploads, but what is found there must vanish from the
    // whole set, as the loop over all four drives confirms.
    set.xl.cleanupStaleMultipartUploadsOnDisk(ctx, *set.drives[1], expiry, clock, noWait);
    EXPECT_FALSE(uploadExists(set, "old", old));
    EXPECT_TRUE(uploadExists(set, "young", young));
    EXPECT_TRUE(uploadExists(set, "busy", busy));
    lk->Unlock();
    // Same arguments as before. The released lock is the only difference, so the removal now must
    // be due to it.
    set.xl.cleanupStaleMultipartUploadsOnDisk(ctx, *set.drives[1], expiry, clock, noWait);
    EXPECT_FALSE(uploadExists(set, "busy", busy));
    EXPECT_TRUE(uploadExists(set, "young", young));
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(std::filesystem::exists(set.path(i, uploadDir(set, "old", old)))) << i;
    }
    EXPECT_TRUE(set.allTmpEmpty());
}

// The upload is 71 hours old at the start and the loop runs every 24 hours. After 23 hours it is
// 94 hours old, well past the expiry, yet still there because no pass has run; the next hour
// starts the first pass.
TEST(XLMultipart, StaleUploadCleanupRunsOnItsInterval) {
    XLSet set(4);
    makeBucket(set);
    ManualClock clock;
    const std::string id = startUpload(set, "obj");
    // Stale from one hour after the start.
    ageUpload(set, "obj", id, clock.Now().Add(-std::chrono::hours(71)));
    Signal stop;
    std::thread loop([&] {
        set.xl.cleanupStaleMultipartUploads(ctx, std::chrono::hours(24), std::chrono::hours(72), stop, clock);
    });
    // The loop's thread must have set its timer before the clock moves. Advancing earlier would
    // let the timer start from the later time, and the first pass would not come when the test
    // expects it.
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::hours(23));
    // No pass before the first interval has passed.
    EXPECT_TRUE(uploadExists(set, "obj", id));
    clock.Advance(std::chrono::hours(1));
    // The pass runs in the other thread once its timer fires, so the result is polled for instead
    // of checked straight away.
    EXPECT_TRUE(testing::eventually([&] { return !uploadExists(set, "obj", id); }));
    // The thread uses the clock, the signal and the set by reference, so it has to be stopped and
    // joined before they go out of scope.
    stop.Close();
    loop.join();
}

// ---- parts committed side by side --------------------------------------------------

// Waits (with a hard limit) until `n` parts of the upload wait for a round.
bool waitQueued(const std::string& uploadIDPath, size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for exactly `n`, so the caller must hold the upload's lock. If a round could start, it
    // might empty the queue between two looks and the count would be missed until the time limit.
    while (PartCommitTableTestPeer::Queued(uploadIDPath) != n) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Counts the metadata commits into the upload directory on drive `d`
// without failing any call.
std::shared_ptr<std::atomic<int>> countMetaCommits(XLSet& set, int d) {
    // The counter is shared with the fault's matcher, which stays installed in the drive after
    // this function returns, so it cannot be a local variable.
    auto count = std::make_shared<std::atomic<int>>(0);
    Fault f;
    f.ops = {StorageOp::RenameFile};
    f.match = [count](const StorageCall& c) {
        if (c.dstVolume == systemMultipartVolume && c.dstPath.ends_with("/xl.json")) ++*count;
        // Returning false means the fault does not apply to the call. The matcher serves only as a
        // place to see each rename on its way.
        return false;
    };
    set.drives[size_t(d)]->inject(std::move(f));
    return count;
}

// Ten parts go through five threads. Each part updates the same xl.json, so two updates that
// overwrote one another would show as fewer than ten parts or checksums on some drive.
TEST(XLMultipart, PartsUploadedSideBySideAllEndUpInTheCompletedObject) {
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    constexpr int parts = 10;
    std::vector<std::string> data;
    for (int n = 1; n <= parts; n++) {
        // The first nine parts have 5 MiB so that completion accepts them before the last, and the
        // tenth has 1000 bytes.
        data.push_back(testing::randomBytes(size_t(n < parts ? 5 * MiB : 1000), uint64_t(100 + n)));
    }
    // Both vectors get their full length before the threads start. Each thread writes only the
    // entries whose index it drew, so no lock is needed for them.
    std::vector<std::string> etags(parts);
    std::vector<Error> errs(parts);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 5; w++) {
        workers.emplace_back([&] {
            // The shared counter hands out every index once. A thread stops when it draws one past
            // the end, so the counter finishes above 10, which does no harm.
            for (int i = next++; i < parts; i = next++) {
                auto pi = putPart(set, "obj", id, i + 1, data[size_t(i)]);
                if (pi.ok()) {
                    etags[size_t(i)] = pi->ETag;
                } else {
                    errs[size_t(i)] = pi.err();
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    CompletedParts list;
    std::string whole;
    for (int i = 0; i < parts; i++) {
        ASSERT_FALSE(errs[size_t(i)]) << "part " << i + 1 << ": " << errs[size_t(i)].Message();
        EXPECT_EQ(etags[size_t(i)], getMD5Hash(data[size_t(i)]));
        list.push_back({i + 1, etags[size_t(i)]});
        whole += data[size_t(i)];
    }
    for (int i = 0; i < 4; i++) {
        auto m = uploadMetaOn(set, i, "obj", id);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->Parts.size(), size_t(parts)) << "drive " << i;
        EXPECT_EQ(m->Erasure.Checksums.size(), size_t(parts)) << "drive " << i;
    }
    auto oi = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, list, {});
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(oi->ETag, multipartETag(etags));
    auto got = set.get("bucket", "obj");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // each is about 45 MiB.
    EXPECT_TRUE(*got == whole) << "the object's bytes differ from its parts'";
    EXPECT_TRUE(set.allTmpEmpty());
}

// A part's first phase shares the upload's lock; its commit round needs it
// alone. So a read lock held by the test lets parts encode and queue while
// the first round waits.
//
// Parts that finish while another commit holds the upload's lock are
// committed by one round with one metadata write per drive; a second copy
// of a part number in the queue waits for the next round and replaces the
// first.
TEST(XLMultipart, PartsQueuedBehindACommitShareOneMetadataWrite) {
    // Four parts are queued while the first round is held back, in the order 1, 2, 3, 2. The
    // counter is attached after the upload was started, so writing its first xl.json is not
    // counted.
    XLSet set(4);
    makeBucket(set);
    const std::string id = startUpload(set, "obj");
    const std::string dir = set.xl.getUploadIDDir("bucket", "obj", id);
    auto commits = countMetaCommits(set, 0);

    dynamicTimeout timeout(std::chrono::seconds(60), std::chrono::seconds(60));
    auto held = newUploadLock(ctx, set.xl, dir);
    ASSERT_FALSE(held->GetRLock(timeout));
    const std::vector<std::pair<int, std::string>> uploads = {
        {1, "one"}, {2, "two, first copy"}, {3, "three"}, {2, "two, second copy"}};
    // Prefilled with an error, so that an upload that did not run cannot pass for a success.
    std::vector<Result<PartInfo>> results(uploads.size(), Result<PartInfo>(Error::New("not run")));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < uploads.size(); i++) {
        threads.emplace_back([&, i] { results[i] = putPart(set, "obj", id, uploads[i].first, uploads[i].second); });
        // One at a time, so the queue's order is the list's.
        ASSERT_TRUE(waitQueued(dir, i + 1));
    }
    // Letting go of the read lock allows the first round to take the upload's lock alone. All four
    // threads are waiting by now, so what this round finds in the queue does not depend on timing.
    held->RUnlock();
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < uploads.size(); i++) {
        ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].err().Message();
        EXPECT_EQ(results[i]->ETag, getMD5Hash(uploads[i].second));
    }
    EXPECT_EQ(commits->load(), 2) << "parts 1, 2 and 3 in one round, the second copy of 2 in the next";
    for (int i = 0; i < 4; i++) {
        auto m = uploadMetaOn(set, i, "obj", id);
        ASSERT_TRUE(m.ok());
        ASSERT_EQ(m->Parts.size(), 3u);
        // Both copies of part 2 were answered with success, each with its own ETag, but only the
        // later one may remain. This is what the order of the queue decides.
        EXPECT_EQ(m->Parts[1].ETag, getMD5Hash("two, second copy"));
        EXPECT_EQ(m->Erasure.Checksums.size(), 3u);
    }
    auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, 0, 10, {});
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(numbersOf(*l), (std::vector<int>{1, 2, 3}));
    // Parts this small may only be the last: the object of part 3 alone.
    auto oi = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{3, getMD5Hash("three")}}, {});
    // The object has one part, yet its upload had three. Parts 1 and 2 must not stay behind, just
    // as in the other completions.
    ASSERT_TRUE(oi.ok()) << oi.err().Message();
    EXPECT_EQ(*set.get("bucket", "obj"), "three");
    EXPECT_TRUE(set.allTmpEmpty());
}

// A part of a round whose own rename misses its quorum gets the error and
// stays out of the metadata while the others of the round succeed; a
// metadata write that misses its quorum fails every part of the round.
TEST(XLMultipart, APartOfARoundThatFailsIsNeverAnsweredSuccess) {
    // Both faults hit two drives of four, which leaves two successes where three are needed. What
    // differs is the reach: the rename of part 2 concerns that part alone, while the metadata
    // write is shared by the whole round.
    struct Case {
        std::string name;
        std::function<bool(const StorageCall&)> match;  // on drives 0 and 1
        std::vector<bool> wantOK;                       // parts 1, 2, 3
        std::vector<int> wantListed;
    };
    const std::vector<Case> cases = {
        {"the rename of part 2",
         [](const StorageCall& c) { return c.dstVolume == systemMultipartVolume && c.dstPath.ends_with("/part.2"); },
         {true, false, true},
         {1, 3}},
        {"the metadata commit",
         [](const StorageCall& c) { return c.dstVolume == systemMultipartVolume && c.dstPath.ends_with("/xl.json"); },
         {false, false, false},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XLSet set(4);
        makeBucket(set);
        const std::string id = startUpload(set, "obj");
        const std::string dir = set.xl.getUploadIDDir("bucket", "obj", id);
        // Set after the upload was started, since writing the first xl.json would match the second
        // case's fault and fail the start instead of the round.
        for (int d : {0, 1}) {
            Fault f = Fault::Fail({StorageOp::RenameFile}, errFaultyDisk);
            f.match = c.match;
            set.drives[size_t(d)]->inject(std::move(f));
        }
        dynamicTimeout timeout(std::chrono::seconds(60), std::chrono::seconds(60));
        auto held = newUploadLock(ctx, set.xl, dir);
        ASSERT_FALSE(held->GetRLock(timeout));  // see above
        std::vector<Result<PartInfo>> results(3, Result<PartInfo>(Error::New("not run")));
        std::vector<std::thread> threads;
        for (int n = 1; n <= 3; n++) {
            threads.emplace_back([&, n] { results[size_t(n - 1)] = putPart(set, "obj", id, n, "part " + std::to_string(n)); });
            // Waiting for each part in turn makes sure that all three are queued before the lock
            // is released, so they share one round and one metadata write.
            ASSERT_TRUE(waitQueued(dir, size_t(n)));
        }
        held->RUnlock();
        for (auto& t : threads) t.join();
        for (int n = 1; n <= 3; n++) {
            const auto& r = results[size_t(n - 1)];
            EXPECT_EQ(r.ok(), c.wantOK[size_t(n - 1)]) << "part " << n;
            if (!r.ok()) {
                EXPECT_TRUE(r.err().As<InsufficientWriteQuorum>()) << r.err().Message();
            }
        }
        // The faults are removed before anything is read, so the listing shows what the round left
        // on the drives.
        for (int d = 0; d < 4; d++) set.drives[size_t(d)]->clear();
        // After a metadata write that reached two drives of four the copies
        // disagree below the quorum and the listing fails until a heal;
        // whatever it lists, it is no part the round failed.
        auto l = set.xl.ListObjectParts(ctx, "bucket", "obj", id, 0, 10, {});
        // Both outcomes are allowed here: an error, or an empty list. What may not happen is a
        // list naming a part whose upload was answered with an error.
        if (c.wantListed.empty()) {
            if (l.ok()) {
                EXPECT_EQ(numbersOf(*l), c.wantListed);
            }
        } else {
            ASSERT_TRUE(l.ok()) << l.err().Message();
            EXPECT_EQ(numbersOf(*l), c.wantListed);
        }
        EXPECT_TRUE(set.allTmpEmpty());
    }
}

// A second copy of a part number that fails must not take the answered copy
// with it: on every drive the part file stays the copy that drive's metadata
// lists, and where the failure left the first copy listed on a quorum, the
// upload completes with it.
TEST(XLMultipart, AFailedSecondCopyOfAPartLeavesTheAnsweredCopy) {
    // Part 1 is uploaded and answered, then uploaded again while one step of the commit fails on
    // some drives. The check is made per drive, because after a partial failure some may hold the
    // first copy and others the second, and each must at least be consistent within itself.
    struct Case {
        std::string name;
        StorageOp op;
        std::function<bool(const StorageCall&)> match;
        std::vector<int> drives;  // where the fault is set
        bool secondOK;
        bool firstCompletes;      // the first copy is still in quorum
    };
    // The three matchers pick out the steps of a commit in their order: writing the new xl.json
    // into the staging area, moving the part's file into the upload directory, and moving the new
    // xl.json over the old.
    auto stagingMeta = [](const StorageCall& c) {
        return c.volume == systemTmpVolume && c.path.ends_with("/xl.json");
    };
    auto moveOfSecond = [](const StorageCall& c) {
        return c.volume == systemTmpVolume && c.path.ends_with("/part.1") && c.dstVolume == systemMultipartVolume;
    };
    auto metaCommit = [](const StorageCall& c) {
        return c.dstVolume == systemMultipartVolume && c.dstPath.ends_with("/xl.json");
    };
    // A failure on three drives leaves one success, so the second copy is refused and the first
    // completes. A failure on one drive leaves three, enough to accept the second. Two failed
    // metadata commits split the set two against two: the second copy is refused, and the first is
    // listed on too few drives to complete.
    const std::vector<Case> cases = {
        {"the staging write fails on three drives", StorageOp::WriteAll, stagingMeta, {0, 1, 2}, false, true},
        {"the move of the second copy fails on three drives", StorageOp::RenameFile, moveOfSecond, {0, 1, 2}, false,
         true},
        {"the move of the second copy fails on one drive", StorageOp::RenameFile, moveOfSecond, {0}, true, false},
        {"the metadata commit fails on two drives", StorageOp::RenameFile, metaCommit, {0, 1}, false, false},
        {"nothing fails", StorageOp::RenameFile, [](const StorageCall&) { return false; }, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XLSet set(4);
        makeBucket(set);
        const std::string id = startUpload(set, "obj");
        const std::string rel = uploadDir(set, "obj", id);
        const std::string first = testing::randomBytes(size_t(MiB + 11), 1);
        auto a = putPart(set, "obj", id, 1, first);
        ASSERT_TRUE(a.ok()) << a.err().Message();
        // Reads the part's raw file past the storage layer, so neither faults nor decoding affect
        // what is compared.
        auto fileOn = [&](int d) {
            std::ifstream in(set.path(d, rel + "/part.1"), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        // Kept per drive, because each drive holds a different shard of the same part.
        std::vector<std::string> firstFiles;
        for (int d = 0; d < 4; d++) firstFiles.push_back(fileOn(d));

        for (int d : c.drives) {
            Fault f = Fault::Fail({c.op}, errFaultyDisk);
            f.match = c.match;
            set.drives[size_t(d)]->inject(std::move(f));
        }
        auto b = putPart(set, "obj", id, 1, testing::randomBytes(size_t(MiB + 22), 2));
        EXPECT_EQ(b.ok(), c.secondOK) << (b.ok() ? "" : b.err().Message());
        // The faults have to be gone before the drives are examined, since completing the upload
        // below uses the same kinds of renames.
        for (int d = 0; d < 4; d++) set.drives[size_t(d)]->clear();

        for (int d = 0; d < 4; d++) {
            SCOPED_TRACE("drive " + std::to_string(d));
            auto m = uploadMetaOn(set, d, "obj", id);
            ASSERT_TRUE(m.ok()) << m.err().Message();
            ASSERT_EQ(m->Parts.size(), 1u);
            const bool listsFirst = m->Parts[0].ETag == a->ETag;
            // The comparison works in both directions. Metadata listing the first copy requires
            // the first file unchanged, and metadata listing the second requires that the first
            // file is no longer there.
            EXPECT_EQ(fileOn(d) == firstFiles[size_t(d)], listsFirst);
        }
        if (c.firstCompletes) {
            auto oi = set.xl.CompleteMultipartUpload(ctx, "bucket", "obj", id, {{1, a->ETag}}, {});
            ASSERT_TRUE(oi.ok()) << oi.err().Message();
            EXPECT_EQ(*set.get("bucket", "obj"), first);
        }
        EXPECT_TRUE(set.allTmpEmpty());
    }
}

// ---- what an acknowledged part leaves on the disks --------------------------------

// Every rename and fsync of one drive, numbered in one order with the other
// drives' and with the test's own marks, so that what had reached the disk
// when a part was answered can be told afterwards.
class syncLog final : public FSSyscalls {
public:
    // For a rename `path` is the source and `dst` the target. For an fsync `path` is the name of
    // the file or directory synced and `dst` is empty.
    struct event {
        int64_t seq;
        bool rename;  // else an fsync
        std::string path, dst;
    };
    // The counter is shared by all logs of a test and held by reference, so it has to outlive
    // them.
    explicit syncLog(std::atomic<int64_t>& clock) : clock_(clock) {}
    Error Rename(const std::string& src, const std::string& dst) override {
        Error err = FSSyscalls::Rename(src, dst);
        // The number is drawn after the real call has returned, and only if it succeeded. An event
        // numbered below a mark had therefore finished when the mark was made. Drawing the number
        // first would count work still in progress.
        if (!err) record({clock_++, true, src, dst});
        return err;
    }
    Error Fsync(int fd, const std::string& name) override {
        Error err = FSSyscalls::Fsync(fd, name);
        if (!err) record({clock_++, false, name, ""});
        return err;
    }
    // Strictly below `seq`, so the mark itself is left out. The events are copied under the lock,
    // and the caller can search them while drives go on recording.
    std::vector<event> Before(int64_t seq) const {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<event> out;
        for (const auto& e : events_) {
            if (e.seq < seq) out.push_back(e);
        }
        return out;
    }

private:
    void record(event e) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(std::move(e));
    }
    std::atomic<int64_t>& clock_;
    mutable std::mutex mu_;
    std::vector<event> events_;  // guarded by mu_
};

// Whether a power loss at `ack` keeps part `n` on the drive of `log` as the
// drive's own rules make it durable: the shard synced before its last move
// into the upload folder `dir` (relative to the drive), and after that move
// an xl.json moved into the folder and the folder synced.
bool partDurable(const syncLog& log, const std::string& dir, int n, int64_t ack) {
    // For example, the shard's fsync is 5, its move 7, the move of xl.json 9 and the folder's
    // fsync 10. An answer marked 12 finds the part durable; one marked 10 does not, because the
    // folder's sync is no longer below the mark.
    const auto events = log.Before(ack);
    const std::string part = "/" + dir + "/part." + std::to_string(n);
    // Searched from the back because a part uploaded twice is moved in twice, and only the last
    // move put the present file there.
    auto moved = std::find_if(events.rbegin(), events.rend(),
                              [&](const syncLog::event& e) { return e.rename && e.dst.ends_with(part); });
    if (moved == events.rend()) return false;
    // base() of a reverse iterator points one element past the one found, so one step back gives
    // the rename itself for the forward searches.
    const auto at = moved.base() - 1;
    const bool shardSynced = std::any_of(events.begin(), at, [&](const syncLog::event& e) {
        // The sync is looked for under the name the shard had before the move, and only among
        // events ahead of it. Content synced under another name or after the move does not count.
        return !e.rename && e.path == at->path;
    });
    // Starts at the move of the part, so an xl.json written for an earlier part or an earlier copy
    // is not accepted as the one that lists this file.
    auto meta = std::find_if(at, events.end(), [&](const syncLog::event& e) {
        return e.rename && e.dst.ends_with("/" + dir + "/xl.json");
    });
    if (!shardSynced || meta == events.end()) return false;
    // One sync of the folder after the second move covers both names, the part's and that of
    // xl.json. A sync between the two moves would not be enough.
    return std::any_of(meta, events.end(),
                       [&](const syncLog::event& e) { return !e.rename && e.path.ends_with("/" + dir); });
}

// A part is answered only once a power loss can no longer take it: on a write
// quorum of drives its shard file, its name in the upload folder and an
// xl.json listing it are on the disk, whether it was committed alone, with
// others of its round or over an earlier copy of its number. A drive whose
// metadata commit failed does not count, though the part's file moved there.
TEST(XLMultipart, AnAnsweredPartSurvivesAPowerLossOnAWriteQuorum) {
    // In the last case the failing drive leaves exactly three others, so all of them have to be
    // durable for the answer to count. The replaced part checks that the second copy meets the
    // same rule and does not rely on the first copy's syncs.
    struct Case {
        std::string name;
        std::vector<std::vector<int>> rounds;  // part numbers, the parts of one round queued together
        int failMetaOn;                        // a drive whose metadata commits fail, or -1
    };
    const std::vector<Case> cases = {
        {"one part", {{1}}, -1},
        {"three parts of one round", {{1, 2, 3}}, -1},
        {"a part replaced by a second copy", {{1, 2}, {2}}, -1},
        {"a drive whose metadata commit fails", {{1, 2}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the logs and the set because locals are destroyed in reverse order:
        // the drives go before the logs they call, and the logs before the counter they use.
        std::atomic<int64_t> clock{0};
        std::vector<std::unique_ptr<syncLog>> logs;
        std::vector<FSSyscalls*> sys;
        for (int i = 0; i < 4; i++) {
            logs.push_back(std::make_unique<syncLog>(clock));
            sys.push_back(logs.back().get());
        }
        XLSet set(4, sys);
        makeBucket(set);
        const std::string id = startUpload(set, "obj");
        const std::string dir = set.xl.getUploadIDDir("bucket", "obj", id);
        const std::string rel = uploadDir(set, "obj", id);
        if (c.failMetaOn >= 0) {
            Fault f = Fault::Fail({StorageOp::RenameFile}, errFaultyDisk);
            f.match = [](const StorageCall& call) {
                return call.dstVolume == systemMultipartVolume && call.dstPath.ends_with("/xl.json");
            };
            set.drives[size_t(c.failMetaOn)]->inject(std::move(f));
        }
        std::map<int, std::string> lastETag;
        for (size_t r = 0; r < c.rounds.size(); r++) {
            const auto& numbers = c.rounds[r];
            std::vector<std::string> data;
            // The seed includes the round, so the second copy of part 2 is made from seed 12 and
            // the first from seed 2. Their ETags differ, which the final check of the metadata
            // relies on.
            for (int n : numbers) data.push_back(testing::randomBytes(size_t(MiB + n), uint64_t(10 * r + n)));
            std::vector<Result<PartInfo>> results(numbers.size(), Result<PartInfo>(Error::New("not run")));
            std::vector<int64_t> acks(numbers.size());
            dynamicTimeout timeout(std::chrono::seconds(60), std::chrono::seconds(60));
            auto held = newUploadLock(ctx, set.xl, dir);
            ASSERT_FALSE(held->GetRLock(timeout));  // the parts queue for one round
            std::vector<std::thread> threads;
            for (size_t i = 0; i < numbers.size(); i++) {
                threads.emplace_back([&, i] {
                    results[i] = putPart(set, "obj", id, numbers[i], data[i]);
                    // The mark is drawn from the counter the logs use, directly after the answer.
                    // Syncs that finish later get a higher number and cannot count in the part's
                    // favour.
                    acks[i] = clock++;
                });
                ASSERT_TRUE(waitQueued(dir, i + 1));
            }
            held->RUnlock();
            for (auto& t : threads) t.join();
            for (size_t i = 0; i < numbers.size(); i++) {
                SCOPED_TRACE("part " + std::to_string(numbers[i]));
                ASSERT_TRUE(results[i].ok()) << results[i].err().Message();
                lastETag[numbers[i]] = results[i]->ETag;
                int durable = 0;
                for (int d = 0; d < 4; d++) {
                    const bool on = partDurable(*logs[size_t(d)], rel, numbers[i], acks[i]);
                    if (d == c.failMetaOn) {
                        // The part's file may well have been moved into place here, but no xl.json
                        // followed it, so after a power loss this drive would not list the part.
                        EXPECT_FALSE(on) << "drive " << d;
                    }
                    durable += on ? 1 : 0;
                }
                EXPECT_GE(durable, 3);
            }
        }
        // The metadata that reached the disks lists every part as last answered.
        for (int d = 0; d < 4; d++) {
            // The failing drive still has the xl.json from the start of the upload, which lists
            // none of the parts.
            if (d == c.failMetaOn) continue;
            auto m = uploadMetaOn(set, d, "obj", id);
            ASSERT_TRUE(m.ok()) << d;
            ASSERT_EQ(m->Parts.size(), lastETag.size()) << d;
            // For the replaced part the last ETag answered is the second copy's, so a drive that
            // still listed the first would fail here.
            for (const auto& p : m->Parts) EXPECT_EQ(p.ETag, lastETag[p.Number]) << d << " part " << p.Number;
        }
        for (auto& drive : set.drives) drive->clear();
        EXPECT_TRUE(set.allTmpEmpty());
    }
}

}  // namespace
}  // namespace vorex
