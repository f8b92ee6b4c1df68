/*
 * Stores bucket records in etcd under paths made of reversed DNS labels and reads them back. Put
 * writes one JSON value per address and domain, with the address as the last path element. Get,
 * List and Delete share the private list helper, which fetches everything under a path, decodes
 * and checks each value, and works out Key from the part of the path between the requested prefix
 * and the host. That makes the key layout a contract between Put, Delete and list: a change in one
 * must be made in all three.
 */
#include "pkg/dns/etcd_dns.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorex::dns {
namespace {

constexpr std::string_view kPrefix = "/skydns";

Error decodeError(const std::string& what) { return Error::New("dns: malformed record: " + what); }

class coreDNS final : public Config {
public:
    coreDNS(const std::vector<std::string>& names, const set::StringSet& ips, int64_t port,
            std::shared_ptr<etcd::Client> clnt)
        : domainNames_(names), domainIPs_(ips), domainPort_(port), etcdClient_(std::move(clnt)) {}

    // Looks up the bucket's path in each domain and joins the results in the order of the domains.
    // An error for one domain ends the whole call.
    Result<std::vector<SrvRecord>> Get(const std::string& bucket) override {
        std::vector<SrvRecord> out;
        for (const std::string& domain : domainNames_) {
            auto recs = list(msgPath(bucket + "." + domain));
            if (!recs.ok()) return recs.err();
            for (SrvRecord& r : *recs) {
                // The prefix has no closing slash, so a search for bucket "b" also returns the
                // records of "b2" and "a.b". Those come back with Key "2" and "a", while the
                // bucket's own records have an empty Key, so this test keeps just the latter.
                if (r.Key.empty()) out.push_back(std::move(r));
            }
        }
        // Reached with nothing in out when every record found belonged to other buckets whose
        // paths share the prefix.
        if (out.empty()) return errNoEntriesFound;
        return out;
    }

    Error Put(const std::string& bucket) override {
        for (const std::string& ip : domainIPs_) {
            // One value per address, so all its domains share the creation date.
            std::string value = newCoreDNSMsg(ip, domainPort_, kDefaultTTL);
            for (const std::string& domain : domainNames_) {
                std::string key = msgPath(bucket + "." + domain) + "/" + ip;
                Error err;
                {
                    auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSRequestTimeout);
                    err = etcdClient_->Put(ctx, key, value);
                    cancel();
                }
                if (err) {
                    // A put that reports failure, for instance by a timeout, may still have
                    // reached etcd, so its key is deleted. This takes a new context, because the
                    // deadline of the first may already have passed. The result is dropped so that
                    // the caller gets the original error. Records written in earlier rounds stay.
                    auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSRequestTimeout);
                    (void)etcdClient_->Delete(ctx, key);
                    cancel();
                    return err;
                }
            }
        }
        return {};
    }

    Result<std::vector<SrvRecord>> List() override {
        std::vector<SrvRecord> out;
        for (const std::string& domain : domainNames_) {
            // The slash keeps a domain from listing the buckets of a domain
            // whose name extends it.
            auto recs = list(msgPath(domain) + "/");
            if (!recs.ok()) return recs.err();
            for (SrvRecord& r : *recs) {
                if (!r.Key.empty()) out.push_back(std::move(r));
            }
        }
        return out;
    }

    // Lists the bucket's records in each domain and deletes them one at a time. It stops at the
    // first error, so what was removed before that stays removed.
    Error Delete(const std::string& bucket) override {
        for (const std::string& domain : domainNames_) {
            std::string bucketKey = msgPath(bucket + "." + domain);
            auto recs = list(bucketKey);
            if (!recs.ok()) return recs.err();
            for (const SrvRecord& r : *recs) {
                auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSRequestTimeout);
                // The key is rebuilt from this bucket's path and the host, matching the layout Put
                // uses. Records of "b2" that the listing for "b" brings along therefore never lead
                // to a delete under the path of "b2".
                Error err = etcdClient_->Delete(ctx, bucketKey + "/" + r.Host);
                cancel();
                if (err) return err;
            }
        }
        return {};
    }

