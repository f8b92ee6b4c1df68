// storageRESTClient: the StorageAPI of a drive that belongs to another node.
//
// Every operation is one call of the storage REST protocol through its own
// rest::Client. Replies are decoded straight from the stream; file data goes
// raw both ways and is never held whole (CreateFile streams the caller's
// reader, ReadFileStream hands the reply stream itself to the caller, Walk
// and WalkBatches hand entries on while the server still produces them).
// Error texts from the server are mapped back to the drive error values
// (toStorageErr), and a HashMismatchError comes back with both digests.
//
// Online and offline: a network failure, a hung peer (the answer time-out, or
// no answer to the liveness check put to a node that a call waits on) or
// the server's instance-id mismatch (the remote process restarted) takes the
// drive offline for good: every call then fails with errDiskNotFound without
// a request. Nothing brings a client back; whoever holds the drive makes a new
// client, which fetches the server's instance id anew, so a wiped or replaced
// drive behind the same address is never used unchecked. Close also ends the
// client.
//
// Thread safety: one client is shared by every task that uses the drive; its
// operations run concurrently, each with its own request. The online state
// and the last error are guarded for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/url.h"
#include "cmd/auth/node_auth.h"
#include "cmd/rest/client.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/storage_interface.h"
#include "cmd/storage/storage_rest_common.h"

namespace vorex {

// How long an answer may take (see rest::Reply): generous enough for a whole-
// file verification of a large shard on a slow drive, short enough that a hung
// peer is taken offline.
inline constexpr Duration storageRESTAnswerTimeout = std::chrono::minutes(2);
// How long a call may wait on the node before the client asks the node
// whether it answers at all (getinstanceid), and how long the node then has:
// a frozen node is taken offline within their sum, like a dead one.
inline constexpr Duration storageRESTSuspectAfter = std::chrono::seconds(2);
inline constexpr Duration storageRESTLivenessTimeout = std::chrono::seconds(3);

struct StorageRESTClientOptions {
    // The node token of each request (newAuthToken over the owner credentials). Required.
    rest::TokenFunc newAuthToken;
    // Present: the server runs TLS ("https"); its ServerName is set to the
    // endpoint's host name when empty.
    std::optional<http::ClientTLSConfig> tls;
    // Dialling.
    Duration timeout = std::chrono::seconds(60);
    Duration answerTimeout = storageRESTAnswerTimeout;
    // The liveness check (rest::LivenessProbe); a zero suspectAfter: none.
    Duration suspectAfter = storageRESTSuspectAfter;
    Duration livenessTimeout = storageRESTLivenessTimeout;
    // How long a walk entry (or batch) waits for a receiver before the walk's
    // feeder parks without a thread.
    Duration walkHandOver = std::chrono::seconds(1);
    // The clock of the request time, the answer time-out and the walk's
    // hand-over; null: realClock().
    Clock* clock = nullptr;
    bool proxyFromEnvironment = true;
};

class storageRESTClient final : public StorageAPI {
public:
    ~storageRESTClient() override;

    std::string String() const override;
    bool IsOnline() const override;
    // The raw error of the most recent failed call (before mapping).
    Error LastError() const override;
    Result<::vorex::DiskInfo> DiskInfo() override;
    // Offline for good; closes the idle connections.
    Error Close() override;

    Error MakeVol(const std::string& volume) override;
    Result<std::vector<VolInfo>> ListVols() override;
    Result<VolInfo> StatVol(const std::string& volume) override;
    Error DeleteVol(const std::string& volume) override;

