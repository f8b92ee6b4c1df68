/*
 * Gives each cache drive a small JSON record holding its own UUID and the ordered UUIDs of all
 * drives, and checks at load that the records still fit the configured drives.
 * loadAndValidateCacheFormat drives the whole: it writes new records when no drive has one,
 * otherwise reads those present, and validates the result either way. Position ties everything
 * together: entry i of a format list belongs to drive i of the configured list, and its UUID must
 * stand at position i of the recorded one. A drive without a usable record keeps an empty entry,
 * so the positions after it do not shift.
 */
#include "cmd/cache/cache_format.h"

#include <fcntl.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/fs_syscalls.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

using json = nlohmann::ordered_json;

// A format file is a few hundred bytes per drive; anything far larger is not one.
constexpr int64_t maxCacheFormatSize = 1 << 20;

// An absent or null member reads as empty text, so the decoder accepts it and leaves the judgement
// to checkFormatCacheValues. Only a value of another type is an error here.
Result<std::string> textMember(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Error::New(fmt::format("cache format: \"{}\" is not a text", key));
    return it->get<std::string>();
}

// The file-status answer "does not exist"; any other answer means a file is there.
bool notExist(const Error& err) {
    return errnoOf(err) == ENOENT;
}

}  // namespace

std::string encodeFormatCacheV1(const formatCacheV1& f) {
    json cache = json::object();
    cache["version"] = f.Cache.Version;
    cache["this"] = f.Cache.This;
    cache["disks"] = f.Cache.Disks;
    cache["distributionAlgo"] = f.Cache.DistributionAlgo;
    json j = json::object();
    j["version"] = f.Version;
    j["format"] = f.Format;
    j["id"] = f.ID;
    j["cache"] = std::move(cache);
    // Compact, on one line. The replace handler swaps invalid UTF-8 for a replacement character,
    // where the default handler would make dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<formatCacheV1> formatMetaCacheV1(std::span<const uint8_t> data) {
    const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    // Tested on the raw text, so a deeply nested document is turned down before any tree is built
    // from it.
    if (JSONTooDeep(text)) return Error::New("cache format: nested too deeply");
    json j;
    try {
        // One value from the start; the stream form does not insist on the end.
        std::istringstream in(text);
        in >> j;
    } catch (const json::exception& e) {
        return Error::New(std::string("cache format: ") + e.what());
    }
    if (!j.is_object()) return Error::New("cache format: not a JSON object");
    formatCacheV1 f;
    using textField = std::pair<const char*, std::string*>;
    for (auto [key, field] :
         std::initializer_list<textField>{{"version", &f.Version}, {"format", &f.Format}, {"id", &f.ID}}) {
        auto v = textMember(j, key);
        if (!v.ok()) return v.err();
        *field = std::move(*v);
    }
    auto it = j.find("cache");
    // A record without a "cache" member still decodes, with its Cache part left empty; the version
    // and drive-count checks look at it later.
    if (it == j.end() || it->is_null()) return f;
    if (!it->is_object()) return Error::New("cache format: \"cache\" is not an object");
    for (auto [key, field] :
         std::initializer_list<textField>{{"version", &f.Cache.Version},
                                          {"this", &f.Cache.This},
                                          {"distributionAlgo", &f.Cache.DistributionAlgo}}) {
        auto v = textMember(*it, key);
        if (!v.ok()) return v.err();
        *field = std::move(*v);
    }
    // The order of the entries is kept because it carries meaning: checkCacheDiskConsistency
    // compares a drive's place in this list with its place in the configuration.
    if (auto d = it->find("disks"); d != it->end() && !d->is_null()) {
        if (!d->is_array()) return Error::New("cache format: \"disks\" is not a list");
        for (const auto& e : *d) {
            if (!e.is_string()) return Error::New("cache format: a \"disks\" entry is not a text");
            f.Cache.Disks.push_back(e.get<std::string>());
        }
    }
    return f;
}

// Two passes, because each record needs the UUIDs of all drives and they are known only after the
// first. For two drives with UUIDs A and B, record 0 gets This = A, record 1 gets This = B, and
// both get Disks = [A, B].
std::vector<formatCacheV1> newFormatCacheV1(const std::vector<std::string>& drives) {
    std::vector<formatCacheV1> formats(drives.size());
    std::vector<std::string> disks;
    for (auto& f : formats) {
        f.Version = std::string(formatMetaVersionCacheV1);
        f.Format = std::string(formatCache);
        f.Cache.Version = std::string(formatCacheVersionV1);
        f.Cache.DistributionAlgo = std::string(formatCacheDistributionAlgo);
        f.Cache.This = mustGetUUID();
        disks.push_back(f.Cache.This);
    }
    for (auto& f : formats) f.Cache.Disks = disks;
    return formats;
}

