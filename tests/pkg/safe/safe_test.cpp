/*
 * Exercises a file writer that collects output in a temporary file beside the target and renames
 * it over the target on Close. The tests judge it by the target's bytes, the directory listing and
 * the error texts once a file has been closed, aborted or destroyed. The last two pass in a table
 * of system calls backed by a static recorder, which logs each step and can fail a chosen one.
 * That recorder is shared between tests, so each user resets it before creating its file.
 */
#include "pkg/safe/safe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace vorex::safe {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// A file that cannot be opened reads as an empty string, so a missing target shows up as a content
// mismatch, not as an error.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Directory order is unspecified; the result is left unsorted because the callers expect at most
// one name.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

TEST(SafeFile, CloseReplacesTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    spit(dir / "config.json", "old");
    auto f = CreateFile(dir / "config.json");
    ASSERT_TRUE(f.ok()) << f.err().Message();
    auto tmp = (*f)->TempName();
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The rest of the name after the last dot is left open.
    EXPECT_EQ(tmp.rfind(dir / "$tmpfile.config.json.", 0), 0u) << tmp;
    struct stat st {};
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto w = (*f)->Write(std::string_view("new content"));
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.n, 11u);
    EXPECT_EQ(slurp(dir / "config.json"), "old");  // untouched until Close
    ASSERT_FALSE((*f)->Close());
    EXPECT_EQ(slurp(dir / "config.json"), "new content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(SafeFile, MissingDirectoriesAreMadePrivate) {
    TempDir dir;
    std::string target = dir / "a/b/c/file.json";
    auto f = CreateFile(target);
    ASSERT_TRUE(f.ok()) << f.err().Message();
    ASSERT_FALSE((*f)->Write(std::string_view("x")).err);
    ASSERT_FALSE((*f)->Close());
    // CreateFile had to make all three levels, so the mode is checked on the parents as well as on
    // the last directory.
    for (const char* d : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / d).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_EQ(slurp(target), "x");
}

TEST(SafeFile, AbortRemovesTemporaryFileAndKeepsTarget) {
    TempDir dir;
    spit(dir / "t", "keep");
    auto f = CreateFile(dir / "t");
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Write(std::string_view("discard")).err);
    ASSERT_FALSE((*f)->Abort());
    EXPECT_EQ(slurp(dir / "t"), "keep");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t"});
}

// The text depends on how the file ended, not on which call comes next: after Close, a later Abort
// still reports a closed file, and after Abort a later Close reports an aborted one.
TEST(SafeFile, OperationsAfterTheEndFailWithFixedTexts) {
    TempDir dir;
    struct Case {
        bool closeFirst;
        std::string write, close, abort;
    };
    for (const Case& c : {Case{true, "write on closed file", "close on closed file", "abort on closed file"},
                          Case{false, "write on aborted file", "close on aborted file", "abort on aborted file"}}) {
        auto f = CreateFile(dir / "f");
        ASSERT_TRUE(f.ok());
        ASSERT_FALSE(c.closeFirst ? (*f)->Close() : (*f)->Abort());
        EXPECT_EQ((*f)->Write(std::string_view("x")).err.Message(), c.write);
        EXPECT_EQ((*f)->Close().Message(), c.close);
        EXPECT_EQ((*f)->Abort().Message(), c.abort);
    }
}

