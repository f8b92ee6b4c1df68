/*
 * Lists buckets, objects, unfinished multipart uploads and their parts. A query method builds the
 * parameters of one page; listPage sends the GET and runs the matching decoder over the XML. The
 * channel-based listings run a task that requests page after page, carries the marker or token
 * forward, and hands entries to the reader until the last page, a failure or the done signal.
 * Errors travel as entries in the same channel, which the task closes at its end. The Core methods
 * expose single pages and leave the paging to their caller.
 */
#include <pugixml.hpp>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// A missing element and an empty one both give "", because pugixml answers a null node with empty
// text.
std::string listText(const pugi::xml_node& n, const char* name) {
    return n.child(name).text().get();
}

// A missing element is no error and leaves `out` at the value it had. The whole text must be a
// number: for "12a" parsing stops at the letter and the call fails, as it does for empty text,
// surrounding blanks or a value beyond 64 bits. `out` is written on success alone.
Error listInt(const pugi::xml_node& n, const char* name, int64_t& out) {
    pugi::xml_node c = n.child(name);
    if (!c) return {};
    std::string_view t = c.text().get();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) {
        return Error::New("strconv.ParseInt: parsing \"" + std::string(t) + "\": invalid syntax");
    }
    out = v;
    return {};
}

// Accepts exactly these four spellings; "True" or empty text is an error. As in listInt, a missing
// element keeps the default.
Error listBool(const pugi::xml_node& n, const char* name, bool& out) {
    pugi::xml_node c = n.child(name);
    if (!c) return {};
    std::string_view t = c.text().get();
    if (t == "true" || t == "1") {
        out = true;
    } else if (t == "false" || t == "0") {
        out = false;
    } else {
        return Error::New("strconv.ParseBool: parsing \"" + std::string(t) + "\": invalid syntax");
    }
    return {};
}

// A missing date leaves `out` alone, while a present but unreadable one fails the decoding.
Error listTime(const pugi::xml_node& n, const char* name, Time& out) {
    pugi::xml_node c = n.child(name);
    if (!c) return {};
    auto t = ParseRFC3339(c.text().get());
    if (!t.ok()) return t.err();
    out = *t;
    return {};
}

void listOwner(const pugi::xml_node& n, owner& o) {
    o.DisplayName = listText(n, "DisplayName");
    o.ID = listText(n, "ID");
}

void listInitiator(const pugi::xml_node& n, initiator& o) {
    o.ID = listText(n, "ID");
    o.DisplayName = listText(n, "DisplayName");
}

// Stops at the first bad field, so the fields read before it are filled and the later ones keep
// their defaults.
Error listObjectInfo(const pugi::xml_node& n, ObjectInfo& o) {
    o.ETag = listText(n, "ETag");
    o.Key = listText(n, "Key");
    if (Error e = listTime(n, "LastModified", o.LastModified)) return e;
    if (Error e = listInt(n, "Size", o.Size)) return e;
    o.ContentType = listText(n, "ContentType");
    if (Error e = listTime(n, "Expires", o.Expires)) return e;
    listOwner(n.child("Owner"), o.Owner);
    o.StorageClass = listText(n, "StorageClass");
    return {};
}

void listPrefixes(const pugi::xml_node& root, std::vector<CommonPrefix>& out) {
    for (pugi::xml_node p : root.children("CommonPrefixes")) out.push_back({listText(p, "Prefix")});
}

template <class R>
Error listContents(const pugi::xml_node& root, R& out) {
    for (pugi::xml_node c : root.children("Contents")) {
        ObjectInfo o;
        Error e = listObjectInfo(c, o);
        // The entry is stored before its error is tested, so `out` also holds the partly read
        // entry that caused the failure.
        out.Contents.push_back(std::move(o));
        if (e) return e;
    }
    return {};
}

// Zero stands for "no preference" and becomes a full page; larger requests are capped. 0 gives
// 1000, 50 stays 50, 5000 gives 1000.
int listCount(int n) {
    return (n == 0 || n > 1000) ? 1000 : n;
}

}  // namespace

