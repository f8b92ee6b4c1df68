// The environment settings of start-up: each variable's effect, each refusal
// with its exact message and exit code, and the log targets.
#include "cmd/server/server_env.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/encoding.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/compression.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_settings.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/logger/target/console/console.h"
#include "cmd/logger/target/http/http.h"
#include "cmd/util/profiler.h"
#include "cmd/util/server_values.h"
#include "cmd/util/ui_errors.h"
#include "pkg/handlers/source_ip.h"
#include "pkg/net/ip.h"
#include "pkg/net/resolver.h"

namespace vorex {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment. The map is moved into the lookup function, so the real
// variables are neither read nor changed. An absent name gives nullopt, while a name set to ""
// gives an empty string, and several settings treat these two differently.
environment envOf(Env vars) {
    return environment([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

// Host names resolve from a table; anything else fails as unknown.
class tableResolver final : public net::Resolver {
public:
    // An IP literal resolves to itself before the table is tried. The one known name gives two
    // addresses, so a test can see a single entry grow into several. The error text for other
    // names turns up again in the expected start-up messages.
    Result<std::vector<std::string>> LookupHost(std::string_view host) const override {
        if (net::IsIP(host)) return std::vector<std::string>{std::string(host)};
        if (host == "public.example") return std::vector<std::string>{"203.0.113.7", "203.0.113.8"};
        return Error::New("lookup " + std::string(host) + ": no such host");
    }
};

// Saves every setting the environment may write and puts it back; the logger
// exits by throwing, with the start-up error formatter in place.
class EnvSettings : public ::testing::Test {
protected:
    // The initialisers take copies before the test body runs. SetDefaultResolver returns the
    // resolver it replaces, so the last initialiser installs the table and saves the old one in a
    // single step. A setting newly written by the environment code needs a line here and one in
    // the destructor, or its value leaks into later tests. Trusted proxies, KMS settings and the
    // active configuration are not covered; their tests reset them by hand.
    EnvSettings()
        : owner_(ownerCredential.load()),
          credentialsFromEnv_(credentialsFromEnv),
          browser_(browserEnabled),
          browserFromEnv_(browserFromEnv),
          domains_(bucketDomains.Get()),
          domainIPs_(bucketDomainIPs),
          drives_(cacheDrives.Get()),
          excludes_(cacheExcludes.Get()),
          expiry_(cacheExpiryDays),
          maxUse_(cacheMaxUsePercent),
          cacheFromEnv_(cacheFromEnv),
          updateOff_(updateCommandOff),
          standard_(standardStorageClass.Get()),
          rrs_(reducedRedundancyStorageClass.Get()),
          scFromEnv_(storageClassFromEnv),
          worm_(wormEnabled),
          wormFromEnv_(wormFromEnv),
          compress_(*globalCompressionConfig()),
          compressFromEnv_(compressListsFromEnv),
          region_(serverRegion.Get()),
          regionFromEnv_(regionFromEnv),
          erasure_(isErasureMode),
          setDrives_(erasureSetDriveCount),
          etcd_(etcdClient),
          resolver_(net::SetDefaultResolver(std::make_shared<tableResolver>())) {
        logger::RegisterUIError(fmtError);
    }
    // The body runs before the members are destroyed, so the saved copies and the logger scope are
    // still there while the values go back.
    ~EnvSettings() override {
        ownerCredential.store(owner_);
        credentialsFromEnv = credentialsFromEnv_;
        browserEnabled = browser_;
        browserFromEnv = browserFromEnv_;
        bucketDomains.Store(domains_);
        bucketDomainIPs = domainIPs_;
        cacheDrives.Store(drives_);
        cacheExcludes.Store(excludes_);
        cacheExpiryDays = expiry_;
        cacheMaxUsePercent = maxUse_;
        cacheFromEnv = cacheFromEnv_;
        updateCommandOff = updateOff_;
        standardStorageClass.Store(standard_);
        reducedRedundancyStorageClass.Store(rrs_);
        storageClassFromEnv = scFromEnv_;
        wormEnabled = worm_;
        wormFromEnv = wormFromEnv_;
        setGlobalCompressionConfig(compress_);
        compressListsFromEnv = compressFromEnv_;
        serverRegion.Store(region_);
        regionFromEnv = regionFromEnv_;
        isErasureMode = erasure_;
        erasureSetDriveCount = setDrives_;
        etcdClient = etcd_;
        net::SetDefaultResolver(resolver_);
    }

    // An exitCode of nullopt means that start-up went on, so comparing it with std::nullopt is the
    // check for success.
    struct Outcome {
        std::string out;
        std::optional<int> exitCode;
    };
    // Runs handleCommonEnvVars (serverHandleEnvVars with `server`) over
    // `vars`: the console output and the exit code, when it "ended".
    Outcome run(const Env& vars, bool json = true, bool server = false) {
        logger::LoggerTestPeer::Scope fresh;  // the output mode of this run only
        // Registered again after the new Scope, so that the formatter is in place whatever state
        // the Scope set up.
        logger::RegisterUIError(fmtError);
        if (json) logger::EnableJSON();
        Outcome o;
        // The capture outlives the try block, so text printed before the logger throws still ends
        // up in the outcome. Exceptions other than FatalExit are not caught here and fail the
        // test.
        logger::CaptureStdout cap;
        try {
            if (server) {
                serverHandleEnvVars(envOf(vars));
            } else {
                handleCommonEnvVars(envOf(vars));
            }
        } catch (const logger::FatalExit& e) {
            o.exitCode = e.code;
        }
        o.out = cap.str();
        return o;
    }

    // The message of a fatal JSON line.
    static std::string fatalMessage(const Outcome& o) {
        // With exceptions switched off, a bad parse gives a discarded value, so console text or
        // empty output yields "" instead of a throw. The output is parsed as one value, so a
        // second JSON line would also give "".
        auto j = nlohmann::json::parse(o.out, nullptr, false);
        if (j.is_discarded() || !j.contains("error")) return "";
        return j["error"].value("message", "");
    }

    // Declared ahead of the saved values, so it is built first and destroyed last, after the
    // settings are back in place.
    logger::LoggerTestPeer::Scope scope_;

private:
    // Keeping the pointer is enough, because the credentials behind it are const; the destructor
    // stores the same object again.
    std::shared_ptr<const auth::Credentials> owner_;
    bool credentialsFromEnv_, browser_, browserFromEnv_;
    std::vector<std::string> domains_;
    set::StringSet domainIPs_;
    std::vector<std::string> drives_, excludes_;
    int expiry_, maxUse_;
    bool cacheFromEnv_, updateOff_;
    storageClass standard_, rrs_;
    bool scFromEnv_, worm_, wormFromEnv_;
    // A copy of the configuration and not a pointer, which setGlobalCompressionConfig takes back
    // in the destructor.
    CompressionConfig compress_;
    bool compressFromEnv_;
    std::string region_;
    bool regionFromEnv_, erasure_;
    uint64_t setDrives_;
    std::shared_ptr<etcd::Client> etcd_;
    std::shared_ptr<const net::Resolver> resolver_;
};

TEST(Environment, GetAndLookupTellPresentFromAbsent) {
    environment env = envOf({{"SET", "v"}, {"EMPTY", ""}});
    EXPECT_EQ(env.Get("SET", "d"), "v");
    // Get falls back to the default for an absent name but not for an empty one, so code that
    // takes empty as unset has to check for that itself.
    EXPECT_EQ(env.Get("EMPTY", "d"), "");
    EXPECT_EQ(env.Get("ABSENT", "d"), "d");
    EXPECT_EQ(env.Lookup("EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(env.Lookup("ABSENT"), std::nullopt);
}

TEST_F(EnvSettings, BrowserValueIsCaseSensitive) {
    // Pretty form: the headline, the replaced message, the action.
    auto o = run({{"VOREX_BROWSER", "On"}}, false);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.out.find("Invalid VOREX_BROWSER value in environment variable: Unknown value `On`."),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("> Please check the passed value."), std::string::npos) << o.out;
    // A refused value must not be marked as coming from the environment.
    EXPECT_FALSE(browserFromEnv.load());

    auto off = run({{"VOREX_BROWSER", "off"}});
    EXPECT_EQ(off.exitCode, std::nullopt) << off.out;
    // The mark tells where the value came from and not what it is, so it is set for "off" too.
    EXPECT_TRUE(browserFromEnv.load());
    EXPECT_FALSE(browserEnabled.load());

    // Empty counts as unset.
    browserFromEnv = false;
    // Settings carry over from one run to the next within a test. The flag was cleared just above
    // because the "off" run had set it, so a true value now could come from this run alone.
    EXPECT_EQ(run({{"VOREX_BROWSER", ""}}).exitCode, std::nullopt);
    EXPECT_FALSE(browserFromEnv.load());
}

TEST_F(EnvSettings, ProfilerKindIsChecked) {
    auto o = run({{"_VOREX_PROFILER", "bogus"}});
    EXPECT_EQ(o.exitCode, 1);
    // The JSON line carries the error's own text, while the headline is looked for in the console
    // form, so the two runs check different halves of the report.
    EXPECT_EQ(fatalMessage(o), errProfilerTypeUnknown.Message()) << o.out;
    auto pretty = run({{"_VOREX_PROFILER", "bogus"}}, false);
    EXPECT_NE(pretty.out.find("Unable to setup a profiler: "), std::string::npos) << pretty.out;
    // Empty counts as unset.
    EXPECT_EQ(run({{"_VOREX_PROFILER", ""}}).exitCode, std::nullopt);
}

TEST_F(EnvSettings, CredentialLengthRules) {
    // The rows sit on both sides of each limit: 2 and 3 characters for the access key, 7 and 8 for
    // the secret key.
    struct Case {
        std::string access, secret;
        std::string fatal;  // empty: accepted
    } cases[] = {
        {"ab", "secret-key-1", "Invalid access key in VOREX_ACCESS_KEY: access key must be minimum 3 or more characters long"},
        {"abc", "secret-key-1", ""},
        {"abc", "1234567", "Invalid secret key in VOREX_SECRET_KEY: secret key must be minimum 8 or more characters long"},
        {"abc", "12345678", ""},
    };
    for (const auto& c : cases) {
        // Cleared for each row, because an accepted row leaves it true and would hide a refusal
        // that sets it by mistake.
        credentialsFromEnv = false;
        auto o = run({{"VOREX_ACCESS_KEY", c.access}, {"VOREX_SECRET_KEY", c.secret}});
        if (c.fatal.empty()) {
            EXPECT_EQ(o.exitCode, std::nullopt) << c.access << " " << o.out;
            EXPECT_TRUE(credentialsFromEnv.load());
            EXPECT_EQ(ownerCredential.load()->AccessKey, c.access);
            EXPECT_EQ(ownerCredential.load()->SecretKey, c.secret);
            EXPECT_TRUE(ownerCredential.load()->IsValid());
        } else {
            EXPECT_EQ(o.exitCode, 1);
            EXPECT_EQ(fatalMessage(o), c.fatal);
            // The search covers the whole output and not just the message, so the key may not turn
            // up in any other field either.
            EXPECT_EQ(o.out.find(c.secret), std::string::npos) << "the secret key was shown";
            EXPECT_FALSE(credentialsFromEnv.load());
        }
    }
    // The console form names the variable at fault and what to do, not only
    // "Invalid credentials".
    credentialsFromEnv = false;
    auto shortSecret = run({{"VOREX_ACCESS_KEY", "abc"}, {"VOREX_SECRET_KEY", "1234567"}}, false);
    EXPECT_EQ(shortSecret.exitCode, 1);
    EXPECT_NE(shortSecret.out.find("Invalid secret key in VOREX_SECRET_KEY"), std::string::npos) << shortSecret.out;
    EXPECT_NE(shortSecret.out.find("Please provide correct credentials"), std::string::npos) << shortSecret.out;
    EXPECT_EQ(shortSecret.out.find("1234567"), std::string::npos) << "the secret key was shown";

    // Half a pair refuses to start, saying which half is missing; an empty
    // value counts as unset.
    struct Half {
        // The rows with "ab" and "x" are also too short, yet the expected message is about the
        // missing half. The check for a complete pair therefore has to come before the length
        // checks.
        Env vars;
        std::string fatal;
    } halves[] = {
        {{{"VOREX_ACCESS_KEY", "ab"}}, "VOREX_ACCESS_KEY is set without VOREX_SECRET_KEY"},
        {{{"VOREX_ACCESS_KEY", "access-key"}, {"VOREX_SECRET_KEY", ""}}, "VOREX_ACCESS_KEY is set without VOREX_SECRET_KEY"},
        {{{"VOREX_SECRET_KEY", "secret-key-1"}}, "VOREX_SECRET_KEY is set without VOREX_ACCESS_KEY"},
        {{{"VOREX_SECRET_KEY", "x"}, {"VOREX_ACCESS_KEY", ""}}, "VOREX_SECRET_KEY is set without VOREX_ACCESS_KEY"},
    };
    for (const auto& h : halves) {
        credentialsFromEnv = false;
        auto o = run(h.vars);
        EXPECT_EQ(o.exitCode, 1) << h.fatal;
        EXPECT_EQ(fatalMessage(o), h.fatal);
        EXPECT_FALSE(credentialsFromEnv.load());
        auto console = run(h.vars, false);
        EXPECT_NE(console.out.find("Please set both VOREX_ACCESS_KEY and VOREX_SECRET_KEY, or neither"),
                  std::string::npos)
            << console.out;
        EXPECT_EQ(console.out.find("secret-key-1"), std::string::npos) << "the secret key was shown";
    }
    // Neither, or both empty: nothing from the environment.
    EXPECT_EQ(run({}).exitCode, std::nullopt);
    EXPECT_EQ(run({{"VOREX_SECRET_KEY", ""}, {"VOREX_ACCESS_KEY", ""}}).exitCode, std::nullopt);
    EXPECT_FALSE(credentialsFromEnv.load());
}

TEST_F(EnvSettings, DomainsAndPublicAddresses) {
    bucketDomains.Store({});
    auto o = run({{"VOREX_DOMAIN", "example.com,s3.example.org."},
                  {"VOREX_PUBLIC_IPS", "198.51.100.1,public.example"}});
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    // The final dot of the second name is accepted and kept as written.
    EXPECT_EQ(bucketDomains.Get(), (std::vector<std::string>{"example.com", "s3.example.org."}));
    // Two entries give three addresses: the literal stays as it is, and public.example is replaced
    // by both of its table entries.
    EXPECT_EQ(bucketDomainIPs.ToSlice(),
              (std::vector<std::string>{"198.51.100.1", "203.0.113.7", "203.0.113.8"}));
    // Without etcd there is no bucket DNS store, and nothing fails.
    EXPECT_EQ(etcdClient, nullptr);

    // The bad names are one with an empty label, an empty name after the comma and a label of 64
    // characters, one over the limit. A valid name stands in front each time, so a check of the
    // first entry alone would not pass.
    for (const std::string& bad : {std::string("a..b"), std::string(), std::string(64, 'x')}) {
        bucketDomains.Store({});
        auto r = run({{"VOREX_DOMAIN", "ok.example," + bad}});
        EXPECT_EQ(r.exitCode, 1) << bad;
        // For the empty name the message shows an empty pair of backquotes.
        EXPECT_EQ(fatalMessage(r), "Unknown value `" + bad + "`") << r.out;
    }

    auto unknown = run({{"VOREX_PUBLIC_IPS", "198.51.100.1,nowhere.example"}}, false);
    EXPECT_EQ(unknown.exitCode, 1);
    // The brackets hold just the entry that failed and not the whole list, followed by the
    // resolver's own error.
    EXPECT_NE(
        unknown.out.find("Unable to initialize Vorex server with [nowhere.example] invalid entry found in "
                         "VOREX_PUBLIC_IPS: lookup nowhere.example: no such host."),
        std::string::npos)
        << unknown.out;
}

// Forwarding headers are believed only from the proxies named here; nobody
// is trusted without the variable.
TEST_F(EnvSettings, TrustedProxies) {
    auto none = run({});
    ASSERT_EQ(none.exitCode, std::nullopt) << none.out;
    EXPECT_TRUE(handlers::TrustedProxies().empty());

    auto o = run({{"VOREX_TRUSTED_PROXIES", "10.0.0.1, ::1,10.0.0.1"}});
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    // Three entries give two: the space before ::1 is dropped and the repeated address is kept
    // once.
    EXPECT_EQ(handlers::TrustedProxies(), (std::vector<std::string>{"10.0.0.1", "::1"}));
    // The fixture does not save this list, so it is cleared here. That also lets the last check
    // prove that the refused run stored nothing, not even its valid first address.
    handlers::SetTrustedProxies({});

    auto bad = run({{"VOREX_TRUSTED_PROXIES", "10.0.0.1,proxy.example"}});
    EXPECT_EQ(bad.exitCode, 1);
    // The refusal is the unknown-value message and not a lookup error, unlike a name in
    // VOREX_PUBLIC_IPS.
    EXPECT_EQ(fatalMessage(bad), "Unknown value `proxy.example`") << bad.out;
    EXPECT_TRUE(handlers::TrustedProxies().empty());
}

TEST(DomainName, Syntax) {
    EXPECT_TRUE(isValidDomainName("example.com"));
    // One dot at the end is allowed after a label; a dot with no label before it is refused
    // further down.
    EXPECT_TRUE(isValidDomainName("example.com."));
    EXPECT_TRUE(isValidDomainName("localhost"));
    // A label may have up to 63 characters, the DNS limit; the next line has one more.
    EXPECT_TRUE(isValidDomainName(std::string(63, 'a') + ".com"));
    EXPECT_FALSE(isValidDomainName(std::string(64, 'a') + ".com"));
    EXPECT_FALSE(isValidDomainName(""));
    EXPECT_FALSE(isValidDomainName("."));
    EXPECT_FALSE(isValidDomainName(".example.com"));
    EXPECT_FALSE(isValidDomainName("a..b"));
    std::string longName;
    // 64 times "abc." makes 256 characters. Each label is fine by itself, so the total length is
    // what gets the name refused.
    for (int i = 0; i < 64; ++i) longName += "abc.";
    EXPECT_FALSE(isValidDomainName(longName));
}

TEST_F(EnvSettings, CacheSettings) {
    // Cleared first, so that the true value checked below has to come from this run.
    cacheFromEnv = false;
    cacheMaxUsePercent = defaultCacheMaxUsePercent;
    auto o = run({{"VOREX_CACHE_DRIVES", "/mnt/c1;/mnt/c2"},
                  {"VOREX_CACHE_EXCLUDE", "*.png;bucket/*"},
                  {"VOREX_CACHE_EXPIRY", "30"},
                  {"VOREX_CACHE_MAXUSE", "70"}});
    ASSERT_EQ(o.exitCode, std::nullopt) << o.out;
    EXPECT_TRUE(cacheFromEnv.load());
    // The cache lists are split at semicolons, while the domain, address and compression lists use
    // commas.
    EXPECT_EQ(cacheDrives.Get(), (std::vector<std::string>{"/mnt/c1", "/mnt/c2"}));
    EXPECT_EQ(cacheExcludes.Get(), (std::vector<std::string>{"*.png", "bucket/*"}));
    EXPECT_EQ(cacheExpiryDays.load(), 30);
    EXPECT_EQ(cacheMaxUsePercent.load(), 70);

    // Use limits outside 1 to 100 are numbers, but ignored.
    for (const char* ignored : {"0", "150"}) {
        EXPECT_EQ(run({{"VOREX_CACHE_MAXUSE", ignored}}).exitCode, std::nullopt) << ignored;
        // The 70 is left from the run above and must survive both values.
        EXPECT_EQ(cacheMaxUsePercent.load(), 70) << ignored;
    }

    // The headline in the pretty form; the number error in the JSON form.
    struct Case {
        // Each env runs in the console form and, where json is filled in, a second time in the
        // JSON form. The pretty text is a fragment to look for, while json must equal the whole
        // message.
        Env env;
        std::string pretty, json;
    } cases[] = {
        {{{"VOREX_CACHE_DRIVES", "relative/dir"}},
         "Unable to parse VOREX_CACHE_DRIVES value (relative/dir): cache dir should be absolute path: "
         "relative/dir.",
         "cache dir should be absolute path: relative/dir"},
        {{{"VOREX_CACHE_EXCLUDE", "/abs/*"}}, "Unable to parse VOREX_CACHE_EXCLUDE value (`/abs/*`): ", ""},
        {{{"VOREX_CACHE_EXPIRY", "ten"}},
         "Unable to parse VOREX_CACHE_EXPIRY value (`ten`): Invalid cache expiry value.",
         "Invalid cache expiry value: strconv.ParseInt: parsing \"ten\": invalid syntax"},
        {{{"VOREX_CACHE_MAXUSE", "80%"}},
         "Unable to parse VOREX_CACHE_MAXUSE value (`80%`): Invalid cache max-use value.",
         "Invalid cache max-use value: strconv.ParseInt: parsing \"80%\": invalid syntax"},
    };
    for (const auto& c : cases) {
        auto r = run(c.env, false);
        EXPECT_EQ(r.exitCode, 1) << c.pretty;
        EXPECT_NE(r.out.find(c.pretty), std::string::npos) << r.out;
        // An empty json text means that the row has no JSON expectation, not that the message must
        // be empty.
        if (c.json.empty()) continue;
        auto j = run(c.env);
        EXPECT_EQ(fatalMessage(j), c.json) << j.out;
    }
}

TEST_F(EnvSettings, UpdateNoticeSwitch) {
    // The first element names std::pair so that the type of the list can be deduced; the others
    // follow it.
    for (auto [value, off] : {std::pair{"off", true}, {"OFF", true}, {"on", false}, {"", false}}) {
        // Starts from the opposite of the expected value, so a run that writes nothing fails the
        // check.
        updateCommandOff = !off;
        EXPECT_EQ(run({{"VOREX_UPDATE", value}}).exitCode, std::nullopt);
        EXPECT_EQ(updateCommandOff.load(), off) << value;
    }
    // An absent variable also writes the setting and turns it back to false. An empty
    // VOREX_BROWSER, by contrast, leaves its flag alone.
    updateCommandOff = true;
    run({});
    EXPECT_FALSE(updateCommandOff.load());
}

TEST_F(EnvSettings, StorageClassesInErasureModeOnly) {
    isErasureMode = false;
    storageClassFromEnv = false;
    // Outside erasure mode even a malformed value is passed over: no exit, and the flag stays
    // clear.
    EXPECT_EQ(run({{"VOREX_STORAGE_CLASS_STANDARD", "bogus"}}).exitCode, std::nullopt);
    EXPECT_FALSE(storageClassFromEnv.load());

    isErasureMode = true;
    // The parity is judged against the drives of a set. With 8 drives, EC:4 leaves 4 for data and
    // EC:2 leaves 6.
    erasureSetDriveCount = 8;
    auto ok = run({{"VOREX_STORAGE_CLASS_STANDARD", "EC:4"}, {"VOREX_STORAGE_CLASS_RRS", "EC:2"}});
    ASSERT_EQ(ok.exitCode, std::nullopt) << ok.out;
    EXPECT_TRUE(storageClassFromEnv.load());
    EXPECT_EQ(standardStorageClass.Get().Parity, 4);
    EXPECT_EQ(reducedRedundancyStorageClass.Get().Parity, 2);

    auto bad = run({{"VOREX_STORAGE_CLASS_STANDARD", "XY:2"}}, false);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("Invalid value set in environment variable VOREX_STORAGE_CLASS_STANDARD: "),
              std::string::npos)
        << bad.out;
}

TEST_F(EnvSettings, StorageClassRefusalsNameTheVariable) {
    isErasureMode = true;
    erasureSetDriveCount = 8;
    // EC:6 is well formed, so it is refused for its size: on 8 drives it would leave 2 for data
    // against 6 for parity.
    auto high = run({{"VOREX_STORAGE_CLASS_RRS", "EC:6"}}, false);
    EXPECT_EQ(high.exitCode, 1);
    EXPECT_NE(high.out.find("Invalid value set in environment variable VOREX_STORAGE_CLASS_RRS: "),
              std::string::npos)
        << high.out;
    // Both classes are emptied so that the next refusal rests on EC:1 itself and not on values
    // left by earlier runs.
    standardStorageClass.Store({});
    reducedRedundancyStorageClass.Store({});
    auto std1 = run({{"VOREX_STORAGE_CLASS_STANDARD", "EC:1"}}, false);
    EXPECT_EQ(std1.exitCode, 1);
    EXPECT_NE(std1.out.find("Invalid value set in environment variable VOREX_STORAGE_CLASS_STANDARD: "),
              std::string::npos)
        << std1.out;
}

TEST_F(EnvSettings, WormSetting) {
    wormFromEnv = false;
    ASSERT_EQ(run({{"VOREX_WORM", "on"}}).exitCode, std::nullopt);
    EXPECT_TRUE(wormFromEnv.load());
    EXPECT_TRUE(wormEnabled.load());
    // "yes" is refused and not read as "on", so a mistyped value cannot leave the protection off
    // unnoticed.
    auto bad = run({{"VOREX_WORM", "yes"}}, false);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("Invalid VOREX_WORM value in environment variable: Unknown value `yes`."),
              std::string::npos)
        << bad.out;
}

TEST_F(EnvSettings, CompressionSettings) {
    setGlobalCompressionConfig(CompressionConfig{});
    compressListsFromEnv = false;
    // Unlike VOREX_BROWSER, an unknown word is not refused: "on" and "1" count as false and
    // start-up goes on. The "on" row follows a true one, so it has to switch compression off
    // again.
    for (auto [value, on] : {std::pair{"TRUE", true}, {"true", true}, {"on", false}, {"1", false}}) {
        EXPECT_EQ(run({{"VOREX_COMPRESS", value}}).exitCode, std::nullopt);
        EXPECT_EQ(globalCompressionConfig()->compressionEnabled, on) << value;
    }
    // Switching compression on or off does not count as giving the lists; their flag is set by the
    // two list variables.
    EXPECT_FALSE(compressListsFromEnv.load());

    ASSERT_EQ(run({{"VOREX_COMPRESS_EXTENSIONS", ".txt,.md"}}).exitCode, std::nullopt);
    EXPECT_TRUE(compressListsFromEnv.load());
    EXPECT_EQ(globalCompressionConfig()->compressExtensions, (std::vector<std::string>{".txt", ".md"}));
    // Naming extensions alone leaves the MIME types at their defaults.
    EXPECT_EQ(globalCompressionConfig()->compressMimeTypes, CompressionConfig{}.compressMimeTypes);
    ASSERT_EQ(run({{"VOREX_COMPRESS_MIMETYPES", "text/*"}}).exitCode, std::nullopt);
    EXPECT_EQ(globalCompressionConfig()->compressMimeTypes, (std::vector<std::string>{"text/*"}));

    auto ext = run({{"VOREX_COMPRESS_EXTENSIONS", ".txt,,.md"}}, false);
    EXPECT_EQ(ext.exitCode, 1);
    // The text splits into three words with an empty one in the middle. The list is printed with
    // one space between words, so the empty word shows as two spaces in a row.
    EXPECT_NE(ext.out.find("Invalid VOREX_COMPRESS_EXTENSIONS value (`[.txt  .md]`): "
                           "extension/mime-type () cannot be empty."),
              std::string::npos)
        << ext.out;
    // A comma at the end also makes an empty word, shown as the space before the closing bracket.
    auto mime = run({{"VOREX_COMPRESS_MIMETYPES", "text/*,"}}, false);
    EXPECT_EQ(mime.exitCode, 1);
    EXPECT_NE(mime.out.find("Invalid VOREX_COMPRESS_MIMETYPES value (`[text/* ]`)"), std::string::npos)
        << mime.out;
}

TEST(ParseCompressIncludes, EmptyWordRefused) {
    EXPECT_EQ(*parseCompressIncludes({".a", "b/c"}), (std::vector<std::string>{".a", "b/c"}));
    auto r = parseCompressIncludes({".a", ""});
    ASSERT_FALSE(r.ok());
    // The error keeps its uiErr type through the Result, so its msg can be read directly. The full
    // stop seen in the console form is not part of it.
    const auto* e = r.err().As<uiErr>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->msg, "extension/mime-type () cannot be empty");
}

TEST_F(EnvSettings, RegionFromTheServerCommand) {
    regionFromEnv = false;
    serverRegion.Store("");
    // Without the third argument run() uses handleCommonEnvVars, which must leave the region
    // alone. The later calls pass true for `server` and so reach serverHandleEnvVars.
    ASSERT_EQ(run({{"VOREX_REGION", "eu-west-9"}}).exitCode, std::nullopt);
    EXPECT_FALSE(regionFromEnv.load()) << "the common table does not read the region";
    // Run before the real value, while the flag is still clear, to show that an empty region
    // counts as unset.
    ASSERT_EQ(run({{"VOREX_REGION", ""}}, true, true).exitCode, std::nullopt);
    EXPECT_FALSE(regionFromEnv.load());
    ASSERT_EQ(run({{"VOREX_REGION", "eu-west-9"}}, true, true).exitCode, std::nullopt);
    EXPECT_TRUE(regionFromEnv.load());
    EXPECT_EQ(serverRegion.Get(), "eu-west-9");
}

TEST_F(EnvSettings, EtcdEndpoints) {
    // The first URL is fine, yet one unsupported scheme refuses the whole list, and the headline
    // shows all entries.
    auto bad = run({{"VOREX_ETCD_ENDPOINTS", "http://127.0.0.1:2379,ftp://x"}}, false);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("Unable to initialize etcd with [http://127.0.0.1:2379 ftp://x]: "),
              std::string::npos)
        << bad.out;
    // The bracket of the IPv6 address is never closed, so this entry fails as a URL and not
    // because of its scheme.
    auto unparsable = run({{"VOREX_ETCD_ENDPOINTS", "http://[::1"}}, false);
    EXPECT_EQ(unparsable.exitCode, 1);
    EXPECT_NE(unparsable.out.find("Unable to initialize etcd with [http://[::1]: "), std::string::npos)
        << unparsable.out;

    // One https and one http URL: a client with TLS is made (no connection yet).
    auto ok = run({{"VOREX_ETCD_ENDPOINTS", "https://127.0.0.1:1,http://127.0.0.1:2"},
                   {"VOREX_ETCD_CLIENT_CERT", "/nonexistent/cert.pem"},
                   {"VOREX_ETCD_CLIENT_CERT_KEY", "/nonexistent/key.pem"}});
    // The certificate paths do not exist, and start-up goes on all the same.
    EXPECT_EQ(ok.exitCode, std::nullopt) << ok.out;
    EXPECT_NE(etcdClient, nullptr);
}

TEST_F(EnvSettings, KMSThroughTheEnvironment) {
    // The text before the colon is the key's name and the 64 hexadecimal digits after it make 32
    // bytes.
    std::string key = "my-key:" + std::string(64, 'a');
    environment env = envOf({{"VOREX_SSE_MASTER_KEY", key}});
    // An Error converts to true when it holds a failure, so false means that the configuration was
    // accepted. The result is then found in the server's KMS settings.
    ASSERT_FALSE(env.LookupKMSConfig(crypto::KMSConfig{}));
    EXPECT_EQ(crypto::serverKMSSettings()->KeyID, "my-key");
    EXPECT_TRUE(crypto::serverKMSSettings()->Service);

    // One digit short of 64, so the value cannot make 32 bytes.
    Error malformed = envOf({{"VOREX_SSE_MASTER_KEY", "my-key:" + std::string(63, 'a')}})
                          .LookupKMSConfig(crypto::KMSConfig{});
    EXPECT_EQ(malformed.Message(),
              "Invalid KMS master key: VOREX_SSE_MASTER_KEY is not a 32 bytes long HEX value");

    // The master key is the one accepted above, so the refusal comes from giving it together with
    // a vault and not from the key.
    Error both = envOf({{"VOREX_SSE_MASTER_KEY", key},
                        {"VOREX_SSE_VAULT_ENDPOINT", "https://vault.example"},
                        {"VOREX_SSE_VAULT_AUTH_TYPE", "approle"},
                        {"VOREX_SSE_VAULT_APPROLE_ID", "id"},
                        {"VOREX_SSE_VAULT_APPROLE_SECRET", "approle-secret"},
                        {"VOREX_SSE_VAULT_KEY_NAME", "k"}})
                     .LookupKMSConfig(crypto::KMSConfig{});
    EXPECT_EQ(
        both.Message(),
        "Ambiguous KMS configuration: vault configuration and a master key are provided at the same time");

    // The configuration load's fatal form never shows the key.
    logger::EnableJSON();
    logger::CaptureStdout cap;
    try {
        logger::Fatal(malformed, "Unable to setup the KMS");
    } catch (const logger::FatalExit& e) {
        EXPECT_EQ(e.code, 1);
    }
    // Sixteen digits in a row are searched for instead of all 63, so a message that shows just
    // part of the key is caught as well.
    EXPECT_EQ(cap.str().find(std::string(16, 'a')), std::string::npos) << cap.str();
    // The fixture does not save the KMS settings, so the key accepted at the start is removed
    // here.
    crypto::setServerKMSSettings({});
}

TEST_F(EnvSettings, LoadLoggers) {
    // The fixture does not cover the active configuration, so the test keeps the old pointer and
    // stores it back at its end.
    auto saved = activeServerConfig.load();
    auto cfg = std::make_shared<serverConfigV33>();
    cfg->Logger.Console.Enabled = true;
    cfg->Logger.HTTP["one"] = loggerHTTP{true, "http://127.0.0.1:1/one"};
    // Disabled on purpose: with one enabled HTTP logger and the console, the count below has to be
    // 2 and not 3.
    cfg->Logger.HTTP["off"] = loggerHTTP{false, "http://127.0.0.1:1/off"};
    activeServerConfig.store(cfg);

    loadLoggers(envOf({}));
    auto targets = logger::Targets();
    ASSERT_EQ(targets->size(), 2u);
    // HTTP targets come before the console target, and the indexes here depend on that order.
    auto* http = dynamic_cast<logger::target::http::Target*>((*targets)[0].get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Endpoint(), "http://127.0.0.1:1/one");
    EXPECT_NE(dynamic_cast<logger::target::console::Target*>((*targets)[1].get()), nullptr);
    EXPECT_TRUE(logger::AuditTargets()->empty());

    // With the log endpoint variable the configuration's HTTP loggers are not
    // used; the console setting still applies. An empty audit endpoint counts.
    logger::LoggerTestPeer::Scope fresh;
    loadLoggers(envOf({{"VOREX_LOGGER_HTTP_ENDPOINT", "http://127.0.0.1:1/env"},
                       {"VOREX_AUDIT_LOGGER_HTTP_ENDPOINT", ""}}));
    // Asked for again, because the list held so far belongs to the first load.
    targets = logger::Targets();
    // Again 2 and not 3: the endpoint from the variable takes the place of "one" and is not added
    // to it.
    ASSERT_EQ(targets->size(), 2u);
    http = dynamic_cast<logger::target::http::Target*>((*targets)[0].get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Endpoint(), "http://127.0.0.1:1/env");
    ASSERT_EQ(logger::AuditTargets()->size(), 1u);
    activeServerConfig.store(saved);
}

}  // namespace
}  // namespace vorex
