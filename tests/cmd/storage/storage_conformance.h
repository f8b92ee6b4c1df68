// The StorageAPI conformance table: what every drive must answer, written
// once against the interface so that each implementation runs the same
// cases. The local drive instantiates it over a fresh directory; the storage
// REST client instantiates it over a drive served from such a directory on
// loopback.
//
// To run it for a backend, in that backend's test file:
//
//   INSTANTIATE_TEST_SUITE_P(MyDrive, StorageConformance,
//       ::testing::Values(StorageBackend{"mydrive", [](const std::string& dir) { ... }}),
//       StorageBackendName);
//
// The factory gets an empty directory on the work disk (removed after the
// test) and returns a drive whose files live in it: the cases look at and
// damage files there directly, as volume/path below it.
//
// Thread safety: each case uses its own drive and directory.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/storage/fs_fault_syscalls.h"
#include "cmd/storage/storage_interface.h"

namespace vorex::testing {

using StorageFactory = std::function<std::unique_ptr<StorageAPI>(const std::string& dir)>;

struct StorageBackend {
    std::string name;
    StorageFactory make;
    // Whether a ReadFile that ends early counts the bytes it did read. A remote
    // drive answers such a read with its error alone, so its count is 0.
    bool shortReadsCounted = true;
};

inline std::string StorageBackendName(const ::testing::TestParamInfo<StorageBackend>& info) {
    return info.param.name;
}

inline void PrintTo(const StorageBackend& b, std::ostream* os) {
    *os << b.name;
}

// got is the very error value `want` (both empty counts too); the failure
// message names both texts.
inline ::testing::AssertionResult IsErr(const Error& got, const Error& want) {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got error \"" << got.Message() << "\", want \"" << want.Message() << "\"";
}

// Whether the file system under `dir` takes uncached (O_DIRECT) writes;
// CreateFile needs them, so its cases are skipped where it does not.
bool directIOSupported(const std::string& dir);

class StorageConformance : public ::testing::TestWithParam<StorageBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes `volume` or fails the case.
    void mustMakeVol(const std::string& volume);
    // WriteAll of `content`, failing the case on error.
    void mustWrite(const std::string& volume, const std::string& path, std::string_view content);
    // The content of volume/path read through the drive ("" on error, which fails the case).
    std::string mustRead(const std::string& volume, const std::string& path);
    // Where volume/path lives on disk.
    std::string local(const std::string& volume, const std::string& path) const;
    // GTEST_SKIP() from the caller when this is true.
    bool noDirectIO() const { return !directIO_; }

    TempDir dir_;
    std::unique_ptr<StorageAPI> disk_;
    bool directIO_ = false;
};

}  // namespace vorex::testing
