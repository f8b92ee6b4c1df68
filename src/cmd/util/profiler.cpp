/*
 * Starts and stops process-wide CPU and heap profiles and hands back the finished profile as
 * bytes. startProfiler turns a kind into a file path and passes it to startCPU or startHeap, which
 * wrap their stop and path closures in a profilerWrapper. The caller records that object with
 * setActiveProfiler, since starting a profile does not record it. getProfileData then stops the
 * recorded profiler before it reads the file, because the file is complete only after the stop.
 */
#include "cmd/util/profiler.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/strings.h"

namespace vorex {

namespace {

std::atomic<std::shared_ptr<vorexProfiler>> active;

// The heap profiler lives in tcmalloc; it is looked up at run time so that a
// server started with tcmalloc preloaded can use it and others get an error.
struct HeapProfilerAPI {
    void (*start)(const char* prefix) = nullptr;
    void (*stop)() = nullptr;
    char* (*get)() = nullptr;
    int (*running)() = nullptr;
};

// All four symbols or none: if one is missing, the struct comes back with null pointers, so
// callers need to test only `start`.
HeapProfilerAPI heapProfilerAPI() {
    HeapProfilerAPI api;
    api.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    api.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    api.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    api.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    if (!api.start || !api.stop || !api.get || !api.running) return {};
    return api;
}

Result<std::string> makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = PathJoin(tmp && *tmp ? tmp : "/tmp", "profileXXXXXX");
    // mkdtemp replaces the X characters inside `pattern` itself, so the string returned below is
    // the name of the directory it created.
    if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
    return pattern;
}

Result<std::shared_ptr<vorexProfiler>> startCPU(const std::string& path) {
    // Without a signal hook: the profile runs until Stop, nothing else toggles it.
    if (!ProfilerStart(path.c_str())) {
        return Error::New("cpu profiler could not start (one is running already, or " + path +
                          " cannot be written)");
    }
    return std::shared_ptr<vorexProfiler>(std::make_shared<profilerWrapper>(
        [] {
            ProfilerStop();
            return Error();
        },
        [path] { return path; }));
}

Result<std::shared_ptr<vorexProfiler>> startHeap(const std::string& dir, const std::string& path) {
    HeapProfilerAPI api = heapProfilerAPI();
    if (!api.start) {
        return Error::New(
            "mem profiling needs the tcmalloc allocator, which this server is not running with");
    }
    if (api.running()) return Error::New("mem profiler is running already");
    // Interim dumps, if the facility makes any, go beside the profile.
    api.start(PathJoin(dir, "mem").c_str());
    // The closures own copies of `api` and `path`, since they run long after this call has
    // returned.
    return std::shared_ptr<vorexProfiler>(std::make_shared<profilerWrapper>(
        [api, path]() -> Error {
            // The profile is fetched before the stop, while the heap profiler still holds its
            // records. The text is allocated with malloc and belongs to the caller, hence the free
            // below.
            char* profile = api.get();
            api.stop();
            if (profile == nullptr) return Error::New("mem profiler returned no profile");
            std::string data(profile);
            std::free(profile);
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << data;
            f.close();
            // Tested after close, so one check covers a failed open, a failed write and a failed
            // final flush.
            if (!f) return Error::New("mem profile could not be written to " + path);
            return Error();
        },
        [path] { return path; }));
}

}  // namespace

// The mutex is one for all wrappers and is held while stopFn runs, so a second caller waits until
// the file is finished. `stopped` is set before the call: a failed stop is reported once and not
// tried again, and later calls return no error.
Error profilerWrapper::Stop() {
    static std::mutex mu;  // Stop may race with the exit path's Stop
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return {};
    stopped = true;
    return stopFn();
}

std::string_view profileFileName(std::string_view kind) {
    if (kind == "cpu") return "cpu.pprof";
    if (kind == "mem") return "mem.pprof";
    if (kind == "block") return "block.pprof";
    if (kind == "mutex") return "mutex.pprof";
    if (kind == "trace") return "trace.out";
    return {};
}

Result<std::shared_ptr<vorexProfiler>> startProfiler(std::string_view kind, const std::string& dir) {
    // Checked first, so that an unknown kind leaves no directory behind.
    std::string_view file = profileFileName(kind);
    if (file.empty()) return errProfilerTypeUnknown;
    std::string d = dir;
    if (d.empty()) {
        auto tmp = makeTempDir();
        if (!tmp.ok()) return tmp.err();
        d = *tmp;
    }
    std::string path = PathJoin(d, file);
    if (kind == "cpu") return startCPU(path);
    if (kind == "mem") return startHeap(d, path);
    return Error::New(std::string(kind) + " profiling is not supported by this server");
}

std::mutex& activeProfilerLock() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<vorexProfiler> activeProfiler() {
    return active.load();
}

// Replacing the pointer does not stop the profiler it held, so stop the old one first.
void setActiveProfiler(std::shared_ptr<vorexProfiler> p) {
    active.store(std::move(p));
}

Result<std::vector<uint8_t>> getProfileData() {
    // The local reference keeps the profiler alive even if another task replaces the active one
    // meanwhile.
    auto p = active.load();
    if (!p) return errProfilerNotEnabled;
    std::string path = p->Path();
    if (auto err = p->Stop()) return err;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return SysError("open", path, errno);
    std::vector<uint8_t> data;
    uint8_t buf[64 << 10];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    // fread returns 0 both at end of file and on error; ferror tells them apart and must be asked
    // before fclose ends the stream.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return SysError("read", path, EIO);
    return data;
}

}  // namespace vorex
