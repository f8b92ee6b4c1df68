// The start-up wait for a formatted quorum of drives, its tries, the
// preparation of the local drives and the endpoint error logger.
#include "cmd/sets/startup_wait.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/erasure/xl_set_aside.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/storage/posix.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "console/format.h"
#include "pkg/sync/errgroup/errgroup.h"

namespace vorex {

namespace {

constexpr std::string_view systemTmpOldVolume = ".vorex.sys/tmp-old";

Time roundToSecond(Time t) { return t.Add(std::chrono::milliseconds(500)).Truncate(std::chrono::seconds(1)); }

std::string endpointsText(const EndpointList& endpoints) {
    std::vector<std::string> texts;
    for (const auto& e : endpoints) texts.push_back(e.String());
    return listText(texts);
}

// True when `p` exists; false when it does not; the lookup's error otherwise.
Result<bool> pathExists(const std::string& p, FSSyscalls& sys) {
    auto st = sys.Stat(p);
    if (st.ok()) return true;
    if (errIs(st.err(), kErrNotExist)) return false;
    return st.err();
}

}  // namespace

// ---- one try ------------------------------------------------------------------

Error validateXLFormats(const formatXLV3& reference, const formatXLList& formats, const EndpointList& endpoints,
                        int setCount, int drivesPerSet) {
    for (size_t i = 0; i < formats.size(); i++) {
        if (!formats[i]) continue;
        if (Error err = formatXLV3Check(reference, *formats[i])) {
            return Error::New(console::Sprintf("%s format error: %s",
                                               {endpoints.GetString(static_cast<int64_t>(i)), err.Message()}));
        }
    }
    const int sets = static_cast<int>(reference.XL.Sets.size());
    if (sets != setCount) {
        return Error::New(console::Sprintf(
            "Current backend format is inconsistent with input args (%s), Expected set count %d, got %d",
            {endpointsText(endpoints), sets, setCount}));
    }
    const int perSet = reference.XL.Sets.empty() ? 0 : static_cast<int>(reference.XL.Sets.front().size());
    if (perSet != drivesPerSet) {
        return Error::New(console::Sprintf(
            "Current backend format is inconsistent with input args (%s), Expected drive count per set %d, got %d",
            {endpointsText(endpoints), perSet, drivesPerSet}));
    }
    return {};
}

Result<formatXLV3> connectLoadInitFormats(int retryCount, bool isFirstServer, const EndpointList& endpoints,
                                          int setCount, int drivesPerSet, const StorageAPIFactory& newStorage) {
    auto opened = initStorageDisks(endpoints, newStorage);
    if (!opened.ok()) return opened.err();
    const StorageDisks& disks = *opened;
    // The sets open handles of their own later.
    auto closeDisks = makeScopeGuard([&] { closeStorageDisks(disks); });

    auto loaded = loadFormatXLAll(disks);
    const auto& formats = loaded.formats;
    const auto& errs = loaded.errs;
    for (size_t i = 0; i < errs.size(); i++) {
        if (errs[i] && IsErr(errs[i], fatalFormatErrors)) {
            return Error::New(
                console::Sprintf("Disk %s: %s", {endpoints.GetString(static_cast<int64_t>(i)), errs[i].Message()}));
        }
    }

    // Local drives never have a last error; remote ones keep their last
    // network failure.
    if (retryCount >= 5) {
        for (const auto& disk : disks) {
            if (!disk) continue;
            if (Error last = disk->LastError()) {
                logger::Info("Unable to connect to %s: %v\n", disk->String(), last.Message());
            }
        }
    }

    if (Error err = checkFormatXLValues(formats)) return err;

    const int n = static_cast<int>(endpoints.size());
    const int unformatted = countErrs(errs, errUnformattedDisk);
    const int quorum = n / 2 + 1;

    if (unformatted == n && isFirstServer) {
        auto fresh = initFormatXL(Context(), disks, setCount, drivesPerSet);
        if (!fresh.ok()) return fresh.err();
        clusterDeploymentID.Store(fresh->ID);
        // The loads above still say "unformatted": this try ends waiting, and
        // the next one loads the new formats.
    }
    if (unformatted >= quorum) return isFirstServer ? errFirstDiskWait : errNotFirstDisk;

    if (Error err = fixFormatXLV3(disks, endpoints, formats)) return err;
    // A remote drive still waits for its own server's repair.
    if (formatXLV3ThisEmpty(formats)) return errXLV3ThisEmpty;

    auto reference = getFormatXLInQuorum(formats);
    if (!reference.ok()) return reference.err();
    if (Error err = validateXLFormats(*reference, formats, endpoints, setCount, drivesPerSet)) return err;

    auto id = formatXLGetDeploymentID(*reference, formats);
    if (!id.ok()) return id.err();
    reference->ID = *id;
    if (reference->ID.empty()) {
        if (Error err = formatXLFixDeploymentID(Context(), endpoints, disks, *reference)) return err;
    }
    clusterDeploymentID.Store(reference->ID);
    if (Error err = formatXLFixLocalDeploymentID(Context(), endpoints, disks, *reference)) return err;
    return reference;
}

// ---- the wait -------------------------------------------------------------------

Result<formatXLV3> waitForFormatXL(const Context& /*ctx*/, bool isFirstServer, const EndpointList& endpoints,
                                   int setCount, int drivesPerSet, const waitForFormatXLOptions& opts) {
    if (endpoints.empty() || setCount == 0 || drivesPerSet == 0) return errInvalidArguments;
    FSSyscalls& sys = opts.sys ? *opts.sys : osFS();
    if (Error err = formatXLMigrateLocalEndpoints(endpoints, sys)) return err;
    if (Error err = formatXLCleanupTmpLocalEndpoints(endpoints, sys)) return err;

    StorageAPIFactory newStorage = opts.newStorage;
    if (!newStorage) {
        newStorage = [remote = opts.remote](const Endpoint& e) {
            return newStorageAPI(e.URL, e.IsLocal, remote);
        };
    }
    Chan<int>& signals = opts.signals ? *opts.signals : osSignals;
    Clock& clock = opts.retry.clock ? *opts.retry.clock : realClock();

    auto done = std::make_shared<Signal>();
    const Time start = roundToSecond(clock.Now());
    auto attempts = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), retryTimerMaxJitter,
                                            done, opts.retry);
    // On every way out the timer's task ends, and is waited for: it closes
    // its queue only once it no longer uses the caller's clock.
    auto stopTimer = makeScopeGuard([&] {
        done->Close();
        while (attempts->Recv()) {
        }
    });
    for (;;) {
        RecvCase<int> next(attempts);
        RecvCase<int> signal(&signals);
        if (Select({&next, &signal}) == 1) return Error::New("Initializing data volumes gracefully stopped");
        // The timer closes its queue only after `done`, which is ours.
        if (!next.value) return errUnexpected;

        auto reference =
            connectLoadInitFormats(*next.value, isFirstServer, endpoints, setCount, drivesPerSet, newStorage);
        if (reference.ok()) return reference;
        const Error& err = reference.err();
        if (err == errNotFirstDisk) {
            logger::Info("Waiting for the first server to format the disks.");
        } else if (err == errFirstDiskWait) {
            logger::Info("Waiting for all other servers to be online to format the disks.");
        } else if (err == errReadQuorum) {
            const Duration elapsed = roundToSecond(clock.Now()).Sub(start);
            logger::Info("Waiting for a minimum of %d disks to come online (elapsed %s)\n",
                         static_cast<int>(endpoints.size()) / 2, DurationString(elapsed));
        } else if (err != errXLV3ThisEmpty) {
            return err;
        }
    }
}

