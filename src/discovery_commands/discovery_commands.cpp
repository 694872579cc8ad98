/*
 * Connects the page's device commands to one shared Discovery and sets that state up. Setup
 * assembles the loop's environment, starts the loop on the Discovery and registers the same object
 * in app.states, where the command handlers get it back as a shared_ptr. A mount request is
 * checked against the current device list before a blocking thread runs the mounter. The two scans
 * don't touch the Discovery: they turn their own results straight into JSON.
 */
#include "discovery_commands/discovery_commands.h"

#include "ble/ble_scan.h"
#include "discovery/device_json.h"
#include "log/log.h"
#include "net/network_scan.h"
#include "runtime/runtime.h"

namespace vantrel::discovery {

namespace {

const log::Target lg{"vantrel_zozi_lib::app"};

}  // namespace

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
            // mount_drive takes its arguments by value, so the returned task owns them; reference
            // parameters would dangle once this handler returns.
            return mount_drive(std::move(d), std::move(mounter), std::move(block_device));
        },
        State<Discovery>{"d"}, State<platform::DriveMounter>{"mount"},
        Arg<std::string>{"blockDevice"});
    // The two scans keep nothing between calls; a failure answers its error text.
    table.async(
        "scan_ble",
        [](std::optional<std::uint64_t> seconds) -> runtime::Task<Result<Json>> {
            auto scanning = ble::scan_ble(ble::shared_ble_env(), seconds);
            auto found = co_await std::move(scanning);
            if (!found) co_return std::move(found).error();
            co_return ble::ble_devices_json(*found);
        },
        OptArg<std::uint64_t>{"seconds"});
    table.async(
        "scan_network",
        [](std::optional<std::uint64_t> seconds) -> runtime::Task<Result<Json>> {
            auto scanning = net::scan_network(seconds);
            auto found = co_await std::move(scanning);
            if (!found) co_return std::move(found).error();
            co_return net::network_radios_json(*found);
        },
        OptArg<std::uint64_t>{"seconds"});
}

std::shared_ptr<Discovery> manage_discovery_state(app::App& app) {
    // The loop's environment keeps this sink, so a strong pointer here would hold the shell alive
    // as long as the loop; events that arrive after the shell is gone are dropped.
    std::weak_ptr<app::Shell> shell = app.shell;
    EventSink emit([shell](std::string_view type, JsonPayload payload) {
        if (auto s = shell.lock()) s->emit(type, std::move(payload));
    });
    auto env = system_discovery_env(app.executor, runtime::shared_runtime().clock_ptr(),
                                    app.shell->data_dir(), std::move(emit));
    // Both functions are replaced together, so a registered DeviceSources has to fill in both.
    // This must come before the loop starts, because env is moved into a const object there.
    if (auto sources = app.states.get<DeviceSources>()) {
        env.list_ports = sources->list_ports;
        env.scan_drives = sources->scan_drives;
    }
    auto d = std::make_shared<Discovery>();
    spawn_discovery_loop(d, std::make_shared<const DiscoveryEnv>(std::move(env)));
    app.states.manage(d);
    if (!app.states.get<platform::DriveMounter>()) app.states.manage(platform::udisks_mounter());
    return d;
}

Result<std::string> listed_uf2_block_device(const std::vector<DeviceEntry>& devices,
                                            const std::string& block_device) {
    // Entries of other kinds are skipped and the path must match in full: with "/dev/sda1" listed,
    // "/dev/sda" is refused. An empty list refuses everything.
    for (const auto& e : devices) {
        const auto* drive = std::get_if<Uf2Drive>(&e.value);
        if (drive && drive->blockDevice == block_device) return block_device;
    }
    return fail("Only a UF2 drive from the device list can be mounted.",
                "not a listed UF2 drive: " + block_device);
}

runtime::Task<Result<std::string>> mount_drive(std::shared_ptr<Discovery> d,
                                               std::shared_ptr<platform::DriveMounter> mounter,
                                               std::string block_device) {
    // The list is read when the command runs, so a drive that has left it since the page last
    // showed it is refused.
    auto listed = listed_uf2_block_device(discovery_devices(*d), block_device);
    if (!listed) {
        lg.warn("mount_drive refused: {}", listed.error().cause);
        co_return std::move(listed).error();
    }
    std::string device = std::move(*listed);
    // The lambda copies mounter and device, so the blocking work owns what it uses; device is
    // still needed here for the warning.
    auto mounting = runtime::run_blocking([mounter, device] { return mounter->mount(device); });
    Result<std::string> folder = co_await std::move(mounting);
    if (!folder) lg.warn("mount_drive {}: {}", device, folder.error().cause);
    co_return folder;
}

}  // namespace vantrel::discovery
