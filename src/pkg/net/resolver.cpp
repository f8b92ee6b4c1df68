/*
 * Answers host lookups and interface listings from the operating system, and holds the replaceable
 * process-wide defaults. The free functions LookupHost and InterfaceAddrs fetch the current
 * default under a mutex and then call it with the mutex released. System addresses are turned into
 * IP values, so their text comes from IP::String. A null default stands for the system instance,
 * which is built on first use and shared from then on.
 */
#include "pkg/net/resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vorex::net {

namespace {

class systemResolver final : public Resolver {
public:
    Result<std::vector<std::string>> LookupHost(std::string_view host) const override {
        const std::string name(host);
        // getaddrinfo takes a terminated string, so a name with an embedded NUL would be looked up
        // cut short.
        if (name.empty() || name.find('\0') != std::string::npos) {
            return DNSError(name, "no such host", /*notFound=*/true, /*temporary=*/false);
        }
        // Literal addresses (a zone included) need no resolver.
        std::string_view literal = host.substr(0, host.find('%'));
        // The part from "%" on is ignored for the test but kept in the answer, so fe80::1%eth0
        // comes back with its zone.
        if (IsIP(literal)) return std::vector<std::string>{name};

        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
        if (rc != 0) {
            // Copied at once, because later library calls may overwrite errno; it has a meaning
            // here just for EAI_SYSTEM.
            const int sysErrno = errno;
            switch (rc) {
                case EAI_NONAME:
#ifdef EAI_NODATA
                // A name that exists but has no address is reported like an unknown one.
                case EAI_NODATA:
#endif
                    return DNSError(name, "no such host", true, false);
                case EAI_AGAIN: return DNSError(name, gai_strerror(rc), false, true);
                case EAI_SYSTEM: return DNSError(name, std::strerror(sysErrno), false, false);
                default: return DNSError(name, gai_strerror(rc), false, false);
            }
        }
        // Set up after the error return, when res is a list this function owns; it frees the list
        // on each return below.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);

        std::vector<std::string> out;
        for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            std::string text;
            if (ai->ai_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
                text = IP::V4(b[0], b[1], b[2], b[3]).String();
            } else if (ai->ai_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                std::array<uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
                text = IP(bytes).String();
            } else {
                continue;
            }
            if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
        }
        // Reached when the lookup succeeded but no entry was IPv4 or IPv6.
        if (out.empty()) return DNSError(name, "no such host", true, false);
        return out;
    }
};

class systemInterfaceLister final : public InterfaceLister {
public:
    Result<std::vector<IP>> InterfaceAddrs() const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return SysError("getifaddrs", "", errno);
        std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);

        std::vector<IP> out;
        for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
            // getifaddrs also lists interfaces without an address; reading the family through
            // their null pointer would crash.
            if (ifa->ifa_addr == nullptr) continue;
            if (ifa->ifa_addr->sa_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
                const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
                // Repeats are kept here, unlike in LookupHost, and loopback addresses are not
                // filtered out.
                out.push_back(IP::V4(b[0], b[1], b[2], b[3]));
            } else if (ifa->ifa_addr->sa_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
                std::array<uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
                out.emplace_back(bytes);
            }
        }
        return out;
    }
};

// A null pointer in either field means the system instance, so nothing has to be set before the
// first lookup.
struct defaults {
    std::mutex mu;
    std::shared_ptr<const Resolver> resolver;       // guarded by mu
    std::shared_ptr<const InterfaceLister> lister;  // guarded by mu
};

defaults& theDefaults() {
    // A function-local static is built on the first call, so it is ready even for code that runs
    // during the start-up of other globals.
    static defaults d;
    return d;
}

}  // namespace

std::shared_ptr<const Resolver> SystemResolver() {
    static const std::shared_ptr<const Resolver> r = std::make_shared<systemResolver>();
    return r;
}

std::shared_ptr<const InterfaceLister> SystemInterfaceLister() {
    static const std::shared_ptr<const InterfaceLister> l = std::make_shared<systemInterfaceLister>();
    return l;
}

std::shared_ptr<const Resolver> DefaultResolver() {
    defaults& d = theDefaults();
    std::lock_guard lock(d.mu);
    return d.resolver ? d.resolver : SystemResolver();
}

std::shared_ptr<const Resolver> SetDefaultResolver(std::shared_ptr<const Resolver> r) {
    defaults& d = theDefaults();
    std::lock_guard lock(d.mu);
    // Never null, even if nothing was set before, so passing it back to this function restores the
    // earlier behaviour. SystemResolver does not take mu, so calling it with the lock held cannot
    // deadlock.
    std::shared_ptr<const Resolver> prev = d.resolver ? d.resolver : SystemResolver();
    d.resolver = std::move(r);
    return prev;
}

std::shared_ptr<const InterfaceLister> DefaultInterfaceLister() {
    defaults& d = theDefaults();
    std::lock_guard lock(d.mu);
    return d.lister ? d.lister : SystemInterfaceLister();
}

std::shared_ptr<const InterfaceLister> SetDefaultInterfaceLister(std::shared_ptr<const InterfaceLister> l) {
    defaults& d = theDefaults();
    std::lock_guard lock(d.mu);
    std::shared_ptr<const InterfaceLister> prev = d.lister ? d.lister : SystemInterfaceLister();
    d.lister = std::move(l);
    return prev;
}

Result<std::vector<std::string>> LookupHost(std::string_view host) {
    // The temporary shared pointer keeps the resolver alive until the lookup returns, even if the
    // default is swapped meanwhile, and a slow lookup does not hold up SetDefaultResolver.
    return DefaultResolver()->LookupHost(host);
}

Result<std::vector<IP>> InterfaceAddrs() {
    return DefaultInterfaceLister()->InterfaceAddrs();
}

}  // namespace vorex::net
