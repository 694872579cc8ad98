/*
 * Runs a USB GPS receiver on a thread of its own and switches position sources on and off.
 * position_set starts gps_reader_loop, which opens the port at one rate after another;
 * read_opening takes lines from a LineReader, decodes them and reports to the shared
 * PositionState. The thread holds only a weak reference to that state between cycles, and a stop
 * flag made for it alone, which is looked at between steps and passed along with each report. The
 * last functions build the list of ports to choose from, leaving out the radios.
 */
#include "position/gps.h"

#include <array>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "json/json_text.h"
#include "platform/serial_port.h"
#include "position/nmea.h"
#include "position/position_task.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::position {

namespace {

// Compared with a port's USB vendor id in gps_port_list. A match only sets the hint; it neither
// adds nor removes a port.
constexpr std::uint16_t kGpsVendors[] = {0x067B, 0x0E8D, 0x1199, 0x1546};

// Blocks the calling thread until `d` has passed on `clock`.
void pause_on(runtime::Clock& clock, runtime::Duration d) {
    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the callback because the waiter may see done and return before the callback
    // reaches notify_all; on the stack, the condition variable could be gone by then.
    auto wake = std::make_shared<Wake>();
    clock.schedule(clock.now() + d, [wake] {
        {
            std::lock_guard lock(wake->mutex);
            wake->done = true;
        }
        wake->cv.notify_all();
    });
    std::unique_lock lock(wake->mutex);
    // The predicate covers a callback that ran before this wait began, as well as spurious
    // wake-ups. A stop request does not shorten the pause.
    wake->cv.wait(lock, [&] { return wake->done; });
}

// One line from the port: the bytes up to the next line feed, or what came before a read
// timed out (possibly nothing).
struct LineRead {
    enum class End { line, failed, closed, stopped };
    End end = End::line;
    std::string bytes;
    bool too_long = false;  // more than kNmeaLineLimit bytes: only the first were kept
    std::string error;      // failed only
};

class LineReader {
  public:
    explicit LineReader(platform::SerialPort& port) : port_(port) {}

    // Serves lines from the buffer and reads the port only when that is used up, so one read may
    // supply several lines. The stop flag is looked at only before a read: lines already buffered
    // are still handed out, and the caller checks the flag itself.
    LineRead next(const std::atomic<bool>& stop) {
        LineRead out;
        if (closed_) {
            out.end = LineRead::End::closed;
            return out;
        }
        for (;;) {
            if (pos_ == len_) {
                if (stop.load()) {
                    out.end = LineRead::End::stopped;
                    return out;
                }
                const platform::ReadOutcome got = port_.read(buffer_);
                // A time-out returns with end still "line", even with no bytes. This gives
                // read_opening a regular turn to check its search time on a silent port.
                if (got.status == platform::ReadStatus::timed_out) return out;
                if (got.status == platform::ReadStatus::failed) {
                    out.end = LineRead::End::failed;
                    out.error = got.error;
                    return out;
                }
                if (got.count == 0) {
                    // The end of the data: what came before it is a last line.
                    closed_ = true;
                    // With nothing collected, the port is reported closed at once. Otherwise the
                    // last line goes out now, and closed_ makes the next call report the end.
                    if (out.bytes.empty() && !out.too_long) out.end = LineRead::End::closed;
                    return out;
                }
                pos_ = 0;
                len_ = got.count;
            }
            while (pos_ < len_) {
                const char c = static_cast<char>(buffer_[pos_++]);
                // Beyond the limit, bytes are still consumed up to the line feed, so the tail
                // isn't mistaken for a new line. Of a 5000-byte line, 4096 are kept, 904 are
                // dropped and too_long is set. The line feed itself counts towards the limit.
                if (out.bytes.size() < kNmeaLineLimit)
                    out.bytes.push_back(c);
                else
                    out.too_long = true;
                if (c == '\n') return out;
            }
        }
    }

