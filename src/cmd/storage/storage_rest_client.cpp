#include "cmd/storage/storage_rest_client.h"

#include <array>
#include <utility>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/parking_feeder.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/auth/node_auth.h"
#include "cmd/rest/wire_errors.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/util/server_values.h"
#include "pkg/net/host.h"

namespace vorex {

// ---- error mapping ------------------------------------------------------------------

namespace {

constexpr std::string_view kBitrotText = "Bitrot verification mismatch";
constexpr std::string_view kBitrotPrefix = "Bitrot verification mismatch - expected";

}  // namespace

Error toStorageErr(const Error& err) {
    if (!err) return {};
    if (rest::isNetworkError(err)) return errDiskNotFound;
    if (err.As<HashMismatchError>()) return err;
    const std::string text = err.Message();
    if (Error e = rest::wireErrors().ByText(text)) return e;
    if (Contains(text, kBitrotText)) {
        // "Bitrot verification mismatch - expected <word>[,] received <word>"
        std::string expected, computed;
        if (auto at = text.find(kBitrotPrefix); at != std::string::npos) {
            auto words = Fields(std::string_view(text).substr(at + kBitrotPrefix.size()));
            if (!words.empty()) {
                expected = std::string(TrimSuffix(words[0], ","));
                if (words.size() >= 3 && words[1] == "received") computed = words[2];
            }
        }
        return HashMismatchError(std::move(expected), std::move(computed));
    }
    return err;
}

// ---- state ------------------------------------------------------------------------

struct storageRESTClient::State {
    // Only ever goes from true to false.
    std::atomic<bool> connected{false};

    mutable std::mutex mu;
    Error lastError;         // guarded by mu
    // Set once by newStorageRESTClient, before the client is shared; read
    // without the lock.
    std::string instanceID;

    void setLastError(const Error& err) {
        std::lock_guard<std::mutex> l(mu);
        lastError = err;
    }
    // Records a failed call; a network failure takes the drive offline.
    void failed(const Error& err) {
        std::lock_guard<std::mutex> l(mu);
        lastError = err;
        if (rest::isNetworkError(err)) connected = false;
    }
    // A failure while reading a reply: network failures take the drive offline
    // and read as errDiskNotFound; the rest pass unchanged.
    Error replyError(const Error& err, Clock&) {
        if (!err || !rest::isNetworkError(err)) return err;
        failed(err);
        return errDiskNotFound;
    }
};

namespace {

// The reply stream of ReadFileStream, handed to the caller: a network failure
// while reading takes the drive offline.
class remoteStream final : public io::ReadCloser {
public:
    remoteStream(std::unique_ptr<io::ReadCloser> body, std::shared_ptr<storageRESTClient::State> st,
                 Clock& clock)
        : body_(std::move(body)), st_(std::move(st)), clock_(clock) {}
    ~remoteStream() override { ignoreError(Close(), "destructor"); }
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (!body_) return {0, io::ErrClosedPipe};
        auto r = body_->Read(p);
        r.err = st_->replyError(r.err, clock_);
        return r;
    }
    Error Close() override {
        if (!body_) return {};
        ignoreError(body_->Close(), "read-only reply");
        body_.reset();
        return {};
    }

private:
    std::unique_ptr<io::ReadCloser> body_;
    std::shared_ptr<storageRESTClient::State> st_;
    Clock& clock_;
};

// The caller's data of an upload. A failure of the caller's stream cuts the
// upload off; the call then reports that failure, not the transport failure
// it causes, so the drive does not go offline for it. With an announced size
// the request declares it, and a stream that ends early or goes on beyond it
// is cut off the same way with errLessData or errMoreData, as the local drive
// reports them.
class callerBody final : public io::Reader {
public:
    // size < 0: unknown, read to the end.
    callerBody(io::Reader& r, int64_t size) : r_(r), size_(size) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (size_ < 0) {
            auto r = r_.Read(p);
            if (r.err && r.err != io::ErrEOF) return cut(r.err);
            return r;
        }
        if (sent_ >= size_) return {0, io::ErrEOF};
        if (static_cast<int64_t>(p.size()) > size_ - sent_) p = p.first(static_cast<size_t>(size_ - sent_));
        auto r = r_.Read(p);
        if (r.err && r.err != io::ErrEOF) return cut(r.err);
        sent_ += static_cast<int64_t>(r.n);
        if (sent_ < size_) {
            if (r.err == io::ErrEOF) return cut(errLessData);
            return {r.n, {}};
        }
        // The last bytes go out only when the stream really ends here.
        if (Error err = checkEnd()) return cut(err);
        return {r.n, io::ErrEOF};
    }
    // errMoreData when the stream has more; the stream's own failure.
    Error checkEnd() {
        uint8_t b;
        for (;;) {
            auto r = r_.Read({&b, 1});
            if (r.n > 0) return errMoreData;
            if (r.err == io::ErrEOF) return {};
            if (r.err) return r.err;
        }
    }

