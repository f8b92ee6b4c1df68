/*
 * Samples memory, processor and drive figures for this node's local endpoints and converts the
 * three result types to and from JSON. Each localEndpoints function fills in the address through
 * statsAddr, then adds its samples: memory and processor once per distinct local host, drives once
 * per local endpoint. The to_json overloads for plain and ordered JSON share one template per
 * type, so both write the same fields, and the from_json functions read those fields back.
 */
#include "cmd/endpoint/node_stats.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/random.h"
#include "base/strings.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

// Has to run before any other field is set, since it replaces j with a new object. In ordered JSON
// the order of the assignments is also the order of the output.
template <class J>
void putHeader(J& j, const std::string& addr, const std::string& err) {
    j = J::object();
    j["addr"] = addr;
    if (!err.empty()) j["error"] = err;
}

template <class J, class T>
J list(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty vector come out as [] and not as null.
    J a = J::array();
    for (const T& it : items) a.push_back(J(it));
    return a;
}

template <class J>
void memToJSON(J& j, const ServerMemUsageInfo& v) {
    putHeader(j, v.Addr, v.Error);
    j["usage"] = list<J>(v.Usage);
    j["historicUsage"] = list<J>(v.HistoricUsage);
}

template <class J>
void cpuToJSON(J& j, const ServerCPULoadInfo& v) {
    putHeader(j, v.Addr, v.Error);
    j["load"] = list<J>(v.Load);
    j["historicLoad"] = list<J>(v.HistoricLoad);
}

template <class J>
void perfToJSON(J& j, const ServerDrivesPerfInfo& v) {
    putHeader(j, v.Addr, v.Error);
    j["perf"] = list<J>(v.Perf);
}

template <class T>
std::vector<T> listFrom(const nlohmann::json& j, const char* key) {
    std::vector<T> out;
    auto it = j.find(key);
    // A missing key and an explicit null both read as an empty list. An element of the wrong type
    // makes get throw, and the exception passes to the caller of from_json.
    if (it == j.end() || it->is_null()) return out;
    for (const auto& e : *it) out.push_back(e.get<T>());
    return out;
}

void headerFrom(const nlohmann::json& j, std::string& addr, std::string& err) {
    // The default applies only when the key is absent, as "error" is when it was empty on writing.
    // A null or other non-string value throws, unlike in listFrom.
    addr = j.value("addr", std::string());
    err = j.value("error", std::string());
}

std::string statsAddr(const EndpointList& endpoints, const http::Request& r) {
    return isDistributedErasure.load() ? GetLocalPeer(endpoints) : r.Host;
}

// The distinct hosts of the local endpoints; all paths share the empty host.
set::StringSet localHosts(const EndpointList& endpoints) {
    set::StringSet hosts;
    for (const Endpoint& ep : endpoints) {
        if (ep.IsLocal) hosts.Add(ep.URL.Host);
    }
    return hosts;
}

}  // namespace

void to_json(nlohmann::json& j, const ServerMemUsageInfo& v) {
    memToJSON(j, v);
}
void to_json(nlohmann::ordered_json& j, const ServerMemUsageInfo& v) {
    memToJSON(j, v);
}
void from_json(const nlohmann::json& j, ServerMemUsageInfo& v) {
    headerFrom(j, v.Addr, v.Error);
    v.Usage = listFrom<mem::Usage>(j, "usage");
    v.HistoricUsage = listFrom<mem::Usage>(j, "historicUsage");
}
void to_json(nlohmann::json& j, const ServerCPULoadInfo& v) {
    cpuToJSON(j, v);
}
void to_json(nlohmann::ordered_json& j, const ServerCPULoadInfo& v) {
    cpuToJSON(j, v);
}
void from_json(const nlohmann::json& j, ServerCPULoadInfo& v) {
    headerFrom(j, v.Addr, v.Error);
    v.Load = listFrom<cpu::Load>(j, "load");
    v.HistoricLoad = listFrom<cpu::Load>(j, "historicLoad");
}
void to_json(nlohmann::json& j, const ServerDrivesPerfInfo& v) {
    perfToJSON(j, v);
}
void to_json(nlohmann::ordered_json& j, const ServerDrivesPerfInfo& v) {
    perfToJSON(j, v);
}
void from_json(const nlohmann::json& j, ServerDrivesPerfInfo& v) {
    headerFrom(j, v.Addr, v.Error);
    v.Perf = listFrom<disk::Performance>(j, "perf");
}

ServerMemUsageInfo localEndpointsMemUsage(const EndpointList& endpoints, const http::Request& r) {
    ServerMemUsageInfo info;
    info.Addr = statsAddr(endpoints, r);
    // The host count is taken once, before the loop. Four local drives under one host give one
    // sample, two distinct hosts give two, and no local endpoint leaves both lists empty. Usage
    // and HistoricUsage grow together, so equal indexes belong to the same round.
    for (size_t i = 0, n = localHosts(endpoints).Size(); i < n; ++i) {
        info.Usage.push_back(mem::GetUsage());
        info.HistoricUsage.push_back(mem::historicUsage().Get());
    }
    return info;
}

ServerCPULoadInfo localEndpointsCPULoad(const EndpointList& endpoints, const http::Request& r) {
    ServerCPULoadInfo info;
    info.Addr = statsAddr(endpoints, r);
    // The rounds run one after another, so the time GetLoad takes adds up: at about 200 ms each,
    // two distinct hosts hold the request for about 400 ms.
    for (size_t i = 0, n = localHosts(endpoints).Size(); i < n; ++i) {
        info.Load.push_back(cpu::GetLoad());
        info.HistoricLoad.push_back(cpu::historicLoad().Get());
    }
    return info;
}

ServerDrivesPerfInfo localEndpointsDrivePerf(const EndpointList& endpoints, const http::Request& r) {
    ServerDrivesPerfInfo info;
    info.Addr = statsAddr(endpoints, r);
    for (const Endpoint& ep : endpoints) {
        if (!ep.IsLocal) continue;
        const std::string& path = ep.URL.Path;
        struct stat st {};
        // Checked before the speed test so that a path that cannot be inspected gets an entry with
        // its error and the remaining drives are still measured.
        if (::stat(path.c_str(), &st) != 0) {
            disk::Performance p;
            p.Path = path;
            p.Error = SysError("stat", path, errno).Message();
            info.Perf.push_back(std::move(p));
            continue;
        }
        // A new UUID for each test keeps concurrent requests on the same drive out of each other's
        // scratch directory.
        disk::Performance p = disk::GetPerformance(pathJoin({path, systemTmpVolume, mustGetUUID()}));
        // Reports the endpoint's own path in place of the scratch directory that was measured.
        p.Path = path;
        info.Perf.push_back(std::move(p));
    }
    return info;
}

}  // namespace vorex
