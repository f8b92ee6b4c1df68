/*
 * Exercises the config functions on real files in a temporary directory, and the record check and
 * the diffs in memory. A record is wrapped by NewConfig or LoadConfig, which refer to the caller's
 * object, so later changes to that object reach Save, Version and the diffs. Saves go through the
 * sequence of reading the old bytes, writing them to ".old" and replacing the target, and the
 * tests break single steps of it to see what survives. Loads are checked for what they leave in
 * the record when they fail.
 */
#include "pkg/quick/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/quick/not_exist.h"
#include "pkg/quick/test_records.h"
#include "testutil/temp_dir.h"

namespace vorex::quick {
namespace {

namespace fs = std::filesystem;
using testing::noVersion;
using testing::numericVersion;
using testing::otherConfig;
using testing::testConfig;

using testutil::TempDir;

// Binary mode keeps carriage returns and newlines as stored. A file that cannot be opened gives an
// empty string, not a failure.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are there for the next call.
void spit(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> names(const std::vector<FieldRef>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.emplace_back(f.Name());
    return out;
}

TEST(CheckData, RecordsNeedAStringVersion) {
    testConfig good;
    noVersion none;
    numericVersion numeric;
    int plain = 0;
    std::string text;
    EXPECT_FALSE(CheckData(good));
    // A record may be given by value or by pointer; both pass the same check. A false Error means
    // success.
    EXPECT_FALSE(CheckData(&good));
    EXPECT_EQ(CheckData(none).Message(), "struct \u2018noVersion\u2019 must have field \u2018Version\u2019");
    EXPECT_EQ(CheckData(numeric).Message(), "\u2018Version\u2019 field in struct \u2018numericVersion\u2019 must be a string type");
    EXPECT_EQ(CheckData(plain).Message(), "interface must be struct type");
    EXPECT_EQ(CheckData(text).Message(), "interface must be struct type");
    // An empty reference gets the same answer as a plain int, so callers need no separate null
    // test.
    EXPECT_EQ(CheckData(RecordRef()).Message(), "interface must be struct type");
    EXPECT_FALSE(NewConfig(numeric).ok());
    // The directory does not exist, yet the message is about the type: the record is checked
    // before the file system is touched.
    EXPECT_EQ(SaveConfig(plain, "/nonexistent/x.json").Message(), "interface must be struct type");
}

TEST(QuickConfig, SaveAndLoadInBothForms) {
    TempDir dir;
    for (const std::string name : {"config.json", "config.JSON", "config", "config.yml", "config.YAML"}) {
        SCOPED_TRACE(name);
        testConfig rec;
        rec.Version = "33";
        rec.Credential = {"ak", "sk"};
        rec.Drives = {"/d1"};
        rec.Users["u"] = {"x", "y"};
        rec.Limit = 4;
        ASSERT_FALSE(SaveConfig(rec, dir / name));
        std::string text = slurp(dir / name);
        // Looks at the bare name, not the full path, so a ".y" in the temporary directory's name
        // cannot mislead it.
        bool yaml = name.find(".y") != std::string::npos || name.find(".Y") != std::string::npos;
        EXPECT_EQ(text.find("\"version\"") != std::string::npos, !yaml) << text;
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        // The record holds keys in plain text, so group and others must have no access whatever
        // the form.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        testConfig back;
        auto loaded = LoadConfig(dir / name, nullptr, back);
        ASSERT_FALSE(loaded.err) << loaded.err.Message();
        EXPECT_TRUE(Codec<testConfig>::Equal(rec, back));
        EXPECT_EQ(loaded.config->Version(), "33");
        // The config points at the caller's object itself, not at a copy. Asking for another
        // record type gives null instead of a wrong cast.
        EXPECT_EQ(loaded.config->Data().As<testConfig>(), &back);
        EXPECT_EQ(loaded.config->Data().As<otherConfig>(), nullptr);
        auto version = GetVersion(dir / name);
        ASSERT_TRUE(version.ok()) << version.err().Message();
        EXPECT_EQ(*version, "33");
    }
}

TEST(QuickConfig, SecondSaveKeepsThePreviousBytesAsOld) {
    TempDir dir;
    testConfig rec;
    rec.Version = "1";
    auto cfg = NewConfig(rec);
    ASSERT_TRUE(cfg.ok());
    ASSERT_FALSE((*cfg)->Save(dir / "c.json"));
    // The first save had no earlier bytes to keep, so no backup may appear.
    EXPECT_FALSE(fs::exists(dir / "c.json.old"));
    std::string first = slurp(dir / "c.json");
    rec.Version = "2";
    // The config was made once, before Version changed. This save writes "2" because it reads the
    // record at save time, while ".old" receives the bytes of version "1".
    ASSERT_FALSE((*cfg)->Save(dir / "c.json"));
    EXPECT_EQ(slurp(dir / "c.json.old"), first);
    EXPECT_NE(slurp(dir / "c.json"), first);
    EXPECT_NE(slurp(dir / "c.json").find("\"2\""), std::string::npos);
    // A hand-written file is kept byte for byte.
    spit(dir / "c.json", "{ \"version\" : \"hand\" }\n");
    ASSERT_FALSE((*cfg)->Save(dir / "c.json"));
    EXPECT_EQ(slurp(dir / "c.json.old"), "{ \"version\" : \"hand\" }\n");
    // Only the two files remain: no temporary file is left behind.
    size_t count = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 2u);
}

TEST(QuickConfig, SaveFailsWithoutTouchingTheTargetWhenTheBackupCannotBeWritten) {
    TempDir dir;
    spit(dir / "c.json", "old");
    // Puts a directory with content where the backup belongs. A file can be neither written nor
    // renamed over it, so the save must stop before it reaches the target.
    fs::create_directories(dir / "c.json.old/blocker");
    testConfig rec;
    Error err = SaveConfig(rec, dir / "c.json");
    EXPECT_TRUE(err);
    EXPECT_EQ(slurp(dir / "c.json"), "old");
}

TEST(QuickConfig, ReadErrorsOtherThanMissingStopTheSave) {
    TempDir dir;
    // A directory at the target makes reading the old bytes fail with EISDIR. Just a missing file
    // may count as "nothing to back up"; another error has to end the save, or the old content
    // could be lost.
    fs::create_directories(dir / "c.json");
    testConfig rec;
    Error err = SaveConfig(rec, dir / "c.json");
    EXPECT_EQ(errnoOf(err), EISDIR) << err.Message();
}

TEST(QuickConfig, LoadRefusesDuplicateMembers) {
    TempDir dir;
    spit(dir / "c.json", "{\"version\": \"1\", \"version\": \"2\"}");
    testConfig rec;
    auto loaded = LoadConfig(dir / "c.json", nullptr, rec);
    EXPECT_EQ(loaded.err.Message(), "config.json => `version` entry is duplicated");
    // This "1" is the record's default, not the first of the two members: the refusal comes before
    // decoding, so rec is untouched.
    EXPECT_EQ(rec.Version, "1");
    // Whatever the extension, and in nested objects too.
    spit(dir / "c.yaml", "{\"credential\": {\"accessKey\": \"a\", \"accessKey\": \"b\"}}");
    // The same check runs for a .yaml name because the text reads as JSON. The enclosing member is
    // named on the way to the duplicate.
    loaded = LoadConfig(dir / "c.yaml", nullptr, rec);
    EXPECT_EQ(loaded.err.Message(), "config.json => credential => `accessKey` entry is duplicated");
    auto version = GetVersion(dir / "c.json");
    EXPECT_FALSE(version.ok());
}

TEST(QuickConfig, LoadOfAMissingFileGivesItsStatusErrorAndAUsableConfig) {
    TempDir dir;
    testConfig rec;
    rec.Version = "7";
    auto loaded = LoadConfig(dir / "missing.json", nullptr, rec);
    ASSERT_TRUE(loaded.config);
    EXPECT_EQ(loaded.err.Message(), "stat " + (dir / "missing.json") + ": No such file or directory");
    EXPECT_TRUE(isNotExist(loaded.err));
    EXPECT_EQ(loaded.config->Version(), "7");
    // The config that came with the error still refers to rec, so a caller can create the missing
    // file from its defaults.
    ASSERT_FALSE(loaded.config->Save(dir / "missing.json"));
    EXPECT_TRUE(fs::exists(dir / "missing.json"));
    EXPECT_FALSE(GetVersion(dir / "nothing.yml").ok());
}

TEST(QuickConfig, SyntaxErrorInAFile) {
    TempDir dir;
    spit(dir / "c.json", "{\n\"b\": 1,\n\"a\" 1\n}");
    testConfig rec;
    auto loaded = LoadConfig(dir / "c.json", nullptr, rec);
    // The error is found at the 1 that stands where a colon belongs, on the third line, so the
    // excerpt ends right after it.
    EXPECT_EQ(loaded.err.Message(), "Unable to parse JSON schema due to a syntax error at '    3: \"a\" 1  <<<<'");
}

TEST(QuickConfig, StringIsTheIndentedJSON) {
    testConfig rec;
    rec.Version = "3";
    auto cfg = NewConfig(rec);
    ASSERT_TRUE(cfg.ok());
    std::string s = (*cfg)->String();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(s.rfind("{\n\t\"version\": \"3\",\n\t\"credential\": {", 0), 0u) << s;
    // The record is held by reference: changes show.
    rec.Version = "4";
    EXPECT_EQ((*cfg)->Version(), "4");
}

TEST(QuickConfig, DiffByNameAndDeepDiffByValue) {
    testConfig a;
    a.Version = "1";
    a.Region = "r";
    otherConfig b;
    b.Version = "1";
    b.Region = "other";
    b.Extra = "r";
    auto ca = NewConfig(a);
    auto cb = NewConfig(b);
    ASSERT_TRUE(ca.ok() && cb.ok());
    // Lists the fields of the left side whose names the right side lacks. Of the nine in
    // testConfig, Version and Region are also in otherConfig, which leaves seven in declaration
    // order; the differing Region values play no part.
    auto diff = (*ca)->Diff(**cb);
    ASSERT_TRUE(diff.ok());
    EXPECT_EQ(names(*diff), (std::vector<std::string>{"Credential", "Browser", "Count", "Ratio", "Drives", "Users", "Limit"}));
    // Version "1" equals b's Version, Region "r" equals b's Extra (names do not matter).
    auto deep = (*ca)->DeepDiff(**cb);
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(names(*deep), (std::vector<std::string>{"Credential", "Browser", "Count", "Ratio", "Drives", "Users", "Limit"}));
    // Region "r" now equals no value in b, so it returns to the list. It stands at index 1, after
    // Credential, because Version still matches.
    b.Extra = "x";
    deep = (*ca)->DeepDiff(**cb);
    EXPECT_EQ(names(*deep).at(1), "Region");
    auto self = (*ca)->DeepDiff(**ca);
    EXPECT_TRUE(self->empty());
    // The diff is one-sided: seen from b, Extra is the one name that a does not have.
    auto back = (*cb)->Diff(**ca);
    EXPECT_EQ(names(*back), std::vector<std::string>{"Extra"});
}

}  // namespace
}  // namespace vorex::quick
