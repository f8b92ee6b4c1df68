/*
 * Renders the message texts of the object-layer errors and converts drive errors into those typed
 * errors. Errors that name a bucket and object share one template expander, while types with their
 * own fields join their text by hand. The conversion is a chain of comparisons in which the number
 * of names supplied decides whether, and to which type, an error is mapped.
 */
#include "cmd/objectlayer/object_api_errors.h"

#include "base/io.h"
#include "base/strings.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

std::string namedErrorText(std::string_view text, const std::string& bucket, const std::string& object) {
    std::string out;
    out.reserve(text.size() + bucket.size() + object.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Expansion is a single pass over the template, so braces inside a bucket or object name
        // are never expanded again. With bucket "photos" and object "a/b/c", "{b}/{d}" becomes
        // "photos/a/b". An unknown letter falls through and its braces are copied as they stand.
        if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
            switch (text[i + 1]) {
                case 'b':
                    out += bucket;
                    // Skips the letter; the loop's own increment then steps over the closing
                    // brace.
                    i += 2;
                    continue;
                case 'o':
                    out += object;
                    i += 2;
                    continue;
                case 'd':
                    out += PathDir(object);
                    i += 2;
                    continue;
                default: break;
            }
        }
        out += text[i];
    }
    return out;
}

std::string UnsupportedDelimiter::Message() const {
    return "delimiter '" + Delimiter + "' is not supported. Only '/' is supported";
}
std::string InvalidUploadIDKeyCombination::Message() const {
    return "Invalid combination of uploadID marker '" + UploadIDMarker + "' and marker '" + KeyMarker + "'";
}
std::string InvalidMarkerPrefixCombination::Message() const {
    return "Invalid combination of marker '" + Marker + "' and prefix '" + Prefix + "'";
}
// Offsets 0 and 99 on a resource of 50 bytes read "bytes 0-99/50".
std::string InvalidRange::Message() const {
    return "The requested range \"bytes " + std::to_string(OffsetBegin) + "-" + std::to_string(OffsetEnd) +
           "/" + std::to_string(ResourceSize) + "\" is not satisfiable.";
}
std::string OperationTimedOut::Message() const {
    return "Operation timed out: " + Path;
}
std::string MalformedUploadID::Message() const {
    return "Malformed upload id " + UploadID;
}
std::string InvalidUploadID::Message() const {
    return "Invalid upload id " + UploadID;
}
std::string InvalidPart::Message() const {
    return "Specified part could not be found. PartNumber " + std::to_string(PartNumber) + ", Expected " +
           ExpETag + ", got " + GotETag;
}
// PartSize and PartETag do not appear in the text; a caller that needs them must read the fields.
std::string PartTooSmall::Message() const {
    return "Part size for " + std::to_string(PartNumber) + " should be at least 5MB";
}

Error toObjectErrParams(const Error& err, std::span<const std::string_view> params) {
    if (!err) return {};
    const size_t n = params.size();
    // These index the names without a bounds check, so each use must sit behind a test of n. They
    // are lambdas so that nothing is read until such a test has passed.
    auto bucket = [&] { return std::string(params[0]); };
    auto object = [&] { return std::string(params[1]); };

    if (err == errVolumeNotFound) return n >= 1 ? Error(BucketNotFound(bucket())) : err;
    if (err == errVolumeNotEmpty) return n >= 1 ? Error(BucketNotEmpty(bucket())) : err;
    if (err == errVolumeExists) return n >= 1 ? Error(BucketExists(bucket())) : err;
    if (err == errDiskFull) return StorageFull();
    if (err == errTooManyOpenFiles) return SlowDown();
    if (err == errFileAccessDenied) return n >= 2 ? Error(PrefixAccessDenied(bucket(), object())) : err;
    if (err == errParentIsFile) return n >= 2 ? Error(ParentIsObject(bucket(), object())) : err;
    if (err == errNotRegularFile) return n >= 2 ? Error(ObjectExistsAsDirectory(bucket(), object())) : err;
    if (err == errFileNotFound) {
        // The third name is what separates an upload call from an object call, so passing an extra
        // name changes the error type reported.
        if (n == 2) return ObjectNotFound(bucket(), object());
        if (n == 3) return InvalidUploadID(bucket(), object(), std::string(params[2]));
        return err;
    }
    if (err == errFileNameTooLong) return n >= 2 ? Error(ObjectNameInvalid(bucket(), object())) : err;
    if (err == errDataTooLarge) return n >= 2 ? Error(ObjectTooLarge(bucket(), object())) : err;
    if (err == errDataTooSmall) return n >= 2 ? Error(ObjectTooSmall(bucket(), object())) : err;
    if (err == errReadQuorum) return InsufficientReadQuorum();
    if (err == errWriteQuorum) return InsufficientWriteQuorum();
    if (err == io::ErrUnexpectedEOF || err == io::ErrShortWrite) return IncompleteBody();
    // An error converted earlier matches none of the tests and comes through here, so converting
    // twice does no harm.
    return err;
}

}  // namespace vorex
