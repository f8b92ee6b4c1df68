#include "pkg/mountinfo/mountinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace vorex::mountinfo {

namespace {

constexpr size_t kReaderBufSize = 4096;
constexpr size_t kFieldsPerLine = 6;

// The mount table file as a stream; closes it on destruction.
class FDReader final : public io::Reader {
  public:
    FDReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FDReader() override { ::close(fd_); }
    FDReader(const FDReader&) = delete;
    FDReader& operator=(const FDReader&) = delete;

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (p.empty()) return {};
        for (;;) {
            ssize_t n = ::read(fd_, p.data(), p.size());
            if (n > 0) return {static_cast<size_t>(n), {}};
            if (n == 0) return {0, io::ErrEOF};
            if (errno != EINTR) return {0, SysError("read", path_, errno)};
        }
    }

  private:
    int fd_;
    std::string path_;
};

// Lines of a stream through a fixed buffer. A line comes with its newline;
// at a failure it comes with what was read before it and the failure. A
// failure other than the end stays: every later call gives it again.
class LineReader {
  public:
    explicit LineReader(io::Reader& r) : r_(r) {}

    struct Line {
        std::string text;
        Error err;
    };

    Line ReadLine() {
        Line line;
        for (;;) {
            std::string_view avail(reinterpret_cast<const char*>(buf_.data()) + start_, end_ - start_);
            if (auto nl = avail.find('\n'); nl != std::string_view::npos) {
                line.text.append(avail.substr(0, nl + 1));
                start_ += nl + 1;
                return line;
            }
            line.text.append(avail);
            start_ = end_ = 0;
            if (err_) {
                line.err = err_;
                return line;
            }
            fill();
        }
    }

  private:
    void fill() {
        // A reader that keeps giving nothing must not stall start-up for ever.
        for (int i = 0; i < 100; i++) {
            auto rr = r_.Read(buf_);
            end_ = rr.n;
            if (rr.err) err_ = rr.err;
            if (rr.n > 0 || rr.err) return;
        }
        err_ = io::ErrNoProgress;
    }

    io::Reader& r_;
    std::array<uint8_t, kReaderBufSize> buf_{};
    size_t start_ = 0, end_ = 0;
    Error err_;
};

// A decimal integer field, with the error text of a strict integer parse.
Error checkInt(const std::string& field) {
    auto r = ParseInt(field, 10, 0);
    if (r.ok()) return {};
    if (auto* ne = r.err().As<NumError>()) return NumError("Atoi", field, ne->Err);
    return r.err();
}

// The path with one trailing "/" removed and "/" appended, so that "/tmp/fs"
// is not taken for a parent of "/tmp/fsmount".
std::string asDir(std::string_view p) {
    return std::string(TrimSuffix(p, "/")) + "/";
}

}  // namespace

bool IsLikelyMountPoint(const std::string& path) {
    struct stat self {
    }, parent{};
    if (::lstat(path.c_str(), &self) != 0) return false;
    // A symbolic link is never a mount point.
    if (S_ISLNK(self.st_mode)) return false;
    const std::string parentPath = PathDir(TrimSuffix(path, "/"));
    if (::lstat(parentPath.c_str(), &parent) != 0) return false;
    if (self.st_dev != parent.st_dev) return true;
    // Same device: only the root of a file system is its own parent.
    return self.st_ino == parent.st_ino;
}

Error CheckCrossDevice(const std::vector<std::string>& absPaths) {
    return checkCrossDevice(absPaths, kProcMountsPath);
}

Error checkCrossDevice(const std::vector<std::string>& absPaths, const std::string& mountsPath) {
    auto mounts = readProcMounts(mountsPath);
    if (!mounts.ok()) return mounts.err();
    for (const auto& path : absPaths) {
        if (auto err = checkCrossMounts(*mounts, path)) return err;
    }
    return {};
}

Error checkCrossMounts(const mountInfos& mounts, const std::string& path) {
    if (!HasPrefix(path, "/")) {
        return Error::New("Invalid argument, path (" + path + ") is expected to be absolute");
    }
    const std::string target = asDir(path);
    std::vector<std::string> crossMounts;
    for (const auto& m : mounts) {
        const std::string mountDir = asDir(m.Path);
        // The mount at the path itself is the export's own file system, also
        // when one of the two is written with a trailing "/".
        if (HasPrefix(mountDir, target) && mountDir != target) crossMounts.push_back(m.String());
    }
    if (crossMounts.empty()) return {};
    return Error::New("Cross-device mounts detected on path (" + path + ") at following locations " +
                      listText(crossMounts) +
                      ". Export path should not have any sub-mounts, refusing to start.");
}

Result<mountInfos> readProcMounts(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error(SysError("open", path, errno));
    FDReader r(fd, path);
    return parseMountFrom(r);
}

Result<mountInfos> parseMountFrom(io::Reader& r) {
    mountInfos mounts;
    LineReader lines(r);
    for (;;) {
        auto line = lines.ReadLine();
        if (line.err == io::ErrEOF) break;
        // Any other failure: what was read is taken as a line, and the next
        // call ends the table with a line of no fields.
        auto fields = Fields(line.text);
        if (fields.size() != kFieldsPerLine) {
            return Error::New("wrong number of fields (expected " + std::to_string(kFieldsPerLine) +
                              ", got " + std::to_string(fields.size()) + "): " + line.text);
        }
        if (auto err = checkInt(fields[4])) return err;
        if (auto err = checkInt(fields[5])) return err;
        mountInfo m;
        m.Device = std::move(fields[0]);
        m.Path = std::move(fields[1]);
        m.FSType = std::move(fields[2]);
        m.Options = Split(fields[3], ",");
        m.Freq = std::move(fields[4]);
        m.Pass = std::move(fields[5]);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

}  // namespace vorex::mountinfo