// Fills `out` in place and returns at the first bad field, so after an error it is incomplete;
// listPage then discards it.
Error decodeListBucketResult(const pugi::xml_node& root, ListBucketResult& out) {
    listPrefixes(root, out.CommonPrefixes);
    if (Error e = listContents(root, out)) return e;
    out.Delimiter = listText(root, "Delimiter");
    out.EncodingType = listText(root, "EncodingType");
    if (Error e = listBool(root, "IsTruncated", out.IsTruncated)) return e;
    out.Marker = listText(root, "Marker");
    if (Error e = listInt(root, "MaxKeys", out.MaxKeys)) return e;
    out.Name = listText(root, "Name");
    out.NextMarker = listText(root, "NextMarker");
    out.Prefix = listText(root, "Prefix");
    return {};
}

// Differs from the first version in its paging fields: continuation tokens take the place of
// Marker and NextMarker.
Error decodeListBucketV2Result(const pugi::xml_node& root, ListBucketV2Result& out) {
    listPrefixes(root, out.CommonPrefixes);
    if (Error e = listContents(root, out)) return e;
    out.Delimiter = listText(root, "Delimiter");
    out.EncodingType = listText(root, "EncodingType");
    if (Error e = listBool(root, "IsTruncated", out.IsTruncated)) return e;
    if (Error e = listInt(root, "MaxKeys", out.MaxKeys)) return e;
    out.Name = listText(root, "Name");
    out.NextContinuationToken = listText(root, "NextContinuationToken");
    out.ContinuationToken = listText(root, "ContinuationToken");
    out.Prefix = listText(root, "Prefix");
    out.FetchOwner = listText(root, "FetchOwner");
    out.StartAfter = listText(root, "StartAfter");
    return {};
}

// Without a Buckets element the loop runs over a null node and the list stays empty, which counts
// as success.
Error decodeListAllMyBucketsResult(const pugi::xml_node& root, std::vector<BucketInfo>& out) {
    for (pugi::xml_node b : root.child("Buckets").children("Bucket")) {
        BucketInfo info;
        info.Name = listText(b, "Name");
        Error e = listTime(b, "CreationDate", info.CreationDate);
        out.push_back(std::move(info));
        if (e) return e;
    }
    return {};
}

Error decodeListMultipartUploadsResult(const pugi::xml_node& root, ListMultipartUploadsResult& out) {
    out.Bucket = listText(root, "Bucket");
    out.KeyMarker = listText(root, "KeyMarker");
    out.UploadIDMarker = listText(root, "UploadIdMarker");
    out.NextKeyMarker = listText(root, "NextKeyMarker");
    out.NextUploadIDMarker = listText(root, "NextUploadIdMarker");
    out.EncodingType = listText(root, "EncodingType");
    if (Error e = listInt(root, "MaxUploads", out.MaxUploads)) return e;
    if (Error e = listBool(root, "IsTruncated", out.IsTruncated)) return e;
    for (pugi::xml_node u : root.children("Upload")) {
        ObjectMultipartInfo m;
        // The error is held back until the upload has been filled and stored, so the entry keeps
        // its key and upload id even if its date is unreadable.
        Error e = listTime(u, "Initiated", m.Initiated);
        listInitiator(u.child("Initiator"), m.Initiator);
        listOwner(u.child("Owner"), m.Owner);
        m.StorageClass = listText(u, "StorageClass");
        m.Key = listText(u, "Key");
        m.UploadID = listText(u, "UploadId");
        out.Uploads.push_back(std::move(m));
        if (e) return e;
    }
    out.Prefix = listText(root, "Prefix");
    out.Delimiter = listText(root, "Delimiter");
    listPrefixes(root, out.CommonPrefixes);
    return {};
}

