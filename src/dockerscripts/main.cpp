// vorex-usercheck: reads a server command line as the server would, finds
// the first data directory of this machine and prints the user and group
// that own it ("user:group"), so a container entry script can drop its
// privileges to them. It starts no server and writes nothing to disk.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/endpoint/endpoint_ellipses.h"
#include "cmd/process_init.h"
#include "cmd/server/server_flags.h"

namespace {

using namespace vorex;

// VOREX_USERNAME:VOREX_GROUPNAME, read once at start.
std::string fallbackOwner;

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The tool's own failures: one line with the local time, outside the server's log.
[[noreturn]] void fatalPrint(const Error& err) {
    std::cout.flush();
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, err.Message().c_str());
    std::fflush(stderr);
    std::exit(1);
}

void printLine(const std::string& line) {
    std::cout << line << "\n" << std::flush;
}

// Lookups by id; a missing entry (or a failed lookup) is nullopt.
std::optional<std::string> userName(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
    return std::string(out->pw_name);
}

std::optional<std::string> groupName(gid_t gid) {
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* out = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
    return std::string(out->gr_name);
}

Result<std::string> getUserGroup(const std::string& path) {
    struct stat st {};
    const std::string meta = pathJoin({path, ".vorex.sys"});
    if (::stat(meta.c_str(), &st) != 0) {
        const int e = errno;
        if (e != ENOENT) return Error(SysError("stat", meta, e));
        if (::stat(path.c_str(), &st) != 0) return Error(SysError("stat", path, errno));
    }
    // Linux file information always carries the numeric owner; fallbackOwner
    // covers platforms whose file information has none.
    const std::string ids = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    std::optional<std::string> user = userName(st.st_uid);
    if (!user) return ids;
    std::optional<std::string> group = groupName(st.st_gid);
    if (!group) return ids;
    return *user + ":" + *group;
}

[[noreturn]] void endWithoutOutput(cli::Context& ctx) {
    const std::vector<std::string>& args = cli::processArgs();
    std::string self = args.empty() ? "" : args[0];
    if (size_t s = self.rfind('/'); s != std::string::npos) self = self.substr(s + 1);
    cli::ShowCommandHelpAndExit(ctx, self, 1);
    std::exit(1);  // ShowCommandHelpAndExit ends the process; this only keeps the promise
}

void action(cli::Context& ctx) {
    const std::string serverAddr = ctx.String("address");
    const cli::Args words = ctx.Args();
    if (words.empty() || words[0] != "vorex" || words.size() < 2) endWithoutOutput(ctx);

    if (words[1] == "server") {
        std::vector<std::string> endpointArgs(words.begin() + 2, words.end());
        Result<std::vector<std::vector<std::string>>> sets = GetAllSets(endpointArgs);
        if (!sets.ok()) fatalPrint(sets.err());
        Result<CreateEndpointsResult> created = CreateEndpoints(serverAddr, *sets);
        if (!created.ok()) fatalPrint(created.err());
        for (const Endpoint& ep : created->endpoints) {
            if (!ep.IsLocal) continue;
            Result<std::string> owner = getUserGroup(ep.URL.Path);
            if (!owner.ok()) fatalPrint(owner.err());
            printLine(*owner);
            return;
        }
        printLine("");
        return;
    }
    if (words[1] == "gateway") {
        if (words.size() < 3 || words[2] != "nas") {
            printLine(fallbackOwner);
            return;
        }
        if (words.size() < 4 || words[3].empty()) {
            printLine("");
            return;
        }
        Result<std::string> owner = getUserGroup(words[3]);
        if (!owner.ok()) fatalPrint(owner.err());
        printLine(*owner);
        return;
    }
    endWithoutOutput(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    vorex::processInit();
    fallbackOwner = envOr("VOREX_USERNAME") + ":" + envOr("VOREX_GROUPNAME");

    cli::App app = cli::NewApp();
    std::vector<cli::Flag> flags = serverFlags();
    flags.insert(flags.end(), globalFlags().begin(), globalFlags().end());
    app.Flags = std::move(flags);
    app.Action = [](cli::Context& ctx) { action(ctx); };

    Error err = app.Run(std::vector<std::string>(argv, argv + argc));
    if (err) fatalPrint(err);
    std::cout.flush();
    return 0;
}
