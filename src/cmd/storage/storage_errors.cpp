/*
 * Sorts out which errors mean an offline drive, and fills the process's wire table through which
 * drive errors cross between nodes.
 */
#include "cmd/storage/storage_errors.h"

#include <algorithm>

#include "base/io.h"
#include "cmd/auth/node_auth.h"
#include "cmd/rest/wire_errors.h"

namespace vorex {

bool IsOfflineDiskError(const Error& err) {
    // Compares with each listed value in turn, so errFaultyDisk gives true, while errFileNotFound
    // gives false: the request failed, but the drive still counts.
    return std::any_of(offlineDiskErrors.begin(), offlineDiskErrors.end(),
                       [&](const Error& e) { return err == e; });
}

void registerStorageWireErrors() {
    rest::WireErrors& table = rest::wireErrors();
    table.AddFixed({
        io::ErrEOF,
        io::ErrUnexpectedEOF,
        errUnexpected,
        errDiskFull,
        errVolumeNotFound,
        errVolumeExists,
        errFileNotFound,
        errFileNameTooLong,
        errFileAccessDenied,
        errNotRegularFile,
        errVolumeNotEmpty,
        errVolumeAccessDenied,
        errCorruptedFormat,
        errUnformattedDisk,
        errAccessKeyNotInRecords,
        errAuthenticationFailed,
        errRPCAPIVersionUnsupported,
        errServerTimeMismatch,
        errInvalidArguments,
        errDiskAccessDenied,
        errDiskTooSmall,
        errTooManyOpenFiles,
        errParentIsFile,
        errLessData,
        errMoreData,
        errCrossDeviceRename,
    });
    // The two functions are a pair: the first takes the error apart, the second rebuilds it from
    // the same strings. Expected is at index 0 and Computed at 1 in the field names, the encoder
    // and the decoder, so a change of order or count must be made in all three.
    table.AddTyped(rest::TypedWireError{
        "HashMismatchError",
        {"Expected", "Computed"},
        [](const Error& err) -> std::optional<std::vector<std::string>> {
            // An error of another kind yields no fields.
            const auto* hm = err.As<HashMismatchError>();
            if (!hm) return std::nullopt;
            return std::vector<std::string>{hm->Expected, hm->Computed};
        },
        [](std::vector<std::string> v) -> Error { return HashMismatchError(std::move(v[0]), std::move(v[1])); },
    });
}

}  // namespace vorex
