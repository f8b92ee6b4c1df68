// The object-layer contract, one table of cases run against every backend on
// temporary directories: the single-directory layer, one erasure set, and the
// erasure sets with one set (the set alone does not list). A behaviour that
// the contract promises and one backend breaks fails here, so the backends
// cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/http/header.h"
#include "cmd/erasure/xl_set_test_util.h"
#include "cmd/fs/fs_test_util.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_common.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/sets/xl_sets_test_util.h"

namespace vorex {
namespace {

using testing::TestPutReader;

// One context serves all calls; the function-local static is built on first use.
const Context& bg() {
    static Context c = Context::Background();
    return c;
}

// One backend under test, with the bucket "bucket" made.
struct Backend {
    // The factories hand out std::unique_ptr<Backend>, so a backend is destroyed through this base
    // and the destructor has to be virtual.
    virtual ~Backend() = default;
    virtual ObjectLayer& obj() = 0;
    // Covers ListObjects only. A backend that returns false still runs the cases for bucket
    // listings and multipart upload listings.
    virtual bool lists() const { return true; }
};

struct FSBackend final : Backend {
    testing::FSLayer layer;
    ObjectLayer& obj() override { return *layer.fs; }
};

struct SetBackend final : Backend {
    testing::XLSet set{4};
    ObjectLayer& obj() override { return set.xl; }
    bool lists() const override { return false; }
};

struct SetsBackend final : Backend {
    // Must stay above sets, whose initialiser calls drives.make(). Members are destroyed in
    // reverse, so this order also lets go of the layer before its drives.
    testing::SetsDrives drives{1, 4};
    std::shared_ptr<xlSets> sets = drives.make();
    ObjectLayer& obj() override { return *sets; }
};

struct BackendKind {
    const char* name;
    // A factory, not a ready instance: each test builds its own backend, so a case may fill or
    // delete "bucket" without touching the next one.
    std::function<std::unique_ptr<Backend>()> make;
};

// Param refers to these entries by index, and the name becomes part of a test name, so it may hold
// only letters, digits and underscores.
const BackendKind kBackends[] = {
    {"FS", [] { return std::make_unique<FSBackend>(); }},
    {"ErasureSet", [] { return std::make_unique<SetBackend>(); }},
    {"ErasureSets", [] { return std::make_unique<SetsBackend>(); }},
};

// Stores data through PutObject. The size, when given, is the length announced for the body and
// may differ from data.size(); ShortBody uses that to announce 100 bytes and send 60.
Result<ObjectInfo> put(ObjectLayer& obj, const std::string& bucket, const std::string& object,
                       const std::string& data, std::map<std::string, std::string> meta = {},
                       std::optional<int64_t> size = {}) {
    TestPutReader r(data, size);
    ObjectOptions opts;
    opts.UserDefined = std::move(meta);
    return obj.PutObject(bg(), bucket, object, *r.reader, opts);
}

// Reads from "bucket" into memory; a length of -1 means up to the end. On an error the bytes
// already written are dropped and only the error is returned.
Result<std::string> get(ObjectLayer& obj, const std::string& object, int64_t offset = 0, int64_t length = -1) {
    io::BytesBuffer out;
    if (Error err = obj.GetObject(bg(), "bucket", object, offset, length, out, "", {})) return err;
    return out.String();
}

// The text of a read, or the error's text in brackets.
std::string got(ObjectLayer& obj, const std::string& object, int64_t offset = 0, int64_t length = -1) {
    // Folding the error into the text lets a single EXPECT_EQ check the data and still print the
    // reason when the read fails.
    auto r = get(obj, object, offset, length);
    return r.ok() ? *r : "[" + r.err().Message() + "]";
}

// Byte i is the letter i % 26, so a slice read from a slightly wrong offset differs from the
// expected one: offset 10 holds 'k' and offset 95 holds 'r' (95 % 26 = 17).
std::string hundred() {
    std::string s(100, '\0');
    for (int i = 0; i < 100; i++) s[size_t(i)] = char('a' + i % 26);
    return s;
}

// Takes the objects only, in listing order. Folded folders are in Prefixes and have to be checked
// separately.
std::vector<std::string> names(const ListObjectsInfo& l) {
    std::vector<std::string> out;
    for (const auto& o : l.Objects) out.push_back(o.Name);
    return out;
}

struct Case {
    const char* name;
    bool listing;  // needs ListObjects
    // Runs with "bucket" already made and empty. It returns void because the ASSERT macros leave
    // the function with a plain return.
    std::function<void(ObjectLayer&)> run;
};

const Case kCases[] = {
    {"PutGetAndInfo", false,
     [](ObjectLayer& obj) {
         auto oi = put(obj, "bucket", "dir/a.txt", "hello", {{"content-type", "text/plain"}, {"x-amz-meta-k", "v"}});
         ASSERT_TRUE(oi.ok()) << oi.err().Message();
         // The ETag follows from the content, so every backend must give this same value for
         // "hello".
         EXPECT_EQ(oi->ETag, "5d41402abc4b2a76b9719d911017c592");
         EXPECT_EQ(oi->Size, 5);
         EXPECT_EQ(got(obj, "dir/a.txt"), "hello");
         auto info = obj.GetObjectInfo(bg(), "bucket", "dir/a.txt", {});
         ASSERT_TRUE(info.ok());
         EXPECT_EQ(info->ETag, oi->ETag);
         EXPECT_EQ(info->Size, 5);
         EXPECT_EQ(info->ContentType, "text/plain");
         EXPECT_EQ(info->UserDefined.at("x-amz-meta-k"), "v");
         // The ETag has a field of its own and must not show up a second time among the user's
         // metadata.
         EXPECT_EQ(info->UserDefined.count("etag"), 0u);
         EXPECT_FALSE(info->ModTime.IsZero());
         // An overwrite replaces the data and the metadata.
         ASSERT_TRUE(put(obj, "bucket", "dir/a.txt", "bye").ok());
         EXPECT_EQ(got(obj, "dir/a.txt"), "bye");
         EXPECT_EQ(obj.GetObjectInfo(bg(), "bucket", "dir/a.txt", {})->UserDefined.count("x-amz-meta-k"), 0u);
     }},
    {"MissingThings", false,
     [](ObjectLayer& obj) {
         // As gives a pointer that is null when the error is of another type, so these lines check
         // the kind of failure and not just that something failed.
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "none", {}).err().As<ObjectNotFound>());
         EXPECT_TRUE(get(obj, "none").err().As<ObjectNotFound>());
         http::Header h;
         // The failure has to come from opening the reader, not from a first read later on.
         EXPECT_TRUE(obj.GetObjectNInfo(bg(), "bucket", "none", nullptr, h, LockType::readLock, {})
                         .err()
                         .As<ObjectNotFound>());
         EXPECT_TRUE(obj.DeleteObject(bg(), "bucket", "none").As<ObjectNotFound>());
         // With the bucket gone too, the bucket is what must be reported: BucketNotFound, not
         // ObjectNotFound.
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "nobucket", "x", {}).err().As<BucketNotFound>());
         EXPECT_TRUE(put(obj, "nobucket", "x", "data").err().As<BucketNotFound>());
         EXPECT_TRUE(obj.GetBucketInfo(bg(), "nobucket").err().As<BucketNotFound>());
     }},
    {"InvalidNames", false,
     [](ObjectLayer& obj) {
         // Both names hold a dot segment that a file path would resolve: "a/../b" would end up at
         // "b", which is another object's name.
         for (const std::string& bad : {std::string("a/../b"), std::string("./a")}) {
             EXPECT_TRUE(put(obj, "bucket", bad, "x").err().As<ObjectNameInvalid>()) << bad;
             EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", bad, {}).err().As<ObjectNameInvalid>()) << bad;
         }
         EXPECT_TRUE(put(obj, "bucket", "/lead", "x").err().As<ObjectNameInvalid>());
         // A trailing slash names a folder, which cannot carry data. The same kind of name with an
         // empty body is accepted in DirectoryObjects.
         EXPECT_TRUE(put(obj, "bucket", "d/", "x").err().As<ObjectNameInvalid>());
         EXPECT_TRUE(obj.MakeBucketWithLocation(bg(), "Bad_Name", "").As<BucketNameInvalid>());
     }},
    {"Ranges", false,
     [](ObjectLayer& obj) {
         ASSERT_TRUE(put(obj, "bucket", "o", hundred()).ok());
         // Skips 10 bytes and returns the other 90.
         EXPECT_EQ(got(obj, "o", 10, -1), hundred().substr(10));
         EXPECT_EQ(got(obj, "o", 5, 10), hundred().substr(5, 10));
         // The error is kept: As points into it.
         const Error rangeErr = get(obj, "o", 101, -1).err();
         auto r = rangeErr.As<InvalidRange>();
         ASSERT_NE(r, nullptr);
         // The error carries the size of the object, 100, so that a caller can report it.
         EXPECT_EQ(r->ResourceSize, 100);
         // A range that runs over the end is refused and not shortened: 90 + 20 = 110, beyond the
         // 100 bytes stored.
         EXPECT_TRUE(get(obj, "o", 90, 20).err().As<InvalidRange>());
         http::Header h;
         // HTTP ranges include their last byte, so 10 to 19 is ten bytes. An end of -1 leaves the
         // range open: from 95 it gives the last five. With the first field true the start counts
         // back from the end, so -3 reads from 97.
         for (auto [rs, want] : {std::pair{HTTPRangeSpec{false, 10, 19}, hundred().substr(10, 10)},
                                 std::pair{HTTPRangeSpec{false, 95, -1}, hundred().substr(95)},
                                 std::pair{HTTPRangeSpec{true, -3, -1}, hundred().substr(97)}}) {
             auto rd = obj.GetObjectNInfo(bg(), "bucket", "o", &rs, h, LockType::readLock, {});
             ASSERT_TRUE(rd.ok()) << rd.err().Message();
             auto all = io::ReadAll(**rd);
             ASSERT_TRUE(all.ok());
             EXPECT_EQ(std::string(all->begin(), all->end()), want);
             // ObjInfo describes the whole object even when only a part of it is read, so the size
             // stays 100.
             EXPECT_EQ((*rd)->ObjInfo.Size, 100);
             // An Error tests true when it holds a failure, so ASSERT_FALSE means the call
             // succeeded. Closing on every round also ends that round's read lock before the
             // object is written again below.
             ASSERT_FALSE((*rd)->Close());
         }
         // Starts at 200, past the 100 bytes stored, so no reader may be handed out at all.
         HTTPRangeSpec beyond{false, 200, -1};
         EXPECT_FALSE(obj.GetObjectNInfo(bg(), "bucket", "o", &beyond, h, LockType::readLock, {}).ok());
         // A reader closed early gives its lock back.
         auto rd = obj.GetObjectNInfo(bg(), "bucket", "o", nullptr, h, LockType::readLock, {});
         ASSERT_TRUE(rd.ok());
         ASSERT_FALSE((*rd)->Close());
         // This write is the actual check: it needs the object to itself and could not go through
         // while the reader kept its read lock.
         ASSERT_TRUE(put(obj, "bucket", "o", "after").ok());
     }},
    {"ShortBody", false,
     [](ObjectLayer& obj) {
         // The body ends after 60 of the 100 announced bytes. The put must fail, and the next line
         // checks that no partial object appears under the name.
         EXPECT_TRUE(put(obj, "bucket", "short", std::string(60, 'x'), {}, 100).err().As<IncompleteBody>());
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "short", {}).err().As<ObjectNotFound>());
         ASSERT_TRUE(put(obj, "bucket", "kept", "original").ok());
         // The same failure over an existing object: the new data may take the name only once it
         // is complete, so the old content has to survive.
         EXPECT_TRUE(put(obj, "bucket", "kept", std::string(60, 'x'), {}, 100).err().As<IncompleteBody>());
         EXPECT_EQ(got(obj, "kept"), "original");
     }},
    {"DirectoryObjects", false,
     [](ObjectLayer& obj) {
         // An empty body under a name ending in a slash makes a folder object, which can then be
         // looked up, read and deleted under that same name.
         auto oi = put(obj, "bucket", "folder/", "");
         ASSERT_TRUE(oi.ok()) << oi.err().Message();
         EXPECT_EQ(oi->ETag, emptyETag);
         auto info = obj.GetObjectInfo(bg(), "bucket", "folder/", {});
         ASSERT_TRUE(info.ok()) << info.err().Message();
         EXPECT_EQ(info->Size, 0);
         EXPECT_TRUE(info->IsDir);
         // Reading a folder succeeds with no bytes; an error would show up here as text in
         // brackets.
         EXPECT_EQ(got(obj, "folder/"), "");
         EXPECT_FALSE(obj.DeleteObject(bg(), "bucket", "folder/"));
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "folder/", {}).err().As<ObjectNotFound>());
     }},
    // "k" and "k/" share one place on a drive, yet each name acts only on
    // itself: a user allowed one of them never reaches the other.
    {"NameAndFolderStayApart", false,
     [](ObjectLayer& obj) {
         ASSERT_TRUE(put(obj, "bucket", "k/", "").ok());
         // The folder exists at this place on the drive, but without the slash the name must be
         // reported as missing.
         auto name = obj.GetObjectInfo(bg(), "bucket", "k", {});
         ASSERT_FALSE(name.ok());
         EXPECT_TRUE(name.err().As<ObjectNotFound>()) << name.err().Message();
         // Deleting "k" must not take the folder with it; the lookup of "k/" that follows confirms
         // it is still there.
         Error del = obj.DeleteObject(bg(), "bucket", "k");
         EXPECT_TRUE(del.As<ObjectNotFound>()) << (del ? del.Message() : "deleted");
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "k/", {}).ok());
         // Which error comes back is left open. What is fixed is that the put fails, the folder
         // stays, and "k" does not come into being.
         EXPECT_FALSE(put(obj, "bucket", "k", "data").ok());
         auto folder = obj.GetObjectInfo(bg(), "bucket", "k/", {});
         ASSERT_TRUE(folder.ok()) << folder.err().Message();
         EXPECT_TRUE(folder->IsDir);
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "k", {}).err().As<ObjectNotFound>());

         // The same rule the other way round: now the plain object exists and the folder name must
         // neither find it nor delete it.
         ASSERT_TRUE(put(obj, "bucket", "j", "file").ok());
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "j/", {}).err().As<ObjectNotFound>());
         EXPECT_TRUE(obj.DeleteObject(bg(), "bucket", "j/").As<ObjectNotFound>());
         (void)put(obj, "bucket", "j/", "");
         // The result of the folder put is ignored, since backends may answer it differently. The
         // file must keep its data and no folder may appear beside it.
         EXPECT_EQ(got(obj, "j"), "file");
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "j/", {}).err().As<ObjectNotFound>());
     }},
    {"ParentIsObject", false,
     [](ObjectLayer& obj) {
         ASSERT_TRUE(put(obj, "bucket", "x", "file").ok());
         // "x" already holds data, so nothing can be stored below it, and the failed attempt must
         // leave "x" as it was.
         EXPECT_TRUE(put(obj, "bucket", "x/y", "data").err().As<ParentIsObject>());
         EXPECT_EQ(got(obj, "x"), "file");
     }},
    {"Copies", false,
     [](ObjectLayer& obj) {
         ASSERT_TRUE(put(obj, "bucket", "src", "payload", {{"x-amz-meta-k", "v"}}).ok());
         ObjectInfo src = *obj.GetObjectInfo(bg(), "bucket", "src", {});
         TestPutReader body("payload");
         // CopyObject receives the source's info with a reader for the data attached by the
         // caller. Ownership of the reader moves into src here.
         src.PutObjReader = std::shared_ptr<PutObjReader>(std::move(body.reader));
         auto copied = obj.CopyObject(bg(), "bucket", "src", "bucket", "dst", src, {}, {});
         ASSERT_TRUE(copied.ok()) << copied.err().Message();
         EXPECT_EQ(got(obj, "dst"), "payload");
         // The metadata travels in src.UserDefined, which was filled by the lookup of the source.
         EXPECT_EQ(obj.GetObjectInfo(bg(), "bucket", "dst", {})->UserDefined.at("x-amz-meta-k"), "v");

         ObjectInfo self = *obj.GetObjectInfo(bg(), "bucket", "src", {});
         // Copying an object onto itself with this flag changes its metadata and leaves the data
         // alone, so no reader is attached this time.
         self.metadataOnly = true;
         self.UserDefined = {{"x-amz-meta-new", "2"}};
         auto updated = obj.CopyObject(bg(), "bucket", "src", "bucket", "src", self, {}, {});
         ASSERT_TRUE(updated.ok()) << updated.err().Message();
         auto info = obj.GetObjectInfo(bg(), "bucket", "src", {});
         // The new map replaces the old one as a whole; a merge would have kept x-amz-meta-k.
         EXPECT_EQ(info->UserDefined.count("x-amz-meta-k"), 0u);
         EXPECT_EQ(info->UserDefined.at("x-amz-meta-new"), "2");
         // The data did not change, so neither may the ETag.
         EXPECT_EQ(info->ETag, self.ETag);
         EXPECT_EQ(got(obj, "src"), "payload");
     }},
    {"Deletes", false,
     [](ObjectLayer& obj) {
         ASSERT_TRUE(put(obj, "bucket", "a/b/c", "x").ok());
         ASSERT_TRUE(put(obj, "bucket", "one", "1").ok());
         // Must also clear the way for DeleteBucket below: if the empty parents "a/" and "a/b/"
         // stayed behind and counted as content, the bucket could not be removed.
         ASSERT_FALSE(obj.DeleteObject(bg(), "bucket", "a/b/c"));
         EXPECT_TRUE(obj.GetObjectInfo(bg(), "bucket", "a/b/c", {}).err().As<ObjectNotFound>());
         // Each name gets its own result at its own position: "one" is deleted, "two" was never
         // stored. The missing name fails neither the call as a whole nor its neighbour.
         auto res = obj.DeleteObjects(bg(), "bucket", {"one", "two"});
         EXPECT_FALSE(res.err);
         ASSERT_EQ(res.errs.size(), 2u);
         EXPECT_FALSE(res.errs[0]);
         EXPECT_TRUE(res.errs[1].As<ObjectNotFound>());
         EXPECT_FALSE(obj.DeleteBucket(bg(), "bucket"));
         EXPECT_TRUE(obj.GetBucketInfo(bg(), "bucket").err().As<BucketNotFound>());
     }},
    {"Buckets", false,
     [](ObjectLayer& obj) {
         EXPECT_TRUE(obj.MakeBucketWithLocation(bg(), "bucket", "").As<BucketExists>());
         ASSERT_FALSE(obj.MakeBucketWithLocation(bg(), "another", ""));
         auto list = obj.ListBuckets(bg());
         ASSERT_TRUE(list.ok());
         std::vector<std::string> got;
         for (auto& b : *list) got.push_back(b.Name);
         // Sorted by name, although "bucket" was made first. Comparing the full list also shows
         // that no internal directory of a backend is passed off as a bucket.
         EXPECT_EQ(got, (std::vector<std::string>{"another", "bucket"}));
         ASSERT_TRUE(put(obj, "bucket", "o", "x").ok());
         // A bucket with an object in it is refused, while the empty "another" can go.
         EXPECT_TRUE(obj.DeleteBucket(bg(), "bucket").As<BucketNotEmpty>());
         EXPECT_FALSE(obj.DeleteBucket(bg(), "another"));
     }},
    {"MultipartUploadsListedByPrefix", false,
     [](ObjectLayer& obj) {
         // Gets an upload with the same object name "a/1", which must not leak into the listings
         // of "bucket".
         ASSERT_FALSE(obj.MakeBucketWithLocation(bg(), "other", ""));
         std::map<std::string, std::string> ids;
         for (const std::string name : {"a/1", "a/2", "b"}) {
             auto id = obj.NewMultipartUpload(bg(), "bucket", name, {});
             ASSERT_TRUE(id.ok()) << id.err().Message();
             ids[name] = *id;
         }
         ASSERT_TRUE(obj.NewMultipartUpload(bg(), "other", "a/1", {}).ok());
         // Flattens a listing into one list: uploads as "object:id" first, common prefixes after
         // them. That is why "b" stands before "a/" in the delimiter check.
         auto list = [&](const std::string& prefix, const std::string& delimiter) {
             auto l = obj.ListMultipartUploads(bg(), "bucket", prefix, "", "", delimiter, 1000);
             // ASSERT cannot be used in a lambda that returns a value, so a failure is recorded
             // here and the lambda returns an empty list by hand.
             EXPECT_TRUE(l.ok()) << l.err().Message();
             std::vector<std::string> out;
             if (!l.ok()) return out;
             for (const auto& u : l->Uploads) out.push_back(u.Object + ":" + u.UploadID);
             for (const auto& p : l->CommonPrefixes) out.push_back(p);
             return out;
         };
         const std::string a1 = "a/1:" + ids["a/1"], a2 = "a/2:" + ids["a/2"], b = "b:" + ids["b"];
         EXPECT_EQ(list("", ""), (std::vector<std::string>{a1, a2, b}));
         EXPECT_EQ(list("a/", ""), (std::vector<std::string>{a1, a2}));
         EXPECT_EQ(list("a/1", ""), (std::vector<std::string>{a1}));
         // "a/1" and "a/2" share the part up to the slash and fold into "a/"; "b" has no slash and
         // stays an upload.
         EXPECT_EQ(list("", "/"), (std::vector<std::string>{b, "a/"}));
         EXPECT_EQ(list("c", ""), (std::vector<std::string>{}));

         // A completed upload leaves the listing, and its name stays out of
         // the object's metadata.
         TestPutReader part("the only part");
         auto pi = obj.PutObjectPart(bg(), "bucket", "b", ids["b"], 1, *part.reader, {});
         ASSERT_TRUE(pi.ok()) << pi.err().Message();
         // The part is named by its number and by the ETag that PutObjectPart returned for it.
         auto done = obj.CompleteMultipartUpload(bg(), "bucket", "b", ids["b"], {CompletePart{1, pi->ETag}}, {});
         ASSERT_TRUE(done.ok()) << done.err().Message();
         EXPECT_EQ(list("", ""), (std::vector<std::string>{a1, a2}));
         auto oi = obj.GetObjectInfo(bg(), "bucket", "b", {});
         ASSERT_TRUE(oi.ok());
         for (const auto& [k, v] : oi->UserDefined) EXPECT_EQ(k.find("Upload-Name"), std::string::npos) << k;
         // An aborted upload leaves the listing just as a completed one does, and the other upload
         // stays.
         ASSERT_FALSE(obj.AbortMultipartUpload(bg(), "bucket", "a/1", ids["a/1"]));
         EXPECT_EQ(list("", ""), (std::vector<std::string>{a2}));
     }},
    {"ListingsOver2500Names", true,
     [](ObjectLayer& obj) {
         // 2000 names under p/, 500 under q/ in 10 folders, and "top".
         std::vector<std::string> all;
         for (int i = 0; i < 2000; i++) {
             char n[32];
             // Padding to four digits makes name order equal to number order, which the marker
             // checks below rely on: p/1995 is followed by p/1996.
             std::snprintf(n, sizeof n, "p/%04d", i);
             all.push_back(n);
         }
         // The folder is the last digit of i, so q/f3/ holds 3, 13, 23 and so on up to 493, fifty
         // names in all.
         for (int i = 0; i < 500; i++) all.push_back("q/f" + std::to_string(i % 10) + "/" + std::to_string(i));
         all.push_back("top");
         for (const auto& n : all) ASSERT_TRUE(put(obj, "bucket", n, "x").ok()) << n;
         // Listings come in byte order, not in the order of creation or by number: q/f3/103 sorts
         // before q/f3/13.
         std::sort(all.begin(), all.end());

         // Recursive: pages of 1000 that continue where the last ended.
         std::vector<std::string> seen;
         std::string marker;
         int pages = 0;
         for (;;) {
             auto l = obj.ListObjects(bg(), "bucket", "", marker, "", 1000);
             ASSERT_TRUE(l.ok()) << l.err().Message();
             auto n = names(*l);
             seen.insert(seen.end(), n.begin(), n.end());
             pages++;
             if (!l->IsTruncated) break;
             // The marker is the last name already returned, and the next page starts after it.
             EXPECT_EQ(l->NextMarker, n.back());
             marker = l->NextMarker;
         }
         // 2000 + 500 + 1 = 2501 names make pages of 1000, 1000 and 501.
         EXPECT_EQ(pages, 3);
         // Equality with the sorted list rules out gaps, repeats and wrong order at the page
         // borders.
         EXPECT_EQ(seen, all);

         // With a delimiter everything below the first slash folds into one prefix, so 2501 names
         // shrink to one object and two prefixes.
         auto top = obj.ListObjects(bg(), "bucket", "", "", "/", 1000);
         ASSERT_TRUE(top.ok());
         EXPECT_EQ(names(*top), (std::vector<std::string>{"top"}));
         EXPECT_EQ(top->Prefixes, (std::vector<std::string>{"p/", "q/"}));

         auto q = obj.ListObjects(bg(), "bucket", "q/", "", "/", 1000);
         ASSERT_TRUE(q.ok());
         EXPECT_TRUE(q->Objects.empty());
         EXPECT_EQ(q->Prefixes.size(), 10u);
         EXPECT_EQ(q->Prefixes.front(), "q/f0/");

         // The marker itself is left out. Three names fit and p/1999 remains, so the page counts
         // as truncated.
         auto after = obj.ListObjects(bg(), "bucket", "p/", "p/1995", "", 3);
         ASSERT_TRUE(after.ok());
         EXPECT_EQ(names(*after), (std::vector<std::string>{"p/1996", "p/1997", "p/1998"}));
         EXPECT_TRUE(after->IsTruncated);
         auto last = obj.ListObjects(bg(), "bucket", "p/", "p/1998", "", 3);
         EXPECT_EQ(names(*last), (std::vector<std::string>{"p/1999"}));
         // Only one name was left for a page of three, so nothing follows.
         EXPECT_FALSE(last->IsTruncated);

         // The last argument is the name to start after when there is no token. By bytes, q/f3/13
         // is followed by q/f3/133 and q/f3/143, not by q/f3/23.
         auto v2 = obj.ListObjectsV2(bg(), "bucket", "q/f3/", "", "", 2, false, "q/f3/13");
         ASSERT_TRUE(v2.ok());
         ASSERT_EQ(v2->Objects.size(), 2u);
         EXPECT_EQ(v2->Objects[0].Name, "q/f3/133");
         EXPECT_TRUE(v2->IsTruncated);
         EXPECT_EQ(v2->NextContinuationToken, v2->Objects[1].Name);

         // A marker beyond the last name gives an empty page, not an error.
         auto past = obj.ListObjects(bg(), "bucket", "p/", "p/9999", "", 10);
         ASSERT_TRUE(past.ok());
         EXPECT_TRUE(past->Objects.empty());
         EXPECT_FALSE(past->IsTruncated);
         EXPECT_TRUE(obj.ListObjects(bg(), "nobucket", "", "", "", 10).err().As<BucketNotFound>());
     }},
};

