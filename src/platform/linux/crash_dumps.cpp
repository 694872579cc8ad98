#include "platform/crash_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vantrel::platform {

Status disable_crash_dumps() {
    const char* allow = std::getenv(kAllowCoreDumpsVariable);
    if (allow && std::string_view(allow) == "1") return {};
    // The limit first: a dump handler behind a pipe in core_pattern ignores it, which the
    // dumpable flag covers.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return fail("Crash dumps couldn't be turned off.",
                    std::string("setrlimit(RLIMIT_CORE): ") + std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return fail("Crash dumps couldn't be turned off.",
                    std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(errno));
    return {};
}

}  // namespace vantrel::platform
