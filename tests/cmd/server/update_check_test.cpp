/*
 * Checks the update check from its small text helpers up to getUpdateInfo, which downloads a
 * release line, compares it with the running build's release time and builds a notice. The
 * download tests run a releaseServer on loopback and pass its address through settingsFor, so the
 * default addresses are replaced. Tests that depend on environment hints hold an envVars, clear
 * the known hints first and get the old values back when it is destroyed. Expected texts that
 * depend on the host are computed with the same host predicates instead of being fixed.
 */
#include "cmd/server/update_check.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/http/server.h"
#include "cmd/util/build_info.h"
#include "cmd/util/server_values.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration day = hours(24);

// The rows sit on both sides of unit changes. Partial units are mostly cut, so 90 seconds is 1
// minute and 45 days is 1 month, but 600 days reads as 2 years while 400 days reads as 1. The last
// two rows pin the limit: 13319 days still gives a number of years and one day more gives the
// vague text.
TEST(UpdateCheck, RelativeAges) {
    const struct {
        Duration age;
        const char* text;
    } cases[] = {
        {milliseconds(500), "now"},
        {milliseconds(1500), "1 second ago"},
        {seconds(59), "59 seconds ago"},
        {seconds(90), "1 minute ago"},
        {std::chrono::minutes(59), "59 minutes ago"},
        {hours(1), "1 hour ago"},
        {hours(23), "23 hours ago"},
        {day + hours(5), "1 day ago"},
        {5 * day, "5 days ago"},
        {8 * day, "1 week ago"},
        {29 * day, "4 weeks ago"},
        {45 * day, "1 month ago"},
        {359 * day, "11 months ago"},
        {400 * day, "1 year ago"},
        {600 * day, "2 years ago"},
        {13319 * day, "36 years ago"},
        {13320 * day, "a long while ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(timeDurationToHumanizedDuration(c.age), c.text) << c.age.count();
}

// A valid line is a checksum, a space and a dotted release name; the trailing newline must not
// reach the parsed time.
TEST(UpdateCheck, ReleaseData) {
    auto ok = parseReleaseData("deadbeef vorex.RELEASE.2019-08-01T22-04-28Z\n");
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    EXPECT_EQ(ok->checksum, "deadbeef");
    EXPECT_EQ(ok->releaseTime, Time::Date(2019, 8, 1, 22, 4, 28));

    // Each row gets past the mistakes of the rows before it: wrong field count, no dots in the
    // name, another product name, a tag that is not RELEASE, then times that do not parse.
    // February 30 shows that a well-shaped date must also exist.
    const struct {
        const char* data;
        const char* err;
    } bad[] = {
        {"a b c", "Unknown release data `a b c`"},
        {"only", "Unknown release data `only`"},
        {"sum vorexRELEASE", "Unknown release information `vorexRELEASE`"},
        {"sum other.RELEASE.2019-08-01T22-04-28Z", "Unknown release `other.RELEASE.2019-08-01T22-04-28Z`"},
        {"sum vorex.DEVELOPMENT.2019-08-01T22-04-28Z",
         "Unknown release tag format. DEVELOPMENT.2019-08-01T22-04-28Z is not a valid release tag"},
        {"sum vorex.RELEASE.2019-08-01T22:04:28Z", "Unknown release tag format. parsing time"},
        {"sum vorex.RELEASE.2019-02-30T22-04-28Z", "Unknown release tag format. parsing time"},
    };
    for (const auto& c : bad) {
        auto r = parseReleaseData(c.data);
        ASSERT_FALSE(r.ok()) << c.data;
        // Only the start is compared, because the time rows list just the fixed part of a longer
        // message.
        EXPECT_TRUE(r.err().Message().starts_with(c.err)) << r.err().Message();
    }
    // The reverse direction: formatting the time gives back the tag text parsed above, with dashes
    // in the time of day.
    EXPECT_EQ(releaseTimeToTag(Time::Date(2019, 8, 1, 22, 4, 28)), "2019-08-01T22-04-28Z");
}

TEST(UpdateCheck, NoticeBoxedOnlyWhenTheTerminalIsWideEnough) {
    // Either an empty download text or a zero age is enough to suppress the notice.
    EXPECT_EQ(prepareUpdateMessage("", 5 * day), "");
    EXPECT_EQ(prepareUpdateMessage("Run `vorex update`", Duration{}), "");
    // Test output is no terminal: the colour functions add nothing.
    const std::string l1 = " You are running an older version of Vorex released 5 days ago ";
    const std::string l2 = " Update: Run `vorex update` ";
    std::string bar;
    // The bar character takes several bytes in UTF-8, so it is appended once per column instead of
    // using the fill constructor of std::string. Counting by l1.size() works because l1 is plain
    // ASCII.
    for (size_t i = 0; i < l1.size(); ++i) bar += "━";
    // The box is as wide as the longer line: l1 has 63 columns and l2 has 28, so l2 is padded with
    // 35 spaces before the right border.
    EXPECT_EQ(colorizeUpdateMessage("Run `vorex update`", "5 days ago", 200),
              "\n┏" + bar + "┓\n┃" + l1 + "┃\n┃" + l2 + std::string(l1.size() - l2.size(), ' ') + "┃\n┗" + bar +
                  "┛\n");
    // 25 columns cannot hold the 63-column line, so the same two lines come without border or
    // padding.
    EXPECT_EQ(colorizeUpdateMessage("Run `vorex update`", "5 days ago", 25), "\n" + l1 + "\n" + l2 + "\n\n");
}

// Sets or clears environment variables for one test.
class envVars {
public:
    // The old value is saved before the change, with nullopt for a variable that was not set, so
    // that unset and empty stay distinct. A null value clears the variable.
    void set(const char* name, const char* value) {
        saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Undoes the changes newest first, because one name can be saved twice. If a variable held x,
    // clearHints saves x and a later set saves nullopt; going backwards unsets it and then puts x
    // back, while going forwards would leave it unset.
    ~envVars() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Removes hints that the machine running the tests may carry, so each test starts from none and
// adds its own. The caller's envVars restores them.
void clearHints(envVars& env) {
    for (const char* n : {"MESOS_CONTAINER_NAME", "MARATHON_APP_LABEL_DCOS_PACKAGE_VERSION", "KUBERNETES_SERVICE_HOST",
                          "VOREX_PCF_TILE_VERSION"}) {
        env.set(n, nullptr);
    }
}

// Builds the part of the user agent that depends on where the tests run. The order docker, bosh,
// source is part of the expected text.
std::string hostHints() {
    std::string s;
    if (IsDocker()) s += "; docker";
    if (IsBOSH()) s += "; bosh";
    if (IsSourceBuild()) s += "; source";
    return s;
}

TEST(UpdateCheck, UserAgentNamesPlatformModeAndBuild) {
    envVars env;
    clearHints(env);
    const std::string build = ") Vorex/" + std::string(buildVersion) + " Vorex/" + std::string(buildReleaseTag) +
                              " Vorex/" + std::string(buildCommitID);
    EXPECT_EQ(getUserAgent(modeServerFS), "Vorex (linux; amd64; mode-server-fs" + hostHints() + build);
    EXPECT_EQ(getUserAgent(""), "Vorex (linux; amd64" + hostHints() + build);

    env.set("MESOS_CONTAINER_NAME", "m");
    env.set("MARATHON_APP_LABEL_DCOS_PACKAGE_VERSION", "1.2");
    env.set("VOREX_PCF_TILE_VERSION", "3.4");
    // The dcos hint goes between the mode and the host hints, while the two package versions are
    // appended after the build fields, universe before the tile.
    EXPECT_EQ(getUserAgent(modeServerXL), "Vorex (linux; amd64; mode-server-xl; dcos" + hostHints() + build +
                                              " Vorex/universe-1.2 Vorex/pcf-tile-3.4");
}

TEST(UpdateCheck, HelmChartFromPodLabels) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/labels";
    // The value must come back without its quotes, and the second chart line must not replace the
    // first. The temporary stream closes at the end of the statement, so the text is on disk
    // before it is read.
    std::ofstream(path) << "app=\"vorex\"\nchart=\"vorex-2.0.1\"\nchart=other\n";
    EXPECT_EQ(getHelmVersion(path), "vorex-2.0.1");
    std::ofstream(path, std::ios::trunc) << "release=x\n";
    EXPECT_EQ(getHelmVersion(path), "");
    EXPECT_EQ(getHelmVersion(dir.path() + "/missing"), "");
}

TEST(UpdateCheck, DownloadURLByPlatform) {
    envVars env;
    clearHints(env);
    const updateSettings& s = defaultUpdateSettings();
    EXPECT_EQ(getDownloadURL("RELEASE.2019-08-01T22-04-28Z"),
              IsDocker() ? "docker pull vorex/vorex:RELEASE.2019-08-01T22-04-28Z" : s.releaseDownloadURL);
    // Variables are added without clearing the earlier ones, so each step also checks precedence:
    // Kubernetes wins over the default or Docker answer, and DCOS wins over Kubernetes.
    env.set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    EXPECT_EQ(getDownloadURL("RELEASE.2019-08-01T22-04-28Z"), s.kubernetesGuideURL);
    env.set("MESOS_CONTAINER_NAME", "m");
    EXPECT_EQ(getDownloadURL("RELEASE.2019-08-01T22-04-28Z"), s.dcosGuideURL);
}

// A release-information server on loopback.
class releaseServer {
public:
    // Starts serving and returns with url usable. The port is chosen at bind time, so the
    // constructor waits for a listener address before composing url.
    explicit releaseServer(std::function<void(http::ResponseWriter&, http::Request&)> h) {
        srv_ = httpserver::NewServer({"127.0.0.1:0"}, [this, h](http::ResponseWriter& w, http::Request& r) {
            {
                // The handler runs on a server thread while the test reads the value, hence the
                // mutex. It is released before h runs, so a slow answer does not block
                // userAgent().
                std::lock_guard<std::mutex> l(mu_);
                userAgent_ = r.Header.Get("User-Agent");
            }
            h(w, r);
        });
        thread_ = std::thread([this] { ignoreError(srv_->Start(), "the test stops it"); });
        EXPECT_TRUE(testutil::eventually([&] { return !srv_->ListenerAddrs().empty(); }));
        url = "http://" + srv_->ListenerAddrs()[0] + "/vorex.shasum";
    }
    // Shutdown makes Start return and the join waits for that, so the thread is finished before
    // the members it uses are destroyed.
    ~releaseServer() {
        ignoreError(srv_->Shutdown(), "the test is over");
        thread_.join();
    }
    std::string userAgent() {
        std::lock_guard<std::mutex> l(mu_);
        return userAgent_;
    }
    std::string url;

private:
    std::unique_ptr<httpserver::Server> srv_;
    std::thread thread_;
    std::mutex mu_;
    std::string userAgent_;
};

http::Handler answer(int status, std::string body) {
    // Captures copies, since the handler runs long after this function has returned.
    return [status, body](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(status);
        ignoreError(w.WriteString(body).err, "the check may be gone");
    };
}

updateSettings settingsFor(std::vector<std::string> urls) {
    updateSettings s = defaultUpdateSettings();
    s.releaseInfoURLs = std::move(urls);
    return s;
}

TEST(UpdateCheck, NewerReleaseFromTheFallbackAddress) {
    envVars env;
    clearHints(env);
    auto current = GetCurrentReleaseTime();
    ASSERT_TRUE(current.ok()) << current.err().Message();
    // The newer release is derived from the build's own release time, so the expected age stays 45
    // days, shown as 1 month, whatever build is tested.
    const Time latest = current->Add(45 * day);
    const std::string tag = "RELEASE." + releaseTimeToTag(latest);
    releaseServer rs(answer(200, "3f2a vorex." + tag + "\n"));
    // The primary refuses connections; the fallback answers.
    auto info = getUpdateInfo(seconds(10), modeServerFS, settingsFor({"http://127.0.0.1:1/vorex.shasum", rs.url}));
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_EQ(info->checksum, "3f2a");
    // The tag carries whole seconds only, so any fraction in the build time is lost on the way.
    EXPECT_EQ(info->latest, latest.Truncate(seconds(1)));
    EXPECT_EQ(rs.userAgent(), getUserAgent(modeServerFS));
    EXPECT_NE(info->notice.find(" You are running an older version of Vorex released 1 month ago "), std::string::npos)
        << info->notice;
    EXPECT_NE(info->notice.find(" Update: " + getDownloadURL(tag) + " "), std::string::npos) << info->notice;
}

TEST(UpdateCheck, SameOrOlderReleaseHasNoNotice) {
    auto current = GetCurrentReleaseTime();
    ASSERT_TRUE(current.ok());
    // Zero checks that an equal release does not count as newer; three days checks an older one.
    for (Duration back : {Duration{}, 3 * day}) {
        releaseServer rs(answer(200, "sum vorex.RELEASE." + releaseTimeToTag(current->Add(-back)) + "\n"));
        auto info = getUpdateInfo(seconds(10), modeServerFS, settingsFor({rs.url}));
        ASSERT_TRUE(info.ok()) << info.err().Message();
        EXPECT_EQ(info->notice, "");
    }
}

TEST(UpdateCheck, FailuresAreErrors) {
    {
        releaseServer rs(answer(404, "no"));
        auto info = getUpdateInfo(seconds(10), modeServerFS, settingsFor({rs.url}));
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.err().Message(), "Failed to fetch release URL - last error: Error downloading URL " + rs.url +
                                            ". Response: 404 Not Found");
    }
    {
        // An endless answer is cut at the bound.
        releaseServer rs([](http::ResponseWriter& w, http::Request&) {
            // Offers up to 1024 chunks of 1024 bytes, 1 MiB in all. The loop ends early when a
            // write fails because the client has stopped reading.
            std::string chunk(1024, 'x');
            for (int i = 0; i < 1024; ++i) {
                if (w.WriteString(chunk).err) return;
            }
        });
        auto info = getUpdateInfo(seconds(10), modeServerFS, settingsFor({rs.url}));
        ASSERT_FALSE(info.ok());
        EXPECT_NE(info.err().Message().find("Error reading response."), std::string::npos) << info.err().Message();
    }
    {
        // The download succeeds here, so the error has to come from parsing the tag.
        releaseServer rs(answer(200, "sum vorex.RELEASE.not-a-time"));
        EXPECT_FALSE(getUpdateInfo(seconds(10), modeServerFS, settingsFor({rs.url})).ok());
    }
}

TEST(UpdateCheck, ServerThatNeverAnswersEndsWithTheTimeLimit) {
    // Listens, never accepts: the connection is made by the kernel, no answer ever comes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    // The address was bound with port 0, so the port picked by the kernel is read back to build
    // the URL.
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/vorex.shasum";
    // Both addresses hang, so trying the fallback cannot rescue the call and the 200 ms limit has
    // to end it.
    auto info = getUpdateInfo(milliseconds(200), modeServerFS, settingsFor({url, url}));
    EXPECT_FALSE(info.ok());
    ::close(fd);
}

}  // namespace
}  // namespace vorex