Error decodeListObjectPartsResult(const pugi::xml_node& root, ListObjectPartsResult& out) {
    out.Bucket = listText(root, "Bucket");
    out.Key = listText(root, "Key");
    out.UploadID = listText(root, "UploadId");
    listInitiator(root.child("Initiator"), out.Initiator);
    listOwner(root.child("Owner"), out.Owner);
    out.StorageClass = listText(root, "StorageClass");
    if (Error e = listInt(root, "PartNumberMarker", out.PartNumberMarker)) return e;
    if (Error e = listInt(root, "NextPartNumberMarker", out.NextPartNumberMarker)) return e;
    if (Error e = listInt(root, "MaxParts", out.MaxParts)) return e;
    if (Error e = listBool(root, "IsTruncated", out.IsTruncated)) return e;
    for (pugi::xml_node p : root.children("Part")) {
        ObjectPart part;
        Error e = listInt(p, "PartNumber", part.PartNumber);
        // Once `e` is set the later conversions are skipped, so the first error is the one
        // returned. The ETag is plain text and is read in either case.
        if (!e) e = listTime(p, "LastModified", part.LastModified);
        part.ETag = listText(p, "ETag");
        if (!e) e = listInt(p, "Size", part.Size);
        out.ObjectParts.push_back(std::move(part));
        if (e) return e;
    }
    out.EncodingType = listText(root, "EncodingType");
    return {};
}

// Collects just the Error elements, so an empty result means that the answer reported no failed
// deletion.
Error decodeDeleteMultiObjectsResult(const pugi::xml_node& root, std::vector<nonDeletedObject>& out) {
    for (pugi::xml_node e : root.children("Error")) {
        out.push_back({listText(e, "Key"), listText(e, "Code"), listText(e, "Message")});
    }
    return {};
}

namespace {

// One GET of a listing page decoded by `decode`; the answer is drained and
// closed on every path.
template <class R>
Result<R> listPage(Client& c, requestMetadata md, std::string_view bucket, std::string_view object,
                   Error (*decode)(const pugi::xml_node&, R&)) {
    // The request has no body, so it is signed with the hash of empty input.
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = c.executeMethod(Context::Background(), "GET", std::move(md));
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    if (r.resp->StatusCode != 200) {
        // The error text is taken from the answer, so this has to run before the close.
        Error err = httpRespToErrorResponse(&*r.resp, bucket, object);
        closeResponse(&*r.resp);
        return err;
    }
    R out;
    // The decoder's parameter fixes the page type R, which ties each query to its matching result.
    // `out` is returned only if both the XML and the decoding succeed.
    Error err = xmlDecoder(*r.resp->Body, [&](const pugi::xml_node& root) { return decode(root, out); });
    closeResponse(&*r.resp);
    if (err) return err;
    return out;
}

}  // namespace

Result<std::vector<BucketInfo>> Client::ListBuckets() {
    requestMetadata md;
    // With no bucket or object name in the metadata the request addresses the service itself,
    // which answers with the list of buckets.
    return listPage<std::vector<BucketInfo>>(*this, std::move(md), "", "", decodeListAllMyBucketsResult);
}

// Fetches one page. Prefix and delimiter are sent even when empty, while the marker is left out
// for the first page. An empty delimiter lists keys flat; "/" makes the server fold deeper keys
// into CommonPrefixes.
Result<ListBucketResult> Client::listObjectsQuery(std::string_view bucketName, std::string_view prefix,
                                                  std::string_view marker, std::string_view delimiter,
                                                  int maxkeys) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectNamePrefix(prefix)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.queryValues.Set("prefix", std::string(prefix));
    md.queryValues.Set("delimiter", std::string(delimiter));
    if (!marker.empty()) md.queryValues.Set("marker", std::string(marker));
    md.queryValues.Set("max-keys", std::to_string(listCount(maxkeys)));
    return listPage<ListBucketResult>(*this, std::move(md), bucketName, "", decodeListBucketResult);
}

Result<ListBucketV2Result> Client::listObjectsV2Query(std::string_view bucketName, std::string_view prefix,
                                                      std::string_view continuationToken, bool fetchOwner,
                                                      std::string_view delimiter, int maxkeys,
                                                      std::string_view startAfter) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    if (Error err = s3utils::CheckValidObjectNamePrefix(prefix)) return err;
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    // This parameter selects the second version of the listing protocol, whose answer
    // decodeListBucketV2Result reads.
    md.queryValues.Set("list-type", "2");
    md.queryValues.Set("prefix", std::string(prefix));
    md.queryValues.Set("delimiter", std::string(delimiter));
    if (!continuationToken.empty()) md.queryValues.Set("continuation-token", std::string(continuationToken));
    if (fetchOwner) md.queryValues.Set("fetch-owner", "true");
    md.queryValues.Set("max-keys", std::to_string(listCount(maxkeys)));
    if (!startAfter.empty()) md.queryValues.Set("start-after", std::string(startAfter));
    auto page = listPage<ListBucketV2Result>(*this, std::move(md), bucketName, "", decodeListBucketV2Result);
    // A truncated page without a token cannot be continued: the loop in ListObjectsV2 would keep
    // its old token and request the same page again. Turning it into an error here protects that
    // loop.
    if (page.ok() && page->IsTruncated && page->NextContinuationToken.empty()) {
        return Error::New("Truncated response should have continuation token set");
    }
    return page;
}

