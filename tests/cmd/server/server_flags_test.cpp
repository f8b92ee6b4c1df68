/*
 * Checks the command-line flag tables, the default directories and the handling of the flags that
 * commands share. The handling tests go through runCommonCmdArgs, which wraps those flags in a
 * small application, runs an argument list through it and hands back the console text and any exit
 * code. The other effects are read from process globals such as configDir, certsDir and quietMode,
 * so what one run leaves behind is visible to the next unless it is reset or overwritten.
 * Directories are created for real beneath a temporary directory, and modeOf reads their
 * permission bits back.
 */
#include "cmd/server/server_flags.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"
#include "testutil/permission_bits.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

// Sets an environment variable for a scope.
class ScopedEnv {
public:
    // The old value is copied into saved_ before the change, because the pointer from getenv may
    // not survive a later setenv or unsetenv. A null value removes the variable, which is a
    // different state from setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // An unset saved_ means the variable did not exist before, so it is removed again instead of
    // being left behind as an empty one.
    ~ScopedEnv() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; a string literal does.
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(ServerFlags, AddressOnly) {
    const auto& flags = serverFlags();
    // Fatal rather than EXPECT, since flags[0] is read next and would be out of range in an empty
    // list.
    ASSERT_EQ(flags.size(), 1u);
    const auto* address = flags[0].As<cli::StringFlag>();
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->Name, "address");
    EXPECT_EQ(address->Usage, "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname");
    EXPECT_EQ(address->Value, ":9000");
    EXPECT_EQ(address->EnvVar, "");
    EXPECT_FALSE(address->Hidden);
}

// The table is read by position: two string flags, then four boolean ones. Adding or moving a
// global flag therefore means changing the count, the indexes or the bools array here.
TEST(GlobalFlags, NamesUsagesAndDefaultsInOrder) {
    const auto& flags = globalFlags();
    ASSERT_EQ(flags.size(), 6u);
    const auto* config = flags[0].As<cli::StringFlag>();
    const auto* certs = flags[1].As<cli::StringFlag>();
    ASSERT_TRUE(config && certs);
    EXPECT_EQ(config->Name, "config-dir, C");
    EXPECT_EQ(config->Usage, "[DEPRECATED] path to legacy configuration directory");
    EXPECT_EQ(config->Value, getDefaultConfigDir());
    EXPECT_EQ(certs->Name, "certs-dir, S");
    EXPECT_EQ(certs->Usage, "path to certs directory");
    EXPECT_EQ(certs->Value, getDefaultCertsDir());
    struct Want {
        const char* name;
        const char* usage;
    } bools[] = {
        {"quiet", "disable startup information"},
        {"anonymous", "hide sensitive information from logging"},
        {"json", "output server logs and startup information in json format"},
        {"compat", "trade off performance for S3 compatibility"},
    };
    for (size_t i = 0; i < 4; ++i) {
        // The boolean flags start at index 2, so bools[0] pairs with flags[2] and bools[3] with
        // flags[5], the last one.
        const auto* f = flags[i + 2].As<cli::BoolFlag>();
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->Name, bools[i].name);
        EXPECT_EQ(f->Usage, bools[i].usage);
        EXPECT_EQ(f->EnvVar, "");
        EXPECT_FALSE(f->Hidden);
    }
}

TEST(DefaultDirs, UnderTheHomeDirectory) {
    {
        // The trailing slash is deliberate: it must not be doubled, so "/home/dev/" gives
        // "/home/dev/.vorex".
        ScopedEnv home("HOME", "/home/dev/");
        EXPECT_EQ(getDefaultConfigDir(), "/home/dev/.vorex");
        EXPECT_EQ(getDefaultCertsDir(), "/home/dev/.vorex/certs");
    }
    {
        // Without HOME the account database still knows the directory.
        ScopedEnv home("HOME", nullptr);
        std::string dir = getDefaultConfigDir();
        // An empty result is accepted too, for an account without a known home directory; the
        // certificates default is then the bare relative name "certs".
        if (!dir.empty()) {
            EXPECT_TRUE(dir.ends_with("/.vorex")) << dir;
        }
        EXPECT_EQ(getDefaultCertsDir(), dir.empty() ? "certs" : dir + "/certs");
    }
}

