/*
 * Binds a caller's record to a named document and moves it between memory and either a local file
 * or an etcd key. Loading and saving first check that the record has a string `Version`, because
 * later code reads that field unchecked. Loading then fetches the text and decodes it by the
 * name's extension; saving encodes the record before the document is replaced. Whether a client
 * was given at construction picks the store for both directions. A missing document shows up as a
 * system error from files and as a fixed error value from etcd, and one predicate accepts both.
 */
#include "pkg/quick/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/context.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "pkg/etcd/client.h"
#include "pkg/quick/encoding.h"
#include "pkg/quick/not_exist.h"
#include "pkg/safe/safe.h"

namespace vorex::quick {
namespace {

// The pointer leads into the type's own field table; null when no field has exactly this name.
const FieldInfo* versionField(const RecordType& t) {
    for (const auto& f : t.Fields) {
        if (f.Name == "Version") return &f;
    }
    return nullptr;
}

Result<std::string> readFile(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", name, errno);
    auto closeFd = makeScopeGuard([fd] { ::close(fd); });
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read before any byte arrives is no failure, so the read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysError("read", name, errno);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The values are addresses inside the record, not copies, so the list is usable only while the
// record lives and shows later changes to it.
std::vector<FieldRef> fieldsOf(const RecordRef& r) {
    std::vector<FieldRef> out;
    for (const auto& f : r.Type()->Fields) out.push_back({&f, f.Addr(r.Ptr())});
    return out;
}

class config final : public Config {
public:
    config(RecordRef data, std::shared_ptr<etcd::Client> clnt) : data_(data), clnt_(std::move(clnt)) {}

    RecordRef Data() const override { return data_; }

    std::string Version() const override {
        // Needs no null check or type check: NewConfig builds a config only after CheckData has
        // accepted the record.
        const FieldInfo* f = versionField(*data_.Type());
        return *static_cast<const std::string*>(f->Addr(data_.Ptr()));
    }

    std::string String() const override {
        auto text = jsonEncoding().Marshal(data_);
        return text.ok() ? *text : std::string();
    }

    Result<std::vector<FieldRef>> Diff(const Config& other) const override {
        std::vector<FieldRef> out;
        auto theirs = fieldsOf(other.Data());
        for (const auto& mine : fieldsOf(data_)) {
            bool found = false;
            for (const auto& t : theirs) found = found || t.Name() == mine.Name();
            if (!found) out.push_back(mine);
        }
        return out;
    }

    Result<std::vector<FieldRef>> DeepDiff(const Config& other) const override {
        std::vector<FieldRef> out;
        auto theirs = fieldsOf(other.Data());
        for (const auto& mine : fieldsOf(data_)) {
            bool found = false;
            for (const auto& t : theirs) {
                // Names play no part: with A="x" here and A="y", B="x" there, A counts as found
                // through B. Types are compared first so that Equal is called only on two values
                // of the same type.
                found = found || (t.Info->Type == mine.Info->Type && mine.Info->Equal(mine.Value, t.Value));
            }
            if (!found) out.push_back(mine);
        }
        return out;
    }

    Error Load(const std::string& name) override {
        // Held through the whole transfer, so a Save of this Config cannot encode a record that
        // its Load has only half filled.
        std::unique_lock lock(lock_);
        return clnt_ ? loadFileConfigEtcd(name) : loadFileConfig(name);
    }

    Error Save(const std::string& name) override {
        std::unique_lock lock(lock_);
        if (clnt_) return saveFileConfigEtcd(name);
        auto current = readFile(name);
        if (current.ok()) {
            // Copies the bytes undecoded, so a document that does not parse is backed up too. A
            // failure here ends the save while the document itself is still untouched.
            if (Error err = writeFile(name + ".old", *current)) return err;
        } else if (errnoOf(current.err()) != ENOENT) {
            // ENOENT is let through, since a first save has nothing to back up. Any other read
            // error stops here, because the previous document could not be kept.
            return current.err();
        }
        return saveFileConfig(name);
    }

private:
    Error saveFileConfig(const std::string& name) {
        // Encoding comes before writing, so a record that cannot be encoded leaves the file as it
        // was.
        auto text = toMarshaller(name)(data_);
        if (!text.ok()) return text.err();
        return writeFile(name, *text);
    }

    Error loadFileConfig(const std::string& name) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) return SysError("stat", name, errno);
        auto text = readFile(name);
        if (!text.ok()) return text.err();
        // Runs on YAML files too, which is why the check has to be lenient. It must come before
        // decoding, and on the text, to name the member that is repeated.
        if (Error err = checkDupJSONKeys(*text)) return err;
        return toUnmarshaller(name)(*text, data_);
    }

    Error saveFileConfigEtcd(const std::string& name) {
        auto text = toMarshaller(name)(data_);
        if (!text.ok()) return text.err();
        auto [ctx, cancel] = WithTimeout(Context::Background(), clnt_->RequestTimeout());
        // Cancels the context on every way out, so its timer does not linger after an early
        // return.
        auto release = makeScopeGuard(cancel);
        if (Error err = clnt_->Put(ctx, name, *text)) return etcd::describeFailure(ctx, err, *clnt_);
        return {};
    }

