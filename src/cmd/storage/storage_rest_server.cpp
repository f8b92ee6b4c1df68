#include "cmd/storage/storage_rest_server.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_detail.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/logger/logger.h"
#include "cmd/rest/client.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/storage/fs_aligned.h"
#include "cmd/storage/fs_io.h"
#include "cmd/storage/posix.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/ui_errors.h"

namespace vorex {

namespace {

BodyBudget& processBodyBudget() {
    static BodyBudget* budget = new BodyBudget(storageRESTMaxInFlightBodyBytes);  // lives as long as the process
    return *budget;
}


template <class T>
void writeRecord(http::ResponseWriter& w, const T& v) {
    rest::Encoder e;
    rest::encodeValue(e, v);
    const auto& b = e.Bytes();
    w.Header().Set("Content-Length", std::to_string(b.size()));
    // Once the answer has begun a failure cannot be reported: it ends short and
    // the client's decoder fails.
    ignoreError(w.Write(b).err, "the reply ends short");
    ignoreError(w.Flush(), "the reply ends short");
}

void writeRaw(http::ResponseWriter& w, std::span<const uint8_t> b) {
    w.Header().Set("Content-Length", std::to_string(b.size()));
    ignoreError(w.Write(b).err, "the reply ends short");
    ignoreError(w.Flush(), "the reply ends short");
}

// A decimal number of a query value; its parse error is answered.
bool parseInt(http::ResponseWriter& w, const std::string& text, int64_t& out) {
    auto v = ParseInt(text, 10, 64);
    if (!v.ok()) {
        writeErrorResponse(w, v.err());
        return false;
    }
    out = *v;
    return true;
}

}  // namespace

void writeErrorResponse(http::ResponseWriter& w, const Error& err) {
    w.WriteHeader(http::StatusForbidden);
    ignoreError(w.WriteString(err.Message()).err, "the client is gone");
    ignoreError(w.Flush(), "the client is gone");
}

void writeErrorsResponse(http::ResponseWriter& w, const std::vector<Error>& errs) {
    writeRecord(w, bulkErrorsResponse{errs});
}

storageRESTServer::storageRESTServer(std::shared_ptr<StorageAPI> s, std::string id,
                                     StorageRESTServerOptions opts)
    : storage(std::move(s)),
      instanceID(std::move(id)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : realClock()) {}

bool storageRESTServer::IsAuthorized(http::ResponseWriter& w, http::Request& r) {
    OwnerCredentials cred = opts_.credentials ? opts_.credentials() : OwnerCredentials{};
    if (Error err = storageServerRequestValidate(r, cred, clock_.Now())) {
        writeErrorResponse(w, err);
        return false;
    }
    return true;
}

bool storageRESTServer::IsValid(http::ResponseWriter& w, http::Request& r) {
    if (!IsAuthorized(w, r)) return false;
    // The first value of the key, "" when it is missing.
    const Values& q = r.Query();
    const auto it = q.find(storageRESTInstanceID);
    const std::string_view id = it == q.end() || it->second.empty() ? std::string_view() : it->second.front();
    if (id != instanceID) {
        writeErrorResponse(w, rest::errInstanceIDMismatch);
        return false;
    }
    return true;
}

void storageRESTServer::DiskInfoHandler(http::ResponseWriter& w, http::Request&) {
    auto info = storage->DiskInfo();
    if (!info.ok()) return writeErrorResponse(w, info.err());
    writeRecord(w, *info);
}

void storageRESTServer::MakeVolHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    if (Error err = storage->MakeVol(q.Get(storageRESTVolume))) writeErrorResponse(w, err);
}

void storageRESTServer::StatVolHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    auto info = storage->StatVol(q.Get(storageRESTVolume));
    if (!info.ok()) return writeErrorResponse(w, info.err());
    writeRecord(w, *info);
}

void storageRESTServer::DeleteVolHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    if (Error err = storage->DeleteVol(q.Get(storageRESTVolume))) writeErrorResponse(w, err);
}

void storageRESTServer::ListVolsHandler(http::ResponseWriter& w, http::Request&) {
    auto vols = storage->ListVols();
    if (!vols.ok()) return writeErrorResponse(w, vols.err());
    writeRecord(w, *vols);
}

