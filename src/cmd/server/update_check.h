// The update check of start-up: ask the release-information addresses which
// release is the newest, compare its release time with this build's, and
// print a notice when this build is older. Every failure is silent.
//
// The exchange is bounded: each address gets its own time limit for the
// whole exchange, a fresh connection (no proxy, nothing kept alive), TLS
// verified against the system's roots, and an answer of at most
// updateMaxReleaseDataBytes.
//
// Thread safety: runs once in the start-up task; the helpers are pure or read
// the environment and the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace vorex {

// Where the check looks and what the notice names.
struct updateSettings {
    // Release information: tried in order, the first answer counts.
    std::vector<std::string> releaseInfoURLs;
    // The executable for this platform, named outside a container.
    std::string releaseDownloadURL;
    std::string dcosGuideURL;
    std::string kubernetesGuideURL;
};

const updateSettings& defaultUpdateSettings();

inline constexpr size_t updateMaxReleaseDataBytes = 4096;
inline constexpr Duration updateTimeout = std::chrono::seconds(2);

// "mode-server-fs", "mode-server-xl" or "mode-server-distributed-xl".
inline constexpr std::string_view modeServerFS = "mode-server-fs";
inline constexpr std::string_view modeServerXL = "mode-server-xl";
inline constexpr std::string_view modeServerDistXL = "mode-server-distributed-xl";

// The whole check; prints at most one notice on the start-up console.
void checkUpdate(std::string_view mode, const updateSettings& settings = defaultUpdateSettings());

struct updateInfo {
    std::string notice;  // empty when no newer release exists
    std::string checksum;
    Time current;
    Time latest;
};
Result<updateInfo> getUpdateInfo(Duration limit, std::string_view mode,
                                 const updateSettings& settings = defaultUpdateSettings());

Result<Time> GetCurrentReleaseTime();
Result<Time> getModTime(const std::string& path);

struct releaseData {
    std::string checksum;
    Time releaseTime;
};
Result<releaseData> getLatestReleaseTime(Duration limit, std::string_view mode, const updateSettings& settings);
Result<std::string> DownloadReleaseData(Duration limit, std::string_view mode, const updateSettings& settings);
Result<std::string> downloadReleaseURL(const std::string& url, Duration limit, std::string_view mode);
Result<releaseData> parseReleaseData(std::string_view data);
// "RELEASE.2019-08-01T22-04-28Z" -> that time in UTC.
Result<Time> releaseTagToReleaseTime(std::string_view tag);
// The time in the release-tag form, "2019-08-01T22-04-28Z".
std::string releaseTimeToTag(Time t);

std::string getDownloadURL(std::string_view releaseTag, const updateSettings& settings = defaultUpdateSettings());
std::string getUserAgent(std::string_view mode);

// IsDocker: cmd/util/server_values.h.
bool IsBOSH();
bool IsSourceBuild();
// The chart of the pod labels file: the first line holding "chart=", that
// prefix and surrounding double quotes removed; empty when there is none.
std::string getHelmVersion(const std::string& path);

// "now", "1 second ago", "5 days ago", "1 month ago" ... "a long while ago".
std::string timeDurationToHumanizedDuration(Duration age);

// Empty when the update text is empty or the age is not positive; otherwise
// the coloured two-line notice.
std::string prepareUpdateMessage(std::string_view updateText, Duration age);
// The notice, boxed when the terminal is at least as wide as its longer
// line; `termWidth` < 0 asks the terminal (25 when it cannot say).
std::string colorizeUpdateMessage(std::string_view updateText, std::string_view relativeAge, int termWidth = -1);

}  // namespace vorex
