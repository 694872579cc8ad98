#include <cstdio>
#include <string>
#include <vector>

#include "main/app_main.h"
#include "main/companion.h"
#include "platform/crash_dumps.h"

// With words, this is the vantrel command in a terminal; without, the program.
int main(int argc, char** argv) {
    // Before anything can hold a key or a passphrase (both roads take passphrases).
    if (auto off = vantrel::platform::disable_crash_dumps(); !off)
        std::fprintf(stderr, "%s (%s)\n", off.message().c_str(), off.error().cause.c_str());
    if (argc > 1) return vantrel::run_companion(std::vector<std::string>(argv + 1, argv + argc));
    return vantrel::app_main();
}
