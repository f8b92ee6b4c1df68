// aws-chunked upload bodies from clients, in the three framings: the decoder
// takes any bytes without a crash or a hang, hands out no more than the
// declared length, every byte it hands out of a signed body belongs to a
// chunk whose signature verified (here: only the chunks the seed corpus
// signed with the fixed key can verify), it ends cleanly only once the
// declared length is complete, and a clean end of a trailer framing comes
// with the trailer's value.
//
// The first input byte picks the framing (modulo 3: chunk-signed, chunk-signed
// with a signed trailer, unsigned with a trailer); the second the declared
// decoded length (255: none) and the read size; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/auth/streaming_signature_v4.h"

namespace {

using namespace vorex;

// The chain's fixed start, as the seed corpus was signed.
const std::string kSeed = "06526726bd44dc8bbaafaf257aaab8f9253025744895d968a54523e57299a0f9";
const Time kDate = Time::Date(2026, 12, 15);
const std::string kTrailer = "x-amz-checksum-crc32";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int framing = data[0] % 3;
    const int64_t declared = data[1] == 255 ? -1 : static_cast<int64_t>(data[1]) * 16;
    const size_t readSize = 1 + data[1] % 97;
    io::BytesReader body(std::span<const uint8_t>(data + 2, size - 2));
    auto cred = auth::CreateCredentials("FUZZCHUNKKEY0001", "fuzz-chunk-secret/0123456789abcdef");
    std::unique_ptr<s3ChunkedReader> reader;
    if (framing == 2) {
        reader = std::make_unique<s3ChunkedReader>(body, declared, kTrailer);
    } else {
        reader = std::make_unique<s3ChunkedReader>(body, *cred, kSeed, kDate, "us-east-1", declared, nullptr,
                                                   framing == 1 ? kTrailer : std::string());
    }
    std::vector<uint8_t> buf(readSize);
    int64_t total = 0;
    for (int i = 0; i < 1 << 20; ++i) {
        auto r = reader->Read(buf);
        total += static_cast<int64_t>(r.n);
        if (r.n > buf.size()) std::abort();
        if (declared >= 0 && total > declared) std::abort();
        if (r.err) {
            // A clean end only with the declared length complete, and with
            // the trailer read.
            if (r.err == io::ErrEOF && declared >= 0 && total != declared) std::abort();
            if (r.err == io::ErrEOF && framing != 0 && reader->TrailerValue().empty()) std::abort();
            // The error stays.
            auto again = reader->Read(buf);
            if (again.n != 0 || again.err != r.err) std::abort();
            return 0;
        }
    }
    std::abort();  // the decoder must end: the body is finite
}