    Error failure;  // why the upload was cut off

private:
    io::ReadResult cut(Error err) {
        failure = err;
        return {0, std::move(err)};
    }

    io::Reader& r_;
    const int64_t size_;
    int64_t sent_ = 0;
};

bool inMemory(io::Reader& r) {
    return dynamic_cast<io::BytesReader*>(&r) != nullptr || dynamic_cast<io::BytesBuffer*>(&r) != nullptr;
}

// Reads the rest of a reply and closes it, so its connection goes back to the pool.
void drainClose(std::unique_ptr<io::ReadCloser>& body) {
    http::DrainBody(body.get());
    body.reset();
}

}  // namespace

// ---- remote walks ----------------------------------------------------------------------

// The source of one remote walk: decodes the entries from the reply as the
// caller takes them, fed by a parking feeder, so a walk nobody reads holds no
// thread. The queue holds the parked feeder and so this source (not the
// other way round): a caller that drops the queue ends the walk and its
// connection.
struct storageRESTClient::remoteWalk {
    remoteWalk(std::unique_ptr<io::ReadCloser> b, readMetadataFunc meta, std::shared_ptr<State> st, Clock& c)
        : body(std::move(b)), dec(*body), readMetadata(std::move(meta)), state(std::move(st)), clock(c) {}
    ~remoteWalk() {
        // Ended early: closing without reading on drops the connection, which
        // ends the server's walk instead of making it finish.
        if (drain) http::DrainBody(body.get());
        ignoreError(body->Close(), "the walk is over");
    }

    // The walk call; the reply's source, or the call's error (mapped).
    static Result<std::shared_ptr<remoteWalk>> start(storageRESTClient& c, const std::string& volume,
                                                     const std::string& dirPath, const std::string& marker,
                                                     bool recursive, const std::string& leafFile,
                                                     readMetadataFunc readMetadata);

    // Starts the feeder of `ch`, each value made by `next`, ended by `endWalk`.
    template <class T>
    static void feed(const storageRESTClient& c, const std::shared_ptr<Chan<T>>& ch,
                     std::function<std::optional<T>()> next, std::shared_ptr<Signal> endWalk) {
        ParkingFeederOptions<T> o;
        o.next = std::move(next);
        o.end = std::move(endWalk);
        o.handOver = c.opts_.walkHandOver;
        o.clock = &c.clock_;
        StartParkingFeeder(ch, std::move(o));
    }

    // The next entry of the reply; none at its end or on a failure.
    std::optional<FileInfo> next() {
        for (;;) {
            FileInfo fi;
            switch (decode(fi)) {
                case got::entry: return fi;
                case got::skipped: continue;
                case got::end: return std::nullopt;
            }
        }
    }

    // The next entries of the reply, at most walkBatchEntries: the first as
    // it comes, the others while the reply has them at hand, so a batch never
    // waits for the server with entries in it. None at the reply's end or on
    // a failure.
    std::optional<std::vector<FileInfo>> nextBatch() {
        std::vector<FileInfo> batch;
        batch.reserve(walkBatchEntries);
        while (batch.size() < walkBatchEntries) {
            if (!batch.empty() && dec.Buffered() == 0) break;
            FileInfo fi;
            const got g = decode(fi);
            if (g == got::end) break;
            if (g == got::entry) batch.push_back(std::move(fi));
        }
        if (batch.empty()) return std::nullopt;
        return batch;
    }

    std::unique_ptr<io::ReadCloser> body;
    rest::StreamDecoder dec;
    const readMetadataFunc readMetadata;
    const std::shared_ptr<State> state;
    Clock& clock;

private:
    enum class got { entry, skipped, end };

