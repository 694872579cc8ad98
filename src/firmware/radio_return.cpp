/*
 * Follows a radio through its restart by looking for its USB port and probing it until it tells a
 * firmware version. wait_for_radio_return drives this in passes that share one deadline, using the
 * port search set up from the flash environment; a port still in its bootloader is passed over.
 */
#include "firmware/radio_return.h"

#include "discovery/serial_probe.h"
#include "firmware/flash_events.h"
#include "radio/radio.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {

runtime::Task<std::optional<std::string>> connected_radio_port(
    std::shared_ptr<radio::Radio> radio) {
    if (!radio) co_return std::nullopt;
    auto asking = radio::connected_serial_port(radio);
    co_return co_await std::move(asking);
}

bool not_in_bootloader(const discovery::PortEntry& adapter) {
    return !adapter.guess || !adapter.guess->bootloader;
}

AdapterSearch flash_adapter_search(const FlashEnv& env) {
    return AdapterSearch{env.clock, env.run_blocking, env.list_adapters, env.timing.search_pause};
}

runtime::Task<std::optional<discovery::PortEntry>> find_usb_port(
    const FlashEnv& env, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb, AdapterTest accept) {
    const AdapterSearch search = flash_adapter_search(env);
    auto searching =
        find_usb_port(search, limit, std::move(old_port), std::move(old_usb), std::move(accept));
    co_return co_await std::move(searching);
}

runtime::Task<std::optional<std::string>> wait_for_radio_return(
    const FlashEnv& env, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb) {
    runtime::Clock& clock = *env.clock;
    flash_progress(env.sink, "verify", "Waiting for the radio to start up", std::nullopt);
    const auto deadline = clock.now() + limit;
    while (clock.now() < deadline) {
        // The clock is read again after the loop's test, so the deadline may have just passed; the
        // clamp keeps the limit from going negative.
        const auto left = std::max(runtime::Duration::zero(), deadline - clock.now());
        auto searching = find_usb_port(env, left, old_port, old_usb, not_in_bootloader);
        auto found = co_await std::move(searching);
        // The search was given all the time left, so finding nothing ends the wait.
        if (!found) break;
        // Neither this pause nor the probe is cut to the deadline, so the wait can end later than
        // `limit`.
        co_await runtime::sleep_for(clock, env.timing.startup_pause);
        discovery::ProbeRequest request;
        request.port = found->port;
        request.timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(env.timing.return_probe_limit);
        auto probing = env.probe(std::move(request));
        auto outcome = co_await std::move(probing);
        if (const auto* info = std::get_if<discovery::RadioInfo>(&outcome)) {
            // An answer without a version counts as no answer, and the next pass searches again
            // with the same old port and USB details.
            if (info->metadata && !info->metadata->firmware_version.empty())
                co_return info->metadata->firmware_version;
        }
    }
    flash_progress(env.sink, "verify",
                   "The radio hasn't answered yet; it may still be starting up.", std::nullopt);
    co_return std::nullopt;
}

}  // namespace vantrel::firmware
