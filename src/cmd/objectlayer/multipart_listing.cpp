/*
 * Finds the object an upload record stands for and makes listing pages from collected uploads.
 * uploadNameValue joins bucket and object into one value, uploadObjectOf splits it again, and
 * listedUploadObject adds the fallback and the prefix test. pageMultipartUploads sorts, steps past
 * the markers and fills the page in one pass. Its next markers name the last entry on the page, so
 * a client that hands them back goes on right behind it.
 */
#include "cmd/objectlayer/multipart_listing.h"

#include <algorithm>

#include "base/strings.h"

namespace vorex {

std::string uploadNameValue(const std::string& bucket, const std::string& object) {
    return bucket + "/" + object;
}

std::string uploadObjectOf(std::string_view value, std::string_view bucket) {
    // Bucket names hold no "/": the first one ends the bucket.
    const size_t slash = value.find('/');
    // Compares the whole bucket part, so "photos2/a" is not taken for bucket "photos", while
    // "photos/a/b" gives "a/b".
    if (slash == std::string_view::npos || value.substr(0, slash) != bucket) return "";
    return std::string(value.substr(slash + 1));
}

std::string listedUploadObject(const std::map<std::string, std::string>& meta, std::string_view bucket,
                               const std::string& prefix, bool underExactKey) {
    std::string object;
    if (auto it = meta.find(std::string(uploadNameKey)); it != meta.end()) {
        // An entry naming another bucket gives "", and the fallback to the prefix is not tried
        // then.
        object = uploadObjectOf(it->second, bucket);
    } else if (underExactKey) {
        object = prefix;
    }
    return HasPrefix(object, prefix) ? object : "";
}

ListMultipartsInfo pageMultipartUploads(std::vector<MultipartInfo> uploads, const std::string& prefix,
                                        const std::string& keyMarker, const std::string& uploadIDMarker,
                                        const std::string& delimiter, int maxUploads) {
    ListMultipartsInfo result;
    result.KeyMarker = keyMarker;
    result.UploadIDMarker = uploadIDMarker;
    result.Prefix = prefix;
    result.Delimiter = delimiter;
    result.MaxUploads = maxUploads;

    // Each backend hands the uploads of one key in its own order.
    std::stable_sort(uploads.begin(), uploads.end(),
                     [](const MultipartInfo& a, const MultipartInfo& b) { return a.Object < b.Object; });

    // Where the page starts.
    size_t i = 0;
    if (!keyMarker.empty()) {
        while (i < uploads.size() && uploads[i].Object < keyMarker) i++;
        const size_t firstOfMarker = i;
        while (i < uploads.size() && uploads[i].Object == keyMarker) i++;
        // A common prefix given back as the marker: what it folded is behind.
        if (uploadIDMarker.empty() && !delimiter.empty() && HasSuffix(keyMarker, delimiter)) {
            while (i < uploads.size() && HasPrefix(uploads[i].Object, keyMarker)) i++;
        }
        // Goes back into the marker's own uploads to resume behind the given id. If that id is no
        // longer there, `i` stays behind all uploads of the key.
        if (!uploadIDMarker.empty()) {
            for (size_t j = firstOfMarker; j < i; j++) {
                if (uploads[j].UploadID == uploadIDMarker) {
                    i = j + 1;
                    break;
                }
            }
        }
    }

    size_t entries = 0;
    for (; i < uploads.size(); i++) {
        const MultipartInfo& u = uploads[i];
        if (!HasPrefix(u.Object, prefix)) continue;
        std::string common;
        if (!delimiter.empty()) {
            // Searching starts behind the prefix, so its own delimiters fold nothing: prefix "a/"
            // turns "a/b/c" into "a/b/".
            const size_t at = u.Object.find(delimiter, prefix.size());
            if (at != std::string::npos) common = u.Object.substr(0, at + delimiter.size());
        }
        // Sorting puts the objects of one common prefix side by side, so the last one is enough to
        // compare. This stands before the maximum test, so that uploads already folded do not make
        // a full page look truncated.
        if (!common.empty() && !result.CommonPrefixes.empty() && result.CommonPrefixes.back() == common) continue;
        if (int(entries) >= maxUploads) {
            // No page without an entry can move a client on: a maximum of 0
            // answers an empty, complete page.
            result.IsTruncated = entries > 0;
            break;
        }
        entries++;
        if (!common.empty()) {
            result.CommonPrefixes.push_back(common);
            result.NextKeyMarker = common;
            // An empty id beside a common prefix makes the next call skip everything under that
            // prefix.
            result.NextUploadIDMarker.clear();
        } else {
            result.Uploads.push_back(u);
            result.NextKeyMarker = u.Object;
            result.NextUploadIDMarker = u.UploadID;
        }
    }
    if (!result.IsTruncated) {
        result.NextKeyMarker.clear();
        result.NextUploadIDMarker.clear();
    }
    return result;
}

}  // namespace vorex
