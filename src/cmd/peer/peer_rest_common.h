// The peer REST protocol: what its server and its client share. The route
// prefix, the operation names and query keys, and the records that travel in
// request and answer bodies, in the node-to-node record encoding
// (cmd/rest/codec.h).
//
// Records of other areas that the protocol carries take part here: a bucket
// policy and an event travel as their JSON text inside the record (their own
// readers check them on arrival), a rules map as event name to pattern to
// target list, a trace record field by field with its header maps.
//
// Thread safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/endpoint/node_stats.h"
#include "cmd/nslock/lock_server.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/rest/codec.h"
#include "cmd/util/http_stats.h"
#include "pkg/event/event.h"
#include "pkg/event/rules.h"
#include "pkg/event/target_id.h"
#include "pkg/net/host.h"
#include "pkg/policy/policy.h"
#include "pkg/trace/trace.h"

namespace vorex {

// The server joins this prefix, a slash and an operation name, so getlocks is served at
// /vorex/peer/v2/getlocks. Client and server have to agree on it.
inline constexpr std::string_view peerRESTPrefix = "/vorex/peer/v2";

// Operation names, each the last path segment of a POST route. The text is part of the protocol:
// changing one breaks calls between nodes that run different builds.
inline constexpr std::string_view peerRESTMethodGetLocks = "getlocks";
inline constexpr std::string_view peerRESTMethodServerInfo = "serverinfo";
inline constexpr std::string_view peerRESTMethodCPULoadInfo = "cpuloadinfo";
inline constexpr std::string_view peerRESTMethodMemUsageInfo = "memusageinfo";
inline constexpr std::string_view peerRESTMethodDrivePerfInfo = "driveperfinfo";
// The handler removes the bucket's notification and policy entries on the receiving node; it does
// not call the object layer.
inline constexpr std::string_view peerRESTMethodDeleteBucket = "deletebucket";
inline constexpr std::string_view peerRESTMethodSignalService = "signalservice";
inline constexpr std::string_view peerRESTMethodBucketPolicyRemove = "removebucketpolicy";
inline constexpr std::string_view peerRESTMethodBucketPolicySet = "setbucketpolicy";
inline constexpr std::string_view peerRESTMethodDeletePolicy = "deletepolicy";
inline constexpr std::string_view peerRESTMethodLoadPolicy = "loadpolicy";
inline constexpr std::string_view peerRESTMethodDeleteUser = "deleteuser";
inline constexpr std::string_view peerRESTMethodLoadUser = "loaduser";
inline constexpr std::string_view peerRESTMethodLoadUsers = "loadusers";
inline constexpr std::string_view peerRESTMethodStartProfiling = "startprofiling";
inline constexpr std::string_view peerRESTMethodDownloadProfilingData = "downloadprofilingdata";
inline constexpr std::string_view peerRESTMethodTargetExists = "targetexists";
inline constexpr std::string_view peerRESTMethodSendEvent = "sendevent";
inline constexpr std::string_view peerRESTMethodBucketNotificationPut = "putbucketnotification";
// Works in the opposite direction to sendevent: the receiver builds a client for the address given
// in the body and registers it as a target, so that events flow back to that node.
inline constexpr std::string_view peerRESTMethodBucketNotificationListen = "listenbucketnotification";
inline constexpr std::string_view peerRESTMethodReloadFormat = "reloadformat";
// The only operation whose answer is an open-ended run of records; the others send one record or
// an empty success.
inline constexpr std::string_view peerRESTMethodTrace = "trace";
inline constexpr std::string_view peerRESTMethodBackgroundHealStatus = "backgroundhealstatus";

// Query keys. The server also makes each of them part of its route's query pattern, apart from the
// last one, which is looked up directly in the query.
inline constexpr std::string_view peerRESTBucket = "bucket";
inline constexpr std::string_view peerRESTUser = "user";
// Goes together with the user key in a loaduser call. The value is parsed as a boolean, and one
// that does not parse is an error.
inline constexpr std::string_view peerRESTUserTemp = "user-temp";
inline constexpr std::string_view peerRESTPolicy = "policy";
// Its value is either serviceStop or serviceRestart, compared exactly.
inline constexpr std::string_view peerRESTSignal = "signal";
inline constexpr std::string_view peerRESTProfiler = "profiler";
inline constexpr std::string_view peerRESTDryRun = "dry-run";
// May be absent. Only the exact text "true" lets a trace include requests whose path begins with
// /vorex.
inline constexpr std::string_view peerRESTTraceAll = "all";

// The largest request body a peer operation reads (a bucket policy, a rules
// map, an event): refused before anything is allocated for it.
inline constexpr int64_t peerRESTMaxBodySize = 4 << 20;
// The largest answer record a client gathers (a lock table or a profile may
// be large; a peer cannot make this node buffer without bound).
inline constexpr size_t peerRESTMaxReplySize = 64u << 20;

// The largest trace record a stream reader gathers: two recorded bodies of at
// most 1 MiB each, with their headers.
inline constexpr size_t traceMaxRecordSize = 8u << 20;

// Answered while something the operation needs is not set yet: the object layer, the identity
// store, the bucket policy store or the server start time. The state can pass, so a caller may try
// again.
inline const Error errPeerServerNotInitialized = Error::New("Server not initialized, please try again");
inline const Error errUnsupportedSignal =
    Error::New("unsupported signal: only restart and stop signals are supported");

// One node's server information.
struct ServerProperties {
    // Time since the server started; stays zero while the start time is not set. getPeerUptimes
    // compares these values between nodes.
    Duration Uptime{0};
    std::string Version;
    std::string CommitID;
    std::string DeploymentID;
    std::string Region;
    // The notification service's ARN list, left empty on a node that has no such service yet.
    std::vector<std::string> SQSARN;
};

// What one node reports about itself, filled by localServerInfo. A member added here must also be
// added to the RecordFields list for this type further down, or it will not be part of the record.
struct ServerInfoData {
    // The qualifier is needed because the member takes the same name as its type.
    vorex::StorageInfo StorageInfo;
    ServerConnStats ConnStats;
    ServerHTTPStats HTTPStats;
    ServerProperties Properties;
};

// The per-peer result of the server-information fan-out.
struct ServerInfo {
    // Empty means the peer answered. Inside this struct the member hides the type of the same
    // name, so that type would have to be written vorex::Error here.
    std::string Error;
    std::string Addr;
    // May be null, so readers test it before following it. getPeerUptimes uses an entry only when
    // Error is empty and this pointer is set.
    std::shared_ptr<ServerInfoData> Data;
};

using GetLocksResp = lockMapType;

// Pairs a lock table with the address of a node. It has no field list in this header: the getlocks
// answer is the bare GetLocksResp, without an address.
struct PeerLocks {
    std::string Addr;
    GetLocksResp Locks;
};

// Body of a sendevent request. The bucket is not in it, since it travels as a query key. TargetID
// names the target on the receiving node that is to get the event.
struct sendEventRequest {
    event::Event Event;
    event::TargetID TargetID;
};

// The server sends this record only with Success set to true; a failed delivery is answered as an
// error response instead.
struct sendEventResp {
    bool Success = false;
};

// The answer to targetexists. The question is split over the request: the bucket is in the query
// and the target ID is the body.
struct remoteTargetExistsResp {
    bool Exists = false;
};

// Body of a listenbucketnotification request, by which a node asks another to report a bucket's
// events to it. The bucket itself is a query key.
struct listenBucketNotificationReq {
    std::vector<event::Name> EventNames;
    // The server registers an empty pattern as "*".
    std::string Pattern;
    // The identity the asking node uses. The receiver derives a separate one for its own tables
    // and keeps this one to address the peer's target.
    event::TargetID TargetID;
    // Where the events are to go. The server accepts it only if its text form equals that of a
    // known cluster node.
    net::Host Addr;
};

// The background heal state of one node.
struct BgHealState {
    int64_t ScannedItemsCount = 0;
    Time LastHealActivity;
};

}  // namespace vorex

