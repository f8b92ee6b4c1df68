// The multipart uploads of the FS object layer. An upload is a directory
//   .vorex.sys/multipart/<sha256(bucket/object)>/<uploadID>/
// holding the upload's fs.json (its presence makes the upload exist) and one
// file per received part, named "%.5d.%s.%d" (number, ETag, actual size).
// Each received part starts a background append that copies, in order, every
// part that has become contiguous into one temporary file per upload, so
// completion is usually one rename; when the appended parts differ from the
// completion's list, completion concatenates the listed part files instead.
// No lock guards an upload as a whole, only completion takes the object's
// namespace lock.
//
// Upload ids are joined into paths only in their canonical 36-character form,
// so a crafted id can never point at another directory.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/hash.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/erasure/xl_multipart.h"
#include "cmd/fs/file_lock.h"
#include "cmd/fs/fs_helpers.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/multipart_listing.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_io.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/etag.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/hash/reader.h"

namespace vorex {

namespace {

constexpr int64_t partBufferSize = 1 << 20;
// Completion holds every listed part but the last to this minimum of 5242880 bytes, measured on
// the actual size in the part's file name and not on the bytes stored.
constexpr int64_t fsMinPartSize = 5 * 1024 * 1024;

// Part 7 with ETag "abc" and 5242880 bytes becomes "00007.abc.5242880". The zero padding makes
// sorting by name the same as sorting by number up to 99999, which backgroundAppend relies on, and
// decodePartFile takes the name apart again.
std::string partFileName(int partNumber, const std::string& etag, int64_t actualSize) {
    char num[16];
    std::snprintf(num, sizeof num, "%.5d", partNumber);
    return std::string(num) + "." + etag + "." + std::to_string(actualSize);
}

// Accepts an optional sign and then nothing but decimal digits, at least one of them. `out` is
// written only on success. The magnitude is built up as a positive number, so INT64_MIN is refused
// although it would fit.
bool parseInt64(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        // Tests before multiplying, as signed overflow is undefined. With v at 922337203685477580,
        // a next digit 7 gives exactly INT64_MAX and passes, while for 8 the bound falls to
        // 922337203685477579 and the text is refused.
        if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = s[0] == '-' ? -v : v;
    return true;
}

// The actual size after the last "." of a part file name.
bool partFileActualSize(const std::string& name, int64_t& out) {
    auto dot = name.rfind('.');
    return dot != std::string::npos && parseInt64(std::string_view(name).substr(dot + 1), out);
}

Error invalidUpload(const std::string& uploadID) {
    return InvalidUploadID("", "", uploadID);
}

// Reads the upload's metadata file whole.
Result<fsMetaV1> readUploadMeta(const Context& ctx, const std::string& path) {
    auto f = lockedOpenFile(path, O_RDONLY, 0, LockMode::blocking);
    if (!f.ok()) return f.err();
    auto close = makeScopeGuard([&] { ignoreError((*f)->Close(), "read only"); });
    fsMetaV1 m;
    if (auto n = m.ReadFrom(ctx, **f); !n.ok()) return n.err();
    return m;
}

}  // namespace

// Splits at every dot and insists on three pieces, so "fs.json" or a name with a dot inside the
// ETag gives errUnexpected, and the callers here skip such entries. "00007.abc.5242880" yields
// number 7, ETag "abc" and actual size 5242880.
Result<DecodedPartFile> decodePartFile(const std::string& name) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        auto dot = name.find('.', start);
        pieces.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3) return errUnexpected;
    int64_t num = 0;
    DecodedPartFile d;
    // The range test keeps the narrowing to int below from changing the number: 4294967297 would
    // otherwise turn up as part 1.
    if (!parseInt64(pieces[0], num) || num < INT32_MIN || num > INT32_MAX) return errUnexpected;
    if (!parseInt64(pieces[2], d.ActualSize)) return errUnexpected;
    d.PartNumber = int(num);
    d.ETag = pieces[1];
    return d;
}

// Hashing gives each object a single flat directory name, however many slashes its key has. The
// key cannot be recovered from the hash, which is why the upload's record has to carry the name
// for listings.
std::string FSObjects::getMultipartSHADir(const std::string& bucket, const std::string& object) const {
    return pathJoin(fsPath, systemMultipartVolume, getSHA256Hash(pathJoin(bucket, object)));
}

std::string FSObjects::getUploadIDDir(const std::string& bucket, const std::string& object,
                                      const std::string& uploadID) const {
    return pathJoin(getMultipartSHADir(bucket, object), uploadID);
}