void storageRESTServer::AppendFileHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    // The body is held whole for the drive: it must declare a length, and a
    // bounded one, before anything is allocated.
    if (r.ContentLength < 0 || r.ContentLength > storageRESTMaxBufferSize) {
        return writeErrorResponse(w, errInvalidArguments);
    }
    // The buffer grows as bytes arrive, each piece taken from the shared
    // budget first: a declared length alone allocates nothing.
    constexpr size_t kPiece = 1 << 20;
    BodyBudget& budget = opts_.bodyBudget ? *opts_.bodyBudget : processBodyBudget();
    std::vector<uint8_t> buf;
    int64_t taken = 0;
    struct giveBack {
        BodyBudget& budget;
        int64_t& taken;
        ~giveBack() { budget.Give(taken); }
    } release{budget, taken};
    while (buf.size() < static_cast<size_t>(r.ContentLength)) {
        const size_t piece = std::min(kPiece, static_cast<size_t>(r.ContentLength) - buf.size());
        if (!budget.Take(static_cast<int64_t>(piece))) return writeErrorResponse(w, errServerBusy);
        taken += static_cast<int64_t>(piece);
        const size_t at = buf.size();
        buf.resize(at + piece);
        auto rr = io::ReadFull(*r.Body, std::span<uint8_t>(buf).subspan(at));
        if (rr.err) return writeErrorResponse(w, rr.err);
    }
    if (Error err = storage->AppendFile(q.Get(storageRESTVolume), q.Get(storageRESTFilePath), buf)) {
        writeErrorResponse(w, err);
    }
}

void storageRESTServer::WriteAllHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    if (r.ContentLength < 0) return writeErrorResponse(w, errInvalidArguments);
    io::LimitedReader body(*r.Body, r.ContentLength);
    if (Error err = storage->WriteAll(q.Get(storageRESTVolume), q.Get(storageRESTFilePath), body)) {
        writeErrorResponse(w, err);
    }
}

void storageRESTServer::CreateFileHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    int64_t length;
    if (!parseInt(w, q.Get(storageRESTLength), length)) return;
    if (length < -1) return writeErrorResponse(w, errInvalidArguments);
    if (Error err =
            storage->CreateFile(q.Get(storageRESTVolume), q.Get(storageRESTFilePath), length, *r.Body)) {
        writeErrorResponse(w, err);
    }
}

void storageRESTServer::StatFileHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    auto info = storage->StatFile(q.Get(storageRESTVolume), q.Get(storageRESTFilePath));
    if (!info.ok()) return writeErrorResponse(w, info.err());
    writeRecord(w, *info);
}

void storageRESTServer::ReadAllHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    auto data = storage->ReadAll(q.Get(storageRESTVolume), q.Get(storageRESTFilePath));
    if (!data.ok()) return writeErrorResponse(w, data.err());
    writeRaw(w, *data);
}

void storageRESTServer::ReadFileHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    int64_t offset, length;
    if (!parseInt(w, q.Get(storageRESTOffset), offset)) return;
    if (!parseInt(w, q.Get(storageRESTLength), length)) return;
    if (offset < 0 || length < 0 || length > storageRESTMaxBufferSize) {
        return writeErrorResponse(w, errInvalidArguments);
    }
    std::optional<BitrotVerifier> verifier;
    std::string algoName = q.Get(storageRESTBitrotAlgo);
    if (!algoName.empty()) {
        auto sum = HexDecode(q.Get(storageRESTBitrotHash));
        if (!sum.ok()) return writeErrorResponse(w, sum.err());
        BitrotAlgorithm algo = BitrotAlgorithmFromString(algoName);
        // An algorithm this node does not know is the peer's mistake, not a
        // condition that must never happen here.
        if (!Available(algo)) return writeErrorResponse(w, errInvalidArguments);
        verifier = BitrotVerifier{algo, std::move(*sum)};
    }
    std::vector<uint8_t> buf(static_cast<size_t>(length));
    // A short read is answered with its error alone: the bytes that were read
    // are not sent, and the client counts none.
    auto res = storage->ReadFile(q.Get(storageRESTVolume), q.Get(storageRESTFilePath), offset, buf,
                                 verifier ? &*verifier : nullptr);
    if (res.err) return writeErrorResponse(w, res.err);
    size_t got = static_cast<size_t>(std::clamp<int64_t>(res.n, 0, length));
    writeRaw(w, std::span<const uint8_t>(buf.data(), got));
}

