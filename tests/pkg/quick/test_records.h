// Records used by the quick tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/quick/record.h"

namespace vorex::quick::testing {

struct credential {
    std::string AccessKey;
    std::string SecretKey;
    // Ties each member to its two names. The order given here is the order in the written text,
    // and the test for indented JSON compares that text in full.
    static constexpr auto quickRecord() {
        return Record<credential>("credential", Field("AccessKey", "accessKey", &credential::AccessKey),
                                  Field("SecretKey", "secretKey", &credential::SecretKey));
    }
};

struct testConfig {
    // Several tests read this default after a refused load to see that the record was not changed.
    std::string Version = "1";
    credential Credential;
    std::string Region;
    // True by default, so that a false has to be decoded to show up and a lost member can be told
    // from a decoded one.
    bool Browser = true;
    int32_t Count = 0;
    double Ratio = 0;
    std::vector<std::string> Drives;
    std::map<std::string, credential> Users;
    // Empty is written as null in JSON, and a null read back empties it again.
    std::optional<int64_t> Limit;
    // Not part of any form.
    int ownerSlot = 0;
    // Nine fields. The diff tests count on their names and order, so adding or moving one changes
    // the expected lists there.
    static constexpr auto quickRecord() {
        return Record<testConfig>("testConfig", Field("Version", "version", &testConfig::Version),
                                  Field("Credential", "credential", &testConfig::Credential),
                                  Field("Region", "region", &testConfig::Region),
                                  Field("Browser", "browser", &testConfig::Browser),
                                  Field("Count", "count", &testConfig::Count),
                                  Field("Ratio", "ratio", &testConfig::Ratio),
                                  Field("Drives", "drives", &testConfig::Drives),
                                  Field("Users", "users", &testConfig::Users),
                                  Field("Limit", "limit", &testConfig::Limit));
    }
};

// Same field names as testConfig's first three, other values and one extra.
struct otherConfig {
    std::string Version = "1";
    std::string Region;
    // Has no namesake in testConfig, so it is the single result of a Diff from this side. DeepDiff
    // may still pair its value with testConfig's Region.
    std::string Extra;
    static constexpr auto quickRecord() {
        return Record<otherConfig>("otherConfig", Field("Version", "version", &otherConfig::Version),
                                   Field("Region", "region", &otherConfig::Region),
                                   Field("Extra", "extra", &otherConfig::Extra));
    }
};

// A valid record in every other way, so CheckData can refuse it just for lacking Version.
struct noVersion {
    std::string Name;
    static constexpr auto quickRecord() { return Record<noVersion>("noVersion", Field("Name", "name", &noVersion::Name)); }
};

// Has the required field name with the wrong type, which reaches the second refusal of CheckData.
struct numericVersion {
    int Version = 0;
    static constexpr auto quickRecord() {
        return Record<numericVersion>("numericVersion", Field("Version", "version", &numericVersion::Version));
    }
};

}  // namespace vorex::quick::testing