    // One record of the reply into `out`: an entry, an object whose metadata
    // cannot be read (left out, as a local walk leaves it out), or the end of
    // the reply; a failure ends it too, and one of the network takes the
    // drive offline.
    got decode(FileInfo& out) {
        if (over) return got::end;
        walkEntry e;
        if (Error err = dec.Next(e)) {
            over = true;
            drain = err == io::ErrEOF;
            ignoreError(state->replyError(err, clock), "the end of a walk is its queue closing");
            return got::end;
        }
        if (!e.HasLeaf || !readMetadata) {
            out = std::move(e.Info);
            return got::entry;
        }
        auto fi = readMetadata(e.Leaf, e.Info.Volume, e.Info.Name);
        if (!fi.ok()) return got::skipped;
        out = std::move(*fi);
        return got::entry;
    }

    bool drain = false;  // the reply was read to its end
    bool over = false;   // the reply ended or failed
};

// ---- making a client ------------------------------------------------------------------

storageRESTClient::storageRESTClient(URL ep, std::unique_ptr<rest::Client> client,
                                     StorageRESTClientOptions opts)
    : endpoint(std::move(ep)),
      restClient(std::move(client)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : realClock()),
      state_(std::make_shared<State>()) {}

storageRESTClient::~storageRESTClient() = default;

StorageRESTClientOptions newStorageRESTClientOptions(OwnerCredentialsFunc credentials) {
    StorageRESTClientOptions o;
    o.newAuthToken = [credentials = std::move(credentials)] { return newAuthToken(credentials(), UTCNow()); };
    if (tlsEnabled) {
        http::ClientTLSConfig tls;
        tls.RootCAsPEM = rootCAPool.Get();
        o.tls = std::move(tls);
    }
    return o;
}

Result<std::unique_ptr<storageRESTClient>> newStorageRESTClient(const URL& endpoint,
                                                                StorageRESTClientOptions opts) {
    auto host = net::ParseHost(endpoint.Host);
    if (!host.ok()) return host.err();

    URL base;
    base.Scheme = opts.tls ? "https" : "http";
    base.Host = endpoint.Host;
    base.Path = storageRESTDrivePath(endpoint.Path);
    std::optional<http::ClientTLSConfig> tls = opts.tls;
    if (tls && tls->ServerName.empty()) tls->ServerName = host->Name;

    rest::ClientOptions ro;
    ro.answerTimeout = opts.answerTimeout;
    if (opts.suspectAfter > Duration::zero()) {
        ro.probe = rest::LivenessProbe{std::string(storageRESTMethodGetInstanceID), {}, opts.suspectAfter,
                                       opts.livenessTimeout};
    }
    ro.clock = opts.clock;
    ro.proxyFromEnvironment = opts.proxyFromEnvironment;
    auto rc = rest::Client::NewClient(base, std::move(tls), opts.timeout, opts.newAuthToken, ro);
    if (!rc.ok()) return rc.err();

    std::unique_ptr<storageRESTClient> c(new storageRESTClient(endpoint, std::move(*rc), std::move(opts)));
    c->state_->connected = true;
    if (Error err = c->getInstanceID()) c->state_->connected = false;
    return c;
}

Result<std::shared_ptr<StorageAPI>> newStorageAPI(const URL& endpoint, bool isLocal,
                                                  const StorageRESTClientOptions& remote,
                                                  PosixOptions local) {
    if (isLocal) {
        auto p = newPosix(endpoint.Path, std::move(local));
        if (!p.ok()) return p.err();
        return std::shared_ptr<StorageAPI>(std::move(*p));
    }
    auto c = newStorageRESTClient(endpoint, remote);
    if (!c.ok()) return c.err();
    return std::shared_ptr<StorageAPI>(std::move(*c));
}

Error storageRESTClient::getInstanceID() {
    auto body = restClient->Call(storageRESTMethodGetInstanceID, nullptr, nullptr, 0);
    if (!body.ok()) {
        state_->setLastError(body.err());
        return body.err();
    }
    io::LimitedReader limited(**body, 64);
    std::vector<uint8_t> id;
    Error err = io::ReadAllInto(limited, id);
    drainClose(*body);
    if (err) {
        state_->setLastError(err);
        return err;
    }
    state_->instanceID.assign(id.begin(), id.end());
    return {};
}

// ---- identity and state ---------------------------------------------------------------

std::string storageRESTClient::String() const {
    if (!endpoint.Host.empty()) return endpoint.String();
    return endpoint.Path;
}

bool storageRESTClient::IsOnline() const {
    return state_->connected;
}

Error storageRESTClient::LastError() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->lastError;
}

std::string storageRESTClient::instanceID() const {
    return state_->instanceID;
}

Error storageRESTClient::Close() {
    state_->connected = false;
    restClient->Close();
    return {};
}