  private:
    platform::SerialPort& port_;
    std::array<std::uint8_t, kGpsReadSize> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool closed_ = false;
};

// Only given_up lets gps_reader_loop try the next rate; the other two end its cycle.
enum class OpeningEnd { stopped, given_up, failed };
struct Opening {
    OpeningEnd end;
    std::string message;  // failed only
};

// Reads one opening of the port at `rate` until it is stopped, given up or fails.
Opening read_opening(PositionState& state, platform::SerialPort& port, const std::string& name,
                     std::uint32_t rate, const std::atomic<bool>& stop) {
    // Lives as long as this opening, so the decoder can carry what it learned from one sentence to
    // the next; another rate starts afresh.
    GpsParseState parse;
    bool locked = false;
    const runtime::TimePoint start = state.clock->now();
    LineReader reader(port);
    for (;;) {
        if (stop.load()) return {OpeningEnd::stopped, {}};
        LineRead line = reader.next(stop);
        switch (line.end) {
            case LineRead::End::stopped:
                return {OpeningEnd::stopped, {}};
            case LineRead::End::failed:
                return {OpeningEnd::failed, name + ": " + line.error};
            case LineRead::End::closed:
                return {OpeningEnd::failed, name + " closed"};
            case LineRead::End::line:
                break;
        }
        SentenceOutcome outcome;
        if (!line.too_long) {
            // At a wrong baud rate the bytes are noise and need not be valid UTF-8, hence the
            // lossy decoding.
            const std::string text = utf8::decode_lossy(line.bytes);
            const DecodeClock at{state.clock->now(), state.clock->unix_ms(),
                                 state.timing.gps_fix_spacing};
            outcome = decode_sentence(trim(text), parse, at);
        }
        if (std::holds_alternative<std::monostate>(outcome)) {
            // Until a first sentence yields a fix or a no-fix report, the rate is on trial for
            // gps_search. After that, useless lines are skipped without limit, so a receiver once
            // found isn't given up for falling quiet.
            if (!locked && state.clock->now() - start > state.timing.gps_search)
                return {OpeningEnd::given_up, {}};
            continue;
        }
        if (!locked) {
            {
                std::lock_guard lock(state.mutex);
                // Checked again under the mutex, right before writing, so that a reader stopped
                // while it was decoding leaves the slot's detail alone.
                if (stop.load()) return {OpeningEnd::stopped, {}};
                state.slots[static_cast<std::size_t>(PositionSource::usb)].detail =
                    fmt::format("{} at {} baud", name, rate);
            }
            position_event_json(state);
        }
        // A receiver without a fix still proves the rate right: the user gets a message, but the
        // port stays open and reading goes on.
        if (std::holds_alternative<NoFix>(outcome))
            set_error(state, PositionSource::usb, std::string(kNoGpsFixText), &stop);
        else
            set_fix(state, std::get<Fix>(std::move(outcome)), &stop);
        locked = true;
    }
}

}  // namespace

void gps_reader_loop(std::string port, std::optional<std::uint32_t> baud,
                     std::shared_ptr<std::atomic<bool>> stop, std::weak_ptr<PositionState> weak) {
    std::vector<std::uint32_t> rates;
    if (baud)
        rates.push_back(*baud);
    else
        rates.assign(std::begin(kGpsRates), std::end(kGpsRates));
    for (;;) {
        if (stop->load()) return;
        // The state is held for this one cycle only. If it is already gone, nobody is left to
        // report to and the thread ends.
        auto state = weak.lock();
        if (!state) return;
        std::optional<std::string> message;
        for (std::uint32_t rate : rates) {
            // Declared inside the loop so that each handle is destroyed before the next rate opens
            // the same port, since opening is exclusive.
            platform::OpenedPort opened =
                platform::open_serial_port(port, rate, state->timing.gps_read_timeout);
            if (auto* error = std::get_if<platform::PortError>(&opened)) {
                message = platform::port_error_text(*error);
                // A port that can't be opened ends the cycle at once; the remaining rates are not
                // tried.
                break;
            }
            auto& serial = *std::get<std::unique_ptr<platform::SerialPort>>(opened);
            Opening opening = read_opening(*state, serial, port, rate, *stop);
            if (opening.end == OpeningEnd::given_up) continue;
            message = std::move(opening.message);
            break;
        }
        // Still unset only when every rate was given up. A stopped opening leaves an empty
        // message, which the stop check below keeps from being reported.
        if (!message)
            message = fmt::format("No GPS found on {}. Is it a GPS, and is anything else using it?",
                                  port);
        if (stop->load()) return;
        set_error(*state, PositionSource::usb, std::move(message), stop.get());
        // The clock is copied out so that the state can be released before the pause; otherwise a
        // waiting thread would keep the state alive.
        const std::shared_ptr<runtime::Clock> clock = state->clock;
        const auto pause = state->timing.gps_pause;
        state.reset();
        pause_on(*clock, pause);
    }
}

