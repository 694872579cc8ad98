// libFuzzer target: every frame decoder must reject or accept any input without fault, and what
// it accepts must round-trip.
#include <cstdio>
#include <cstdlib>

#include "roundtrip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::proto;
    for (const char* name : test::kFrameMessages) {
        const MessageInfo* info = find_message(name);
        if (info == nullptr) continue;
        const std::string fault = test::roundtrip_fault(*info, {data, size});
        if (!fault.empty()) {
            std::fprintf(stderr, "%s: %s\n", name, fault.c_str());
            std::abort();
        }
    }
    return 0;
}