// The form of the id is tested before it is joined into a path, and that order must stay. A
// missing or inaccessible fs.json is answered as an invalid upload id; other stat errors are
// passed on as object errors.
Error FSObjects::checkUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID) const {
    if (!isUploadIDWellFormed(uploadID)) return invalidUpload(uploadID);
    auto st = fsStatFile(ctx, pathJoin(getUploadIDDir(bucket, object, uploadID), metaJSONFile));
    if (st.ok()) return {};
    if (st.err() == errFileNotFound || st.err() == errFileAccessDenied) return invalidUpload(uploadID);
    return toObjectErr(st.err(), bucket, object);
}

// Age is taken from the upload directory's modification time, which moves whenever an entry is
// added to or removed from it, so a part received lately keeps an old upload alive. An upload
// exactly `expiry` old stays. A directory that cannot be read or statted is passed over, and the
// pass goes on with the others.
void FSObjects::cleanupStaleMultipartUploadsOnce(const Context& ctx, Time now, Duration expiry) {
    const std::string root = pathJoin(fsPath, systemMultipartVolume);
    auto shaDirs = readDir(root);
    if (!shaDirs.ok()) return;
    for (const auto& sha : *shaDirs) {
        const std::string shaDir = pathJoin(root, sha);
        auto uploads = readDir(shaDir);
        if (!uploads.ok()) continue;
        for (const auto& u : *uploads) {
            const std::string dir = pathJoin(shaDir, u);
            auto st = fsStatDir(ctx, dir);
            if (!st.ok()) continue;
            if (now.Sub(st->ModTime) <= expiry) continue;
            ignoreError(fsRemoveAll(ctx, dir), "the next pass tries again");
            ignoreError(fsRemoveDir(ctx, shaDir), "other uploads may remain");
        }
    }
}

namespace {

// Cuts the append file back to the `size` bytes its parts account for.
Error truncateAppendFile(const std::string& path, int64_t size, FSSyscalls& sys) {
    auto fd = sys.Open(path, O_WRONLY, 0);
    if (!fd.ok()) return fd.err();
    // The descriptor is closed even when the truncation failed, and the truncation's error is the
    // one reported. A caller must treat either error as a file of unknown length.
    Error err = sys.Ftruncate(*fd, size, path);
    Error cerr = sys.Close(*fd, path);
    return err ? err : cerr;
}

}  // namespace

// Takes only the map mutex, not the state's own Mutex, so a running append may still hold the
// state through its shared_ptr. That task finds the entry gone when it ends and removes whatever
// it has written since.
void FSObjects::dropAppendState(const Context& ctx, const std::string& uploadID) {
    std::lock_guard<std::mutex> l(appendFileMapMu);
    if (auto it = appendFileMap.find(uploadID); it != appendFileMap.end()) {
        ignoreError(fsRemoveFile(ctx, it->second->filePath), "often never made");
        appendFileMap.erase(it);
    }
}

