// Construction of the erasure sets, drive connection and reconnection, set
// routing, storage information and shutdown.
#include "cmd/sets/xl_sets.h"

#include <zlib.h>

#include <mutex>
#include <set>

#include "base/scope_guard.h"
#include "base/task.h"
#include "cmd/erasure/erasure_coder.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/util/server_values.h"
#include "console/format.h"
#include "pkg/bpool/bpool.h"
#include "pkg/sync/errgroup/errgroup.h"

namespace vorex {

// Maps a key to a set by its CRC-32, so the same key gives the same index for as long as the
// cardinality stays the same. The remainder is taken on the unsigned sum: "123456789" has the CRC
// 0xCBF43926, which gives 6 for 16 sets, while the same bits read as a signed int would give -10.
// A cardinality of zero or less yields -1, which callers must not use as an index.
int crcHashMod(std::string_view key, int cardinality) {
    if (cardinality <= 0) return -1;
    const uint32_t sum =
        static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
    return static_cast<int>(sum % static_cast<uint32_t>(cardinality));
}

Error setsStorageAPI::Close() const {
    for (const auto& set : *this) closeStorageDisks(set);
    return {};
}

namespace {

// Drive handles compare by identity: a handle stays open while any slot holds it.
void closeUnlisted(const StorageDisks& candidates, const setsStorageAPI& kept) {
    // Collects the handles in use first, because one candidate may sit in any set. Comparing
    // addresses and not drive names matters when two handles name the same drive: only the one in
    // a slot stays open.
    std::set<const StorageAPI*> keep;
    for (const auto& set : kept) {
        for (const auto& d : set) {
            if (d) keep.insert(d.get());
        }
    }
    for (const auto& d : candidates) {
        if (d && !keep.count(d.get())) ignoreError(d->Close(), "closing a drive handle always succeeds");
    }
}

// The text a drive's String gives for the drive of `endpoint`.
std::string endpointText(const Endpoint& endpoint) {
    // isConnected compares this text with the String of the handles in the slots. If the two forms
    // differed, a connected drive would look absent and be opened again on each pass.
    if (endpoint.IsLocal) return endpoint.URL.Path;
    return endpoint.String();
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

xlSets::xlSets(const EndpointList& endpoints, const formatXLV3& format, int setCount, int drivesPerSet,
               const xlSetsOptions& opts, std::shared_ptr<disksState> state,
               std::vector<std::shared_ptr<xlObjects>> sets)
    : sets(std::move(sets)),
      endpoints(endpoints),
      setCount(setCount),
      drivesPerSet(drivesPerSet),
      distributionAlgo(format.XL.DistributionAlgo),
      pool(opts.mergeLookupTimeout, opts.clock ? *opts.clock : realClock()),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : realClock()),
      state_(std::move(state)),
      logEndpointError_(opts.logEndpointError ? opts.logEndpointError : EndpointErrorLogger(printEndpointError)) {}

// Stops the background work before the members go, since the monitor and clean-up tasks hold a raw
// pointer to this object. The heal queue ends first, then both stop signals are closed, and only
// then are the tasks waited for; waiting before closing would block forever.
xlSets::~xlSets() {
    // Its heals call into the sets.
    if (healSoon_) healSoon_->Stop();
    closed_->Close();
    cleanupStop_.Close();
    cleanups_.Wait();
    std::shared_ptr<Signal> done;
    {
        // The lock covers only the copy of the pointer; the wait below runs without it. The
        // pointer is null when the monitor was never started.
        std::lock_guard<std::mutex> l(monitorMu_);
        done = monitorDone_;
    }
    if (done) done->Wait();
}

// Builds the shared slot table and one engine per set, then connects drives and starts the
// background tasks. It blocks until connectDisksWithQuorum has placed enough drives, so a caller
// gets either an argument or format error at once or sets that already have drives.
Result<std::shared_ptr<ObjectLayer>> newXLSets(const EndpointList& endpoints, const formatXLV3& format,
                                               int setCount, int drivesPerSet, const xlSetsOptions& opts) {
    if (setCount <= 0 || drivesPerSet <= 0 || static_cast<int>(format.XL.Sets.size()) != setCount) {
        return errInvalidArguments;
    }
    // Routing knows one hash only; a format naming another would scatter
    // objects where no later lookup finds them.
    if (format.XL.DistributionAlgo != formatXLVersionV2DistributionAlgo) {
        return Error::New(console::Sprintf("unknown distribution algorithm %s in the drive format",
                                           {format.XL.DistributionAlgo}));
    }
    auto state = std::make_shared<xlSets::disksState>();
    state->format = format;
    // Every slot starts as a null handle at its final position. The table keeps this shape from
    // here on; connecting a drive only swaps the handle within a slot.
    state->xlDisks.assign(static_cast<size_t>(setCount), StorageDisks(static_cast<size_t>(drivesPerSet)));

    std::shared_ptr<nsLockMap> nsMutex = opts.nsMutex ? opts.nsMutex : newNSLock(isDistributedErasure.load());
    // One lock map and one buffer pool serve all engines. The pool's count is one buffer per
    // drive: 2 sets of 16 drives give 32.
    const auto buffers = static_cast<size_t>(setCount) * static_cast<size_t>(drivesPerSet);
    std::shared_ptr<bpool::BytePoolCap> bp =
        bpool::NewBytePoolCap(buffers, static_cast<size_t>(erasureBlockSize), 2 * static_cast<size_t>(erasureBlockSize));

    std::vector<std::shared_ptr<xlObjects>> engines;
    for (int i = 0; i < setCount; i++) {
        auto xl = std::make_shared<xlObjects>();
        xl->nsMutex = nsMutex;
        xl->bp = bp;
        // The engine gets a copy of its set's slots, taken under the shared lock, so a reconnect
        // during an operation does not change the list that operation works on. Capturing the
        // state by shared pointer keeps the table alive for as long as the function exists.
        xl->getDisks = [state, i] {
            std::shared_lock<std::shared_mutex> l(state->xlDisksMu);
            return state->xlDisks[static_cast<size_t>(i)];
        };
        engines.push_back(std::move(xl));
    }
    std::shared_ptr<xlSets> s(new xlSets(endpoints, format, setCount, drivesPerSet, opts, state, std::move(engines)));
    // The callback holds a raw pointer on purpose: the sets own the queue, so a shared pointer
    // here would form a cycle and the destructor would not run.
    if (opts.healSoon) {
        // The queue stops in the destructor before anything of the sets goes.
        s->healSoon_ = std::make_shared<healQueue>(
            [sets = s.get()](const std::string& bucket, const std::string& object, vadmin::HealScanMode mode) {
                return sets->HealObject(Context::Background(), bucket, object, false, true, mode);
            },
            *opts.healSoon);
        for (const auto& engine : s->sets) engine->healSoon = s->healSoon_;
    }
    // The start-up passes end before the monitor task begins, so their writes to unformattedLocal_
    // cannot overlap those of the monitor's passes.
    s->connectDisksWithQuorum();
    s->startMonitor();
    s->startMultipartCleanup();
    return std::shared_ptr<ObjectLayer>(std::move(s));
}

formatXLV3 xlSets::Format() const {
    std::shared_lock<std::shared_mutex> l(state_->xlDisksMu);
    return state_->format;
}

std::function<StorageDisks()> xlSets::GetDisks(int setIndex) const {
    return sets[static_cast<size_t>(setIndex)]->getDisks;
}

// ---- drive connection ---------------------------------------------------------------

connectedDisk connectEndpoint(const Endpoint& endpoint, const StorageAPIFactory& newStorage) {
    auto disk = newStorage(endpoint);
    if (!disk.ok()) return {nullptr, nullptr, disk.err()};
    if (!*disk) return {nullptr, nullptr, errDiskNotFound};
    auto format = loadFormatXL(**disk);
    if (!format.ok()) {
        ignoreError((*disk)->Close(), "closing a drive handle always succeeds");
        return {nullptr, nullptr, format.err()};
    }
    return {std::move(*disk), std::make_shared<formatXLV3>(std::move(*format)), {}};
}

// Finds the position of a drive by looking up its own id, This, in the sets of the reference.
// Callers must test err before the indexes, because a failed format check returns 0, 0, which
// looks like a real slot. With the id at the third place of the second set the result is 1, 2.
diskIndex findDiskIndex(const formatXLV3& reference, const formatXLV3& format) {
    if (Error err = formatXLV3Check(reference, format)) return {0, 0, err};
    if (format.XL.This == offlineDriveUUID) {
        return {-1, -1, Error::New(console::Sprintf("diskID: %s is offline", {format.XL.This}))};
    }
    for (size_t i = 0; i < reference.XL.Sets.size(); i++) {
        for (size_t j = 0; j < reference.XL.Sets[i].size(); j++) {
            if (reference.XL.Sets[i][j] == format.XL.This) return {static_cast<int>(i), static_cast<int>(j), {}};
        }
    }
    return {-1, -1, Error::New(console::Sprintf("diskID: %s not found", {format.XL.This}))};
}

// Decides from the first slot whose handle has the endpoint's text. A handle that is present but
// offline counts as not connected, which makes connectPass open a new one and replace it.
bool xlSets::isConnected(const Endpoint& endpoint) const {
    const std::string text = endpointText(endpoint);
    std::shared_lock<std::shared_mutex> l(state_->xlDisksMu);
    for (const auto& set : state_->xlDisks) {
        for (const auto& disk : set) {
            if (disk && disk->String() == text) return disk->IsOnline();
        }
    }
    return false;
}

// One round over the endpoints that are not connected: open, read the format, find the slot, swap
// the handle in. A failing drive is logged and skipped, so it does not hold up the others. Returns
// the number of handles placed in this round, not the number of drives connected overall.
int xlSets::connectPass() {
    StorageAPIFactory newStorage = opts_.newStorage;
    if (!newStorage) {
        newStorage = [remote = opts_.remote](const Endpoint& e) { return newStorageAPI(e.URL, e.IsLocal, remote); };
    }
    int placed = 0;
    for (const auto& endpoint : endpoints) {
        if (isConnected(endpoint)) continue;
        auto c = connectEndpoint(endpoint, newStorage);
        if (c.err) {
            if (c.err == errUnformattedDisk && endpoint.IsLocal) unformattedLocal_ = true;
            logEndpointError_(endpoint, c.err);
            continue;
        }
        // Format returns a copy and releases its shared lock before the exclusive lock is taken
        // below. Holding both in one task would deadlock, as the mutex is not recursive.
        auto idx = findDiskIndex(Format(), *c.format);
        if (idx.err) {
            ignoreError(c.disk->Close(), "closing a drive handle always succeeds");
            logEndpointError_(endpoint, idx.err);
            continue;
        }
        // Declared outside the locked block so that the replaced handle is closed after the lock
        // is released, and readers of the table do not wait for that.
        std::shared_ptr<StorageAPI> previous;
        bool placedHere = false;
        {
            std::unique_lock<std::shared_mutex> l(state_->xlDisksMu);
            auto& table = state_->xlDisks;
            // A position outside the table (a layout of uneven sets) has no slot.
            if (idx.setIndex >= 0 && static_cast<size_t>(idx.setIndex) < table.size() && idx.diskIndex >= 0 &&
                static_cast<size_t>(idx.diskIndex) < table[static_cast<size_t>(idx.setIndex)].size()) {
                auto& slot = table[static_cast<size_t>(idx.setIndex)][static_cast<size_t>(idx.diskIndex)];
                // The new handle is moved only on this path. When there is no slot, c.disk still
                // holds it and the branch below can close it.
                previous = std::exchange(slot, std::move(c.disk));
                placedHere = true;
            }
        }
        if (!placedHere) {
            ignoreError(c.disk->Close(), "closing a drive handle always succeeds");
            logEndpointError_(endpoint, Error::New(console::Sprintf("diskID: %s has no slot in the sets",
                                                                    {c.format->XL.This})));
            continue;
        }
        // A remote handle holds a connection pool; nothing else refers to the
        // replaced one once operations drop their snapshots.
        if (previous) ignoreError(previous->Close(), "closing a drive handle always succeeds");
        placed++;
    }
    return placed;
}

void xlSets::connectDisks() {
    // Clears what an earlier pass left behind. A local drive that is still unformatted has no
    // slot, so the pass below tries it again and sets the flag anew.
    unformattedLocal_ = false;
    // What was written while a drive was away goes to it now.
    if (connectPass() > 0 && healSoon_) healSoon_->DrivesChanged();
    if (unformattedLocal_ && opts_.unformattedDriveFound) opts_.unformattedDriveFound();
}

void xlSets::connectDisksWithQuorum() {
    // Half of the endpoints, rounded down: 16 need 8 and 5 need 2. Placements add up over the
    // passes, so 3 in the first and 5 in the second end the loop for 16. Drives still absent then
    // are left to the monitor.
    const int need = static_cast<int>(endpoints.size()) / 2;
    int placed = 0;
    // Nobody else sees the slots yet, so taking the lock for each slot
    // costs nothing and keeps one pass for both callers.
    while (placed < need) {
        placed += connectPass();
        clock_.Sleep(opts_.connectPause);
    }
}

void xlSets::startMonitor() {
    auto done = std::make_shared<Signal>();
    {
        // The signal is stored before the task starts, so the destructor has something to wait for
        // however early it runs. The task keeps its own reference to the signal.
        std::lock_guard<std::mutex> l(monitorMu_);
        monitorDone_ = done;
    }
    // The sets outlive the loop: the destructor waits for `done`.
    go([this, done] {
        monitorAndConnectEndpoints(opts_.reconnectInterval);
        done->Close();
    });
}

void xlSets::startMultipartCleanup() {
    for (const auto& engine : sets) {
        // Each engine has its own clean-up task, and all of them end on cleanupStop_. They belong
        // to the group that the destructor waits for, which keeps the engine, clock and signal
        // they use alive.
        cleanups_.Go([this, engine] {
            engine->cleanupStaleMultipartUploads(Context(), opts_.multipartCleanupInterval, opts_.multipartExpiry,
                                                 cleanupStop_, clock_);
        });
    }
    if (!opts_.serviceDone) return;
    // Hands the service's end on to the clean-ups; ends with the sets too.
    cleanups_.Go([this] {
        // Waiting on closed_ as well lets this task end when the sets are destroyed while the
        // service goes on; otherwise the destructor's wait on the group would not return.
        RecvCase<int> closed(closed_);
        SelectCase* cases[] = {&closed};
        (void)Select(cases, *opts_.serviceDone);
        cleanupStop_.Close();
    });
}

void xlSets::monitorAndConnectEndpoints(Duration interval) {
    Ticker ticker = clock_.NewTicker(interval);
    for (;;) {
        RecvCase<Time> tick(ticker.C());
        RecvCase<int> doneCh(disksConnectDoneCh);
        RecvCase<int> closed(closed_);
        SelectCase* cases[] = {&tick, &doneCh, &closed};
        // Case 0 is the tick. Any other result, whether disksConnectDoneCh, closed_ or the end of
        // the service, stops the ticker and ends the loop.
        const int r = opts_.serviceDone ? Select(cases, *opts_.serviceDone) : Select(cases);
        if (r != 0) {
            ticker.Stop();
            return;
        }
        // Runs within the loop, so two passes of the monitor do not overlap, and a stop takes
        // effect only after the current pass has ended.
        connectDisks();
    }
}

// Arranges already opened handles by the reference's layout and takes charge of them: those that
// get no slot are closed before the return, so the caller must not go on using them. Slots without
// a matching drive stay null.
setsStorageAPI xlSets::reInitDisks(const formatXLV3& reference, const StorageDisks& disks,
                                   const formatXLList& formats) const {
    setsStorageAPI out(reference.XL.Sets.size());
    for (size_t i = 0; i < reference.XL.Sets.size(); i++) out[i].resize(static_cast<size_t>(drivesPerSet));
    for (size_t k = 0; k < disks.size() && k < formats.size(); k++) {
        // A drive without a handle or a loaded format cannot be matched to an id. It is passed
        // over without a log entry, and its handle, if there is one, is closed at the end.
        if (!disks[k] || !formats[k]) continue;
        auto idx = findDiskIndex(reference, *formats[k]);
        if (idx.err || idx.setIndex < 0 || static_cast<size_t>(idx.setIndex) >= out.size() ||
            idx.diskIndex < 0 || idx.diskIndex >= drivesPerSet) {
            auto info = logger::NewReqInfo({}, {{"storageDisk", disks[k]->String()}});
            logger::LogIf(logger::SetReqInfo(Context(), info), idx.err ? idx.err : errDiskNotFound);
            continue;
        }
        // If two drives claim the same position, the later one takes the slot, and closeUnlisted
        // closes the earlier one because it is no longer listed.
        out[static_cast<size_t>(idx.setIndex)][static_cast<size_t>(idx.diskIndex)] = disks[k];
    }
    closeUnlisted(disks, out);
    return out;
}

// ---- routing -------------------------------------------------------------------------

int xlSets::getHashedSetIndex(std::string_view input) const { return crcHashMod(input, setCount); }

xlObjects& xlSets::getHashedSet(std::string_view input) const {
    // The index is in range because newXLSets refuses a setCount below 1 and a format whose number
    // of sets differs from it.
    return *sets[static_cast<size_t>(getHashedSetIndex(input))];
}

// ---- storage information and shutdown --------------------------------------------------

::vorex::StorageInfo xlSets::StorageInfo(const Context& ctx) {
    ::vorex::StorageInfo info;
    info.Backend.Type = BackendType::Erasure;
    for (const auto& set : sets) {
        auto s = set->StorageInfo(ctx);
        info.Used += s.Used;
        info.Total += s.Total;
        info.Available += s.Available;
        info.Backend.OnlineDisks += s.Backend.OnlineDisks;
        info.Backend.OfflineDisks += s.Backend.OfflineDisks;
    }
    // A parity of 0 stands for no setting and selects the default. With 16 drives per set, the
    // standard class then has 8 data and 8 parity, while a setting of 4 gives 12 and 4. The
    // reduced class falls back to a parity of 2, which gives 14 and 2.
    const int standard = standardStorageClass.Load()->Parity;
    const int scParity = standard != 0 ? standard : drivesPerSet / 2;
    info.Backend.StandardSCData = drivesPerSet - scParity;
    info.Backend.StandardSCParity = scParity;
    const int reduced = reducedRedundancyStorageClass.Load()->Parity;
    const int rrParity = reduced != 0 ? reduced : 2;
    info.Backend.RRSCData = drivesPerSet - rrParity;
    info.Backend.RRSCParity = rrParity;
    info.Backend.Sets.assign(static_cast<size_t>(setCount),
                             std::vector<vadmin::HealDriveInfo>(static_cast<size_t>(drivesPerSet)));

    // The drive table comes from freshly opened handles, not from those in the slots, and the
    // guard closes them on every later return. If opening fails or the formats reach no quorum,
    // the totals and parities are still returned, with blank drive entries.
    auto disks = initStorageDisks(endpoints, storageFactory());
    if (!disks.ok()) return info;
    auto closeDisks = makeScopeGuard([&] { closeStorageDisks(*disks); });

    auto loaded = loadFormatXLAll(*disks);
    const auto drives = formatsToDrivesInfo(endpoints, loaded.formats, loaded.errs);
    auto reference = getFormatXLInQuorum(loaded.formats);
    if (!reference.ok()) return info;

    auto& out = info.Backend.Sets;
    // Drives that reported an id are placed first, by the reference. The second loop depends on
    // this order, since it treats entries still without an endpoint as free.
    for (const auto& drive : drives) {
        if (drive.UUID.empty()) continue;
        for (size_t i = 0; i < reference->XL.Sets.size() && i < out.size(); i++) {
            for (size_t j = 0; j < reference->XL.Sets[i].size() && j < out[i].size(); j++) {
                if (reference->XL.Sets[i][j] == drive.UUID) out[i][j] = drive;
            }
        }
    }
    for (const auto& drive : drives) {
        if (!drive.UUID.empty()) continue;
        bool placed = false;
        // A drive without an id takes the first free entry in set order. The placed flag ends both
        // loops, so one drive does not fill several entries.
        for (size_t i = 0; i < out.size() && !placed; i++) {
            for (size_t j = 0; j < out[i].size() && !placed; j++) {
                if (out[i][j].Endpoint == drive.Endpoint) continue;
                // The slot whose uuid nobody reported is where the drive belongs.
                if (!out[i][j].Endpoint.empty()) continue;
                out[i][j] = drive;
                placed = true;
            }
        }
    }
    return info;
}

Error xlSets::Shutdown(const Context& ctx) {
    // The sets shut down side by side and all are waited for, so one failure does not keep the
    // others from being tried. If several fail, the first error in the group's result is returned
    // and the rest are dropped.
    errgroup::Group g(sets.size());
    for (size_t i = 0; i < sets.size(); i++) {
        g.Go([&, i] { return sets[i]->Shutdown(ctx); }, i);
    }
    for (const auto& err : g.Wait()) {
        if (err) return err;
    }
    return {};
}

}  // namespace vorex
