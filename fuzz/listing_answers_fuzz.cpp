// The client's reading of listing and multi-object delete and object ACL answers from a
// peer: the first byte picks the decoder, the rest is the body. Nothing may
// crash; a decoder that fails says why.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/chan.h"
#include "s3client/api.h"
#include "s3client/api_records.h"
#include "s3client/utils.h"

namespace {

using namespace vorex;
using namespace vorex::s3client;

void listingCheck(bool ok) {
    if (!ok) std::abort();
}

template <class R>
void listingDecode(const std::string& body, Error (*decode)(const pugi::xml_node&, R&)) {
    io::StringReader r(body);
    R out;
    Error err = xmlDecoder(r, [&](const pugi::xml_node& root) { return decode(root, out); });
    if (err) listingCheck(!err.Message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
        case 0: listingDecode<ListBucketResult>(body, decodeListBucketResult); break;
        case 1: listingDecode<ListBucketV2Result>(body, decodeListBucketV2Result); break;
        case 2: listingDecode<std::vector<BucketInfo>>(body, decodeListAllMyBucketsResult); break;
        case 3: listingDecode<ListMultipartUploadsResult>(body, decodeListMultipartUploadsResult); break;
        case 4: listingDecode<ListObjectPartsResult>(body, decodeListObjectPartsResult); break;
        case 5: listingDecode<accessControlPolicy>(body, decodeAccessControlPolicy); break;
        default: {
            Chan<RemoveObjectError> out(1 << 16);
            io::StringReader r(body);
            processRemoveMultiObjectsResponse(r, {}, out);
            out.Close();
            while (auto e = out.TryRecv()) listingCheck(static_cast<bool>(e->Err));
            break;
        }
    }
    return 0;
}
