/*
 * Brings format.json to the current FS version at start-up and hands it back under a shared lock.
 * An empty deployment identifier is filled in first; then a loop reads the file under a shared
 * lock, gives that lock up for an exclusive try when the file has to be created or migrated, and
 * starts over, so that what it accepts is what it has just read. Because no lock is held between
 * looking and changing, the writing steps check the file's state again once they hold the
 * exclusive lock.
 */
#include "cmd/fs/fs_format.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_detail.h"
#include "base/scope_guard.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/fs/fs_helpers.h"
#include "cmd/logger/console.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"

namespace vorex {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The document of an open format.json; a read or parse failure is an error.
Result<json> loadFormat(LockedFile& f) {
    // The document stays generic instead of becoming a formatFSV1, so that a rewrite can carry
    // over members of "fs" that the record has no field for.
    auto data = readWhole(f);
    if (!data.ok()) return data.err();
    json j = ParseJSON(*data);
    if (j.is_discarded()) return Error::New("format.json: not a JSON document");
    if (!j.is_object()) return Error::New("format.json: not a JSON object");
    return j;
}

// A text member; missing or null reads as "".
Result<std::string> textMember(const json& j, const char* key) {
    // A number is not converted: {"version": 1} is an error, while {"version": null} gives "".
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Error::New(std::string("format.json: \"") + key + "\" is not a text");
    return it->get<std::string>();
}

Error formatTypeMismatch(const std::string& found) {
    return Error::New("format.json file: expected format-type: " + std::string(formatBackendFS) +
                      ", found: " + found);
}

// Writes the document with "fs" as it came (a rewrite keeps what it held).
Error saveFormat(LockedFile& f, const std::string& version, const std::string& format, const std::string& id,
                 const json& fs) {
    // The ordered type writes members as they are inserted; plain json would sort them and put
    // "format" first. Top-level members other than these four are not carried over.
    ojson j = ojson::object();
    j["version"] = version;
    j["format"] = format;
    j["id"] = id;
    // The two JSON types keep their objects differently, so "fs" crosses over as text. A null
    // comes out as "fs": null.
    j["fs"] = ojson::parse(fs.dump());
    return rewriteWhole(f, io::AsBytes(DumpJSON(j)));
}

}  // namespace

std::string encodeFormatFSV1(const formatFSV1& f) {
    ojson j = ojson::object();
    j["version"] = f.Version;
    j["format"] = f.Format;
    j["id"] = f.ID;
    j["fs"] = ojson::object({{"version", f.FS.Version}});
    return DumpJSON(j);
}