namespace vorex::rest {

// Values without a record form of their own (found by argument lookup from
// the codec's templates through the Encoder parameter).
void encodeValue(Encoder& e, Duration v);
// When a decoder returns an error, v must not be used: some overloads clear it or fill it partly
// before they fail.
Error decodeValue(Decoder& d, Duration& v);
void encodeValue(Encoder& e, BackendType v);
Error decodeValue(Decoder& d, BackendType& v);
void encodeValue(Encoder& e, net::Port v);
Error decodeValue(Decoder& d, net::Port& v);
void encodeValue(Encoder& e, const event::Name& v);
Error decodeValue(Decoder& d, event::Name& v);
void encodeValue(Encoder& e, const event::Event& v);
Error decodeValue(Decoder& d, event::Event& v);
void encodeValue(Encoder& e, const event::RulesMap& v);
Error decodeValue(Decoder& d, event::RulesMap& v);
void encodeValue(Encoder& e, const policy::Policy& v);
Error decodeValue(Decoder& d, policy::Policy& v);
void encodeValue(Encoder& e, const http::Header& v);
Error decodeValue(Decoder& d, http::Header& v);
// A null pointer is written as nil and any other as the plain ServerInfoData record without a
// wrapper, so a non-null one can also be read as a ServerInfoData.
void encodeValue(Encoder& e, const std::shared_ptr<ServerInfoData>& v);
Error decodeValue(Decoder& d, std::shared_ptr<ServerInfoData>& v);

// Each RecordFields specialisation lists a struct's members as pairs of a text name and a member
// pointer. The text is what the two nodes share, so a C++ member can be renamed freely as long as
// its text here stays.
template <>
struct RecordFields<vadmin::HealDriveInfo> {
    static constexpr auto fields = std::make_tuple(Field("UUID", &vadmin::HealDriveInfo::UUID),
                                                   Field("Endpoint", &vadmin::HealDriveInfo::Endpoint),
                                                   Field("State", &vadmin::HealDriveInfo::State));
};

template <>
struct RecordFields<StorageInfoBackend> {
    static constexpr auto fields = std::make_tuple(
        Field("Type", &StorageInfoBackend::Type), Field("OnlineDisks", &StorageInfoBackend::OnlineDisks),
        Field("OfflineDisks", &StorageInfoBackend::OfflineDisks),
        Field("StandardSCData", &StorageInfoBackend::StandardSCData),
        Field("StandardSCParity", &StorageInfoBackend::StandardSCParity),
        Field("RRSCData", &StorageInfoBackend::RRSCData), Field("RRSCParity", &StorageInfoBackend::RRSCParity),
        Field("Sets", &StorageInfoBackend::Sets));
};

template <>
struct RecordFields<StorageInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Used", &StorageInfo::Used), Field("Total", &StorageInfo::Total),
                        Field("Available", &StorageInfo::Available), Field("Backend", &StorageInfo::Backend));
};

