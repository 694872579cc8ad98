/*
 * Lists the USB serial adapters again and again until one of them matches a device known from
 * before or the time is up. Each round fetches a fresh listing on the blocking runner and passes
 * it to the matcher, which tries the serial number, then the location, then the port name. Nothing
 * is carried from one round to the next.
 */
#include "firmware/usb_search.h"

#include <exception>

#include "log/log.h"

namespace vantrel::firmware {

namespace {

const log::Target usb_search_log{"vantrel_zozi_lib::flash"};

}  // namespace

std::optional<discovery::PortEntry> match_usb_adapter(
    const std::vector<discovery::PortEntry>& adapters, const std::string& old_port,
    const std::optional<platform::UsbDetails>& old_usb, const AdapterTest& accept) {
    // Points into `adapters`, so the pointers are good only during this call; the match is
    // returned as a copy.
    std::vector<const discovery::PortEntry*> candidates;
    for (const auto& a : adapters)
        if (!accept || accept(a)) candidates.push_back(&a);
    const auto first = [&](auto&& fits) -> const discovery::PortEntry* {
        for (const auto* c : candidates)
            if (fits(*c)) return c;
        return nullptr;
    };
    const discovery::PortEntry* found = nullptr;
    // The serial number goes first because names can be dealt out anew: a radio that moved from
    // ttyACM0 to ttyACM1 is found even if another device now has its old name. A serial number
    // that matches nothing falls through to the weaker marks.
    if (old_usb && old_usb->serial && !old_usb->serial->empty())
        found = first([&](const discovery::PortEntry& c) {
            return c.usb && c.usb->serial == old_usb->serial;
        });
    if (!found && old_usb) {
        if (const auto location = discovery::usb_location_text(*old_usb))
            found = first([&](const discovery::PortEntry& c) {
                return c.usb && discovery::usb_location_text(*c.usb) == location;
            });
    }
    if (!found) found = first([&](const discovery::PortEntry& c) { return c.port == old_port; });
    if (!found) return std::nullopt;
    return *found;
}

runtime::Task<std::optional<discovery::PortEntry>> find_usb_port(
    const AdapterSearch& search, runtime::Duration limit, std::string old_port,
    std::optional<platform::UsbDetails> old_usb, AdapterTest accept) {
    const runtime::TimePoint deadline = search.clock->now() + limit;
    // The limit decides whether another round may start. With 2 s, a pause of 400 ms and instant
    // listings, rounds start at 0, 0.4, 0.8, 1.2 and 1.6 s; a limit of zero lists nothing.
    while (search.clock->now() < deadline) {
        std::vector<discovery::PortEntry> adapters;
        try {
            auto listing =
                run_blocking_with(search.run_blocking, [&] { adapters = search.list_adapters(); });
            co_await std::move(listing);
        } catch (const std::exception& e) {
            usb_search_log.debug("a USB adapter listing failed: {}", e.what());
            adapters.clear();
        }
        if (auto found = match_usb_adapter(adapters, old_port, old_usb, accept)) co_return found;
        co_await runtime::sleep_for(*search.clock, search.pause);
    }
    co_return std::nullopt;
}

}  // namespace vantrel::firmware
