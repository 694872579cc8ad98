// The simulated ESP32: its ROM serial bootloader (SLIP commands, a flash image, sequence numbers
// and checksums checked, deflate data inflated, MD5 over what it holds, the line speed it
// expects; the stub loader's commands refused, the region a FLASH_BEGIN names erased, the flash
// id answered through the SPI controller's registers), the reset circuit behind DTR and RTS,
// and after a reset into the firmware a simulated radio that answers the program.
// Transport-independent and thread-safe; front ends: a pty (EspSimPty) and an in-process serial
// port (EspSimPort).
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/flash_port.h"
#include "runtime/clock.h"
#include "sim/pty.h"
#include "sim/sim_radio.h"

namespace vantrel::sim {

struct EspSimConfig {
    std::uint32_t magic = 0x00F01D83;  // ESP32
    std::uint32_t chip_id = 0;         // in the security information (0: not answered)
    std::size_t status_len = 4;
    std::size_t flash_size = 4u << 20;
    std::uint8_t initial_fill = 0xFF;         // what the flash holds before (0xFF: erased)
    std::vector<std::uint8_t> held_at_start;  // and from address 0 (an old firmware's start)
    // The JEDEC id its flash answers; by default a Winbond part of flash_size.
    std::optional<std::uint32_t> flash_id;
    bool secure_download = false;  // refuses register reads and MD5
    bool starts_in_download_mode = true;
    SimConfig radio;  // the firmware that runs after a reset
    // Faults.
    std::optional<std::size_t> corrupt_block;         // line noise in this data block
    std::optional<std::size_t> stale_sequence_at;     // takes this block for one seen before
    std::optional<std::size_t> hang_up_after_blocks;  // the cable goes after this many blocks
    bool wrong_md5 = false;
    // Bounds every address by the size SPI_SET_PARAMS claimed rather than by the chip's own, and
    // takes it modulo the chip's size, as a flash chip ignores the address bits it lacks: what
    // is written past its end lands at its start.
    bool wraps_past_end = false;
};

class EspRomSim {
  public:
    enum class Mode { reset, download, app };

    explicit EspRomSim(EspSimConfig config = {});
    ~EspRomSim();

    // --- transport side ---
    // Bytes from the program, at the line speed the transport runs at.
    void receive(std::span<const std::uint8_t> bytes, std::uint32_t line_baud);
    // What the chip has written since the last call.
    std::vector<std::uint8_t> take_output();
    // Waits at most `limit` for output.
    bool wait_output(std::chrono::milliseconds limit);
    // The reset circuit: EN is low while RTS is asserted and DTR is not; IO0 is low while DTR is
    // asserted and RTS is not; the chip boots when EN rises, into download mode when IO0 is low.
    void set_lines(bool dtr, bool rts);
    bool wants_close() const;

    // --- inspection ---
    Mode mode() const;
    std::vector<std::uint8_t> flash(std::size_t offset, std::size_t size) const;
    std::vector<std::uint32_t> speeds_seen() const;  // the line speed of each command frame
    std::vector<std::uint8_t> ops_seen() const;
    std::size_t resets() const;                // boots of either kind
    std::size_t refusals() const;              // error answers
    bool erased() const;                       // one FLASH_BEGIN erased the whole flash
    std::uint32_t claimed_flash_size() const;  // as SPI_SET_PARAMS set it
    const SimRadio& radio() const { return radio_; }

  private:
    void boot(bool download);
    void handle(std::span<const std::uint8_t> frame);
    void program(std::size_t at, std::span<const std::uint8_t> bytes);
    std::size_t addressable() const;  // the end a begin, a write or a read may reach
    void run_spi_command(std::uint32_t written);
    void answer(std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data, bool ok,
                std::uint8_t code);
    void push(std::span<const std::uint8_t> bytes);
    void pump_radio();

    EspSimConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable output_cv_;
    Mode mode_;
    bool dtr_ = false;
    bool rts_ = false;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> in_frame_;
    bool in_slip_ = false;
    bool slip_escaped_ = false;
    std::uint32_t expected_baud_ = 115200;
    std::vector<std::uint32_t> speeds_;
    std::vector<std::uint8_t> ops_;
    std::size_t resets_ = 0;
    std::size_t refusals_ = 0;
    std::size_t blocks_ = 0;  // data blocks taken, all writes together
    bool erased_ = false;
    std::uint32_t claimed_size_ = 0;
    std::map<std::uint32_t, std::uint32_t> regs_;
    bool closed_ = false;
    // The write under way.
    bool writing_ = false;
    bool deflating_ = false;
    std::size_t write_offset_ = 0;
    std::size_t write_size_ = 0;
    std::size_t write_done_ = 0;
    std::size_t block_size_ = 0;
    std::uint32_t next_seq_ = 0;
    z_stream zs_{};
    bool zs_open_ = false;
    SimRadio radio_;
};

// The chip behind a pty: the program opens port_path(); the line speed is read from the pty's
// termios with each chunk. A pty has no modem lines, so the chip is reset only through the ROM.
class EspSimPty {
  public:
    // With `busy_for`, the pty is locked for that long from the start, as a discovery probe
    // holds a port: the program's opens find it in use.
    static Result<std::unique_ptr<EspSimPty>> start(
        EspRomSim& sim, std::chrono::milliseconds busy_for = std::chrono::milliseconds(0));
    ~EspSimPty();
    const std::string& port_path() const { return pty_.slave_path(); }

  private:
    EspSimPty(EspRomSim& sim, PtyPair pty, int slave)
        : sim_(sim), pty_(std::move(pty)), slave_(slave) {}
    void run(std::chrono::steady_clock::time_point free_at);

    EspRomSim& sim_;
    PtyPair pty_;
    int slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The chip on an in-process serial port whose DTR and RTS reach the reset circuit. Given a
// manual clock, a read that finds the line quiet moves the clock on by the read time-out
// instead of waiting, so the flasher's waits pass in clock time only.
class EspSimPort final : public platform::FlashPort {
  public:
    explicit EspSimPort(EspRomSim& sim, std::chrono::milliseconds timeout = std::chrono::seconds(3),
                        std::shared_ptr<runtime::ManualClock> clock = nullptr)
        : sim_(sim), timeout_(timeout), clock_(std::move(clock)) {}
    platform::ReadOutcome read(std::span<std::uint8_t> buffer) override;
    Status write_all(std::span<const std::uint8_t> bytes) override;
    Status flush() override { return {}; }
    Status set_baud(std::uint32_t baud) override;
    Status set_modem_lines(bool dtr, bool rts) override;
    void set_read_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    void discard_input() override;

  private:
    EspRomSim& sim_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<runtime::ManualClock> clock_;
    std::uint32_t baud_ = 115200;
    std::vector<std::uint8_t> pending_;
};

}  // namespace vantrel::sim
