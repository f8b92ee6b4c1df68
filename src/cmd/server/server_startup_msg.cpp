/*
 * Turns the node's settings into the start-up banner, one console line at a time.
 * printStartupMessage filters the endpoints once and hands that same list to the helpers below;
 * they read the credentials, region, notification ARNs and client addresses, build finished text,
 * with startupPad supplying leading spaces, and pass it to startupLine, the one way out to the
 * logger. An absent cache, object layer, region or ARN list just leaves its line out. The code
 * reads process-wide settings and writes none, so those must be in place before the call.
 */
#include "cmd/server/server_startup_msg.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/strings.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/config_load.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/server/certs.h"
#include "cmd/server/server_flags.h"
#include "cmd/server/server_main.h"
#include "cmd/server/server_tls_pending.h"
#include "cmd/util/console_colors.h"
#include "cmd/util/server_values.h"
#include "pkg/net/ip.h"
#include "pkg/net/url.h"

namespace vorex {

namespace {

constexpr const char* kZarnQuickstartGuideURL = "https://docs.vorex.dev/zarn-quickstart";

struct startupClientLibrary {
    // `width` counts the address and its padding together. The Go address has 47 characters, so a
    // width of 63 puts 16 spaces before it, after a label of 7.
    const char* label;
    const char* url;
    int width;  // 0: no alignment
};
constexpr startupClientLibrary kStartupClientLibraries[] = {
    {"   Go: ", "https://docs.vorex.dev/golang-client-quickstart", 63},
    {"   Java: ", "https://docs.vorex.dev/java-client-quickstart", 59},
    {"   Python: ", "https://docs.vorex.dev/python-client-quickstart", 59},
    {"   JavaScript: ", "https://docs.vorex.dev/javascript-client-quickstart", 0},
    {"   .NET: ", "https://docs.vorex.dev/dotnet-client-quickstart", 60},
};

// The text right-aligned in a field of `n` characters.
std::string startupPad(const std::string& text, size_t n) {
    return text.size() >= n ? text : std::string(n - text.size(), ' ') + text;
}

void startupLine(const std::string& text) {
    // The text travels as an argument, not as the format, so a percent sign in an endpoint or ARN
    // prints as it is.
    logger::StartupMessage("%s", text);
}

auth::Credentials startupCredential() {
    return GetCredential();
}

void printCacheStorageInfo(const CacheStorageInfo& info) {
    startupLine(colorBlue("Cache Capacity:") + " " + humanizeIBytes(info.Free) + " Free, " +
                humanizeIBytes(info.Total) + " Total");
}

void printStorageInfo(const StorageInfo& info) {
    const std::string msg = getStorageInfoMsg(info);
    if (!msg.empty()) startupLine(msg);
}

void printEventNotifiers() {
    const std::vector<std::string> arns = notificationARNList();
    if (arns.empty()) return;
    std::string line = colorBlue("SQS ARNs: ");
    for (const std::string& arn : arns) line += colorBold(startupPad(arn, arn.size() + 1));
    startupLine(line);
}

void printServerCommonMsg(const std::vector<std::string>& endpoints) {
    const std::string e = Join(endpoints, "  ");
    // The extra widths line the values up at column 11: "Endpoint: " has 10 characters and gets 1
    // space, "Region: " has 8 and gets 3, while "AccessKey: " already has 11.
    startupLine(colorBlue("Endpoint: ") + colorBold(startupPad(e, e.size() + 1)));
    if (consoleIsTerminal() && !anonymousMode.load()) {
        const auth::Credentials cred = startupCredential();
        startupLine(colorBlue("AccessKey: ") + colorBold(cred.AccessKey + " "));
        startupLine(colorBlue("SecretKey: ") + colorBold(std::string(kSecretKeyMask) + " "));
        std::string region;
        // A region set by the environment wins over the configured one. With no active
        // configuration the region stays empty and its line is left out.
        if (regionFromEnv.load()) {
            region = serverRegion.Get();
        } else if (auto cfg = activeServerConfig.load()) {
            region = cfg->GetRegion();
        }
        if (!region.empty()) startupLine(colorBlue("Region: ") + colorBold(startupPad(region, region.size() + 3)));
    }
    printEventNotifiers();
    if (browserEnabled.load()) {
        startupLine(colorBlue("\nBrowser Access:"));
        startupLine(startupPad(e, e.size() + 3));
    }
}

void printCLIAccessMsg(const std::string& endpoint, const std::string& alias) {
    if (!consoleIsTerminal()) return;
    const auth::Credentials cred = startupCredential();
    startupLine(colorBlue("\nCommand-line Access: ") + kZarnQuickstartGuideURL);
    // The command carries the mask, so the user has to put in the real secret key before running
    // it.
    const std::string c = "$ zarn config host add " + alias + " " + endpoint + " " + cred.AccessKey + " " +
                          kSecretKeyMask;
    startupLine(startupPad(c, c.size() + 3));
}

void printObjectAPIMsg() {
    startupLine(colorBlue("\nObject API (Amazon S3 compatible):"));
    for (const startupClientLibrary& lib : kStartupClientLibraries) {
        const std::string url = lib.width > 0 ? startupPad(lib.url, static_cast<size_t>(lib.width)) : lib.url;
        startupLine(colorBlue("%s", lib.label) + url);
    }
}

}  // namespace

bool isNotIPv4(const std::string& host) {
    auto ip = net::IP::Parse(host);
    return !ip || !ip->Is4() || host.find(':') != std::string::npos;
}

std::vector<std::string> stripStandardPorts(const std::vector<std::string>& endpoints) {
    std::vector<std::string> out;
    for (const std::string& ep : endpoints) {
        auto u = net::ParseURL(ep);
        if (!u.ok()) {
            out.push_back(ep);
            continue;
        }
        if (serverHost.empty() && isNotIPv4(u->Hostname())) continue;
        out.push_back(u->String());
    }
    return out;
}

std::string humanizeIBytes(uint64_t size) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[64];
    // Handled apart because the logarithm below has no finite value for 0.
    if (size < 10) {
        std::snprintf(buf, sizeof buf, "%d B", static_cast<int>(size));
        return buf;
    }
    const double s = static_cast<double>(size);
    int e = static_cast<int>(std::floor(std::log(s) / std::log(1024.0)));
    if (e > 6) e = 6;
    // Rounds to one decimal, which is shown only below 10: 1536 gives e = 1 and 1.5, so "1.5 KiB";
    // 500 gives e = 0 and "500 B".
    double val = std::floor(s / std::pow(1024.0, e) * 10 + 0.5) / 10;
    std::snprintf(buf, sizeof buf, val < 10 ? "%.1f %s" : "%.0f %s", val, units[e]);
    return buf;
}

