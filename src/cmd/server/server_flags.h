// The server's command-line flags and the handling they share.
//
// `serverFlags` are the server command's own flags (the user-check tool's
// flags begin with them too); `globalFlags` are the application's global
// flags, whose directory defaults are computed once, at process
// initialisation, before any command line is parsed.
//
// The directories in use (`configDir`, `certsDir`, `certsCADir`) and the
// output modes are written by `handleCommonCmdArgs` during start-up and only
// read afterwards.
//
// Thread safety: the lists are immutable once made; `handleCommonCmdArgs`
// runs during start-up, in the main task, before other tasks read its results.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace vorex {

// The server command's flags: `address` (default ":9000").
const std::vector<cli::Flag>& serverFlags();

// The global flags, in order: `config-dir, C`, `certs-dir, S`, `quiet`,
// `anonymous`, `json`, `compat`.
const std::vector<cli::Flag>& globalFlags();

// ".vorex" in the user's home directory; "" when the home directory cannot
// be determined.
std::string getDefaultConfigDir();
// "certs" in getDefaultConfigDir() (the relative path "certs" when that is empty).
std::string getDefaultCertsDir();

// An absolute directory path.
struct ConfigDir {
    std::string path;
    std::string Get() const { return path; }
};

// The defaults, filled once at process initialisation (initDefaultConfigDirs):
// getDefaultConfigDir(), its "certs" and that one's "CAs".
extern ConfigDir defaultConfigDirRecord;
extern ConfigDir defaultCertsDirRecord;
extern ConfigDir defaultCertsCADirRecord;
void initDefaultConfigDirs();

// The directories in use.
extern ConfigDir configDir;
extern ConfigDir certsDir;
extern ConfigDir certsCADir;

// The output modes of the flags, and the listening address of the flag.
extern std::atomic<bool> jsonMode;
extern std::atomic<bool> quietMode;
extern std::atomic<bool> anonymousMode;
extern std::string addressFlagValue;

// Creates the directory and its missing parents with mode 0700. A refused
// permission counts as success (the directory may be usable all the same, or
// the failure shows later where it matters); other failures are returned.
Error mkdirAllIgnorePerm(const std::string& path);

// The directory of flag `option` (this command's, else an ancestor's, else
// the default) made absolute and created, and whether the flag was given.
// Fatal for an empty default or value, or a directory that cannot be made.
std::pair<ConfigDir, bool> newConfigDirFromCtx(cli::Context& ctx, std::string_view option,
                                               const std::function<std::string()>& getDefault);

// Applies the flags every command shares: "json", "quiet" and "anonymous"
// (given at this level or globally) switch the output modes and the logger's
// on; then the address flag, the configuration and certificate directories
// (the CA directory is created) and "compat". Fatal on a directory failure.
void handleCommonCmdArgs(cli::Context& ctx);

}  // namespace vorex
