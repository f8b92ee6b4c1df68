#include "cmd/server/server_flags.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "cmd/logger/logger.h"

namespace vorex {

namespace {

std::string homeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "";
}

}  // namespace

std::string getDefaultConfigDir() {
    std::string home = homeDir();
    if (home.empty()) return "";
    return PathJoin(home, ".vorex");
}

std::string getDefaultCertsDir() {
    return PathJoin(getDefaultConfigDir(), "certs");
}

const std::vector<cli::Flag>& serverFlags() {
    static const std::vector<cli::Flag> flags = {
        cli::StringFlag{
            .Name = "address",
            .Usage = "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname",
            .Value = ":9000",
        },
    };
    return flags;
}

const std::vector<cli::Flag>& globalFlags() {
    static const std::vector<cli::Flag> flags = {
        cli::StringFlag{
            .Name = "config-dir, C",
            .Usage = "[DEPRECATED] path to legacy configuration directory",
            .Value = getDefaultConfigDir(),
        },
        cli::StringFlag{
            .Name = "certs-dir, S",
            .Usage = "path to certs directory",
            .Value = getDefaultCertsDir(),
        },
        cli::BoolFlag{.Name = "quiet", .Usage = "disable startup information"},
        cli::BoolFlag{.Name = "anonymous", .Usage = "hide sensitive information from logging"},
        cli::BoolFlag{.Name = "json", .Usage = "output server logs and startup information in json format"},
        cli::BoolFlag{.Name = "compat", .Usage = "trade off performance for S3 compatibility"},
    };
    return flags;
}

void handleCommonCmdArgs(cli::Context& ctx) {
    // The value decides, not mere presence: "--json=false" leaves JSON mode off.
    if (ctx.Bool("json") || ctx.GlobalBool("json")) logger::EnableJSON();
    if (ctx.Bool("quiet") || ctx.GlobalBool("quiet")) logger::EnableQuiet();
    if (ctx.Bool("anonymous") || ctx.GlobalBool("anonymous")) logger::EnableAnonymous();
}

}  // namespace vorex
