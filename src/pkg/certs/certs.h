// The certificate watcher: keeps the server's TLS key pair current while it
// runs, so that a rewritten certificate and key take effect at the next
// handshake without a restart.
//
// Two modes, chosen by New from the two paths themselves (links not followed):
// - event mode (unless both paths are symbolic links): the parent directories
//   of both files are watched for files closed after writing (inotify
//   IN_CLOSE_WRITE); a write of a file named like the certificate or the key
//   reloads both. Renames and deletions reload nothing.
// - symlink mode (both paths are links, as secret mounts make them): the pair
//   is reloaded every 24 hours; file events are not watched.
// A reload that fails (a half-written pair, a mismatch) keeps the key pair
// served until then and is not reported.
//
// Thread safety: GetCertificate may be called from any number of threads at
// once, also while a reload runs; a reload swaps in a new immutable pair, so
// a pair already handed to a handshake is never altered. Stop may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/tls.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::certs {

using KeyPair = std::shared_ptr<const http::TLSCertificate>;
// Loads the pair from (certificate path, key path).
using LoadX509KeyPairFunc = std::function<Result<KeyPair>(const std::string& certFile, const std::string& keyFile)>;
// The shape of the TLS server's certificate callback (http::ServerTLSConfig).
using GetCertificateFunc = std::function<KeyPair(std::string_view serverName)>;

inline constexpr Duration kSymlinkReloadInterval = std::chrono::hours(24);

struct Options {
    // The clock and period of symlink mode's reloads; null: realClock().
    Clock* clock = nullptr;
    Duration symlinkReloadInterval = kSymlinkReloadInterval;
    // Called after every reload attempt of the running watcher (not the
    // first load) with its outcome, on the watcher's task. For tests.
    std::function<void(const Error&)> onReload;
};

class Certs {
public:
    // Ends the watcher's task.
    ~Certs();
    Certs(const Certs&) = delete;
    Certs& operator=(const Certs&) = delete;

    // The key pair current at the call; the server name is not looked at.
    KeyPair GetCertificate(std::string_view serverName = {}) const;
    // GetCertificate as the TLS server's certificate callback. It shares the
    // watcher's current pair and may outlive the watcher (it then gives the
    // last pair loaded).
    GetCertificateFunc Callback() const;
    // Event mode: stops the file watch (no reload happens afterwards).
    // Symlink mode: nothing; the periodic reload goes on.
    void Stop();
    bool SymlinkMode() const;

    struct State;

private:
    friend Result<std::shared_ptr<Certs>> New(const std::string&, const std::string&, LoadX509KeyPairFunc, Options);
    explicit Certs(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

// The watcher of `certFile` and `keyFile`, loaded once through `loadCert`.
// Errors: a path that cannot be looked at (a missing file), the first load's,
// and a failed registration of the file watch (none is left registered).
Result<std::shared_ptr<Certs>> New(const std::string& certFile, const std::string& keyFile,
                                   LoadX509KeyPairFunc loadCert, Options options = {});

}  // namespace vorex::certs
