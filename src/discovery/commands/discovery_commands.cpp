#include "discovery/commands/discovery_commands.h"

#include "discovery/device_json.h"
#include "discovery/mount_drive.h"

namespace vantrel::discovery {

using app::Arg;
using app::State;

void register_discovery_commands(app::CommandTable& table) {
    table.sync(
        "list_devices", [](std::shared_ptr<Discovery> d) { return list_devices(*d); },
        State<Discovery>{"d"});
    // Whether a stored result was forgotten is of no interest to the page: it gets null.
    table.sync(
        "reprobe_device",
        [](std::shared_ptr<Discovery> d, std::string key) { (void)forget_probe(*d, key); },
        State<Discovery>{"d"}, Arg<std::string>{"key"});
    table.async(
        "mount_drive",
        [](std::shared_ptr<Discovery> d, std::shared_ptr<platform::DriveMounter> mounter,
           std::string block_device) {
            return mount_drive(std::move(d), std::move(mounter), std::move(block_device));
        },
        State<Discovery>{"d"}, State<platform::DriveMounter>{"mount"},
        Arg<std::string>{"blockDevice"});
}

}  // namespace vantrel::discovery
