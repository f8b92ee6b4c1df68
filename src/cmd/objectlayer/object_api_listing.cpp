/*
 * Produces one page of a bucket listing by reading entries from a tree walk and looking them up.
 * listObjects checks the arguments, resumes a parked walk from the pool or starts a new one, and
 * gathers entries until the page is full or the walk ends; an unfinished walk is parked again for
 * the next page. Delimiters other than "/" and "" go to listObjectsNonSlash, which starts a fresh
 * walk at the beginning of the prefix and folds names itself. Both hold the walk's end signal in a
 * walkEnder and finish through buildPage, which sorts the entries into objects and prefixes and
 * sets the next marker.
 */
#include "cmd/objectlayer/object_api_listing.h"

#include <memory>
#include <utility>

#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

constexpr int maxListingPage = 1000;

bool isSkippedLookupErr(const Error& err) {
    // The object went away since the walk saw it, or only an outdated drive lists it.
    return err == errFileNotFound || err == errReadQuorum;
}

bool hasPrefix(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Ends a walk on every way out unless it was handed to the pool.
struct walkEnder {
    std::shared_ptr<Signal> endWalk;
    ~walkEnder() {
        if (endWalk) endWalk->Close();
    }
};

// Step 6's lookup of one walk entry: a directory is asked of each directory
// lookup in turn (a "not found" makes it a common prefix, the last answer
// counts), anything else of the object lookup.
Result<ObjectInfo> lookupEntry(const Context& ctx, const std::string& bucket, const std::string& entry,
                               const ObjectInfoFunc& getObjInfo,
                               const std::vector<ObjectInfoFunc>& getObjectInfoDirs) {
    // The emptiness test comes first because back() on an empty string is undefined.
    if (entry.empty() || entry.back() != '/') return getObjInfo(ctx, bucket, entry);
    // Without this return an empty list would leave objInfo unset, and the dereference at the end
    // would be undefined.
    if (getObjectInfoDirs.empty()) return ObjectInfo{};
    std::optional<Result<ObjectInfo>> objInfo;
    for (const auto& getObjectInfoDir : getObjectInfoDirs) {
        objInfo.emplace(getObjectInfoDir(ctx, bucket, entry));
        if (objInfo->ok()) break;
        // The loop goes on after this substitution, so a later lookup that succeeds replaces the
        // bare directory entry, and one that fails in another way turns the result into an error.
        if (objInfo->err() == errFileNotFound) {
            ObjectInfo dir;
            dir.Bucket = bucket;
            dir.Name = entry;
            dir.IsDir = true;
            objInfo.emplace(std::move(dir));
        }
    }
    return std::move(*objInfo);
}

// Consumes objInfos, so the marker is taken from the last entry before anything is moved out. With
// prefixesForDirs that entry may be a directory: "a.txt" and "b/" on a page that was cut short
// give the object "a.txt", the prefix "b/" and the next marker "b/".
ListObjectsInfo buildPage(std::vector<ObjectInfo>& objInfos, bool prefixesForDirs, bool eof) {
    ListObjectsInfo result;
    if (!eof) {
        result.IsTruncated = true;
        if (!objInfos.empty()) result.NextMarker = objInfos.back().Name;
    }
    if (!prefixesForDirs) {
        result.Objects = std::move(objInfos);
        return result;
    }
    result.Objects.reserve(objInfos.size());
    for (auto& oi : objInfos) {
        if (oi.IsDir) {
            result.Prefixes.push_back(oi.Name);
            continue;
        }
        result.Objects.push_back(std::move(oi));
    }
    return result;
}

}  // namespace

