// The listings of the FS object layer: the shared listing routine over a
// tree walk of the bucket's directories, with this layer's lister and object
// information. Metadata files never show up: they live in the meta bucket.
#include <algorithm>

#include "base/strings.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_listing.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

ListDirFunc FSObjects::listDirFactory() {
    return [this](const std::string& bucket, const std::string& prefixDir,
                  const std::string& prefixEntry) -> std::vector<std::string> {
        // A path of the file system has no empty element: a directory named
        // with a leading "/" or with "//" holds nothing, where joining would
        // list the directory that the cleaned path names under a prefix that
        // none of its entries has.
        if (HasPrefix(prefixDir, "/") || Contains(prefixDir, "//")) return {};
        auto entries = readDir(pathJoin(fsPath, bucket, prefixDir));
        if (!entries.ok()) {
            if (entries.err() != errFileNotFound) logger::LogIf(Context::Background(), entries.err());
            return {};
        }
        std::sort(entries->begin(), entries->end());
        return filterMatchingPrefix(std::move(*entries), prefixEntry);
    };
}

Result<ListObjectsInfo> FSObjects::ListObjects(const Context& ctx, const std::string& bucket,
                                               const std::string& prefix, const std::string& marker,
                                               const std::string& delimiter, int maxKeys) {
    ObjectInfoFunc info = [this](const Context& c, const std::string& b, const std::string& o) {
        return getObjectInfo(c, b, o);
    };
    return listObjects(ctx, *this, bucket, prefix, marker, delimiter, maxKeys, listPool, listDirFactory(), info,
                       {info});
}

Result<ListObjectsV2Info> FSObjects::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix, const std::string& continuationToken,
                                                   const std::string& delimiter, int maxKeys, bool /*fetchOwner*/,
                                                   const std::string& startAfter) {
    return listObjectsV2ViaV1(*this, ctx, bucket, prefix, continuationToken, delimiter, maxKeys, startAfter);
}

}  // namespace vorex