// ---- local drives ----------------------------------------------------------------

namespace {

// Runs `fn` with the path of every local drive that holds a format.json, one
// task per drive; other local drives are left alone. The first error in
// endpoint order.
Error forEachFormattedLocalDrive(const EndpointList& endpoints, FSSyscalls& sys,
                                 const std::function<Error(const std::string& drivePath)>& fn) {
    errgroup::Group g(endpoints.size());
    for (size_t i = 0; i < endpoints.size(); i++) {
        if (!endpoints[i].IsLocal) continue;
        g.Go(
            [&, i]() -> Error {
                const std::string& drivePath = endpoints[i].URL.Path;
                auto formatted = pathExists(pathJoin(drivePath, systemMetaBucket, formatJSONFileName), sys);
                if (!formatted.ok()) return formatted.err();
                if (!*formatted) return {};
                return fn(drivePath);
            },
            i);
    }
    for (const Error& err : g.Wait()) {
        if (err) return err;
    }
    return {};
}

}  // namespace

Error formatXLMigrateLocalEndpoints(const EndpointList& endpoints, FSSyscalls& sys) {
    return forEachFormattedLocalDrive(endpoints, sys,
                                      [&](const std::string& drivePath) { return formatXLMigrate(drivePath, sys); });
}

namespace {

// The background removals of old temporary areas. Never destroyed, so a
// removal still running while the process exits finds it whole.
WaitGroup& tmpOldRemovals() {
    static WaitGroup* wg = new WaitGroup;
    return *wg;
}

}  // namespace

void waitForTmpOldRemovals() { tmpOldRemovals().Wait(); }