std::string getStorageInfoMsg(const StorageInfo& info) {
    if (info.Backend.Type != BackendType::Erasure) return "";
    const std::string counts = " " + std::to_string(info.Backend.OnlineDisks) + " Online, " +
                               std::to_string(info.Backend.OfflineDisks) + " Offline. ";
    return colorBlue("Status:") + startupPad(counts, counts.size() + 8);
}

void printStartupMessage(const std::vector<std::string>& apiEndpoints) {
    const std::vector<std::string> endpoints = stripStandardPorts(apiEndpoints);
    if (std::shared_ptr<CacheObjectLayer> cache = newCacheObjectsFn()) {
        printCacheStorageInfo(cache->StorageInfo(Context::Background()));
    }
    if (std::shared_ptr<ObjectLayer> obj = newObjectLayerFn()) {
        printStorageInfo(obj->StorageInfo(Context::Background()));
    }
    printServerCommonMsg(endpoints);
    // The filter may have removed every endpoint, and then there is no first one to name in the
    // command.
    if (!endpoints.empty()) printCLIAccessMsg(endpoints[0], "myvorex");
    printObjectAPIMsg();
    if (tlsEnabled) {
        startupLine(getCertificateChainMsg(publicCertificates, UTCNow()));
    }
}

}  // namespace vorex
