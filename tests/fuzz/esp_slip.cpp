// The ESP32 ROM bootloader's answers, as the flasher reads them off the serial line: the bytes
// arrive in SLIP frames (and boot text between them) through a port that hands them out in
// pieces, and the flasher connects, erases, writes and checks against whatever they say. It
// ends with a connected flasher or a sentence and never hangs (every wait ends on the clock).
// The decoder alone gives frames within its limit that encode back to themselves.
#include <algorithm>
#include <memory>

#include "firmware/esp_loader.h"
#include "firmware/esp_protocol.h"
#include "fuzz_target.h"
#include "runtime/clock.h"

namespace {
namespace esp_slip_fuzz {

using namespace vantrel;

// A serial line that answers with the input, in pieces whose sizes come from the input's own
// bytes; once it is used up, each read waits out its time-out on the manual clock.
class InputPort final : public platform::FlashPort {
  public:
    InputPort(std::span<const std::uint8_t> input, std::shared_ptr<runtime::ManualClock> clock)
        : input_(input), clock_(std::move(clock)) {}
    platform::ReadOutcome read(std::span<std::uint8_t> buffer) override {
        if (at_ >= input_.size()) {
            clock_->advance(timeout_);
            return {};
        }
        const std::size_t piece = 1 + input_[at_] % 97;
        const std::size_t n = std::min({buffer.size(), piece, input_.size() - at_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return {platform::ReadStatus::data, n, {}};
    }
    Status write_all(std::span<const std::uint8_t>) override { return {}; }
    Status flush() override { return {}; }
    Status set_baud(std::uint32_t) override { return {}; }
    Status set_modem_lines(bool, bool) override { return {}; }
    void set_read_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    // What came is what the chip said: nothing is dropped, so every byte reaches the reader.
    void discard_input() override {}

  private:
    std::span<const std::uint8_t> input_;
    std::shared_ptr<runtime::ManualClock> clock_;
    std::size_t at_ = 0;
    std::chrono::milliseconds timeout_{50};
};

void decode_alone(std::span<const std::uint8_t> input) {
    firmware::esp::SlipDecoder decoder;
    for (const auto& piece : decoder.feed(input)) {
        if (!piece.frame) continue;
        fuzz::check(piece.bytes.size() <= firmware::esp::kMaxPacket, "a frame past the limit");
        std::vector<std::uint8_t> wire;
        firmware::esp::slip_encode(piece.bytes, wire);
        firmware::esp::SlipDecoder again;
        const auto back = again.feed(wire);
        fuzz::check(back.size() == 1 && back[0].frame && back[0].bytes == piece.bytes,
                    "an encoded frame does not decode to itself");
        if (auto r = firmware::esp::parse_response(piece.bytes))
            (void)firmware::esp::op_name(r->op);
        (void)firmware::esp::parse_command(piece.bytes);
    }
}

}  // namespace esp_slip_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(esp_slip) {
    using namespace vantrel;
    using namespace std::chrono_literals;
    const std::span<const std::uint8_t> input(data, size);
    esp_slip_fuzz::decode_alone(input);

    auto clock = std::make_shared<runtime::ManualClock>();
    firmware::EspLoaderTiming timing;
    timing.reset_hold = timing.boot_hold = timing.baud_settle = 0ms;
    timing.sync_wait = 100ms;
    timing.sync_attempts = 2;
    timing.connect_attempts = 1;
    timing.command_wait = 200ms;
    timing.erase_per_mb = timing.write_per_mb = timing.md5_per_mb = 0ms;
    firmware::EspConnectOptions options;
    options.reset = false;
    options.baud = 460800;
    const auto start = clock->now();
    auto connected = firmware::EspLoader::connect(
        std::make_unique<esp_slip_fuzz::InputPort>(input, clock), options, clock, timing);
    if (connected) {
        auto& flasher = **connected;
        fuzz::check(!flasher.chip().empty(), "a connected flasher names no chip");
        (void)flasher.erase_flash(64 * 1024);
        struct Quiet final : firmware::EspWriteProgress {
            void on_segment_start(std::uint32_t, std::size_t) override {}
            void on_blocks_written(std::size_t) override {}
            void on_check_start() override {}
            void on_segment_done(bool) override {}
        } progress;
        const std::vector<firmware::EspFlashEntry> entries = {{0x10000, Bytes(2048, 0x5A)},
                                                              {0x20000, Bytes(4, 0xE9)}};
        (void)flasher.write_flash(entries, progress);
        (void)flasher.hard_reset();
    }
    // Each wait is bounded: however the answers go, the clock's time stays within them all.
    fuzz::check(clock->now() - start < 10min, "the flasher waited without end");
    return 0;
}
