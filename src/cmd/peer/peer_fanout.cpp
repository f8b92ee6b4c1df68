/*
 * Sends one call to each present peer in parallel and collects the outcome by peer index, so that
 * slot i of a result belongs to client i and a null client leaves its slot at the default. Admin
 * calls and info queries block until the peers have answered or used up their tries. Bucket
 * changes run in the background instead: the caller gets a signal, and a peer that failed is
 * marked in a resync queue, which later sends it the policy stored at that time. Profiles are
 * fetched one peer after another and streamed into a ZIP archive.
 */
#include "cmd/peer/peer_fanout.h"

#include <archive.h>
#include <archive_entry.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/task.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/resync_queue.h"
#include "cmd/util/profiler.h"

namespace vorex {

namespace {

Context peerAddressContext(const Context& ctx, const std::string& addr) {
    return logger::SetReqInfo(ctx, logger::NewReqInfo({}, {{"peerAddress", addr}}));
}

// Starts from the background context, so nothing of a request's context reaches these log entries.
Context remotePeerContext(const std::string& addr) {
    return logger::SetReqInfo(Context::Background(), logger::NewReqInfo({}, {{"remotePeer", addr}}));
}

}  // namespace

// Each task writes only the slot of its own index, so errs needs no lock as long as no index is
// used twice and the vector is not resized while tasks run. The task holds `this`, so the group
// must stay alive until Wait has returned.
void NotificationGroup::Go(const Context& ctx, std::function<Error()> fn, size_t index, const net::Host& host) {
    wg.Go([this, ctx, fn = std::move(fn), index, host] {
        errs[index] = NotificationPeerErr{host, {}};
        for (int i = 0; i < peerFanOutTries; ++i) {
            Error err = fn();
            // Overwritten on each try, so a success after a failure clears the earlier error, and
            // after the last try the latest error remains.
            errs[index].Err = err;
            if (!err) return;
            // The last failure is logged without another pause. With three tries, for example, the
            // task sleeps after i = 0 and i = 1, and logs at i = 2.
            if (i == peerFanOutTries - 1) {
                logger::LogIf(peerAddressContext(ctx, host.String()), err);
                return;
            }
            clock_.Sleep(peerFanOutRetryPause);
        }
    });
}

std::vector<NotificationPeerErr> NotificationGroup::Wait() {
    wg.Wait();
    // Moves the slots out, so a group serves for one round of calls.
    return std::move(errs);
}

namespace {

const Error errNoObjectLayer = Error::New("object layer not initialized");

// Tells "no policy" from "could not find out". A missing policy or bucket gives a successful null,
// which makes the resend remove the policy at the peer; an absent object layer or another failure
// stays an error, so that no peer drops a policy because of it.
Result<std::shared_ptr<const policy::Policy>> activeStoredPolicy(const std::string& bucket) {
    auto obj = newObjectLayerFn();
    if (!obj) return errNoObjectLayer;
    auto p = obj->GetBucketPolicy(Context::Background(), bucket);
    if (p.ok()) return p;
    if (p.err().As<BucketPolicyNotFound>() || p.err().As<BucketNotFound>()) {
        return std::shared_ptr<const policy::Policy>{};
    }
    return p.err();
}

// A peer that failed a policy call is sent the bucket's policy as stored
// when the resend goes out.
ResyncQueue::SendFn storedPolicySender(std::vector<std::shared_ptr<peerRESTClient>> clients,
                                       peerFanOut::StoredBucketPolicyFn stored) {
    // `i` indexes the same client list that background walks. The client is used without a null
    // check, which holds because background marks only the indexes of present peers.
    return [clients = std::move(clients), stored = std::move(stored)](size_t i, const std::string& bucket) -> Error {
        auto p = stored(bucket);
        if (!p.ok()) return p.err();
        // A null policy is sent as a removal, so the peer ends with what the store holds and not
        // with a replay of the call that failed.
        return *p ? clients[i]->SetBucketPolicy(bucket, **p) : clients[i]->RemoveBucketPolicy(bucket);
    };
}

}  // namespace

// The resync queue is built from peerClients and clock_, not from the moved-from parameter, so
// both members must be declared before resync_ in the class. A null clock selects the real one,
// and an empty storedPolicy selects activeStoredPolicy.
peerFanOut::peerFanOut(std::vector<std::shared_ptr<peerRESTClient>> clients, Clock* clock,
                       StoredBucketPolicyFn storedPolicy)
    : peerClients(std::move(clients)),
      clock_(clock ? *clock : realClock()),
      resync_(std::make_shared<ResyncQueue>(
          peerClients.size(), clock_,
          storedPolicySender(peerClients, storedPolicy ? std::move(storedPolicy)
                                                       : StoredBucketPolicyFn(activeStoredPolicy)))) {}

peerFanOut::~peerFanOut() = default;

std::vector<NotificationPeerErr> peerFanOut::group(const std::function<Error(peerRESTClient&)>& call) {
    NotificationGroup ng(peerClients.size(), clock_);
    for (size_t i = 0; i < peerClients.size(); ++i) {
        const auto& client = peerClients[i];
        if (!client) continue;
        // `call` can be captured by reference, and so can the arguments of the methods below,
        // because Wait holds this frame until the tasks are done. The context only serves the log
        // tags in Go.
        ng.Go(Context::Background(), [client, &call] { return call(*client); }, i, *client->host);
    }
    return ng.Wait();
}

std::vector<NotificationPeerErr> peerFanOut::ReloadFormat(bool dryRun) {
    return group([dryRun](peerRESTClient& c) { return c.ReloadFormat(dryRun); });
}

std::vector<NotificationPeerErr> peerFanOut::DeletePolicy(const std::string& policyName) {
    return group([&](peerRESTClient& c) { return c.DeletePolicy(policyName); });
}

std::vector<NotificationPeerErr> peerFanOut::LoadPolicy(const std::string& policyName) {
    return group([&](peerRESTClient& c) { return c.LoadPolicy(policyName); });
}

std::vector<NotificationPeerErr> peerFanOut::DeleteUser(const std::string& accessKey) {
    return group([&](peerRESTClient& c) { return c.DeleteUser(accessKey); });
}

std::vector<NotificationPeerErr> peerFanOut::LoadUser(const std::string& accessKey, bool temp) {
    return group([&](peerRESTClient& c) { return c.LoadUser(accessKey, temp); });
}

std::vector<NotificationPeerErr> peerFanOut::LoadUsers() {
    return group([](peerRESTClient& c) { return c.LoadUsers(); });
}

std::vector<NotificationPeerErr> peerFanOut::StartProfiling(const std::string& profiler) {
    return group([&](peerRESTClient& c) { return c.StartProfiling(profiler); });
}

std::vector<NotificationPeerErr> peerFanOut::SignalService(const std::string& sig) {
    return group([&](peerRESTClient& c) { return c.SignalService(sig); });
}

// Has its own retry loop, since group carries back only errors, while here each peer returns a
// record.
std::vector<::vorex::ServerInfo> peerFanOut::ServerInfo(const Context& ctx) {
    std::vector<::vorex::ServerInfo> out(peerClients.size());
    WaitGroup wg;
    for (size_t i = 0; i < peerClients.size(); ++i) {
        const auto& client = peerClients[i];
        if (!client) continue;
        wg.Go([this, &out, i, client, &ctx] {
            const std::string addr = client->String();
            for (int t = 0; t < peerFanOutTries; ++t) {
                auto res = client->ServerInfo();
                // Moved out before the error is checked, so a failed try also reports whatever
                // info came with it.
                auto data = std::make_shared<ServerInfoData>(std::move(res.info));
                if (!res.err) {
                    out[i] = {"", addr, std::move(data)};
                    return;
                }
                // Stored on each failed try. A later success replaces the whole record, with an
                // empty error text; otherwise the last failure stands.
                out[i] = {res.err.Message(), addr, std::move(data)};
                if (t == peerFanOutTries - 1) {
                    logger::LogIf(peerAddressContext(ctx, addr), res.err);
                    return;
                }
                clock_.Sleep(peerFanOutRetryPause);
            }
        });
    }
    wg.Wait();
    return out;
}

// A peer that is absent or fails every try leaves a null pointer in its slot, so callers must
// check each element before use.
std::vector<std::shared_ptr<PeerLocks>> peerFanOut::GetLocks(const Context& ctx) {
    std::vector<std::shared_ptr<PeerLocks>> out(peerClients.size());
    WaitGroup wg;
    for (size_t i = 0; i < peerClients.size(); ++i) {
        const auto& client = peerClients[i];
        if (!client) continue;
        wg.Go([this, &out, i, client, &ctx] {
            const std::string addr = client->String();
            for (int t = 0; t < peerFanOutTries; ++t) {
                auto res = client->GetLocks();
                if (res.ok()) {
                    out[i] = std::make_shared<PeerLocks>(PeerLocks{addr, std::move(*res)});
                    return;
                }
                if (t == peerFanOutTries - 1) {
                    // Keyed by the peer's address, so the once-only logging is counted for each
                    // peer separately.
                    logger::LogOnceIf(peerAddressContext(ctx, addr), res.err(), logger::OnceID(addr));
                    return;
                }
                clock_.Sleep(peerFanOutRetryPause);
            }
        });
    }
    wg.Wait();
    return out;
}

namespace {

// One try per present peer, all awaited; a failure fills Addr and Error.
template <class Rec, class Call>
std::vector<Rec> peerPerfFanOut(const std::vector<std::shared_ptr<peerRESTClient>>& clients, Call call) {
    std::vector<Rec> out(clients.size());
    WaitGroup wg;
    for (size_t i = 0; i < clients.size(); ++i) {
        const auto& client = clients[i];
        if (!client) continue;
        wg.Go([&out, i, client, &call] {
            auto res = call(*client);
            if (res.err) {
                const std::string addr = client->String();
                logger::LogIf(remotePeerContext(addr), res.err);
                // Written into the info that came back with the error, so its other fields are
                // kept.
                res.info.Addr = addr;
                res.info.Error = res.err.Message();
            }
            out[i] = std::move(res.info);
        });
    }
    wg.Wait();
    return out;
}

}  // namespace

std::vector<ServerDrivesPerfInfo> peerFanOut::DrivePerfInfo() {
    return peerPerfFanOut<ServerDrivesPerfInfo>(peerClients, [](peerRESTClient& c) { return c.DrivePerfInfo(); });
}

std::vector<ServerMemUsageInfo> peerFanOut::MemUsageInfo() {
    return peerPerfFanOut<ServerMemUsageInfo>(peerClients, [](peerRESTClient& c) { return c.MemUsageInfo(); });
}

std::vector<ServerCPULoadInfo> peerFanOut::CPULoadInfo() {
    return peerPerfFanOut<ServerCPULoadInfo>(peerClients, [](peerRESTClient& c) { return c.CPULoadInfo(); });
}

// Asks the peers one after another, with one try each. A failed peer is logged and leaves a
// default state in its slot, so the indexes still match peerClients.
std::vector<BgHealState> peerFanOut::BackgroundHealStatus() {
    std::vector<BgHealState> out(peerClients.size());
    for (size_t i = 0; i < peerClients.size(); ++i) {
        if (!peerClients[i]) continue;
        auto st = peerClients[i]->BackgroundHealStatus();
        if (!st.ok()) {
            logger::LogIf(Context::Background(), st.err());
            continue;
        }
        out[i] = *st;
    }
    return out;
}

// Returns at once; the signal closes when the calls to the peers have ended, whether they
// succeeded or not. A non-empty resyncBucket turns on the deferral and marking of failed peers.
std::shared_ptr<Signal> peerFanOut::background(const Context& ctx, std::function<Error(peerRESTClient&)> call,
                                               const std::string& resyncBucket) {
    auto done = std::make_shared<Signal>();
    // Everything is captured by value or shared pointer, because the task can outlive this call
    // and the peerFanOut itself. The inner tasks may take references to these captures, since
    // wg.Wait keeps the outer task alive until they finish.
    go([clients = peerClients, resync = resync_, ctx, call = std::move(call), resyncBucket, done] {
        WaitGroup wg;
        for (size_t i = 0; i < clients.size(); i++) {
            const auto& client = clients[i];
            if (!client) continue;
            wg.Go([&resync, i, client, &ctx, &call, &resyncBucket] {
                // A true answer leaves the direct call out, and the peer is left to the queue,
                // whose sender reads the stored policy when it runs.
                if (!resyncBucket.empty() && resync->DeferIfBusy(i, resyncBucket)) return;
                if (Error err = call(*client)) {
                    logger::GetReqInfo(ctx)->AppendTags("remotePeer", client->host->Name);
                    logger::LogIf(ctx, err);
                    // Records only the peer and the bucket; the failed call itself is not kept.
                    if (!resyncBucket.empty()) resync->Mark(i, resyncBucket);
                }
            });
        }
        wg.Wait();
        done->Close();
    });
    return done;
}

// A failed delete is followed up with a policy resend, not a second DeleteBucket. With the default
// activeStoredPolicy, a bucket that is gone reads as a null policy, so the peer is sent
// RemoveBucketPolicy.
std::shared_ptr<Signal> peerFanOut::DeleteBucket(const Context& ctx, const std::string& bucket) {
    return background(ctx, [bucket](peerRESTClient& c) { return c.DeleteBucket(bucket); }, bucket);
}

// `p` must not be null, as it is dereferenced for each peer. The closure shares ownership, so the
// policy lives until the background calls are done.
std::shared_ptr<Signal> peerFanOut::SetBucketPolicy(const Context& ctx, const std::string& bucket,
                                                    std::shared_ptr<const policy::Policy> p) {
    return background(
        ctx, [bucket, p = std::move(p)](peerRESTClient& c) { return c.SetBucketPolicy(bucket, *p); }, bucket);
}

std::shared_ptr<Signal> peerFanOut::RemoveBucketPolicy(const Context& ctx, const std::string& bucket) {
    return background(ctx, [bucket](peerRESTClient& c) { return c.RemoveBucketPolicy(bucket); }, bucket);
}

namespace {

// A ZIP archive of stored entries written to an io::Writer.
class peerZipWriter {
public:
    explicit peerZipWriter(io::Writer& out) : out_(out), a_(archive_write_new()) {
        archive_write_set_format_zip(a_);
        archive_write_zip_set_compression_store(a_);
        // Hand every block to the writer as it is made.
        archive_write_set_bytes_per_block(a_, 0);
        // libarchive keeps `this` for the callback, so the writer must stay at one address; hence
        // no copies, and construction in place by the caller. The null callbacks mean there is
        // nothing to open or close: `out` stays the caller's.
        archive_write_open(a_, this, nullptr, &peerZipWriter::writeCallback, nullptr);
    }
    ~peerZipWriter() {
        // Closing writes the ZIP's central directory through writeCallback, so `out_` must still
        // be alive here.
        archive_write_close(a_);
        archive_write_free(a_);
    }
    peerZipWriter(const peerZipWriter&) = delete;
    peerZipWriter& operator=(const peerZipWriter&) = delete;