template <>
struct RecordFields<ServerConnStats> {
    static constexpr auto fields = std::make_tuple(Field("TotalInputBytes", &ServerConnStats::TotalInputBytes),
                                                   Field("TotalOutputBytes", &ServerConnStats::TotalOutputBytes),
                                                   Field("Throughput", &ServerConnStats::Throughput));
};

template <>
struct RecordFields<ServerHTTPMethodStats> {
    static constexpr auto fields = std::make_tuple(Field("Count", &ServerHTTPMethodStats::Count),
                                                   Field("AvgDuration", &ServerHTTPMethodStats::AvgDuration));
};

// Five HTTP methods with a total and a success entry each. The alias S shortens the member
// pointers only and leaves the field names alone.
template <>
struct RecordFields<ServerHTTPStats> {
    using S = ServerHTTPStats;
    static constexpr auto fields = std::make_tuple(
        Field("TotalHEADStats", &S::TotalHEADStats), Field("SuccessHEADStats", &S::SuccessHEADStats),
        Field("TotalGETStats", &S::TotalGETStats), Field("SuccessGETStats", &S::SuccessGETStats),
        Field("TotalPUTStats", &S::TotalPUTStats), Field("SuccessPUTStats", &S::SuccessPUTStats),
        Field("TotalPOSTStats", &S::TotalPOSTStats), Field("SuccessPOSTStats", &S::SuccessPOSTStats),
        Field("TotalDELETEStats", &S::TotalDELETEStats), Field("SuccessDELETEStats", &S::SuccessDELETEStats));
};

