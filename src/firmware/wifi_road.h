// The flash job's "wifi" road: the connected radio's network address, the app image of an ESP32
// build, and the update over the network with its progress as "flash" events.
#pragma once

#include <memory>

#include "firmware/firmware.h"
#include "firmware/flash_outcome.h"
#include "firmware/flash_request.h"
#include "firmware/wifi_update.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {
struct Radio;
}

namespace vantrel::firmware {

// "Connect to the radio over the network first".
Error ota_needs_network_error();

// The flash job's events for the update's progress.
void report_ota_progress(const EventSink& sink, const OtaProgress& p);

struct WifiRoadEnv {
    EventSink sink;
    std::shared_ptr<runtime::Clock> clock;
    std::shared_ptr<const Firmware> firmware;
    std::shared_ptr<radio::Radio> radio;  // null: no radio state
    OtaOptions options;
};

// The flash job's "wifi" road: the connected radio over TCP, an update (not a full install) of
// an ESP32 build's app image. The outcome's note says the settings are kept.
runtime::Task<Result<FlashOutcome>> wifi_road(const WifiRoadEnv& env, FlashRequest request);

}  // namespace vantrel::firmware