void storageRESTServer::ReadFileStreamHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    int64_t offset, length;
    if (!parseInt(w, q.Get(storageRESTOffset), offset)) return;
    if (!parseInt(w, q.Get(storageRESTLength), length)) return;
    if (offset < 0 || length < 0) return writeErrorResponse(w, errInvalidArguments);
    auto opened =
        storage->ReadFileStream(q.Get(storageRESTVolume), q.Get(storageRESTFilePath), offset, length);
    if (!opened.ok()) return writeErrorResponse(w, opened.err());
    std::unique_ptr<io::ReadCloser> stream = std::move(*opened);
    auto closeStream = makeScopeGuard([&stream] { ignoreError(stream->Close(), "read-only stream"); });

    // The answer declares the length it will have, which is not `length` for a
    // range that runs past the end of the file: the drive's own count, or, for
    // a stream that does not know it, the count of a range that ends within
    // the first piece. A longer range of unknown length goes chunked. Once
    // declared, a stream that ends early ends the reply short, which the
    // client sees as a failure rather than as the end of the data.
    int64_t known = -1;
    if (const auto* sized = dynamic_cast<const SizedReadCloser*>(stream.get()))
        known = std::clamp<int64_t>(sized->Size(), 0, length);
    // A stream that copies itself out (the local drive's, read on this thread
    // into a buffer of its own) goes straight to the answer.
    if (io::WriterTo* self = known >= 0 ? stream->AsWriterTo() : nullptr) {
        w.Header().Set("Content-Length", std::to_string(known));
        w.WriteHeader(http::StatusOK);
        auto declared = ioutil::LimitedWriter(w, 0, known);
        ignoreError(self->WriteTo(declared).err, "a failed copy ends the reply short");
        ignoreError(w.Flush(), "the reply ends short");
        return;
    }
    io::LimitedReader limited(*stream, known >= 0 ? known : length);
    // Raw file data goes out in pieces of 1 MiB (fewer, larger socket writes),
    // through a reused buffer; a short range needs no more than its length.
    const int64_t want = known >= 0 ? known : length;
    AlignedBufferPool::Buffer pooled;
    std::vector<uint8_t> small;
    std::span<uint8_t> buf;
    if (want >= static_cast<int64_t>(kDirectWriteBufSize)) {
        pooled = directWritePool().Get();
        buf = pooled.span();
    } else {
        small.resize(static_cast<size_t>(std::max<int64_t>(want, 1)));
        buf = small;
    }
    size_t first = 0;
    if (known < 0) {
        auto r = io::ReadFull(limited, buf);
        if (r.err && r.err != io::ErrEOF && r.err != io::ErrUnexpectedEOF) return writeErrorResponse(w, r.err);
        first = r.n;
        if (r.err || static_cast<int64_t>(r.n) == length) known = static_cast<int64_t>(r.n);
    }
    if (known >= 0) w.Header().Set("Content-Length", std::to_string(known));
    w.WriteHeader(http::StatusOK);
    if (first > 0 && w.Write(std::span<const uint8_t>(buf.data(), first)).err) return;
    ignoreError(io::CopyBuffer(w, limited, buf).err, "a failed copy ends the reply short");
    ignoreError(w.Flush(), "the reply ends short");
}

void storageRESTServer::ListDirHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    int64_t count;
    if (!parseInt(w, q.Get(storageRESTCount), count)) return;
    int c = static_cast<int>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
    auto entries =
        storage->ListDir(q.Get(storageRESTVolume), q.Get(storageRESTDirPath), c, q.Get(storageRESTLeafFile));
    if (!entries.ok()) return writeErrorResponse(w, entries.err());
    writeRecord(w, *entries);
}

