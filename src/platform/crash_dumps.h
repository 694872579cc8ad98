// Keeping the program's memory (data key, passphrases, channel keys) out of crash dumps.
#pragma once

#include "util/result.h"

namespace vantrel::platform {

// The environment variable that, set to "1", leaves crash dumps as the system has them (for a
// bug report).
inline constexpr const char* kAllowCoreDumpsVariable = "VANTREL_ALLOW_CORE_DUMPS";

// Makes this process non-dumpable and sets its core-file limit to 0, unless
// VANTREL_ALLOW_CORE_DUMPS=1. Called first thing in every executable that can hold a key or a
// passphrase. A non-dumpable process also keeps other processes of the same user from reading
// its memory.
Status disable_crash_dumps();

}  // namespace vantrel::platform
