// The fixed answers for bucket and object sub-resources the server does not
// keep (access control lists, CORS rules, tags): their documents, each
// written as its XML element without a declaration.
//
// Thread safety: plain values; the handlers build them per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorex {

class XMLWriter;

// The W3C XML Schema instance namespace, bound to the "xsi" prefix.
inline constexpr std::string_view xmlSchemaInstanceNS = "http://www.w3.org/2001/XMLSchema-instance";

struct grantee {
    std::string XMLNS;   // attribute "xmlns:xsi"
    std::string XMLXSI;  // attribute "xsi:type"
    std::string Type;
    std::string ID;           // left out when empty
    std::string DisplayName;  // left out when empty
    std::string URI;          // left out when empty

    void EncodeXML(XMLWriter& x) const;
};

struct grant {
    grantee Grantee;
    std::string Permission;

    void EncodeXML(XMLWriter& x) const;
};

struct accessControlPolicy {
    struct owner {
        std::string ID;           // always written
        std::string DisplayName;  // always written
    } Owner;
    std::vector<grant> Grants;  // inside AccessControlList

    void EncodeXML(XMLWriter& x) const;
};

struct corsRule {
    std::vector<std::string> AllowedHeaders;
    std::vector<std::string> AllowedMethods;
    std::vector<std::string> AllowedOrigins;
    std::vector<std::string> ExposeHeaders;
    int64_t MaxAgeSeconds = 0;

    void EncodeXML(XMLWriter& x) const;
};

struct corsConfiguration {
    std::vector<corsRule> CorsRule;

    void EncodeXML(XMLWriter& x) const;
};

struct tagElem {
    std::string Key;
    std::string Value;
};

struct tagSet {
    std::vector<tagElem> Tag;
};

struct tagging {
    tagSet TagSet;

    void EncodeXML(XMLWriter& x) const;
};

// The answers: full control for a canonical user without ID; no CORS rule;
// one tag with an empty key and value.
accessControlPolicy fixedACLAnswer();
corsConfiguration fixedCORSAnswer();
tagging fixedTaggingAnswer();

}  // namespace vorex
