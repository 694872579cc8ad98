/*
 * Watches a serial port on a thread of its own, passes what arrives to the page line by line, and
 * lets the page write to the same port. serial_monitor_start refuses the radio's port, stops the
 * previous monitor, opens the port twice over and starts a detached thread in serial_monitor_loop.
 * That thread reads with one handle while serial_monitor_write uses the other, kept in the monitor
 * under its mutex. The two sides share only a stop flag. LineBrake limits how much reaches the
 * page per time window and counts the lines it holds back.
 */
#include "logbook/serial_monitor.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "json/json_text.h"
#include "radio/radio.h"
#include "util/utf8.h"

namespace vantrel::logbook {

namespace fs = std::filesystem;

namespace {

JsonText one_key_event(std::string_view key, std::string_view text) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_str_field(w, key, text);
    w.end_object();
    return JsonText{std::move(out)};
}

// The reader's lines on their way to the page, through the brake.
struct LineOutlet {
    // References to the arguments of serial_monitor_loop, so an outlet must not outlive that call.
    const MonitorEmit& emit;
    const std::shared_ptr<runtime::Clock>& clock;
    LineBrake brake;

    runtime::TimePoint now() const { return clock->now(); }
    void tell_left_out(std::uint64_t count) {
        if (count > 0) emit(monitor_line_event(lines_left_out_text(count)));
    }
    // The bytes of one line as text; the line buffer is emptied.
    void line(std::string& bytes, bool& cut) {
        // Decoded only once the line is complete, so a character whose bytes came in two reads
        // isn't broken apart.
        std::string text = utf8::decode_lossy(bytes);
        while (!text.empty() && text.back() == '\r') text.pop_back();
        if (cut) text += kLineCutText;
        // The brake is charged for the finished JSON event, whose escapes can make it longer than
        // the text received.
        JsonText event = monitor_line_event(text);
        std::uint64_t left_out = 0;
        const bool admitted = brake.admit(now(), event.text.size(), left_out);
        // Told before the line itself, since the lines left out came earlier.
        tell_left_out(left_out);
        if (admitted) emit(std::move(event));
        bytes.clear();
        cut = false;
    }
    // The port fell silent or closes: what the brake held back is told now.
    void quiet() { tell_left_out(brake.take_left_out()); }
};

void stop_handle(std::unique_ptr<MonitorHandle>& handle) {
    if (!handle) return;
    // The flag is shared, so the reader thread can still see it after the handle is gone. Nothing
    // waits for the thread here; it ends once its current read returns.
    handle->stop->store(true);
    handle.reset();
}

}  // namespace

std::string lines_left_out_text(std::uint64_t count) {
    // Started from a string rather than `"[" + std::to_string(...)`, which g++ 12 at -O3 takes
    // for an overlapping copy (-Wrestrict, a false positive).
    std::string text = "[";
    text += std::to_string(count) + (count == 1 ? " line" : " lines") + " left out: more than " +
            std::to_string(kMonitorBurstLines) + " lines or " +
            std::to_string(kMonitorBurstBytes >> 10) + " KiB in " +
            std::to_string(kMonitorBurstWindow.count()) + " ms]";
    return text;
}

// Windows don't slide: one opens with the first line after the previous has run out, and both
// counts restart. `left_out` can be non-zero only then, so the notice comes at most once a window.
bool LineBrake::admit(runtime::TimePoint now, std::size_t bytes, std::uint64_t& left_out) {
    left_out = 0;
    if (!window_start_ || now - *window_start_ >= kMonitorBurstWindow) {
        window_start_ = now;
        in_window_ = 0;
        bytes_in_window_ = 0;
        left_out = take_left_out();
    }
    // The first line of a window fits whatever its size, or a very long one would never get
    // through. It can push the total past the limit, so the min is needed: with a limit of 100 and
    // 150 used, 100 - 150 would wrap to a huge number, while 100 - 100 leaves 0.
    const bool fits = in_window_ == 0 ||
                      bytes <= kMonitorBurstBytes - std::min(bytes_in_window_, kMonitorBurstBytes);
    if (in_window_ < kMonitorBurstLines && fits) {
        ++in_window_;
        bytes_in_window_ += bytes;
        return true;
    }
    ++left_out_;
    return false;
}

std::uint64_t LineBrake::take_left_out() {
    // Reads and resets in one step, so each left-out line is reported once.
    return std::exchange(left_out_, 0);
}

JsonText monitor_line_event(std::string_view text) {
    return one_key_event("line", text);
}

JsonText monitor_closed_event(std::string_view text) {
    return one_key_event("closed", text);
}

bool is_radio_port(const std::optional<link::ConnectTarget>& radio_target,
                   const std::string& requested) {
    if (!radio_target) return false;
    const auto* serial = std::get_if<link::SerialTarget>(&*radio_target);
    if (!serial) return false;
    if (serial->port == requested) return true;
    // Another name of the same device: a link such as /dev/serial/by-id/..., or a path
    // spelled differently.
    std::error_code a_ec, b_ec;
    // Resolves links on both sides. A path that can't be resolved, for instance because it doesn't
    // exist, counts as a different port.
    const fs::path a = fs::canonical(serial->port, a_ec);
    const fs::path b = fs::canonical(requested, b_ec);
    return !a_ec && !b_ec && a == b;
}

