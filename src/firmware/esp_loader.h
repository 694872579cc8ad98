// Our client of the ESP32 ROM serial bootloader: resets the chip into download mode through the
// DTR and RTS lines (or not), syncs, detects the chip by its magic register (or, when the chip
// refuses reads in its secure download mode, by its security information), attaches the SPI
// flash and learns its size from the flash's id, switches the line speed, erases, writes
// deflate-compressed images checked by their MD5 digest, and resets the chip into its firmware.
// Blocking: run it on the blocking pool. Its waits and pauses are kept on the runtime `Clock`.
//
// It speaks to the ROM loader itself and loads no stub loader of its own (none can be built
// here), so it uses only the ROM's commands: the whole flash is erased through a FLASH_BEGIN
// over all of it, and FLASH_DEFL_BEGIN names the region to erase in whole erase blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flash_port.h"
#include "platform/usb_ports.h"
#include "runtime/clock.h"
#include "util/result.h"
#include "util/secure.h"

namespace vantrel::firmware {

// The smallest flash of the boards Vantrel knows: what a chip that tells no size is taken to
// have, unless it shows more.
inline constexpr std::uint32_t kSmallestKnownFlash = 4u << 20;

struct EspLoaderTiming {
    std::chrono::milliseconds reset_hold{100};  // EN held low
    std::chrono::milliseconds boot_hold{50};    // IO0 held low after EN rises
    std::chrono::milliseconds sync_wait{300};   // for the answer to one SYNC
    int sync_attempts = 5;                      // per reset
    int connect_attempts = 3;                   // resets (or plain tries without one)
    std::chrono::milliseconds command_wait{3000};
    std::chrono::milliseconds baud_settle{50};  // after the speed change
    // Erasing, writing and checking take time by size (writing: by what a packet unpacks to).
    std::chrono::milliseconds erase_per_mb{10000};
    std::chrono::milliseconds write_per_mb{10000};
    std::chrono::milliseconds md5_per_mb{8000};
};

struct EspConnectOptions {
    bool reset = true;                        // the automatic reset into download mode first
    std::optional<std::uint32_t> baud;        // switch to this speed once connected
    std::optional<platform::UsbDetails> usb;  // picks the reset sequence for native USB chips
};

struct EspFlashEntry {
    std::uint32_t offset = 0;
    Bytes data;  // a multiple of 4 bytes long
};

// The flasher's progress reports, in units of compressed blocks per entry.
class EspWriteProgress {
  public:
    virtual ~EspWriteProgress() = default;
    virtual void on_segment_start(std::uint32_t offset, std::size_t total) = 0;
    virtual void on_blocks_written(std::size_t current) = 0;
    virtual void on_check_start() = 0;
    virtual void on_segment_done(bool skipped) = 0;
    // Once every entry is written, before each is checked again.
    virtual void on_recheck_start() {}
};

class EspLoader {
  public:
    // Takes the open port (at 115200 baud) and connects; the port is closed on failure. Every
    // wait for an answer and every pause of the reset is measured on `clock`.
    static Result<std::unique_ptr<EspLoader>> connect(std::unique_ptr<platform::FlashPort> port,
                                                      EspConnectOptions options,
                                                      std::shared_ptr<runtime::Clock> clock,
                                                      EspLoaderTiming timing = {});
    ~EspLoader();

    // Lower case, as "esp32", "esp32s3" or "esp32c6".
    const std::string& chip() const { return chip_; }
    // The chip allows no read-back: writes go unchecked and it is not reset at the end.
    bool secure_download() const { return secure_; }
    std::uint32_t baud() const { return baud_; }
    // The flash's size as its id tells it; 16 MiB (the most the ROM addresses) when the chip
    // doesn't tell.
    std::uint32_t flash_size() const { return flash_size_; }
    // Whether the flash's id told its size.
    bool flash_size_known() const { return flash_size_known_; }
    // How long erasing the whole flash (or its first `up_to` bytes) may take.
    std::chrono::milliseconds erase_limit(std::optional<std::uint32_t> up_to = {}) const;
    // Whether the ROM took a begin (or left one unanswered), which erases what it names: from
    // then on the flash may hold no whole firmware.
    bool flash_changed() const;

    // The MD5 digest, as 32 lower-case hexadecimal digits, of `size` bytes of the flash from
    // `offset`; nothing when the chip refuses to read there (past what it addresses, or in its
    // secure download mode).
    Result<std::optional<std::string>> flash_md5(std::uint32_t offset, std::uint32_t size);
    // Whether the flash shows that it reaches `end`: a flash chip takes an address past its end
    // for one near its start, so a flash of 2^n bytes reads at 2^n what it holds at 0. True when,
    // at each power of two from 4 MiB up to below `end`, the flash holds other bytes than at its
    // start; false where it holds the same (a blank flash too) or refuses the read.
    Result<bool> shows_flash_up_to(std::uint64_t end);

    // Erases the whole flash, or its first `up_to` bytes (the ROM erases the region a
    // FLASH_BEGIN names).
    Status erase_flash(std::optional<std::uint32_t> up_to = {});
    // Writes each entry compressed at its offset, in order, checks each by MD5 (unless the chip
    // refuses reads) and, once the last is written, every one again, so an entry a later one
    // landed on fails however that came about; then resets the chip into its firmware.
    Status write_flash(const std::vector<EspFlashEntry>& entries, EspWriteProgress& progress);
    // Pulses EN through RTS; without modem lines, asks the ROM to run the firmware.
    Status hard_reset();

    struct Impl;

  private:
    explicit EspLoader(std::unique_ptr<Impl> impl);
    // Compares the entry's place in the flash with what was sent; `again` once all are written.
    Status check_written(const EspFlashEntry& entry, bool again = false);
    std::unique_ptr<Impl> impl_;
    std::string chip_;
    bool secure_ = false;
    std::uint32_t baud_ = 115200;
    std::uint32_t flash_size_ = 16u << 20;
    bool flash_size_known_ = false;
};

// How long to wait for the answer to each FLASH_DEFL_DATA packet of `z` (the deflated image, cut
// into `block`-byte packets): the ROM answers once it has written what the packet unpacks to.
std::vector<std::chrono::milliseconds> defl_data_waits(const Bytes& z, std::size_t block,
                                                       const EspLoaderTiming& timing);

// The chip's name by the value of its magic register; nothing for a value we don't know.
std::optional<std::string> chip_by_magic(std::uint32_t magic);
// The chip's name by the chip id of its security information.
std::optional<std::string> chip_by_id(std::uint32_t id);

}  // namespace vantrel::firmware
