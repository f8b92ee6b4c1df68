// Real database servers for the MySQL and PostgreSQL target tests: Debian's
// MariaDB (it speaks the MySQL protocol) and PostgreSQL 15, each set up in a
// temporary folder and listening on a free loopback port, started once per
// test process on first use and stopped at its end. A missing server binary
// or a server that does not come up fails the test (it never skips).
//
// The tests run as root: MariaDB is told to run as root, PostgreSQL (which
// refuses root) runs as the "postgres" user of its Debian package.
#pragma once

#include <arpa/inet.h>
#include <errmsg.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "pkg/event/event.h"

namespace vorex::target::testing {

// An event of `name` for photos/<object> at `time`, with an ETag that tells
// events apart.
inline event::Event sqlTestEvent(event::Name name, const std::string& object, const std::string& time,
                                 const std::string& etag = "e1") {
    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.AwsRegion = "us-east-1";
    e.EventTime = time;
    e.EventName = name;
    e.S3.SchemaVersion = "1.0";
    e.S3.Bucket.Name = "photos";
    e.S3.Object.Key = QueryEscape(object);
    e.S3.Object.ETag = etag;
    e.S3.Object.Sequencer = "1";
    return e;
}

using Rows = std::vector<std::vector<std::string>>;

inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A user to run a child as (the user's own group); root when not given.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts `args` with its output in `log`. The child dies with this process
// (a crashed test leaves no server behind).
inline pid_t spawnChild(const std::vector<std::string>& args, const std::string& log, RunAs as = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (as.uid != 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) ::_exit(126);
    }
    // Set after the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Runs `args` to its end; its exit status, or -1.
inline int runToEnd(const std::vector<std::string>& args, const std::string& log, RunAs as = {}) {
    pid_t pid = spawnChild(args, log, as);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Sends `sig` and waits (at most 60 s) for the end, then kills.
inline void stopChild(pid_t& pid, int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

inline bool childExited(pid_t& pid) {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
    return pid <= 0;
}

inline std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

inline std::string makeTempDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

// MariaDB with a database and a user with a password that may reach it over
// TCP; the tests' own queries go through the root account on the socket.
class MariaDBServer {
public:
    static constexpr const char* bin = "/usr/sbin/mariadbd";
    static constexpr const char* installer = "/usr/bin/mariadb-install-db";
    const std::string user = "vorex";
    const std::string password = "se:cr@t pw";
    const std::string database = "vorexdb";

    MariaDBServer() {
        for (const char* p : {bin, installer}) {
            if (::access(p, X_OK) != 0) {
                ADD_FAILURE() << p << " is missing (Debian package mariadb-server, see scripts/install-deps)";
                return;
            }
        }
        dir_ = makeTempDir("vorex-mariadb-");
        port_ = freeLoopbackPort();
        // Each server has a temporary folder of its own: servers set up side by
        // side would otherwise meet in /tmp under the same temporary table names.
        std::filesystem::create_directory(dir_ + "/tmp");
        if (runToEnd(
                {installer, "--no-defaults", "--datadir=" + dir_ + "/data", "--tmpdir=" + dir_ + "/tmp",
                 "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db",
                 "--innodb-flush-method=nosync", "--innodb-doublewrite=0", "--innodb-buffer-pool-size=32M"},
                dir_ + "/install.log") != 0) {
            ADD_FAILURE() << "mariadb-install-db failed:\n" << tail(dir_ + "/install.log");
            return;
        }
        if (!Start()) return;
        ok_ = Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'") &&
              Exec("CREATE DATABASE " + database) &&
              Exec("GRANT ALL ON " + database + ".* TO '" + user + "'@'127.0.0.1'");
    }

    ~MariaDBServer() {
        stopChild(pid_, SIGTERM);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    MariaDBServer(const MariaDBServer&) = delete;
    MariaDBServer& operator=(const MariaDBServer&) = delete;

    bool Ok() const { return ok_; }
    int Port() const { return port_; }

    // Starts the server on its folder and port and waits (at most 120 s) until
    // it answers.
    bool Start() {
        pid_ = spawnChild(
            {bin, "--no-defaults", "--datadir=" + dir_ + "/data", "--tmpdir=" + dir_ + "/tmp", "--user=root",
             "--bind-address=127.0.0.1", "--port=" + std::to_string(port_), "--socket=" + socket(),
             "--pid-file=" + dir_ + "/mariadb.pid", "--skip-log-bin", "--innodb-flush-method=nosync",
             "--innodb-doublewrite=0", "--innodb-buffer-pool-size=32M"},
            dir_ + "/server.log");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            if (childExited(pid_)) break;
            if (auto c = rootConn()) {
                mysql_close(c);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "mariadbd did not come up:\n" << tail(dir_ + "/server.log");
        return false;
    }
    void Stop() { stopChild(pid_, SIGTERM); }

    // The DSN of the test user over TCP.
    std::string DSN() const {
        return user + ":" + password + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + database;
    }

    // Runs one statement as root; false (and a test failure) on an error.
    bool Exec(const std::string& sql) { return Query(sql).has_value(); }

    // The rows of one statement as texts (NULL as "NULL"), as root in the
    // test database when it exists.
    std::optional<Rows> Query(const std::string& sql) {
        MYSQL* c = rootConn();
        if (!c) {
            ADD_FAILURE() << "no root connection to mariadbd";
            return std::nullopt;
        }
        mysql_select_db(c, database.c_str());
        std::optional<Rows> out;
        if (mysql_query(c, sql.c_str()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(c);
        } else {
            out.emplace();
            if (MYSQL_RES* res = mysql_store_result(c)) {
                unsigned n = mysql_num_fields(res);
                while (MYSQL_ROW row = mysql_fetch_row(res)) {
                    unsigned long* lens = mysql_fetch_lengths(res);
                    std::vector<std::string> r;
                    for (unsigned i = 0; i < n; ++i)
                        r.push_back(row[i] ? std::string(row[i], lens[i]) : "NULL");
                    out->push_back(std::move(r));
                }
                mysql_free_result(res);
            }
        }
        mysql_close(c);
        return out;
    }

private:
    std::string socket() const { return dir_ + "/mariadb.sock"; }

    MYSQL* rootConn() const {
        MYSQL* c = mysql_init(nullptr);
        unsigned int timeout = 5;
        mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (!mysql_real_connect(c, nullptr, "root", "", nullptr, 0, socket().c_str(), 0)) {
            mysql_close(c);
            return nullptr;
        }
        return c;
    }

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// The one MariaDB of this test process, started on first use.
inline MariaDBServer& sharedMariaDB() {
    static auto* server = new MariaDBServer();
    static const bool stopAtExit = [] {
        std::atexit([] { delete server; });
        return true;
    }();
    (void)stopAtExit;
    return *server;
}

// PostgreSQL 15 with a superuser that logs in with a password over TCP and
// a database for the tests.
class PostgresServer {
public:
    static constexpr const char* binDir = "/usr/lib/postgresql/15/bin";
    const std::string user = "vorex";
    const std::string password = "p w'x\\y";
    const std::string database = "vorexdb";

    PostgresServer() {
        for (const char* p : {"initdb", "postgres"}) {
            if (::access((std::string(binDir) + "/" + p).c_str(), X_OK) != 0) {
                ADD_FAILURE() << binDir << "/" << p
                              << " is missing (Debian package postgresql, see scripts/install-deps)";
                return;
            }
        }
        const passwd* pw = ::getpwnam("postgres");
        if (!pw) {
            ADD_FAILURE() << "no user postgres (Debian package postgresql, see scripts/install-deps)";
            return;
        }
        as_ = RunAs{pw->pw_uid, pw->pw_gid};
        dir_ = makeTempDir("vorex-postgres-");
        port_ = freeLoopbackPort();
        {
            std::ofstream f(dir_ + "/pw");
            f << password << "\n";
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
            (void)::chown(e.path().c_str(), as_.uid, as_.gid);
        }
        (void)::chown(dir_.c_str(), as_.uid, as_.gid);
        if (runToEnd({std::string(binDir) + "/initdb", "-D", dir_ + "/data", "-U", user,
                      "--pwfile=" + dir_ + "/pw", "--auth=scram-sha-256", "-N", "-E", "UTF8", "--locale=C"},
                     dir_ + "/initdb.log", as_) != 0) {
            ADD_FAILURE() << "initdb failed:\n" << tail(dir_ + "/initdb.log");
            return;
        }
        if (!Start()) return;
        ok_ = Exec("CREATE DATABASE " + database, "postgres");
    }

    ~PostgresServer() {
        stopChild(pid_, SIGINT);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool Ok() const { return ok_; }
    int Port() const { return port_; }

    // Starts the server on its folder and port and waits (at most 120 s)
    // until it answers.
    bool Start() {
        pid_ =
            spawnChild({std::string(binDir) + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_),
                        "-k", dir_, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"},
                       dir_ + "/server.log", as_);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            if (childExited(pid_)) break;
            PGconn* c = connect("postgres");
            bool up = PQstatus(c) == CONNECTION_OK;
            PQfinish(c);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "postgres did not come up:\n" << tail(dir_ + "/server.log");
        return false;
    }
    // A fast shutdown: open sessions are ended.
    void Stop() { stopChild(pid_, SIGINT); }

    bool Exec(const std::string& sql, const std::string& db = "") { return Query(sql, db).has_value(); }

    // The rows of one statement as texts (NULL as "NULL").
    std::optional<Rows> Query(const std::string& sql, const std::string& db = "") {
        PGconn* c = connect(db.empty() ? database : db);
        std::optional<Rows> out;
        if (PQstatus(c) != CONNECTION_OK) {
            ADD_FAILURE() << "no connection to postgres: " << PQerrorMessage(c);
        } else if (PGresult* r = PQexec(c, sql.c_str()); r) {
            auto st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
            } else {
                out.emplace();
                for (int i = 0; i < PQntuples(r); ++i) {
                    std::vector<std::string> row;
                    for (int j = 0; j < PQnfields(r); ++j) {
                        row.push_back(PQgetisnull(r, i, j) ? "NULL" : std::string(PQgetvalue(r, i, j)));
                    }
                    out->push_back(std::move(row));
                }
            }
            PQclear(r);
        }
        PQfinish(c);
        return out;
    }

private:
    PGconn* connect(const std::string& db) const {
        const std::string port = std::to_string(port_);
        const char* k[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
        const char* v[] = {"127.0.0.1", port.c_str(), user.c_str(), password.c_str(),
                           db.c_str(),  "5",          nullptr};
        return PQconnectdbParams(k, v, 0);
    }

    RunAs as_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// The one PostgreSQL of this test process, started on first use.
inline PostgresServer& sharedPostgres() {
    static auto* server = new PostgresServer();
    static const bool stopAtExit = [] {
        std::atexit([] { delete server; });
        return true;
    }();
    (void)stopAtExit;
    return *server;
}

}  // namespace vorex::target::testing