std::string cacheFormatPath(const std::string& drive) {
    return pathJoin(drive, systemMetaBucket, formatJSONFileName);
}

// A single existing record is enough to answer false. So is a status error other than "does not
// exist", so a drive that cannot be examined does not lead to new records being written. An empty
// drive list answers true.
bool cacheDrivesUnformatted(const std::vector<std::string>& drives) {
    for (const auto& d : drives) {
        auto st = osFS().Stat(cacheFormatPath(d));
        if (st.ok() || !notExist(st.err())) return false;
    }
    return true;
}

Error createFormatCache(const std::string& formatPath, const formatCacheV1& f) {
    // Opened without O_TRUNC, so a record already there keeps its content until the size check
    // below has seen it.
    auto fd = osFS().Open(formatPath, O_RDWR | O_CREAT, 0600);
    if (!fd.ok()) return fd.err();
    OSFile file(osFS(), *fd, formatPath);
    auto st = file.Stat();
    if (!st.ok()) return st.err();
    if (st->Size > 0) return file.Close();  // written by an earlier start
    const std::string doc = encodeFormatCacheV1(f);
    if (Error err = file.Truncate(0)) return err;
    if (auto s = file.Seek(0, io::SeekStart); s.err) return s.err;
    if (auto w = file.Write(io::AsBytes(doc)); w.err) return w.err;
    // Synced before the start goes on: a crash must not leave an empty file
    // that a later start would take for an unformatted drive beside formatted ones.
    if (Error err = file.Sync()) return err;
    if (Error err = file.Close()) return err;
    // Syncing the file does not cover its directory entry; without this a crash could lose the new
    // file's name although its data was written.
    return syncDir(PathDir(formatPath));
}

// The first loop makes sure that every drive directory exists before the second writes anything,
// so a drive that is missing and cannot be created stops the start while no record has been
// written. Each failure is logged with its drive and ends the work at once.
Result<std::vector<formatCacheV1>> initFormatCache(const Context& ctx,
                                                   const std::vector<std::string>& drives) {
    auto formats = newFormatCacheV1(drives);
    for (const auto& d : drives) {
        auto st = osFS().Stat(d);
        Error err = st.err();
        if (err && notExist(err)) err = osFS().Mkdir(d, 0777);
        if (err) {
            logger::LogIf(logger::WithTag(ctx, "drive", d), err);
            return err;
        }
    }
    for (size_t i = 0; i < drives.size(); i++) {
        const Context dctx = logger::WithTag(ctx, "drive", drives[i]);
        Error err = osFS().Mkdir(pathJoin(drives[i], systemMetaBucket), 0777);
        // A metadata directory that is already there is fine; any other failure would leave no
        // place for the record.
        if (err && errnoOf(err) != EEXIST && errnoOf(err) != ENOTEMPTY) {
            logger::LogIf(dctx, err);
            return err;
        }
        if (Error werr = createFormatCache(cacheFormatPath(drives[i]), formats[i])) {
            logger::LogIf(dctx, werr);
            return werr;
        }
    }
    return formats;
}

// Tells two kinds of trouble apart. A file that exists but cannot be opened fails the whole load.
// One that is missing, larger than the limit, unreadable or not decodable only leaves that drive's
// entry empty, and the validation skips empty entries as long as at least one drive has a record.
Result<cacheFormats> loadFormatCache(const Context& ctx, const std::vector<std::string>& drives) {
    cacheFormats formats(drives.size());
    // Every file stays open until all are read, as one consistent look.
    std::vector<std::unique_ptr<OSFile>> open;
    for (size_t i = 0; i < drives.size(); i++) {
        const std::string path = cacheFormatPath(drives[i]);
        auto fd = osFS().Open(path, O_RDONLY, 0);
        if (!fd.ok()) {
            if (notExist(fd.err())) continue;
            logger::LogIf(ctx, fd.err());
            return fd.err();
        }
        open.push_back(std::make_unique<OSFile>(osFS(), *fd, path));
        OSFile& f = *open.back();
        auto st = f.Stat();
        if (!st.ok() || st->Size > maxCacheFormatSize) continue;
        std::vector<uint8_t> data(size_t(st->Size));
        auto r = f.ReadAt(data, 0);
        // Reaching the end of the file is not a failure: if it became shorter after the status was
        // taken, the buffer is cut to the bytes read and the decoder judges them.
        if (r.err && r.err != io::ErrEOF) continue;
        data.resize(r.n);
        auto rec = formatMetaCacheV1(data);
        if (rec.ok()) formats[i] = std::move(*rec);
    }
    for (auto& f : open) ignoreError(f->Close(), "opened for reading only");
    return formats;
}

