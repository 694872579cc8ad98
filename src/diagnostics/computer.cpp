/*
 * Finds out whether this computer can reach the radios plugged into it and says so in findings.
 * ComputerEnv supplies the probes as functions, diagnostics_run awaits them in turn and fills
 * ComputerFacts, and computer_findings derives the findings from those facts alone. A blocking
 * probe whose job fails leaves its facts at their defaults, so the run still answers. The adapter
 * scan comes first because the port checks need its list.
 */
#include "diagnostics/computer.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace vantrel::diagnostics {

namespace {

using L = FindingLevel;

// Compares the vendor and product ids only; an adapter without USB details never matches.
bool port_exists_for(const std::vector<discovery::PortEntry>& adapters, std::uint16_t vid,
                     std::uint16_t pid) {
    return std::any_of(adapters.begin(), adapters.end(), [&](const discovery::PortEntry& e) {
        return e.usb && e.usb->vid == vid && e.usb->pid == pid;
    });
}

bool is_radio_port(const discovery::PortEntry& e) {
    return e.usb && discovery::classify_adapter(e.usb->vid, e.usb->pid).likelyRadio;
}

}  // namespace

ComputerEnv sysfs_computer_env(platform::SysfsRoots roots, std::filesystem::path proc,
                               std::shared_ptr<ble::BleEnv> ble) {
    ComputerEnv env;
    // The roots are captured by value, so the functions stay usable after this call has returned.
    env.list_adapters = [roots] {
        return discovery::usb_adapter_table([roots] { return platform::list_serial_ports(roots); });
    };
    env.list_usb_devices = [roots] { return platform::list_usb_devices(roots); };
    env.port_access = [](const std::string& port) { return platform::serial_port_access(port); };
    env.modem_manager_running = [proc] { return platform::process_running(proc, "ModemManager"); };
    // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so the
    // environment holding this function must outlive the wait. diagnostics_run ensures that by
    // keeping its shared env until it ends.
    env.bluetooth = [ble]() -> runtime::Task<Status> {
        auto finding = ble::ble_first_adapter(*ble);
        VANTREL_CO_TRY(co_await std::move(finding));
        co_return Status{};
    };
    return env;
}

// The Bluetooth pointer is built with an empty owner, so it counts no references and never deletes
// the shared environment.
ComputerEnv system_computer_env() {
    // The process-wide Bluetooth environment lives as long as the program.
    std::shared_ptr<ble::BleEnv> ble(std::shared_ptr<ble::BleEnv>{}, &ble::shared_ble_env());
    return sysfs_computer_env({}, "/proc", std::move(ble));
}

// Returns a handle without waiting for the scan, so the caller chooses when to join it.
runtime::JoinHandle<std::vector<discovery::PortEntry>> spawn_usb_adapter_scan(
    runtime::Executor executor, std::function<std::vector<discovery::PortEntry>()> list) {
    return runtime::spawn(std::move(executor), runtime::run_blocking(std::move(list)),
                          "usb adapter scan");
}

// The handle is a by-value parameter and so stays in this coroutine's frame until the join is
// done.
runtime::Task<Result<std::vector<discovery::PortEntry>>> await_usb_adapter_scan(
    runtime::JoinHandle<std::vector<discovery::PortEntry>> handle) {
    co_return co_await handle.join();
}

