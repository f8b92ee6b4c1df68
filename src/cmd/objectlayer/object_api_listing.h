// The generic listing of a bucket over a tree walk, used by the single-disk
// backend: pages of at most 1000 entries, each page after the first taking
// back the walk that the previous page parked in the backend's pool.
//
// Every way out of a listing leaves its walk either parked in the pool or
// ended: a listing that fails on an entry ends its walk rather than leaving
// it running with nobody to read it.
//
// Thread safety: both functions may run on many request tasks at once; they
// share only the pool, which does its own locking.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "cmd/objectlayer/tree_walk.h"
#include "cmd/objectlayer/tree_walk_pool.h"

namespace vorex {

class ObjectLayer;

// The information of one object or directory entry of a bucket.
using ObjectInfoFunc = std::function<Result<ObjectInfo>(const Context& ctx, const std::string& bucket,
                                                        const std::string& object)>;

// One page of `bucket` below `prefix`, after `marker`, with the delimiter "/"
// (a directory level, sub-directories as Prefixes) or "" (everything below
// the prefix). Another delimiter goes to listObjectsNonSlash. The arguments
// are checked with checkListObjsArgs; its error is returned. At most 1000
// entries (a negative maximum counts as 1000; 0 gives an empty page).
// Objects are looked up with `getObjInfo`, directory entries with each of
// `getObjectInfoDirs` in turn; an entry whose lookup fails with
// errFileNotFound or errReadQuorum is left out; other lookup errors fail the
// page with toObjectErr(err, bucket, prefix).
Result<ListObjectsInfo> listObjects(const Context& ctx, ObjectLayer& obj, const std::string& bucket,
                                    const std::string& prefix, const std::string& marker,
                                    const std::string& delimiter, int maxKeys, TreeWalkPool& tpool,
                                    const ListDirFunc& listDir, const ObjectInfoFunc& getObjInfo,
                                    const std::vector<ObjectInfoFunc>& getObjectInfoDirs = {});

// The listing for a delimiter other than "" and "/": a recursive walk of the
// prefix from its start, entries holding the delimiter after the prefix
// folded into one common prefix each. No argument check and no pool; the walk
// is ended on return. Stops once the page holds `maxKeys` entries (never for
// a negative maximum).
Result<ListObjectsInfo> listObjectsNonSlash(const Context& ctx, ObjectLayer& obj, const std::string& bucket,
                                            const std::string& prefix, const std::string& marker,
                                            const std::string& delimiter, int maxKeys, TreeWalkPool& tpool,
                                            const ListDirFunc& listDir, const ObjectInfoFunc& getObjInfo,
                                            const std::vector<ObjectInfoFunc>& getObjectInfoDirs = {});

}  // namespace vorex
