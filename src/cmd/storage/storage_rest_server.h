// storageRESTServer: serves one local drive to the other nodes over the
// storage REST protocol (storage_rest_common.h).
//
// One server per local drive, each with its own instance id (a new one every
// time the process starts), so a client can tell that it still talks to the
// same process. Every request passes the node request check (token, clock
// skew, cmd/auth/node_auth.h) and the instance check, then one handler runs
// the drive operation and writes its result: a record, raw file data with its
// length, a walk streamed as the drive yields it, or a verification kept alive
// with one space every 10 s. Refusals and drive errors are 403 answers whose
// body is the error's text.
//
// Handlers never hold a body or a read in memory beyond
// storageRESTMaxBufferSize, refuse negative offsets and lengths and unknown
// bitrot algorithms with errInvalidArguments, and leave volume and path checks
// to the drive, which treats every name as untrusted.
//
// Thread safety: a server is shared by every request for its drive; handlers
// keep no state between requests. Routes are registered from one thread
// before serving.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/auth/node_auth.h"
#include "cmd/storage/storage_interface.h"
#include "cmd/storage/storage_rest_common.h"
#include "cmd/util/body_budget.h"

namespace vorex {

// The spacing of the keep-alive spaces of a verification.
inline constexpr Duration storageRESTVerifyKeepAlive = std::chrono::seconds(10);

// The process-wide budget of appendfile bodies that the servers use unless
// given another (errServerBusy when a body does not fit): room for a few
// bodies of storageRESTMaxBufferSize at once.
inline constexpr int64_t storageRESTMaxInFlightBodyBytes = int64_t{512} << 20;

struct StorageRESTServerOptions {
    // The owner credentials that node tokens must be made from. Required.
    OwnerCredentialsFunc credentials;
    // The server's clock for the skew check and the keep-alive ticker; null: realClock().
    Clock* clock = nullptr;
    Duration verifyKeepAlive = storageRESTVerifyKeepAlive;
    // Null: the process-wide budget of storageRESTMaxInFlightBodyBytes.
    std::shared_ptr<BodyBudget> bodyBudget;
    // Installed, traced, as the router's not-found answer (the server passes
    // the S3 API's notFoundHandler); empty: the router keeps its own.
    http::Handler notFound;
};

// A local drive to serve: the endpoint path it is served under, and the drive.
struct LocalDrive {
    std::string path;
    std::shared_ptr<StorageAPI> storage;
};

class storageRESTServer {
public:
    storageRESTServer(std::shared_ptr<StorageAPI> storage, std::string instanceID,
                      StorageRESTServerOptions opts);

    // The node request check; on failure the 403 answer has been written and
    // the result is false.
    bool IsAuthorized(http::ResponseWriter& w, http::Request& r);
    // IsAuthorized plus the instance id. The routes registered by
    // registerStorageRESTHandlers check every request before its handler
    // runs, so the handlers below take checked requests only.
    bool IsValid(http::ResponseWriter& w, http::Request& r);

    void DiskInfoHandler(http::ResponseWriter& w, http::Request& r);
    void MakeVolHandler(http::ResponseWriter& w, http::Request& r);
    void StatVolHandler(http::ResponseWriter& w, http::Request& r);
    void DeleteVolHandler(http::ResponseWriter& w, http::Request& r);
    void ListVolsHandler(http::ResponseWriter& w, http::Request& r);
    void AppendFileHandler(http::ResponseWriter& w, http::Request& r);
    void WriteAllHandler(http::ResponseWriter& w, http::Request& r);
    void CreateFileHandler(http::ResponseWriter& w, http::Request& r);
    void StatFileHandler(http::ResponseWriter& w, http::Request& r);
    void ReadAllHandler(http::ResponseWriter& w, http::Request& r);
    void ReadFileHandler(http::ResponseWriter& w, http::Request& r);
    void ReadFileStreamHandler(http::ResponseWriter& w, http::Request& r);
    void ListDirHandler(http::ResponseWriter& w, http::Request& r);
    void WalkHandler(http::ResponseWriter& w, http::Request& r);
    void DeleteFileHandler(http::ResponseWriter& w, http::Request& r);
    void DeleteFileBulkHandler(http::ResponseWriter& w, http::Request& r);
    void RenameFileHandler(http::ResponseWriter& w, http::Request& r);
    void VerifyFile(http::ResponseWriter& w, http::Request& r);
    void GetInstanceID(http::ResponseWriter& w, http::Request& r);

    const std::shared_ptr<StorageAPI> storage;
    const std::string instanceID;

private:
    const StorageRESTServerOptions opts_;
    Clock& clock_;
};

// 403 with the error's text as the whole body, flushed.
void writeErrorResponse(http::ResponseWriter& w, const Error& err);
// A bulkErrorsResponse holding `errs`, flushed.
void writeErrorsResponse(http::ResponseWriter& w, const std::vector<Error>& errs);

// The keep-alive writer of a verification: one space, flushed, at every tick
// of `interval` until Done. Done returns once the writer has stopped, so the
// caller is the only writer afterwards.
class verifyKeepAlive {
public:
    virtual ~verifyKeepAlive() = default;
    virtual void Done() = 0;
};
std::unique_ptr<verifyKeepAlive> sendWhiteSpaceVerifyFile(http::ResponseWriter& w, Clock& clock,
                                                          Duration interval = storageRESTVerifyKeepAlive);

// Registers, for each drive in order, a server and its nineteen routes under
// storageRESTDrivePath(drive.path). Returns the servers (they live as long as
// the router's handlers, which hold them).
std::vector<std::shared_ptr<storageRESTServer>> registerStorageRESTHandlers(
    http::Router& router, const std::vector<LocalDrive>& drives, const StorageRESTServerOptions& opts);

// Opens the local drive of every path (newPosix) and registers it as above. A
// drive that cannot be opened is fatal: "Unable to initialize posix backend".
std::vector<std::shared_ptr<storageRESTServer>> registerStorageRESTHandlers(
    http::Router& router, const std::vector<std::string>& localPaths, const StorageRESTServerOptions& opts);

}  // namespace vorex