// The order of the steps is the order of the reply: devices without a port, refused ports,
// ModemManager, nothing plugged in, then Bluetooth.
std::vector<Finding> computer_findings(const ComputerFacts& facts) {
    std::vector<Finding> out;
    for (const auto& d : facts.devices) {
        const auto chip = discovery::classify_adapter(d.vid, d.pid);
        // Devices that aren't likely radios, and chips classified as a bootloader, give no finding
        // whether they have a port or not.
        if (!chip.likelyRadio || chip.bootloader) continue;
        if (port_exists_for(facts.adapters, d.vid, d.pid)) continue;
        // The title uses the device's product text, or the bridge chip's name when that text is
        // empty.
        auto f = make_finding(
            fmt::format("noport-{}-{}", discovery::usb_id_text(d.vid),
                        discovery::usb_id_text(d.pid)),
            L::problem,
            fmt::format("{} found, but no serial port for it",
                        d.product.empty() ? chip.bridge : d.product),
            "The radio is plugged in, but the computer hasn't made a serial port for it. The "
            "kernel's driver module for its USB chip is probably not loaded, or another program "
            "(such as brltty, the Braille display service) has claimed the device. The first "
            "command below shows what the kernel said when the radio was plugged in; the second "
            "removes brltty, if you don't use a Braille display.");
        // The kernel brings the drivers here: no download, the commands that tell and mend.
        f.commands.push_back("sudo dmesg | grep -iE 'usb|tty' | tail -n 20");
        f.commands.push_back("sudo apt remove brltty");
        out.push_back(std::move(f));
    }
    for (const auto& [port, access] : facts.denied_ports) {
        // When the group isn't known, both the text and the command use dialout, the usual group
        // for serial ports on Debian-like systems.
        const std::string group = access.group.value_or("dialout");
        // Only the last part of the path goes into the id: /dev/ttyUSB0 gives noaccess-ttyUSB0.
        auto f = make_finding(
            "noaccess-" + std::filesystem::path(port).filename().string(), L::problem,
            fmt::format("No permission to open {}", port),
            fmt::format("The radio's serial port belongs to the group {}, and this user may not "
                        "open it. Add yourself to the group with the command below, then log out "
                        "and back in.",
                        group));
        // The -a matters: -G alone would replace the user's other supplementary groups. $USER is
        // left for the user's shell to fill in.
        f.commands.push_back(fmt::format("sudo usermod -aG {} $USER", group));
        out.push_back(std::move(f));
    }
    // Told only when an adapter looks like a radio; without one there is no radio port to disturb.
    if (facts.modem_manager &&
        std::any_of(facts.adapters.begin(), facts.adapters.end(), is_radio_port)) {
        auto f = make_finding(
            "modemmanager", L::info, "ModemManager may probe the radio's port",
            "ModemManager, which looks for mobile broadband modems, is running. It may open new "
            "serial ports to send them modem commands, which can disturb a radio while it starts "
            "or is being flashed. If connecting or flashing fails now and then, stop it while "
            "you work with the radio.");
        f.commands.push_back("sudo systemctl stop ModemManager");
        out.push_back(std::move(f));
    }
    // Both lists must be empty, so a single listed device, radio or not, suppresses this hint.
    if (facts.devices.empty() && facts.adapters.empty())
        out.push_back(make_finding(
            "nothing", L::info, "No USB radios plugged in",
            "If one is plugged in and doesn't appear, the cable may be charge-only. Try another."));
    // A missing adapter is only info, with the failure's message as the detail, since USB works
    // without Bluetooth.
    if (facts.bluetooth)
        out.push_back(make_finding("ble", L::ok, "Bluetooth is available", ""));
    else
        out.push_back(
            make_finding("ble", L::info, "Bluetooth isn't available", facts.bluetooth.message()));
    // Compares levels by rank, so it relies on FindingLevel putting problem above warn, and ok and
    // info below it.
    const bool trouble =
        std::any_of(out.begin(), out.end(), [](const Finding& f) { return f.level >= L::warn; });
    // Goes in front of what is already listed. As info doesn't count as trouble, this line can
    // stand above the ModemManager or the missing Bluetooth one.
    if (!trouble)
        out.insert(out.begin(), make_finding("allgood", L::ok, "No problems found",
                                             "USB radios should show up and flash normally."));
    return out;
}

runtime::Task<std::vector<Finding>> diagnostics_run(std::shared_ptr<const ComputerEnv> env,
                                                    runtime::Executor executor) {
    ComputerFacts facts;
    auto scanned =
        co_await await_usb_adapter_scan(spawn_usb_adapter_scan(executor, env->list_adapters));
    if (scanned) facts.adapters = std::move(*scanned);

    auto listing =
        runtime::spawn(executor, runtime::run_blocking(env->list_usb_devices), "usb devices");
    auto devices = co_await listing.join();
    if (devices) facts.devices = std::move(*devices);

    // Linux: the radio ports this user may not open, and ModemManager.
    std::vector<std::string> radio_ports;
    for (const auto& e : facts.adapters)
        if (is_radio_port(e)) radio_ports.push_back(e.port);
    // The job runs on the blocking pool, so it captures env and the port list by value instead of
    // referring to this frame. One job does both checks, and only refused ports are kept.
    auto checks = runtime::spawn(
        executor, runtime::run_blocking([env, radio_ports] {
            std::pair<std::vector<std::pair<std::string, platform::PortAccess>>, bool> out;
            for (const auto& port : radio_ports) {
                auto access = env->port_access(port);
                if (!access.allowed) out.first.emplace_back(port, std::move(access));
            }
            out.second = env->modem_manager_running();
            return out;
        }),
        "port checks");
    auto checked = co_await checks.join();
    if (checked) {
        facts.denied_ports = std::move(checked->first);
        facts.modem_manager = checked->second;
    }

    // Awaited directly, as this probe is a coroutine. Its failure is a fact for the findings, not
    // an error of the run.
    auto bluetooth = co_await env->bluetooth();
    facts.bluetooth = std::move(bluetooth);
    co_return computer_findings(facts);
}

Status diagnostics_fix(const std::string& id) {
    return fail(fmt::format("Unknown fix {}", one_line(id)));
}

}  // namespace vantrel::diagnostics