    Error loadFileConfigEtcd(const std::string& name) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), clnt_->RequestTimeout());
        auto release = makeScopeGuard(cancel);
        auto resp = clnt_->Get(ctx, name);
        if (!resp.ok()) return etcd::describeFailure(ctx, resp.err(), *clnt_);
        for (const auto& kv : resp->Kvs) {
            // Only an exact key match is decoded; a reply without one ends in errNotExist, which
            // isNotExist treats like a missing file.
            if (kv.Key == name) return toUnmarshaller(name)(kv.Value, data_);
        }
        return errNotExist;
    }

    // Refers to the caller's record without owning it: the record must outlive this object.
    const RecordRef data_;
    const std::shared_ptr<etcd::Client> clnt_;
    std::shared_mutex lock_;
};

// The record of GetVersion: nothing but the version.
struct versionRecord {
    std::string Version;
    static constexpr auto quickRecord() {
        return Record<versionRecord>("versionRecord", Field("Version", "version", &versionRecord::Version));
    }
};

}  // namespace

bool isNotExist(const Error& err) { return err == errNotExist || errnoOf(err) == ENOENT; }

Error CheckData(RecordRef data) {
    const RecordType* t = data.Type();
    if (!t || !data.Ptr()) return Error::New("interface must be struct type");
    // The order matters: the type is looked at only once the field is known to exist.
    // Config::Version casts the field to std::string on the strength of this check.
    const FieldInfo* v = versionField(*t);
    if (!v) return Error::New(fmt::format("struct \u2018{}\u2019 must have field \u2018Version\u2019", t->Name));
    if (v->Type != std::type_index(typeid(std::string))) {
        return Error::New(fmt::format("\u2018Version\u2019 field in struct \u2018{}\u2019 must be a string type", t->Name));
    }
    return {};
}

Result<std::shared_ptr<Config>> NewConfig(RecordRef data, std::shared_ptr<etcd::Client> clnt) {
    if (Error err = CheckData(data)) return err;
    return std::shared_ptr<Config>(std::make_shared<config>(data, std::move(clnt)));
}

LoadResult LoadConfig(const std::string& name, std::shared_ptr<etcd::Client> clnt, RecordRef data) {
    auto cfg = NewConfig(data, std::move(clnt));
    if (!cfg.ok()) return {nullptr, cfg.err()};
    Error err = (*cfg)->Load(name);
    return {*cfg, err};
}

Error SaveConfig(RecordRef data, const std::string& name, std::shared_ptr<etcd::Client> clnt) {
    if (Error err = CheckData(data)) return err;
    auto cfg = NewConfig(data, std::move(clnt));
    if (!cfg.ok()) return cfg.err();
    return (*cfg)->Save(name);
}

Result<std::string> GetVersion(const std::string& name, std::shared_ptr<etcd::Client> clnt) {
    versionRecord rec;
    // The Config made here refers to the local `rec`. That is sound because `loaded` is declared
    // later and so destroyed first.
    auto loaded = LoadConfig(name, std::move(clnt), rec);
    if (loaded.err) return loaded.err;
    return rec.Version;
}

Error writeFile(const std::string& name, std::string_view data) {
    auto f = safe::CreateFile(name);
    if (!f.ok()) return f.err();
    auto w = (*f)->Write(data);
    if (w.err) return w.err;
    // Close's error is the result, so a write that fails only at closing is still reported.
    return (*f)->Close();
}

encodingFormat ext2EncFormat(std::string_view name) {
    // Only the last path element counts, so a dot in a directory name is no extension:
    // "conf.yml/app" gives JSON, "conf/app.YML" gives YAML, and "app.yml.old" gives JSON.
    auto slash = name.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.find_last_of('.');
    std::string ext = dot == std::string_view::npos ? std::string() : ToLower(base.substr(dot + 1));
    return ext == "yml" || ext == "yaml" ? encodingFormat::YAML : encodingFormat::JSON;
}

Marshaller toMarshaller(std::string_view name) {
    if (ext2EncFormat(name) == encodingFormat::YAML) {
        // A lambda without captures converts to the plain function pointer, so the result keeps no
        // reference to `name`.
        return [](RecordRef rec) { return yamlEncoding().Marshal(rec); };
    }
    return [](RecordRef rec) { return jsonEncoding().Marshal(rec); };
}

Unmarshaller toUnmarshaller(std::string_view name) {
    if (ext2EncFormat(name) == encodingFormat::YAML) {
        return [](std::string_view data, RecordRef rec) { return yamlEncoding().Unmarshal(data, rec); };
    }
    return [](std::string_view data, RecordRef rec) { return jsonEncoding().Unmarshal(data, rec); };
}

}  // namespace vorex::quick