    Error Add(const std::string& name, const std::vector<uint8_t>& data) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The size has to be set before the header is written, since libarchive takes the entry's
        // length from it.
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        archive_entry_set_mtime(e, UTCNow().Unix(), 0);
        Error err;
        if (archive_write_header(a_, e) != ARCHIVE_OK) {
            err = Error::New(std::string("zip entry: ") + archive_error_string(a_));
        } else if (!data.empty() &&
                   archive_write_data(a_, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
            // Prefers the writer's own error, saved by writeCallback, to libarchive's text about
            // the failed write.
            err = writeErr_ ? writeErr_ : Error::New(std::string("zip data: ") + archive_error_string(a_));
        }
        archive_entry_free(e);
        return err;
    }

private:
    static la_ssize_t writeCallback(archive*, void* self, const void* buf, size_t n) {
        auto* w = static_cast<peerZipWriter*>(self);
        auto res = w->out_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), n));
        if (res.err) {
            // An Error cannot pass through the C callback, so it is kept here for Add, and -1
            // tells libarchive that the write failed.
            w->writeErr_ = res.err;
            return -1;
        }
        return static_cast<la_ssize_t>(res.n);
    }

    io::Writer& out_;
    archive* a_;
    Error writeErr_;
};

}  // namespace

// The result tells whether an archive was begun: false means that neither a peer nor this server
// had a profile to add. Failures are logged and skipped, so one unreachable peer does not cost the
// others their entries. The archive is completed when `zip` is destroyed on return.
bool peerFanOut::DownloadProfilingData(const Context& ctx, io::Writer& out, const std::string& localPeer) {
    // Opened with the first entry: without any, nothing reaches `out`.
    std::optional<peerZipWriter> zip;
    auto add = [&](const std::string& addr, const std::vector<uint8_t>& data) {
        if (!zip) zip.emplace(out);
        // The address keeps the names apart: "node2:9000" becomes "profiling-node2:9000.pprof".
        logger::LogIf(peerAddressContext(ctx, addr), zip->Add("profiling-" + addr + ".pprof", data));
    };
    for (const auto& client : peerClients) {
        if (!client) continue;
        const std::string addr = client->String();
        auto data = client->DownloadProfileData();
        if (!data.ok()) {
            logger::LogIf(peerAddressContext(ctx, addr), data.err());
            continue;
        }
        add(addr, *data);
    }

    auto thisAddr = net::ParseHost(localPeer);
    if (!thisAddr.ok()) {
        logger::LogIf(ctx, thisAddr.err());
        // Peers' entries may already be in the archive, so a bad local address ends the work but
        // still reports them.
        return zip.has_value();
    }
    // The lambda limits the profiler lock to fetching the data; it is released before the entry is
    // written to a possibly slow `out`.
    Result<std::vector<uint8_t>> data = [] {
        std::lock_guard<std::mutex> l(activeProfilerLock());
        return getProfileData();
    }();
    if (!data.ok()) {
        logger::LogIf(peerAddressContext(ctx, thisAddr->String()), data.err());
        return zip.has_value();
    }
    add(thisAddr->String(), *data);
    // True even if no peer had data, because add has opened the archive by now.
    return true;
}

}  // namespace vorex
