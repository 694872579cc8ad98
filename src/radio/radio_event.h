// The "radio" event towards the page, written as compact text with its members in a fixed
// order ("type" first), and the radio snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "link/connect_target.h"
#include "radio/radio_info.h"
#include "util/result.h"

namespace vantrel::radio {

enum class RadioPhase { connecting, configuring, ready, disconnected };

std::string_view phase_text(RadioPhase phase);

inline constexpr std::string_view kNoRadioText = "No radio connected";
inline constexpr std::string_view kReconnectingText = "Connection lost; reconnecting\u2026";
inline constexpr std::string_view kSilentRadioText =
    "The radio didn't answer. It may be in its bootloader, running other firmware, or busy. "
    "Try Flash firmware, or replug it.";
inline constexpr std::string_view kConnectionClosedText = "Connection closed";
// Added to the reason when a reconnect window closes without the radio.
inline constexpr std::string_view kStoppedTryingText =
    "Vantrel tried again for a minute, then stopped. Press Connect to start again.";
inline constexpr std::string_view kEndingText = "Vantrel is closing, so it connects no radio.";

// {"type":"status","phase","target","detail"}; the target object keeps the order kind, then
// port / host, port / id, name.
std::string status_event_text(RadioPhase phase, const link::ConnectTarget* target,
                              const std::optional<std::string>& detail);
// {"type":"fromRadio","msg"}, {"type":"sent","packet"}: the record by the codec's text writer,
// its floats widened as the page has always had them; fails only when the record cannot be
// written as JSON.
Result<std::string> from_radio_event_text(const proto::FromRadio& message);
Result<std::string> sent_event_text(const proto::ZoziPacket& packet);
// {"type":"log","line"}.
std::string log_event_text(std::string_view line);

// {"target": the target object or null, "snapshot": {"myInfo", "metadata", "nodes" (by number),
// "config", "moduleConfig", "channels", "complete"}} as compact text, each record by the codec's
// writer with its floats widened as the page has always had them; fails only when a record
// cannot be written as JSON.
Result<JsonText> radio_snapshot_text(const RadioInfo& picture,
                                     const std::optional<link::ConnectTarget>& target);

}  // namespace vantrel::radio
