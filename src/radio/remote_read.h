// Reading a remote node's settings over the mesh: its owner, metadata, configuration and
// module sections and channels, one admin request at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "radio/remote_settings.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

// The progress steps of a read, each reported before the request it names: "owner", the eight
// configuration types, the thirteen module types, then "channels" before each of the eight
// channel requests (30 in all).
inline constexpr std::array<std::string_view, 8> kRemoteConfigSteps = {
    "DEVICE_CONFIG",  "POSITION_CONFIG", "POWER_CONFIG",     "NETWORK_CONFIG",
    "DISPLAY_CONFIG", "LORA_CONFIG",     "BLUETOOTH_CONFIG", "SECURITY_CONFIG"};
inline constexpr std::array<std::string_view, 13> kRemoteModuleSteps = {
    "MQTT_CONFIG",         "SERIAL_CONFIG",          "EXTNOTIF_CONFIG",
    "STOREFORWARD_CONFIG", "RANGETEST_CONFIG",       "TELEMETRY_CONFIG",
    "CANNEDMSG_CONFIG",    "AUDIO_CONFIG",           "REMOTEHARDWARE_CONFIG",
    "NEIGHBORINFO_CONFIG", "AMBIENTLIGHTING_CONFIG", "DETECTIONSENSOR_CONFIG",
    "PAXCOUNTER_CONFIG"};
inline constexpr std::size_t kRemoteChannelSlots = 8;

using RemoteProgress = std::function<void(std::string_view step)>;

// Each answer is awaited before the next request. Answers of another variant are dropped; a
// failed module request is skipped; any other failed request ends the read with its text.
// The result is kept in the session's `remote` knowledge, with the writes the node
// acknowledged while it was being read put on top, and given back so.
runtime::Task<Result<RemoteSettings>> read_remote_settings(std::shared_ptr<Session> session,
                                                           std::uint32_t node,
                                                           RemoteProgress progress);

}  // namespace vantrel::radio
