#include "firmware/radio_return.h"

#include "discovery/serial_probe.h"
#include "firmware/flash_model.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {

namespace {

const discovery::PortEntry* match_adapter(const std::vector<discovery::PortEntry>& listed,
                                          const std::string& old_port,
                                          const std::optional<platform::UsbDetails>& old_usb,
                                          const AdapterTest& accept) {
    std::vector<const discovery::PortEntry*> candidates;
    for (const auto& a : listed)
        if (!accept || accept(a)) candidates.push_back(&a);
    const auto first = [&](auto&& fits) -> const discovery::PortEntry* {
        for (const auto* c : candidates)
            if (fits(*c)) return c;
        return nullptr;
    };
    if (old_usb && old_usb->serial && !old_usb->serial->empty()) {
        if (const auto* c = first([&](const discovery::PortEntry& a) {
                return a.usb && a.usb->serial == old_usb->serial;
            }))
            return c;
    }
    if (old_usb) {
        if (const auto old_location = discovery::usb_location_text(*old_usb)) {
            if (const auto* c = first([&](const discovery::PortEntry& a) {
                    return a.usb && discovery::usb_location_text(*a.usb) == old_location;
                }))
                return c;
        }
    }
    return first([&](const discovery::PortEntry& a) { return a.port == old_port; });
}

}  // namespace

bool not_in_bootloader(const discovery::PortEntry& adapter) {
    return !adapter.guess || !adapter.guess->bootloader;
}

runtime::Task<std::optional<discovery::PortEntry>> find_usb_port(
    const FlashEnv& env, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb, AdapterTest accept) {
    runtime::Clock& clock = *env.clock;
    const auto deadline = clock.now() + limit;
    for (;;) {
        if (clock.now() >= deadline) co_return std::nullopt;
        std::vector<discovery::PortEntry> listed;
        try {
            auto listing = env.run_blocking([&] { listed = env.list_adapters(); });
            co_await std::move(listing);
        } catch (const std::exception&) {
            listed.clear();  // a failed listing counts as an empty one
        }
        if (const auto* found = match_adapter(listed, old_port, old_usb, accept))
            co_return *found;
        co_await runtime::sleep_for(clock, env.timing.search_pause);
    }
}

runtime::Task<std::optional<std::string>> wait_for_radio_return(
    const FlashEnv& env, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb) {
    runtime::Clock& clock = *env.clock;
    flash_progress(env.sink, "verify", "Waiting for the radio to start up", std::nullopt);
    const auto deadline = clock.now() + limit;
    while (clock.now() < deadline) {
        const auto left = std::max(runtime::Duration::zero(), deadline - clock.now());
        auto searching = find_usb_port(env, left, old_port, old_usb, not_in_bootloader);
        auto found = co_await std::move(searching);
        if (!found) break;
        co_await runtime::sleep_for(clock, env.timing.startup_pause);
        discovery::ProbeRequest request;
        request.port = found->port;
        request.timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(env.timing.return_probe_limit);
        auto probing = env.probe(std::move(request));
        auto outcome = co_await std::move(probing);
        if (const auto* info = std::get_if<discovery::RadioInfo>(&outcome)) {
            if (info->metadata && !info->metadata->firmware_version.empty())
                co_return info->metadata->firmware_version;
        }
    }
    flash_progress(env.sink, "verify",
                   "The radio hasn't answered yet; it may still be starting up.", std::nullopt);
    co_return std::nullopt;
}

runtime::Task<discovery::ProbeOutcome> probe_radio_with_admin(const FlashEnv& env,
                                                              std::string port,
                                                              proto::AdminMessage admin) {
    discovery::ProbeRequest request;
    request.port = std::move(port);
    request.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(env.timing.return_probe_limit);
    request.admin = std::move(admin);
    auto probing = env.probe(std::move(request));
    co_return co_await std::move(probing);
}

}  // namespace vantrel::firmware
