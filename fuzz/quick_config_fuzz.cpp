// Configuration documents as they arrive from files, etcd keys or an
// administrator's upload: the duplicate-member check, the JSON and YAML
// decoders and the syntax-error excerpt. Any text either decodes or is
// refused; what decodes encodes again and decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes_reader.h"
#include "pkg/quick/encoding.h"
#include "pkg/quick/record.h"

namespace {

using namespace vorex::quick;

struct cred {
    std::string AccessKey;
    std::string SecretKey;
    static constexpr auto quickRecord() {
        return Record<cred>("cred", Field("AccessKey", "accessKey", &cred::AccessKey),
                            Field("SecretKey", "secretKey", &cred::SecretKey));
    }
};

struct doc {
    std::string Version;
    cred Credential;
    bool Flag = false;
    int32_t Small = 0;
    uint64_t Big = 0;
    double Ratio = 0;
    std::vector<std::string> List;
    std::map<std::string, cred> Users;
    std::optional<int64_t> Limit;
    static constexpr auto quickRecord() {
        return Record<doc>("doc", Field("Version", "version", &doc::Version),
                           Field("Credential", "credential", &doc::Credential), Field("Flag", "flag", &doc::Flag),
                           Field("Small", "small", &doc::Small), Field("Big", "big", &doc::Big),
                           Field("Ratio", "ratio", &doc::Ratio), Field("List", "list", &doc::List),
                           Field("Users", "users", &doc::Users), Field("Limit", "limit", &doc::Limit));
    }
};

template <class Enc>
void roundTrip(std::string_view text) {
    Enc enc;
    doc d;
    if (enc.Unmarshal(text, d)) return;
    auto again = enc.Marshal(d);
    if (!again.ok()) abort();
    doc back;
    if (enc.Unmarshal(*again, back)) abort();
    if (!Codec<doc>::Equal(d, back)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)checkDupJSONKeys(text);
    roundTrip<jsonEncoding>(text);
    roundTrip<yamlEncoding>(text);
    vorex::io::BytesReader r(std::span<const uint8_t>(data, size));
    (void)FormatJSONSyntaxError(r, static_cast<int64_t>(size / 2), 25 + static_cast<int>(size % 60));
    return 0;
}
