/*
 * Decides at start-up whether a newer release exists and words the notice about it. checkUpdate
 * calls getUpdateInfo, which first finds this build's own time, then downloads one line of release
 * data, parses the release time out of it and compares the two. Errors travel up as Result values
 * through each step until checkUpdate drops them. The environment shapes both ends: it adds marks
 * to the user agent sent with the request and selects the address or command the notice names.
 */
#include "cmd/server/update_check.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/http/client.h"
#include "base/strings.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/server/server_env.h"
#include "cmd/util/build_info.h"
#include "cmd/util/console_colors.h"
#include "cmd/util/server_values.h"

namespace vorex {

const updateSettings& defaultUpdateSettings() {
    // Built on the first call and kept until the process ends, so the reference handed out, also
    // as a default argument, stays valid.
    static const updateSettings s{
        {"https://dl.vorex.dev/server/vorex/release/linux-amd64/vorex.shasum",
         "https://dl-1.vorex.dev/server/vorex/release/linux-amd64/vorex.shasum"},
        "https://dl.vorex.dev/server/vorex/release/linux-amd64/vorex",
        "https://docs.vorex.dev/deploy-on-dcos",
        "https://docs.vorex.dev/deploy-on-kubernetes",
    };
    return s;
}

namespace {

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return v != nullptr && *v != '\0';
}

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes the empty
    // text.
    return v ? v : "";
}

// True when `path` exists; a lookup failure other than "not there" is logged.
bool pathExists(const char* path) {
    struct stat st {};
    if (::stat(path, &st) == 0) return true;
    // Copied at once, since later library calls may overwrite errno.
    const int e = errno;
    if (e != ENOENT) logger::LogIf(Context::Background(), SysError("stat", path, e));
    return false;
}

constexpr std::string_view platformOS = "linux";
#if defined(__x86_64__)
constexpr std::string_view platformArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view platformArch = "arm64";
#else
constexpr std::string_view platformArch = "unknown";
#endif

int terminalWidth() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    // The notice's first line has 52 characters before the age is even added, so this fallback
    // leads to the unboxed form, for example when the output goes to a pipe.
    return 25;
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    // `n` counts repetitions, not bytes: the box line character takes three bytes in UTF-8.
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

bool IsBOSH() {
    return pathExists("/var/vcap/bosh");
}

bool IsSourceBuild() {
    // Release builds carry an RFC 3339 time as their version; any other version text marks a
    // source build.
    return !ParseRFC3339(buildVersion).ok();
}

std::string getHelmVersion(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        // A missing file is the normal case without pod labels and stays silent; other failures to
        // open it are logged together with the path.
        if (errno != ENOENT) {
            Context ctx = logger::SetReqInfo(Context::Background(),
                                             logger::NewReqInfo({}, {{"helmInfoFilePath", path}}));
            logger::LogIf(ctx, Error::New("open " + path + ": " + std::strerror(errno)));
        }
        return "";
    }
    for (std::string line; std::getline(in, line);) {
        if (line.find("chart=") == std::string::npos) continue;
        std::string_view v = line;
        // The line `chart="abc"` loses its prefix first and then its quotes, which leaves `abc`.
        if (v.starts_with("chart=")) v.remove_prefix(6);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
    }
    return "";
}

// Marks for the surroundings go inside the parentheses, product tokens after them, as in "Vorex
// (linux; amd64; mode-server-fs; docker) Vorex/..." with the version, release tag and commit. The
// text is put together anew for each download, including the file lookups behind it.
std::string getUserAgent(std::string_view mode) {
    std::string ua = "Vorex (";
    ua += platformOS;
    ua += "; ";
    ua += platformArch;
    if (!mode.empty()) ua += "; " + std::string(mode);
    if (envSet("MESOS_CONTAINER_NAME")) ua += "; dcos";
    if (envSet("KUBERNETES_SERVICE_HOST")) ua += "; kubernetes";
    if (IsDocker()) ua += "; docker";
    if (IsBOSH()) ua += "; bosh";
    if (IsSourceBuild()) ua += "; source";
    ua += ") Vorex/" + std::string(buildVersion) + " Vorex/" + std::string(buildReleaseTag) + " Vorex/" +
          std::string(buildCommitID);
    // The package version is a separate variable, so the "dcos" mark above can appear without this
    // token.
    if (envSet("MESOS_CONTAINER_NAME") && envSet("MARATHON_APP_LABEL_DCOS_PACKAGE_VERSION")) {
        ua += " Vorex/universe-" + envValue("MARATHON_APP_LABEL_DCOS_PACKAGE_VERSION");
    }
    if (envSet("KUBERNETES_SERVICE_HOST")) {
        if (std::string chart = getHelmVersion("/podinfo/labels"); !chart.empty()) ua += " Vorex/helm-" + chart;
    }
    if (envSet("VOREX_PCF_TILE_VERSION")) ua += " Vorex/pcf-tile-" + envValue("VOREX_PCF_TILE_VERSION");
    return ua;
}