Result<formatFSV1> decodeFormatFSV1(std::span<const uint8_t> data) {
    json j = ParseJSON(data);
    if (j.is_discarded()) return Error::New("format.json: not a JSON document");
    if (!j.is_object()) return Error::New("format.json: not a JSON object");
    formatFSV1 f;
    auto v = textMember(j, "version");
    if (!v.ok()) return v.err();
    auto fm = textMember(j, "format");
    if (!fm.ok()) return fm.err();
    auto id = textMember(j, "id");
    if (!id.ok()) return id.err();
    f.Version = *v;
    f.Format = *fm;
    f.ID = *id;
    // Without "fs", or with a null one, the FS version stays "", which formatFSMigrate later
    // refuses because it is neither "1" nor "2".
    if (auto it = j.find("fs"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return Error::New("format.json: \"fs\" is not an object");
        auto fv = textMember(*it, "version");
        if (!fv.ok()) return fv.err();
        f.FS.Version = *fv;
    }
    return f;
}

// Starts at FS version "1" on purpose of the flow in initFormatFS: its next pass finds "1" and
// runs the migration, which also makes the multipart directory of a new root.
formatFSV1 newFormatFSV1() {
    formatFSV1 f;
    f.Version = std::string(formatMetaVersionV1);
    f.Format = std::string(formatBackendFS);
    f.ID = mustGetUUID();
    f.FS.Version = std::string(formatFSVersionV1);
    return f;
}

Result<std::string> formatMetaGetFormatBackendFS(LockedFile& f) {
    auto j = loadFormat(f);
    if (!j.ok()) return j.err();
    auto version = textMember(*j, "version");
    if (!version.ok()) return version.err();
    // A document without "version" fails here too, with nothing after "got: ". The format text
    // itself is returned unjudged; callers compare it with formatBackendFS.
    if (*version != formatMetaVersionV1) {
        return Error::New("format.Version expected: " + std::string(formatMetaVersionV1) + ", got: " + *version);
    }
    return textMember(*j, "format");
}

Result<std::string> formatFSGetVersion(LockedFile& f) {
    auto data = readWhole(f);
    if (!data.ok()) return data.err();
    // Decodes the whole record, so a wrong type in another member, such as a numeric "id", is an
    // error here as well.
    auto rec = decodeFormatFSV1(*data);
    if (!rec.ok()) return rec.err();
    return rec->FS.Version;
}

Result<std::string> formatFSGetDeploymentID(LockedFile& f) {
    auto j = loadFormat(f);
    if (!j.ok()) return j.err();
    return textMember(*j, "id");
}

Error createFormatFS(const Context& /*ctx*/, const std::string& fsFormatPath) {
    auto f = lockedOpenFile(fsFormatPath, O_RDWR | O_CREAT, 0600, LockMode::nonBlocking);
    if (!f.ok()) return f.err();
    std::unique_ptr<LockedFile> lk = std::move(*f);
    Error err;
    if (auto st = lk->Stat(); !st.ok()) {
        // The size is judged under the exclusive lock, since another process may have filled the
        // file between the caller's look and this open.
        err = st.err();
    } else if (st->Size == 0) {
        err = rewriteWhole(*lk, io::AsBytes(encodeFormatFSV1(newFormatFSV1())));
    }
    // A file that is not empty was written by another process meanwhile.
    Error closeErr = lk->Close();
    // The write's failure comes first; a failed close is reported when the write went well.
    return err ? err : closeErr;
}

Error formatFSMigrate(const Context& ctx, LockedFile& wlk, const std::string& fsPath) {
    auto version = formatFSGetVersion(wlk);
    if (!version.ok()) return version.err();
    if (*version == formatFSVersionV1) {
        if (Error err = formatFSMigrateV1ToV2(ctx, wlk, fsPath)) return err;
    }
    // Read again from the file, so the check below covers both what the migration wrote and a
    // version it did not handle: "3" skips the migration and ends as too recent.
    version = formatFSGetVersion(wlk);
    if (!version.ok()) return version.err();
    if (*version != formatFSVersionV2) {
        return uiErrBackendTooRecent(Error::New("format.json file: expected FS version: " +
                                                std::string(formatFSVersionV2) +
                                                ", found FS version: " + *version));
    }
    return {};
}

Error formatFSMigrateV1ToV2(const Context& ctx, LockedFile& wlk, const std::string& fsPath) {
    auto version = formatFSGetVersion(wlk);
    if (!version.ok()) return version.err();
    if (*version != formatFSVersionV1) {
        return Error::New("format.json version expected " + std::string(formatFSVersionV1) + ", found " +
                          *version);
    }
    // The uploads go before the version changes: a stop in between leaves "1" in the file, and the
    // next start migrates again. With the order reversed, a file saying "2" could stand beside old
    // uploads.
    const std::string multipart = pathJoin(fsPath, systemMultipartVolume);
    if (Error err = fsRemoveAll(ctx, multipart)) return err;
    if (Error err = mkdirAll(multipart, 0755)) return err;
    auto data = readWhole(wlk);
    if (!data.ok()) return data.err();
    auto rec = decodeFormatFSV1(*data);
    if (!rec.ok()) return rec.err();
    rec->FS.Version = std::string(formatFSVersionV2);
    return rewriteWhole(wlk, io::AsBytes(encodeFormatFSV1(*rec)));
}

// Works in two steps: a look under a shared lock, which ends the call when the file is missing,
// empty or already has an identifier, and then exclusive tries until one succeeds or fails for a
// reason other than the lock.
Error formatFSFixDeploymentID(const std::string& fsFormatPath, RetryTimerOptions retry) {
    {
        auto opened = RLockedOpenFile(fsFormatPath);
        if (!opened.ok()) {
            if (errIs(opened.err(), kErrNotExist)) return {};  // nothing to fix
            return opened.err();
        }
        std::shared_ptr<RLockedFile> rlk = *opened;
        auto closeShared = [&] { ignoreError(rlk->Close(), "a read-only handle"); };
        auto st = rlk->File().Stat();
        if (!st.ok()) {
            closeShared();
            return st.err();
        }
        if (st->Size == 0) {
            closeShared();
            return {};  // initFormatFS creates it
        }
        auto format = formatMetaGetFormatBackendFS(rlk->File());
        if (!format.ok()) {
            closeShared();
            return format.err();
        }
        if (*format != formatBackendFS) {
            closeShared();
            return formatTypeMismatch(*format);
        }
        auto j = loadFormat(rlk->File());
        // The parsed document is a copy, so the file can go now. It must be closed before the loop
        // below: this shared lock would make the exclusive try fail even within the same process.
        closeShared();
        if (!j.ok()) return j.err();
        auto id = textMember(*j, "id");
        if (!id.ok()) return id.err();
        if (!id->empty()) return {};
    }

    Clock& clock = *retry.clock;
    // Rounds to the nearest second: 12.6 s becomes 13.1 and is cut to 13, 12.4 s becomes 12.9 and
    // is cut to 12. The elapsed time printed is thus in whole seconds.
    auto nowSeconds = [&] { return clock.Now().Add(std::chrono::milliseconds(500)).Truncate(std::chrono::seconds(1)); };
    const Time start = nowSeconds();
    auto done = std::make_shared<Signal>();
    auto ticks = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), 1.0, done, retry);
    // The timer's task may wait on the caller's clock: it has ended when
    // this returns, on every way out.
    auto stop = makeScopeGuard([&] { stopRetryTimer(*done, *ticks); });
    for (;;) {
        // Each attempt waits for a tick, the first one included.
        auto tick = ticks->Recv();
        if (!tick) {
            return Error::New("format.json: the retry timer ended");
        }
        auto f = lockedOpenFile(fsFormatPath, O_RDWR, 0, LockMode::nonBlocking);
        if (!f.ok()) {
            // A held lock is the one failure worth another try; others, such as the file having
            // vanished, end the call.
            if (f.err() == errFileAlreadyLocked) {
                const Duration elapsed = nowSeconds().Sub(start);
                logger::Info("Another vorex process(es) might be holding a lock to the file %s. Please kill "
                             "that vorex process(es) (elapsed %s)\n",
                             fsFormatPath, DurationString(elapsed));
                continue;
            }
            return f.err();
        }
        std::unique_ptr<LockedFile> wlk = std::move(*f);
        // Everything written back comes from this reading, because the file may have changed since
        // the shared lock was released.
        auto j = loadFormat(*wlk);
        if (!j.ok()) {
            ignoreError(wlk->Close(), "the read failure is what the caller hears of");
            return j.err();
        }
        auto version = textMember(*j, "version");
        auto format = textMember(*j, "format");
        auto id = textMember(*j, "id");
        if (!version.ok() || !format.ok() || !id.ok()) {
            ignoreError(wlk->Close(), "the decoding failure is what the caller hears of");
            // With several bad members the first in the order version, format, id is reported.
            return !version.ok() ? version.err() : !format.ok() ? format.err() : id.err();
        }
        if (!id->empty()) {
            // Another process fixed it meanwhile.
            return wlk->Close();
        }
        // A document without "fs" is saved with a null one, which decodeFormatFSV1 treats like a
        // missing member.
        json fs = j->contains("fs") ? (*j)["fs"] : json(nullptr);
        Error err = saveFormat(*wlk, *version, *format, mustGetUUID(), fs);
        Error closeErr = wlk->Close();
        return err ? err : closeErr;
    }
}

