/*
 * Checks, byte for byte, the XML that listing, copy and location answers produce, and the URL that
 * names an object. A listing test fills an info struct or an argument list, passes it to the
 * matching generate function and compares what encodeResponse returns with a literal document, so
 * element order, empty elements and omitted elements all count. The constants below supply times,
 * namespace, XML declaration and owner. The location test is the one that sets process-wide state,
 * the TLS flag and the trusted proxies, and it must put them back for the tests that run after it.
 */
#include "cmd/api/api_documents.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/handler.h"
#include "base/xml.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/response/api_response.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {
namespace {

// 2019-07-23T05:18:00.123456789Z
const Time t1 = Time::FromUnix(1563859080, 123456789);
// Given without nanoseconds, so it prints as 05:18:01.000Z, while t1 with its 123456789 ns prints
// as 05:18:00.123Z: the documents carry exactly three fractional digits.
const Time t2 = Time::FromUnix(1563859081);
// Starts with a space because it is appended straight after the root element's name.
const std::string ns = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";
// Ends in a newline, which is part of the expected bytes; the elements after it follow one another
// without any line break.
const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The empty DisplayName is written as an opening and closing pair, not left out.
const std::string ownerXML =
    "<Owner><ID>02d6176db174dc93cb1b899f7c6078f08654445fe8cf1b6ce98d8855f66bdbf4</ID><DisplayName></DisplayName></Owner>";

// Builds a listing entry whose time is always t1. An empty name gives an entry that the listings
// drop; an empty etag or storage class shows how absent values are written.
ObjectInfo object(std::string name, std::string etag, int64_t size, std::string storageClass = "STANDARD") {
    ObjectInfo oi;
    oi.Name = std::move(name);
    oi.ETag = std::move(etag);
    oi.Size = size;
    oi.ModTime = t1;
    oi.StorageClass = std::move(storageClass);
    return oi;
}

TEST(ListingDocuments, BucketList) {
    // The braces hold name and creation time, and the buckets are expected in the order given.
    auto doc = generateListBucketsResponse({{"alpha", t1}, {"beta", t2}});
    EXPECT_EQ(encodeResponse(doc),
              decl + "<ListAllMyBucketsResult" + ns + ">" + ownerXML +
                  "<Buckets><Bucket><Name>alpha</Name><CreationDate>2019-07-23T05:18:00.123Z</CreationDate></Bucket>"
                  "<Bucket><Name>beta</Name><CreationDate>2019-07-23T05:18:01.000Z</CreationDate></Bucket></Buckets>"
                  "</ListAllMyBucketsResult>");
    // With no buckets the Buckets element is still written, as an empty pair, and the owner stays.
    EXPECT_EQ(encodeResponse(generateListBucketsResponse({})),
              decl + "<ListAllMyBucketsResult" + ns + ">" + ownerXML + "<Buckets></Buckets></ListAllMyBucketsResult>");
}

// Form-style encoding of names: a space becomes + and ~ becomes %7E, while / is kept, so the key
// "a b~c" is written as a+b%7Ec. Prefix, marker, next marker and common prefixes go through the
// same encoding.
TEST(ListingDocuments, ObjectListV1Encoded) {
    ListObjectsInfo info;
    info.IsTruncated = true;
    info.NextMarker = "dir a/";
    // The second entry has no name and must vanish from the output. The third has no etag and no
    // storage class: its ETag element is empty, without the quotes that surround abc.
    info.Objects = {object("a b~c", "abc", 3), object("", "skipped", 1), object("no-etag", "", 0, "")};
    info.Prefixes = {"dir a/"};
    // The encoding type is recognised whatever its case and echoed as sent, here URL. The key
    // limit of 5000 is echoed as well and not lowered.
    auto doc = generateListObjectsV1Response("bkt", "p x", "m~", "/", "URL", 5000, info);
    EXPECT_EQ(encodeResponse(doc),
              decl + "<ListBucketResult" + ns +
                  "><Name>bkt</Name><Prefix>p+x</Prefix><Marker>m%7E</Marker><NextMarker>dir+a/</NextMarker>"
                  "<MaxKeys>5000</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>"
                  "<Contents><Key>a+b%7Ec</Key><LastModified>2019-07-23T05:18:00.123Z</LastModified>"
                  "<ETag>&#34;abc&#34;</ETag><Size>3</Size>" +
                  ownerXML +
                  "<StorageClass>STANDARD</StorageClass></Contents>"
                  "<Contents><Key>no-etag</Key><LastModified>2019-07-23T05:18:00.123Z</LastModified>"
                  "<ETag></ETag><Size>0</Size>" +
                  ownerXML +
                  "<StorageClass></StorageClass></Contents>"
                  "<CommonPrefixes><Prefix>dir+a/</Prefix></CommonPrefixes>"
                  "<EncodingType>URL</EncodingType></ListBucketResult>");
}

// With no encoding type the key keeps its space, and only XML escaping is applied, to the
// ampersand and the angle brackets.
TEST(ListingDocuments, ObjectListV1Raw) {
    ListObjectsInfo info;
    info.Objects = {object("a b&<c>", "e", 1)};
    auto doc = generateListObjectsV1Response("bkt", "", "", "", "", 1000, info);
    // The empty Prefix, Marker and Delimiter are still written, but the empty next marker and
    // encoding type have no element at all.
    EXPECT_EQ(encodeResponse(doc),
              decl + "<ListBucketResult" + ns +
                  "><Name>bkt</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys><Delimiter></Delimiter>"
                  "<IsTruncated>false</IsTruncated><Contents><Key>a b&amp;&lt;c&gt;</Key>"
                  "<LastModified>2019-07-23T05:18:00.123Z</LastModified><ETag>&#34;e&#34;</ETag><Size>1</Size>" +
                  ownerXML + "<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>");
}

TEST(ListingDocuments, ObjectListV2) {
    // One usable object and one without a name, so that both the output and the key count show the
    // second being skipped.
    std::vector<ObjectInfo> objects = {object("k 1", "e1", 10), object("", "x", 1)};
    std::vector<std::string> prefixes = {"p q/"};
    // Without fetch-owner the owner is written empty; tokens stay as they are.
    auto doc = generateListObjectsV2Response("bkt", "", "tok en", "next key", "s a", "/", "url", false, true, 2,
                                             objects, prefixes);
    // One named object plus one common prefix make 2; the object without a name is not counted.
    EXPECT_EQ(doc.KeyCount, 2);
    EXPECT_EQ(encodeResponse(doc),
              decl + "<ListBucketResult" + ns +
                  "><Name>bkt</Name><Prefix></Prefix><StartAfter>s+a</StartAfter>"
                  "<ContinuationToken>tok en</ContinuationToken><NextContinuationToken>next key</NextContinuationToken>"
                  "<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>"
                  "<Contents><Key>k+1</Key><LastModified>2019-07-23T05:18:00.123Z</LastModified>"
                  "<ETag>&#34;e1&#34;</ETag><Size>10</Size><Owner><ID></ID><DisplayName></DisplayName></Owner>"
                  "<StorageClass>STANDARD</StorageClass></Contents>"
                  "<CommonPrefixes><Prefix>p+q/</Prefix></CommonPrefixes>"
                  "<EncodingType>url</EncodingType></ListBucketResult>");

    // The opposite settings: the owner is asked for and filled in, and the empty start-after, both
    // tokens and the encoding type leave no element behind. Prefix and Delimiter are written even
    // when empty.
    auto owned = generateListObjectsV2Response("bkt", "pre", "", "", "", "", "", true, false, 1000,
                                               {object("k", "e", 1)}, {});
    EXPECT_EQ(encodeResponse(owned),
              decl + "<ListBucketResult" + ns +
                  "><Name>bkt</Name><Prefix>pre</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
                  "<Delimiter></Delimiter><IsTruncated>false</IsTruncated>"
                  "<Contents><Key>k</Key><LastModified>2019-07-23T05:18:00.123Z</LastModified>"
                  "<ETag>&#34;e&#34;</ETag><Size>1</Size>" +
                  ownerXML + "<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>");
}

// The key markers, prefix, upload key and common prefix are encoded, but the upload ID markers are
// not: "k m" becomes k+m while "u m" keeps its space.
TEST(ListingDocuments, UploadList) {
    ListMultipartsInfo info;
    info.KeyMarker = "k m";
    info.UploadIDMarker = "u m";
    info.NextKeyMarker = "n k";
    info.NextUploadIDMarker = "n u";
    info.Delimiter = "/";
    info.Prefix = "p ";
    info.MaxUploads = 10;
    info.IsTruncated = true;
    // Must not show up in the document: the encoding type that counts, and is echoed, is the third
    // argument of the generate call.
    info.EncodingType = "ignored";
    // The storage class given here is not carried over; the expected upload has an empty
    // StorageClass, Initiator and Owner.
    info.Uploads = {{"obj 1", "id-1", t1, "REDUCED_REDUNDANCY"}};
    info.CommonPrefixes = {"c d/"};
    auto doc = generateListMultipartUploadsResponse("bkt", info, "url");
    EXPECT_EQ(encodeResponse(doc),
              decl + "<ListMultipartUploadsResult" + ns +
                  "><Bucket>bkt</Bucket><KeyMarker>k+m</KeyMarker><UploadIdMarker>u m</UploadIdMarker>"
                  "<NextKeyMarker>n+k</NextKeyMarker><NextUploadIdMarker>n u</NextUploadIdMarker>"
                  "<Delimiter>/</Delimiter><Prefix>p+</Prefix><EncodingType>url</EncodingType>"
                  "<MaxUploads>10</MaxUploads><IsTruncated>true</IsTruncated>"
                  "<Upload><Key>obj+1</Key><UploadId>id-1</UploadId>"
                  "<Initiator><ID></ID><DisplayName></DisplayName></Initiator>"
                  "<Owner><ID></ID><DisplayName></DisplayName></Owner><StorageClass></StorageClass>"
                  "<Initiated>2019-07-23T05:18:00.123Z</Initiated></Upload>"
                  "<CommonPrefixes><Prefix>c+d/</Prefix></CommonPrefixes></ListMultipartUploadsResult>");

    // A default-constructed info shows which elements are unconditional: markers, Delimiter,
    // Prefix and MaxUploads appear empty or zero, and only EncodingType is left out.
    ListMultipartsInfo empty;
    EXPECT_EQ(encodeResponse(generateListMultipartUploadsResponse("bkt", empty, "")),
              decl + "<ListMultipartUploadsResult" + ns +
                  "><Bucket>bkt</Bucket><KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker>"
                  "<NextKeyMarker></NextKeyMarker><NextUploadIdMarker></NextUploadIdMarker>"
                  "<Delimiter></Delimiter><Prefix></Prefix><MaxUploads>0</MaxUploads>"
                  "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>");
}

TEST(ListingDocuments, PartList) {
    ListPartsInfo info;
    info.Bucket = "bkt";
    info.Object = "o b";
    info.UploadID = "id";
    // Not echoed: the part list is expected to say STANDARD whatever stands here.
    info.StorageClass = "REDUCED_REDUNDANCY";
    info.PartNumberMarker = 1;
    info.NextPartNumberMarker = 3;
    info.MaxParts = 2;
    info.IsTruncated = true;
    // The second part has no etag. Unlike an object in a listing, a part then gets an empty pair
    // of quotes instead of an empty element.
    info.Parts = {{2, t1, "e2", 5242880, 5242880}, {3, t2, "", 7, 7}};
    // The same ID appears under Initiator and, through ownerXML, under Owner.
    const std::string id = "<ID>02d6176db174dc93cb1b899f7c6078f08654445fe8cf1b6ce98d8855f66bdbf4</ID>";
    EXPECT_EQ(encodeResponse(generateListPartsResponse(info, "url")),
              decl + "<ListPartsResult" + ns +
                  "><Bucket>bkt</Bucket><Key>o+b</Key><UploadId>id</UploadId><Initiator>" + id +
                  "<DisplayName></DisplayName></Initiator>" + ownerXML +
                  "<StorageClass>STANDARD</StorageClass><PartNumberMarker>1</PartNumberMarker>"
                  "<NextPartNumberMarker>3</NextPartNumberMarker><MaxParts>2</MaxParts>"
                  "<IsTruncated>true</IsTruncated>"
                  "<Part><PartNumber>2</PartNumber><LastModified>2019-07-23T05:18:00.123Z</LastModified>"
                  "<ETag>&#34;e2&#34;</ETag><Size>5242880</Size></Part>"
                  "<Part><PartNumber>3</PartNumber><LastModified>2019-07-23T05:18:01.000Z</LastModified>"
                  "<ETag>&#34;&#34;</ETag><Size>7</Size></Part></ListPartsResult>");
    // Without the url encoding type the name is written as stored.
    EXPECT_EQ(generateListPartsResponse(info, "").Key, "o b");
}

TEST(ListingDocuments, CopyResultsAndLocation) {
    EXPECT_EQ(encodeResponse(generateCopyObjectResponse("abc", t1)),
              decl + "<CopyObjectResult" + ns +
                  "><LastModified>2019-07-23T05:18:00.123Z</LastModified><ETag>&#34;abc&#34;</ETag>"
                  "</CopyObjectResult>");
    // The -2 suffix is part of the etag, so the quotes go around the whole of def-2.
    EXPECT_EQ(encodeResponse(generateCopyObjectPartResponse("def-2", t2)),
              decl + "<CopyPartResult" + ns +
                  "><LastModified>2019-07-23T05:18:01.000Z</LastModified><ETag>&#34;def-2&#34;</ETag>"
                  "</CopyPartResult>");
    // The region is the text of the root element itself, not of a child.
    EXPECT_EQ(encodeResponse(LocationResponse{"eu-west-1"}),
              decl + "<LocationConstraint" + ns + ">eu-west-1</LocationConstraint>");
    // An empty region still gives an opening and a closing tag.
    EXPECT_EQ(encodeResponse(LocationResponse{}), decl + "<LocationConstraint" + ns + "></LocationConstraint>");
}

// Two forms are covered. Normally the bucket is the first path segment; when a configured domain
// occurs in the host, the bucket goes in front of the host and the path holds just the object. So
// s3.example.com:9000 with domain example.com and bucket b gives b.s3.example.com:9000/o, port
// kept. For a bare bucket the first form ends in /b, the second in a lone slash.
TEST(ObjectLocation, PathAndVirtualHostForms) {
    struct Case {
        const char* name;
        const char* host;
        const char* proto;  // X-Forwarded-Proto, "" for none
        const char* remote;  // the connection; 10.0.0.9 is the trusted proxy
        bool tls;
        std::vector<std::string> domains;
        const char* bucket;
        const char* object;
        const char* want;
    } cases[] = {
        {"path style", "s3.local:9000", "", "", false, {}, "b", "o", "http://s3.local:9000/b/o"},
        {"bucket only", "s3.local:9000", "", "", true, {}, "b", "", "https://s3.local:9000/b"},
        {"proxy scheme", "s3.local", "HTTPS", "10.0.0.9:1", false, {}, "b", "o", "https://s3.local/b/o"},
        // A scheme named by anyone else, or one the server does not answer by, counts for nothing.
        {"client's scheme", "s3.local", "HTTPS", "192.0.2.1:1", false, {}, "b", "o", "http://s3.local/b/o"},
        {"client's gopher", "s3.local", "gopher", "192.0.2.1:1", true, {}, "b", "o", "https://s3.local/b/o"},
        {"proxy's gopher", "s3.local", "gopher", "10.0.0.9:1", false, {}, "b", "o", "http://s3.local/b/o"},
        {"domain in host", "s3.example.com:9000", "", "", false, {"example.com"}, "b", "o",
         "http://b.s3.example.com:9000/o"},
        {"domain, bucket only", "example.com", "", "", false, {"other.org", "example.com"}, "b", "",
         "http://b.example.com/"},
        {"domain not in host", "10.0.0.1:9000", "", "", false, {"example.com"}, "b", "o", "http://10.0.0.1:9000/b/o"},
        {"names cleaned and escaped", "h", "", "", false, {}, "b", "dir//a b", "http://h/b/dir/a%20b"},
    };
    // Saved because the flag is shared by the whole process and every case overwrites it.
    const bool savedTLS = tlsEnabled;
    handlers::SetTrustedProxies({"10.0.0.9"});
    for (const auto& c : cases) {
        http::Request r;
        r.Host = c.host;
        r.RemoteAddr = c.remote;
        // Left unset for an empty proto, so those cases test an absent header and not an empty
        // one.
        if (*c.proto) r.Header.Set("X-Forwarded-Proto", c.proto);
        // The scheme used when no acceptable forwarded one exists: the proxy's gopher falls back
        // to http here because tls is false.
        tlsEnabled = c.tls;
        EXPECT_EQ(getObjectLocation(r, c.domains, c.bucket, c.object), c.want) << c.name;
    }
    // Always reached after the loop, since a failed EXPECT does not leave the test as an ASSERT
    // would.
    tlsEnabled = savedTLS;
    handlers::SetTrustedProxies({});

    // Without a host the result has neither scheme nor authority, and the configured domain plays
    // no part. Cleaning this path drops the doubled slash, the dot, the pair x/.. and the trailing
    // slash, which leaves /b/o.
    http::Request noHost;
    noHost.URL.Path = "//b/./x/../o/";
    EXPECT_EQ(getObjectLocation(noHost, {"example.com"}, "b", "o"), "/b/o");
}

}  // namespace
}  // namespace vorex