// Extends the upload's append file by each part that follows on from those already in it. With
// parts 1, 2 and 4 on disk it copies 1 and 2 and stops; the task started by part 3 then copies 3
// and 4. PutObjectPart runs it as a task, completion calls it directly to catch up.
void FSObjects::backgroundAppend(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::string& uploadID) {
    std::shared_ptr<fsAppendFile> file;
    {
        std::lock_guard<std::mutex> l(appendFileMapMu);
        // The lookup inserts a null entry for an unknown id, and the first caller fills it while
        // still holding the map mutex, so concurrent tasks share one state. The fresh UUID in the
        // path keeps a later state of the same upload away from an earlier state's file.
        auto& slot = appendFileMap[uploadID];
        if (!slot) {
            slot = std::make_shared<fsAppendFile>();
            slot->filePath = pathJoin(fsPath, systemTmpVolume, fsUUID, uploadID + "." + mustGetUUID());
        }
        file = slot;
    }
    // Appends of one upload queue here, while other uploads go on because the map mutex is already
    // released. The lock order is this Mutex first and the map mutex second, as in the guard
    // below; taking this one while holding the map mutex could deadlock. The guard is declared
    // after this lock and so runs before it is released.
    std::lock_guard<std::mutex> l(file->Mutex);
    const std::string dir = getUploadIDDir(bucket, object, uploadID);
    // A task must not leave a copy of the parts behind that nobody owns: when
    // abort or completion has taken this state out of the map meanwhile, or
    // the upload has ended, the file goes. (A completion that uses the file
    // holds its Mutex until it is done with it, so this never runs then;
    // abort and completion sweep the map again once the upload is gone.)
    auto dropIfOrphaned = makeScopeGuard([&] {
        bool orphaned = false;
        {
            std::lock_guard<std::mutex> ml(appendFileMapMu);
            auto it = appendFileMap.find(uploadID);
            orphaned = it == appendFileMap.end() || it->second != file;
        }
        if (!orphaned) {
            auto st = fsStatFile(ctx, pathJoin(dir, metaJSONFile));
            // Only a missing fs.json proves that the upload has ended. On any other stat error the
            // state and its file are kept, since the parts may still be wanted.
            if (st.ok() || st.err() != errFileNotFound) return;
            // The map mutex was free during the stat, so the entry is looked up again and erased
            // only if it is still this very state and not a successor's.
            std::lock_guard<std::mutex> ml(appendFileMapMu);
            if (auto it = appendFileMap.find(uploadID); it != appendFileMap.end() && it->second == file) {
                appendFileMap.erase(it);
            }
        }
        ignoreError(fsRemoveFile(ctx, file->filePath), "often never made");
        file->parts.clear();
        file->size = 0;
    });
    // The parts held are numbered 1 to n without a gap, so their count gives the next number: two
    // parts held means part 3 is due.
    int nextPartNumber = int(file->parts.size()) + 1;
    auto entries = readDir(dir);
    if (!entries.ok()) {
        // Not found: the upload ended (completed or aborted) before this task ran.
        if (entries.err() != errFileNotFound) logger::LogIf(ctx, Error::New(dir + ": " + entries.err().Message()));
        return;
    }
    // Directory order is arbitrary, so the names are sorted to bring the parts in number order. Of
    // two files with the same number, the one with the smaller ETag is appended and the other
    // skipped as already passed; completion compares ETags and so notices when the client meant
    // the other one.
    std::sort(entries->begin(), entries->end());
    for (const auto& e : *entries) {
        if (e == metaJSONFile) continue;
        auto d = decodePartFile(e);
        if (!d.ok() || d->PartNumber < nextPartNumber) continue;
        if (d->PartNumber > nextPartNumber) return;  // a gap: that part has not come yet
        const std::string partPath = pathJoin(dir, e);
        auto st = fsStatFile(ctx, partPath);
        Error err = st.ok() ? ioutil::AppendFile(file->filePath, partPath, appendSys_) : st.err();
        if (!err) {
            // The copy must add exactly the part's bytes (a part file replaced
            // while it was copied would not).
            auto after = osFS().Stat(file->filePath);
            // The file must grow from the recorded size by the part's size as statted before the
            // copy. With 10 MiB recorded and a 5 MiB part, anything but 15 MiB is an error and the
            // copy is cut off again below.
            if (!after.ok()) {
                err = after.err();
            } else if (after->Size != file->size + st->Size) {
                err = Error::New("append of " + partPath + " gave " + std::to_string(after->Size - file->size) +
                                 " bytes, not " + std::to_string(st->Size));
            }
        }
        if (err) {
            logger::LogIf(ctx, Error::New(partPath + " -> " + file->filePath + ": " + err.Message()));
            // A partial copy must never become the object: cut it away, or
            // when that fails, start the append over from the first part.
            if (truncateAppendFile(file->filePath, file->size, appendSys_)) {
                ignoreError(fsRemoveFile(ctx, file->filePath), "a missing file is a fresh start");
                file->parts.clear();
                file->size = 0;
            }
            // Nothing is retried here. The parts recorded so far stay valid, or are none after a
            // restart, and the next call for this upload resumes from that point.
            return;
        }
        // A part is recorded only after its copy was checked, so `parts` and `size` describe the
        // file's content exactly whenever the Mutex is free. Completion matches on number and
        // ETag, so the time and stored size are left unset.
        file->parts.push_back(PartInfo{d->PartNumber, {}, d->ETag, 0, d->ActualSize});
        // Counts the bytes of the part file, not the actual size from its name, because the two
        // may differ and this sum is compared with the append file's length.
        file->size += st->Size;
        nextPartNumber++;
    }
}

Result<std::string> FSObjects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const ObjectOptions& opts) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return toObjectErr(err, bucket);
    if (Error err = checkFSObjectName(bucket, object)) return err;
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    return newMultipartUpload(ctx, bucket, object, mustGetUUID(), opts);
}