void stop_monitor(SerialMonitor& monitor) {
    std::unique_ptr<MonitorHandle> taken;
    {
        std::lock_guard lock(monitor.mutex);
        // Taken out under the lock but stopped after it, so closing the writer doesn't hold the
        // mutex. A write under way holds the mutex, so its port isn't closed beneath it.
        taken = std::move(monitor.handle);
    }
    stop_handle(taken);
}

Status serial_monitor_start(SerialMonitor& monitor,
                            const std::optional<link::ConnectTarget>& radio_target,
                            const std::string& port, std::uint32_t baud, MonitorEmit emit,
                            const PortOpener& open) {
    // Both refusals come before stop_monitor, so a rejected request leaves a running monitor
    // alone. A failure to open comes after it and leaves nothing being watched.
    if (is_radio_port(radio_target, port)) return fail(kOwnRadioPortText);
    VANTREL_TRY(platform::check_port_name(port));
    stop_monitor(monitor);
    platform::OpenedPort opened = open ? open(port, baud) : platform::open_serial_port(port, baud);
    if (auto* error = std::get_if<platform::PortError>(&opened))
        return fail(platform::port_error_text(*error));
    auto reader = std::move(std::get<std::unique_ptr<platform::SerialPort>>(opened));
    platform::OpenedPort duplicate = reader->duplicate();
    if (auto* error = std::get_if<platform::PortError>(&duplicate))
        return fail(platform::port_error_text(*error));
    auto writer = std::move(std::get<std::unique_ptr<platform::SerialPort>>(duplicate));

    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The thread is detached and owns copies of everything it uses, so it doesn't depend on the
    // SerialMonitor still existing.
    std::thread(
        [emit, port, stop,
         clock = monitor.clock](std::unique_ptr<platform::SerialPort> reader) mutable {
            serial_monitor_loop(emit, port, std::move(reader), std::move(stop), std::move(clock));
        },
        std::move(reader))
        .detach();

    auto handle =
        std::make_unique<MonitorHandle>(MonitorHandle{port, std::move(stop), std::move(writer)});
    std::unique_ptr<MonitorHandle> replaced;
    {
        std::lock_guard lock(monitor.mutex);
        // Two starts can both get past stop_monitor before either stores its handle. The later one
        // takes the earlier handle out here and stops its thread.
        replaced = std::exchange(monitor.handle, std::move(handle));
    }
    // Another start that ran in between.
    stop_handle(replaced);
    return {};
}

runtime::Task<Status> serial_monitor_start(std::shared_ptr<SerialMonitor> monitor,
                                           std::shared_ptr<radio::Radio> radio, std::string port,
                                           std::uint32_t baud, MonitorEmit emit) {
    std::optional<link::ConnectTarget> target;
    // Without a radio the target stays empty, and no port is refused as the radio's own.
    if (radio) {
        auto asking = radio::current_target(radio);
        target = co_await std::move(asking);
    }
    co_return serial_monitor_start(*monitor, target, port, baud, std::move(emit));
}

Status serial_monitor_write(SerialMonitor& monitor, std::string_view text,
                            const std::optional<std::string>& newline) {
    std::lock_guard lock(monitor.mutex);
    if (!monitor.handle) return fail(kNotWatchingText);
    std::string out(text);
    // "crlf" adds "\r\n" and "none" adds nothing; an absent or unknown value adds "\n".
    if (newline && *newline == "crlf")
        out += "\r\n";
    else if (!newline || *newline != "none")
        out += '\n';
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    auto written = monitor.handle->writer->write_all(bytes);
    if (!written) return prefixed(monitor.handle->port + ": ", written);
    return {};
}

void serial_monitor_loop(const MonitorEmit& emit, const std::string& port,
                         std::unique_ptr<platform::SerialPort> reader,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<runtime::Clock> clock) {
    std::array<std::uint8_t, kMonitorReadSize> chunk{};
    std::string line;
    line.reserve(kMonitorLineLimit);
    bool cut = false;
    LineOutlet out{emit, clock, {}};
    // Looked at between reads only, so a stop takes effect when the current read delivers data,
    // times out or fails.
    while (!stop->load()) {
        const platform::ReadOutcome got = reader->read(chunk);
        if (got.status == platform::ReadStatus::failed) {
            out.quiet();
            emit(monitor_closed_event(port + ": " + got.error));
            return;
        }
        if (got.status == platform::ReadStatus::timed_out) {
            // Silence ends a line too, so a prompt without a line feed still shows. What follows
            // it begins a new line.
            if (!line.empty() || cut) out.line(line, cut);
            out.quiet();
            continue;
        }
        if (got.count == 0) break;  // the end of the stream
        for (std::size_t i = 0; i < got.count; ++i) {
            const auto b = static_cast<char>(chunk[i]);
            if (b == '\n') {
                out.line(line, cut);
            } else if (line.size() < kMonitorLineLimit) {
                line.push_back(b);
            } else {
                // Bytes past the limit are dropped up to the next line feed, and LineOutlet marks
                // the line as cut. This bounds memory when a port never sends a line feed.
                cut = true;
            }
        }
    }
    // The count still held back goes out first, so the closed event is the last one of this
    // monitor.
    out.quiet();
    emit(monitor_closed_event("Stopped watching " + port));
}

}  // namespace vantrel::logbook
