// Node statistics of the local drives: one entry per distinct local host,
// the address rule, the drive speed test and the JSON records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/endpoint/node_stats.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;

// Drives d1 and d2 sit on host a and d3 on b. IsLocal is set by hand because a new URL endpoint
// starts as not local, so no name lookup is needed here.
EndpointList localAndRemote() {
    EndpointList l;
    for (const char* u : {"http://a:9000/d1", "http://a:9000/d2", "http://b:9000/d3"}) {
        Endpoint e = *NewEndpoint(u);
        e.IsLocal = e.HostName == "a";
        l.push_back(e);
    }
    return l;
}

TEST(NodeStats, MemoryPerLocalHost) {
    http::Request r;
    r.Host = "server.example:9000";
    ServerMemUsageInfo m = localEndpointsMemUsage(localAndRemote(), r);
    EXPECT_EQ(m.Addr, "server.example:9000");
    // Two local drives share host a, so they give one entry; host b is not local and adds none.
    ASSERT_EQ(m.Usage.size(), 1u);
    EXPECT_GT(m.Usage[0].Mem, 0u);
    EXPECT_EQ(m.HistoricUsage.size(), 1u);

    // The flag is global, so it goes back to false right after the call. While it is set, Addr
    // comes from the local endpoint instead of the request's Host.
    isDistributedErasure = true;
    ServerMemUsageInfo d = localEndpointsMemUsage(localAndRemote(), r);
    isDistributedErasure = false;
    EXPECT_EQ(d.Addr, "a:9000");

    // Path endpoints carry no host name, so both drives count as one local host.
    EndpointList paths = *NewEndpointList({"/d1", "/d2"});
    EXPECT_EQ(localEndpointsMemUsage(paths, r).Usage.size(), 1u);
}

TEST(NodeStats, CPUPerLocalHost) {
    http::Request r;
    r.Host = "h:1";
    ServerCPULoadInfo c = localEndpointsCPULoad(localAndRemote(), r);
    EXPECT_EQ(c.Addr, "h:1");
    EXPECT_EQ(c.Load.size(), 1u);
    EXPECT_EQ(c.HistoricLoad.size(), 1u);
}

TEST(NodeStats, DrivePerfPerLocalEndpoint) {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "perf-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const std::string missing = dir + "/missing";
    EndpointList l = *NewEndpointList({dir, missing});
    http::Request r;
    ServerDrivesPerfInfo p = localEndpointsDrivePerf(l, r);
    // Results are per drive and in list order. A drive that can't be tested keeps its entry, with
    // Error filled and a speed of 0.
    ASSERT_EQ(p.Perf.size(), 2u);
    EXPECT_EQ(p.Perf[0].Path, dir);
    EXPECT_TRUE(p.Perf[0].Error.empty()) << p.Perf[0].Error;
    EXPECT_GT(p.Perf[0].WriteSpeed, 0);
    EXPECT_EQ(p.Perf[1].Path, missing);
    EXPECT_FALSE(p.Perf[1].Error.empty());
    EXPECT_EQ(p.Perf[1].WriteSpeed, 0);
    // The scratch directory is gone; the meta folder it lived in may stay.
    EXPECT_TRUE(fs::is_empty(dir + "/.vorex.sys/tmp"));
    fs::remove_all(dir);
}

TEST(NodeStats, JSONRecords) {
    // An empty error leaves the key out, while "down" below is written. ordered_json keeps
    // insertion order, which makes the exact text comparable.
    ServerMemUsageInfo m{"a:9000", "", {mem::Usage{5, ""}}, {mem::Usage{4, ""}}};
    EXPECT_EQ(nlohmann::ordered_json(m).dump(),
              R"({"addr":"a:9000","usage":[{"mem":5}],"historicUsage":[{"mem":4}]})");
    ServerCPULoadInfo c{"a:9000", "down", {}, {}};
    EXPECT_EQ(nlohmann::ordered_json(c).dump(),
              R"({"addr":"a:9000","error":"down","load":[],"historicLoad":[]})");
    ServerDrivesPerfInfo d{"a:9000", "", {}};
    EXPECT_EQ(nlohmann::ordered_json(d).dump(), R"({"addr":"a:9000","perf":[]})");
    // Plain json sorts its keys, so reading back must work by key name and not by position.
    ServerMemUsageInfo back = nlohmann::json::parse(nlohmann::json(m).dump()).get<ServerMemUsageInfo>();
    EXPECT_EQ(back.Addr, "a:9000");
    EXPECT_EQ(back.Usage, m.Usage);
    EXPECT_EQ(back.HistoricUsage, m.HistoricUsage);
}

}  // namespace
}  // namespace vorex