// Holds indexes into kBackends and kCases; one pair is one test.
struct Param {
    size_t backend;
    size_t kase;
};

class ObjectLayerConformance : public ::testing::TestWithParam<Param> {};

TEST_P(ObjectLayerConformance, Case) {
    const auto& kind = kBackends[GetParam().backend];
    const auto& c = kCases[GetParam().kase];
    auto b = kind.make();
    // Skips before the bucket is made, so a backend that cannot list does no work on its drives
    // for this case.
    if (c.listing && !b->lists()) GTEST_SKIP() << kind.name << " does not list on its own";
    ASSERT_FALSE(b->obj().MakeBucketWithLocation(bg(), "bucket", ""));
    c.run(b->obj());
}

// Pairs each backend with each case, so a new entry in either table is picked up without a change
// here.
std::vector<Param> allParams() {
    std::vector<Param> out;
    for (size_t b = 0; b < std::size(kBackends); b++) {
        for (size_t c = 0; c < std::size(kCases); c++) out.push_back({b, c});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllBackends, ObjectLayerConformance, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             // Builds names such as FS_PutGetAndInfo. GoogleTest wants them
                             // unique, so no two backends and no two cases may share a name.
                             return std::string(kBackends[p.param.backend].name) + "_" +
                                    kCases[p.param.kase].name;
                         });

}  // namespace
}  // namespace vorex
