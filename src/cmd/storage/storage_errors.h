// The fixed drive errors and the one typed drive error.
//
// Every drive error is made once at start and compared by identity, never by
// text; only the storage REST client matches texts, to get back to these
// values, through the wire error table that registerStorageWireErrors fills.
// `HashMismatchError` is recognised by its kind (`err.As<...>()`).
//
// Thread safety: immutable values; safe from any thread.
#pragma once

#include <array>
#include <string>

#include "base/error.h"
#include "cmd/util/help_urls.h"

namespace vorex {

inline const Error errDiskNotFound = Error::New("disk not found");
inline const Error errFaultyDisk = Error::New("disk is faulty");
inline const Error errFaultyRemoteDisk = Error::New("remote disk is faulty");
inline const Error errDiskFull = Error::New("disk path full");
inline const Error errDiskAccessDenied = Error::New("disk access denied");
inline const Error errDiskTooSmall = Error::New("The disk size is less than the minimum threshold");
inline const Error errVolumeExists = Error::New("volume already exists");
inline const Error errVolumeNotFound = Error::New("volume not found");
inline const Error errVolumeNotEmpty = Error::New("volume is not empty");
inline const Error errVolumeAccessDenied = Error::New("volume access denied");
inline const Error errFileNotFound = Error::New("file not found");
inline const Error errFileAccessDenied = Error::New("file access denied");
inline const Error errFileNameTooLong = Error::New("file name too long");
inline const Error errNotRegularFile = Error::New("not of regular file type");
inline const Error errTooManyOpenFiles = Error::New("too many open files");
inline const Error errParentIsFile = Error::New("parent is a file");
inline const Error errLessData = Error::New("less data available than what was requested");
inline const Error errMoreData = Error::New("more data was sent than what was advertised");
inline const Error errCrossDeviceRename =
    Error::New("Rename across devices not allowed, please fix your backend configuration");
inline const Error errUnexpected =
    Error::New(std::string("Unexpected error, please report this issue at ") + kIssueTrackerURL);
inline const Error errInvalidArguments = Error::New("Invalid arguments specified");
// No object layer yet (start-up has not published one).
inline const Error errServerNotInitialized = Error::New("Server not initialized, please try again");
inline const Error errCorruptedFormat =
    Error::New(std::string("corrupted backend format, please join ") + kSupportChatURL + " for assistance");
inline const Error errUnformattedDisk = Error::New("unformatted disk found");

// The errors that mean a drive is offline: a drive that does not count,
// rather than a failed request.
inline const std::array<Error, 3> offlineDiskErrors = {errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk};

// True when err is one of offlineDiskErrors.
bool IsOfflineDiskError(const Error& err);

// A bitrot mismatch, with both digests in lower-case hexadecimal.
class HashMismatchError : public ErrorBase {
public:
    HashMismatchError(std::string expected, std::string computed)
        : Expected(std::move(expected)), Computed(std::move(computed)) {}
    std::string Message() const override {
        return "Bitrot verification mismatch - expected " + Expected + ", received " + Computed;
    }
    std::string_view Kind() const override { return "HashMismatchError"; }

    const std::string Expected;
    const std::string Computed;
};

// Registers the drive protocol's errors in the process's wire error table
// (cmd/rest/wire_errors.h): the fixed values whose texts come back as
// themselves, and HashMismatchError with its two digests. The offline errors
// are not among them: a remote "disk is faulty" stays a plain error, and an
// unreachable node is errDiskNotFound by the network rule. Called once by
// processInit.
void registerStorageWireErrors();

}  // namespace vorex