Result<ListMultipartUploadsResult> Client::listMultipartUploadsQuery(std::string_view bucketName,
                                                                     std::string_view keyMarker,
                                                                     std::string_view uploadIDMarker,
                                                                     std::string_view prefix,
                                                                     std::string_view delimiter, int maxUploads) {
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    // The empty value is intended: the bare name "uploads" in the query asks for unfinished
    // uploads instead of objects.
    md.queryValues.Set("uploads", "");
    // The two markers together name the last upload of the previous page, since one key can have
    // several uploads. Both are empty for the first page.
    if (!keyMarker.empty()) md.queryValues.Set("key-marker", std::string(keyMarker));
    if (!uploadIDMarker.empty()) md.queryValues.Set("upload-id-marker", std::string(uploadIDMarker));
    md.queryValues.Set("prefix", std::string(prefix));
    md.queryValues.Set("delimiter", std::string(delimiter));
    md.queryValues.Set("max-uploads", std::to_string(listCount(maxUploads)));
    return listPage<ListMultipartUploadsResult>(*this, std::move(md), bucketName, "",
                                                decodeListMultipartUploadsResult);
}

// The upload id selects one unfinished upload of the object. A marker of 0 starts at the first
// part, because the answer holds parts numbered above the marker.
Result<ListObjectPartsResult> Client::listObjectPartsQuery(std::string_view bucketName,
                                                           std::string_view objectName, std::string_view uploadID,
                                                           int partNumberMarker, int maxParts) {
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.queryValues.Set("part-number-marker", std::to_string(partNumberMarker));
    md.queryValues.Set("uploadId", std::string(uploadID));
    md.queryValues.Set("max-parts", std::to_string(listCount(maxParts)));
    return listPage<ListObjectPartsResult>(*this, std::move(md), bucketName, objectName,
                                           decodeListObjectPartsResult);
}

namespace {

// Hands `v` to the reader unless `done` is raised first; false when the
// listing must end.
template <class T>
bool listHand(Chan<T>& ch, T v, const std::shared_ptr<Signal>& done) {
    // The signal is tested before the send so that a listing already told to stop hands over
    // nothing more, even if the channel has room. Without a signal the send simply waits, so the
    // reader then has to drain the channel.
    if (done) return !done->IsClosed() && ch.SendUntil(std::move(v), *done);
    return ch.Send(std::move(v));
}

// An error entry waits for room, but gives way to the done signal so that a
// reader that stopped reading cannot strand the task.
template <class T>
void listFail(Chan<T>& ch, Error err, const std::shared_ptr<Signal>& done) {
    // Just Err is set; a reader must test it before using the other fields. The result of the
    // hand-over is dropped, so a caller that goes on afterwards has to look at the signal itself.
    T v;
    v.Err = std::move(err);
    listHand(ch, std::move(v), done);
}

}  // namespace

