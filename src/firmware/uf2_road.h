// The flash job's road for UF2 images: getting the radio's bootloader drive to appear (asking
// the radio, the 1200-baud reset touch, then the user), the chip check, the mount and the
// copy, the wait for the radio's USB serial port and, for a full install, the factory reset.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "discovery/discovery.h"
#include "discovery/serial_probe.h"
#include "firmware/flash_outcome.h"
#include "firmware/install_mode.h"
#include "firmware/prepared_image.h"
#include "firmware/uf2_drive.h"
#include "firmware/uf2_image.h"
#include "firmware/usb_search.h"
#include "platform/serial_port.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"

namespace vantrel::radio {
struct Radio;
}

namespace vantrel::firmware {

struct Uf2Timing {
    runtime::Duration drive_wait = 15s;      // after the radio was asked, and after the touch
    runtime::Duration manual_wait = 120s;    // after the manual instructions
    runtime::Duration touch_search = 2s;     // for the port to touch
    runtime::Duration dtr_high = 100ms;      // of the reset touch
    runtime::Duration after_touch = 400ms;   // before the touch closes the port
    runtime::Duration reappear_limit = 45s;  // for the radio's USB serial port after the copy
    runtime::Duration return_limit = 40s;    // for its version
    runtime::Duration probe_limit = 8s;      // of the admin probes
    runtime::Duration copy_quiet = 10s;      // of a copy without a new piece, before it is said
};

// What the road needs of the program; tests replace each part.
struct Uf2RoadEnv {
    EventSink sink;
    DriveEnv drives;
    AdapterSearch adapters;
    std::shared_ptr<discovery::Discovery> discovery;
    std::shared_ptr<radio::Radio> radio;  // null: no radio state
    // A short exchange of its own with the radio on a serial port.
    std::function<runtime::Task<discovery::ProbeOutcome>(discovery::ProbeRequest)> probe;
    // Opens a port for the reset touch: 1200 baud, 500 ms time-outs (blocking).
    std::function<platform::OpenedPort(const std::string& port)> open_touch_port;
    // Finds the radio's port again after a restart and gives the version it reports.
    std::function<runtime::Task<std::optional<std::string>>(
        runtime::Duration limit, std::string port, std::optional<platform::UsbDetails> usb)>
        wait_for_radio_return;
    Uf2Timing timing;
};

// The machine's drive listing, udisks mounter, adapter listing, serial probe and reset touch on
// the shared runtime; the caller fills in the sink, the states and the wait for the radio.
Uf2RoadEnv system_uf2_env();

// Opens the port at 1200 baud, raises DTR, drops it 100 ms later and closes the port 400 ms
// after that: a UF2 bootloader's cue to open its drive. A port without modem lines still gets
// the speed. The error of opening the port.
runtime::Task<Status> usb_reset_touch(const Uf2RoadEnv& env, std::string port);

struct Uf2Flash {
    Uf2Image image;
    InstallMode mode = InstallMode::Update;  // Full: the factory reset after the radio is back
    std::optional<std::string> backup_path;
};

// The road from a UF2 drive of the device list: straight to the chip check and the copy.
runtime::Task<Result<FlashOutcome>> uf2_road_from_drive(const Uf2RoadEnv& env,
                                                        discovery::Uf2Drive drive, Uf2Flash flash);

// The road from a radio's serial port: its drive is made to appear first. The port is held
// from the request to the drive until the drive has appeared or the wait for it has failed.
runtime::Task<Result<FlashOutcome>> uf2_road_from_port(const Uf2RoadEnv& env,
                                                       discovery::DeviceEntry::Serial device,
                                                       Uf2Flash flash);

}  // namespace vantrel::firmware