void storageRESTServer::WalkHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    auto recursive = ParseBool(q.Get(storageRESTRecursive));
    if (!recursive.ok()) return writeErrorResponse(w, recursive.err());
    // The walk's end signal is raised on every way out of the handler.
    auto endWalk = std::make_shared<Signal>();
    auto raiseEndWalk = makeScopeGuard([&endWalk] { endWalk->Close(); });
    // The leaf bytes of each object go to the client, whose caller's metadata
    // reader makes its FileInfo. Here the walk's FileInfo carries them, under
    // a metadata key no reader makes, until the entry is encoded.
    readMetadataFunc keepLeaf = [](std::span<const uint8_t> buf, const std::string& volume,
                                   const std::string& entry) -> Result<FileInfo> {
        FileInfo fi;
        fi.Volume = volume;
        fi.Name = entry;
        fi.Metadata.emplace(std::string(), std::string(buf.begin(), buf.end()));
        return fi;
    };
    auto ch = storage->WalkBatches(q.Get(storageRESTVolume), q.Get(storageRESTDirPath),
                                   q.Get(storageRESTMarkerPath), *recursive, q.Get(storageRESTLeafFile),
                                   keepLeaf, endWalk);
    if (!ch.ok()) return writeErrorResponse(w, ch.err());
    // The header goes out now, so the client knows the walk has begun however
    // long the first entries take.
    w.WriteHeader(http::StatusOK);
    ignoreError(w.Flush(), "a gone client fails the first write");
    // Entries are written a batch at a time as the walk yields them. What is
    // buffered goes out whenever the walk has no batch ready, so a slow walk
    // still streams while a fast one fills whole writes.
    rest::Encoder e;
    for (;;) {
        auto batch = (*ch)->TryRecv();
        if (!batch) {
            if (w.Flush()) break;
            // A client that hangs up ends the walk even while the drive is slow.
            batch = (*ch)->RecvUntil(r.Context());
            if (!batch) break;
        }
        e.Clear();
        for (FileInfo& fi : *batch) {
            walkEntry entry{std::move(fi), {}, false};
            if (auto leaf = entry.Info.Metadata.extract(std::string()); !leaf.empty()) {
                entry.Leaf.assign(leaf.mapped().begin(), leaf.mapped().end());
                entry.HasLeaf = true;
            }
            rest::encodeValue(e, entry);
        }
        if (w.Write(e.Bytes()).err) break;
    }
    ignoreError(w.Flush(), "the reply ends short");
}

void storageRESTServer::DeleteFileHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    if (Error err = storage->DeleteFile(q.Get(storageRESTVolume), q.Get(storageRESTFilePath))) {
        writeErrorResponse(w, err);
    }
}

void storageRESTServer::DeleteFileBulkHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    std::vector<std::string> paths;
    if (auto it = q.find(storageRESTFilePath); it != q.end()) paths = it->second;
    auto res = storage->DeleteFileBulk(q.Get(storageRESTVolume), paths);
    if (res.err) return writeErrorResponse(w, res.err);
    writeErrorsResponse(w, res.errs);
}

void storageRESTServer::RenameFileHandler(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    if (Error err = storage->RenameFile(q.Get(storageRESTSrcVolume), q.Get(storageRESTSrcPath),
                                        q.Get(storageRESTDstVolume), q.Get(storageRESTDstPath))) {
        writeErrorResponse(w, err);
    }
}

void storageRESTServer::VerifyFile(http::ResponseWriter& w, http::Request& r) {
    const Values& q = r.Query();
    int64_t shardSize;
    if (!parseInt(w, q.Get(storageRESTLength), shardSize)) return;
    std::vector<uint8_t> sum;
    if (std::string hash = q.Get(storageRESTBitrotHash); !hash.empty()) {
        auto decoded = HexDecode(hash);
        if (!decoded.ok()) return writeErrorResponse(w, decoded.err());
        sum = std::move(*decoded);
    }
    std::string algoName = q.Get(storageRESTBitrotAlgo);
    if (algoName.empty() || shardSize < 0) return writeErrorResponse(w, errInvalidArguments);
    BitrotAlgorithm algo = BitrotAlgorithmFromString(algoName);
    if (!Available(algo)) return writeErrorResponse(w, errInvalidArguments);

    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(http::StatusOK);
    ignoreError(w.Flush(), "a gone client fails the later writes");
    auto keepAlive = sendWhiteSpaceVerifyFile(w, clock_, opts_.verifyKeepAlive);
    Error err =
        storage->VerifyFile(q.Get(storageRESTVolume), q.Get(storageRESTFilePath), algo, sum, shardSize);
    keepAlive->Done();
    rest::Encoder e;
    rest::encodeValue(e, VerifyFileResp{err});
    ignoreError(w.Write(e.Bytes()).err, "the reply ends short");
    ignoreError(w.Flush(), "the reply ends short");
}

void storageRESTServer::GetInstanceID(http::ResponseWriter& w, http::Request&) {
    writeRaw(w, io::AsBytes(instanceID));
}

