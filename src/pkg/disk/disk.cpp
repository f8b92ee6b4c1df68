/*
 * Wraps a few Linux file calls and times a series of writes and reads to estimate the speed of a
 * drive. Failed system calls go through one helper that reads errno, so nothing that could change
 * errno may run between the failing call and the helper. For the speed test, GetPerformance calls
 * doPerfMeasure, which prepares one block of data, passes it through writeFile and readFile for
 * one file after another, and turns the summed times into mean speeds. No state is kept between
 * calls.
 */
#include "pkg/disk/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.h"

namespace vorex::disk {

namespace {

// errno of the call that just failed, as the error this package returns.
Error sysErr(const char* op, std::string_view path) {
    return SysError(op, std::string(path), errno);
}

struct FSName {
    std::string_view key;
    std::string_view name;
};

// The keys must be spelled as getFSType prints the number, in lower case without "0x" or leading
// zeros, or an entry is never found. The names are returned exactly as written here, mixed case
// included.
constexpr std::array<FSName, 15> kFSTypes = {{
    {"1021994", "TMPFS"},
    {"137d", "EXT"},
    {"4244", "HFS"},
    {"4d44", "MSDOS"},
    {"52654973", "REISERFS"},
    {"5346544e", "NTFS"},
    {"58465342", "XFS"},
    {"61756673", "AUFS"},
    {"6969", "NFS"},
    {"ef51", "EXT2OLD"},
    {"ef53", "EXT4"},
    {"f15f", "ecryptfs"},
    {"794c7630", "overlayfs"},
    {"2fc12fc1", "zfs"},
    {"ff534d42", "cifs"},
}};

constexpr size_t kPerfFileSize = 1 << 20;  // 1 MiB per test file
constexpr int kPerfFiles = 10;

// A template, so that the plain and the ordered JSON type share one body and cannot drift apart.
template <class J>
void performanceToJSON(J& j, const Performance& p) {
    j = J::object();
    j["path"] = p.Path;
    if (!p.Error.empty()) j["error"] = p.Error;
    j["writeSpeed"] = p.WriteSpeed;
    j["readSpeed"] = p.ReadSpeed;
}

template <class J>
void performanceFromJSON(const J& j, Performance& p) {
    // Resetting first means that a key missing from j leaves the default, not an old value of p. A
    // key that is present with the wrong type, null included, makes get_to throw.
    p = Performance{};
    if (auto it = j.find("path"); it != j.end()) it->get_to(p.Path);
    if (auto it = j.find("error"); it != j.end()) it->get_to(p.Error);
    if (auto it = j.find("writeSpeed"); it != j.end()) it->get_to(p.WriteSpeed);
    if (auto it = j.find("readSpeed"); it != j.end()) it->get_to(p.ReadSpeed);
}

}  // namespace

// nlohmann finds these four overloads by argument-dependent lookup, so they must stay in the
// namespace of Performance.
void to_json(nlohmann::json& j, const Performance& p) {
    performanceToJSON(j, p);
}
void to_json(nlohmann::ordered_json& j, const Performance& p) {
    performanceToJSON(j, p);
}
void from_json(const nlohmann::json& j, Performance& p) {
    performanceFromJSON(j, p);
}
void from_json(const nlohmann::ordered_json& j, Performance& p) {
    performanceFromJSON(j, p);
}

std::string getFSType(uint64_t ftype) {
    // A 64-bit number has at most 16 hexadecimal digits; the 17th byte holds the terminating NUL,
    // so the output is never cut and n is the true length.
    char buf[17];
    int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(ftype));
    std::string_view key(buf, static_cast<size_t>(n));
    for (const auto& e : kFSTypes) {
        if (e.key == key) return std::string(e.name);
    }
    return "UNKNOWN";
}

Result<Info> GetInfo(const std::string& path) {
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return sysErr("statfs", path);
    const uint64_t frsize = static_cast<uint64_t>(s.f_frsize);
    const uint64_t blocks = s.f_blocks, bfree = s.f_bfree, bavail = s.f_bavail;
    // Blocks only the superuser may use are not ours to count; a file system
    // that reports more available than free blocks reserves nothing.
    const uint64_t reserved = bfree > bavail ? bfree - bavail : 0;
    Info info;
    // With 1000 blocks, 300 free, 250 available and 4096-byte fragments, 50 blocks are reserved:
    // Total is 950 * 4096 = 3891200 and Free is 250 * 4096 = 1024000. Total minus Free is then the
    // 700 blocks really in use.
    info.Total = (blocks - reserved) * frsize;
    info.Free = bavail * frsize;
    info.Files = s.f_files;
    info.Ffree = s.f_ffree;
    info.FSType = getFSType(static_cast<uint64_t>(s.f_type));
    return info;
}

Result<bool> IsRootDisk(const std::string& path) {
    struct stat a {
    }, b{};
    if (::stat(path.c_str(), &a) != 0) return sysErr("stat", path);
    if (::stat("/", &b) != 0) return sysErr("stat", "/");
    // Equal device numbers mean the same mounted file system, so a path on a separate mount gives
    // false even if both lie on one physical drive.
    return a.st_dev == b.st_dev;
}