Result<Time> getModTime(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) return Error::New("Unable to get absolute path of " + path + ". " + ec.message());
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) {
        return Error::New("Unable to get ModTime of " + abs.string() + ". stat " + abs.string() + ": " +
                          std::strerror(errno));
    }
    return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Result<Time> GetCurrentReleaseTime() {
    // A release build knows its time from its version. A source build falls back to the
    // modification time of its executable, so it counts as being as new as its last build.
    if (auto t = ParseRFC3339(buildVersion); t.ok()) return *t;
    std::error_code ec;
    // The executable as started.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::New("Unable to get absolute path of the executable. " + ec.message());
    return getModTime(self.string());
}

std::string releaseTimeToTag(Time t) {
    char buf[32];
    // With a four-digit year this writes 20 characters and the terminator, which fit in the
    // buffer. The "RELEASE." prefix is left to the caller.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02dZ", t.Year(), t.Month(), t.Day(), t.Hour(),
                  t.Minute(), t.Second());
    return buf;
}

Result<Time> releaseTagToReleaseTime(std::string_view tag) {
    constexpr std::string_view prefix = "RELEASE.";
    if (!tag.starts_with(prefix)) return Error::New(std::string(tag) + " is not a valid release tag");
    std::string_view t = tag.substr(prefix.size());
    // 2006-01-02T15-04-05Z
    auto bad = [&] {
        return Error::New("parsing time \"" + std::string(t) + "\" as \"2006-01-02T15-04-05Z\": cannot parse");
    };
    // The length is tested first, so the fixed positions read here and by `num` all lie inside the
    // text.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != '-' || t[16] != '-' ||
        t[19] != 'Z') {
        return bad();
    }
    // Reads exactly `n` digits starting at `at`; a sign or a space makes it fail. With at most
    // four digits the int cannot overflow.
    auto num = [&](size_t at, size_t n, int& out) {
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
        return bad();
    }
    // The day has only a lower bound here, because its upper one depends on the month and is
    // tested after the date is built.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return bad();
    Time out = Time::Date(y, mo, d, h, mi, s);
    if (out.Day() != d) return bad();  // the 31st of a shorter month
    return out;
}

// Expects a checksum and a file name separated by white space. In "<checksum>
// vorex.RELEASE.2019-08-01T22-04-28Z" the first dot is at index 5: "vorex" before it is compared,
// and the rest goes to releaseTagToReleaseTime.
Result<releaseData> parseReleaseData(std::string_view data) {
    std::vector<std::string> fields = Fields(data);
    if (fields.size() != 2) return Error::New("Unknown release data `" + std::string(data) + "`");
    const std::string& name = fields[1];
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return Error::New("Unknown release information `" + name + "`");
    if (name.substr(0, dot) != "vorex") return Error::New("Unknown release `" + name + "`");
    Result<Time> t = releaseTagToReleaseTime(std::string_view(name).substr(dot + 1));
    if (!t.ok()) return Error::New("Unknown release tag format. " + t.err().Message());
    return releaseData{fields[0], *t};
}

