// The interface commands of the firmware catalogue: firmware_releases, release_targets and
// hardware_list, on the Firmware state under "firmware"; and flash_start on the FlashEnv state
// under "flash".
#pragma once

#include "app/dispatcher.h"
#include "firmware/flash_request.h"

namespace vantrel::app {
template <>
struct ArgReader<firmware::FlashRequest> {
    static Result<firmware::FlashRequest> read(const Json& v);
};
}  // namespace vantrel::app

namespace vantrel::firmware {

void register_firmware_commands(app::CommandTable& table);

}  // namespace vantrel::firmware
