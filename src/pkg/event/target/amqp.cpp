/*
 * Publishes events to an AMQP broker over one long-lived connection per target. Each send takes
 * the mutex, opens the channel (dialling again if the connection is marked closed), declares the
 * exchange, publishes, and closes the channel. Closing is part of the delivery check, because the
 * broker's refusal of a publish can arrive as late as that. Failures pass through amqpReplyError
 * or amqpStatusError, which set the connection's closed flag; that flag decides whether later
 * steps touch the connection and whether the next event dials a new one.
 */
#include "pkg/event/target/amqp.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "pkg/event/target/envelope.h"

namespace vorex::target {

// One broker connection of the client library. `closed` is set once the
// connection is known to be unusable (closed by the broker, a socket
// failure, an answer that did not come): the next event replaces it.
class amqpConnection {
public:
    explicit amqpConnection(amqp_connection_state_t s) : state(s) {}
    ~amqpConnection() {
        // The closing handshake needs a working peer, so it is skipped for a connection marked
        // closed; the state is destroyed in both cases.
        if (!closed) {
            // A polite goodbye; its failure changes nothing.
            (void)amqp_connection_close(state, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(state);
    }
    amqpConnection(const amqpConnection&) = delete;
    amqpConnection& operator=(const amqpConnection&) = delete;

    const amqp_connection_state_t state;
    bool closed = false;
};

namespace {

// Channel 0 is reserved by the protocol for the connection itself. One number is enough because
// connMutex_ lets a single event use the connection at a time, but it must be closed before the
// next event opens it again.
constexpr amqp_channel_t amqpChannelID = 1;
constexpr int amqpHeartbeatSeconds = 10;
constexpr int amqpFrameMax = 131072;

// The library's byte strings carry a length and no terminating NUL, so the copy goes by length.
std::string amqpText(amqp_bytes_t b) {
    return std::string(static_cast<const char*>(b.bytes), b.len);
}

// A view, not a copy: the string must outlive every library call that uses the result. The cast is
// needed only because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t amqpBytes(const std::string& s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

timeval amqpTimeval(Duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // Zero, negative and sub-millisecond durations become 1 ms, so the timeval is never zero or
    // negative. 1500 ms becomes 1 s and 500000 us.
    if (us < 1000) us = 1000;
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The failure of one exchange with the broker. A server's channel close is
// answered here, so that the channel can be opened again; a connection
// close or a failure of the library marks the connection closed. Either way
// `channelGone` (when given) tells that the channel is no longer open.
Error amqpReplyError(amqpConnection& c, const amqp_rpc_reply_t& r, std::string_view what,
                     bool* channelGone = nullptr) {
    // Set before the switch so that every return below reports it, including the ones that leave
    // the connection usable.
    if (channelGone) *channelGone = r.reply_type != AMQP_RESPONSE_NORMAL;
    switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL: return {};
        case AMQP_RESPONSE_NONE:
            c.closed = true;
            return Error::New("amqp: " + std::string(what) + ": missing reply from the broker");
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            c.closed = true;
            return Error::New("amqp: " + std::string(what) + ": " + amqp_error_string2(r.library_error));
        case AMQP_RESPONSE_SERVER_EXCEPTION: break;
    }
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        amqp_channel_close_ok_t ok{};
        // The broker expects this confirmation before the channel number may be used again. If it
        // cannot be sent, the connection is given up as well.
        if (amqp_send_method(c.state, amqpChannelID, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
            c.closed = true;
        }
        return Error::New("amqp: " + std::string(what) + ": channel closed by the broker: " +
                          std::to_string(m->reply_code) + " " + amqpText(m->reply_text));
    }
    // Whatever is left is a connection close or an answer that does not fit, and neither leaves a
    // connection to go on with.
    c.closed = true;
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        // Connection methods travel on channel 0, not on the event's channel.
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(c.state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return Error::New("amqp: " + std::string(what) + ": connection closed by the broker: " +
                          std::to_string(m->reply_code) + " " + amqpText(m->reply_text));
    }
    return Error::New("amqp: " + std::string(what) + ": unexpected answer of the broker");
}

// For library calls that return a status code instead of a broker reply. Any code but OK marks the
// connection closed, so closeChannel then does nothing and the next event dials.
Error amqpStatusError(amqpConnection& c, int status, std::string_view what) {
    if (status == AMQP_STATUS_OK) return {};
    c.closed = true;
    return Error::New("amqp: " + std::string(what) + ": " + amqp_error_string2(status));
}

// One connection to the broker: socket, handshake with a heartbeat of 10 s,
// login. The URL may carry a password: no error repeats it.
Result<std::unique_ptr<amqpConnection>> amqpDial(const AMQPArgs& args, const AMQPOptions& opts) {
    std::string text = args.URL.String();
    // amqp_parse_url writes into its buffer and leaves pointers to it in info, so buf is a private
    // copy that must live until amqp_login has returned.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int st = amqp_parse_url(buf.data(), &info); st != AMQP_STATUS_OK) {
        return Error::New(std::string("amqp: invalid broker URL: ") + amqp_error_string2(st));
    }
    auto conn = std::make_unique<amqpConnection>(amqp_new_connection());
    if (!conn->state) return Error::New("amqp: out of memory");
    // The socket belongs to the connection state and is released with it, so it is not freed
    // separately.
    amqp_socket_t* sock = info.ssl ? amqp_ssl_socket_new(conn->state) : amqp_tcp_socket_new(conn->state);
    if (!sock) {
        // Nothing has been opened yet; the flag keeps the destructor from attempting a closing
        // handshake.
        conn->closed = true;
        return Error::New("amqp: cannot make a socket");
    }
    if (info.ssl) {
        // Both checks are set before the socket is opened, because the TLS handshake takes place
        // during the open.
        amqp_ssl_socket_set_verify_peer(sock, 1);
        amqp_ssl_socket_set_verify_hostname(sock, 1);
        if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
            (void)amqp_ssl_socket_set_cacert(sock, "/etc/ssl/certs/ca-certificates.crt");
        }
    }
    // The same bound applies to each step separately, so connecting and logging in together can
    // take longer than opts.timeout.
    timeval tv = amqpTimeval(opts.timeout);
    if (int st = amqp_socket_open_noblock(sock, info.host, info.port, &tv); st != AMQP_STATUS_OK) {
        conn->closed = true;
        return Error::New("amqp: dial " + std::string(info.host) + ":" + std::to_string(info.port) + ": " +
                          amqp_error_string2(st));
    }
    (void)amqp_set_handshake_timeout(conn->state, &tv);
    (void)amqp_set_rpc_timeout(conn->state, &tv);
    // The 0 sets no limit of our own on the number of channels. The frame size is in bytes and the
    // heartbeat in seconds.
    amqp_rpc_reply_t r = amqp_login(conn->state, info.vhost, 0, amqpFrameMax, amqpHeartbeatSeconds,
                                    AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (Error err = amqpReplyError(*conn, r, "login")) return err;
    return conn;
}

}  // namespace

Error parseAMQPURI(std::string_view uri) {
    size_t sep = uri.find("://");
    if (sep == std::string_view::npos) return Error::New("AMQP URI must begin with amqp:// or amqps://");
    std::string_view scheme = uri.substr(0, sep);
    if (scheme != "amqp" && scheme != "amqps")
        return Error::New("AMQP URI must begin with amqp:// or amqps://");
    std::string_view rest = uri.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    bool hasPort = false;
    // A bracketed IPv6 address has colons of its own, so only text behind the bracket can be a
    // port: "[::1]:5672" leaves ":5672".
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return Error::New("AMQP URI has an unterminated IPv6 host");
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error::New("AMQP URI has text after its IPv6 host");
            port = after.substr(1);
            hasPort = true;
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (hasPort) {
        unsigned p = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // The parse must use up the whole text, so "56x" fails, as do an empty port ("host:"),
        // "0", "65536" and numbers too large for unsigned.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
            return Error::New("AMQP URI has an invalid port");
        }
    }
    return {};
}

Error AMQPArgs::Validate() const {
    if (!Enable) return {};
    return parseAMQPURI(URL.String());
}

AMQPTarget::AMQPTarget(std::string id, AMQPArgs args, AMQPOptions opts, std::unique_ptr<amqpConnection> conn)
    : id_{std::move(id), "amqp"}, args_(std::move(args)), opts_(opts), conn_(std::move(conn)) {}

// Defined here because unique_ptr needs the complete amqpConnection to destroy it, and the header
// only declares that type.
AMQPTarget::~AMQPTarget() = default;

// Opens the event's channel, on a new connection when the current one is
// closed (one attempt; its failure leaves the current one in place).
// Called with connMutex_ held.
Error AMQPTarget::channel() {
    if (!conn_->closed) {
        amqp_channel_open(conn_->state, amqpChannelID);
        Error err = amqpReplyError(*conn_, amqp_get_rpc_reply(conn_->state), "open channel");
        // Returns on success, and also when the broker refused the channel but the connection
        // survived. Only a connection found dead here, such as one dropped while idle, goes on to
        // the redial.
        if (!err || !conn_->closed) return err;
    }
    auto fresh = amqpDial(args_, opts_);
    if (!fresh.ok()) return fresh.err();
    amqp_channel_open((*fresh)->state, amqpChannelID);
    if (Error err = amqpReplyError(**fresh, amqp_get_rpc_reply((*fresh)->state), "open channel")) return err;
    // Replaced only once the new channel is open. The old connection is marked closed, so
    // destroying it sends no goodbye.
    conn_ = std::move(*fresh);
    return {};
}

Error AMQPTarget::send(const event::Event& e) {
    // Held for the whole exchange, a redial included, so a slow broker delays the target's other
    // events too.
    std::lock_guard<std::mutex> lock(connMutex_);
    if (Error err = channel()) return err;
    amqpConnection& c = *conn_;
    // The channel is closed on every way out; a failure that closed it
    // already (the broker's close, a dead connection) leaves nothing to do.
    bool channelGone = false;
    auto closeChannel = [&]() -> Error {
        if (channelGone || c.closed) return {};
        // Set before the close is sent, so a second call cannot close the channel twice.
        channelGone = true;
        Error err = amqpReplyError(c, amqp_channel_close(c.state, amqpChannelID, AMQP_REPLY_SUCCESS),
                                   "close channel");
        // Returned messages of a mandatory publish wait in the library's
        // queue of frames; they are of no use here.
        while (!c.closed && amqp_frames_enqueued(c.state)) {
            amqp_frame_t f;
            if (amqp_simple_wait_frame(c.state, &f) != AMQP_STATUS_OK) c.closed = true;
        }
        // The library gives memory back only when no frames are queued, which is why this follows
        // the drain.
        amqp_maybe_release_buffers(c.state);
        return err;
    };
    // Closes the channel but returns the first error, which names the real cause.
    auto fail = [&](Error err) {
        ignoreError(closeChannel(), "the event has failed already");
        return err;
    };

    // The channel is open by now, so even an encoding failure has to go through fail. The text
    // must stay alive until the publish, which only points at it.
    auto body = envelopeJSON(e);
    if (!body.ok()) return fail(body.err());

    amqp_exchange_declare_t decl{};
    decl.ticket = 0;
    decl.exchange = amqpBytes(args_.Exchange);
    decl.type = amqpBytes(args_.ExchangeType);
    decl.passive = 0;
    decl.durable = args_.Durable;
    decl.auto_delete = args_.AutoDeleted;
    decl.internal = args_.Internal;
    decl.nowait = args_.NoWait;
    decl.arguments = amqp_empty_table;
    // With nowait the broker sends no declare-ok, and waiting for one would run into the timeout.
    // The method is just sent; a refusal shows up when the channel is closed.
    if (args_.NoWait) {
        if (Error err = amqpStatusError(
                c, amqp_send_method(c.state, amqpChannelID, AMQP_EXCHANGE_DECLARE_METHOD, &decl),
                "declare exchange")) {
            return fail(err);
        }
    } else {
        // The list of replies accepted as success, ended by 0.
        amqp_method_number_t ok[] = {AMQP_EXCHANGE_DECLARE_OK_METHOD, 0};
        amqp_rpc_reply_t r = amqp_simple_rpc(c.state, amqpChannelID, AMQP_EXCHANGE_DECLARE_METHOD, ok, &decl);
        if (Error err = amqpReplyError(c, r, "declare exchange", &channelGone)) return fail(err);
    }

    amqp_basic_properties_t props{};
    // A property is sent only if its flag is set; without these bits the two values below would be
    // ignored.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = args_.DeliveryMode;
    int st =
        amqp_basic_publish(c.state, amqpChannelID, amqpBytes(args_.Exchange), amqpBytes(args_.RoutingKey),
                           args_.Mandatory, args_.Immediate, &props, amqpBytes(*body));
    // An OK status means the message was handed to the connection, not that the broker accepted
    // it.
    if (Error err = amqpStatusError(c, st, "publish")) return fail(err);
    // The broker handles a channel's frames in order: once the channel's
    // close is answered, a publish it refused has been reported.
    return closeChannel();
}

Error AMQPTarget::Save(const event::Event& e) {
    return send(e);
}

Result<std::shared_ptr<AMQPTarget>> NewAMQPTarget(const std::string& id, const AMQPArgs& args,
                                                  AMQPOptions opts) {
    Error last;
    // At least one attempt is made even for a count of 0 or less, so last holds a real failure
    // when it is returned.
    for (int attempt = 1; attempt <= std::max(1, opts.connectAttempts); ++attempt) {
        // Sleeps only between attempts: the defaults of 5 attempts and 2 s give four pauses, 8 s
        // in all, on top of the time spent dialling.
        if (attempt > 1) opts.clock->Sleep(opts.retryInterval);
        auto conn = amqpDial(args, opts);
        if (conn.ok()) return std::make_shared<AMQPTarget>(id, args, opts, std::move(*conn));
        last = conn.err();
    }
    return last;
}

}  // namespace vorex::target
