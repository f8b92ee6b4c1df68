// The process profiler: one running profile at a time, started by the
// start-up environment handling, the admin API or a peer, stopped when its
// data is fetched or the process exits.
//
// Kinds: "cpu" (sampling CPU profile) and "mem" (heap profile) come from
// gperftools. A heap profile needs tcmalloc as the process's allocator: the
// server does not link it (it would replace malloc in every binary), so
// "mem" works only when the server runs with tcmalloc preloaded and answers
// a clear error otherwise. "block", "mutex" and "trace" have no profiler in
// this build and answer an error naming the kind.
//
// Thread safety: startProfiler and getProfileData may be called from any
// task; the facility allows one CPU and one heap profile per process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorex {

inline const Error errProfilerTypeUnknown = Error::New("profiler type unknown");
inline const Error errProfilerNotEnabled = Error::New("profiler not enabled");

// A running profiler.
class vorexProfiler {
public:
    virtual ~vorexProfiler() = default;
    // The profile file.
    virtual std::string Path() = 0;
    // Stops the profiler and finishes its file. Calling it again does nothing.
    virtual Error Stop() = 0;
};

class profilerWrapper final : public vorexProfiler {
public:
    profilerWrapper(std::function<Error()> stopFn, std::function<std::string()> pathFn)
        : stopFn(std::move(stopFn)), pathFn(std::move(pathFn)) {}
    std::string Path() override { return pathFn(); }
    Error Stop() override;

private:
    std::function<Error()> stopFn;
    std::function<std::string()> pathFn;
    bool stopped = false;
};

// The profile file name of each kind.
std::string_view profileFileName(std::string_view kind);

// Starts a profile of `kind` writing into `dir` (a new temporary directory
// named "profile..." when empty). Errors: errProfilerTypeUnknown for a kind
// other than "cpu", "mem", "block", "mutex", "trace" (exact spelling); an
// error naming the kind when this build cannot make that profile; the
// facility's error when a profile of that kind is running already.
Result<std::shared_ptr<vorexProfiler>> startProfiler(std::string_view kind, const std::string& dir);

// Held by whoever stops and replaces the active profiler (the admin API and
// the peer operation), so two restarts do not interleave.
std::mutex& activeProfilerLock();

// The running profiler, or null.
std::shared_ptr<vorexProfiler> activeProfiler();
void setActiveProfiler(std::shared_ptr<vorexProfiler> p);

// Stops the active profiler and returns its file's content; it stays
// recorded as the active one. errProfilerNotEnabled without one.
Result<std::vector<uint8_t>> getProfileData();

}  // namespace vorex
