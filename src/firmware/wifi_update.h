// The update of an ESP32 radio over the network: the radio is asked by an admin message to
// restart into its update service (TCP port 3232), which takes "OTA {size} {sha256}\n", answers
// in lines ("OK", "ERASING", "ERR {reason}") and receives the app image raw; and the command
// line's progress lines for it. The flash job's road around it is in wifi_road.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"
#include "util/secure.h"

namespace vantrel::radio {
struct Radio;
struct Session;
}  // namespace vantrel::radio

namespace vantrel::firmware {

using namespace std::chrono_literals;

struct OtaProgress {
    enum class Step { RequestingRestart, WaitingForRestart, Erasing, Sending, Verifying };
    Step step = Step::RequestingRestart;
    std::uint64_t sent = 0;   // Sending only
    std::uint64_t total = 0;  // Sending only
};
using OtaProgressFn = std::function<void(const OtaProgress&)>;

inline constexpr std::size_t kOtaChunkBytes = 1024;
inline constexpr std::size_t kOtaReadBufferBytes = 8192;
// The longest answer line taken from the update service, line feed included.
inline constexpr std::size_t kOtaMaxLineBytes = 8192;

struct OtaOptions {
    std::uint16_t port = 3232;
    runtime::Duration restart_pause = 5s;  // after the request, before the first attempt
    runtime::Duration retry_pause = 2s;    // after each failed attempt
    int attempts = 5;
    runtime::Duration connect_limit = 15s;
    runtime::Duration read_limit = 60s;   // for each answer line
    runtime::Duration write_limit = 60s;  // for each write: the request line, each chunk
};

// An app-only ESP32 image: not empty, first byte 0xE9, and not named "*.factory.bin".
Status check_ota_app_image(std::span<const std::uint8_t> image, std::string_view name);

// "OTA {size} {64 lower-case hex digits of the SHA-256}\n".
std::string ota_request_line(std::span<const std::uint8_t> image);

// "{cause}. Is the radio on the same network, with firmware 2.7.18 or later?"
Error ota_unreachable_error(const Error& cause);

// Asks the radio behind `session` to restart into its update service, then sends the image to
// `host` at the update port, up to five attempts 2 s apart. A refusal or rejection by the radio
// ends it at once, and so does a missing verdict once the radio has taken every byte (the
// socket's send queue is empty); an image it didn't take whole is sent again. `progress` is
// called on this task.
runtime::Task<Status> run_ota_update(std::shared_ptr<radio::Session> session, std::string host,
                                     Bytes image, OtaProgressFn progress, runtime::Clock& clock,
                                     OtaOptions options = {});

// The command line's line for one report, or nothing: a "Sending" report writes a line only
// when its percent, cut down to a multiple of 10, differs from the one in `last_printed` (which
// starts at the largest value, so the first always writes): "[ 20%] Sent 1024 of 4000 bytes...".
std::optional<std::string> ota_cli_line(std::atomic<std::uint64_t>& last_printed,
                                        const OtaProgress& p);
// A progress callback writing those lines through `write_line`, with a cell of its own.
OtaProgressFn ota_cli_progress(std::function<void(std::string)> write_line);

}  // namespace vantrel::firmware
