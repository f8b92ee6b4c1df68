#include "pkg/net/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/net/fixed_net.h"

namespace vorex::net {
namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(SystemResolver, LiteralsAndLoopback) {
    std::shared_ptr<const Resolver> r = SystemResolver();
    EXPECT_EQ(*r->LookupHost("10.1.2.3"), std::vector<std::string>{"10.1.2.3"});
    // A literal address comes back unchanged, zone included.
    EXPECT_EQ(*r->LookupHost("fe80::1%lo"), std::vector<std::string>{"fe80::1%lo"});

    Result<std::vector<std::string>> local = r->LookupHost("localhost");
    ASSERT_TRUE(local.ok()) << local.err().Message();
    // Which family localhost gives depends on the machine, so either loopback address will do.
    EXPECT_TRUE(contains(*local, "127.0.0.1") || contains(*local, "::1"));

    Result<std::vector<std::string>> none = r->LookupHost("");
    ASSERT_FALSE(none.ok());
    // As gives null when the error is of another type, so this must pass before the next line
    // reads through it.
    ASSERT_NE(none.err().As<DNSError>(), nullptr);
    EXPECT_TRUE(none.err().As<DNSError>()->IsNotFound);
}

TEST(SystemInterfaceLister, HasLoopback) {
    Result<std::vector<IP>> addrs = SystemInterfaceLister()->InterfaceAddrs();
    ASSERT_TRUE(addrs.ok()) << addrs.err().Message();
    // Needs a machine whose interfaces carry 127.0.0.1.
    EXPECT_NE(std::find(addrs->begin(), addrs->end(), IP::V4(127, 0, 0, 1)), addrs->end());
}

TEST(Defaults, SwapAndRestore) {
    auto fixed = std::make_shared<testing::FixedResolver>(
        std::map<std::string, std::vector<std::string>>{{"node1", {"10.0.0.5"}}});
    auto ifaces = std::make_shared<testing::FixedInterfaces>(std::vector<std::string>{"10.0.0.5"});
    {
        // Lives only to the end of this block; its destructor restores both defaults, which the
        // checks after the block observe.
        testing::ScopedNet scoped(fixed, ifaces);
        EXPECT_EQ(DefaultResolver(), fixed);
        EXPECT_EQ(*LookupHost("node1"), std::vector<std::string>{"10.0.0.5"});
        EXPECT_EQ(LookupHost("node2").err().Message(), "lookup node2: no such host");
        EXPECT_EQ(*InterfaceAddrs(), std::vector<IP>{*IP::Parse("10.0.0.5")});
    }
    EXPECT_EQ(DefaultResolver(), SystemResolver());
    EXPECT_EQ(DefaultInterfaceLister(), SystemInterfaceLister());
    // Null puts the system one back too.
    SetDefaultResolver(fixed);
    // The setter returns the resolver it replaced, here `fixed`.
    EXPECT_EQ(SetDefaultResolver(nullptr), fixed);
    EXPECT_EQ(DefaultResolver(), SystemResolver());
}

}  // namespace
}  // namespace vorex::net
