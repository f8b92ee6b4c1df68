// Addresses named in error and help texts: where users report problems, ask
// for help, and read the set-up guides.
//
// Thread safety: constants.
#pragma once

namespace vorex {

inline constexpr const char* kIssueTrackerURL = "https://github.com/vorex/vorex/issues";
inline constexpr const char* kSupportChatURL = "https://chat.vorex.dev";
inline constexpr const char* kErasureQuickstartGuideURL = "https://docs.vorex.dev/erasure-code-quickstart";
inline constexpr const char* kServerConfigGuideURL = "https://docs.vorex.dev/server-config";
inline constexpr const char* kTLSGuideURL = "https://docs.vorex.dev/tls-setup";
inline constexpr const char* kStorageClassDocURL = "https://docs.vorex.dev/storage-class";

}  // namespace vorex
