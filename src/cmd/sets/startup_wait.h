// The start-up wait of the erasure backend: bring this server's own drives up
// to date (format migration, a fresh temporary area), then try again and
// again, with growing pauses, to load every drive's format until they agree
// on one reference that matches the command line. On the server of the first
// endpoint a cluster of unformatted drives is formatted here. A stop signal
// ends the wait. Also the once-per-error logger of drive connection failures.
//
// Thread safety: waitForFormatXL runs once, on the start-up task; each try
// opens and closes its own drive handles. The endpoint error logger may be
// called from any task (its memory is guarded).
#pragma once

#include <functional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/retry_timer.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/sets/format_xl.h"
#include "cmd/storage/fs_syscalls.h"
#include "cmd/storage/storage_rest_client.h"

namespace vorex {

// Outcomes of one try that make the wait go on.
inline const Error errNotFirstDisk = Error::New("Not first disk");
inline const Error errFirstDiskWait = Error::New("Waiting on other disks");
inline const Error errXLV3ThisEmpty = Error::New("XL format version 3 has This field empty");

// What the wait takes from its surroundings; the defaults are the process's.
struct waitForFormatXLOptions {
    // Opens the drive of an endpoint; empty: newStorageAPI with `remote`.
    StorageAPIFactory newStorage;
    // The remote drives' settings (the node token is required for them).
    StorageRESTClientOptions remote;
    // The retry timer's clock and jitter draws; its clock also measures the
    // elapsed time of the messages.
    RetryTimerOptions retry;
    // The stop-signal queue; null: osSignals.
    Chan<int>* signals = nullptr;
    // The file-system seam of the migration and clean-up of local drives.
    // Must outlive the removals of old temporary areas it starts.
    FSSyscalls* sys = nullptr;
};

// Waits until the drives of the cluster hold a formatted quorum that matches
// setCount sets of drivesPerSet drives, and returns the reference format;
// sets clusterDeploymentID. Errors: errInvalidArguments, the migration and
// clean-up errors of local drives, the fatal outcomes of a try, and
// "Initializing data volumes gracefully stopped" on a stop signal. The
// context is not consulted: each try makes its own.
[[nodiscard]] Result<formatXLV3> waitForFormatXL(const Context& ctx, bool isFirstServer,
                                                 const EndpointList& endpoints, int setCount, int drivesPerSet,
                                                 const waitForFormatXLOptions& opts = {});

// One try: open every drive, load the formats, check them, format a fresh
// cluster (first server only), repair, and choose and validate the reference.
[[nodiscard]] Result<formatXLV3> connectLoadInitFormats(int retryCount, bool isFirstServer,
                                                        const EndpointList& endpoints, int setCount,
                                                        int drivesPerSet, const StorageAPIFactory& newStorage);

// Every present format against the reference, then the reference's shape
// against the command line.
[[nodiscard]] Error validateXLFormats(const formatXLV3& reference, const formatXLList& formats,
                                      const EndpointList& endpoints, int setCount, int drivesPerSet);

// Migrates the format.json of every local drive that has one to version 3.
[[nodiscard]] Error formatXLMigrateLocalEndpoints(const EndpointList& endpoints, FSSyscalls& sys = osFS());

// Moves the temporary area of every formatted local drive aside into
// ".vorex.sys/tmp-old" (removed in the background) and makes it again empty,
// keeping its set-aside copies (keepSetAsideObjects first); a drive where
// those could not be kept keeps its area (the failure is logged).
// `sys` must outlive the background removal: see waitForTmpOldRemovals.
[[nodiscard]] Error formatXLCleanupTmpLocalEndpoints(const EndpointList& endpoints, FSSyscalls& sys = osFS());
// Gathers on the drive at `drivePath` every copy that overwrites set aside
// into the temporary area's set-aside directory under the key of its name:
// copies an interrupted start left in ".vorex.sys/tmp-old", and entries of
// the earlier layout ("<id>/<bucket>/<object>/"). Nothing is put back here:
// whether a copy returns is decided by a look at its name across the set.
// The first failure, after trying every copy.
[[nodiscard]] Error keepSetAsideObjects(const std::string& drivePath, FSSyscalls& sys = osFS());
// Waits until every removal started by formatXLCleanupTmpLocalEndpoints so far
// has ended.
void waitForTmpOldRemovals();

// Logs an endpoint's error once per distinct text, for the life of the
// logger; nothing for no error.
using EndpointErrorLogger = std::function<void(const Endpoint&, const Error&)>;
// A new logger with an empty memory.
EndpointErrorLogger endpointErrorLogger();
// The process-wide logger that drive connection uses (made on first use).
void printEndpointError(const Endpoint& endpoint, const Error& err);

}  // namespace vorex