Result<std::string> downloadReleaseURL(const std::string& url, Duration limit, std::string_view mode) {
    http::ClientRequest req;
    req.Method = "GET";
    req.URL = url;
    req.Header.Set("User-Agent", getUserAgent(mode));
    http::ClientOptions opts;
    opts.ProxyFromEnvironment = false;
    // The client lives for this one call, so no connection is ever reused.
    opts.MaxIdleConnsPerHost = 1;
    opts.ConnectTimeout = limit;
    opts.TLSHandshakeTimeout = limit;
    http::Client client(opts);
    // The limit holds for the whole exchange, the answer's body included.
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    Result<http::ClientResponse> resp = client.Do(ctx, std::move(req));
    if (!resp.ok()) {
        // No body exists to close on this path and the closer below is not set up yet, so the
        // context is cancelled by hand.
        cancel();
        return resp.err();
    }
    // Covers each return from here on, the error ones too. It is declared after the client, the
    // context and the response, so it runs before they are destroyed, while its references still
    // hold.
    struct closer {
        http::ClientResponse& r;
        CancelFunc& cancel;
        ~closer() {
            // Nothing is reused, so the rest of an answer is dropped, not read.
            ignoreError(r.Body->Close(), "the answer is not needed any more");
            cancel();
        }
    } done{*resp, cancel};
    if (resp->StatusCode != 200) {
        return Error::New("Error downloading URL " + url + ". Response: " + resp->Status);
    }
    std::string body;
    std::vector<uint8_t> buf(1024);
    for (;;) {
        io::ReadResult r = resp->Body->Read(buf);
        // The bytes are added before the error is looked at, because a read may deliver its last
        // bytes together with the end of the stream.
        body.append(reinterpret_cast<const char*>(buf.data()), r.n);
        // Tested before the end of the stream, so a final piece that goes over the limit is
        // refused too. Four full reads of 1024 bytes reach 4096 and pass; one more byte fails.
        if (body.size() > updateMaxReleaseDataBytes) {
            return Error::New("Error reading response. the answer is longer than " +
                              std::to_string(updateMaxReleaseDataBytes) + " bytes");
        }
        if (r.err == io::ErrEOF) break;
        if (r.err) return Error::New("Error reading response. " + r.err.Message());
    }
    return body;
}

Result<std::string> DownloadReleaseData(Duration limit, std::string_view mode, const updateSettings& settings) {
    // This error is reported only when the address list is empty; otherwise a failed attempt
    // replaces it.
    Error last = Error::New("no release information address is set");
    for (const std::string& url : settings.releaseInfoURLs) {
        Result<std::string> data = downloadReleaseURL(url, limit, mode);
        // Any answer with status 200 ends the search, since the text is parsed later by the
        // caller. Each attempt has its own limit, so two dead addresses at 2 seconds each can hold
        // up start-up for about 4.
        if (data.ok()) return data;
        last = data.err();
    }
    return Error::New("Failed to fetch release URL - last error: " + last.Message());
}

Result<releaseData> getLatestReleaseTime(Duration limit, std::string_view mode, const updateSettings& settings) {
    Result<std::string> data = DownloadReleaseData(limit, mode, settings);
    if (!data.ok()) return data.err();
    return parseReleaseData(*data);
}

std::string getDownloadURL(std::string_view releaseTag, const updateSettings& settings) {
    // The orchestrators are asked before Docker, since their containers may look like Docker ones
    // as well and need their own guide. Only the Docker text uses the release tag.
    if (envSet("MESOS_CONTAINER_NAME")) return settings.dcosGuideURL;
    if (envSet("KUBERNETES_SERVICE_HOST")) return settings.kubernetesGuideURL;
    if (!IsDocker()) return settings.releaseDownloadURL;
    return "docker pull vorex/vorex:" + std::string(releaseTag);
}

