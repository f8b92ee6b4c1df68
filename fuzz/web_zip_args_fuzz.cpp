// ZIP download bodies from anyone: the body parser must never fail but with
// an error, and the archive entry name of every selected object (and of any
// name and prefix at all) must stay inside the archive: no leading "/", no
// empty, "." or ".." element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "cmd/web/web_zip.h"

namespace {

void checkEntryName(const std::string& name) {
    if (name.empty()) return;
    if (name.front() == '/') std::abort();
    std::string_view rest = name;
    if (rest.back() == '/') rest.remove_suffix(1);
    size_t start = 0;
    while (true) {
        const size_t slash = rest.find('/', start);
        const std::string_view elem = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (elem.empty() || elem == "." || elem == "..") std::abort();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto args = vorex::DownloadZipArgs::Parse(in);
    if (args.ok()) {
        for (const std::string& object : args->Objects) {
            checkEntryName(vorex::zipEntryName(vorex::pathJoin(args->Prefix, object), args->Prefix));
        }
    }
    const size_t cut = in.find('\n');
    if (cut != std::string_view::npos) checkEntryName(vorex::zipEntryName(in.substr(cut + 1), in.substr(0, cut)));
    return 0;
}
