// The flash job's ESP32 road over USB: the connected radio let go of, its port held from the
// discovery, the radio got into download mode (automatic attempts, then the user's buttons for
// two minutes), the planned images written with progress, and the wait for the radio's return.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"
#include "firmware/esp_loader.h"
#include "firmware/flash_env.h"
#include "firmware/flash_events.h"
#include "firmware/flash_outcome.h"
#include "firmware/flash_request.h"
#include "firmware/prepared_image.h"
#include "runtime/task.h"

namespace vantrel::firmware {

struct DownloadModeAttempt {
    std::optional<std::uint32_t> baud;  // absent: the link stays at 115200
    bool no_reset = false;
    std::string description;

    friend bool operator==(const DownloadModeAttempt&, const DownloadModeAttempt&) = default;
};

// One attempt for an ESP32 whose native USB is in download mode already (303A:0002), else three.
std::vector<DownloadModeAttempt> download_mode_attempts(
    const std::optional<platform::UsbDetails>& usb);

// Spreads one 0-100 scale evenly over the segments and sends "write" events.
class FlashProgress final : public EspWriteProgress {
  public:
    FlashProgress(EventSink sink, std::vector<std::string> labels);
    void on_segment_start(std::uint32_t offset, std::size_t total) override;
    void on_blocks_written(std::size_t current) override;
    void on_check_start() override;
    void on_segment_done(bool skipped) override;
    void on_recheck_start() override;

  private:
    float share() const;
    float at(float part) const;
    const std::string& label() const;

    EventSink sink_;
    std::vector<std::string> labels_;
    std::size_t index_ = 0;
    std::size_t total_ = 1;
};

// What follows the reason when a write or erase stopped after the ROM took a begin.
inline constexpr std::string_view kNoWorkingFirmware =
    "The radio now holds no working firmware, but its ROM bootloader is intact: reconnect it and "
    "flash again (if it isn't found, hold BOOT while plugging it in).";

// The segment's bytes with 0xFF added up to a multiple of 4.
Bytes padded_to_word(const Bytes& bytes);

// Opens the port (115200 baud, 3 s time-out) and connects the flasher, switching to `baud` when
// given. Blocking. `busy`, when given, tells whether the port was in use.
Result<std::unique_ptr<EspLoader>> open_esp32_flasher(const FlashEnv& env, const std::string& port,
                                                      std::optional<platform::UsbDetails> usb,
                                                      bool no_reset,
                                                      std::optional<std::uint32_t> baud,
                                                      bool* busy = nullptr);

// Erases first for a full install, writes each segment at its offset, checks it, checks them all
// again once the last is written, restarts the radio. Before anything is written, each segment's
// end is checked against the flash's size, or, when the chip doesn't tell it, against the end of
// the board's partitions (which a full install then erases up to); and without a told size nothing
// may end past 4 MiB, the smallest flash of the known boards, unless the flash shows it reaches
// that far. Blocking; uses the flasher up. A note for the outcome when the chip didn't tell its
// size.
Result<std::optional<std::string>> write_esp32_image(const EventSink& sink,
                                                     const Esp32Images& segments,
                                                     std::unique_ptr<EspLoader> flasher,
                                                     InstallMode mode);

// The discovery is paused while a flash runs, but a probe it started may still have the port
// open: waits for it to let go, at most the timing's busy limit.
runtime::Task<void> wait_for_probe_to_end(const FlashEnv& env, const std::string& port);

struct Esp32Written {
    std::string port;                 // the name the radio was last seen under
    std::optional<std::string> note;  // for the outcome
};

// Gets the radio into download mode and writes the images, erasing the whole flash first for a
// full install. A port still in use by another program after the wait stops it.
runtime::Task<Result<Esp32Written>> esp32_download_mode(const FlashEnv& env, Esp32Images segments,
                                                        std::optional<platform::UsbDetails> usb,
                                                        std::string port, InstallMode mode);

// The road from a radio's serial port with its images prepared: `outcome` carries the settings
// backup taken before, and gains the version the radio came back with.
runtime::Task<Result<FlashOutcome>> esp32_road(const FlashEnv& env, const FlashRequest& request,
                                               const discovery::DeviceEntry::Serial& device,
                                               Esp32Images images, FlashOutcome outcome);

}  // namespace vantrel::firmware
