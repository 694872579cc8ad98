// What a flash is asked to do: the device, where the firmware comes from, update or full
// install, the settings backup before it, and the board and architecture when the user names
// them; read from the command's JSON.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "firmware/install_mode.h"
#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::firmware {

struct ReleaseSource {
    std::string version;
};
struct FileSource {
    std::string path;
};
using Source = std::variant<ReleaseSource, FileSource>;

struct FlashRequest {
    std::string device_key;  // "wifi", "bluetooth" or a device list key
    Source source;
    InstallMode mode = InstallMode::Update;
    bool backup = false;
    std::optional<std::string> backup_passphrase;
    std::optional<std::string> board;
    std::optional<std::string> architecture;
};

// "update" or "full" exactly, or the object {"update": null} / {"full": null}.
Result<InstallMode> read_install_mode(const Json& value);
// The request as an object of its seven keys (unknown keys ignored) or an array of the seven
// values in order.
Result<FlashRequest> read_flash_request(const Json& value);

}  // namespace vantrel::firmware
