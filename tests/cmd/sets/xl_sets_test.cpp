/*
 * Exercises an xlSets end to end over real directories: how names are routed to a set, buckets
 * kept on all sets, object, multipart and copy calls, and the placing and losing of drives. A
 * fixture supplies the directories and the reference format, and its switches for unreachable,
 * down or offline drives steer what the sets meet. An object's set follows from the CRC of its
 * name alone, so nameInSet gives a test a name in the set it wants. Tests that advance a
 * ManualClock first wait until the expected timers exist, since those are started on other
 * threads.
 */
#include "cmd/sets/xl_sets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/http/header.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/xl_sets_test_util.h"
#include "cmd/storage/meta_buckets.h"
#include "pkg/policy/policy.h"

namespace vorex {
namespace {

using testing::getText;
using testing::nameInSet;
using testing::putText;
using testing::SetsDrives;

const Context bg = Context::Background();

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Waits (yielding) until `pred` holds or 20 s pass.
bool eventually(const std::function<bool()>& pred) {
    // Real time is used here even where the sets run on a ManualClock, as that one moves only when
    // a test advances it and could not end a wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The source of a copy as a handler makes it: the object's reader, holding
// its read lock until closed, and a record whose upload reader reads it.
struct CopySource {
    // info.PutObjReader reads through a reference to *reader, so reader must stay alive as long as
    // info is used. Moving the struct keeps that reference valid, because the unique_ptr's target
    // stays at its address, and destruction runs in reverse order, info first.
    std::unique_ptr<GetObjectReader> reader;
    ObjectInfo info;
};
CopySource openCopySource(ObjectLayer& obj, const std::string& bucket, const std::string& object,
                          LockType lock = LockType::readLock) {
    auto reader = obj.GetObjectNInfo(bg, bucket, object, nullptr, http::Header(), lock, {});
    EXPECT_TRUE(reader.ok());
    // A failed open gives back a null reader, which callers test before they copy.
    if (!reader.ok()) return {};
    CopySource src{std::move(*reader), {}};
    src.info = src.reader->ObjInfo;
    auto hr = hash::NewReader(*src.reader, src.info.Size, "", "", src.info.Size, true);
    EXPECT_TRUE(hr.ok());
    if (hr.ok()) src.info.PutObjReader = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    return src;
}

// ---- routing ----------------------------------------------------------------------------

TEST(XLSets, CrcHashModMatchesZlibAndTheFixedValues) {
    // The result is the CRC-32 of the key modulo the set count. For abc the CRC is 0x352441C2,
    // whose low four bits are 2, hence 2 for both 4 and 16 sets. A set count of zero or less gives
    // -1 instead of a division.
    struct Case {
        std::string key;
        int sets;
        int want;
    } cases[] = {
        {"abc", 4, 2}, {"abc", 16, 2}, {"a", 4, 3}, {"", 4, 0}, {"", 16, 0}, {"", 1, 0}, {"abc", 0, -1}, {"abc", -3, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(crcHashMod(c.key, c.sets), c.want) << c.key << " " << c.sets;
    for (std::string key : {"photos/2020/a.jpg", "b", "object-with-a-long-name", "\xff\x01 bytes"}) {
        // The CRC stays unsigned up to the modulo. For the key a it is 0xE8B7BE43, which gives 3
        // for 4 sets; read as a signed 32-bit number it would be negative and give -1.
        const uLong sum = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
        for (int sets : {1, 2, 3, 16, 32}) {
            EXPECT_EQ(crcHashMod(key, sets), static_cast<int>(static_cast<uint32_t>(sum) % uint32_t(sets))) << key;
        }
    }
}

TEST(XLSets, ObjectsLiveOnTheDrivesOfTheirNamesSetOnly) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "other", ""));
    for (int set : {0, 1}) {
        const std::string name = nameInSet("dir/obj", set, 2);
        ASSERT_TRUE(putText(*sets, "bucket", name, "data of " + name).ok());
        ASSERT_TRUE(putText(*sets, "other", name, "other " + name).ok());
        // Compares addresses: the routed set has to be the very object in the table.
        EXPECT_EQ(&sets->getHashedSet(name), sets->sets[size_t(set)].get());
        // The eight drives are checked both ways: the four of the chosen set must hold the xl.json
        // and the other four must not.
        for (int s = 0; s < 2; s++) {
            for (int slot = 0; slot < 4; slot++) {
                // The bucket plays no part in the choice.
                EXPECT_EQ(exists(d.path(s, slot, "bucket/" + name + "/xl.json")), s == set) << name << s << slot;
                EXPECT_EQ(exists(d.path(s, slot, "other/" + name + "/xl.json")), s == set) << name << s << slot;
            }
        }
        auto got = getText(*sets, "bucket", name);
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(*got, "data of " + name);
        auto info = sets->GetObjectInfo(bg, "bucket", name, {});
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->Size, int64_t(("data of " + name).size()));
    }
}

TEST(XLSets, DistributionAlgorithmOtherThanTheOneHashIsRefused) {
    SetsDrives d(2, 4);
    auto ref = d.reference;
    // Routing decides where an object is searched for, so a format that names another algorithm
    // cannot be served with this hash.
    ref.XL.DistributionAlgo = "SIPMOD";
    auto obj = newXLSets(d.drives.endpoints, ref, 2, 4, d.options());
    EXPECT_FALSE(obj.ok());
}

TEST(XLSets, ShapeOtherThanTheReferencesIsRefused) {
    SetsDrives d(2, 4);
    struct Case {
        const char* what;
        int sets, perSet;
    } cases[] = {{"set count beside the format's", 1, 8}, {"no set", 0, 4}, {"no drive", 2, 0}};
    // One set of 8 matches the eight endpoints in number, so comparing the product alone would let
    // it pass; it is the reference's 2 by 4 layout that rules it out.
    for (const auto& c : cases) {
        auto obj = newXLSets(d.drives.endpoints, d.reference, c.sets, c.perSet, d.options());
        ASSERT_FALSE(obj.ok()) << c.what;
        EXPECT_EQ(obj.err(), errInvalidArguments) << c.what;
    }
}

// ---- buckets ----------------------------------------------------------------------------

TEST(XLSets, BucketsAreMadeAndDeletedOnEverySet) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    for (int i = 0; i < 8; i++) EXPECT_TRUE(exists(d.drives.path(i, "bucket"))) << i;

