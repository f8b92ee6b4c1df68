/*
 * Checks how an object's access control policy is turned into a canned ACL name or, grant by
 * grant, into X-Amz-Grant headers. The tests join grants from aclGrantOf into one string, and
 * aclOf wraps it in a policy owned by "own", parses it and decodes it into the record that
 * getCannedACL and getAmzGrantACL read.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>

#include "s3client/api_records.h"

namespace vorex::s3client {
namespace {

accessControlPolicy aclOf(const std::string& grants) {
    pugi::xml_document doc;
    std::string text = "<AccessControlPolicy><Owner><ID>own</ID></Owner><AccessControlList>" + grants +
                       "</AccessControlList></AccessControlPolicy>";
    EXPECT_TRUE(doc.load_string(text.c_str()));
    accessControlPolicy acl;
    EXPECT_FALSE(decodeAccessControlPolicy(doc.document_element(), acl));
    return acl;
}

// Writes both the ID and the URI element; callers leave empty the one that doesn't apply, a URI
// for a single user or an ID for a group.
std::string aclGrantOf(const std::string& id, const std::string& uri, const std::string& perm) {
    return "<Grant><Grantee><ID>" + id + "</ID><URI>" + uri + "</URI></Grantee><Permission>" + perm +
           "</Permission></Grant>";
}

TEST(ObjectACL, CannedNames) {
    const std::string all(allUsersGroupURI), auth(authenticatedUsersGroupURI);
    struct Case {
        std::string grants, canned;
    };
    // The whole set of grants decides, not a single one. The owner's FULL_CONTROL alone is
    // "private", but READ alone has no name; adding a fourth grant to the "public-read-write" set
    // leaves it without a name too.
    const Case cases[] = {
        {aclGrantOf("own", "", "FULL_CONTROL"), "private"},
        {aclGrantOf("own", "", "READ"), ""},
        {aclGrantOf("own", "", "FULL_CONTROL") + aclGrantOf("", all, "READ"), "public-read"},
        {aclGrantOf("own", "", "FULL_CONTROL") + aclGrantOf("", auth, "READ"), "authenticated-read"},
        {aclGrantOf("own", "", "READ") + aclGrantOf("x", "", "WRITE"), "bucket-owner-read"},
        {aclGrantOf("own", "", "FULL_CONTROL") + aclGrantOf("", all, "READ") + aclGrantOf("", all, "WRITE"),
         "public-read-write"},
        {aclGrantOf("own", "", "FULL_CONTROL") + aclGrantOf("", all, "READ") + aclGrantOf("", all, "WRITE") +
             aclGrantOf("z", "", "READ"),
         ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(getCannedACL(aclOf(c.grants)), c.canned) << c.grants;
}

TEST(ObjectACL, GrantHeaders) {
    auto acl = aclOf(aclGrantOf("u1", "", "READ") + aclGrantOf("u2", "", "WRITE_ACP") + aclGrantOf("u3", "", "ODD"));
    EXPECT_EQ(getCannedACL(acl), "");
    http::Header h = getAmzGrantACL(acl);
    EXPECT_EQ(h.Get("X-Amz-Grant-Read"), "id=u1");
    EXPECT_EQ(h.Get("X-Amz-Grant-Write-Acp"), "id=u2");
    // Counts the values under all header names. Three grants went in and two values come out, so
    // the unknown permission "ODD" added nothing anywhere.
    int n = 0;
    for (const auto& f : h) n += static_cast<int>(f.Values.size());
    EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace vorex::s3client
