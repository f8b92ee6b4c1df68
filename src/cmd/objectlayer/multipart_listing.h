// The listing of multipart uploads shared by the backends: which uploads a
// bucket's listing with a prefix, markers, a delimiter and a maximum shows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/objectlayer/object_api_datatypes.h"

namespace vorex {

// The upload record's entry that names the upload's bucket and object
// ("bucket/object"), so that a listing by prefix can find uploads by name;
// it never reaches the completed object's metadata.
inline constexpr std::string_view uploadNameKey = "X-Vorex-Internal-Upload-Name";

std::string uploadNameValue(const std::string& bucket, const std::string& object);
// The object of an upload record's name entry when it names `bucket`, else "".
std::string uploadObjectOf(std::string_view value, std::string_view bucket);

// The object an upload record lists under `prefix` in `bucket`, or "" when
// it lists none: the name the record keeps, or for a record without one
// (written before records named their upload) the prefix itself when the
// record lies where the prefix's uploads do (`underExactKey`).
std::string listedUploadObject(const std::map<std::string, std::string>& meta, std::string_view bucket,
                               const std::string& prefix, bool underExactKey);

// One page from every upload of the bucket, the uploads of one object in the
// backend's order: uploads sorted by object (stably); those at or
// before the markers left out (with an upload-ID marker, the key marker's
// uploads up to and including that id; without one, every upload of the key
// marker and before); objects not under the prefix left out; with a
// delimiter, objects holding it after the prefix folded into common prefixes,
// each counting as one entry against the maximum.
ListMultipartsInfo pageMultipartUploads(std::vector<MultipartInfo> uploads, const std::string& prefix,
                                        const std::string& keyMarker, const std::string& uploadIDMarker,
                                        const std::string& delimiter, int maxUploads);

}  // namespace vorex
