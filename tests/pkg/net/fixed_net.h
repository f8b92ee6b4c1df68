// Fixed answers for the resolver and interface-list seams, and a guard that
// installs them as the process-wide defaults for one test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/net/ip.h"
#include "pkg/net/resolver.h"

namespace vorex::net::testing {

// Answers from a table; a name not in it gives a "no such host" DNSError.
// An IP address resolves to itself, as the system resolver does.
class FixedResolver : public Resolver {
public:
    explicit FixedResolver(std::map<std::string, std::vector<std::string>> table)
        : table_(std::move(table)) {}
    Result<std::vector<std::string>> LookupHost(std::string_view host) const override {
        auto it = table_.find(std::string(host));
        if (it != table_.end()) return it->second;
        if (IsIP(host.substr(0, host.find('%')))) return std::vector<std::string>{std::string(host)};
        return DNSError(std::string(host), "no such host", true, false);
    }

private:
    std::map<std::string, std::vector<std::string>> table_;
};

class FixedInterfaces : public InterfaceLister {
public:
    explicit FixedInterfaces(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}
    // Fails every listing with `err`.
    explicit FixedInterfaces(Error err) : err_(std::move(err)) {}
    Result<std::vector<IP>> InterfaceAddrs() const override {
        if (err_) return err_;
        std::vector<IP> out;
        for (const std::string& a : addrs_) out.push_back(*IP::Parse(a));
        return out;
    }

private:
    std::vector<std::string> addrs_;
    Error err_;
};

// Installs a resolver (and optionally an interface list) for its lifetime.
class ScopedNet {
public:
    explicit ScopedNet(std::shared_ptr<const Resolver> r, std::shared_ptr<const InterfaceLister> l = nullptr)
        : prevResolver_(SetDefaultResolver(std::move(r))) {
        if (l) prevLister_ = SetDefaultInterfaceLister(std::move(l));
    }
    ~ScopedNet() {
        SetDefaultResolver(prevResolver_);
        if (prevLister_) SetDefaultInterfaceLister(prevLister_);
    }
    ScopedNet(const ScopedNet&) = delete;
    ScopedNet& operator=(const ScopedNet&) = delete;

private:
    std::shared_ptr<const Resolver> prevResolver_;
    std::shared_ptr<const InterfaceLister> prevLister_;
};

}  // namespace vorex::net::testing