Result<JsonText> position_set(const std::shared_ptr<PositionState>& state, PositionSource source,
                              bool on, std::optional<std::string> port,
                              std::optional<std::uint32_t> baud) {
    // Both checks come before anything is stopped, so a refused request leaves a running source as
    // it was. The first also makes the *port below valid.
    if (on && source == PositionSource::usb && !port) return fail(kChooseGpsPortText);
    if (on && source == PositionSource::usb) VANTREL_TRY(platform::check_port_name(*port));
    // Done for on and off alike: switching on a source that already runs replaces its reader or
    // task instead of adding a second one.
    stop_position_source(*state, source);
    if (on) {
        {
            std::lock_guard lock(state->mutex);
            state->slots[static_cast<std::size_t>(source)].on = true;
        }
        std::weak_ptr<PositionState> weak = state;
        if (source == PositionSource::usb) {
            // Each start gets a new flag. Resetting the old one could revive an earlier reader
            // that had not yet noticed its stop.
            auto stop = std::make_shared<std::atomic<bool>>(false);
            {
                std::lock_guard lock(state->mutex);
                state->usb_stop = stop;
            }
            try {
                // Nobody joins this thread; it ends by its flag or by the state's end. std::thread
                // throws when the system can't start one, and then the source is switched off
                // again before the error is returned.
                std::thread(gps_reader_loop, std::move(*port), baud, stop, weak).detach();
            } catch (const std::system_error& e) {
                stop_position_source(*state, source);
                position_event_json(*state);
                return fail(std::string("Couldn't start reading the GPS: ") + e.what() + ".");
            }
        } else if (source == PositionSource::radio) {
            auto task = runtime::spawn(state->executor, position_task(weak, state->radio_state),
                                       "position task");
            std::lock_guard lock(state->mutex);
            state->radio_task = std::move(task);
        }
    }
    position_event_json(*state);
    return position_status_json(position_status_snapshot(*state));
}

std::set<std::string> radio_ports(const std::vector<discovery::DeviceEntry>& devices) {
    std::set<std::string> out;
    for (const auto& entry : devices) {
        const auto* serial = std::get_if<discovery::DeviceEntry::Serial>(&entry.value);
        if (serial &&
            std::holds_alternative<discovery::ProbeState::Meshtastic>(serial->probe.value))
            out.insert(serial->port);
    }
    return out;
}

std::vector<GpsPort> gps_port_list(const std::vector<platform::SerialPortListing>& ports,
                                   const std::set<std::string>& radios) {
    std::vector<GpsPort> out;
    for (const auto& p : ports) {
        if (radios.contains(p.name)) continue;
        if (p.kind != platform::SerialPortKind::Usb || !p.usb) continue;
        std::string label;
        // Joins the parts that are there with one space: "Acme" and "GPS Mouse" give "Acme GPS
        // Mouse", while an absent or empty part leaves no stray space.
        for (const auto& part : {p.usb->manufacturer, p.usb->product}) {
            if (!part || part->empty()) continue;
            if (!label.empty()) label += ' ';
            label += *part;
        }
        const std::string lower = ascii_lowercase(label);
        bool likely = std::find(std::begin(kGpsVendors), std::end(kGpsVendors), p.usb->vid) !=
                      std::end(kGpsVendors);
        likely = likely || lower.find("gps") != std::string::npos ||
                 lower.find("gnss") != std::string::npos;
        // Ids are padded to four hex digits: 0x067B and 0x0001 give "USB device 067b:0001".
        if (label.empty()) label = fmt::format("USB device {:04x}:{:04x}", p.usb->vid, p.usb->pid);
        out.push_back(GpsPort{p.name, std::move(label), likely});
    }
    return out;
}

// An empty list gives an empty array, which the gps_ports command also uses when listing fails.
JsonText gps_ports_json(const std::vector<GpsPort>& ports) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_array();
    for (const auto& p : ports) {
        w.begin_object();
        json::json_write_str_field(w, "port", p.port);
        json::json_write_str_field(w, "label", p.label);
        json::json_write_bool_field(w, "likelyGps", p.likely_gps);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace vantrel::position