private:
    // Priority, weight and the other fields keep their zero values, which encodeSrvRecord leaves
    // out: the value holds just host, port, ttl and creationDate.
    static std::string newCoreDNSMsg(const std::string& ip, int64_t port, uint32_t ttl) {
        SrvRecord rec;
        rec.Host = ip;
        rec.Port = port;
        rec.TTL = ttl;
        rec.CreationDate = UTCNow();
        return encodeSrvRecord(rec);
    }

    // The records under `key`, Key set to each record's name relative to it;
    // records that fail the host and port check are left out.
    Result<std::vector<SrvRecord>> list(std::string key) {
        // One context serves both requests below, so they share a single deadline. Each way out of
        // the function calls cancel once, and a new return must do so too.
        auto [ctx, cancel] = WithTimeout(Context::Background(), kDNSRequestTimeout);
        auto got = etcdClient_->GetPrefix(ctx, key, false);
        if (!got.ok()) {
            cancel();
            return got.err();
        }
        if (got->Kvs.empty()) {
            if (HasSuffix(key, "/")) key.pop_back();
            got = etcdClient_->Get(ctx, key);
            if (!got.ok()) {
                cancel();
                return got.err();
            }
            if (got->Kvs.empty()) {
                cancel();
                return errNoEntriesFound;
            }
        }
        cancel();
        std::vector<SrvRecord> out;
        for (const etcd::KeyValue& kv : got->Kvs) {
            // A value that cannot be decoded fails the whole listing, while one that decodes but
            // has an unusable host or port is skipped.
            auto rec = decodeSrvRecord(kv.Value);
            if (!rec.ok()) return rec.err();
            if (!usableSrvRecord(*rec)) continue;
            std::string_view rest = kv.Key;
            if (HasPrefix(rest, key)) rest.remove_prefix(key.size());
            if (HasSuffix(rest, rec->Host)) rest.remove_suffix(rec->Host.size());
            // Nothing is left when an address is stored directly under the domain listed, so a
            // record of the domain itself is not taken for a bucket.
            if (rest.empty()) continue;
            rec->Key = msgUnPath(rest);
            out.push_back(std::move(*rec));
        }
        if (out.empty()) return errNoEntriesFound;
        // Stable, so the records of one bucket keep the order in which the client returned them.
        std::stable_sort(out.begin(), out.end(), [](const SrvRecord& a, const SrvRecord& b) { return a.Key < b.Key; });
        return out;
    }

    // References, not copies: a temporary passed to NewCoreDNS would leave them dangling.
    const std::vector<std::string>& domainNames_;
    const set::StringSet& domainIPs_;
    const int64_t domainPort_;
    const std::shared_ptr<etcd::Client> etcdClient_;
};

// Reads an optional integer. A missing or null member leaves out at its default, and on an error
// out is unchanged. A number with a fraction part or exponent, such as 9000.0, is refused even if
// its value is whole.
template <typename T>
Error readInt(const nlohmann::json& j, const char* member, T& out) {
    auto it = j.find(member);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return decodeError(std::string(member) + " is not an integer");
    // The parser stores non-negative numbers as unsigned, so values above the int64_t range must
    // be compared before any signed conversion. For a uint32_t, 4294967296 is refused here.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return decodeError(std::string(member) + " is out of range");
        }
        out = static_cast<T>(v);
        return {};
    }
    auto v = it->get<int64_t>();
    // For an unsigned T the minimum is 0, so -1 is refused. The v > 0 test keeps a negative value
    // from turning into a huge one in the unsigned comparison.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return decodeError(std::string(member) + " is out of range");
    }
    out = static_cast<T>(v);
    return {};
}

Error readString(const nlohmann::json& j, const char* member, std::string& out) {
    auto it = j.find(member);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return decodeError(std::string(member) + " is not text");
    out = it->get<std::string>();
    return {};
}

}  // namespace