// Returns the first match, or -1 if there is none. With a UUID listed twice the later position is
// never returned, so a drive at that position fails checkCacheDiskConsistency.
int findCacheDiskIndex(const std::string& uuid, const std::vector<std::string>& disks) {
    for (size_t i = 0; i < disks.size(); i++) {
        if (disks[i] == uuid) return int(i);
    }
    return -1;
}

Error checkFormatCacheValues(const cacheFormats& formats) {
    for (const auto& f : formats) {
        if (!f) continue;
        if (f->Version != formatMetaVersionCacheV1) {
            return Error::New(fmt::format("Unsupported version of cache format [{}] found", f->Version));
        }
        if (f->Format != formatCache)
            return Error::New(fmt::format("Unsupported cache format [{}] found", f->Format));
        if (f->Cache.Version != formatCacheVersionV1) {
            return Error::New(fmt::format("Unsupported Cache backend format found [{}]", f->Cache.Version));
        }
        // The size of formats is the number of configured drives, including those without a
        // record. Adding a third drive to a set recorded with two therefore fails here, with 2
        // expected and 3 found.
        if (f->Cache.Disks.size() != formats.size()) {
            return Error::New(fmt::format("Expected number of cache drives {} , got  {}",
                                          f->Cache.Disks.size(), formats.size()));
        }
    }
    return {};
}

// Comparing each list with the first one found is enough to show that all are equal. The
// comparison includes order, so [A, B] and [B, A] are inconsistent.
Error checkCacheDisksSliceConsistency(const cacheFormats& formats) {
    const std::vector<std::string>* first = nullptr;
    for (const auto& f : formats) {
        if (!f) continue;
        if (!first) {
            first = &f->Cache.Disks;
        } else if (f->Cache.Disks != *first) {
            return Error::New("inconsistent cache drives found");
        }
    }
    return {};
}

Error checkCacheDiskConsistency(const cacheFormats& formats) {
    for (size_t i = 0; i < formats.size(); i++) {
        const auto& f = formats[i];
        if (!f) continue;
        const int j = findCacheDiskIndex(f->Cache.This, f->Cache.Disks);
        // Handled before j is used as an index, since -1 turned into size_t would point far
        // outside the list.
        if (j == -1) {
            return Error::New(
                fmt::format("UUID on positions {}:{} do not match with , expected {}", i, j, f->Cache.This));
        }
        // Catches drives configured in another order. With Disks = [A, B] and the two drives
        // swapped, entry 0 holds This = B, which is found at position 1 and not 0.
        if (size_t(j) != i) {
            return Error::New(fmt::format("UUID on positions {}:{} do not match with , expected {} got {}", i,
                                          j, f->Cache.This, f->Cache.Disks[size_t(j)]));
        }
    }
    return {};
}

Error validateCacheFormats(const Context& ctx, const cacheFormats& formats) {
    bool any = false;
    for (const auto& f : formats) any = any || f.has_value();
    // Has to be tested first: the checks below skip empty entries and would all pass on a list
    // with nothing in it. An empty drive list also ends here.
    if (!any) return Error::New("Cache format files missing on all drives");
    // The first failure decides the result. Once the first two checks pass, the records present
    // agree on one list of the right length, so the last one compares every drive with the same
    // order.
    for (auto check : {checkFormatCacheValues, checkCacheDisksSliceConsistency, checkCacheDiskConsistency}) {
        if (Error err = check(formats)) {
            logger::LogIf(ctx, err);
            return err;
        }
    }
    return {};
}

Result<cacheFormats> loadAndValidateCacheFormat(const Context& ctx, const std::vector<std::string>& drives) {
    cacheFormats formats;
    // New records are made only when no drive has one. If just some have them, the existing
    // records are loaded and the remaining drives are left as they are.
    if (cacheDrivesUnformatted(drives)) {
        auto fresh = initFormatCache(ctx, drives);
        if (!fresh.ok()) return fresh.err();
        for (auto& f : *fresh) formats.emplace_back(std::move(f));
    } else {
        auto loaded = loadFormatCache(ctx, drives);
        if (!loaded.ok()) return loaded.err();
        formats = std::move(*loaded);
    }
    if (Error err = validateCacheFormats(ctx, formats)) return err;
    return formats;
}

}  // namespace vorex