Result<std::unique_ptr<io::ReadCloser>> storageRESTClient::call(std::string_view method, Values values,
                                                                io::Reader* body, int64_t length,
                                                                rest::Reply reply, const Error* bodyFailure) {
    if (!state_->connected) return errDiskNotFound;
    values.Set(storageRESTInstanceID, state_->instanceID);
    auto r = restClient->Call(method, &values, body, length, reply);
    if (!r.ok()) {
        if (bodyFailure && *bodyFailure) return *bodyFailure;
        state_->failed(r.err());
        return toStorageErr(r.err());
    }
    return r;
}

namespace {

// Decodes the one record of a reply, then drains and closes it.
template <class T>
Result<T> decodeReply(std::unique_ptr<io::ReadCloser> body, storageRESTClient::State& st, Clock& clock) {
    T v{};
    rest::StreamDecoder dec(*body);
    Error err = dec.Next(v);
    drainClose(body);
    if (err) return st.replyError(err, clock);
    return v;
}

Values volumeQuery(const std::string& volume) {
    Values v;
    v.Set(storageRESTVolume, volume);
    return v;
}

Values fileQuery(const std::string& volume, const std::string& path) {
    Values v = volumeQuery(volume);
    v.Set(storageRESTFilePath, path);
    return v;
}

}  // namespace

Result<::vorex::DiskInfo> storageRESTClient::DiskInfo() {
    auto body = call(storageRESTMethodDiskInfo, {}, nullptr, 0);
    if (!body.ok()) return body.err();
    return decodeReply<::vorex::DiskInfo>(std::move(*body), *state_, clock_);
}

// ---- volumes ---------------------------------------------------------------------------

