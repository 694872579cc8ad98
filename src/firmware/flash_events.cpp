/*
 * Builds the "flash" events that tell a listener how far a firmware install has come, and sends
 * them through the caller's sink. The shared steps and the byte-count reporters go through
 * flash_progress, which writes a log line and then sends; flash_manual sends without logging. With
 * an empty sink the event is dropped, but the log line is still written. Nothing is kept between
 * calls: a reporter carries its own copy of the sink and its numbers.
 */
#include "firmware/flash_events.h"

#include <cmath>

#include <fmt/format.h>

#include "json/json_text.h"
#include "log/log.h"

namespace vantrel::firmware {

namespace {

const log::Target flash_events_log{"vantrel_zozi_lib::flash"};

// Both counts become floats before the multiplication, so a large byte count can't overflow; 512
// of 2048 gives 25. Nothing clamps the result, so done beyond total gives more than 100.
float percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0.0f;
    return static_cast<float>(done) * 100.0f / static_cast<float>(total);
}

}  // namespace

JsonText flash_event_json(const FlashEvent& event) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    w.key("stage");
    w.string(event.stage);
    w.key("message");
    w.string(event.message);
    w.key("percent");
    // JSON has no form for NaN or infinity, so such a percent goes out like a missing one.
    if (event.percent && std::isfinite(*event.percent))
        w.f32(*event.percent);
    else
        w.null();
    w.key("instructions");
    if (event.instructions)
        json::json_write_string_array(w, *event.instructions);
    else
        w.null();
    w.end_object();
    return out;
}

void emit_flash_event(const EventSink& sink, const FlashEvent& event) {
    if (sink) sink("flash", flash_event_json(event));
}

void flash_progress(const EventSink& sink, std::string_view stage, std::string_view message,
                    std::optional<float> percent) {
    flash_events_log.info("[flash:{}] {}", stage, message);
    emit_flash_event(sink, FlashEvent{std::string(stage), std::string(message), percent, {}});
}

void flash_progress_preparing(const EventSink& sink) {
    flash_progress(sink, "prepare", "Getting firmware ready", 0.0f);
}

void flash_progress_radio_erasing(const EventSink& sink) {
    flash_progress(sink, "write", "The radio is making room for the new firmware", 0.0f);
}

void flash_progress_radio_verifying(const EventSink& sink) {
    flash_progress(sink, "verify", "The radio is checking the firmware", std::nullopt);
}

Error flash_stopped_unexpectedly(std::string_view what) {
    return fail(fmt::format("The flash stopped unexpectedly ({}).", what));
}

void flash_manual(const EventSink& sink, std::string_view message,
                  std::vector<std::string> instructions) {
    emit_flash_event(
        sink, FlashEvent{"manual", std::string(message), std::nullopt, std::move(instructions)});
}

ProgressFn download_progress(EventSink sink) {
    return [sink = std::move(sink)](std::uint64_t done, std::uint64_t total) {
        flash_progress(sink, "prepare", "Downloading firmware", percent_of(done, total));
    };
}

ProgressFn file_set_progress(EventSink sink, std::string message, std::uint64_t index,
                             std::uint64_t count) {
    // A count of 0 would divide by zero below. With index 1 of 4 and this file half done, the
    // event says (100 + 50) ÷ 4 = 37.5.
    if (count == 0) count = 1;
    return [sink = std::move(sink), message = std::move(message), index, count](
               std::uint64_t done, std::uint64_t total) {
        const float part = percent_of(done, total);
        const float percent =
            (static_cast<float>(index) * 100.0f + part) / static_cast<float>(count);
        flash_progress(sink, "prepare", message, percent);
    };
}

}  // namespace vantrel::firmware
