// The body of a multi-object delete: any bytes either parse into a request
// or give an error; a parsed request encodes into an answer that parses as
// XML again, with every key written back.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/xml.h"
#include "cmd/api/multi_delete_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto req = vorex::parseDeleteObjectsRequest(std::span<const uint8_t>(data, size));
    if (!req.ok()) {
        if (req.err().Message().empty()) std::abort();
        return 0;
    }
    vorex::DeleteObjectsResponse resp;
    for (const auto& o : req->Objects) {
        if (req->Quiet) {
            resp.Errors.push_back({"InternalError", "msg", o.ObjectName});
        } else {
            resp.DeletedObjects.push_back(o);
        }
    }
    vorex::XMLWriter x;
    resp.EncodeXML(x);
    const std::string out = std::move(x).str();
    pugi::xml_document doc;
    // Names with bytes XML cannot carry may not survive; the document must still be one.
    if (!doc.load_buffer(out.data(), out.size(), pugi::parse_default, pugi::encoding_utf8)) std::abort();
    size_t n = 0;
    for (pugi::xml_node c : doc.document_element().children()) n += c.type() == pugi::node_element;
    if (n != req->Objects.size()) std::abort();
    return 0;
}