// The directory has to come first, as fs.json is created inside it and it is that file which makes
// checkUpload accept the id. The caller supplies the id, so its form is tested again before it
// becomes part of a path.
Result<std::string> FSObjects::newMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const ObjectOptions& opts) {
    if (!isUploadIDWellFormed(uploadID)) return invalidUpload(uploadID);
    const std::string dir = getUploadIDDir(bucket, object, uploadID);
    if (Error err = mkdirAll(dir, 0755)) {
        logger::LogIf(ctx, err);
        return err;
    }
    fsMetaV1 m;
    m.Version = std::string(fsMetaVersion);
    m.Meta = opts.UserDefined;
    // Set after the user's metadata is copied, so a user entry under the same key cannot replace
    // it. ListMultipartUploads reads the object's name from here, and completion removes it before
    // the record becomes the object's.
    m.Meta[std::string(uploadNameKey)] = uploadNameValue(bucket, object);
    auto f = lockedOpenFile(pathJoin(dir, metaJSONFile), O_WRONLY | O_CREAT, 0644, LockMode::blocking);
    if (!f.ok()) {
        logger::LogIf(ctx, f.err());
        return f.err();
    }
    auto close = makeScopeGuard([&] { ignoreError((*f)->Close(), "a write failure is reported below"); });
    if (auto n = m.WriteTo(**f); !n.ok()) {
        logger::LogIf(ctx, n.err());
        return n.err();
    }
    return uploadID;
}

// The data goes to a temporary file and is renamed into the upload directory only when complete,
// so listings, appends and completion never meet a half-written part. The append is started after
// the rename, and the answer does not wait for it.
Result<PartInfo> FSObjects::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                          const std::string& uploadID, int partID, PutObjReader& data,
                                          const ObjectOptions&) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return toObjectErr(err, bucket);
    if (Error err = checkFSObjectName(bucket, object)) return err;
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    const int64_t size = data.Size();
    // A size of -1 is let through as a length not known beforehand; anything lower is a caller's
    // mistake.
    if (size < -1) {
        logger::LogIf(ctx, errInvalidArguments);
        return toObjectErr(errInvalidArguments);
    }
    if (Error err = checkUpload(ctx, bucket, object, uploadID)) return err;

    // A 100-byte part gets a 100-byte buffer. An empty part, one of unknown size and one of 1 MiB
    // or more get the full 1 MiB, so the buffer is never of length zero.
    const size_t bufSize = size_t(size > 0 && size < partBufferSize ? size : partBufferSize);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    const std::string tmpPart = pathJoin(fsPath, systemTmpVolume, fsUUID,
                                         uploadID + "." + mustGetUUID() + "." + std::to_string(partID));
    // After a successful rename this finds nothing and is silent.
    auto removeTmp = makeScopeGuard([&] { ignoreError(fsRemoveFile(ctx, tmpPart), "logged by the helper"); });
    auto written = fsCreateFile(ctx, tmpPart, &data, std::span<uint8_t>(buf.get(), bufSize), size);
    if (!written.ok()) return toObjectErr(written.err(), systemTmpVolume, tmpPart);
    // Catches a body that ended early. With an unknown size of -1 the test cannot be true, and
    // whatever arrived counts as the whole part.
    if (*written < size) return IncompleteBody();

    std::string etag = data.MD5CurrentHexString();
    // The ETag becomes part of the file name and is returned to the client, which must send it
    // back at completion for the part to be found. A reader without an MD5 therefore still needs
    // some ETag.
    if (etag.empty()) etag = GenETag();
    // A negative announced size, or no reader to ask, means unknown, and the number of bytes
    // written stands in. If 300 bytes were written and 1000 announced, the name carries 1000.
    const int64_t announcedActual = data.Reader ? data.Reader->ActualSize() : -1;
    const int64_t actualSize = announcedActual >= 0 ? announcedActual : *written;
    const std::string partPath =
        pathJoin(getUploadIDDir(bucket, object, uploadID), partFileName(partID, etag, actualSize));
    // Sending a part number again with other content gives another name, so both files stay side
    // by side until the client's list picks one by ETag. Only the same number, ETag and actual
    // size replace the earlier file.
    if (Error err = fsRenameFile(ctx, tmpPart, partPath)) return toObjectErr(err, systemMultipartVolume, partPath);
    // The task gets its own copies and context: nothing of this request may
    // be touched once it has answered.
    appendTasks_.Go([this, bucket, object, uploadID] {
        backgroundAppend(Context::Background(), bucket, object, uploadID);
    });
    auto fi = fsStatFile(ctx, partPath);
    if (!fi.ok()) return toObjectErr(fi.err(), systemMultipartVolume, partPath);
    return PartInfo{partID, fi->ModTime, etag, fi->Size, actualSize};
}