    // Every set reports BucketExists; the first is returned, nothing undone.
    Error again = sets->MakeBucketWithLocation(bg, "bucket", "");
    EXPECT_TRUE(again.As<BucketExists>()) << again.Message();
    for (int i = 0; i < 8; i++) EXPECT_TRUE(exists(d.drives.path(i, "bucket"))) << i;

    ASSERT_FALSE(sets->DeleteBucket(bg, "bucket"));
    for (int i = 0; i < 8; i++) EXPECT_FALSE(exists(d.drives.path(i, "bucket"))) << i;
}

TEST(XLSets, BucketCreationWithoutQuorumOnOneSetIsUndoneOnTheOthers) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    // Drives 4, 5 and 6 are slots 0 to 2 of set 1, which leaves that set one working drive of
    // four. back() is the handle opened last for a drive, here the one in use.
    for (int slot = 0; slot < 3; slot++) d.handles(size_t(4 + slot)).back()->down = true;
    Error err = sets->MakeBucketWithLocation(bg, "bucket", "");
    EXPECT_TRUE(err.As<InsufficientWriteQuorum>()) << (err ? err.Message() : "no error");
    // Set 0 had its quorum and could create the bucket, so its absence there shows the undo.
    for (int slot = 0; slot < 4; slot++) EXPECT_FALSE(exists(d.path(0, slot, "bucket"))) << slot;
}

TEST(XLSets, BucketLookupAndListingAskOneSet) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    // Buckets made behind the sets' back on one set only.
    const std::string onZero = "zero-" + nameInSet("b", 0, 2);
    // The added stem changes the CRC, so the set such a name hashes to may differ from the set its
    // directories are made on.
    const std::string onOne = "one-" + nameInSet("b", 1, 2);
    for (int slot = 0; slot < 4; slot++) std::filesystem::create_directories(d.path(0, slot, onZero));
    for (int slot = 0; slot < 4; slot++) std::filesystem::create_directories(d.path(1, slot, onOne));
    auto list = sets->ListBuckets(bg);
    ASSERT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const auto& b : *list) names.push_back(b.Name);
    // Set 0 alone answers the listing, and the bucket on set 1 stays unseen.
    EXPECT_EQ(names, std::vector<std::string>{onZero});
    // A lookup asks the set that the bucket name hashes to, so it succeeds only if that is the set
    // holding the directories.
    EXPECT_EQ(sets->GetBucketInfo(bg, onZero).ok(), crcHashMod(onZero, 2) == 0);
    EXPECT_EQ(sets->GetBucketInfo(bg, onOne).ok(), crcHashMod(onOne, 2) == 1);
}

// ---- objects across sets ------------------------------------------------------------------

