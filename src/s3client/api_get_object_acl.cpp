/*
 * Reads an object's access control list and returns it as metadata on the object's description.
 * GetObjectACL fetches the policy, decodes it from XML, then sends a HEAD through aclStatObject
 * for the description itself. The policy is added in one of two forms: a canned name if
 * getCannedACL recognises the grants, otherwise the grant headers built by getAmzGrantACL.
 */
#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/utils.h"

namespace vorex::s3client {

// pugixml gives a null node for a missing child and empty text for a null node, so absent elements
// become empty strings and decoding reports no error.
Error decodeAccessControlPolicy(const pugi::xml_node& root, accessControlPolicy& out) {
    pugi::xml_node o = root.child("Owner");
    out.Owner.ID = o.child("ID").text().get();
    out.Owner.DisplayName = o.child("DisplayName").text().get();
    for (pugi::xml_node g : root.child("AccessControlList").children("Grant")) {
        aclGrant grant;
        pugi::xml_node who = g.child("Grantee");
        grant.Grantee.ID = who.child("ID").text().get();
        grant.Grantee.DisplayName = who.child("DisplayName").text().get();
        grant.Grantee.URI = who.child("URI").text().get();
        grant.Permission = g.child("Permission").text().get();
        out.AccessControlList.Grant.push_back(std::move(grant));
    }
    return {};
}

// Chooses by the number of grants first, then by the first grant that fits. An owner's
// FULL_CONTROL plus a READ for the all-users group is two grants and gives "public-read". An empty
// result means no canned name fits, and the caller falls back to grant headers.
std::string getCannedACL(const accessControlPolicy& acl) {
    const auto& grants = acl.AccessControlList.Grant;
    switch (grants.size()) {
        case 1:
            if (grants[0].Grantee.URI.empty() && grants[0].Permission == "FULL_CONTROL") return "private";
            break;
        case 2:
            for (const auto& g : grants) {
                if (g.Grantee.URI == authenticatedUsersGroupURI && g.Permission == "READ") return "authenticated-read";
                if (g.Grantee.URI == allUsersGroupURI && g.Permission == "READ") return "public-read";
                if (g.Permission == "READ" && g.Grantee.ID == acl.Owner.ID) return "bucket-owner-read";
            }
            break;
        // For three grants the all-users WRITE alone decides; the other two are not examined.
        case 3:
            for (const auto& g : grants) {
                if (g.Grantee.URI == allUsersGroupURI && g.Permission == "WRITE") return "public-read-write";
            }
            break;
        default:
            break;
    }
    return "";
}

http::Header getAmzGrantACL(const accessControlPolicy& acl) {
    http::Header out;
    for (const auto& g : acl.AccessControlList.Grant) {
        std::string_view header;
        if (g.Permission == "READ") {
            header = "X-Amz-Grant-Read";
        } else if (g.Permission == "WRITE") {
            header = "X-Amz-Grant-Write";
        } else if (g.Permission == "READ_ACP") {
            header = "X-Amz-Grant-Read-Acp";
        } else if (g.Permission == "WRITE_ACP") {
            header = "X-Amz-Grant-Write-Acp";
        } else if (g.Permission == "FULL_CONTROL") {
            header = "X-Amz-Grant-Full-Control";
        } else {
            // A permission without a header of its own is left out.
            continue;
        }
        // Grants with the same permission collect under one header, one value per grant.
        out.AddExact(header, "id=" + g.Grantee.ID);
    }
    return out;
}

Result<ObjectInfo> Client::GetObjectACL(std::string_view bucketName, std::string_view objectName) {
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    md.queryValues.Set("acl", "");
    auto r = executeMethod(Context::Background(), "GET", std::move(md));
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    if (r.resp->StatusCode != 200) {
        Error err = httpRespToErrorResponse(&*r.resp, bucketName, objectName);
        closeResponse(&*r.resp);
        return err;
    }
    accessControlPolicy acl;
    Error err = xmlDecoder(*r.resp->Body, [&](const pugi::xml_node& root) { return decodeAccessControlPolicy(root, acl); });
    // Closed before the decoding result is tested, so both outcomes release the answer, and before
    // the HEAD is sent.
    closeResponse(&*r.resp);
    if (err) return err;
    auto info = aclStatObject(bucketName, objectName);
    if (!info.ok()) return info.err();
    std::string canned = getCannedACL(acl);
    if (!canned.empty()) {
        info->Metadata.Add("X-Amz-Acl", canned);
        return info;
    }
    http::Header grants = getAmzGrantACL(acl);
    for (const auto& f : grants) {
        // The metadata starts as a copy of the HEAD headers, so an equal key is removed first and
        // the policy's values replace it rather than join it.
        info->Metadata.Del(f.Key);
        for (const auto& v : f.Values) info->Metadata.AddExact(f.Key, v);
    }
    return info;
}

// The object's entry read from a HEAD answer: its headers as metadata and
// the fields they name.
Result<ObjectInfo> Client::aclStatObject(std::string_view bucketName, std::string_view objectName) {
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.objectName = std::string(objectName);
    auto r = executeMethod(Context::Background(), "HEAD", std::move(md));
    if (r.err) {
        if (r.resp) closeResponse(&*r.resp);
        return r.err;
    }
    if (r.resp->StatusCode != 200 && r.resp->StatusCode != 206) {
        Error err = httpRespToErrorResponse(&*r.resp, bucketName, objectName);
        closeResponse(&*r.resp);
        return err;
    }
    ObjectInfo info;
    info.Key = std::string(objectName);
    info.ETag = r.resp->Header.Get("ETag");
    // Strips the quotes just as a pair: a five-character "abc" with quotes yields the middle
    // three. The length test keeps a lone quote, which is both front and back, from being cut.
    if (info.ETag.size() >= 2 && info.ETag.front() == '"' && info.ETag.back() == '"') {
        info.ETag = info.ETag.substr(1, info.ETag.size() - 2);
    }
    info.Size = r.resp->ContentLength;
    info.ContentType = r.resp->Header.Get("Content-Type");
    // An unreadable date leaves LastModified at its default and the call still succeeds, unlike in
    // Client::getObject.
    if (auto t = ParseHTTPDate(r.resp->Header.Get("Last-Modified")); t.ok()) info.LastModified = *t;
    info.StorageClass = r.resp->Header.Get("X-Amz-Storage-Class");
    info.Metadata = cloneHeader(r.resp->Header);
    closeResponse(&*r.resp);
    return info;
}

}  // namespace vorex::s3client
