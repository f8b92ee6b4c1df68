/*
 * Turns object-layer calls on the meta bucket into byte vectors and a single "not found" error.
 * Reading and the existence test translate ObjectNotFound before the logging call, so an absent
 * record leaves no log entry. Writing hands its errors back unlogged.
 */
#include "cmd/config/config_object.h"

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/hash.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/storage/meta_buckets.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

void logConfigFailure(const Context& ctx, const std::string& configFile, const Error& err) {
    auto info = logger::GetReqInfo(ctx);
    info->SetTags("configFile", configFile);
    logger::LogIf(logger::SetReqInfo(ctx, info), err);
}

}  // namespace

Result<std::vector<uint8_t>> readConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& configFile) {
    io::BytesBuffer buf;
    Error err = objAPI.GetObject(ctx, std::string(systemMetaBucket), configFile, 0, -1, buf, "", ObjectOptions{});
    if (err) {
        if (err.As<ObjectNotFound>()) return errConfigFileNotFound;
        logConfigFailure(ctx, configFile, err);
        return err;
    }
    // A zero-length object is read without error, so the ObjectNotFound branch above misses it and
    // this test is needed.
    if (buf.Len() == 0) return errConfigFileNotFound;
    auto b = buf.Bytes();
    // Copied out because buf is destroyed on return.
    return std::vector<uint8_t>(b.begin(), b.end());
}

Error saveConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& configFile,
                 std::span<const uint8_t> data) {
    io::BytesReader src(data);
    const auto size = static_cast<int64_t>(data.size());
    // The digest is taken from data before the upload starts, so it describes the bytes src was
    // given.
    auto hr = hash::NewReader(src, size, "", getSHA256Hash(data), size, false);
    if (!hr.ok()) return hr.err();
    auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
    auto info = objAPI.PutObject(ctx, std::string(systemMetaBucket), configFile, *pr, ObjectOptions{});
    return info.ok() ? Error() : info.err();
}

// Looks at object info only, never the length: a zero-length object passes here, yet readConfig
// reports it as not found.
Error checkConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& configFile) {
    auto info = objAPI.GetObjectInfo(ctx, std::string(systemMetaBucket), configFile, ObjectOptions{});
    if (info.ok()) return {};
    if (info.err().As<ObjectNotFound>()) return errConfigFileNotFound;
    logConfigFailure(ctx, configFile, info.err());
    return info.err();
}

}  // namespace vorex
