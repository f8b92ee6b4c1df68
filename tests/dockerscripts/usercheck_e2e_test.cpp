// The built vorex-usercheck binary through every outcome of its command line:
// help, version, usage errors, the owner lines and the exit codes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorex::testutil::TempDir;
using Texts = std::vector<std::string>;

// What one run of the tool left behind. The code stays -1 when the process could not be started.
struct Outcome {
    std::string out;
    std::string err;
    int code = -1;
};

// The test environment names the build directory; without it the binary is looked for in the
// current directory.
std::string binary() {
    const char* dir = std::getenv("VOREX_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/vorex-usercheck";
}

// A file that cannot be opened reads as an empty string, so a run that failed to start looks like
// one without output and is told apart by its code.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the tool with `args` and an environment of just PATH, HOME and `env`.
Outcome run(const Texts& args, const std::map<std::string, std::string>& env = {}) {
    // Each run writes to its own directory, so outputs of different runs cannot mix.
    TempDir io;
    const std::string outPath = (io / "out"), errPath = (io / "err");
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The list starts from fixed values instead of the caller's environment, so a VOREX_USERNAME
    // set in the shell cannot change a result.
    std::vector<std::string> envv = {"PATH=/usr/bin:/bin", "HOME=/root"};
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);

    const pid_t pid = vorex::testutil::spawnProcess(std::move(argv), std::move(envv), outPath, errPath);
    Outcome r;
    // Waiting comes before reading: the output files are complete only once the process has ended.
    r.code = pid < 0 ? -1 : vorex::testutil::waitProcess(pid);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

// The plain fatal print: local date and time, a blank, the error's text.
bool isFatalPrint(const std::string& err, const std::string& text) {
    // The stamp takes 20 characters: 10 for the date, a blank, 8 for the time and a blank.
    // ServerEndpointErrors relies on that length.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::smatch m;
    if (!std::regex_search(err, m, stamp)) return false;
    // The rest must match exactly, with one newline at the end, so extra output after the message
    // fails too.
    return err.substr(m.length()) == text + "\n";
}

// The tool runs once for this text and later calls reuse it. The first call comes from a test
// body, after SetUp has had its chance to skip.
const std::string& helpText() {
    static const std::string h = run({"--help"}).out;
    return h;
}

class UsercheckTest : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running, so a build without the tool reports skips
    // instead of failures.
    void SetUp() override {
        if (!fs::exists(binary())) GTEST_SKIP() << "no binary at " << binary();
    }
};

TEST_F(UsercheckTest, HelpAndVersion) {
    // Its content is checked once here; afterwards the text serves as the reference for the other
    // spellings and for the usage errors.
    const std::string& help = helpText();
    ASSERT_NE(help.find("vorex-usercheck - A new cli application"), std::string::npos) << help;
    EXPECT_NE(help.find("0.0.0"), std::string::npos);
    EXPECT_NE(help.find("help, h"), std::string::npos);
    for (const char* flag : {"--address", "--config-dir value, -C", "--certs-dir value, -S", "--quiet",
                             "--anonymous", "--json", "--compat", "--help, -h", "--version, -v"}) {
        EXPECT_NE(help.find(flag), std::string::npos) << flag;
    }
    // One or two dashes make no difference, and neither do the bare words. In the last line the
    // flag wins over the words after it, so the nonexistent path is not reported.
    const std::vector<Texts> helpLines = {
        {"-h"}, {"--h"}, {"-help"}, {"help"}, {"h"}, {"--help", "vorex", "server", "/nonexistent"},
    };
    for (const Texts& args : helpLines) {
        Outcome r = run(args);
        EXPECT_EQ(r.out, help) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(r.code, 0) << args[0];
    }
    for (const char* v : {"-v", "--v", "-version", "--version"}) {
        Outcome r = run({v});
        EXPECT_EQ(r.out, "vorex-usercheck version 0.0.0\n") << v;
        EXPECT_EQ(r.err, "") << v;
        EXPECT_EQ(r.code, 0) << v;
    }
}