// Returns at once with a channel that a background task fills. The reader receives until the
// channel is closed, and raises `done` if it wants to leave earlier.
std::shared_ptr<Chan<ObjectInfo>> Client::ListObjects(std::string_view bucketName, std::string_view prefix,
                                                      bool recursive, std::shared_ptr<Signal> done) {
    // Room for one entry lets the validation error below be sent before the caller has the channel
    // and can read from it.
    auto ch = MakeChan<ObjectInfo>(1);
    // With keys a/1, a/2 and b, a recursive listing gives all three, while "/" gives b and a
    // single entry a/.
    std::string delimiter = recursive ? "" : "/";
    Error err = s3utils::CheckValidBucketName(bucketName);
    if (!err) err = s3utils::CheckValidObjectNamePrefix(prefix);
    if (err) {
        ObjectInfo e;
        e.Err = err;
        ch->Send(std::move(e));
        ch->Close();
        return ch;
    }
    // The views may dangle once this call returns, so the task owns copies of the strings. `self`
    // keeps the client alive until the listing ends.
    go([self = shared_from_this(), ch, bucket = std::string(bucketName), prefix = std::string(prefix), delimiter,
        done] {
        std::string marker;
        for (;;) {
            auto page = self->listObjectsQuery(bucket, prefix, marker, delimiter, 1000);
            if (!page.ok()) {
                listFail(*ch, page.err(), done);
                break;
            }
            bool stopped = false;
            std::string lastSeen;  // the greatest key or prefix of the page
            for (auto& o : page->Contents) {
                // Read before the hand-over, which moves the entry and its key away.
                if (o.Key > lastSeen) lastSeen = o.Key;
                if (!listHand(*ch, std::move(o), done)) {
                    stopped = true;
                    break;
                }
            }
            // A folded prefix is delivered as an entry with just Key set. It takes part in
            // `lastSeen` because it can sort after the last key: with key b and prefix c/ the next
            // page must start after c/.
            for (auto& p : page->CommonPrefixes) {
                if (stopped) break;
                if (p.Prefix > lastSeen) lastSeen = p.Prefix;
                ObjectInfo e;
                e.Key = p.Prefix;
                if (!listHand(*ch, std::move(e), done)) stopped = true;
            }
            if (stopped || !page->IsTruncated) break;
            // Without a NextMarker the next page starts after the last entry
            // of this one; a marker that does not move would ask for the same
            // page for ever.
            std::string next = !page->NextMarker.empty() ? page->NextMarker : lastSeen;
            // An empty `next` arises from a truncated page without entries or NextMarker; it would
            // restart the listing from the beginning.
            if (next.empty() || next == marker) {
                listFail(*ch, Error::New("Truncated response should have a marker that advances"), done);
                break;
            }
            marker = std::move(next);
        }
        // Reached from each exit of the loop. Without it a reader waiting for the next entry would
        // not learn that the listing is over.
        ch->Close();
    });
    return ch;
}

// Works like ListObjects but continues by token, so it needs no track of the last key seen. It
// also asks the server to include owners.
std::shared_ptr<Chan<ObjectInfo>> Client::ListObjectsV2(std::string_view bucketName, std::string_view prefix,
                                                        bool recursive, std::shared_ptr<Signal> done) {
    auto ch = MakeChan<ObjectInfo>(1);
    std::string delimiter = recursive ? "" : "/";
    Error err = s3utils::CheckValidBucketName(bucketName);
    if (!err) err = s3utils::CheckValidObjectNamePrefix(prefix);
    if (err) {
        ObjectInfo e;
        e.Err = err;
        // Bad arguments reach the reader as the one entry of a channel that is then closed, so
        // they are handled in the same loop as errors from the server.
        ch->Send(std::move(e));
        ch->Close();
        return ch;
    }
    go([self = shared_from_this(), ch, bucket = std::string(bucketName), prefix = std::string(prefix), delimiter,
        done] {
        std::string token;
        for (;;) {
            auto page = self->listObjectsV2Query(bucket, prefix, token, true, delimiter, 1000, "");
            if (!page.ok()) {
                listFail(*ch, page.err(), done);
                break;
            }
            bool stopped = false;
            // Objects of a page come before its prefixes, so entries are in key order within each
            // group but not across the two.
            for (auto& o : page->Contents) {
                if (!listHand(*ch, std::move(o), done)) {
                    stopped = true;
                    break;
                }
            }
            for (auto& p : page->CommonPrefixes) {
                if (stopped) break;
                ObjectInfo e;
                e.Key = p.Prefix;
                if (!listHand(*ch, std::move(e), done)) stopped = true;
            }
            if (stopped) break;
            // A truncated page that gets this far has a token, as listObjectsV2Query rejects one
            // without. The token must be taken over before the next turn of the loop.
            if (!page->NextContinuationToken.empty()) token = page->NextContinuationToken;
            if (!page->IsTruncated) break;
        }
        ch->Close();
    });
    return ch;
}