Result<std::shared_ptr<RLockedFile>> initFormatFS(const Context& ctx, const std::string& fsPath, Clock& clock,
                                                  Duration retryPause) {
    const std::string fsFormatPath = pathJoin(fsPath, systemMetaBucket, formatJSONFileName);
    // Done before the loop, as the shared lock taken there is kept and would refuse an exclusive
    // open. `clock` and `retryPause` are not passed on; they pace the loop alone.
    if (Error err = formatFSFixDeploymentID(fsFormatPath)) return err;

    // A new root takes three passes when no other process interferes: the first creates the file
    // with FS version "1", the second migrates it to "2", the third returns the handle.
    for (;;) {
        std::shared_ptr<RLockedFile> rlk;
        bool isEmpty = false;
        // Blocks while another process holds the exclusive lock, so a half-finished rewrite is not
        // read.
        auto opened = RLockedOpenFile(fsFormatPath);
        if (opened.ok()) {
            rlk = *opened;
            auto st = rlk->File().Stat();
            if (!st.ok()) {
                ignoreError(rlk->Close(), "the stat failure is what the caller hears of");
                return st.err();
            }
            isEmpty = st->Size == 0;
        }
        auto closeShared = [&] {
            if (rlk) ignoreError(rlk->Close(), "a read-only handle");
        };
        // An empty file counts as missing: it may have been created by a process that has not
        // written it yet. The shared handle is closed first, or createFormatFS would be refused by
        // this call's own lock on every pass.
        if ((!opened.ok() && errIs(opened.err(), kErrNotExist)) || isEmpty) {
            closeShared();
            Error err = createFormatFS(ctx, fsFormatPath);
            if (err == errFileAlreadyLocked) {
                clock.Sleep(retryPause);
                continue;
            }
            if (err) return err;
            continue;
        }
        if (!opened.ok()) return opened.err();

        // The format type is checked ahead of the FS version, so a root of another backend is
        // reported as a type mismatch and is never migrated.
        auto format = formatMetaGetFormatBackendFS(rlk->File());
        if (!format.ok()) {
            closeShared();
            return format.err();
        }
        if (*format != formatBackendFS) {
            closeShared();
            return formatTypeMismatch(*format);
        }
        auto version = formatFSGetVersion(rlk->File());
        if (!version.ok()) {
            closeShared();
            return version.err();
        }
        if (*version == formatFSVersionV2) {
            auto id = formatFSGetDeploymentID(rlk->File());
            if (!id.ok()) {
                closeShared();
                return id.err();
            }
            // Published once the file has passed all checks. The handle is returned unclosed, and
            // its one reference passes to the caller.
            clusterDeploymentID.Store(*id);
            return rlk;
        }

        // Reached for FS versions other than "2", unknown ones included, which formatFSMigrate
        // turns into an error. If another process migrates the file between this close and the
        // exclusive open, formatFSMigrate finds "2" and changes nothing.
        closeShared();
        auto w = lockedOpenFile(fsFormatPath, O_RDWR, 0, LockMode::nonBlocking);
        if (!w.ok()) {
            if (w.err() == errFileAlreadyLocked) {
                clock.Sleep(retryPause);
                continue;
            }
            return w.err();
        }
        std::unique_ptr<LockedFile> wlk = std::move(*w);
        Error err = formatFSMigrate(ctx, *wlk, fsPath);
        ignoreError(wlk->Close(), "the migration's outcome is what counts; the loop reads the file again");
        if (err) return err;
    }
}

}  // namespace vorex