namespace {

// A copy directory of the area's current layout is named by a SHA-256 in hex.
bool isSetAsideKey(std::string_view name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Moves every copy of the area `from` into the area `to`, each under the
// key of its name: the current layout "<key>/<id>/" keeps its key, an entry
// "<id>/" of the earlier layout gets the key of the name it holds.
Error mergeSetAside(const std::string& from, const std::string& to, FSSyscalls& sys) {
    auto entries = readDir(from, sys);
    if (!entries.ok()) return entries.err() == errFileNotFound ? Error{} : entries.err();
    Error first;
    auto keep = [&](const Error& err) {
        if (!first) first = err;
    };
    for (const auto& entry : *entries) {
        if (!HasSuffix(entry, "/")) continue;
        const std::string name(TrimSuffix(entry, "/"));
        if (isSetAsideKey(name)) {
            if (from == to) continue;
            auto ids = readDir(pathJoin(from, name), sys);
            if (!ids.ok()) {
                keep(ids.err());
                continue;
            }
            for (const auto& id : *ids) {
                if (!HasSuffix(id, "/")) continue;
                const std::string idName(TrimSuffix(id, "/"));
                keep(renameAll(pathJoin(from, name, idName), pathJoin(to, name, idName), sys));
            }
            continue;
        }
        // An entry of the earlier layout, "<id>/<bucket>/<object>/".
        auto object = setAsideObjectBelow(
            [&](const std::string& dir) { return readDir(pathJoin(from, name, dir), sys); });
        if (!object.ok()) {
            keep(object.err());
            continue;
        }
        // An entry with nothing to put back holds nothing worth keeping.
        if (object->first.empty()) continue;
        const std::string key(TrimPrefix(setAsideKeyDir(object->first, object->second), std::string(setAsideDir) + "/"));
        keep(renameAll(pathJoin(from, name), pathJoin(to, key, name), sys));
    }
    return first;
}

}  // namespace

Error keepSetAsideObjects(const std::string& drivePath, FSSyscalls& sys) {
    const std::string area = pathJoin(drivePath, systemTmpVolume, setAsideDir);
    // Copies an earlier start moved aside with the area and never brought back.
    const std::string tmpOld = pathJoin(drivePath, systemTmpOldVolume);
    Error first;
    if (auto olds = readDir(tmpOld, sys); olds.ok()) {
        for (const auto& old : *olds) {
            if (!HasSuffix(old, "/")) continue;
            const std::string oldArea = pathJoin(tmpOld, std::string(TrimSuffix(old, "/")), setAsideDir);
            if (Error err = mergeSetAside(oldArea, area, sys); err && !first) first = err;
        }
    } else if (olds.err() != errFileNotFound) {
        return olds.err();
    }
    if (Error err = mergeSetAside(area, area, sys); err && !first) first = err;
    return first;
}

Error formatXLCleanupTmpLocalEndpoints(const EndpointList& endpoints, FSSyscalls& sys) {
    return forEachFormattedLocalDrive(endpoints, sys, [&](const std::string& drivePath) -> Error {
        // The copies that overwrites set aside outlive the purge: an
        // overwrite that a crash interrupted may need its previous object
        // back, which a later look at the name decides (on any node). What
        // could not be kept keeps the whole area for the next start.
        if (Error err = keepSetAsideObjects(drivePath, sys)) {
            logger::LogIf(Context(), err);
            return {};
        }
        const std::string tmpOld = pathJoin(drivePath, systemTmpOldVolume);
        if (auto exists = pathExists(tmpOld, sys); !exists.ok()) return exists.err();
        // Writes left in the temporary area by an earlier run are never
        // completed: the area moves aside whole and goes in the background.
        const std::string tmp = pathJoin(drivePath, systemTmpVolume);
        const std::string moved = pathJoin(tmpOld, mustGetUUID());
        if (Error err = renameAll(tmp, moved, sys)) return err;
        if (Error err = mkdirAll(tmp, 0777, sys)) return err;
        const std::string movedArea = pathJoin(moved, setAsideDir);
        auto hasArea = pathExists(movedArea, sys);
        if (!hasArea.ok()) return hasArea.err();
        if (*hasArea) {
            // Until this rename the next start finds the copies in the old area.
            if (Error err = renameAll(movedArea, pathJoin(tmp, setAsideDir), sys)) return err;
        }
        tmpOldRemovals().Go([tmpOld, &sys] { ignoreError(removeAll(tmpOld, sys), "left-overs go with the next start"); });
        return {};
    });
}

// ---- endpoint error logger ----------------------------------------------------------

EndpointErrorLogger endpointErrorLogger() {
    struct memory {
        std::mutex mu;
        std::map<std::string, std::set<std::string>> seen;  // endpoint text -> error texts; guarded by mu
    };
    auto m = std::make_shared<memory>();
    return [m](const Endpoint& endpoint, const Error& err) {
        if (!err) return;
        const std::string text = endpoint.String();
        {
            std::lock_guard l(m->mu);
            if (!m->seen[text].insert(err.Message()).second) return;
        }
        auto info = logger::NewReqInfo({}, {{"endpoint", text}});
        logger::logIf(logger::SetReqInfo(Context(), info), err, std::source_location::current());
    };
}

void printEndpointError(const Endpoint& endpoint, const Error& err) {
    static const EndpointErrorLogger instance = endpointErrorLogger();
    instance(endpoint, err);
}

}  // namespace vorex