// Runs handleCommonCmdArgs for `args` with the default configuration
// directory `defaultConfig` (its "certs" the default certificates one); the
// console output and the exit code of a fatal message.
struct CmdOutcome {
    std::string out;
    // Unset when handleCommonCmdArgs returned normally, which is not the same as an exit code of
    // 0.
    std::optional<int> exitCode;
};
CmdOutcome runCommonCmdArgs(const std::vector<std::string>& args, const std::string& defaultConfig) {
    // Both records are process globals, so they are copied here and put back before the return;
    // the next call then starts from the original defaults.
    ConfigDir savedConfig = defaultConfigDirRecord, savedCerts = defaultCertsDirRecord;
    defaultConfigDirRecord = ConfigDir{defaultConfig};
    // An empty default stands for having no home directory. The certificates default must then
    // stay empty as well, not become "/certs" at the root.
    defaultCertsDirRecord = ConfigDir{defaultConfig.empty() ? "" : defaultConfig + "/certs"};
    logger::RegisterUIError(fmtError);
    CmdOutcome o;
    logger::CaptureStdout cap;
    cli::App app = cli::NewApp();
    app.Name = "vorex";
    app.Flags = globalFlags();
    cli::Command server;
    server.Name = "server";
    server.Flags = serverFlags();
    // The global flags belong to the command as well as to the application, so "--quiet" is
    // accepted both before and after "server".
    server.Flags.insert(server.Flags.end(), globalFlags().begin(), globalFlags().end());
    // The action runs inside app.Run and writes to o by reference. FatalExit is caught here so
    // that it becomes an exit code instead of unwinding through Run; the error checked after Run
    // is thus a separate matter from a fatal message.
    server.Action = [&o](cli::Context& ctx) {
        try {
            handleCommonCmdArgs(ctx);
        } catch (const logger::FatalExit& e) {
            o.exitCode = e.code;
        }
    };
    app.Commands = {server};
    Error err = app.Run(args);
    EXPECT_FALSE(err) << err.Message();
    o.out = cap.str();
    defaultConfigDirRecord = savedConfig;
    defaultCertsDirRecord = savedCerts;
    return o;
}

// Gives 0 when stat fails, so a missing path fails a comparison with 0700. The mask drops the file
// type: a directory's 040700 becomes 0700.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(HandleCommonCmdArgs, FlagsSwitchTheLoggerModesOn) {
    struct Case {
        std::vector<std::string> args;
        // The quiet column is what logger::IsQuiet should report, not quietMode. In the "--json"
        // row it is true, while quietMode is expected to be true && !true, that is false.
        bool json, quiet, anonymous;
    } cases[] = {
        {{"vorex", "server"}, false, false, false},
        {{"vorex", "--json", "server"}, true, true, false},
        {{"vorex", "server", "--quiet"}, false, true, false},
        {{"vorex", "--anonymous", "server", "--quiet"}, false, true, true},
        {{"vorex", "--json=false", "server"}, false, false, false},
    };
    testutil::TempDir tmp;
    for (const auto& c : cases) {
        logger::LoggerTestPeer::Scope scope;
        // Cleared for each case, because a row without a flag must not inherit the mode from the
        // row before it, as "--quiet" after "--json" would.
        jsonMode = quietMode = anonymousMode = false;
        auto o = runCommonCmdArgs(c.args, tmp.path() + "/home/.vorex");
        ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
        EXPECT_EQ(logger::IsJSON(), c.json) << c.args[1];
        EXPECT_EQ(logger::IsQuiet(), c.quiet) << c.args[1];
        EXPECT_EQ(logger::IsAnonymous(), c.anonymous) << c.args[1];
        EXPECT_EQ(jsonMode.load(), c.json) << c.args[1];
        // JSON output is quiet in the logger, but only the flag sets quiet mode.
        EXPECT_EQ(quietMode.load(), c.quiet && !c.json) << c.args[1];
        EXPECT_EQ(anonymousMode.load(), c.anonymous) << c.args[1];
    }
}

TEST(HandleCommonCmdArgs, DirectoriesFromTheFlagsWithOwnerOnlyModes) {
    logger::LoggerTestPeer::Scope scope;
    testutil::TempDir tmp;
    std::string x = tmp.path() + "/x";
    // Only the configuration directory: the certificates go beneath it.
    auto o = runCommonCmdArgs({"vorex", "--config-dir", x, "server"}, tmp.path() + "/home/.vorex");
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    EXPECT_EQ(configDir.Get(), x);
    EXPECT_EQ(certsDir.Get(), x + "/certs");
    EXPECT_EQ(certsCADir.Get(), x + "/certs/CAs");
    // Checking every level shows that the parents created on the way are owner-only too, not just
    // the last directory.
    for (const auto& d : {x, x + "/certs", x + "/certs/CAs"}) EXPECT_EQ(modeOf(d), 0700u) << d;

    // Both flags: the certificates directory of its own flag.
    std::string y = tmp.path() + "/y";
    o = runCommonCmdArgs({"vorex", "server", "--config-dir", x, "--certs-dir", y},
                         tmp.path() + "/home/.vorex");
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    EXPECT_EQ(certsDir.Get(), y);
    EXPECT_EQ(certsCADir.Get(), y + "/CAs");
    EXPECT_EQ(modeOf(y + "/CAs"), 0700u);
}

