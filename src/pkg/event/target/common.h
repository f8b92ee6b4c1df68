// What every target kind shares: the two shared error values, the new-key
// and connection-error helpers, the event key, and the redacted text of a
// target URL.
//
// Thread safety: constants and pure functions; safe from any task.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/net/url.h"
#include "pkg/event/event.h"

namespace vorex::target {

// The target's service cannot be reached; a queued event stays queued.
inline const Error errTargetNotConnected = Error::New("not connected to target server/service");
// The queue already holds its limit of entries.
inline const Error errStoreLimitReached = Error::New("the maximum store limit reached");

// A random version-4 UUID in its 36-character lower-case text form; the
// random source's failure is returned.
Result<std::string> getNewUUID();

// A failed network operation whose cause is ECONNREFUSED, or ECONNRESET.
bool IsConnRefusedErr(const Error& err);
bool isConnResetErr(const Error& err);

// The bucket, "/", and the record's object name with its query escaping
// undone; the unescaping error otherwise.
Result<std::string> eventKey(const event::Event& e);

// The URL's text with any user information (name and password alike)
// shown as "xxxxx", for every log and error text that names a target.
std::string redactedURL(const net::URL& u);

}  // namespace vorex::target
