// `vantrel-dev gps PORT [BAUD]` reads a USB GPS receiver as the usb position source does and
// prints each fix, each error and the attachment it found (port and baud), until interrupted.
// `vantrel-dev gps --list` prints the ports a receiver may be chosen from.
#include <cstdio>
#include <memory>
#include <string>

#include "dev_command.h"
#include "json/json_text.h"
#include "position/gps.h"
#include "runtime/runtime.h"
#include "util/int_text.h"

namespace vantrel::dev {
namespace {

const char kGpsUsage[] =
    "PORT [BAUD] | --list\n"
    "reads a GPS receiver's NMEA sentences through the program's serial layer and prints each\n"
    "fix; --list lists the candidate ports";

int gps_failed(const std::string& message) {
    std::fprintf(stderr, "vantrel-dev gps: %s\n", message.c_str());
    return 1;
}

// Prints what changed in the usb slot since the last event.
struct SlotPrinter {
    std::mutex mutex;
    std::weak_ptr<position::PositionState> state;
    position::SourceSlot last;

    void print() {
        auto held = state.lock();
        if (!held) return;
        const auto now = position::position_status_snapshot(*held).sources[2];
        std::lock_guard lock(mutex);
        if (now.detail != last.detail && now.detail)
            std::printf("attached: %s\n", now.detail->c_str());
        if (now.error != last.error && now.error) std::printf("error: %s\n", now.error->c_str());
        if (now.fix != last.fix && now.fix) {
            std::string text;
            position::write_fix_json(text, *now.fix);
            std::printf("fix: %s\n", text.c_str());
        }
        std::fflush(stdout);
        last = now;
    }
};

int run_gps(std::span<const std::string> args) {
    if (args.size() == 1 && args[0] == "--list") {
        auto listed = platform::list_serial_ports();
        if (!listed) return gps_failed(listed.message());
        std::printf("%s\n",
                    position::gps_ports_json(position::gps_port_list(*listed, {})).text.c_str());
        return 0;
    }
    if (args.empty() || args.size() > 2) return gps_failed(std::string("usage: ") + kGpsUsage);
    std::optional<std::uint32_t> baud;
    if (args.size() == 2) {
        auto parsed = parse_u32(args[1]);
        if (!parsed) return gps_failed("The baud rate must be a whole number: " + parsed.message());
        baud = *parsed;
    }
    auto& rt = runtime::shared_runtime();
    auto printer = std::make_shared<SlotPrinter>();
    auto state = std::make_shared<position::PositionState>(
        EventSink([printer](std::string_view, JsonPayload) { printer->print(); }), std::nullopt,
        rt.clock_ptr(), rt.executor());
    printer->state = state;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(state->mutex);
        state->slots[static_cast<std::size_t>(position::PositionSource::usb)].on = true;
        state->usb_stop = stop;
    }
    position::gps_reader_loop(args[0], baud, stop, state);
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("gps", kGpsUsage, run_gps);

}  // namespace vantrel::dev
