/*
 * Registers the page's device commands in the command table, binding each name to a handler and to
 * the state and arguments it takes. The synchronous handlers only read or edit the Discovery in
 * memory under its lock, while mounting a drive and the two scans run as tasks. The scans don't
 * touch the Discovery: what they find goes straight back as JSON.
 */
#include "discovery/commands/discovery_commands.h"

#include "ble/ble_scan.h"
#include "discovery/device_json.h"
#include "discovery/mount_drive.h"
#include "log/log.h"
#include "net/network_scan.h"
#include "runtime/runtime.h"

namespace vantrel::discovery {

using app::Arg;
using app::OptArg;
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
            // The handler gives up its own shares of the Discovery and the mounter, so nothing
            // here refers to them afterwards.
            return mount_drive(std::move(d), std::move(mounter), std::move(block_device));
        },
        State<Discovery>{"d"}, State<platform::DriveMounter>{"mount"},
        Arg<std::string>{"blockDevice"});
    // The two scans keep nothing between calls; a failure answers its error text.
    table.async(
        "scan_ble",
        [](std::optional<std::uint64_t> seconds) -> runtime::Task<Result<Json>> {
            // An omitted `seconds` arrives as nullopt and is passed on unchanged; the length of
            // the scan is then not decided here.
            auto scanning = ble::scan_ble(ble::shared_ble_env(), seconds);
            VANTREL_CO_TRY_ASSIGN(found, co_await std::move(scanning));
            co_return ble::ble_devices_json(found);
        },
        OptArg<std::uint64_t>{"seconds"});
    table.async(
        "scan_network",
        [](std::optional<std::uint64_t> seconds) -> runtime::Task<Result<Json>> {
            auto scanning = net::scan_network(seconds);
            VANTREL_CO_TRY_ASSIGN(found, co_await std::move(scanning));
            co_return net::network_radios_json(found);
        },
        OptArg<std::uint64_t>{"seconds"});
}

}  // namespace vantrel::discovery