// The bytes come from srcInfo.PutObjReader, which the caller must have set up; without it the call
// fails before anything is written. PutObjectPart does the rest, including all checks of the
// destination and the upload id.
Result<PartInfo> FSObjects::CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                           const std::string& srcObject, const std::string& destBucket,
                                           const std::string& destObject, const std::string& uploadID, int partID,
                                           int64_t, int64_t, ObjectInfo& srcInfo, const ObjectOptions&,
                                           const ObjectOptions& dstOpts) {
    if (Error err = checkObjectArgs(ctx, srcBucket, srcObject, *this)) return toObjectErr(err);
    if (!srcInfo.PutObjReader) return errInvalidArguments;
    auto pi = PutObjectPart(ctx, destBucket, destObject, uploadID, partID, *srcInfo.PutObjReader, dstOpts);
    if (!pi.ok()) return toObjectErr(pi.err(), destBucket, destObject);
    return pi;
}

// Settles on one file per part number, cuts the page out of the ordered result, and only then
// stats the page's files for their times. The upload's own metadata is read last and returned with
// the page.
Result<ListPartsInfo> FSObjects::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& uploadID,
                                                 int partNumberMarker, int maxParts, const ObjectOptions&) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return toObjectErr(err);
    if (Error err = checkFSObjectName(bucket, object)) return err;
    ListPartsInfo result;
    result.Bucket = bucket;
    result.Object = object;
    result.UploadID = uploadID;
    result.MaxParts = maxParts;
    result.PartNumberMarker = partNumberMarker;
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    if (Error err = checkUpload(ctx, bucket, object, uploadID)) return err;

    const std::string dir = getUploadIDDir(bucket, object, uploadID);
    auto entries = readDir(dir);
    if (!entries.ok()) {
        logger::LogIf(ctx, entries.err());
        return toObjectErr(entries.err(), bucket);
    }
    // One ETag per part number: of two files, the later written.
    std::map<int, std::string> chosen;
    for (const auto& e : *entries) {
        if (e == metaJSONFile) continue;
        auto d = decodePartFile(e);
        if (!d.ok()) continue;
        auto it = chosen.find(d->PartNumber);
        if (it == chosen.end()) {
            chosen.emplace(d->PartNumber, d->ETag);
            continue;
        }
        auto a = fsStatFile(ctx, pathJoin(dir, getPartFile(*entries, d->PartNumber, it->second)));
        if (!a.ok()) return toObjectErr(a.err());
        auto b = fsStatFile(ctx, pathJoin(dir, getPartFile(*entries, d->PartNumber, d->ETag)));
        if (!b.ok()) return toObjectErr(b.err());
        // On equal times the file met first in the directory listing is kept. Times have to be
        // compared since the names hold nothing about which upload of the part came later.
        if (b->ModTime > a->ModTime) it->second = d->ETag;
    }
    std::vector<PartInfo> parts;  // ordered by number: the map is
    for (const auto& [num, etag] : chosen) {
        const std::string name = getPartFile(*entries, num, etag);
        int64_t actual = 0;
        if (name.empty() || !partFileActualSize(name, actual)) return InvalidPart(0, "", "");
        parts.push_back(PartInfo{num, {}, etag, 0, actual});
    }
    size_t start = 0;
    // With parts 1, 2 and 5, marker 2 starts the page at part 5. A marker that matches no part
    // leaves `start` at the end and gives an empty page that is not truncated.
    if (partNumberMarker != 0) {
        start = parts.size();
        for (size_t i = 0; i < parts.size(); i++) {
            if (parts[i].PartNumber == partNumberMarker) {
                start = i + 1;
                break;
            }
        }
    }
    size_t i = start;
    for (; i < parts.size() && int(result.Parts.size()) < maxParts; i++) result.Parts.push_back(parts[i]);
    // With parts 1, 2 and 5 and a maximum of 2, the page holds 1 and 2, is truncated, and names 2
    // as the marker for the next call. The marker is set only if the page has a part to take it
    // from.
    if (i < parts.size()) {
        result.IsTruncated = true;
        if (!result.Parts.empty()) result.NextPartNumberMarker = result.Parts.back().PartNumber;
    }
    for (auto& p : result.Parts) {
        auto fi = fsStatFile(ctx, pathJoin(dir, partFileName(p.PartNumber, p.ETag, p.ActualSize)));
        if (!fi.ok()) return toObjectErr(fi.err());
        p.LastModified = fi->ModTime;
        p.Size = p.ActualSize;
    }
    auto meta = readUploadMeta(ctx, pathJoin(dir, metaJSONFile));
    if (!meta.ok()) {
        logger::LogIf(ctx, meta.err());
        return meta.err();
    }
    result.UserDefined = std::move(meta->Meta);
    return result;
}

