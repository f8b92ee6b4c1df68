// Conn: a byte stream to one network peer, and its TCP form.
//
// The HTTP server reads requests from and writes answers to a Conn. A TCPConn
// owns a connected socket; its read and write time-outs apply to every single
// system call (a connection stays open as long as each read and each write
// completes in time), and its byte-count hooks see every successful read and
// write. Wrappers (TLS, later HTTP/2) are Conns over a Conn.
//
// Errors: a read at the end of the stream gives io::ErrEOF; a call that passed
// its time-out gives ErrTimeout; other failures are SysErrors ("read", "write").
//
// Thread safety: one reader thread and one writer thread may use a TCPConn at
// the same time; Shutdown may be called from any thread and wakes both. Close
// must not race with other calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::http {

// A read or write did not complete within its time-out.
inline const Error ErrTimeout = Error::New("i/o timeout");

class Conn : public io::ReadWriteCloser {
public:
    // Reads what is available (at least one byte), blocking until there is some.
    io::ReadResult Read(std::span<uint8_t> p) override = 0;
    // Writes all of `p` or fails.
    io::WriteResult Write(std::span<const uint8_t> p) override = 0;
    Error Close() override = 0;
    // Ends both directions without releasing the connection: blocked and later
    // reads and writes fail at once. Safe from any thread, also after Close.
    virtual void Shutdown() = 0;
    // The time-out of every later read (0: none), replacing the one set
    // before; servers move it between the phases of a request. A TCPConn
    // made with a ReadTimeout never waits longer than that.
    virtual void SetReadTimeout(Duration d) = 0;
    // True when bytes already received and held here (a decrypted record)
    // can be read without the socket becoming readable.
    virtual bool HasPending() const { return false; }
    // The socket below, for readiness monitoring only; -1 when there is none.
    virtual int Fd() const = 0;
    // "ip:port" ("[v6]:port"); "" when unknown.
    virtual std::string RemoteAddr() const = 0;
    virtual std::string LocalAddr() const = 0;
};

struct ConnOptions {
    Duration ReadTimeout{0};   // 0: no time-out
    Duration WriteTimeout{0};  // 0: no time-out
    // Called with the byte count of every successful read or write (may be
    // called from several connections' threads at once).
    std::function<void(int64_t)> OnRead;
    std::function<void(int64_t)> OnWrite;
};

class TCPConn final : public Conn {
public:
    // Takes ownership of the connected socket `fd`.
    explicit TCPConn(int fd, ConnOptions options = {});
    ~TCPConn() override;
    TCPConn(const TCPConn&) = delete;
    TCPConn& operator=(const TCPConn&) = delete;

    io::ReadResult Read(std::span<uint8_t> p) override;
    io::WriteResult Write(std::span<const uint8_t> p) override;
    Error Close() override;
    void Shutdown() override;
    void SetReadTimeout(Duration d) override;
    int Fd() const override { return fd_; }
    std::string RemoteAddr() const override;
    std::string LocalAddr() const override;

    // Half-closes the writing side (the peer reads the end of the stream).
    Error CloseWrite();
    // Turns TCP keep-alive on: probes after `period` of silence, then every `period`.
    Error SetKeepAlive(Duration period);

private:
    int fd_;
    const ConnOptions opts_;
};

// A listening TCP socket on "host:port" (":port" and "" host mean every
// address, IPv6 and IPv4 on one socket where the system has IPv6; port 0
// picks a free port). Returns the socket; the caller closes it.
Result<int> ListenTCP(std::string_view hostport, int backlog = 2048);

// The tuned form for servers that take bursts of new connections.
struct ListenOptions {
    int Backlog = 2048;
    // Accept wakes up only once the client's first bytes have arrived.
    bool DeferAccept = false;
    // Data in the client's opening packet is accepted.
    bool FastOpen = false;
};
// As ListenTCP; fails when one of the tuning options cannot be set.
Result<int> ListenTCP(std::string_view hostport, const ListenOptions& options);
// The local "ip:port" of a socket.
std::string SocketLocalAddr(int fd);
// One address of a name lookup, ready for connect(2).
struct TCPAddr {
    int Family = 0;
    uint32_t Len = 0;                    // the socklen_t of Storage
    std::array<uint8_t, 128> Storage{};  // a sockaddr_storage
};
// The addresses of "host:port" in the resolver's order; a numeric host needs
// no resolver. A lookup not done by `deadline` fails with a SysError of
// ETIMEDOUT (the lookup finishes on a task of its own); other failures are
// "dial tcp <hostport>: <why>" errors.
Result<std::vector<TCPAddr>> ResolveTCP(std::string_view hostport,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);
// Connects to "host:port" (numeric or resolvable host), for tests and tools.
Result<std::unique_ptr<TCPConn>> DialTCP(std::string_view hostport, ConnOptions options = {});
// DialTCP given up after `timeout`, the name lookup included: a SysError
// with ETIMEDOUT then. For probes of outside services that may not answer.
Result<std::unique_ptr<TCPConn>> DialTCPTimeout(std::string_view hostport, Duration timeout,
                                                ConnOptions options = {});

}  // namespace vorex::http
