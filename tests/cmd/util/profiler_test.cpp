/*
 * Starts profilers by kind and checks the error, the file or the data that comes out. A running
 * profiler is registered with setActiveProfiler, after which getProfileData ends it and returns
 * what it wrote. CPU profiling and the registered profiler belong to the whole process, so each
 * test stops and unregisters what it started. Heap profiling works only with tcmalloc loaded,
 * which one test arranges by running itself again.
 */
#include "cmd/util/profiler.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

TEST(StartProfiler, UnknownKinds) {
    TempDir d;
    // Kinds match exactly: other capitals, a trailing space and the empty string are all refused.
    for (const char* kind : {"CPU", "Mem", "heap", "goroutine", "", "cpu "}) {
        auto p = startProfiler(kind, d.fsPath().string());
        EXPECT_EQ(p.err(), errProfilerTypeUnknown) << kind;
        EXPECT_EQ(p.err().Message(), "profiler type unknown");
    }
}

TEST(StartProfiler, KindsThisBuildCannotMakeSayWhich) {
    TempDir d;
    for (const char* kind : {"block", "mutex", "trace"}) {
        auto p = startProfiler(kind, d.fsPath().string());
        ASSERT_FALSE(p.ok()) << kind;
        // These kinds are known but not available, so the caller gets an error that starts with
        // the kind instead of the general one.
        EXPECT_NE(p.err(), errProfilerTypeUnknown);
        EXPECT_TRUE(HasPrefix(p.err().Message(), kind)) << p.err().Message();
    }
    // dlsym looks through everything loaded in the process, so null means that tcmalloc is absent.
    if (dlsym(RTLD_DEFAULT, "HeapProfilerStart") == nullptr) {
        auto mem = startProfiler("mem", d.fsPath().string());
        ASSERT_FALSE(mem.ok());
        EXPECT_NE(mem.err().Message().find("tcmalloc"), std::string::npos);
    }
}

TEST(StartProfiler, CPUProfileFillsItsFile) {
    TempDir d;
    auto p = startProfiler("cpu", d.fsPath().string());
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ((*p)->Path(), (d.fsPath() / "cpu.pprof").string());
    // A second CPU profile cannot run beside the first.
    EXPECT_FALSE(startProfiler("cpu", d.fsPath().string()).ok());

    setActiveProfiler(*p);
    auto data = getProfileData();
    ASSERT_TRUE(data.ok()) << data.err().Message();
    EXPECT_FALSE(data->empty());
    EXPECT_EQ(activeProfiler(), *p);  // stays recorded
    EXPECT_FALSE((*p)->Stop());       // a second stop is harmless
    // Unregisters the finished profiler so that later tests do not find it.
    setActiveProfiler(nullptr);
}

TEST(StartProfiler, EmptyDirectoryMakesATemporaryOne) {
    auto p = startProfiler("cpu", "");
    ASSERT_TRUE(p.ok()) << p.err().Message();
    fs::path path = (*p)->Path();
    EXPECT_TRUE(HasPrefix(path.parent_path().filename().string(), "profile"));
    EXPECT_EQ(path.filename(), "cpu.pprof");
    // Stopped before its directory is removed, so the profile file is finished by then. No TempDir
    // owns that directory, so the test deletes it.
    EXPECT_FALSE((*p)->Stop());
    fs::remove_all(path.parent_path());
}

// The heap profile needs tcmalloc in the process: without it the test runs
// itself again in a child with libtcmalloc.so.4 preloaded, so it runs
// wherever the tests run. (The sanitizers' allocator cannot share a process
// with tcmalloc.)
TEST(StartProfiler, HeapProfileUnderTcmalloc) {
    if (dlsym(RTLD_DEFAULT, "HeapProfilerStart") == nullptr) {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "tcmalloc cannot be preloaded beside the address sanitizer";
#else
        // Set only in the child. Finding it while the symbol is still missing means the preload
        // failed, and stopping here keeps the child from forking again without end.
        ASSERT_EQ(std::getenv("VOREX_TEST_UNDER_TCMALLOC"), nullptr) << "libtcmalloc.so.4 was not preloaded";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The loader reads LD_PRELOAD only when a program starts, hence the exec. If that fails,
        // _exit leaves with 127 without running the parent's exit handlers a second time.
        if (pid == 0) {
            ::setenv("LD_PRELOAD", "libtcmalloc.so.4", 1);
            ::setenv("VOREX_TEST_UNDER_TCMALLOC", "1", 1);
            ::execl("/proc/self/exe", "profiler_test", "--gtest_filter=StartProfiler.HeapProfileUnderTcmalloc",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit status means something only after a normal exit; a child killed by a signal
        // fails here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the heap profile failed under tcmalloc";
        return;
#endif
    }
    TempDir d;
    auto p = startProfiler("mem", d.fsPath().string());
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ((*p)->Path(), (d.fsPath() / "mem.pprof").string());
    // About a megabyte allocated while the profiler runs gives the heap profile something to
    // report.
    std::vector<std::string> garbage(1000, std::string(1000, 'x'));
    EXPECT_FALSE((*p)->Stop());
    EXPECT_GT(fs::file_size((*p)->Path()), 0u);
}

TEST(GetProfileData, NeedsARunningProfiler) {
    setActiveProfiler(nullptr);
    EXPECT_EQ(getProfileData().err(), errProfilerNotEnabled);
    EXPECT_EQ(getProfileData().err().Message(), "profiler not enabled");
}

}  // namespace
}  // namespace vorex
