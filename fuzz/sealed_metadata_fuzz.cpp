// The encryption entries of stored object metadata and the SSE-C request
// headers, from outside bytes. The input is cut at newlines into the entry
// values (IV, seal label, sealed key, key id, sealed data key), an ETag and
// the three SSE-C header values. Whatever parses must unseal without harm
// under a fixed key (and fail: the key is not the one that sealed it), and an
// SSE-C record that parses must come back the same through its create
// operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/sse.h"
#include "fuzz_fields.h"

namespace {

namespace crypto = vorex::crypto;
using vorex::fuzz::fields;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = fields(data, size, 9);
    crypto::Metadata md{
        {std::string(crypto::MetaIV), f[0]},
        {std::string(crypto::MetaAlgorithm), f[1]},
        {std::string(crypto::MetaSealedKeySSEC), f[2]},
        {std::string(crypto::MetaSealedKeyS3), f[2]},
        {std::string(crypto::MetaKeyID), f[3]},
        {std::string(crypto::MetaDataEncryptionKey), f[4]},
    };
    std::array<uint8_t, 32> ext{};
    ext.fill(0x42);

    if (auto sealed = crypto::ssec.ParseMetadata(md); sealed.ok()) {
        crypto::ObjectKey key{};
        auto err = key.Unseal(ext, *sealed, crypto::DomainSSEC, "bucket", "object");
        if (!err) std::abort();  // no input seals under a key it does not know
        if (sealed->Algorithm == crypto::SealAlgorithm) {
            auto again = crypto::ssec.ParseMetadata(crypto::ssec.CreateMetadata(nullptr, *sealed));
            if (!again.ok() || again->Key != sealed->Key || again->IV != sealed->IV ||
                again->Algorithm != sealed->Algorithm) {
                std::abort();
            }
        } else if (sealed->Algorithm != crypto::InsecureSealAlgorithm) {
            std::abort();
        }
    }
    if (auto s3 = crypto::s3.ParseMetadata(md); s3.ok()) {
        if (s3->Sealed.Algorithm != crypto::SealAlgorithm || s3->KeyID != f[3]) std::abort();
        crypto::ObjectKey key{};
        if (!key.Unseal(ext, s3->Sealed, crypto::DomainSSES3, "bucket", "object")) std::abort();
    }

    crypto::ObjectKey etagKey{};
    etagKey.fill(0x17);
    auto etag = etagKey.UnsealETag({reinterpret_cast<const uint8_t*>(f[5].data()), f[5].size()});
    if (f[5].size() <= 16 && (!etag.ok() || etag->size() != f[5].size())) std::abort();

    vorex::http::Header h;
    h.Set(crypto::SSECAlgorithm, f[6]);
    h.Set(crypto::SSECKey, f[7]);
    h.Set(crypto::SSECKeyMD5, f[8]);
    if (auto k = crypto::ssec.ParseHTTP(h); k.ok() && f[6] != "AES256") std::abort();
    return 0;
}
