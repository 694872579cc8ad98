// The "flash" progress event every road sends, the "manual" step that asks the user's hands,
// and the progress reporters that turn bytes obtained into "prepare" events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/event_sink.h"
#include "util/result.h"

namespace vantrel::firmware {

struct FlashEvent {
    std::string stage;
    std::string message;
    std::optional<float> percent;
    std::optional<std::vector<std::string>> instructions;  // only the "manual" stage
};

// {"stage", "message", "percent", "instructions"} in that order; a percent that is not finite
// is null.
JsonText flash_event_json(const FlashEvent& event);

// Sends the event as "flash"; writes no log line.
void emit_flash_event(const EventSink& sink, const FlashEvent& event);
// Logs "[flash:{stage}] {message}", then sends the event with `instructions` null.
void flash_progress(const EventSink& sink, std::string_view stage, std::string_view message,
                    std::optional<float> percent);

// The steps several roads report in the same words, through flash_progress: "prepare" /
// "Getting firmware ready" at 0; "write" / "The radio is making room for the new firmware" at 0;
// "verify" / "The radio is checking the firmware", no percent.
void flash_progress_preparing(const EventSink& sink);
void flash_progress_radio_erasing(const EventSink& sink);
void flash_progress_radio_verifying(const EventSink& sink);

// "The flash stopped unexpectedly ({what})." for a road that ended with an exception.
Error flash_stopped_unexpectedly(std::string_view what);

// The "manual" step: the message and the steps the user does by hand, no percent; no log line.
void flash_manual(const EventSink& sink, std::string_view message,
                  std::vector<std::string> instructions);

// Called with bytes obtained so far and the expected total (0 when unknown).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
// "prepare" / "Downloading firmware" at done × 100 ÷ total (0 when total is 0).
ProgressFn download_progress(EventSink sink);
// "prepare" / `message` at (index × 100 + part) ÷ count over a set of `count` files.
ProgressFn file_set_progress(EventSink sink, std::string message, std::uint64_t index,
                             std::uint64_t count);

}  // namespace vantrel::firmware
