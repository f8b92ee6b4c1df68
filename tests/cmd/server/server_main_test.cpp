// The server command's records, the process limits, the restart's choice of
// executable and the start-up banner's parts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/server/server_main.h"
#include "cmd/server/server_signals.h"
#include "cmd/server/server_startup_msg.h"
#include "cmd/util/console_colors.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

// The process id keeps test programs running side by side apart. Within one process the path is
// the same each time, so only one object may be alive at once: the first destroyed would remove
// the directory under the other.
struct tempDir {
    fs::path path = fs::temp_directory_path() / ("vorex-server-main-" + std::to_string(::getpid()));
    tempDir() { fs::create_directories(path); }
    ~tempDir() { fs::remove_all(path); }
};

TEST(ServerCommand, RecordsOfServerAndGateway) {
    cli::Command server = serverCmd();
    EXPECT_EQ(server.Name, "server");
    EXPECT_EQ(server.Usage, "start object storage server");
    std::vector<std::string> names;
    for (const cli::Flag& f : server.Flags) names.push_back(f.GetName());
    // Comparing whole vectors fixes the order as well: the command's own address flag first, then
    // the global ones.
    EXPECT_EQ(names, (std::vector<std::string>{"address", "config-dir, C", "certs-dir, S", "quiet", "anonymous",
                                               "json", "compat"}));
    EXPECT_NE(server.CustomHelpTemplate.find("DIR{1...64}"), std::string::npos);
    EXPECT_NE(server.CustomHelpTemplate.find("VOREX_ETCD_ENDPOINTS"), std::string::npos);

    cli::Command gateway = gatewayCmd();
    EXPECT_EQ(gateway.Usage, "start object storage gateway");
    EXPECT_EQ(gateway.Flags.size(), server.Flags.size());
}

TEST(SetMaxResources, ThreadLimitAboveTenThousandOnly) {
    EXPECT_EQ(threadLimitFor(11112), 0u);  // 90 % is 10000: not above
    // 90 % of 11113 is 10001.7, cut to 10001, the first result above 10000. For 11112 it is
    // 10000.8, cut to 10000, which gives 0.
    EXPECT_EQ(threadLimitFor(11113), 10001u);
    EXPECT_EQ(threadLimitFor(0), 0u);

    tempDir dir;
    const std::string file = (dir.path / "threads-max").string();
    // The blank and the newline around the number must be tolerated. The unnamed stream closes at
    // the end of the statement, so the text is on disk before it is read.
    std::ofstream(file) << " 11113\n";
    auto n = GetMaxThreads(file);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    EXPECT_EQ(*n, 11113u);
    std::ofstream(file) << "many";
    EXPECT_FALSE(GetMaxThreads(file).ok());
    EXPECT_FALSE(GetMaxThreads((dir.path / "absent").string()).ok());

    auto files = GetMaxOpenFileLimit();
    ASSERT_TRUE(files.ok());
    EXPECT_LE(files->first, files->second);
}

// The thread limit of start-up is applied: in a child process (the limit is
// the process's own), the soft limit on threads becomes the number asked
// for, or the hard limit when that is lower.
TEST(SetMaxResources, TheThreadLimitIsApplied) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &before), 0);
    const uint64_t want = 10001;
    // With a hard limit of 4096 the expected value is 4096; with an unlimited one, which is the
    // largest value of the type, it is 10001.
    const uint64_t expect = std::min<uint64_t>(want, before.rlim_max);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code: 2 when setThreadLimit fails, 3 when the limit
    // cannot be read back, 1 when the limits are not as expected. It leaves by _exit so that it
    // neither goes on to run further tests nor flushes output buffers copied from the parent.
    if (pid == 0) {
        if (setThreadLimit(want)) ::_exit(2);
        struct rlimit after {};
        if (::getrlimit(RLIMIT_NPROC, &after) != 0) ::_exit(3);
        ::_exit(after.rlim_cur == expect && after.rlim_max == before.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked first because WEXITSTATUS means something only after a normal exit; a child killed
    // by a signal stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RestartProcess, ExecutableIsResolvedNeverSearched) {
    tempDir dir;
    const fs::path exe = dir.path / "vorex";
    std::ofstream(exe) << "#!/bin/sh\n";
    // A file made by a stream has no execute bit, and restartExecutable refuses such a file, as
    // the end of this test shows.
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_symlink(exe, dir.path / "link");

    // A name with a slash is made absolute and resolved.
    auto r = restartExecutable((dir.path / "sub" / ".." / "link").string());
    EXPECT_FALSE(r.ok());  // "sub" does not exist: no guessing
    // Once "sub" exists, "sub/.." leads back to the directory and "link" on to "vorex", hence
    // canonical(exe). Shortening the path as text alone would have accepted the first call too.
    fs::create_directories(dir.path / "sub");
    r = restartExecutable((dir.path / "sub" / ".." / "link").string());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*r, fs::canonical(exe).string());

    // A bare name is not looked up on the search path: the running executable's link is.
    r = restartExecutable("sh", (dir.path / "link").string());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // "sh" is on practically every search path, so a lookup would show up here as the shell's
    // path.
    EXPECT_EQ(*r, fs::canonical(exe).string());

    // A file that cannot be executed is refused.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(restartExecutable(exe.string()).ok());
    EXPECT_FALSE(restartExecutable("./no-such-vorex-binary").ok());
}