std::shared_ptr<Chan<ObjectMultipartInfo>> Client::ListIncompleteUploads(std::string_view bucketName,
                                                                         std::string_view prefix, bool recursive,
                                                                         std::shared_ptr<Signal> done) {
    // Asks for sizes, which costs at least one extra parts request per upload found.
    return listIncompleteUploads(bucketName, prefix, recursive, true, std::move(done));
}

// `aggregateSize` decides whether the parts of each upload are listed to fill in Size.
// findUploadIDs turns it off since it needs just the ids.
std::shared_ptr<Chan<ObjectMultipartInfo>> Client::listIncompleteUploads(std::string_view bucketName,
                                                                         std::string_view prefix, bool recursive,
                                                                         bool aggregateSize,
                                                                         std::shared_ptr<Signal> done) {
    auto ch = MakeChan<ObjectMultipartInfo>(1);
    std::string delimiter = recursive ? "" : "/";
    Error err = s3utils::CheckValidBucketName(bucketName);
    if (!err) err = s3utils::CheckValidObjectNamePrefix(prefix);
    if (err) {
        ObjectMultipartInfo e;
        e.Err = err;
        ch->Send(std::move(e));
        ch->Close();
        return ch;
    }
    go([self = shared_from_this(), ch, bucket = std::string(bucketName), prefix = std::string(prefix), delimiter,
        aggregateSize, done] {
        std::string keyMarker, uploadIDMarker;
        for (;;) {
            auto page = self->listMultipartUploadsQuery(bucket, keyMarker, uploadIDMarker, prefix, delimiter, 1000);
            if (!page.ok()) {
                listFail(*ch, page.err(), done);
                break;
            }
            // A truncated page whose markers do not move would be asked for again.
            if (page->IsTruncated && page->NextKeyMarker == keyMarker && page->NextUploadIDMarker == uploadIDMarker) {
                // This also catches a truncated first page with no next markers, as both current
                // markers are still empty then.
                listFail(*ch, Error::New("Truncated response should have a marker that advances"), done);
                break;
            }
            // Taken over only after the comparison above, which needs the markers that this page
            // was requested with.
            keyMarker = page->NextKeyMarker;
            uploadIDMarker = page->NextUploadIDMarker;
            bool stopped = false;
            for (auto& u : page->Uploads) {
                if (aggregateSize) {
                    // Runs before the upload is handed over, because that moves the key and the
                    // id. The listing pauses here while the parts are fetched.
                    auto size = self->getTotalMultipartSize(bucket, u.Key, u.UploadID);
                    if (!size.ok()) {
                        // A failed size replaces that upload by an error entry and the listing
                        // goes on with the next one, so a reader can meet errors between good
                        // entries. Only the done signal ends the loop at this point.
                        listFail(*ch, size.err(), done);
                        if (done && done->IsClosed()) {
                            stopped = true;
                            break;
                        }
                        continue;
                    }
                    u.Size = *size;
                }
                if (!listHand(*ch, std::move(u), done)) {
                    stopped = true;
                    break;
                }
            }
            for (auto& p : page->CommonPrefixes) {
                if (stopped) break;
                ObjectMultipartInfo e;
                e.Key = p.Prefix;
                if (!listHand(*ch, std::move(e), done)) stopped = true;
            }
            if (stopped || !page->IsTruncated) break;
        }
        ch->Close();
    });
    return ch;
}

