// The USB GPS receiver: the reader thread that finds the receiver's baud rate, reads its NMEA
// lines and reports fixes, no-fix reports and errors to the position state until it is
// stopped; switching the sources on and off; and the ports a receiver may be chosen from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "json/json_fwd.h"
#include "platform/usb_ports.h"
#include "position/position.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::position {

// Longer lines are no sentence; they are dropped whole.
inline constexpr std::size_t kNmeaLineLimit = 4096;
inline constexpr std::size_t kGpsReadSize = 8192;
inline constexpr std::uint32_t kGpsRates[] = {9600, 4800, 38400, 115200};

inline constexpr char kNoGpsFixText[] =
    "The GPS is working but has no fix yet. It needs a clear view of the sky.";
inline constexpr char kChooseGpsPortText[] = "Choose the USB GPS's port";

// The reader thread's body: opening cycles, each trying the rates (only `baud` when given),
// with a pause after every error, until `stop` is set or the state is gone.
void gps_reader_loop(std::string port, std::optional<std::uint32_t> baud,
                     std::shared_ptr<std::atomic<bool>> stop, std::weak_ptr<PositionState> state);

// Switches a source on (stopping what ran for it first, then starting the USB reader or the
// position task) or off; emits and answers the status.
Result<JsonText> position_set(const std::shared_ptr<PositionState>& state, PositionSource source,
                              bool on, std::optional<std::string> port,
                              std::optional<std::uint32_t> baud);

struct GpsPort {
    std::string port;
    std::string label;
    bool likely_gps = false;

    friend bool operator==(const GpsPort&, const GpsPort&) = default;
};

// The ports on which discovery identified a radio.
std::set<std::string> radio_ports(const std::vector<discovery::DeviceEntry>& devices);
// The USB ports other than the radios', labelled by manufacturer and product (else "USB device
// vvvv:pppp"), with a hint from known GPS vendors or "gps"/"gnss" in the label.
std::vector<GpsPort> gps_port_list(const std::vector<platform::SerialPortListing>& ports,
                                   const std::set<std::string>& radios);
// [{"port", "label", "likelyGps"}].
JsonText gps_ports_json(const std::vector<GpsPort>& ports);

}  // namespace vantrel::position
