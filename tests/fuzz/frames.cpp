// The frame decoders of the radio protocol (ToRadio, FromRadio, AdminMessage, DeviceProfile):
// any bytes decode or fail the same way through the generated readers and the table walk, and
// whatever decodes re-encodes to bytes that decode to the same record.
#include "fuzz_target.h"
#include "proto/roundtrip_check.h"

VANTREL_FUZZ_TARGET(frames) {
    using namespace vantrel::proto;
    for (const char* name : test::kFrameMessages) {
        const MessageInfo* info = find_message(name);
        if (info == nullptr) continue;
        const std::string fault = test::roundtrip_fault(*info, {data, size});
        if (!fault.empty()) vantrel::fuzz::fault(std::string(name) + ": " + fault);
    }
    return 0;
}