Error storageRESTClient::MakeVol(const std::string& volume) {
    auto body = call(storageRESTMethodMakeVol, volumeQuery(volume), nullptr, 0);
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

Result<std::vector<VolInfo>> storageRESTClient::ListVols() {
    auto body = call(storageRESTMethodListVols, {}, nullptr, 0);
    if (!body.ok()) return body.err();
    return decodeReply<std::vector<VolInfo>>(std::move(*body), *state_, clock_);
}

Result<VolInfo> storageRESTClient::StatVol(const std::string& volume) {
    auto body = call(storageRESTMethodStatVol, volumeQuery(volume), nullptr, 0);
    if (!body.ok()) return body.err();
    return decodeReply<VolInfo>(std::move(*body), *state_, clock_);
}

Error storageRESTClient::DeleteVol(const std::string& volume) {
    auto body = call(storageRESTMethodDeleteVol, volumeQuery(volume), nullptr, 0);
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

// ---- files -----------------------------------------------------------------------------

Result<std::vector<std::string>> storageRESTClient::ListDir(const std::string& volume,
                                                            const std::string& dirPath, int count,
                                                            const std::string& leafFile) {
    Values v = volumeQuery(volume);
    v.Set(storageRESTDirPath, dirPath);
    v.Set(storageRESTCount, std::to_string(count));
    v.Set(storageRESTLeafFile, leafFile);
    auto body = call(storageRESTMethodListDir, std::move(v), nullptr, 0);
    if (!body.ok()) return body.err();
    return decodeReply<std::vector<std::string>>(std::move(*body), *state_, clock_);
}

Result<std::shared_ptr<storageRESTClient::remoteWalk>> storageRESTClient::remoteWalk::start(
    storageRESTClient& c, const std::string& volume, const std::string& dirPath, const std::string& marker,
    bool recursive, const std::string& leafFile, readMetadataFunc readMetadata) {
    Values v = volumeQuery(volume);
    v.Set(storageRESTDirPath, dirPath);
    v.Set(storageRESTMarkerPath, marker);
    v.Set(storageRESTRecursive, recursive ? "true" : "false");
    v.Set(storageRESTLeafFile, leafFile);
    auto body = c.call(storageRESTMethodWalk, std::move(v), nullptr, 0, rest::Reply::Stream);
    if (!body.ok()) return body.err();
    return std::make_shared<remoteWalk>(std::move(*body), std::move(readMetadata), c.state_, c.clock_);
}

Result<WalkResults> storageRESTClient::Walk(const std::string& volume, const std::string& dirPath,
                                            const std::string& marker, bool recursive,
                                            const std::string& leafFile, readMetadataFunc readMetadata,
                                            std::shared_ptr<Signal> endWalk) {
    auto w = remoteWalk::start(*this, volume, dirPath, marker, recursive, leafFile, std::move(readMetadata));
    if (!w.ok()) return w.err();
    auto ch = MakeChan<FileInfo>(0);
    remoteWalk::feed<FileInfo>(
        *this, ch, [w = *w] { return w->next(); }, std::move(endWalk));
    return ch;
}

Result<WalkBatchResults> storageRESTClient::WalkBatches(const std::string& volume, const std::string& dirPath,
                                                        const std::string& marker, bool recursive,
                                                        const std::string& leafFile,
                                                        readMetadataFunc readMetadata,
                                                        std::shared_ptr<Signal> endWalk) {
    auto w = remoteWalk::start(*this, volume, dirPath, marker, recursive, leafFile, std::move(readMetadata));
    if (!w.ok()) return w.err();
    auto ch = MakeChan<std::vector<FileInfo>>(walkBatchQueue);
    remoteWalk::feed<std::vector<FileInfo>>(
        *this, ch, [w = *w] { return w->nextBatch(); }, std::move(endWalk));
    return ch;
}

Result<std::vector<uint8_t>> storageRESTClient::ReadAll(const std::string& volume, const std::string& path) {
    auto body = call(storageRESTMethodReadAll, fileQuery(volume, path), nullptr, 0);
    if (!body.ok()) return body.err();
    std::vector<uint8_t> data;
    Error err = io::ReadAllInto(**body, data);
    drainClose(*body);
    if (err) return state_->replyError(err, clock_);
    return data;
}

ReadFileResult storageRESTClient::ReadFile(const std::string& volume, const std::string& path,
                                           int64_t offset, std::span<uint8_t> buf,
                                           const BitrotVerifier* verifier) {
    Values v = fileQuery(volume, path);
    v.Set(storageRESTOffset, std::to_string(offset));
    v.Set(storageRESTLength, std::to_string(buf.size()));
    if (verifier) {
        v.Set(storageRESTBitrotAlgo, ::vorex::String(verifier->algorithm));
        v.Set(storageRESTBitrotHash, HexEncode(verifier->sum));
    } else {
        // The server's route requires both keys.
        v.Set(storageRESTBitrotAlgo, "");
        v.Set(storageRESTBitrotHash, "");
    }
    auto body = call(storageRESTMethodReadFile, std::move(v), nullptr, 0);
    if (!body.ok()) return {0, body.err()};
    auto r = io::ReadFull(**body, buf);
    drainClose(*body);
    return {static_cast<int64_t>(r.n), state_->replyError(r.err, clock_)};
}

Result<std::unique_ptr<io::ReadCloser>> storageRESTClient::ReadFileStream(const std::string& volume,
                                                                          const std::string& path,
                                                                          int64_t offset, int64_t length) {
    Values v = fileQuery(volume, path);
    v.Set(storageRESTOffset, std::to_string(offset));
    v.Set(storageRESTLength, std::to_string(length));
    auto body = call(storageRESTMethodReadFileStream, std::move(v), nullptr, 0, rest::Reply::Stream);
    if (!body.ok()) return body.err();
    return std::unique_ptr<io::ReadCloser>(std::make_unique<remoteStream>(std::move(*body), state_, clock_));
}

Error storageRESTClient::CreateFile(const std::string& volume, const std::string& path, int64_t size,
                                    io::Reader& reader) {
    Values v = fileQuery(volume, path);
    v.Set(storageRESTLength, std::to_string(size));
    // An unknown size (-1) goes chunked and the server reads to the end; a size
    // below that is the server's errInvalidArguments.
    callerBody data(reader, size);
    if (size == 0) {
        // Nothing is read for an empty body: look for excess data first.
        if (Error err = data.checkEnd()) return err;
    }
    auto body = call(storageRESTMethodCreateFile, std::move(v), size == 0 ? nullptr : &data, size,
                     rest::Reply::Bounded, &data.failure);
    if (data.failure) {
        if (body.ok()) drainClose(*body);
        return data.failure;
    }
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

Error storageRESTClient::WriteAll(const std::string& volume, const std::string& path, io::Reader& reader) {
    // An in-memory reader goes as it is, so the request declares its length.
    callerBody data(reader, -1);
    io::Reader* upload = inMemory(reader) ? &reader : &data;
    auto body = call(storageRESTMethodWriteAll, fileQuery(volume, path), upload, -1, rest::Reply::Bounded,
                     &data.failure);
    if (data.failure) {
        if (body.ok()) drainClose(*body);
        return data.failure;
    }
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

Error storageRESTClient::AppendFile(const std::string& volume, const std::string& path,
                                    std::span<const uint8_t> buf) {
    io::BytesReader reader(buf);
    auto body = call(storageRESTMethodAppendFile, fileQuery(volume, path), &reader, -1);
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

Error storageRESTClient::RenameFile(const std::string& srcVolume, const std::string& srcPath,
                                    const std::string& dstVolume, const std::string& dstPath) {
    Values v;
    v.Set(storageRESTSrcVolume, srcVolume);
    v.Set(storageRESTSrcPath, srcPath);
    v.Set(storageRESTDstVolume, dstVolume);
    v.Set(storageRESTDstPath, dstPath);
    auto body = call(storageRESTMethodRenameFile, std::move(v), nullptr, 0);
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

Result<FileInfo> storageRESTClient::StatFile(const std::string& volume, const std::string& path) {
    auto body = call(storageRESTMethodStatFile, fileQuery(volume, path), nullptr, 0);
    if (!body.ok()) return body.err();
    return decodeReply<FileInfo>(std::move(*body), *state_, clock_);
}

Error storageRESTClient::DeleteFile(const std::string& volume, const std::string& path) {
    auto body = call(storageRESTMethodDeleteFile, fileQuery(volume, path), nullptr, 0);
    if (!body.ok()) return body.err();
    drainClose(*body);
    return {};
}

DeleteFileBulkResult storageRESTClient::DeleteFileBulk(const std::string& volume,
                                                       const std::vector<std::string>& paths) {
    DeleteFileBulkResult out;
    out.errs.resize(paths.size());
    // The request line of a call: "POST ", the drive's path, the method, "?",
    // the query and " HTTP/1.1". Paths are added to a call while it stays
    // below the limit; a call takes at least one path, and no path needs no call.
    const std::string fileKey = QueryEscape(storageRESTFilePath);
    const size_t fixed = std::string_view("POST ").size() + restClient->url().Path.size() + 1 +
                         storageRESTMethodDeleteFileBulk.size() + 1 +
                         QueryEscape(storageRESTInstanceID).size() + 1 + QueryEscape(state_->instanceID).size() + 1 +
                         QueryEscape(storageRESTVolume).size() + 1 + QueryEscape(volume).size() +
                         std::string_view(" HTTP/1.1").size();
    size_t next = 0;
    while (next < paths.size()) {
        Values v = volumeQuery(volume);
        const size_t first = next;
        size_t line = fixed;
        do {
            line += 1 + fileKey.size() + 1 + QueryEscape(paths[next]).size();
            if (next > first && line > storageRESTMaxRequestLine) break;
            v.Add(storageRESTFilePath, paths[next]);
            ++next;
        } while (next < paths.size());
        auto body = call(storageRESTMethodDeleteFileBulk, std::move(v), nullptr, 0);
        Result<bulkErrorsResponse> resp =
            body.ok() ? decodeReply<bulkErrorsResponse>(std::move(*body), *state_, clock_)
                      : Result<bulkErrorsResponse>(body.err());
        if (!resp.ok()) {
            // Nothing deleted yet: the call as a whole failed. Otherwise the
            // earlier calls' files are gone, and the caller must learn which:
            // this call's paths and those not sent carry its error.
            if (first == 0) return {{}, resp.err()};
            for (size_t i = first; i < paths.size(); ++i) out.errs[i] = resp.err();
            return out;
        }
        for (size_t i = first; i < next && i - first < resp->Errs.size(); ++i)
            out.errs[i] = toStorageErr(resp->Errs[i - first]);
    }
    return out;
}

Error storageRESTClient::VerifyFile(const std::string& volume, const std::string& path, BitrotAlgorithm algo,
                                    std::span<const uint8_t> sum, int64_t shardSize) {
    Values v = fileQuery(volume, path);
    v.Set(storageRESTBitrotAlgo, ::vorex::String(algo));
    v.Set(storageRESTLength, std::to_string(shardSize));
    if (!sum.empty()) v.Set(storageRESTBitrotHash, HexEncode(sum));
    auto body = call(storageRESTMethodVerifyFile, std::move(v), nullptr, 0, rest::Reply::Stream);
    if (!body.ok()) return body.err();
    rest::StreamDecoder dec(**body);
    // The server keeps the connection busy with spaces until the record.
    Error err = dec.SkipLeading(' ');
    VerifyFileResp resp;
    if (!err) err = dec.Next(resp);
    drainClose(*body);
    if (err) return state_->replyError(err, clock_);
    return toStorageErr(resp.Err);
}

}  // namespace vorex
