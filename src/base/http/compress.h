// A compressing handler: the answer of the wrapped handler is sent gzip- or
// deflate-encoded (zlib framing) when the request's "Accept-Encoding" offers
// one of them (the first one offered wins; a "q=0" offer does not count).
// It sets "Content-Encoding", adds "Accept-Encoding" to "Vary" and drops
// "Content-Length". Answers without a body (HEAD, 204, 304) and answers
// the handler encoded itself pass unchanged.
//
// Thread safety: the wrapped handler runs as usual; each answer has its own
// compressor.
#pragma once

#include "base/http/handler.h"

namespace vorex::http {

// `level` is a zlib level (-1: zlib's default).
Handler CompressHandler(Handler h, int level = -1);

}  // namespace vorex::http