TEST(SafeFile, DestroyingAnOpenFileRemovesItsTemporaryFile) {
    TempDir dir;
    {
        // The inner scope destroys f before the directory is listed; neither Close nor Abort is
        // called.
        auto f = CreateFile(dir / "f");
        ASSERT_TRUE(f.ok());
        ASSERT_FALSE((*f)->Write(std::string_view("x")).err);
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(SafeFile, CreateFailsWhenTheDirectoryIsAFile) {
    TempDir dir;
    spit(dir / "plain", "x");
    auto f = CreateFile(dir / "plain/child");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(errnoOf(f.err()), ENOTDIR) << f.err().Message();
}

TEST(SafeFile, FailedRenameRemovesTemporaryFileAndMarksBothEnds) {
    TempDir dir;
    // A regular file cannot be renamed over a directory, so creation and writing succeed and the
    // failure comes only in Close.
    fs::create_directories(dir / "target/inside");
    auto f = CreateFile(dir / "target");
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Write(std::string_view("x")).err);
    Error err = (*f)->Close();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
    EXPECT_TRUE(fs::is_directory(dir / "target/inside"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
    // A Close that fails still ends the file, so later calls get the closed texts and no second
    // attempt is possible.
    EXPECT_EQ((*f)->Write(std::string_view("x")).err.Message(), "write on closed file");
    EXPECT_EQ((*f)->Abort().Message(), "abort on closed file");
}

// Records the calls and fails the one named in `failAt`.
struct Recorder {
    static inline std::vector<std::string> calls;
    // Empty matches no step name, so every call goes through to the system.
    static inline std::string failAt;
    // The name is logged before the outcome is decided, so a failed step appears in calls too.
    // errno is set because a system call that returns -1 reports its reason there.
    static bool fail(const char* name) {
        calls.push_back(name);
        if (failAt == name) {
            errno = EIO;
            return true;
        }
        return false;
    }
    static ssize_t write(int fd, const void* b, size_t n) { return fail("write") ? -1 : ::write(fd, b, n); }
    static int fsync(int fd) { return fail("fsync") ? -1 : ::fsync(fd); }
    static int close(int fd) {
        // The simulated failure still closes the real descriptor; otherwise each such run would
        // leak one.
        if (fail("close")) {
            ::close(fd);
            return -1;
        }
        return ::close(fd);
    }
    static int rename(const char* a, const char* b) { return fail("rename") ? -1 : ::rename(a, b); }
    static int fsyncDir(const char* d) { return fail("fsyncDir") ? -1 : osSyscalls().fsyncDir(d); }
};

// The entries are positional. fsync and close have the same signature, so swapping them would
// compile and only upset the recorded order.
const Syscalls kRecording{Recorder::write, Recorder::fsync, Recorder::close, Recorder::rename, Recorder::fsyncDir};

TEST(SafeFile, SyncsFileBeforeRenameAndDirectoryAfter) {
    TempDir dir;
    Recorder::calls.clear();
    Recorder::failAt.clear();
    auto f = CreateFile(dir / "f", kRecording);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Write(std::string_view("abc")).err);
    ASSERT_FALSE((*f)->Close());
    // The data must be on disk before the rename makes it visible under the target name, and the
    // directory sync afterwards makes the rename itself durable.
    EXPECT_EQ(Recorder::calls, (std::vector<std::string>{"write", "fsync", "close", "rename", "fsyncDir"}));
}

TEST(SafeFile, EachFailingStepLeavesTheOldTarget) {
    struct Case {
        std::string failAt;
        bool targetReplaced;
    };
    // Only the directory sync runs after the rename, so when it fails the target already holds the
    // new bytes; the four earlier steps must leave "old" in place.
    for (const Case& c : {Case{"write", false}, Case{"fsync", false}, Case{"close", false}, Case{"rename", false},
                          Case{"fsyncDir", true}}) {
        SCOPED_TRACE(c.failAt);
        TempDir dir;
        spit(dir / "f", "old");
        Recorder::calls.clear();
        Recorder::failAt = c.failAt;
        auto f = CreateFile(dir / "f", kRecording);
        ASSERT_TRUE(f.ok());
        Error err = (*f)->Write(std::string_view("new")).err;
        // After a failed Write, Close is skipped. Since f is still alive when the directory is
        // listed below, the temporary file must already be gone without help from the destructor.
        if (!err) err = (*f)->Close();
        EXPECT_EQ(errnoOf(err), EIO) << err.Message();
        EXPECT_EQ(slurp(dir / "f"), c.targetReplaced ? "new" : "old");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
    }
    // Cleared so that a later user of the shared recorder does not inherit the last failure.
    Recorder::failAt.clear();
}

}  // namespace
}  // namespace vorex::safe