TEST_F(UsercheckTest, UsageErrors) {
    for (const char* word : {"help", "h"}) {
        // An unknown topic has its own exit code, 3, and a plain message without the time stamp.
        Outcome r = run({word, "foo"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "No help topic for 'foo'\n");
        EXPECT_EQ(r.code, 3);
    }
    struct Case {
        Texts args;
        std::string message;
    };
    // Messages name the flag with a single dash, however it was typed: "--bogus" is reported as
    // "-bogus".
    const std::vector<Case> cases = {
        {{"--bogus", "vorex"}, "flag provided but not defined: -bogus"},
        {{"--address"}, "flag needs an argument: -address"},
        {{"--quiet=maybe", "vorex"},
         "invalid boolean value \"maybe\" for -quiet: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        // The error appears twice: on standard output in front of the full help, and on standard
        // error as the fatal print.
        EXPECT_EQ(r.out, "Incorrect Usage. " + c.message + "\n\n" + helpText()) << c.args[0];
        EXPECT_TRUE(isFatalPrint(r.err, c.message)) << r.err;
        EXPECT_EQ(r.code, 1);
    }
    // The long and the short name belong to one flag, so giving both is refused, in either order.
    for (const Texts& args : std::vector<Texts>{{"--config-dir", "a", "-C", "b", "vorex"},
                                                {"-S", "a", "--certs-dir", "b", "vorex"}}) {
        Outcome r = run(args);
        // The names in the message are left open. The first output line is taken as the message,
        // its start is checked, and the same line must then come back on standard error.
        const std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_TRUE(first.starts_with("Cannot use two forms of the same flag: ")) << r.out;
        EXPECT_EQ(r.out, first + "\n" + helpText());
        EXPECT_TRUE(isFatalPrint(r.err, first)) << r.err;
        EXPECT_EQ(r.code, 1);
    }
}

TEST_F(UsercheckTest, UnknownWordsEndSilently) {
    // Neither a lone "vorex" nor "server" without "vorex" before it selects a command; the exit
    // code 1 is the sole sign of failure.
    for (const Texts& args :
         std::vector<Texts>{{}, {"foo"}, {"vorex"}, {"vorex", "client"}, {"server", "/d"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 1);
    }
}

TEST_F(UsercheckTest, ServerOwners) {
    TempDir t;
    const std::string d1 = (t / "d1"), d2 = (t / "d2"), d3 = (t / "d3"), d4 = (t / "d4");
    // The directories have to exist, as a missing one ends the run with a stat error, shown at the
    // end of this test.
    for (const auto& d : {d1, d2, d3, d4}) fs::create_directory(d);
    const std::string me = [] {
        Outcome r = run({"vorex", "gateway", "nas", "/"});
        return r.out;
    }();
    ASSERT_FALSE(me.empty());

    Outcome r = run({"vorex", "server", d1});
    EXPECT_EQ(r.out, me);
    EXPECT_EQ(r.code, 0);

    r = run({"vorex", "server", d1, d2, d3, d4});
    EXPECT_EQ(r.out, me);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);

    // No shell is involved, so the tool itself expands "d{1...4}" to d1, d2, d3 and d4, the same
    // four directories as above.
    r = run({"vorex", "server", (t / "d{1...4}")});
    EXPECT_EQ(r.out, me);
    EXPECT_EQ(r.code, 0);

    // Local URLs on one port become path endpoints.
    Texts urls = {"vorex", "server"};
    for (const auto& d : {d1, d2, d3, d4}) urls.push_back("http://127.0.0.1:9000" + d);
    r = run(urls);
    EXPECT_EQ(r.out, me);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);

    r = run({"vorex", "server", (t / "missing")});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(isFatalPrint(r.err, "stat " + (t / "missing") + ": No such file or directory")) << r.err;
    EXPECT_EQ(r.code, 1);
}

TEST_F(UsercheckTest, ServerEndpointErrors) {
    TempDir t;
    struct Case {
        Texts args;
        std::string message;  // empty: any fatal print
    };
    // Three drives from "d{1...3}" are refused where four were accepted in ServerOwners, and so is
    // the same directory given twice. The directory d1 is not created here, yet the port case
    // reports the port, so the address is checked before the directory is looked up.
    const std::vector<Case> cases = {
        {{"vorex", "server", "/"}, "empty or root endpoint is not supported"},
        {{"vorex", "server", (t / "d1"), (t / "d1")}, ""},
        {{"vorex", "server", (t / "d{1...3}")}, ""},
        {{"vorex", "server"}, ""},
        // The flag after "server" is two endpoint arguments.
        {{"vorex", "server", "--address", ":9000", (t / "d1")}, ""},
        // The flag before the words reaches endpoint creation.
        {{"--address", ":0", "vorex", "server", (t / "d1")}, "port number must be between 1 to 65535"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.out, "") << c.args.back();
        if (c.message.empty()) {
            // Strips the 20-character stamp and the final newline (21 in all) and passes the rest
            // back in, so what is really checked is the stamp and the newline. A 25-character
            // print yields 4 characters of text. Output shorter than 20 characters makes substr
            // throw, which fails the test.
            EXPECT_TRUE(isFatalPrint(r.err, r.err.substr(20, r.err.size() - 21))) << r.err;
        } else {
            EXPECT_TRUE(isFatalPrint(r.err, c.message)) << r.err;
        }
        EXPECT_EQ(r.code, 1);
    }
}

TEST_F(UsercheckTest, Gateway) {
    TempDir t;
    const std::map<std::string, std::string> env = {{"VOREX_USERNAME", "u1"}, {"VOREX_GROUPNAME", "g1"}};
    struct Case {
        Texts args;
        std::map<std::string, std::string> env;
        std::string out;
    };
    // Outside "nas" the owner line is built from the two variables, and an unset one leaves its
    // side empty: "u1:" or just ":". With "nas" the variables are ignored, and a missing or empty
    // path gives a blank line.
    const std::vector<Case> cases = {
        {{"vorex", "gateway"}, {}, ":\n"},
        {{"vorex", "gateway"}, env, "u1:g1\n"},
        {{"vorex", "gateway", "s3"}, env, "u1:g1\n"},
        {{"vorex", "gateway", "s3"}, {{"VOREX_USERNAME", "u1"}}, "u1:\n"},
        {{"vorex", "gateway", "nas"}, env, "\n"},
        {{"vorex", "gateway", "nas", ""}, env, "\n"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
    }
    // Words after the path are ignored.
    Outcome me = run({"vorex", "gateway", "nas", t.path(), "extra", "words"});
    // Rules out the blank line printed for a missing path, which would otherwise make the next
    // comparison less telling.
    EXPECT_NE(me.out, "\n");
    // For an existing directory the gateway and the server report the same owner.
    EXPECT_EQ(me.out, run({"vorex", "server", t.path()}).out);
    EXPECT_EQ(me.code, 0);

    Outcome missing = run({"vorex", "gateway", "nas", (t / "missing")});
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(isFatalPrint(missing.err, "stat " + (t / "missing") + ": No such file or directory"));
    EXPECT_EQ(missing.code, 1);
}

// Ownership needs root: ids without passwd or group entries, and a meta
// folder owned by someone else than its directory.
TEST_F(UsercheckTest, OwnersAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    constexpr unsigned kNoEntry = 54321;  // no passwd or group entry on a test machine
    // With a passwd entry for this id the tool could print a name where the cases below expect the
    // number.
    ASSERT_EQ(::getpwuid(kNoEntry), nullptr);
    TempDir t;
    const std::string plain = (t / "plain"), orphan = (t / "orphan"), nogroup = (t / "nogroup"),
                      withMeta = (t / "withmeta");
    for (const auto& d : {plain, orphan, nogroup, withMeta}) fs::create_directory(d);
    // This is the meta folder the tool looks at first; the other three directories lack it and are
    // judged by their own owner.
    fs::create_directory(withMeta + "/.vorex.sys");
    // Owner and group are set explicitly, since a new directory may inherit its group from its
    // parent.
    ASSERT_EQ(::chown(plain.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(orphan.c_str(), kNoEntry, 0), 0);
    ASSERT_EQ(::chown(nogroup.c_str(), 0, kNoEntry), 0);
    ASSERT_EQ(::chown(withMeta.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((withMeta + "/.vorex.sys").c_str(), kNoEntry, kNoEntry), 0);

    // Names are printed when both ids have one.
    const std::string root = run({"vorex", "server", plain}).out;
    EXPECT_EQ(root, "root:root\n");
    struct Case {
        std::string dir;
        std::string out;
    };
    // One id without a name turns both sides into numbers: the orphan's group 0 is printed as "0",
    // not "root". For withMeta the ids of the meta folder win over the directory's own 0:0.
    const std::vector<Case> cases = {
        {orphan, "54321:0\n"},
        {nogroup, "0:54321\n"},
        {withMeta, "54321:54321\n"},
    };
    for (const Case& c : cases) {
        // Both commands must agree on each directory.
        for (const Texts& args :
             std::vector<Texts>{{"vorex", "server", c.dir}, {"vorex", "gateway", "nas", c.dir}}) {
            Outcome r = run(args);
            EXPECT_EQ(r.out, c.out) << c.dir;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.code, 0);
        }
    }

    // A path component that is not a directory is a file error, not a fallback.
    const std::string file = (t / "file");
    // The temporary stream closes at the end of this statement, so the file exists in full before
    // the tool runs.
    std::ofstream(file) << "x";
    Outcome r = run({"vorex", "server", file});
    EXPECT_EQ(r.out, "");
    // The message carries the path of the meta folder, which shows that the tool tried this one
    // first. A meta folder that merely does not exist is no error, as the plain directory above
    // shows.
    EXPECT_TRUE(isFatalPrint(r.err, "stat " + file + "/.vorex.sys: Not a directory")) << r.err;
    EXPECT_EQ(r.code, 1);
}

}  // namespace
