/*
 * Defines the command-line flags and turns their parsed values into the directories and modes the
 * process runs with. The default directories start from the user's home and are recorded by
 * initDefaultConfigDirs, which must run before handleCommonCmdArgs because the latter falls back
 * on those records. For each directory, newConfigDirFromCtx picks a value, makes it absolute and
 * creates it through mkdirAllIgnorePerm. It also reports whether the flag was given, which decides
 * if the certificates follow a moved configuration directory.
 */
#include "cmd/server/server_flags.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

// HOME wins when it is set and not empty; otherwise the password entry of the real user ID is
// used. An empty result means that neither gave a directory.
std::string homeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A return of 0 with found still null means that the user has no entry. The strings in pw
    // point into buf, so the path is copied into the returned string before buf goes away.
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

ConfigDir defaultConfigDirRecord;
ConfigDir defaultCertsDirRecord;
ConfigDir defaultCertsCADirRecord;
ConfigDir configDir;
ConfigDir certsDir;
ConfigDir certsCADir;
std::atomic<bool> jsonMode{false};
std::atomic<bool> quietMode{false};
std::atomic<bool> anonymousMode{false};
std::string addressFlagValue;

void initDefaultConfigDirs() {
    defaultConfigDirRecord = ConfigDir{getDefaultConfigDir()};
    defaultCertsDirRecord = ConfigDir{getDefaultCertsDir()};
    // Built from the record set on the line above, so these assignments must keep their order.
    defaultCertsCADirRecord = ConfigDir{PathJoin(defaultCertsDirRecord.Get(), "CAs")};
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
    // Built on the first call, so the directory defaults are those of the home directory at that
    // moment and do not change later.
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

// Walks the path from the top: for "/a/b" it makes "/a", then "/a/b". A level that already exists
// as a directory is passed over and keeps its mode.
Error mkdirAllIgnorePerm(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Create each missing level ourselves so that every new one gets 0700.
    fs::path p = fs::path(path).lexically_normal();
    fs::path cur;
    for (const auto& part : p) {
        cur /= part;
        if (part.empty() || part == "/" || part == ".") continue;
        if (::mkdir(cur.c_str(), 0700) == 0) continue;
        int e = errno;
        if (e == EEXIST) {
            // is_directory follows symbolic links, so a link to a directory is accepted. A plain
            // file in the way is reported as ENOTDIR.
            if (fs::is_directory(cur, ec)) continue;
            return SysError("mkdir", cur.string(), ENOTDIR);
        }
        // Stops at the first refused level without trying the deeper ones, so an empty error does
        // not prove that the directory exists.
        if (e == EACCES || e == EPERM) return {};
        return SysError("mkdir", cur.string(), e);
    }
    return {};
}

std::pair<ConfigDir, bool> newConfigDirFromCtx(cli::Context& ctx, std::string_view option,
                                               const std::function<std::string()>& getDefault) {
    std::string name(option);
    std::string value;
    bool given = false;
    if (ctx.IsSet(name)) {
        value = ctx.String(name);
        given = true;
    } else if (ctx.GlobalIsSet(name)) {
        value = ctx.GlobalString(name);
        given = true;
        // An ancestor that only shows the default: the level above decides.
        if (value.empty() || value == getDefault()) {
            cli::Context* parent = ctx.Parent();
            given = parent && parent->GlobalIsSet(name);
            if (given) value = parent->GlobalString(name);
        }
    } else {
        value = getDefault();
        if (value.empty()) logger::Fatal(errInvalidArguments, "%s option must be provided", name);
    }
    if (value.empty()) logger::Fatal(Error::New("empty directory"), "%s directory cannot be empty", name);

    std::error_code ec;
    auto abs = std::filesystem::absolute(value, ec);
    if (ec) {
        logger::Fatal(SysError("abs", value, ec.value()), "Unable to fetch absolute path for %s=%s", name,
                      value);
    }
    // Resolves "." and ".." by text alone, without following links: from /srv, "../x/" becomes
    // "/x/" and then "/x". The length test keeps the root "/" from being cut to nothing.
    std::string path = abs.lexically_normal().string();
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (Error err = mkdirAllIgnorePerm(path)) {
        logger::Fatal(err, "Unable to create directory specified %s=%s", name, value);
    }
    return {ConfigDir{path}, given};
}

void handleCommonCmdArgs(cli::Context& ctx) {
    // The value decides, not mere presence: "--json=false" leaves JSON mode off.
    if (ctx.Bool("json") || ctx.GlobalBool("json")) {
        jsonMode = true;
        logger::EnableJSON();
    }
    if (ctx.Bool("quiet") || ctx.GlobalBool("quiet")) {
        quietMode = true;
        logger::EnableQuiet();
    }
    if (ctx.Bool("anonymous") || ctx.GlobalBool("anonymous")) {
        anonymousMode = true;
        logger::EnableAnonymous();
    }

    addressFlagValue = ctx.GlobalString("address");
    // An address equal to the default may just mean that nothing was given globally, so this
    // command's own flag is asked. A global ":9001" is kept; a global ":9000" gives way to the
    // command's value.
    if (addressFlagValue.empty() || addressFlagValue == ":9000") {
        addressFlagValue = cli::lookupString("address", ctx.flagSet.get());
    }

    auto [config, configSet] =
        newConfigDirFromCtx(ctx, "config-dir", [] { return defaultConfigDirRecord.Get(); });
    auto [certs, certsSet] =
        newConfigDirFromCtx(ctx, "certs-dir", [] { return defaultCertsDirRecord.Get(); });
    configDir = config;
    certsDir = certs;
    // With only the configuration directory given, as /x, the certificates move to /x/certs. An
    // explicit certificate directory is left alone.
    if (!certsSet && configSet) certsDir = ConfigDir{PathJoin(configDir.Get(), "certs")};

    certsCADir = ConfigDir{PathJoin(certsDir.Get(), "CAs")};
    // This also creates the parent, which matters when the line above has just moved certsDir to a
    // path that was not created before.
    if (Error err = mkdirAllIgnorePerm(certsCADir.Get())) {
        logger::Fatal(err, "Unable to create certs CA directory at %s", certsCADir.Get());
    }
    // Assigned either way, unlike the output modes above, which are only switched on here and
    // never off.
    s3CompatMode = ctx.Bool("compat") || ctx.GlobalBool("compat");
}

}  // namespace vorex
