// The node's listener: one tuned TCP listener per address of the server's
// address list, fed into one stream of accepted connections for the HTTP
// server, each connection wrapped with the read and write deadlines that are
// re-armed on every operation and with the byte-count hooks.
//
// Thread safety: Accept, Close, Addr and Addrs may be called from any thread;
// Accept from one serving loop at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/http/conn.h"
#include "base/http/server.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace vorex::httpserver {

using BytesFunc = std::function<void(int64_t)>;

// A connection whose every read and write re-arms its deadline (0: none) and
// reports the byte count of every successful read and write to the hook
// (absent hooks are skipped). Takes ownership of the connected socket `fd`.
std::unique_ptr<http::TCPConn> newDeadlineConn(int fd, Duration readTimeout, Duration writeTimeout,
                                               BytesFunc updateBytesReadFunc, BytesFunc updateBytesWrittenFunc);

struct acceptResult {
    std::unique_ptr<http::Conn> conn;
    Error err;
};

class httpListener final : public http::Listener {
public:
    // Close(), then waits for the accept tasks to end.
    ~httpListener() override;
    httpListener(const httpListener&) = delete;
    httpListener& operator=(const httpListener&) = delete;

    // The next accepted connection or accept error; ErrListenerClosed once
    // Close has run and nothing is waiting to be taken.
    Result<std::unique_ptr<http::Conn>> Accept() override;
    // Closes every TCP listener and stops the accept tasks; a second call
    // fails with "invalid argument".
    Error Close();
    // One listener: its "ip:port"; several: "0.0.0.0:port" with the first one's port.
    std::string Addr() const;
    // The local "ip:port" of every TCP listener, in order.
    std::vector<std::string> Addrs() const;

private:
    friend Result<std::unique_ptr<httpListener>> newHTTPListener(const std::vector<std::string>&, Duration, Duration,
                                                                  Duration, BytesFunc, BytesFunc);
    httpListener() = default;
    void start();
    void acceptLoop(int fd, const std::string& addr);

    std::mutex mutex;                    // guards Close
    std::vector<int> tcpListeners;       // constant after start; closed by the destructor
    std::vector<std::string> addrs;      // their local addresses, constant
    Chan<acceptResult> acceptCh{0};
    Signal doneCh;                       // closed by Close (under mutex); stops the accept tasks and Accept
    Duration tcpKeepAliveTimeout{0};
    Duration readTimeout{0};
    Duration writeTimeout{0};
    BytesFunc updateBytesReadFunc;
    BytesFunc updateBytesWrittenFunc;
    WaitGroup acceptTasks;
};

// Opens a listener on every address (tuned: deferred accept, fast open,
// backlog 2048; the system's defaults when that fails) and starts accepting.
// Fails with the listen error of the first address that cannot be opened at
// all, after closing those opened before it.
Result<std::unique_ptr<httpListener>> newHTTPListener(const std::vector<std::string>& addrs,
                                                      Duration tcpKeepAliveTimeout, Duration readTimeout,
                                                      Duration writeTimeout, BytesFunc updateBytesReadFunc,
                                                      BytesFunc updateBytesWrittenFunc);

}  // namespace vorex::httpserver