Result<std::shared_ptr<Config>> NewCoreDNS(const std::vector<std::string>& domainNames,
                                           const set::StringSet& domainIPs, const std::string& domainPort,
                                           std::shared_ptr<etcd::Client> etcdClient) {
    if (domainNames.empty() || domainIPs.IsEmpty()) return Error::New("invalid argument");
    // Parsed with 64 bits, so "70000" is read as a number and then refused by the range check
    // below.
    auto port = ParseInt(domainPort, 10, 64);
    if (!port.ok()) return port.err();
    // Every record written must pass the check its readers apply.
    if (*port < 1 || *port > 65535) return Error::New("invalid argument");
    return std::shared_ptr<Config>(std::make_shared<coreDNS>(domainNames, domainIPs, *port, std::move(etcdClient)));
}

std::string msgPath(std::string_view name) {
    std::vector<std::string_view> labels;
    size_t start = 0;
    // The loop runs one step past the end so that the last label is added too. Empty labels are
    // dropped: "a..b" gives /skydns/b/a. An escaped dot stays in its label together with the
    // backslash, and an empty name gives the bare prefix.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || (name[i] == '.' && (i == 0 || name[i - 1] != '\\'))) {
            if (i > start) labels.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string out(kPrefix);
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        out += '/';
        out += *it;
    }
    return out;
}

std::string msgUnPath(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // The parts are joined from last to first. An empty part inside the path is kept, so "b//a"
    // gives "a..b", and a path of slashes alone gives an empty name. The "/skydns" prefix is not
    // removed here; list has cut it off before.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it != parts.rbegin()) out += '.';
        out += *it;
    }
    return out;
}

// Key is not written, since list derives it from the etcd path. A zero or empty field can be left
// out because decodeSrvRecord gives a missing one the same default.
std::string encodeSrvRecord(const SrvRecord& rec) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!rec.Host.empty()) j["host"] = rec.Host;
    if (rec.Port != 0) j["port"] = rec.Port;
    if (rec.Priority != 0) j["priority"] = rec.Priority;
    if (rec.Weight != 0) j["weight"] = rec.Weight;
    if (!rec.Text.empty()) j["text"] = rec.Text;
    if (rec.Mail) j["mail"] = true;
    if (rec.TTL != 0) j["ttl"] = rec.TTL;
    j["creationDate"] = FormatRFC3339Nano(rec.CreationDate);
    if (rec.TargetStrip != 0) j["targetstrip"] = rec.TargetStrip;
    if (!rec.Group.empty()) j["group"] = rec.Group;
    // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
    // the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SrvRecord> decodeSrvRecord(std::string_view text) {
    auto j = ParseJSON(text);
    if (j.is_discarded()) return decodeError("not JSON");
    if (!j.is_object()) return decodeError("not a JSON object");
    // Checks the form alone: a record without a host, or with port 0, still decodes and is turned
    // down later by usableSrvRecord.
    SrvRecord rec;
    if (Error e = readString(j, "host", rec.Host)) return e;
    if (Error e = readInt(j, "port", rec.Port)) return e;
    if (Error e = readInt(j, "priority", rec.Priority)) return e;
    if (Error e = readInt(j, "weight", rec.Weight)) return e;
    if (Error e = readString(j, "text", rec.Text)) return e;
    if (auto it = j.find("mail"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return decodeError("mail is not a boolean");
        rec.Mail = it->get<bool>();
    }
    if (Error e = readInt(j, "ttl", rec.TTL)) return e;
    if (auto it = j.find("creationDate"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return decodeError("creationDate is not text");
        auto t = ParseRFC3339(it->get_ref<const std::string&>());
        if (!t.ok()) return decodeError("creationDate: " + t.err().Message());
        rec.CreationDate = *t;
    }
    if (Error e = readInt(j, "targetstrip", rec.TargetStrip)) return e;
    if (Error e = readString(j, "group", rec.Group)) return e;
    return rec;
}

bool usableSrvRecord(const SrvRecord& rec) {
    if (rec.Port < 1 || rec.Port > 65535) return false;
    if (rec.Host.empty() || rec.Host.size() > 255) return false;
    // Outside whitespace would pass the name check after trimming.
    for (char c : rec.Host) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // count as control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    }
    return s3utils::IsValidIP(rec.Host) || s3utils::IsValidDomain(rec.Host);
}

}  // namespace vorex::dns