TEST(HandleSignals, SignalNames) {
    EXPECT_EQ(signalName(SIGINT), "INTERRUPT");
    EXPECT_EQ(signalName(SIGTERM), "TERMINATED");
}

TEST(EndpointsPresent, ArgumentsOrTheVariableEvenEmpty) {
    cli::App app = cli::NewApp();
    bool present = false;
    cli::Command cmd = serverCmd();
    // The action is replaced before the command is copied into app.Commands, so a run only parses
    // the arguments and records the answer, without starting a server. Each run overwrites
    // present.
    cmd.Action = [&](cli::Context& ctx) { present = endpointsPresent(ctx); };
    app.Commands = {cmd};
    ::unsetenv("VOREX_ENDPOINTS");
    ASSERT_FALSE(app.Run({"vorex", "server"}));
    EXPECT_FALSE(present);
    ASSERT_FALSE(app.Run({"vorex", "server", "/data"}));
    EXPECT_TRUE(present);
    ::setenv("VOREX_ENDPOINTS", "", 1);
    ASSERT_FALSE(app.Run({"vorex", "server"}));
    EXPECT_TRUE(present);
    ::unsetenv("VOREX_ENDPOINTS");
}

TEST(StartupBanner, StripStandardPorts) {
    const std::string savedHost = serverHost;
    serverHost = "";
    // Six endpoints go in and four come out. Port 80 is dropped for http and 443 for https, while
    // 9000 stays; with serverHost empty, the IPv6 address and the host name are left out, and text
    // that is no URL passes through unchanged.
    EXPECT_EQ(stripStandardPorts({"http://10.0.0.1:9000", "http://10.0.0.2:80", "https://10.0.0.3:443",
                                  "http://[fe80::1]:9000", "http://node1:9000", "%%bad"}),
              (std::vector<std::string>{"http://10.0.0.1:9000", "http://10.0.0.2", "https://10.0.0.3", "%%bad"}));
    // A host name is kept once it equals the configured serverHost.
    serverHost = "node1";
    EXPECT_EQ(stripStandardPorts({"http://node1:9000"}), (std::vector<std::string>{"http://node1:9000"}));
    serverHost = savedHost;
    EXPECT_TRUE(isNotIPv4("::1"));
    EXPECT_TRUE(isNotIPv4("example.com"));
    EXPECT_FALSE(isNotIPv4("127.0.0.1"));
}

TEST(StartupBanner, SizesAndStatusLine) {
    EXPECT_EQ(humanizeIBytes(5), "5 B");
    // 1536 / 1024 is 1.5; 1023 is the last size still shown in plain bytes.
    EXPECT_EQ(humanizeIBytes(1536), "1.5 KiB");
    EXPECT_EQ(humanizeIBytes(10ull << 30), "10 GiB");
    EXPECT_EQ(humanizeIBytes(1023), "1023 B");

    // With the callback answering false the text is expected without colour codes, so it can be
    // compared exactly.
    initConsoleColors([] { return false; });
    StorageInfo info;
    info.Backend.Type = BackendType::FS;
    // The FS backend has no disk status line, so the message is empty; Erasure below prints both
    // counts.
    EXPECT_EQ(getStorageInfoMsg(info), "");
    info.Backend.Type = BackendType::Erasure;
    info.Backend.OnlineDisks = 3;
    info.Backend.OfflineDisks = 1;
    EXPECT_EQ(getStorageInfoMsg(info), "Status:         3 Online, 1 Offline. ");
}

TEST(StartupBanner, ToAFileWithoutCredentialsOrCommandLine) {
    initConsoleColors([] { return false; });
    const std::string savedHost = serverHost;
    serverHost = "";
    logger::CaptureStdout cap;
    printStartupMessage({"http://127.0.0.1:9000", "http://10.1.2.3:9000"});
    // Restored before the checks, so that the global is back in place whatever they find.
    serverHost = savedHost;
    const std::string out = cap.str();
    EXPECT_NE(out.find("Endpoint:  http://127.0.0.1:9000  http://10.1.2.3:9000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nObject API (Amazon S3 compatible):\n"), std::string::npos) << out;
    // These searches must find nothing: no credential labels, no client hints and no escape
    // sequence that would begin a colour code.
    EXPECT_EQ(out.find("AccessKey"), std::string::npos) << out;
    EXPECT_EQ(out.find("SecretKey"), std::string::npos) << out;
    EXPECT_EQ(out.find("Command-line Access"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
}

}  // namespace
}  // namespace vorex
