// The start-up wait for a formatted quorum of drives, its tries, the
// preparation of the local drives and the endpoint error logger.
#include "cmd/sets/startup_wait.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "cmd/erasure/xl_meta.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/object/object_api_utils.h"
#include "cmd/objectlayer/object_api_errors.h"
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

// Puts the object moved aside into `dir` back at bucket/object of the drive,
// unless something took the name meanwhile: an object there or at one of
// its parents, or a directory that is not empty.
Error restoreSetAsideObject(const std::string& dir, const std::string& drivePath, const std::string& bucket,
                            const std::string& object, FSSyscalls& sys) {
    const std::string bucketDir = pathJoin(drivePath, bucket);
    auto bucketExists = pathExists(bucketDir, sys);
    if (!bucketExists.ok()) return bucketExists.err();
    // A bucket deleted since has no place for it.
    if (!*bucketExists) return {};
    for (std::string parent = PathDir(object); parent != "." && parent != "/"; parent = PathDir(parent)) {
        auto parentIsObject = pathExists(pathJoin(bucketDir, parent, xlJSONFileName), sys);
        if (!parentIsObject.ok()) return parentIsObject.err();
        if (*parentIsObject) return {};
    }
    const std::string target = pathJoin(bucketDir, object);
    auto taken = pathExists(target, sys);
    if (!taken.ok()) return taken.err();
    if (*taken) {
        if (!isDirEmpty(target, sys)) return {};
        if (Error err = sys.Rmdir(target)) return err;
    }
    if (Error err = renameAll(dir, target, sys)) return err;
    return syncDir(PathDir(target), sys);
}

// Every object directory (one holding xl.json) at or below `dir`, which
// stands for bucket/object.
Error restoreSetAsideBelow(const std::string& dir, const std::string& drivePath, const std::string& bucket,
                           const std::string& object, FSSyscalls& sys) {
    auto entries = readDir(dir, sys);
    if (!entries.ok()) return entries.err();
    if (!object.empty() && std::find(entries->begin(), entries->end(), xlJSONFileName) != entries->end()) {
        return restoreSetAsideObject(dir, drivePath, bucket, object, sys);
    }
    Error first;
    for (const auto& entry : *entries) {
        if (!HasSuffix(entry, "/")) continue;
        const std::string name(TrimSuffix(entry, "/"));
        Error err = restoreSetAsideBelow(pathJoin(dir, name), drivePath, bucket,
                                         object.empty() ? name : pathJoin(object, name), sys);
        if (!first) first = err;
    }
    return first;
}

}  // namespace

Error restoreSetAsideObjects(const std::string& drivePath, FSSyscalls& sys) {
    const std::string area = pathJoin(drivePath, systemTmpVolume, setAsideDir);
    auto ids = readDir(area, sys);
    if (!ids.ok()) return ids.err() == errFileNotFound ? Error{} : ids.err();
    Error first;
    auto keep = [&](const Error& err) {
        if (!first) first = err;
    };
    for (const auto& id : *ids) {
        if (!HasSuffix(id, "/")) continue;
        auto buckets = readDir(pathJoin(area, id), sys);
        if (!buckets.ok()) {
            keep(buckets.err());
            continue;
        }
        for (const auto& entry : *buckets) {
            const std::string bucket(TrimSuffix(entry, "/"));
            if (!HasSuffix(entry, "/") || isReservedOrInvalidBucket(bucket, false)) continue;
            keep(restoreSetAsideBelow(pathJoin(area, id, bucket), drivePath, bucket, "", sys));
        }
    }
    return first;
}

Error formatXLCleanupTmpLocalEndpoints(const EndpointList& endpoints, FSSyscalls& sys) {
    return forEachFormattedLocalDrive(endpoints, sys, [&](const std::string& drivePath) -> Error {
        // An overwrite that a crash interrupted left the previous object
        // aside: it goes back before the area is purged. What could not be
        // put back keeps the whole area for the next start.
        if (Error err = restoreSetAsideObjects(drivePath, sys)) {
            logger::LogIf(Context(), err);
            return {};
        }
        const std::string tmpOld = pathJoin(drivePath, systemTmpOldVolume);
        if (auto exists = pathExists(tmpOld, sys); !exists.ok()) return exists.err();
        // Writes left in the temporary area by an earlier run are never
        // completed: the area moves aside whole and goes in the background.
        const std::string tmp = pathJoin(drivePath, systemTmpVolume);
        if (Error err = renameAll(tmp, pathJoin(tmpOld, mustGetUUID()), sys)) return err;
        tmpOldRemovals().Go([tmpOld, &sys] { ignoreError(removeAll(tmpOld, sys), "left-overs go with the next start"); });
        return mkdirAll(tmp, 0777, sys);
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
