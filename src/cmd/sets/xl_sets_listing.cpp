// The merged listing across sets: every drive of every set walks the bucket,
// the sorted walks are merged by least name, and a name is listed once
// enough drives report it with the same modification time.
#include <algorithm>

#include "base/strings.h"
#include "base/sync.h"
#include "cmd/erasure/xl_meta_fileinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/sets/xl_sets.h"

namespace vorex {

namespace {

// Upper bound of one listObjects page: a larger or negative maxKeys is brought to it, so 5000 and
// -1 both give pages of up to 1000 entries.
constexpr int maxObjectList = 1000;
constexpr std::string_view xlLeafFile = "xl.json";

// Ends a walk on every way out unless it was handed to the pool.
struct walkEnder {
    // Null once the signal has been moved into the pool; the destructor then leaves it open, so
    // the parked walks stay usable for the next page.
    std::shared_ptr<Signal> endWalk;
    ~walkEnder() {
        if (endWalk) endWalk->Close();
    }
};

std::string metaValue(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// The object record of a walked entry.
ObjectInfo entryToObjectInfo(const std::string& bucket, FileInfo& entry) {
    // `entry` is changed on the way: a "STANDARD" storage class is erased from its metadata, so
    // the caller must not expect the map intact afterwards.
    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = entry.Name;
    oi.ModTime = entry.ModTime;
    oi.Size = entry.Size;
    oi.Parts = entry.Parts;
    oi.IsDir = false;
    auto& meta = entry.Metadata;
    oi.ContentType = metaValue(meta, "content-type");
    oi.ContentEncoding = metaValue(meta, "content-encoding");
    // md5Sum wins over etag when both are present; the count check keeps operator[] from inserting
    // an empty md5Sum.
    oi.ETag = meta.count("md5Sum") ? meta["md5Sum"] : metaValue(meta, "etag");
    // Erased before UserDefined is built, so the default class does not show up as user metadata.
    // The lookup below then misses and fills StorageClass with "STANDARD" again, just as for an
    // object stored without a class.
    if (auto it = meta.find("x-amz-storage-class"); it != meta.end() && it->second == "STANDARD") meta.erase(it);
    oi.UserDefined = cleanMetadataKeys(meta, {"md5Sum", "etag", "expires"});
    auto sc = meta.find("x-amz-storage-class");
    oi.StorageClass = sc != meta.end() ? sc->second : "STANDARD";
    return oi;
}

ObjectInfo dirEntry(const std::string& bucket, std::string name) {
    ObjectInfo oi;
    oi.Bucket = bucket;
    oi.Name = std::move(name);
    oi.IsDir = true;
    return oi;
}

// An xl.json that does not decode leaves its object out of that drive's
// walk: its empty entry would sort before every name, and two such entries
// would be counted as one object without a name.
Result<FileInfo> readWalkMetadata(std::span<const uint8_t> buf, const std::string& volume,
                                  const std::string& entry) {
    auto fi = decodeMetadata(buf, volume, entry);
    if (!fi) return errCorruptedFormat;
    return std::move(*fi);
}

// Merges `add` into the sorted, duplicate-free `into`.
void mergeSorted(std::vector<std::string>& into, const std::vector<std::string>& add) {
    // set_union needs both inputs sorted, and `add` comes in the order its drive listed it, so a
    // copy is sorted first.
    std::vector<std::string> sorted = add;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> out;
    out.reserve(into.size() + sorted.size());
    std::set_union(into.begin(), into.end(), sorted.begin(), sorted.end(), std::back_inserter(out));
    // set_union keeps repeats found within one input, so they are dropped here. With into {a, c}
    // and add {c, b, b}, the union is {a, b, b, c} and the result {a, b, c}, which keeps `into`
    // fit for the next merge.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    into = std::move(out);
}

}  // namespace

// ---- the merge -------------------------------------------------------------------------

std::pair<FileInfo, bool> FileInfoCh::Pop() {
    // Returns a copy, so Prev still holds the taken entry and can be pushed back or compared
    // later.
    if (!Peek()) return {FileInfo{}, false};
    Valid = false;
    return {Prev, true};
}

// There is room for one entry: pushing while Valid is set replaces the entry that was waiting.
void FileInfoCh::Push(FileInfo fi) {
    Prev = std::move(fi);
    Valid = true;
}

bool FileInfoCh::Peek() {
    if (Valid) return true;
    // A loop rather than a single test, because a received batch may be empty. Both values start
    // at 0, so the first call also receives here.
    while (next == batch.size()) {
        auto b = Ch ? Ch->Recv() : std::nullopt;
        if (!b) {
            batch.clear();
            next = 0;
            // Clearing Prev keeps an exhausted walk from matching a real name when mergeEntriesCh
            // looks for the walks that gave an entry. Later calls come back through the loop and
            // get the same answer once the channel is finished.
            Prev = FileInfo{};
            return false;
        }
        batch = std::move(*b);
        next = 0;
    }
    // The entry is moved out, so its place in the batch is spent; `next` must advance with it.
    Prev = std::move(batch[next++]);
    Valid = true;
    return true;
}

std::pair<FileInfo, bool> leastEntry(std::vector<FileInfoCh>& entryChs, int readQuorum) {
    // Every walk's next entry stays in its Prev: taking it is clearing
    // Valid, pushing it back is leaving Valid set, so nothing is copied but
    // the entry returned.
    for (;;) {
        // Each walk must show its next entry before the least name is known, so one slow drive
        // holds up the whole round.
        FileInfoCh* least = nullptr;
        for (auto& ch : entryChs) {
            if (!ch.Peek()) continue;
            // On equal names the earlier walk stays the least, and its modification time is the
            // one counted. If walk 1 has "a" at t1 and walks 2 to 4 have "a" at t2 with quorum 2,
            // the first round counts 1 and drops it, and the next round counts 3 and returns the
            // t2 entry.
            if (!least || ch.Prev.Name < least->Prev.Name) least = &ch;
        }
        if (!least) return {FileInfo{}, false};

        // A reference into that walk's Prev. It holds through the counting because clearing Valid
        // leaves Prev untouched; the next Peek would overwrite it.
        const FileInfo& leastFi = least->Prev;
        int count = 0;
        for (auto& ch : entryChs) {
            if (ch.Valid && ch.Prev.Name == leastFi.Name && ch.Prev.ModTime == leastFi.ModTime) {
                ch.Valid = false;
                count++;
            }
        }
        if (readQuorum < 0) return {leastFi, true};
        const int quorum = leastFi.Quorum != 0 ? leastFi.Quorum : readQuorum;
        // Below quorum the entry is dropped: its walks have already been consumed, and the next
        // round looks at what follows.
        if (count >= quorum) return {leastFi, true};
    }
}

mergedEntries mergeEntriesCh(std::vector<FileInfoCh>& entryChs, int maxKeys, int readQuorum) {
    mergedEntries out;
    for (;;) {
        // One entry is taken beyond a full page to learn whether more follow. With maxKeys 2 and
        // names a, b, c, the third call returns c, which goes back, and `more` is set; with only a
        // and b it finds nothing and `more` stays false.
        auto [fi, ok] = leastEntry(entryChs, readQuorum);
        if (!ok) return out;
        if (static_cast<int>(out.entries.size()) >= maxKeys) {
            // Only the walks that gave this entry took it: walks that hold
            // a pushed-back entry of their own, or that are exhausted, must
            // not get a copy (that would add votes the drives never gave).
            for (auto& ch : entryChs) {
                // A walk that gave the entry has Valid cleared and still keeps it in Prev, so name
                // and time together identify it.
                if (ch.Valid || ch.Prev.Name != fi.Name || ch.Prev.ModTime != fi.ModTime) continue;
                ch.Push(ch.Prev);
            }
            out.more = true;
            return out;
        }
        out.entries.push_back(std::move(fi));
    }
}

// ---- walks -----------------------------------------------------------------------------

std::vector<FileInfoCh> xlSets::startMergeWalks(const Context&, const std::string& bucket,
                                                const std::string& prefix, const std::string& marker,
                                                bool recursive, const std::shared_ptr<Signal>& endWalkCh) const {
    std::vector<FileInfoCh> entryChs;
    for (const auto& set : sets) {
        for (const auto& disk : set->getDisks()) {
            if (!disk) continue;
            auto ch = disk->WalkBatches(bucket, prefix, marker, recursive, std::string(xlLeafFile),
                                        readWalkMetadata, endWalkCh);
            // A drive left out here gives no votes, but the quorum is not lowered for it.
            if (!ch.ok()) continue;
            entryChs.push_back(FileInfoCh{std::move(*ch), {}, false, {}, 0});
        }
    }
    return entryChs;
}

Result<ListObjectsInfo> xlSets::listObjects(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys, bool heal) {
    if (!delimiter.empty() && delimiter != "/") {
        return listObjectsNonSlash(ctx, bucket, prefix, marker, delimiter, maxKeys);
    }
    // Checked before the shortcuts below, so bad arguments are an error even when no keys are
    // asked for.
    if (Error err = checkListObjsArgs(ctx, bucket, prefix, marker, delimiter, *this)) return err;
    if (maxKeys == 0) return ListObjectsInfo{};
    if (delimiter == "/" && prefix == "/") return ListObjectsInfo{};
    if (maxKeys > maxObjectList || maxKeys < 0) maxKeys = maxObjectList;

    const bool recursive = delimiter.empty();
    // The key must equal the one used by pool.Set at the end of the previous page, whose
    // NextMarker is this call's marker. A walk found this way stands right behind that marker,
    // with the entry that did not fit pushed back.
    auto released = pool.Release(listParams{bucket, recursive, marker, prefix, heal});
    std::vector<FileInfoCh> entryChs = std::move(released.entryChs);
    std::shared_ptr<Signal> endWalkCh = std::move(released.endWalkCh);
    if (!endWalkCh) {
        endWalkCh = std::make_shared<Signal>();
        // A fresh Context instead of the request's, since parked walks outlive the request;
        // endWalkCh is what ends them, one signal for all drives.
        entryChs = startMergeWalks(Context(), bucket, prefix, marker, recursive, endWalkCh);
    }
    // From here the walk is ours: parked again below, or ended on the way out.
    walkEnder ender{endWalkCh};

    // Healing lists a name that even a single drive reports, since those are the objects short of
    // copies. Otherwise half a set must agree, 8 of 16 drives for example, unless the entry
    // carries its own quorum.
    const int readQuorum = heal ? -1 : drivesPerSet / 2;
    auto page = mergeEntriesCh(entryChs, maxKeys, readQuorum);
    if (page.entries.empty()) return ListObjectsInfo{};

    ListObjectsInfo result;
    result.IsTruncated = page.more;
    if (page.more) result.NextMarker = page.entries.back().Name;
    for (auto& entry : page.entries) {
        // A trailing slash marks a directory: a common prefix in a delimited listing, an object
        // record with IsDir in a recursive one.
        if (HasSuffix(entry.Name, "/")) {
            if (!recursive) {
                result.Prefixes.push_back(entry.Name);
            } else {
                result.Objects.push_back(dirEntry(bucket, entry.Name));
            }
            continue;
        }
        result.Objects.push_back(entryToObjectInfo(bucket, entry));
    }
    if (result.IsTruncated) {
        // Only a truncated page parks its walks. Moving the signal out of `ender` is what keeps
        // them alive; without it they would be ended on return.
        pool.Set(listParams{bucket, recursive, result.NextMarker, prefix, heal}, std::move(entryChs),
                 std::move(ender.endWalk));
    }
    return result;
}

Result<ListObjectsInfo> xlSets::listObjectsNonSlash(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& marker,
                                                    const std::string& delimiter, int maxKeys) {
    // The same checks as the "/" path (but for the delimiter): a prefix such
    // as "../" must never reach the drives, and a missing bucket is an error.
    if (auto info = GetBucketInfo(ctx, bucket); !info.ok()) return info.err();
    if (!IsValidObjectPrefix(prefix)) return ObjectNameInvalid(bucket, prefix);
    if (!marker.empty() && !HasPrefix(marker, prefix)) return InvalidMarkerPrefixCombination(marker, prefix);

    // These walks are not parked: they end with this call, and the next page walks again.
    walkEnder ender{std::make_shared<Signal>()};
    // Walks from the start of the prefix, not from the marker, which is applied below to the
    // rolled-up names.
    std::vector<FileInfoCh> entryChs = startMergeWalks(Context(), bucket, prefix, "", true, ender.endWalk);

    const int readQuorum = drivesPerSet / 2;
    // Remembering one prefix is enough because names arrive in order, so those sharing a rolled-up
    // prefix follow each other.
    std::string prevPrefix;
    std::vector<ObjectInfo> objInfos;
    int count = 0;
    bool truncated = false;
    for (;;) {
        if (count == maxKeys) {
            truncated = true;
            break;
        }
        auto [entry, ok] = leastEntry(entryChs, readQuorum);
        if (!ok) break;
        // The min keeps substr from throwing when a name is shorter than the prefix.
        const std::string rest = entry.Name.substr(std::min(prefix.size(), entry.Name.size()));
        const size_t index = rest.find(delimiter);
        ObjectInfo objInfo;
        if (index == std::string::npos) {
            objInfo = entryToObjectInfo(bucket, entry);
        } else {
            // The delimiter is searched behind the prefix only and stays part of the result:
            // prefix "a/", delimiter "-" and name "a/b-c" give index 1 and "a/b-".
            std::string currPrefix = entry.Name.substr(0, prefix.size() + index + delimiter.size());
            if (currPrefix == prevPrefix) continue;
            prevPrefix = currPrefix;
            objInfo = dirEntry(bucket, std::move(currPrefix));
        }
        // Compared after rolling up, because the marker may itself be a prefix. With marker
        // "a/b-", the name "a/b-c" sorts behind it, yet its group was on the previous page and
        // must not be listed again.
        if (objInfo.Name <= marker) continue;
        objInfos.push_back(std::move(objInfo));
        count++;
    }

    ListObjectsInfo result;
    result.IsTruncated = truncated;
    if (truncated && !objInfos.empty()) result.NextMarker = objInfos.back().Name;
    for (auto& oi : objInfos) {
        if (oi.IsDir) {
            result.Prefixes.push_back(std::move(oi.Name));
        } else {
            result.Objects.push_back(std::move(oi));
        }
    }
    return result;
}

Result<ListObjectsInfo> xlSets::ListObjects(const Context& ctx, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys) {
    return listObjects(ctx, bucket, prefix, marker, delimiter, maxKeys, false);
}

Result<ListObjectsV2Info> xlSets::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& continuationToken,
                                                const std::string& delimiter, int maxKeys, bool,
                                                const std::string& startAfter) {
    // The continuation token is simply the marker of the last page, handed out below from
    // NextMarker; startAfter counts only while there is no token.
    const std::string& marker = continuationToken.empty() ? startAfter : continuationToken;
    auto page = listObjects(ctx, bucket, prefix, marker, delimiter, maxKeys, false);
    if (!page.ok()) return page.err();
    ListObjectsV2Info out;
    out.IsTruncated = page->IsTruncated;
    out.ContinuationToken = continuationToken;
    out.NextContinuationToken = page->NextMarker;
    out.Objects = std::move(page->Objects);
    out.Prefixes = std::move(page->Prefixes);
    return out;
}

// ---- the heal walk's directory lister ------------------------------------------------------

ListDirFunc listDirSetsFactory(const Context&, const std::vector<std::shared_ptr<xlObjects>>& sets) {
    // The vector is captured by copy, so the lister shares ownership of the engines and does not
    // depend on the caller's vector staying alive.
    return [sets](const std::string& bucket, const std::string& prefixDir, const std::string& prefixEntry) {
        std::vector<std::string> merged;
        for (const auto& set : sets) {
            const StorageDisks disks = set->getLoadBalancedDisks();
            // One list per drive, so the tasks write to separate elements and need no lock.
            std::vector<std::vector<std::string>> lists(disks.size());
            WaitGroup wg;
            for (size_t i = 0; i < disks.size(); i++) {
                if (!disks[i]) continue;
                // `i` is copied because the loop moves on while the tasks run; the rest is
                // captured by reference and stays valid because of the Wait below.
                wg.Go([&, i] {
                    auto entries = disks[i]->ListDir(bucket, prefixDir, -1, std::string(xlLeafFile));
                    // A drive that fails to list leaves its list empty, and the names come from
                    // the others.
                    if (entries.ok()) lists[i] = std::move(*entries);
                });
            }
            wg.Wait();
            // A union without a quorum: a name on a single drive is kept, so the heal walk reaches
            // objects that most drives lack.
            for (const auto& list : lists) mergeSorted(merged, list);
        }
        return filterMatchingPrefix(std::move(merged), prefixEntry);
    };
}

}  // namespace vorex
