// What a Start configuration changes before the driver gets it,
// whichever way the configuration came: on the platform's Start stream or
// from an instance configuration file.
//
// Callable from any thread; the changes themselves (log level, the group id,
// the cache) are each safe for concurrent readers.
#pragma once

#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/shared_text.h"
#include "sdk/platform/config_cache.h"

namespace rowcast::platform {

// Reads `document` as an instance configuration; then the log level follows
// its `debug` (when present), a non-empty `groupId` replaces the host's
// group id `group`, and `cache` is refilled from its devices. Fails with the reading
// error, changing nothing, when the document is not an instance
// configuration: the driver must then not be started with it.
Status ApplyStartConfig(std::string_view document, ConfigCache& cache, SharedText& group);

}  // namespace rowcast::platform
