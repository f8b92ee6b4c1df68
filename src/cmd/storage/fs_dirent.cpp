/*
 * Lists a directory by reading raw kernel records in batches and turning them into names,
 * directories marked with a trailing "/". readDirN refills one pooled buffer per round and hands
 * the filled part to parseDirents, which steps through the records with walkDirents and looks up
 * links and untyped entries. Names are views into the buffer until parseDirents copies them into
 * strings, which is what lets the buffer be reused. A failed read or parse drops the names
 * gathered so far.
 */
#include "cmd/storage/fs_dirent.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <optional>

#include "base/strings.h"
#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

namespace {

// linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, char d_name[].
constexpr size_t kInoOff = 0;
constexpr size_t kReclenOff = 16;
constexpr size_t kTypeOff = 18;
constexpr size_t kNameOff = 19;

template <class T>
T load(const uint8_t* p) {
    // Copied byte by byte because a record in the buffer need not be aligned for T, and a cast
    // pointer would break the aliasing rules.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The lookup of a linked or untyped entry, following links: its name with "/"
// for a directory, the bare name for a regular file, nothing for other kinds
// and for an entry that is gone (a dangling link, or removed meanwhile).
Result<std::optional<std::string>> resolveEntry(const std::string& dirPath, std::string_view name,
                                                FSSyscalls& sys) {
    auto st = sys.Stat(PathJoin(dirPath, name));
    if (!st.ok()) {
        if (errIs(st.err(), kErrNotExist)) return std::optional<std::string>();
        return st.err();
    }
    if (st->IsDir()) return std::optional<std::string>(std::string(name) + "/");
    if (st->IsRegular()) return std::optional<std::string>(std::string(name));
    return std::optional<std::string>();
}

}  // namespace

// The name field is zero-padded up to the record length. A 24-byte record leaves 5 bytes after the
// header, and "abc" followed by two zeros gives 3. Without a zero the whole span counts as the
// name.
size_t clen(std::span<const uint8_t> b) {
    for (size_t i = 0; i < b.size(); i++) {
        if (b[i] == 0) return i;
    }
    return b.size();
}

// The name given to `fn` points into `batch`, so `fn` must copy what it keeps. Its first error
// ends the walk and is returned.
Error walkDirents(std::span<const uint8_t> batch, const std::function<Error(const RawDirent&)>& fn) {
    size_t off = 0;
    while (off < batch.size()) {
        const size_t left = batch.size() - off;
        if (left < kNameOff) {
            return Error::New("dirent record header needs " + std::to_string(kNameOff) + " bytes, " +
                              std::to_string(left) + " left");
        }
        const uint8_t* rec = batch.data() + off;
        const size_t reclen = load<uint16_t>(rec + kReclenOff);
        // The lower bound keeps the name length below from wrapping and makes the walk advance,
        // since a length of 0 would loop for ever. The upper bound keeps the name inside the
        // batch.
        if (reclen < kNameOff || reclen > left) {
            return Error::New("dirent record length " + std::to_string(reclen) + " does not fit the " +
                              std::to_string(left) + " bytes left");
        }
        auto nameBytes = batch.subspan(off + kNameOff, reclen - kNameOff);
        RawDirent d;
        d.ino = load<uint64_t>(rec + kInoOff);
        d.type = rec[kTypeOff];
        d.name = std::string_view(reinterpret_cast<const char*>(nameBytes.data()), clen(nameBytes));
        if (auto err = fn(d)) return err;
        off += reclen;
    }
    return {};
}

Result<std::vector<std::string>> parseDirents(const std::string& dirPath, std::span<const uint8_t> batch,
                                              FSSyscalls& sys) {
    std::vector<std::string> names;
    auto err = walkDirents(batch, [&](const RawDirent& d) -> Error {
        // Inode 0 marks a record without a live entry.
        if (d.ino == 0 || d.name == "." || d.name == "..") return {};
        switch (d.type) {
            case DT_DIR:
                names.push_back(std::string(d.name) + "/");
                return {};
            case DT_REG:
                names.push_back(std::string(d.name));
                return {};
            // Only these records cost an extra Stat call: the type of a link says nothing about
            // its target, and some filesystems report no type at all.
            case DT_UNKNOWN:
            case DT_LNK: {
                auto r = resolveEntry(dirPath, d.name, sys);
                if (!r.ok()) return r.err();
                if (*r) names.push_back(std::move(**r));
                return {};
            }
            default:
                return {};  // pipes, devices, sockets, whiteouts
        }
    });
    if (err) return err;
    return names;
}

// A `count` of zero or less means no limit. Names come in the order the kernel returns them,
// unsorted.
Result<std::vector<std::string>> readDirN(const std::string& dirPath, int count, FSSyscalls& sys) {
    auto buf = direntPool().Get();
    // O_DIRECTORY: opening a pipe named like a directory must fail, not block.
    auto fd = sys.Open(dirPath, O_RDONLY | O_DIRECTORY, 0);
    if (!fd.ok()) {
        return mapSysErr(fd.err(), {{kErrNotExist, errFileNotFound},
                                    {kErrNotDir, errFileNotFound},
                                    {kErrPermission, errFileAccessDenied}});
    }
    OSFile dir(sys, *fd, dirPath);

    std::vector<std::string> entries;
    int remaining = count;
    for (;;) {
        // Each call goes on where the last one stopped, on the same handle, and 0 bytes means the
        // end of the directory.
        auto n = sys.Getdents(dir.Fd(), buf.span(), dirPath);
        if (!n.ok()) return mapSysErr(n.err(), {{kErrNotDir, errFileNotFound}});
        if (*n == 0) break;
        auto names = parseDirents(dirPath, buf.span().first(*n), sys);
        if (!names.ok()) return names.err();
        if (count > 0) {
            // With a count of 5, a first batch of 3 names leaves 2 remaining, and a second batch
            // of 4 is cut to 2. An exact fit stops here as well, without another read.
            if (names->size() >= static_cast<size_t>(remaining)) {
                names->resize(static_cast<size_t>(remaining));
                entries.insert(entries.end(), std::make_move_iterator(names->begin()),
                               std::make_move_iterator(names->end()));
                break;
            }
            remaining -= static_cast<int>(names->size());
        }
        entries.insert(entries.end(), std::make_move_iterator(names->begin()),
                       std::make_move_iterator(names->end()));
    }
    // A directory opened read-only has nothing to flush; its close cannot lose data.
    ignoreError(dir.Close(), "closing a directory read handle");
    return entries;
}

Result<std::vector<std::string>> readDir(const std::string& dirPath, FSSyscalls& sys) {
    return readDirN(dirPath, -1, sys);
}

}  // namespace vorex