// ---- keep-alive writer ------------------------------------------------------------

namespace {

class keepAliveWriter final : public verifyKeepAlive {
public:
    struct State {
        Signal stop;
        Signal finished;
    };
    explicit keepAliveWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~keepAliveWriter() override { Done(); }
    void Done() override {
        s_->stop.Close();
        s_->finished.Wait();
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace

std::unique_ptr<verifyKeepAlive> sendWhiteSpaceVerifyFile(http::ResponseWriter& w, Clock& clock,
                                                          Duration interval) {
    auto st = std::make_shared<keepAliveWriter::State>();
    // The ticker is made before the task starts, so the first tick is due one
    // interval after this call, whenever the task gets to run.
    auto ticker = std::make_shared<Ticker>(clock.NewTicker(interval));
    go([st, ticker, &w] {
        for (;;) {
            RecvCase<Time> tick(ticker->C());
            SelectCase* cases[] = {&tick};
            if (Select(cases, st->stop) == kSelectDone) break;
            if (w.WriteString(" ").err || w.Flush()) break;
        }
        ticker->Stop();
        st->finished.Close();
    });
    return std::make_unique<keepAliveWriter>(st);
}

// ---- registration -------------------------------------------------------------------

namespace {

using Handler = void (storageRESTServer::*)(http::ResponseWriter&, http::Request&);

struct Method {
    std::string_view name;
    Handler handler;
    std::vector<std::string_view> keys;
    std::string_view handlerName;  // the name its trace records carry
};

const std::vector<Method>& methods() {
    static const std::vector<Method> table = {
        {storageRESTMethodDiskInfo,
         &storageRESTServer::DiskInfoHandler,
         {},
         "storageRESTServer.DiskInfoHandler"},
        {storageRESTMethodMakeVol,
         &storageRESTServer::MakeVolHandler,
         {storageRESTVolume},
         "storageRESTServer.MakeVolHandler"},
        {storageRESTMethodStatVol,
         &storageRESTServer::StatVolHandler,
         {storageRESTVolume},
         "storageRESTServer.StatVolHandler"},
        {storageRESTMethodDeleteVol,
         &storageRESTServer::DeleteVolHandler,
         {storageRESTVolume},
         "storageRESTServer.DeleteVolHandler"},
        {storageRESTMethodListVols,
         &storageRESTServer::ListVolsHandler,
         {},
         "storageRESTServer.ListVolsHandler"},
        {storageRESTMethodAppendFile,
         &storageRESTServer::AppendFileHandler,
         {storageRESTVolume, storageRESTFilePath},
         "storageRESTServer.AppendFileHandler"},
        {storageRESTMethodWriteAll,
         &storageRESTServer::WriteAllHandler,
         {storageRESTVolume, storageRESTFilePath},
         "storageRESTServer.WriteAllHandler"},
        {storageRESTMethodCreateFile,
         &storageRESTServer::CreateFileHandler,
         {storageRESTVolume, storageRESTFilePath, storageRESTLength},
         "storageRESTServer.CreateFileHandler"},
        {storageRESTMethodStatFile,
         &storageRESTServer::StatFileHandler,
         {storageRESTVolume, storageRESTFilePath},
         "storageRESTServer.StatFileHandler"},
        {storageRESTMethodReadAll,
         &storageRESTServer::ReadAllHandler,
         {storageRESTVolume, storageRESTFilePath},
         "storageRESTServer.ReadAllHandler"},
        {storageRESTMethodReadFile,
         &storageRESTServer::ReadFileHandler,
         {storageRESTVolume, storageRESTFilePath, storageRESTOffset, storageRESTLength, storageRESTBitrotAlgo,
          storageRESTBitrotHash},
         "storageRESTServer.ReadFileHandler"},
        {storageRESTMethodReadFileStream,
         &storageRESTServer::ReadFileStreamHandler,
         {storageRESTVolume, storageRESTFilePath, storageRESTOffset, storageRESTLength},
         "storageRESTServer.ReadFileStreamHandler"},
        {storageRESTMethodListDir,
         &storageRESTServer::ListDirHandler,
         {storageRESTVolume, storageRESTDirPath, storageRESTCount, storageRESTLeafFile},
         "storageRESTServer.ListDirHandler"},
        {storageRESTMethodWalk,
         &storageRESTServer::WalkHandler,
         {storageRESTVolume, storageRESTDirPath, storageRESTMarkerPath, storageRESTRecursive,
          storageRESTLeafFile},
         "storageRESTServer.WalkHandler"},
        {storageRESTMethodDeleteFile,
         &storageRESTServer::DeleteFileHandler,
         {storageRESTVolume, storageRESTFilePath},
         "storageRESTServer.DeleteFileHandler"},
        {storageRESTMethodDeleteFileBulk,
         &storageRESTServer::DeleteFileBulkHandler,
         {storageRESTVolume, storageRESTFilePath},
         "storageRESTServer.DeleteFileBulkHandler"},
        {storageRESTMethodRenameFile,
         &storageRESTServer::RenameFileHandler,
         {storageRESTSrcVolume, storageRESTSrcPath, storageRESTDstVolume, storageRESTDstPath},
         "storageRESTServer.RenameFileHandler"},
        {storageRESTMethodVerifyFile,
         &storageRESTServer::VerifyFile,
         {storageRESTVolume, storageRESTFilePath, storageRESTBitrotAlgo, storageRESTLength},
         "storageRESTServer.VerifyFile"},
        {storageRESTMethodGetInstanceID,
         &storageRESTServer::GetInstanceID,
         {},
         "storageRESTServer.GetInstanceID"},
    };
    return table;
}

// Every request of a route is checked before its handler runs: the node
// request check, and the instance id on every route but the one that tells it.
http::Handler checkedRoute(const std::shared_ptr<storageRESTServer>& server, const Method& m) {
    if (m.name == storageRESTMethodGetInstanceID) {
        return [server, h = m.handler](http::ResponseWriter& w, http::Request& r) {
            if (server->IsAuthorized(w, r)) ((*server).*h)(w, r);
        };
    }
    return [server, h = m.handler](http::ResponseWriter& w, http::Request& r) {
        if (server->IsValid(w, r)) ((*server).*h)(w, r);
    };
}

// File data and records stay out of trace records; the instance id is traced whole.
http::Handler traceRoute(std::string name, http::Handler h, bool withBodies) {
    return withBodies ? httpTraceAll(std::move(name), std::move(h))
                      : httpTraceHdrs(std::move(name), std::move(h));
}

std::string newInstanceID() {
    auto id = NewUUID();
    if (!id.ok()) {
        logger::CriticalIf(Context::Background(), id.err());
        throw CriticalError(id.err());  // not reached: CriticalIf throws
    }
    return *id;
}

}  // namespace

std::vector<std::shared_ptr<storageRESTServer>> registerStorageRESTHandlers(
    http::Router& router, const std::vector<LocalDrive>& drives, const StorageRESTServerOptions& opts) {
    std::vector<std::shared_ptr<storageRESTServer>> servers;
    for (const LocalDrive& d : drives) {
        auto server = std::make_shared<storageRESTServer>(d.storage, newInstanceID(), opts);
        http::Router& sub = router.NewRoute().PathPrefix(storageRESTDrivePath(d.path)).Subrouter();
        for (const Method& m : methods()) {
            std::vector<std::string> queries;
            for (std::string_view k : m.keys) {
                queries.emplace_back(k);
                queries.emplace_back();  // any value, the empty one included
            }
            sub.NewRoute()
                .Methods({http::MethodPost})
                .Path("/" + std::string(m.name))
                .Queries(queries)
                .Handler(traceRoute(std::string(m.handlerName), checkedRoute(server, m),
                                    m.name == storageRESTMethodGetInstanceID));
        }
        servers.push_back(std::move(server));
    }
    if (opts.notFound) router.NotFoundHandler(httpTraceAll("notFoundHandler", opts.notFound));
    return servers;
}

std::vector<std::shared_ptr<storageRESTServer>> registerStorageRESTHandlers(
    http::Router& router, const std::vector<std::string>& localPaths, const StorageRESTServerOptions& opts) {
    std::vector<LocalDrive> drives;
    for (const std::string& path : localPaths) {
        auto drive = newPosix(path);
        if (!drive.ok()) {
            logger::FatalIf(uiErrBackendNotWritable(drive.err()), "Unable to initialize posix backend");
        }
        drives.push_back({path, std::shared_ptr<StorageAPI>(std::move(*drive))});
    }
    return registerStorageRESTHandlers(router, drives, opts);
}

}  // namespace vorex