// Uptime goes through the Duration overload above and is therefore a bare count, not text with a
// unit.
template <>
struct RecordFields<ServerProperties> {
    static constexpr auto fields = std::make_tuple(
        Field("Uptime", &ServerProperties::Uptime), Field("Version", &ServerProperties::Version),
        Field("CommitID", &ServerProperties::CommitID), Field("DeploymentID", &ServerProperties::DeploymentID),
        Field("Region", &ServerProperties::Region), Field("SQSARN", &ServerProperties::SQSARN));
};

// The four members are records themselves, so this list depends on their own specialisations. A
// specialisation has to be declared before the first use that would instantiate the general
// template, so new ones belong in this header, not in a source file.
template <>
struct RecordFields<ServerInfoData> {
    static constexpr auto fields = std::make_tuple(
        Field("StorageInfo", &ServerInfoData::StorageInfo), Field("ConnStats", &ServerInfoData::ConnStats),
        Field("HTTPStats", &ServerInfoData::HTTPStats), Field("Properties", &ServerInfoData::Properties));
};

// An Error field lies next to the figures, so a problem can reach the caller inside an otherwise
// normal answer. The memory and drive records below work the same way.
template <>
struct RecordFields<cpu::Load> {
    static constexpr auto fields = std::make_tuple(Field("Avg", &cpu::Load::Avg), Field("Max", &cpu::Load::Max),
                                                   Field("Min", &cpu::Load::Min), Field("Error", &cpu::Load::Error));
};

template <>
struct RecordFields<mem::Usage> {
    static constexpr auto fields = std::make_tuple(Field("Mem", &mem::Usage::Mem), Field("Error", &mem::Usage::Error));
};

template <>
struct RecordFields<disk::Performance> {
    static constexpr auto fields =
        std::make_tuple(Field("Path", &disk::Performance::Path), Field("Error", &disk::Performance::Error),
                        Field("WriteSpeed", &disk::Performance::WriteSpeed),
                        Field("ReadSpeed", &disk::Performance::ReadSpeed));
};

template <>
struct RecordFields<ServerCPULoadInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Addr", &ServerCPULoadInfo::Addr), Field("Error", &ServerCPULoadInfo::Error),
                        Field("Load", &ServerCPULoadInfo::Load), Field("HistoricLoad", &ServerCPULoadInfo::HistoricLoad));
};

template <>
struct RecordFields<ServerMemUsageInfo> {
    static constexpr auto fields = std::make_tuple(
        Field("Addr", &ServerMemUsageInfo::Addr), Field("Error", &ServerMemUsageInfo::Error),
        Field("Usage", &ServerMemUsageInfo::Usage), Field("HistoricUsage", &ServerMemUsageInfo::HistoricUsage));
};

template <>
struct RecordFields<ServerDrivesPerfInfo> {
    static constexpr auto fields =
        std::make_tuple(Field("Addr", &ServerDrivesPerfInfo::Addr), Field("Error", &ServerDrivesPerfInfo::Error),
                        Field("Perf", &ServerDrivesPerfInfo::Perf));
};