Result<ListObjectsInfo> listObjects(const Context& ctx, ObjectLayer& obj, const std::string& bucket,
                                    const std::string& prefix, const std::string& marker,
                                    const std::string& delimiter, int maxKeys, TreeWalkPool& tpool,
                                    const ListDirFunc& listDir, const ObjectInfoFunc& getObjInfo,
                                    const std::vector<ObjectInfoFunc>& getObjectInfoDirs) {
    if (delimiter != "/" && !delimiter.empty()) {
        return listObjectsNonSlash(ctx, obj, bucket, prefix, marker, delimiter, maxKeys, tpool, listDir,
                                   getObjInfo, getObjectInfoDirs);
    }
    if (Error err = checkListObjsArgs(ctx, bucket, prefix, marker, delimiter, obj)) return err;
    if (maxKeys == 0) return ListObjectsInfo{};
    if (delimiter == "/" && prefix == "/") return ListObjectsInfo{};
    // The cap also bounds the reserve below, where a negative count would convert to a huge size.
    if (maxKeys < 0 || maxKeys > maxListingPage) maxKeys = maxListingPage;

    const bool recursive = delimiter != "/";
    // These values must equal the ones passed to Set when the previous page ended. The marker
    // matches when the caller sends back NextMarker, which is the name of that page's last entry.
    auto released = tpool.Release(listParams{bucket, recursive, marker, prefix, false});
    TreeWalkResults walkResultCh = std::move(released.resultCh);
    std::shared_ptr<Signal> endWalkCh = std::move(released.endWalkCh);
    if (!walkResultCh) {
        endWalkCh = std::make_shared<Signal>();
        walkResultCh = startTreeWalk(ctx, bucket, prefix, marker, recursive, listDir, endWalkCh);
    }
    // From here the walk is ours: parked again below, or ended on the way out.
    walkEnder ender{endWalkCh};

    std::vector<ObjectInfo> objInfos;
    objInfos.reserve(static_cast<size_t>(maxKeys));
    std::string nextMarker;
    bool eof = false;
    for (int i = 0; i < maxKeys;) {
        std::optional<TreeWalkResult> walkResult = walkResultCh->Recv();
        // An empty receive counts as the end too, which covers a last entry that was skipped below
        // before its end flag was looked at.
        if (!walkResult) {
            eof = true;
            break;
        }
        const std::string& entry = walkResult->entry;
        Result<ObjectInfo> objInfo = lookupEntry(ctx, bucket, entry, getObjInfo, getObjectInfoDirs);
        if (!objInfo.ok()) {
            if (isSkippedLookupErr(objInfo.err())) continue;
            return toObjectErr(objInfo.err(), bucket, prefix);
        }
        nextMarker = objInfo->Name;
        objInfos.push_back(std::move(*objInfo));
        // Tested before the count goes up, so a walk that ends exactly on a full page is not
        // reported as truncated: with maxKeys 2 and two entries, the second sets eof.
        if (walkResult->end) {
            eof = true;
            break;
        }
        ++i;
    }

    if (!eof) {
        // Moving the signal out of ender hands over the duty to end the walk; if ender kept it,
        // its destructor would close the signal of a walk that has just been parked.
        tpool.Set(listParams{bucket, recursive, nextMarker, prefix, false}, std::move(walkResultCh),
                  std::move(ender.endWalk));
    }
    return buildPage(objInfos, delimiter == "/", eof);
}

Result<ListObjectsInfo> listObjectsNonSlash(const Context& ctx, ObjectLayer& obj, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys, TreeWalkPool& tpool,
                                            const ListDirFunc& listDir, const ObjectInfoFunc& getObjInfo,
                                            const std::vector<ObjectInfoFunc>& getObjectInfoDirs) {
    (void)obj;
    (void)tpool;
    (void)getObjectInfoDirs;
    walkEnder ender{std::make_shared<Signal>()};
    // The marker is not given to the walk, because it may be a folded prefix rather than an entry;
    // it is compared with the folded names further down instead.
    TreeWalkResults walkResultCh = startTreeWalk(ctx, bucket, prefix, "", true, listDir, ender.endWalk);

    std::vector<ObjectInfo> objInfos;
    std::string prevPrefix;
    bool eof = false;
    for (;;) {
        if (objInfos.size() == static_cast<size_t>(maxKeys) && maxKeys >= 0) break;
        std::optional<TreeWalkResult> result = walkResultCh->Recv();
        if (!result) {
            eof = true;
            break;
        }
        const std::string& entry = result->entry;
        const size_t skip = hasPrefix(entry, prefix) ? prefix.size() : 0;
        // The search starts behind the prefix, so a delimiter inside the prefix does not fold.
        // With prefix "a-" and delimiter "-", the entry "a-b-c" is searched from 2, found at 3 and
        // folded to "a-b-".
        const size_t index = entry.find(delimiter, skip);
        ObjectInfo objInfo;
        if (index == std::string::npos) {
            Result<ObjectInfo> r = getObjInfo(ctx, bucket, entry);
            if (!r.ok()) {
                if (isSkippedLookupErr(r.err())) continue;
                return toObjectErr(r.err(), bucket, prefix);
            }
            objInfo = std::move(*r);
        } else {
            std::string currPrefix = entry.substr(0, index + delimiter.size());
            // Only the previous prefix is remembered, so folding to one entry relies on names with
            // the same prefix arriving next to each other.
            if (currPrefix == prevPrefix) continue;
            prevPrefix = currPrefix;
            objInfo.Bucket = bucket;
            objInfo.Name = std::move(currPrefix);
            objInfo.IsDir = true;
        }
        // Compared after folding: with marker "a-b-", the entry "a-b-c" has become "a-b-" and is
        // dropped, so a prefix from an earlier page does not come back.
        if (objInfo.Name <= marker) continue;
        objInfos.push_back(std::move(objInfo));
        if (result->end) {
            eof = true;
            break;
        }
    }
    return buildPage(objInfos, true, eof);
}

}  // namespace vorex