Result<int> OpenFileDirectIO(const std::string& path, int flags, uint32_t perm) {
    for (;;) {
        // perm matters only when flags hold a creating flag such as O_CREAT, and the process umask
        // still applies to it.
        int fd = ::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC, static_cast<mode_t>(perm));
        if (fd >= 0) return fd;
        if (errno != EINTR) return sysErr("open", path);
    }
}

Error DisableDirectIO(int fd, std::string_view name) {
    // F_SETFL replaces the status flags as a whole, so the current ones are read first; otherwise
    // a flag such as O_APPEND would be lost. The flags belong to the open file description, so
    // duplicates of fd see the change too.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return sysErr("fcntl", name);
    if (::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) return sysErr("fcntl", name);
    return {};
}

FileIOResult writeFile(const std::string& path, std::span<const uint8_t> data) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {0, sysErr("open", path)};
    FileIOResult r;
    // write may take fewer bytes than asked, so the loop goes on from r.n until all of data is
    // out. An interrupted call is repeated without moving r.n.
    while (r.n < data.size()) {
        ssize_t w = ::write(fd, data.data() + r.n, data.size() - r.n);
        if (w < 0) {
            if (errno == EINTR) continue;
            r.err = sysErr("write", path);
            break;
        }
        // Leaves r.n short without an error; doPerfMeasure compares the count with the data size
        // for this reason.
        if (w == 0) break;
        r.n += static_cast<size_t>(w);
    }
    // The timing includes the sync; whether it worked does not change the measure.
    (void)::fsync(fd);
    // The file is closed after a failed write as well, but a close error is reported only if no
    // earlier one would be hidden by it.
    if (::close(fd) != 0 && !r.err) r.err = sysErr("close", path);
    return r;
}

FileIOResult readFile(const std::string& path, std::span<uint8_t> buf) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, sysErr("open", path)};
    FileIOResult r;
    ssize_t n;
    // One read call, repeated only when interrupted. A short read is not continued; the caller
    // sees it in r.n.
    do {
        n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r.err = sysErr("read", path);
    } else {
        r.n = static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !r.err) r.err = sysErr("close", path);
    return r;
}

PerfResult doPerfMeasure(const std::string& path) {
    // Declared before the directory is created, so its destructor also clears up after a partly
    // failed creation. It uses the error_code form of remove_all so that a failed removal does not
    // throw out of a destructor. The path is held by reference and must outlive the guard.
    struct RemoveOnExit {
        const std::string& path;
        ~RemoveOnExit() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{path};

    std::vector<uint8_t> data(kPerfFileSize);
    {
        std::array<uint8_t, 1024> seed{};
        // Any bytes will do for a speed test; a failed random source leaves zeros.
        ignoreError(CryptoRandom(seed), "speed-test data need not be random");
        // The 1024 seed bytes are copied 1024 times to fill 1 MiB. kPerfFileSize must stay a
        // multiple of the seed size, or the last copy would run past the end of data.
        for (size_t off = 0; off < data.size(); off += seed.size()) {
            std::copy(seed.begin(), seed.end(), data.begin() + static_cast<std::ptrdiff_t>(off));
        }
    }

    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return {0, 0, SysError("mkdir", path, ec.value())};

    std::vector<uint8_t> buf(kPerfFileSize);
    using Clock = std::chrono::steady_clock;
    Clock::duration writeTime{}, readTime{};
    // The files stay in place until the function returns, so the drive needs room for all of them
    // together, 10 MiB.
    for (int i = 1; i <= kPerfFiles; i++) {
        const std::string file = path + "/" + std::to_string(i);

        // The clock runs around the call alone; building the name and checking the result are not
        // timed.
        auto start = Clock::now();
        auto w = writeFile(file, data);
        writeTime += Clock::now() - start;
        if (w.err) return {0, 0, w.err};
        if (w.n < data.size()) return {0, 0, Error::New("Could not write temporary data to disk")};

        start = Clock::now();
        auto r = readFile(file, buf);
        readTime += Clock::now() - start;
        if (r.err) return {0, 0, r.err};
        if (r.n < buf.size()) return {0, 0, Error::New("Could not read temporary data from disk")};
    }

    auto speed = [](Clock::duration total) {
        // If the ten files took 0.5 s in total, one took 0.05 s, and 1048576 / 0.05 gives 20971520
        // bytes per second.
        double perFile = std::chrono::duration<double>(total).count() / kPerfFiles;
        return static_cast<double>(kPerfFileSize) / perFile;
    };
    return {speed(writeTime), speed(readTime), {}};
}

Performance GetPerformance(const std::string& path) {
    Performance p;
    auto r = doPerfMeasure(path);
    if (r.err) {
        p.Error = r.err.Message();
        return p;
    }
    p.WriteSpeed = r.writeSpeed;
    p.ReadSpeed = r.readSpeed;
    return p;
}

}  // namespace vorex::disk
