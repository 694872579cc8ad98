// The serial monitor: one serial port (never the connected radio's) watched as a plain text
// console on a reader thread of its own, its lines reported as "serialMonitor" events, and
// lines of text written back to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "link/connect_target.h"
#include "platform/serial_port.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {
struct Radio;
}

namespace vantrel::logbook {

inline constexpr std::size_t kMonitorReadSize = 1024;
inline constexpr std::size_t kMonitorLineLimit = 4096;
// Follows the first 4096 bytes of a longer line, so the cut is plain to see.
inline constexpr std::string_view kLineCutText = " [line cut: longer than 4096 bytes]";
inline constexpr char kOwnRadioPortText[] =
    "Vantrel is connected to the radio on this port. Its console is already on the Log tab.";
inline constexpr char kNotWatchingText[] = "Not watching a port";
// A port that floods (a device printing bare newlines, or long lines of control bytes that
// grow sixfold as event text, as fast as it can) would cost the page an event per line: at most
// kMonitorBurstLines lines and kMonitorBurstBytes bytes of event text go on per
// kMonitorBurstWindow, and the rest are counted and told in one line when the window ends or the
// port falls silent.
inline constexpr std::size_t kMonitorBurstLines = 300;
inline constexpr std::size_t kMonitorBurstBytes = 64 << 10;
inline constexpr std::chrono::milliseconds kMonitorBurstWindow{100};

// "[N lines left out: more than 300 lines or 64 KiB in 100 ms]".
std::string lines_left_out_text(std::uint64_t count);

// The brake on one port's lines; `now` is the clock's time of the line.
class LineBrake {
  public:
    // Whether a line whose event text is `bytes` long goes on (the first of a window always
    // does). A new window first hands back, in `left_out`, the count of the lines the last one
    // held back (0 when none were).
    bool admit(runtime::TimePoint now, std::size_t bytes, std::uint64_t& left_out);
    // The lines held back since the last summary, which this call resets.
    std::uint64_t take_left_out();

  private:
    std::optional<runtime::TimePoint> window_start_;
    std::size_t in_window_ = 0;
    std::size_t bytes_in_window_ = 0;
    std::uint64_t left_out_ = 0;
};

// One "serialMonitor" event payload; called from the reader thread.
using MonitorEmit = std::function<void(JsonText payload)>;

struct MonitorHandle {
    std::string port;  // as the start received it
    std::shared_ptr<std::atomic<bool>> stop;
    std::unique_ptr<platform::SerialPort> writer;  // a duplicate of the reader's handle
};

struct SerialMonitor {
    explicit SerialMonitor(std::shared_ptr<runtime::Clock> clock_) : clock(std::move(clock_)) {}

    const std::shared_ptr<runtime::Clock> clock;  // the brake's time
    std::mutex mutex;
    std::unique_ptr<MonitorHandle> handle;  // under mutex; null while no port is watched
};

// Opens `name` as a serial port; the program uses platform::open_serial_port.
using PortOpener = std::function<platform::OpenedPort(const std::string& name, std::uint32_t baud)>;

// True when `requested` names the radio's own port: the same text, or a link or other path
// that resolves to the same file (such as /dev/serial/by-id/...).
bool is_radio_port(const std::optional<link::ConnectTarget>& radio_target,
                   const std::string& requested);

// Refuses the radio's own port (nothing changes then); otherwise stops a running monitor,
// opens the port and starts its reader thread.
Status serial_monitor_start(SerialMonitor& monitor,
                            const std::optional<link::ConnectTarget>& radio_target,
                            const std::string& port, std::uint32_t baud, MonitorEmit emit,
                            const PortOpener& open = {});
// The same, asking the radio for its current target first.
runtime::Task<Status> serial_monitor_start(std::shared_ptr<SerialMonitor> monitor,
                                           std::shared_ptr<radio::Radio> radio, std::string port,
                                           std::uint32_t baud, MonitorEmit emit);
// Takes the handle out and tells its reader to stop; nothing when no port is watched.
void stop_monitor(SerialMonitor& monitor);
// "crlf" ends the text with CR LF, "none" with nothing, anything else (or none) with LF.
Status serial_monitor_write(SerialMonitor& monitor, std::string_view text,
                            const std::optional<std::string>& newline);

// The reader thread's body: lines until the stop flag is set, the stream ends or a read fails;
// lines past the brake are told as one line.
void serial_monitor_loop(const MonitorEmit& emit, const std::string& port,
                         std::unique_ptr<platform::SerialPort> reader,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<runtime::Clock> clock);

// {"line": text} and {"closed": text}.
JsonText monitor_line_event(std::string_view text);
JsonText monitor_closed_event(std::string_view text);

}  // namespace vantrel::logbook
