/*
 * Reads, writes or deletes one etcd key per call, with each request running under a timeout
 * context that a scope guard cancels on return and with failures passed through one describing
 * helper.
 */
#include "cmd/config/config_etcd.h"

#include "base/scope_guard.h"
#include "pkg/etcd/client.h"

namespace vorex {

Result<std::vector<uint8_t>> readConfigEtcd(const Context& ctx, etcd::Client& client, std::string_view key) {
    auto [timeoutCtx, cancel] = WithTimeout(ctx, client.RequestTimeout());
    auto release = makeScopeGuard(cancel);
    auto resp = client.Get(timeoutCtx, key);
    // The derived context is passed on, not the caller's, because the deadline that may have
    // expired belongs to it.
    if (!resp.ok()) return etcd::describeFailure(timeoutCtx, resp.err(), client);
    if (resp->Count == 0) return errConfigFileNotFound;
    for (const auto& kv : resp->Kvs) {
        // Keys are compared again so that a value is returned just for an exact match; a response
        // without one counts as not found.
        if (kv.Key == key) return std::vector<uint8_t>(kv.Value.begin(), kv.Value.end());
    }
    return errConfigFileNotFound;
}

Error saveConfigEtcd(const Context& ctx, etcd::Client& client, std::string_view key, std::span<const uint8_t> data) {
    auto [timeoutCtx, cancel] = WithTimeout(ctx, client.RequestTimeout());
    auto release = makeScopeGuard(cancel);
    Error err = client.Put(timeoutCtx, key,
                           std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return err ? etcd::describeFailure(timeoutCtx, err, client) : Error();
}

Error deleteConfigEtcd(const Context& ctx, etcd::Client& client, std::string_view key) {
    auto [timeoutCtx, cancel] = WithTimeout(ctx, client.RequestTimeout());
    auto release = makeScopeGuard(cancel);
    Error err = client.Delete(timeoutCtx, key);
    return err ? etcd::describeFailure(timeoutCtx, err, client) : Error();
}

}  // namespace vorex