// Walks every upload directory of the backend, as hashed names cannot be narrowed down by bucket
// or prefix, and lets listedUploadObject decide from each record whether it belongs. The matches
// are sorted before paging. Uploads that vanish or cannot be read during the walk are left out and
// do not fail the listing.
Result<ListMultipartsInfo> FSObjects::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                           const std::string& object, const std::string& keyMarker,
                                                           const std::string& uploadIDMarker,
                                                           const std::string& delimiter, int maxUploads) {
    if (Error err = checkListMultipartArgs(ctx, bucket, object, keyMarker, uploadIDMarker, delimiter, *this)) {
        return toObjectErr(err);
    }
    if (Error err = checkFSObjectName(bucket, object)) return err;
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    // Every upload of the bucket under the prefix: by the name its record
    // keeps, and for a record without one (written before records named
    // their upload), by the key `object` itself.
    const std::string root = pathJoin(fsPath, systemMultipartVolume);
    const std::string exactSHADir = object.empty() ? "" : getSHA256Hash(pathJoin(bucket, object));
    std::vector<MultipartInfo> uploads;
    auto shaDirs = readDir(root);
    if (!shaDirs.ok() && shaDirs.err() != errFileNotFound) {
        logger::LogIf(ctx, shaDirs.err());
        return toObjectErr(shaDirs.err());
    }
    for (const std::string& entry : shaDirs.ok() ? *shaDirs : std::vector<std::string>{}) {
        // A directory entry may carry a trailing slash, which has to go before the name is
        // compared with the bare hash in exactSHADir.
        const std::string sha(TrimSuffix(entry, "/"));
        auto ids = readDir(pathJoin(root, sha));
        if (!ids.ok()) continue;  // gone since the listing above
        for (const std::string& idEntry : *ids) {
            const std::string uploadID(TrimSuffix(idEntry, "/"));
            const std::string metaFile = pathJoin(root, sha, uploadID, metaJSONFile);
            // The record's modification time is reported as the start of the upload:
            // newMultipartUpload writes the file, and receiving parts does not touch it.
            auto st = fsStatFile(ctx, metaFile);
            if (!st.ok()) continue;
            auto m = readUploadMeta(ctx, metaFile);
            if (!m.ok()) continue;
            std::string name = listedUploadObject(m->Meta, bucket, object, sha == exactSHADir);
            if (name.empty()) continue;
            uploads.push_back(MultipartInfo{std::move(name), uploadID, st->ModTime, ""});
        }
    }
    // Oldest first; a maximum of 0 lists every upload.
    std::sort(uploads.begin(), uploads.end(), [](const MultipartInfo& a, const MultipartInfo& b) {
        return a.Object != b.Object ? a.Object < b.Object : a.Initiated < b.Initiated;
    });
    ListMultipartsInfo page = pageMultipartUploads(std::move(uploads), object, keyMarker, uploadIDMarker, delimiter,
                                                   maxUploads == 0 ? std::numeric_limits<int>::max() : maxUploads);
    // Puts back the maximum the caller asked for, since a 0 was replaced by the largest int for
    // the paging.
    page.MaxUploads = maxUploads;
    return page;
}

Error FSObjects::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
    if (Error err = checkFSObjectName(bucket, object)) return err;
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    // Before the upload check: stray append state of an unknown id goes too.
    dropAppendState(ctx, uploadID);
    if (Error err = checkUpload(ctx, bucket, object, uploadID)) return err;
    ignoreError(fsRemoveAll(ctx, getUploadIDDir(bucket, object, uploadID)), "logged by the helper");
    ignoreError(fsRemoveDir(ctx, getMultipartSHADir(bucket, object)), "other uploads may remain");
    // An append task may have created new state between the first sweep and the removal of the
    // directory. With fs.json now gone, this second sweep clears it.
    dropAppendState(ctx, uploadID);
    return {};
}

