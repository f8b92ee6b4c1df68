#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/web/json_rpc.h"
#include "cmd/web/web_zip.h"

namespace vorex {

Result<DownloadZipArgs> DownloadZipArgs::Parse(std::string_view body) {
    if (JSONTooDeep(body)) return Error::New("the request nests too deeply");
    nlohmann::json doc;
    try {
        // One value, read as a stream reads it: what follows it is not looked at.
        std::istringstream in{std::string(body)};
        in >> doc;
    } catch (const nlohmann::json::exception& e) {
        return Error::New(e.what());
    }
    if (!doc.is_object()) return Error::New("the request is not a JSON object");
    DownloadZipArgs a;
    if (Error err = jsonrpc::readStrings(doc, "objects", a.Objects)) return err;
    if (Error err = jsonrpc::readString(doc, "prefix", a.Prefix)) return err;
    if (Error err = jsonrpc::readString(doc, "bucketname", a.BucketName)) return err;
    return a;
}

std::string zipEntryName(std::string_view fullName, std::string_view prefix) {
    std::string_view name = fullName;
    if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    // Only plain elements: nothing climbs out of the folder the archive is
    // unpacked in, or starts at its root.
    std::string out;
    for (const std::string& elem : Split(name, "/")) {
        if (elem.empty() || elem == "." || elem == "..") continue;
        if (!out.empty()) out += '/';
        out += elem;
    }
    if (!out.empty() && name.ends_with("/")) out += '/';
    return out;
}

}  // namespace vorex