std::string timeDurationToHumanizedDuration(Duration age) {
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const Duration day = hours(24);
    struct row {
        Duration below;  // zero: no limit
        const char* text;
        Duration unit;  // zero: no %d
    };
    // The rows must stay in ascending order, because the first one whose limit lies above the age
    // is taken. 60 seconds is no longer below one minute and gives "1 minute ago"; 20 days falls
    // below 30 and gives 20 / 7 = 2, "2 weeks ago".
    const row rows[] = {
        {seconds(1), "now", {}},
        {seconds(2), "1 second %s", {}},
        {minutes(1), "%d seconds %s", seconds(1)},
        {minutes(2), "1 minute %s", {}},
        {hours(1), "%d minutes %s", minutes(1)},
        {hours(2), "1 hour %s", {}},
        {day, "%d hours %s", hours(1)},
        {2 * day, "1 day %s", {}},
        {7 * day, "%d days %s", day},
        {14 * day, "1 week %s", {}},
        {30 * day, "%d weeks %s", 7 * day},
        {60 * day, "1 month %s", {}},
        {360 * day, "%d months %s", 30 * day},
        {540 * day, "1 year %s", {}},
        {720 * day, "2 years %s", {}},
        {13320 * day, "%d years %s", 360 * day},
        {Duration{}, "a long while %s", {}},
    };
    for (const row& r : rows) {
        if (r.below != Duration{} && age >= r.below) continue;
        std::string text = r.text;
        if (r.unit != Duration{}) {
            text = ReplaceAll(text, "%d", std::to_string(age / r.unit));
        }
        return ReplaceAll(text, "%s", "ago");
    }
    return "a long while ago";
}

std::string colorizeUpdateMessage(std::string_view updateText, std::string_view relativeAge, int termWidth) {
    const std::string line1 = " You are running an older version of Vorex released " + std::string(relativeAge) + " ";
    const std::string line2 = " Update: " + std::string(updateText) + " ";
    // Widths are taken from the plain lines, because colour codes add bytes but no columns. The
    // plain and coloured texts must therefore be changed together.
    const size_t l1 = line1.size(), l2 = line2.size(), m = std::max(l1, l2);
    const std::string c1 = " You are running an older version of Vorex released " + colorYellowBold(relativeAge) + " ";
    const std::string c2 = " Update: " + colorCyanBold(updateText) + " ";
    const int width = termWidth < 0 ? terminalWidth() : termWidth;
    if (static_cast<size_t>(width) < m) return "\n" + c1 + "\n" + c2 + "\n\n";
    std::string out = "\n";
    out += colorYellowBold("┏" + repeat("━", m) + "┓") + "\n";
    // The padding brings the shorter line up to the longer one. With "2 days ago" and "Run `vorex
    // update`" the lines have 63 and 28 characters, so the second gets 35 spaces.
    out += "┃" + c1 + std::string(m - l1, ' ') + "┃\n";
    out += "┃" + c2 + std::string(m - l2, ' ') + "┃\n";
    out += colorYellowBold("┗" + repeat("━", m) + "┛") + "\n";
    return out;
}

std::string prepareUpdateMessage(std::string_view updateText, Duration age) {
    if (updateText.empty() || age <= Duration{}) return "";
    return colorizeUpdateMessage(updateText, timeDurationToHumanizedDuration(age));
}

Result<updateInfo> getUpdateInfo(Duration limit, std::string_view mode, const updateSettings& settings) {
    // Found before the download, so a build whose own time is unknown causes no network traffic.
    Result<Time> current = GetCurrentReleaseTime();
    if (!current.ok()) return current.err();
    Result<releaseData> latest = getLatestReleaseTime(limit, mode, settings);
    if (!latest.ok()) return latest.err();
    // These values stay as they are when the latest release is not newer, and prepareUpdateMessage
    // turns them into an empty notice.
    Duration age{};
    std::string updateText;
    if (latest->releaseTime.After(*current)) {
        age = latest->releaseTime.Sub(*current);
        updateText = getDownloadURL("RELEASE." + releaseTimeToTag(latest->releaseTime), settings);
    }
    return updateInfo{prepareUpdateMessage(updateText, age), latest->checksum, *current, latest->releaseTime};
}

void checkUpdate(std::string_view mode, const updateSettings& settings) {
    Result<updateInfo> info = getUpdateInfo(updateTimeout, mode, settings);
    if (!info.ok()) return;  // silent: no network is normal
    // With the update command off, the notice names the download address, guide or Docker command
    // chosen earlier. Otherwise it is worded again with the command to run; a latest release that
    // is not newer gives a difference of zero or less and so an empty text.
    if (updateCommandOff.load()) {
        logger::StartupMessage("%s", info->notice);
        return;
    }
    logger::StartupMessage("%s", prepareUpdateMessage("Run `vorex update`", info->latest.Sub(info->current)));
}

}  // namespace vorex