TEST(XLSets, DeleteObjectsKeepsRequestOrderAcrossSets) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    const std::vector<std::string> names = {nameInSet("a", 0, 2), nameInSet("b", 1, 2), nameInSet("c", 0, 2)};
    for (const auto& n : names) ASSERT_TRUE(putText(*sets, "bucket", n, n).ok());
    // Positions 0 and 3 belong to set 0 and position 1 to set 1, so the per-set answers have to be
    // put back at their places in the request. Nothing is asserted about position 2, the name that
    // was never stored.
    auto r = sets->DeleteObjects(bg, "bucket", {names[0], names[1], "missing-" + names[2], names[2]});
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.errs.size(), 4u);
    EXPECT_FALSE(r.errs[0]);
    EXPECT_FALSE(r.errs[1]);
    EXPECT_FALSE(r.errs[3]);
    for (const auto& n : names) EXPECT_FALSE(sets->GetObjectInfo(bg, "bucket", n, {}).ok()) << n;
}

TEST(XLSets, DeleteObjectGoesToTheObjectsSet) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    const std::string name = nameInSet("gone", 1, 2);
    ASSERT_TRUE(putText(*sets, "bucket", name, "x").ok());
    Error err = sets->DeleteObject(bg, "bucket", name);
    EXPECT_FALSE(err);
    EXPECT_FALSE(sets->GetObjectInfo(bg, "bucket", name, {}).ok());
}

TEST(XLSets, MultipartUploadAcrossSets) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    // Starting the upload, adding a part and completing it must all be routed by the object's
    // name, or a later step would not find the upload. Running this for a name of each set shows
    // that no step falls back to a fixed set.
    for (int set : {0, 1}) {
        const std::string name = nameInSet("mp", set, 2);
        auto id = sets->NewMultipartUpload(bg, "bucket", name, {});
        ASSERT_TRUE(id.ok()) << id.err().Message();
        const std::string body = "part of " + name;
        // The reader is given a view of body, which must outlive the upload of the part.
        auto src = std::make_unique<io::BytesReader>(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        auto hr = hash::NewReader(std::move(src), int64_t(body.size()), "", "", int64_t(body.size()), true);
        ASSERT_TRUE(hr.ok());
        auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
        auto part = sets->PutObjectPart(bg, "bucket", name, *id, 1, *pr, {});
        ASSERT_TRUE(part.ok()) << part.err().Message();
        CompletedParts parts;
        // Completion names the part by its number together with the ETag its upload returned.
        parts.push_back(CompletePart{1, part->ETag});
        auto done = sets->CompleteMultipartUpload(bg, "bucket", name, *id, parts, {});
        ASSERT_TRUE(done.ok()) << done.err().Message();
        auto got = getText(*sets, "bucket", name);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, body);
    }
}

// Every set runs its own stale-upload clean-up on the sets' clock, and the
// service's end stops them all (the sets' destructor waits for them).
TEST(XLSets, EverySetCleansItsStaleUploads) {
    SetsDrives d(2, 4);
    ManualClock clock(UTCNow());
    auto o = d.options();
    o.clock = &clock;
    // The interval is twice the expiry: after one hour an upload is old enough but no pass has
    // run, and the first pass, at two hours, finds it expired.
    o.multipartCleanupInterval = std::chrono::hours(2);
    o.multipartExpiry = std::chrono::hours(1);
    auto serviceDone = std::make_shared<Signal>();
    o.serviceDone = serviceDone;
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    std::vector<std::string> names;
    for (int set : {0, 1}) {
        names.push_back(nameInSet("stale", set, 2));
        ASSERT_TRUE(sets->NewMultipartUpload(bg, "bucket", names.back(), {}).ok());
    }
    auto uploads = [&](const std::string& name) {
        auto l = sets->ListMultipartUploads(bg, "bucket", name, "", "", "", 10);
        // A failed listing counts as 99, so it can match neither the 1 nor the 0 that the checks
        // look for.
        return l.ok() ? l->Uploads.size() : size_t(99);
    };
    for (const auto& name : names) ASSERT_EQ(uploads(name), 1u);
    // The reconnection ticker and each set's clean-up ticker.
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() >= 3; }));
    // The clock moves only once all three tickers exist; one registered after this step would
    // start its interval an hour late.
    clock.Advance(std::chrono::hours(1));
    for (const auto& name : names) EXPECT_EQ(uploads(name), 1u) << "no pass before the first interval";
    clock.Advance(std::chrono::hours(1));
    for (const auto& name : names) {
        EXPECT_TRUE(eventually([&] { return uploads(name) == 0; })) << name;
    }
    serviceDone->Close();
}

