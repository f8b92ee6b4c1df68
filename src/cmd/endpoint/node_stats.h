// Memory, processor and drive statistics of this node's local drives, as the
// admin API and the peer protocol report them.
//
// Thread safety: the functions run in request handlers, concurrently; they
// only read the endpoint list and copy the samplers' values under their locks.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/endpoint/endpoint.h"
#include "pkg/cpu/cpu.h"
#include "pkg/disk/disk.h"
#include "pkg/mem/mem.h"

namespace vorex {

namespace http {
class Request;
}

// JSON: "addr", "error" (left out when empty), "usage", "historicUsage".
struct ServerMemUsageInfo {
    std::string Addr;
    std::string Error;
    std::vector<mem::Usage> Usage;
    std::vector<mem::Usage> HistoricUsage;
};

// JSON: "addr", "error" (left out when empty), "load", "historicLoad".
struct ServerCPULoadInfo {
    std::string Addr;
    std::string Error;
    std::vector<cpu::Load> Load;
    std::vector<cpu::Load> HistoricLoad;
};

// JSON: "addr", "error" (left out when empty), "perf".
struct ServerDrivesPerfInfo {
    std::string Addr;
    std::string Error;
    std::vector<disk::Performance> Perf;
};

void to_json(nlohmann::json& j, const ServerMemUsageInfo& v);
void to_json(nlohmann::ordered_json& j, const ServerMemUsageInfo& v);
void from_json(const nlohmann::json& j, ServerMemUsageInfo& v);
void to_json(nlohmann::json& j, const ServerCPULoadInfo& v);
void to_json(nlohmann::ordered_json& j, const ServerCPULoadInfo& v);
void from_json(const nlohmann::json& j, ServerCPULoadInfo& v);
void to_json(nlohmann::json& j, const ServerDrivesPerfInfo& v);
void to_json(nlohmann::ordered_json& j, const ServerDrivesPerfInfo& v);
void from_json(const nlohmann::json& j, ServerDrivesPerfInfo& v);

// One current sample and one copy of the historic average per distinct host
// of the local endpoints. Addr: GetLocalPeer when distributed, else the
// request's Host.
ServerMemUsageInfo localEndpointsMemUsage(const EndpointList& endpoints, const http::Request& r);
// As above with a fresh cpu::GetLoad (about 200 ms) per distinct host.
ServerCPULoadInfo localEndpointsCPULoad(const EndpointList& endpoints, const http::Request& r);
// The drive speed test in a fresh scratch directory under each local
// endpoint's ".vorex.sys/tmp"; a path that cannot be inspected gives an entry
// with its error and both speeds 0.
ServerDrivesPerfInfo localEndpointsDrivePerf(const EndpointList& endpoints, const http::Request& r);

}  // namespace vorex