// Gathers the pages into a map, so the parts come out ordered by number, and a number seen twice
// keeps its later entry. An error on a later page discards what was collected.
Result<std::map<int64_t, ObjectPart>> Client::listObjectParts(std::string_view bucketName,
                                                              std::string_view objectName,
                                                              std::string_view uploadID) {
    std::map<int64_t, ObjectPart> parts;
    int64_t marker = 0;
    for (;;) {
        // The cast loses nothing, as the check below keeps the marker at 10000 or less. With parts
        // 1 to 2500 and full pages the markers are 0, 1000 and 2000.
        auto page = listObjectPartsQuery(bucketName, objectName, uploadID, static_cast<int>(marker), 1000);
        if (!page.ok()) return page.err();
        for (auto& p : page->ObjectParts) {
            // Each end is tested on its own, and the second emptiness test is needed because a tag
            // made of one quote is empty after the first step.
            if (!p.ETag.empty() && p.ETag.front() == '"') p.ETag.erase(0, 1);
            if (!p.ETag.empty() && p.ETag.back() == '"') p.ETag.pop_back();
            parts[p.PartNumber] = std::move(p);
        }
        if (!page->IsTruncated) break;
        // Part numbers only grow; a marker that does not would loop.
        if (page->NextPartNumberMarker <= marker || page->NextPartNumberMarker > 10000) {
            return Error::New("Truncated response should have a marker that advances");
        }
        marker = page->NextPartNumberMarker;
    }
    return parts;
}

// Adds up the parts stored so far: sizes 5, 5 and 2 give 12, and an upload without parts gives 0.
// The parts are fetched anew for each call.
Result<int64_t> Client::getTotalMultipartSize(std::string_view bucketName, std::string_view objectName,
                                              std::string_view uploadID) {
    auto parts = listObjectParts(bucketName, objectName, uploadID);
    if (!parts.ok()) return parts.err();
    int64_t total = 0;
    for (const auto& [n, p] : *parts) total += p.Size;
    return total;
}

Result<std::vector<std::string>> Client::findUploadIDs(std::string_view bucketName, std::string_view objectName) {
    auto done = std::make_shared<Signal>();
    // The object name serves as a prefix here, so a search for "a/b" also returns uploads of
    // "a/bc"; the equality test in the loop removes those. The listing is recursive so that keys
    // are not folded into prefixes.
    auto ch = listIncompleteUploads(bucketName, objectName, true, false, done);
    std::vector<std::string> ids;
    Error err;
    // The loop ends when the channel is closed and empty, or at the first error entry. One key can
    // have several unfinished uploads, and their ids are returned in listing order.
    while (auto e = ch->Recv()) {
        if (e->Err) {
            err = e->Err;
            break;
        }
        if (e->Key == objectName) ids.push_back(e->UploadID);
    }
    // After an early break the task may still be waiting to send; the signal releases it so that
    // it can end. After a complete listing this has no effect.
    done->Close();
    if (err) return err;
    return ids;
}

Result<ListBucketResult> Core::ListObjects(std::string_view bucket, std::string_view prefix, std::string_view marker,
                                           std::string_view delimiter, int maxKeys) const {
    // Returns one page: the caller looks at IsTruncated and passes the next marker itself. The
    // page size still goes through listCount, so 0 asks for 1000 entries.
    return client_->listObjectsQuery(bucket, prefix, marker, delimiter, maxKeys);
}

Result<ListBucketV2Result> Core::ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                               std::string_view continuationToken, bool fetchOwner,
                                               std::string_view delimiter, int maxKeys,
                                               std::string_view startAfter) const {
    // To continue, the caller passes NextContinuationToken of the last page back as
    // `continuationToken`.
    return client_->listObjectsV2Query(bucket, prefix, continuationToken, fetchOwner, delimiter, maxKeys, startAfter);
}

Result<ListMultipartUploadsResult> Core::ListMultipartUploads(std::string_view bucket, std::string_view prefix,
                                                              std::string_view keyMarker,
                                                              std::string_view uploadIDMarker,
                                                              std::string_view delimiter, int maxUploads) const {
    // The order changes here: the prefix comes second in this method but after both markers in the
    // query. As these are all string views, a mix-up would compile without complaint.
    return client_->listMultipartUploadsQuery(bucket, keyMarker, uploadIDMarker, prefix, delimiter, maxUploads);
}

Result<ListObjectPartsResult> Core::ListObjectParts(std::string_view bucket, std::string_view object,
                                                    std::string_view uploadID, int partNumberMarker,
                                                    int maxParts) const {
    // Returns the page as decoded: the ETags keep any quotes they arrived with, unlike those from
    // listObjectParts.
    return client_->listObjectPartsQuery(bucket, object, uploadID, partNumberMarker, maxParts);
}

}  // namespace vorex::s3client