// A bucket policy is stored through the sets, read back equal, and removed;
// without a document every read or removal says there is none.
TEST(XLSets, BucketPolicyRoundTrip) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    auto parsed = policy::ParseConfig(
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
        R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::bucket/public/*"]}]})",
        "bucket");
    ASSERT_FALSE(parsed.err) << parsed.err.Message();
    auto p = std::make_shared<const policy::Policy>(*parsed.policy);

    auto none = sets->GetBucketPolicy(bg, "bucket");
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.err().As<BucketPolicyNotFound>(), nullptr) << none.err().Message();
    EXPECT_NE(sets->DeleteBucketPolicy(bg, "bucket").As<BucketPolicyNotFound>(), nullptr);

    ASSERT_FALSE(sets->SetBucketPolicy(bg, "bucket", p));
    auto got = sets->GetBucketPolicy(bg, "bucket");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    // got wraps a shared pointer, hence the double dereference: the policies are compared by
    // value, not by address.
    EXPECT_EQ(**got, *p);

    EXPECT_FALSE(sets->DeleteBucketPolicy(bg, "bucket"));
    EXPECT_NE(sets->GetBucketPolicy(bg, "bucket").err().As<BucketPolicyNotFound>(), nullptr);
    // The bucket's name is part of the stored path.
    EXPECT_NE(sets->SetBucketPolicy(bg, "..", p).As<BucketNameInvalid>(), nullptr);
    EXPECT_EQ(sets->SetBucketPolicy(bg, "bucket", nullptr), errInvalidArguments);
}

TEST(XLSets, CopyAcrossSetsWritesIntoTheDestinationSet) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    const std::string src = nameInSet("src", 0, 2);
    const std::string dst = nameInSet("dst", 1, 2);
    ASSERT_TRUE(putText(*sets, "bucket", src, "copied bytes", {{"x-amz-meta-k", "v"}}).ok());
    // The source's read lock stays held during the copy. It does not hinder the write, because the
    // destination is another name.
    auto source = openCopySource(*sets, "bucket", src);
    ASSERT_TRUE(source.reader && source.info.PutObjReader);
    auto out = sets->CopyObject(bg, "bucket", src, "bucket", dst, source.info, {}, {});
    ASSERT_TRUE(out.ok()) << out.err().Message();
    EXPECT_FALSE(source.reader->Close());
    for (int slot = 0; slot < 4; slot++) {
        EXPECT_TRUE(exists(d.path(1, slot, "bucket/" + dst + "/xl.json")));
        // The set that holds the source must gain nothing under the destination name.
        EXPECT_FALSE(exists(d.path(0, slot, "bucket/" + dst)));
    }
    auto got = getText(*sets, "bucket", dst);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "copied bytes");
    auto info = sets->GetObjectInfo(bg, "bucket", dst, {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->UserDefined["x-amz-meta-k"], "v");
}

// A copy onto itself that rewrites the data holds the object's write lock
// through its set-aside and commit, so no reader sees the object half-way;
// the caller reads such a source without a lock of its own.
TEST(XLSets, SameObjectCopyRewritesTheDataUnderTheWriteLock) {
    SetsDrives d(2, 4);
    // The test and the sets share one lock map, so the probe below competes for the very lock the
    // copy takes.
    auto locks = std::make_shared<nsLockMap>(false);
    std::atomic<int> commits{0};
    std::atomic<int> readableDuringCommit{0};
    d.onRename = [&](const std::string& srcVolume, const std::string& dstVolume) {
        // A commit shows as a rename from the temporary volume into the bucket; renames between
        // other volumes are passed over.
        if (srcVolume != systemTmpVolume || dstVolume != "bucket") return;
        commits++;
        // A reader arriving now must wait: the lock is the copy's alone.
        if (locks->RLock("bucket", "obj", "probe", std::chrono::milliseconds(1))) {
            // Getting here means the lock was free to readers. It is released again at once, or
            // the probe itself could hold up a writer.
            readableDuringCommit++;
            locks->RUnlock("bucket", "obj", "probe");
        }
    };
    auto o = d.options();
    o.nsMutex = locks;
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    ASSERT_TRUE(putText(*sets, "bucket", "obj", "same bytes", {{"x-amz-meta-a", "1"}}).ok());
    // The first put also renames into the bucket, so its commits are cleared before the copy.
    commits = 0;
    readableDuringCommit = 0;

    // A read lock held here would keep the copy waiting for its write lock, so the source is
    // opened without one.
    auto source = openCopySource(*sets, "bucket", "obj", LockType::noLock);
    ASSERT_TRUE(source.reader && source.info.PutObjReader);
    source.info.UserDefined["x-amz-meta-a"] = "2";
    // With the flag false the copy streams the data again, though source and destination are one
    // object.
    source.info.metadataOnly = false;
    auto out = sets->CopyObject(bg, "bucket", "obj", "bucket", "obj", source.info, {}, {});
    ASSERT_TRUE(out.ok()) << out.err().Message();
    EXPECT_FALSE(source.reader->Close());
    // One rename for each of the four drives in the object's set, and none on the other set.
    EXPECT_EQ(commits.load(), 4);
    EXPECT_EQ(readableDuringCommit.load(), 0);
    auto info = sets->GetObjectInfo(bg, "bucket", "obj", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->UserDefined["x-amz-meta-a"], "2");
    auto got = getText(*sets, "bucket", "obj");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "same bytes");
}

TEST(XLSets, MetadataOnlyCopyGoesToTheSourceSet) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    ASSERT_TRUE(putText(*sets, "bucket", "meta", "m").ok());
    auto info = sets->GetObjectInfo(bg, "bucket", "meta", {});
    ASSERT_TRUE(info.ok());
    ObjectInfo srcInfo = *info;
    // With this flag the copy updates metadata and needs no data stream: srcInfo comes from
    // GetObjectInfo and no PutObjReader is attached to it.
    srcInfo.metadataOnly = true;
    srcInfo.UserDefined["x-amz-meta-new"] = "yes";
    auto out = sets->CopyObject(bg, "bucket", "meta", "bucket", "meta", srcInfo, {}, {});
    ASSERT_TRUE(out.ok()) << out.err().Message();
    auto after = sets->GetObjectInfo(bg, "bucket", "meta", {});
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->UserDefined["x-amz-meta-new"], "yes");
}

// A copy whose source record carries no data stream is refused and writes
// nothing, on every path that would stream data.
TEST(XLSets, CopyWithoutASourceStreamIsRefused) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "bucket", ""));
    const std::string src = nameInSet("src", 0, 2);
    ASSERT_TRUE(putText(*sets, "bucket", src, "bytes").ok());
    auto info = sets->GetObjectInfo(bg, "bucket", src, {});
    ASSERT_TRUE(info.ok());
    // A record from GetObjectInfo has had no PutObjReader attached, unlike one from
    // openCopySource. It is not marked metadataOnly here either, so the copies below would have to
    // stream data.
    ObjectInfo noStream = *info;
    const std::string dst = nameInSet("dst", 1, 2);
    auto other = sets->CopyObject(bg, "bucket", src, "bucket", dst, noStream, {}, {});
    EXPECT_EQ(other.err(), errInvalidArguments);
    EXPECT_FALSE(sets->GetObjectInfo(bg, "bucket", dst, {}).ok());
    // The refusal must leave the object as it was: its old content is read back afterwards.
    auto same = sets->CopyObject(bg, "bucket", src, "bucket", src, noStream, {}, {});
    EXPECT_EQ(same.err(), errInvalidArguments);
    EXPECT_EQ(*getText(*sets, "bucket", src), "bytes");

    auto id = sets->NewMultipartUpload(bg, "bucket", dst, {});
    ASSERT_TRUE(id.ok());
    auto part = sets->CopyObjectPart(bg, "bucket", src, "bucket", dst, *id, 1, 0, -1, noStream, {}, {});
    EXPECT_EQ(part.err(), errInvalidArguments);
    auto parts = sets->ListObjectParts(bg, "bucket", dst, *id, 0, 10, {});
    ASSERT_TRUE(parts.ok());
    EXPECT_TRUE(parts->Parts.empty());
}

TEST(XLSets, FeatureQueriesAnswerTrue) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    EXPECT_TRUE(sets->IsNotificationSupported());
    EXPECT_TRUE(sets->IsListenBucketSupported());
    EXPECT_TRUE(sets->IsEncryptionSupported());
    EXPECT_TRUE(sets->IsCompressionSupported());
}

// ---- drives ---------------------------------------------------------------------------------

TEST(XLSets, FindDiskIndexOfTheReference) {
    SetsDrives d(2, 4);
    const auto& ref = d.reference;
    formatXLV3 f = ref;
    // Picks set 1, slot 2 of the reference, which is the pair of indices expected back.
    f.XL.This = ref.XL.Sets[1][2];
    auto idx = findDiskIndex(ref, f);
    EXPECT_FALSE(idx.err);
    EXPECT_EQ(idx.setIndex, 1);
    EXPECT_EQ(idx.diskIndex, 2);

    f.XL.This = std::string(offlineDriveUUID);
    // Both layouts get the marker in the same slot, so they still agree and the lookup reaches the
    // test for an offline drive instead of failing on a mismatch.
    f.XL.Sets[1][2] = std::string(offlineDriveUUID);
    formatXLV3 r2 = ref;
    r2.XL.Sets[1][2] = std::string(offlineDriveUUID);
    idx = findDiskIndex(r2, f);
    ASSERT_TRUE(idx.err);
    EXPECT_EQ(idx.err.Message(), "diskID: ffffffff-ffff-ffff-ffff-ffffffffffff is offline");
    EXPECT_EQ(idx.setIndex, -1);

    f = ref;
    f.XL.This = "00000000-0000-0000-0000-000000000001";
    idx = findDiskIndex(ref, f);
    ASSERT_TRUE(idx.err);
    EXPECT_EQ(idx.setIndex, 0);  // the format check fails first: This is not in its sets
}

TEST(XLSets, ConstructionWaitsForHalfTheEndpoints) {
    SetsDrives d(1, 4);
    ManualClock clock;
    auto o = d.options();
    o.clock = &clock;
    o.connectPause = std::chrono::milliseconds(500);
    // Only drive 0 can be reached, one of four; construction needs two.
    for (size_t i = 1; i < 4; i++) d.unreachable[i] = true;
    std::promise<std::shared_ptr<xlSets>> made;
    auto fut = made.get_future();
    // make() blocks until enough drives are placed, so it runs on its own thread while this one
    // moves the clock.
    std::thread t([&] { made.set_value(d.make(o)); });
    // One reachable drive: a pass every 500 ms, none returns.
    for (int pass = 1; pass <= 3; pass++) {
        // A pending timer shows that the pass is over and the task is pausing; a clock advanced
        // earlier would not end that pause.
        clock.WaitForTimers(1);
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(d.factoryCalls.load(), 1) << pass;  // the placed drive is not opened again
        clock.Advance(std::chrono::milliseconds(500));
    }
    // Only while the task pauses: a pass running now must not see it.
    clock.WaitForTimers(1);
    d.unreachable[2] = false;
    clock.Advance(std::chrono::milliseconds(500));
    // The pass that placed the second drive is followed by its pause.
    clock.WaitForTimers(1);
    // Two of four are now placed, yet make() returns only after this last pause has run out.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(500));
    auto sets = fut.get();
    t.join();
    ASSERT_TRUE(sets);
    EXPECT_TRUE(sets->isConnected(d.drives.endpoints[0]));
    EXPECT_TRUE(sets->isConnected(d.drives.endpoints[2]));
    EXPECT_FALSE(sets->isConnected(d.drives.endpoints[1]));
}

TEST(XLSets, DriveRemovedAndRestoredIsPlacedWithinOneTick) {
    SetsDrives d(2, 4);
    ManualClock clock;
    auto serviceDone = std::make_shared<Signal>();
    auto o = d.options(clock, serviceDone);
    // Drive 5 is set 1, slot 1, so its place in the table stays null.
    d.unreachable[5] = true;
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    EXPECT_FALSE(sets->isConnected(d.drives.endpoints[5]));
    EXPECT_EQ(sets->sets[1]->getDisks()[1], nullptr);

    // A present drive goes away (reports offline) and another comes back.
    auto old = d.handles(2).back();
    // offline makes the handle in use report itself gone, while unreachable keeps new connections
    // to the drive from succeeding. Both are needed to keep drive 2 away during the first tick.
    old->offline = true;
    d.unreachable[2] = true;
    d.unreachable[5] = false;
    // The reconnection ticker and each set's clean-up ticker.
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() >= 3; }));
    // Ten seconds is one tick of the reconnection loop, and that single pass has to place drive 5.
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(eventually([&] { return sets->isConnected(d.drives.endpoints[5]); }));
    EXPECT_NE(sets->sets[1]->getDisks()[1], nullptr);
    EXPECT_FALSE(sets->isConnected(d.drives.endpoints[2]));

    d.unreachable[2] = false;
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(eventually([&] { return sets->isConnected(d.drives.endpoints[2]); }));
    // The replaced handle is closed; the engine sees the new one.
    EXPECT_TRUE(eventually([&] { return old->closed.load(); }));
    // Compares pointers: the set must use the handle opened last, not the closed one it replaced.
    EXPECT_EQ(sets->sets[0]->getDisks()[2].get(), d.handles(2).back().get());
    serviceDone->Close();
}

// The service's end stops the reconnection loop and every clean-up: their
// tickers go, and a drive that goes offline afterwards is not connected anew.
TEST(XLSets, ServiceEndStopsTheLoopAndTheCleanups) {
    SetsDrives d(2, 4);
    ManualClock clock;
    auto serviceDone = std::make_shared<Signal>();
    auto sets = d.make(d.options(clock, serviceDone));
    ASSERT_TRUE(sets);
    // The reconnection ticker and each set's clean-up ticker.
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() == 3; })) << clock.PendingTimers();
    serviceDone->Close();
    ASSERT_TRUE(eventually([&] { return clock.PendingTimers() == 0; })) << clock.PendingTimers();
    const int opened = d.factoryCalls.load();
    d.handles(1).back()->offline = true;
    // Three reconnection intervals pass, in which a running loop would have tried to open drive 1
    // again.
    clock.Advance(std::chrono::seconds(30));
    EXPECT_FALSE(sets->isConnected(d.drives.endpoints[1]));
    EXPECT_EQ(d.factoryCalls.load(), opened);
}

// A drive that carries the offline marker (it was offline while the format
// was healed), or one at a position the slot table does not have (a layout
// whose sets are not all drivesPerSet long), is refused: never placed, never
// written past the table, its handle closed and its reason logged.
TEST(XLSets, DrivesWithoutASlotAreNeverPlaced) {
    const std::string offline(offlineDriveUUID);
    const std::string extra = "00000000-0000-0000-0000-00000000000a";
    struct Case {
        const char* what;
        int sets, perSet;
        // The layout change, given the drive index (-1 for the reference).
        std::function<void(int, formatXLV3&)> edit;
        std::string logged;  // after "<endpoint>: "; "{3}" stands for drive 3's original UUID
    };
    const Case cases[] = {
        {"offline marker", 1, 4,
         [&](int i, formatXLV3& f) {
             // The marker replaces slot 3 in the drives' formats and in the reference, so the
             // layouts agree; drive 3 alone also carries it as its own UUID.
             f.XL.Sets[0][3] = offline;
             if (i == 3) f.XL.This = offline;
         },
         "diskID: " + offline + " is offline"},
        {"uneven sets", 2, 2,
         [&](int, formatXLV3& f) { f.XL.Sets[1] = {f.XL.Sets[1][0], extra, f.XL.Sets[1][1]}; },
         "diskID: {3} has no slot in the sets"},
    };
    // In the uneven layout set 1 becomes three long, with drive 3's UUID moved from slot 1 to slot
    // 2. The table has two slots per set, 0 and 1, so that position lies outside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetsDrives d(c.sets, c.perSet);
        std::string logged = c.logged;
        // Has to run before the reference is edited: afterwards Sets[1][1] holds the extra UUID,
        // not drive 3's.
        if (auto at = logged.find("{3}"); at != std::string::npos) logged.replace(at, 3, d.reference.XL.Sets[1][1]);
        testing::rewriteFormats(d.drives, c.edit);
        c.edit(-1, d.reference);
        // Declared ahead of sets, and so destroyed after it, because the callback uses both and
        // may run as long as the sets live.
        std::mutex mu;
        std::vector<std::string> lines;
        auto o = d.options();
        o.logEndpointError = [&](const Endpoint& e, const Error& err) {
            std::lock_guard<std::mutex> l(mu);
            lines.push_back(e.String() + ": " + err.Message());
        };
        auto sets = d.make(o);
        ASSERT_TRUE(sets);
        EXPECT_FALSE(sets->isConnected(d.drives.endpoints[3]));
        EXPECT_TRUE(d.handles(3).back()->closed);
        for (int i = 0; i < 3; i++) EXPECT_TRUE(sets->isConnected(d.drives.endpoints[size_t(i)])) << i;
        for (int i = 0; i < c.sets; i++) EXPECT_EQ(sets->GetDisks(i)().size(), size_t(c.perSet));
        // One more pass by hand, which meets the refused drive with the table already in place.
        sets->connectDisks();
        std::lock_guard<std::mutex> l(mu);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], d.drives.endpoints[3].String() + ": " + logged);
    }
}

// With a heal queue, an object written while a drive was away reaches that
// drive once the reconnection pass brings it back, without any sweep.
TEST(XLSets, WhatADriveMissedReachesItWhenItConnects) {
    SetsDrives d(1, 4);
    d.unreachable[3] = true;
    auto o = d.options();
    // An emplaced healSoon with default settings turns the queue on.
    o.healSoon.emplace();
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    ASSERT_FALSE(sets->MakeBucketWithLocation(bg, "photos", ""));
    // The bucket too was made without the drive.
    std::filesystem::create_directory(d.path(0, 3, "photos"));
    // Three of four drives are enough for the write to succeed.
    ASSERT_TRUE(putText(*sets, "photos", "missed", "while away").ok());
    EXPECT_FALSE(std::filesystem::exists(d.path(0, 3, "photos/missed/xl.json")));
    d.unreachable[3] = false;
    // Runs the pass directly instead of waiting for the loop; the healing that follows happens in
    // the background, hence the polling.
    sets->connectDisks();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(d.path(0, 3, "photos/missed/xl.json")) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The appearance of xl.json is taken as the sign of a finished heal, so the data part must be
    // there by then.
    ASSERT_TRUE(std::filesystem::exists(d.path(0, 3, "photos/missed/part.1")));
    auto got = getText(*sets, "photos", "missed");
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, "while away");
}

// An unformatted local drive met by a reconnection pass is reported once per
// pass; after a format heal takes it in, no more.
TEST(XLSets, AnUnformattedLocalDriveIsReported) {
    SetsDrives d(1, 4);
    // Empties drive 1 down to its root, its format included, before the sets are made.
    for (const auto& e : std::filesystem::directory_iterator(d.path(0, 1))) std::filesystem::remove_all(e.path());
    std::atomic<int> found{0};
    // The reconnection loop never ticks on its own: the test runs every pass.
    ManualClock clock;
    auto done = std::make_shared<Signal>();
    auto o = d.options(clock, done);
    o.unformattedDriveFound = [&] { found++; };
    auto sets = d.make(o);
    ASSERT_TRUE(sets);
    sets->connectDisks();
    // The count is exactly one after a single pass, so make() itself must not have reported the
    // drive.
    EXPECT_EQ(found.load(), 1);
    auto healed = sets->HealFormat(bg, false);
    ASSERT_FALSE(healed.err) << healed.err.Message();
    EXPECT_TRUE(sets->isConnected(d.drives.endpoints[1]));
    sets->connectDisks();
    EXPECT_EQ(found.load(), 1);
}

TEST(XLSets, ReInitDisksClosesDrivesLeftOut) {
    SetsDrives d(1, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    StorageDisks disks;
    formatXLList formats;
    for (int i = 0; i < 4; i++) {
        // Opens a further handle for each drive, apart from those the sets use; back() refers to
        // these from here on.
        auto c = connectEndpoint(d.drives.endpoints[size_t(i)], d.factory());
        ASSERT_FALSE(c.err);
        disks.push_back(c.disk);
        formats.push_back(c.format);
    }
    formats[1]->XL.This = "00000000-0000-0000-0000-000000000009";  // not in the reference
    auto slots = sets->reInitDisks(d.reference, disks, formats);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0][0], disks[0]);
    EXPECT_EQ(slots[0][1], nullptr);
    // Ownership is split: the call closes a drive it cannot place, and the placed ones stay open
    // until the returned slots are closed.
    EXPECT_TRUE(d.handles(1).back()->closed);
    EXPECT_FALSE(d.handles(0).back()->closed);
    EXPECT_FALSE(slots.Close());
    EXPECT_TRUE(d.handles(0).back()->closed);
}

TEST(XLSets, StorageInformationAtSixteenDrivesPerSet) {
    SetsDrives d(1, 16);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    // Set after construction, so the handle already placed stays up and OnlineDisks remains 16.
    // The per-drive states follow whether a drive can be reached now, and there drive 7 shows as
    // offline.
    d.unreachable[7] = true;
    auto info = sets->StorageInfo(bg);
    EXPECT_EQ(info.Backend.Type, BackendType::Erasure);
    // Sixteen drives split into 8 data and 8 parity for the standard class, and into 14 and 2 for
    // the reduced one.
    EXPECT_EQ(info.Backend.StandardSCData, 8);
    EXPECT_EQ(info.Backend.StandardSCParity, 8);
    EXPECT_EQ(info.Backend.RRSCData, 14);
    EXPECT_EQ(info.Backend.RRSCParity, 2);
    EXPECT_EQ(info.Backend.OnlineDisks, 16);
    ASSERT_EQ(info.Backend.Sets.size(), 1u);
    ASSERT_EQ(info.Backend.Sets[0].size(), 16u);
    int ok = 0, offline = 0;
    // A reachable drive is expected at its own slot of the reference; the offline entry is
    // recognised by drive 7's endpoint.
    for (size_t j = 0; j < 16; j++) {
        const auto& drive = info.Backend.Sets[0][j];
        if (drive.State == "ok") {
            ok++;
            EXPECT_EQ(drive.UUID, d.reference.XL.Sets[0][j]);
            EXPECT_EQ(drive.Endpoint, d.drives.endpoints[j].String());
        } else {
            offline++;
            EXPECT_EQ(drive.State, "offline");
            EXPECT_EQ(drive.UUID, "");
            EXPECT_EQ(drive.Endpoint, d.drives.endpoints[7].String());
        }
    }
    EXPECT_EQ(ok, 15);
    EXPECT_EQ(offline, 1);
}

TEST(XLSets, ShutdownClosesEveryDrive) {
    SetsDrives d(2, 4);
    auto sets = d.make();
    ASSERT_TRUE(sets);
    EXPECT_FALSE(sets->Shutdown(bg));
    // The handles must be closed by the time Shutdown returns, so the check does not wait.
    for (size_t i = 0; i < 8; i++) EXPECT_TRUE(d.handles(i).back()->closed) << i;
}

}  // namespace
}  // namespace vorex
