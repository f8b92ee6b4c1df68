// A real RabbitMQ broker for tests: Debian's rabbitmq-server on a free
// loopback port, with its own node name, Erlang port mapper (on a port of its
// own, so that nothing outlives the tests), database, logs and cookie in a
// temporary folder. It takes seconds to start, so a test executable shares
// one (sharedRabbitMQ) and stops it at exit. Restart keeps port and data.
//
// AMQPClient is the consumer side: a plain connection of the client library
// that declares, binds and reads.
//
// Thread safety: one owner thread.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "server_process.h"

namespace vorex::target::testing {

// One connection with channel 1 open; every failure is reported to gtest.
class AMQPClient {
public:
    explicit AMQPClient(int port) {
        conn_ = amqp_new_connection();
        amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
        timeval tv{5, 0};
        if (amqp_socket_open_noblock(sock, "127.0.0.1", port, &tv) != AMQP_STATUS_OK) return;
        amqp_set_rpc_timeout(conn_, &tv);
        if (amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
            AMQP_RESPONSE_NORMAL) {
            return;
        }
        amqp_channel_open(conn_, 1);
        ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    }
    ~AMQPClient() {
        if (ok_) {
            amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
            amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(conn_);
    }
    AMQPClient(const AMQPClient&) = delete;
    AMQPClient& operator=(const AMQPClient&) = delete;

    bool ok() const { return ok_; }

    bool DeclareExchange(const std::string& name, const std::string& type, bool durable) {
        amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type.c_str()), 0,
                              durable, 0, 0, amqp_empty_table);
        return checked("declare exchange " + name);
    }

    // A new server-named queue bound to `exchange` with `key`; its name.
    std::string BindQueue(const std::string& exchange, const std::string& key) {
        auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
        if (!checked("declare queue")) return "";
        std::string name(static_cast<char*>(q->queue.bytes), q->queue.len);
        amqp_queue_bind(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes(key.c_str()), amqp_empty_table);
        if (!checked("bind queue")) return "";
        return name;
    }

    struct Message {
        std::string body, contentType;
        uint8_t deliveryMode = 0;
        uint32_t flags = 0;
    };

    // The next message of `queue`, waiting at most `limit` for one.
    std::optional<Message> Get(const std::string& queue,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) {
                ADD_FAILURE() << "basic.get failed";
                return std::nullopt;
            }
            if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
                amqp_message_t m;
                if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                    ADD_FAILURE() << "reading the message failed";
                    return std::nullopt;
                }
                Message out;
                out.body.assign(static_cast<char*>(m.body.bytes), m.body.len);
                out.flags = m.properties._flags;
                if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
                    out.contentType.assign(static_cast<char*>(m.properties.content_type.bytes),
                                           m.properties.content_type.len);
                }
                if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
                    out.deliveryMode = m.properties.delivery_mode;
                amqp_destroy_message(&m);
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

private:
    bool checked(const std::string& what) {
        amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
        ADD_FAILURE() << what << " failed (reply type " << r.reply_type << ")";
        ok_ = false;
        return false;
    }

    amqp_connection_state_t conn_ = nullptr;
    bool ok_ = false;
};

class RabbitMQServer {
public:
    RabbitMQServer() {
        script_ = findProgram({"/usr/lib/rabbitmq/bin/rabbitmq-server"});
        epmd_ = findProgram({"/usr/bin/epmd", "/usr/lib/erlang/bin/epmd"});
        if (script_.empty() || epmd_.empty()) {
            ADD_FAILURE() << "rabbitmq-server is not installed (Debian package rabbitmq-server, see "
                             "scripts/install-deps)";
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorex-rabbitmq-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        port_ = freePort();
        epmdPort_ = freePort();
        distPort_ = freePort();
        node_ = "vorex-test-" + std::to_string(::getpid()) + "@localhost";
        std::ofstream(dir_ + "/rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << port_ << "\n";
        std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
        // The port mapper is ours: it ends with the broker instead of
        // staying behind as a daemon.
        if (!epmdProc_.Start({epmd_, "-address", "127.0.0.1", "-port", std::to_string(epmdPort_)}, {},
                             dir_ + "/epmd.log")) {
            return;
        }
        ok_ = Start();
    }
    ~RabbitMQServer() {
        Stop();
        epmdProc_.Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    RabbitMQServer(const RabbitMQServer&) = delete;
    RabbitMQServer& operator=(const RabbitMQServer&) = delete;

    // Starts the broker and waits until a client can log in.
    bool Start() {
        std::vector<std::string> env = {"HOME=" + dir_,
                                        "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
                                        "RABBITMQ_NODENAME=" + node_,
                                        "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
                                        "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
                                        "RABBITMQ_LOG_BASE=" + dir_ + "/log",
                                        "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf",
                                        "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
                                        "RABBITMQ_PID_FILE=" + dir_ + "/rabbitmq.pid",
                                        "RABBITMQ_LOGS=-"};
        if (!proc_.Start({script_}, env, dir_ + "/rabbitmq.log")) return false;
        return waitReady(proc_, "rabbitmq-server",
                         [this] { return portAccepts(port_) && AMQPClient(port_).ok(); });
    }

    // Stops the broker (its start script stops the Erlang node).
    void Stop() { proc_.Stop(std::chrono::seconds(90)); }

    bool ok() const { return ok_; }
    int Port() const { return port_; }
    std::string URL() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_); }
    std::string Log() const { return proc_.Log(); }

private:
    std::string script_, epmd_, dir_, node_;
    int port_ = 0, epmdPort_ = 0, distPort_ = 0;
    ServerProcess epmdProc_, proc_;
    bool ok_ = false;
};

// The broker of this test executable, started on first use.
inline RabbitMQServer& sharedRabbitMQ() {
    static RabbitMQServer server;
    return server;
}

}  // namespace vorex::target::testing
