// Host-name resolution and this machine's interface addresses, behind
// interfaces so that tests and the endpoint code can be given fixed answers.
//
// `DefaultResolver()` and `DefaultInterfaceLister()` are the process-wide
// instances (the system's getaddrinfo and getifaddrs unless replaced);
// `SetDefaultResolver` and `SetDefaultInterfaceLister` swap them whole and
// return the previous one, so a caller can put it back.
//
// Thread safety: the implementations here are stateless and safe from any
// task; the defaults are guarded by a lock, so swapping is safe while other
// tasks resolve (they finish with the instance they already hold).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/net/ip.h"

namespace vorex::net {

// A failed lookup: "lookup <Name>: <Reason>".
class DNSError : public ErrorBase {
public:
    DNSError(std::string name, std::string reason, bool notFound, bool temporary)
        : Name(std::move(name)), Reason(std::move(reason)), IsNotFound(notFound), IsTemporary(temporary) {}
    std::string Message() const override { return "lookup " + Name + ": " + Reason; }

    const std::string Name;
    const std::string Reason;
    const bool IsNotFound;   // the name does not exist (yet)
    const bool IsTemporary;  // the resolver could not answer now
};

class Resolver {
public:
    virtual ~Resolver() = default;
    // The text forms of the addresses of `host`, without repeats, in the
    // resolver's order. An IP address gives itself. Errors: DNSError.
    virtual Result<std::vector<std::string>> LookupHost(std::string_view host) const = 0;
};

class InterfaceLister {
public:
    virtual ~InterfaceLister() = default;
    // The addresses of every network interface of this machine.
    virtual Result<std::vector<IP>> InterfaceAddrs() const = 0;
};

// The system's resolver (getaddrinfo) and interface list (getifaddrs).
std::shared_ptr<const Resolver> SystemResolver();
std::shared_ptr<const InterfaceLister> SystemInterfaceLister();

std::shared_ptr<const Resolver> DefaultResolver();
// Null restores the system resolver. Returns the one replaced.
std::shared_ptr<const Resolver> SetDefaultResolver(std::shared_ptr<const Resolver> r);

std::shared_ptr<const InterfaceLister> DefaultInterfaceLister();
// Null restores the system lister. Returns the one replaced.
std::shared_ptr<const InterfaceLister> SetDefaultInterfaceLister(std::shared_ptr<const InterfaceLister> l);

// The same operations on the defaults.
Result<std::vector<std::string>> LookupHost(std::string_view host);
Result<std::vector<IP>> InterfaceAddrs();

}  // namespace vorex::net