    Result<std::vector<std::string>> ListDir(const std::string& volume, const std::string& dirPath, int count,
                                             const std::string& leafFile) override;
    // The server sends each object's leaf bytes; `readMetadata` makes its
    // FileInfo here, as the local drive would (none: volume and name only).
    Result<WalkResults> Walk(const std::string& volume, const std::string& dirPath, const std::string& marker,
                             bool recursive, const std::string& leafFile, readMetadataFunc readMetadata,
                             std::shared_ptr<Signal> endWalk) override;
    // Walk's entries in batches of at most walkBatchEntries, decoded as the
    // reply brings them: a batch holds what has arrived and never waits for
    // more.
    Result<WalkBatchResults> WalkBatches(const std::string& volume, const std::string& dirPath,
                                         const std::string& marker, bool recursive,
                                         const std::string& leafFile, readMetadataFunc readMetadata,
                                         std::shared_ptr<Signal> endWalk) override;
    Result<std::vector<uint8_t>> ReadAll(const std::string& volume, const std::string& path) override;
    // A reply that ends before the buffer is full gives the count that came,
    // with io::ErrEOF (nothing came) or io::ErrUnexpectedEOF.
    ReadFileResult ReadFile(const std::string& volume, const std::string& path, int64_t offset,
                            std::span<uint8_t> buf, const BitrotVerifier* verifier) override;
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& volume, const std::string& path,
                                                           int64_t offset, int64_t length) override;
    Error CreateFile(const std::string& volume, const std::string& path, int64_t size,
                     io::Reader& reader) override;
    // The reader must be able to tell its length (an in-memory reader): the
    // server refuses a body without one.
    Error WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) override;
    Error AppendFile(const std::string& volume, const std::string& path,
                     std::span<const uint8_t> buf) override;
    Error RenameFile(const std::string& srcVolume, const std::string& srcPath, const std::string& dstVolume,
                     const std::string& dstPath) override;
    Result<FileInfo> StatFile(const std::string& volume, const std::string& path) override;
    Error DeleteFile(const std::string& volume, const std::string& path) override;
    DeleteFileBulkResult DeleteFileBulk(const std::string& volume,
                                        const std::vector<std::string>& paths) override;
    Error VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                     std::span<const uint8_t> sum, int64_t shardSize) override;

    // The instance id the client talks to now.
    std::string instanceID() const;

    // The shared online state; also held by read streams and walk feeders,
    // which may outlive the client.
    struct State;
    struct remoteWalk;

private:
    friend Result<std::unique_ptr<storageRESTClient>> newStorageRESTClient(const URL& endpoint,
                                                                           StorageRESTClientOptions opts);
    storageRESTClient(URL endpoint, std::unique_ptr<rest::Client> client, StorageRESTClientOptions opts);

    // One protocol call: errDiskNotFound at once when offline; a failure is
    // recorded, may take the drive offline and is returned mapped. When the call fails because the body itself failed
    // (`bodyFailure` set), that failure is returned as it is.
    Result<std::unique_ptr<io::ReadCloser>> call(std::string_view method, Values values, io::Reader* body,
                                                 int64_t length, rest::Reply reply = rest::Reply::Bounded,
                                                 const Error* bodyFailure = nullptr);
    // Fetches the server's instance id; the error unmapped.
    Error getInstanceID();

    const URL endpoint;
    const std::unique_ptr<rest::Client> restClient;
    const StorageRESTClientOptions opts_;
    Clock& clock_;
    const std::shared_ptr<State> state_;
};

// The options of the server's own remote drives: node tokens of the current
// owner credentials on the real clock, and with TLS (`tlsEnabled`) the
// trusted roots of `rootCAPool`.
StorageRESTClientOptions newStorageRESTClientOptions(OwnerCredentialsFunc credentials);

// The remote drive at `endpoint` (its URL: host with port and path). Fails only
// when the host cannot be parsed; a server that cannot be reached gives a
// client that is offline.
Result<std::unique_ptr<storageRESTClient>> newStorageRESTClient(const URL& endpoint,
                                                                StorageRESTClientOptions opts);

// The drive of an endpoint: the local drive (newPosix on the URL's path) when
// it is local, else the remote drive (offline when unreachable, not an error).
Result<std::shared_ptr<StorageAPI>> newStorageAPI(const URL& endpoint, bool isLocal,
                                                  const StorageRESTClientOptions& remote,
                                                  PosixOptions local = {});

// A remote error turned back into the drive error value that produced it:
// network errors give errDiskNotFound, the texts of the drive errors (but not
// of the offline ones) and of the stream ends give those values, a bitrot text
// gives a HashMismatchError; anything else is returned unchanged.
Error toStorageErr(const Error& err);

}  // namespace vorex
