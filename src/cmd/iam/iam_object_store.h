// The identity records as objects of the meta bucket ".vorex.sys": read and
// written whole (readConfig, saveConfig), deleted with DeleteObject, record
// folders listed a directory level at a time in pages of 1000.
//
// Thread safety: stateless; safe from any task.
#pragma once

#include <memory>

#include "cmd/iam/iam_store_api.h"

namespace vorex {

// Entries per listing page.
inline constexpr int iamListPageSize = 1000;

std::shared_ptr<IAMStorageAPI> newIAMObjectStore();

}  // namespace vorex