// Resolves the listed parts to files, builds the data file from the append file or by
// concatenation, and then, under the object's lock, moves the data into place and writes the
// record. The upload directory is removed only after both succeeded, so an earlier failure leaves
// the upload's parts in place.
Result<ObjectInfo> FSObjects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      const CompletedParts& uploadedParts, const ObjectOptions&) {
    if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return toObjectErr(err);
    if (Error err = checkFSObjectName(bucket, object)) return err;
    const auto slash = object.rfind('/');
    // For "a/b/c" the parent tested is "a/b"; a key without a slash is tested with ".". An object
    // cannot be placed below a path that is itself an object.
    if (parentDirIsObject(ctx, bucket, slash == std::string::npos ? "." : object.substr(0, slash))) {
        return toObjectErr(errParentIsFile, bucket, object);
    }
    if (auto st = statBucketDir(ctx, bucket); !st.ok()) return toObjectErr(st.err(), bucket);
    if (Error err = checkUpload(ctx, bucket, object, uploadID)) return err;

    const std::string s3MD5 = getCompleteMultipartMD5(uploadedParts);
    const std::string dir = getUploadIDDir(bucket, object, uploadID);
    auto entries = readDir(dir);
    if (!entries.ok()) {
        logger::LogIf(ctx, entries.err());
        return entries.err();
    }
    CompletedParts parts = uploadedParts;
    // Part file names hold the bare ETag, so quotes sent by the client would keep getPartFile and
    // the comparison with the appended parts from matching.
    for (auto& p : parts) p.ETag = trimETagQuotes(p.ETag);

    fsMetaV1 record;
    std::vector<std::string> partFiles;
    int64_t objectActualSize = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        const CompletePart& p = parts[i];
        // Looking up by number and ETag together picks the very file the client means when a part
        // was sent more than once. An unknown pair ends the completion with InvalidPart before any
        // data is moved.
        const std::string name = getPartFile(*entries, p.PartNumber, p.ETag);
        int64_t actual = 0;
        if (name.empty() || !partFileActualSize(name, actual)) return InvalidPart(p.PartNumber, "", p.ETag);
        auto fi = fsStatFile(ctx, pathJoin(dir, name));
        if (!fi.ok()) {
            if (fi.err() == errFileNotFound || fi.err() == errFileAccessDenied) return InvalidPart(0, "", "");
            return fi.err();
        }
        record.Parts.push_back(ObjectPartInfo{p.PartNumber, "part." + std::to_string(p.PartNumber), p.ETag,
                                              fi->Size, actual});
        objectActualSize += actual;
        // Sizes of 5 MiB, 5 MiB and 1 KiB pass, as the last part may be small; 1 KiB followed by 5
        // MiB fails on the first part. A single part of any size passes.
        if (i + 1 < parts.size() && actual < fsMinPartSize) return PartTooSmall(actual, p.PartNumber, p.ETag);
        partFiles.push_back(pathJoin(dir, name));
    }

    // Every contiguous part appended, then the append state taken out of the
    // map whatever happens next.
    backgroundAppend(ctx, bucket, object, uploadID);
    std::shared_ptr<fsAppendFile> appended;
    {
        std::lock_guard<std::mutex> l(appendFileMapMu);
        if (auto it = appendFileMap.find(uploadID); it != appendFileMap.end()) {
            appended = std::move(it->second);
            appendFileMap.erase(it);
        }
    }
    // Declared at function level so that the append state stays locked until the end. The
    // removeData guard comes later and thus runs first, still under this lock, so a waiting append
    // task cannot touch the file while it is copied, renamed or removed.
    std::unique_lock<std::mutex> appendLock;
    bool useAppended = false;
    if (appended) {
        appendLock = std::unique_lock<std::mutex>(appended->Mutex);
        // The append file serves only if it holds exactly the listed parts in the listed order. If
        // the client lists 1 and 3 while 1, 2 and 3 were appended, the counts differ and the files
        // are concatenated. A task that took the Mutex just before and found the state orphaned
        // has emptied `parts`, which leads to the same fallback.
        useAppended = appended->parts.size() == parts.size();
        for (size_t i = 0; useAppended && i < parts.size(); i++) {
            useAppended = appended->parts[i].PartNumber == parts[i].PartNumber &&
                          appended->parts[i].ETag == parts[i].ETag;
        }
        // The file's length is compared with the recorded sum as a last test, so a missing or
        // altered file also falls back to concatenation.
        if (useAppended) {
            auto st = osFS().Stat(appended->filePath);
            useAppended = st.ok() && st->Size == appended->size;
        }
    }

    // The data file, removed on every way out unless it became the object.
    const std::string dataFile =
        useAppended ? appended->filePath : pathJoin(fsPath, systemTmpVolume, fsUUID, uploadID + "." + mustGetUUID());
    bool placed = false;
    auto removeData = makeScopeGuard([&] {
        if (!placed) ignoreError(fsRemoveFile(ctx, dataFile), "logged by the helper");
    });
    if (appended && !useAppended) ignoreError(fsRemoveFile(ctx, appended->filePath), "removed at shutdown otherwise");
    for (size_t i = 0; !useAppended && i < partFiles.size(); i++) {
        if (Error err = ioutil::AppendFile(dataFile, partFiles[i])) {
            logger::LogIf(ctx, err);
            return toObjectErr(err);
        }
    }
    if (partFiles.empty()) {
        // No part listed: the object is empty, but its file must exist.
        if (auto f = lockedOpenFile(dataFile, O_WRONLY | O_CREAT, 0644, LockMode::blocking); f.ok()) {
            ignoreError((*f)->Close(), "an empty file");
        } else {
            return toObjectErr(f.err());
        }
    }

    // Taken only after the concatenation, so other users of the object wait for the rename and the
    // record and not for the copying of the parts. The guards run in reverse order: the metadata
    // file is closed before this lock is released.
    auto lk = nsMutex->NewNSLock(ctx, bucket, object);
    if (Error err = lk->GetLock(objectLockTimeout)) return err;
    auto unlock = makeScopeGuard([&] { lk->Unlock(); });

    const std::string fsMetaPath = metaPath(bucket, object);
    auto opened = rwPool.Create(fsMetaPath);
    if (!opened.ok()) {
        logger::LogIf(ctx, opened.err());
        return toObjectErr(opened.err(), bucket, object);
    }
    std::unique_ptr<LockedFile> wlk = std::move(*opened);
    auto closeMeta = makeScopeGuard([&] { ignoreError(wlk->Close(), "the lock goes with the file either way"); });

    auto upload = readUploadMeta(ctx, pathJoin(dir, metaJSONFile));
    if (!upload.ok()) {
        logger::LogIf(ctx, upload.err());
        return toObjectErr(upload.err(), bucket, object);
    }
    record.Version = upload->Version;
    record.Meta = std::move(upload->Meta);
    // The name entry serves only the listing of uploads and must not show up in the object's
    // metadata. The ETag and actual size set next replace any values the upload's metadata had
    // under those keys.
    record.Meta.erase(std::string(uploadNameKey));
    record.Meta["etag"] = s3MD5;
    record.Meta[std::string(actualSizeKey)] = std::to_string(objectActualSize);

    const std::string objPath = dataPath(bucket, object);
    // Tested while the object's lock is held, so another completion cannot place the object
    // between the test and the rename. On refusal removeData deletes the data file built above,
    // and the existing object is untouched.
    if (wormEnabled.load() && fsStatFile(ctx, objPath).ok()) return ObjectAlreadyExists(bucket, object);

    // The data moves first: a failed rename leaves the old object and its
    // untouched record; a record written first would describe the old data.
    if (Error err = fsRenameFile(ctx, dataFile, objPath, renameSys_)) {
        logger::LogIf(ctx, err);
        return toObjectErr(err, bucket, object);
    }
    // Has to follow the rename directly: from here on the data belongs to the object, and a later
    // failure to write the record must not make the guard act.
    placed = true;
    if (auto n = record.WriteTo(*wlk); !n.ok()) {
        logger::LogIf(ctx, n.err());
        // The old record no longer describes the data in place.
        ignoreError(fsDeleteFile(ctx, pathJoin(fsPath, systemMetaBucket, bucketConfigPrefix), fsMetaPath),
                    "the object then reads with default metadata");
        return toObjectErr(n.err(), bucket, object);
    }
    ignoreError(fsRemoveAll(ctx, dir), "logged by the helper");
    ignoreError(fsRemoveDir(ctx, getMultipartSHADir(bucket, object)), "other uploads may remain");
    // An append task that made new state after ours was taken (and before
    // it could see the upload gone) leaves it here.
    dropAppendState(ctx, uploadID);

    // The size and time reported are those of the file now in place. ToObjectInfo may change the
    // record's Meta, but the record was already written, so fs.json keeps what WriteTo stored.
    auto fi = fsStatFile(ctx, objPath);
    if (!fi.ok()) return toObjectErr(fi.err(), bucket, object);
    return record.ToObjectInfo(bucket, object, &*fi);
}

}  // namespace vorex