TEST(HandleCommonCmdArgs, DefaultsRelativePathsAddressAndCompat) {
    logger::LoggerTestPeer::Scope scope;
    testutil::TempDir tmp;
    std::string home = tmp.path() + "/home/.vorex";
    // Put back at the end of the test, since "--compat" turns this process-wide switch on.
    bool savedCompat = s3CompatMode;
    auto o = runCommonCmdArgs({"vorex", "server", "--address", "127.0.0.1:9100", "--compat"}, home);
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    EXPECT_EQ(configDir.Get(), home);
    EXPECT_EQ(certsDir.Get(), home + "/certs");
    EXPECT_EQ(modeOf(home + "/certs/CAs"), 0700u);
    EXPECT_EQ(addressFlagValue, "127.0.0.1:9100");
    EXPECT_TRUE(s3CompatMode.load());

    // A relative directory is made absolute against the working directory.
    auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is switched back straight after the
    // run, before the ASSERT that could leave the test early.
    std::filesystem::current_path(tmp.path());
    o = runCommonCmdArgs({"vorex", "server", "--config-dir", "rel/cfg"}, home);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    EXPECT_EQ(configDir.Get(), tmp.path() + "/rel/cfg");
    EXPECT_EQ(addressFlagValue, ":9000");
    s3CompatMode = savedCompat;
}

TEST(HandleCommonCmdArgs, DirectoryFailuresAreFatal) {
    logger::LoggerTestPeer::Scope scope;
    testutil::TempDir tmp;
    std::string file = tmp.path() + "/file";
    // A regular file in the place of a directory makes creation fail whatever rights the user has,
    // unlike a mode bit.
    std::ofstream(file) << "x";
    struct Case {
        std::vector<std::string> args;
        // Empty in the first row only. The second row has a usable default and still fails,
        // because the flag itself is given as an empty string.
        std::string defaultConfig;
        // Searched for as a part of the output. The two creation messages stop after ": ", leaving
        // the system's reason open.
        std::string want;
    } cases[] = {
        // No home directory and no flag.
        {{"vorex", "server"}, "", "config-dir option must be provided: Invalid arguments specified."},
        {{"vorex", "server", "--config-dir", ""},
         tmp.path() + "/h",
         "config-dir directory cannot be empty: empty directory."},
        {{"vorex", "server", "--config-dir", file + "/sub"},
         tmp.path() + "/h",
         "Unable to create directory specified config-dir=" + file + "/sub: "},
        {{"vorex", "server", "--certs-dir", file},
         tmp.path() + "/h",
         "Unable to create directory specified certs-dir=" + file + ": "},
    };
    for (const auto& c : cases) {
        auto o = runCommonCmdArgs(c.args, c.defaultConfig);
        EXPECT_EQ(o.exitCode, 1) << c.want;
        EXPECT_NE(o.out.find(c.want), std::string::npos) << o.out;
    }
}

TEST(MkdirAllIgnorePerm, PermissionRefusalCountsAsSuccess) {
    testutil::TempDir tmp;
    std::string file = tmp.path() + "/file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(mkdirAllIgnorePerm(tmp.path() + "/a/b/c"));
    EXPECT_EQ(modeOf(tmp.path() + "/a/b/c"), 0700u);
    EXPECT_FALSE(mkdirAllIgnorePerm(tmp.path() + "/a/b/c")) << "an existing directory is fine";
    // Only a permission refusal is forgiven: a regular file as the parent, or at the path itself,
    // is still reported as an error.
    EXPECT_TRUE(mkdirAllIgnorePerm(file + "/x"));
    EXPECT_TRUE(mkdirAllIgnorePerm(file));
    std::string locked = tmp.path() + "/locked";
    ASSERT_FALSE(mkdirAllIgnorePerm(locked));
    ::chmod(locked.c_str(), 0500);
    {
        testutil::PermissionBitsBind asUser;
        ASSERT_TRUE(asUser.active());
        // Proves that creating something here really fails. Without the probe, the check below
        // could pass merely because the directory was made, as happens for a privileged user whom
        // mode bits do not stop.
        ASSERT_NE(::mkdir((locked + "/probe").c_str(), 0700), 0) << "the permission bits bind";
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(mkdirAllIgnorePerm(locked + "/inner"));
    }
    ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace vorex
