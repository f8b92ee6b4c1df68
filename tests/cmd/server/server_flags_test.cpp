#include "cmd/server/server_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex {
namespace {

// Sets an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(ServerFlags, AddressOnly) {
    const auto& flags = serverFlags();
    ASSERT_EQ(flags.size(), 1u);
    const auto* address = flags[0].As<cli::StringFlag>();
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->Name, "address");
    EXPECT_EQ(address->Usage, "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname");
    EXPECT_EQ(address->Value, ":9000");
    EXPECT_EQ(address->EnvVar, "");
    EXPECT_FALSE(address->Hidden);
}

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
        ScopedEnv home("HOME", "/home/dev/");
        EXPECT_EQ(getDefaultConfigDir(), "/home/dev/.vorex");
        EXPECT_EQ(getDefaultCertsDir(), "/home/dev/.vorex/certs");
    }
    {
        // Without HOME the account database still knows the directory.
        ScopedEnv home("HOME", nullptr);
        std::string dir = getDefaultConfigDir();
        if (!dir.empty()) {
            EXPECT_TRUE(dir.ends_with("/.vorex")) << dir;
        }
        EXPECT_EQ(getDefaultCertsDir(), dir.empty() ? "certs" : dir + "/certs");
    }
}

TEST(HandleCommonCmdArgs, FlagsSwitchTheLoggerModesOn) {
    struct Case {
        std::vector<std::string> args;
        bool json, quiet, anonymous;
    } cases[] = {
        {{"vorex", "server"}, false, false, false},
        {{"vorex", "--json", "server"}, true, true, false},
        {{"vorex", "server", "--quiet"}, false, true, false},
        {{"vorex", "--anonymous", "server", "--quiet"}, false, true, true},
        {{"vorex", "--json=false", "server"}, false, false, false},
    };
    for (const auto& c : cases) {
        logger::LoggerTestPeer::Scope scope;
        cli::App app = cli::NewApp();
        app.Name = "vorex";
        app.Flags = globalFlags();
        cli::Command server;
        server.Name = "server";
        server.Flags = serverFlags();
        server.Flags.insert(server.Flags.end(), globalFlags().begin(), globalFlags().end());
        server.Action = [](cli::Context& ctx) { handleCommonCmdArgs(ctx); };
        app.Commands = {server};
        Error err = app.Run(c.args);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(logger::IsJSON(), c.json) << c.args[1];
        EXPECT_EQ(logger::IsQuiet(), c.quiet) << c.args[1];
        EXPECT_EQ(logger::IsAnonymous(), c.anonymous) << c.args[1];
    }
}

}  // namespace
}  // namespace vorex