template <>
struct RecordFields<lockRequesterInfo> {
    static constexpr auto fields = std::make_tuple(
        Field("Writer", &lockRequesterInfo::Writer), Field("Node", &lockRequesterInfo::Node),
        Field("ServiceEndpoint", &lockRequesterInfo::ServiceEndpoint), Field("UID", &lockRequesterInfo::UID),
        Field("Timestamp", &lockRequesterInfo::Timestamp), Field("TimeLastCheck", &lockRequesterInfo::TimeLastCheck),
        Field("Source", &lockRequesterInfo::Source));
};

// Used nested in other records and also alone, as the whole body of a targetexists request.
template <>
struct RecordFields<event::TargetID> {
    static constexpr auto fields =
        std::make_tuple(Field("ID", &event::TargetID::ID), Field("Name", &event::TargetID::Name));
};

// IsPortSet travels on its own, which keeps a host without a port apart from one whose port is
// zero.
template <>
struct RecordFields<net::Host> {
    static constexpr auto fields = std::make_tuple(Field("Name", &net::Host::Name), Field("Port", &net::Host::Port),
                                                   Field("IsPortSet", &net::Host::IsPortSet));
};

// Event is a JSON text or nil, through its own overload, while TargetID is a nested record with
// the field list above.
template <>
struct RecordFields<sendEventRequest> {
    static constexpr auto fields =
        std::make_tuple(Field("Event", &sendEventRequest::Event), Field("TargetID", &sendEventRequest::TargetID));
};

// make_tuple gives a tuple for a single field too, so one-field records have the same shape as the
// rest.
template <>
struct RecordFields<sendEventResp> {
    static constexpr auto fields = std::make_tuple(Field("Success", &sendEventResp::Success));
};

template <>
struct RecordFields<remoteTargetExistsResp> {
    static constexpr auto fields = std::make_tuple(Field("Exists", &remoteTargetExistsResp::Exists));
};

// EventNames travel as text, and a name that does not parse is refused while the request is being
// decoded.
template <>
struct RecordFields<listenBucketNotificationReq> {
    using L = listenBucketNotificationReq;
    static constexpr auto fields = std::make_tuple(Field("EventNames", &L::EventNames), Field("Pattern", &L::Pattern),
                                                   Field("TargetID", &L::TargetID), Field("Addr", &L::Addr));
};

// LastHealActivity is a Time, for which this header declares no overload; its form has to come
// from the headers included above.
template <>
struct RecordFields<BgHealState> {
    static constexpr auto fields = std::make_tuple(Field("ScannedItemsCount", &BgHealState::ScannedItemsCount),
                                                   Field("LastHealActivity", &BgHealState::LastHealActivity));
};

// Headers go out as a map from key to a list of values. A key without values arrives with one
// empty value, so a decoded record can differ from the sent one in that point.
template <>
struct RecordFields<trace::RequestInfo> {
    using R = trace::RequestInfo;
    static constexpr auto fields =
        std::make_tuple(Field("Time", &R::Time), Field("Method", &R::Method), Field("Path", &R::Path),
                        Field("RawQuery", &R::RawQuery), Field("Headers", &R::Headers), Field("Body", &R::Body),
                        Field("Client", &R::Client));
};

template <>
struct RecordFields<trace::ResponseInfo> {
    using R = trace::ResponseInfo;
    static constexpr auto fields = std::make_tuple(Field("Time", &R::Time), Field("Headers", &R::Headers),
                                                   Field("Body", &R::Body), Field("StatusCode", &R::StatusCode));
};

// TraceHandler writes these one after another with no separator or length in front, so a stream
// reader has to find the end of each record from the encoding itself.
template <>
struct RecordFields<trace::Info> {
    static constexpr auto fields =
        std::make_tuple(Field("NodeName", &trace::Info::NodeName), Field("FuncName", &trace::Info::FuncName),
                        Field("ReqInfo", &trace::Info::ReqInfo), Field("RespInfo", &trace::Info::RespInfo));
};

}  // namespace vorex::rest
