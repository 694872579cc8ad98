// The flash job and its command: the one-job guard, the road choice by the request's device
// (wifi_road, bluetooth_road, or over USB uf2_road or esp32_road by the image), the settings
// backup before a USB flash, and the final "done" or "error" event.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "discovery/discovery.h"
#include "firmware/flash_env.h"
#include "firmware/flash_outcome.h"
#include "firmware/flash_request.h"
#include "firmware/release_zip.h"
#include "runtime/task.h"

namespace vantrel::firmware {

// The chip that image preparation is asked for: by the architecture's first bytes ("esp32",
// "nrf52", "rp2", case-sensitive), else by the device's own family, else unknown.
ChipFamily chip_for_preparation(const std::optional<std::string>& architecture,
                                const discovery::DeviceEntry* device);

// Carries out one request from the road choice to its outcome; sends progress events only.
runtime::Task<Result<FlashOutcome>> flash_job(const FlashEnv& env, FlashRequest request);

// True exactly while a flash request is being carried out.
std::atomic<bool>& flash_running();

// The command: takes the one-job guard ("A flash is already running" without an event when it is
// taken), pauses the discovery for the job, sends the final "done" or "error" event and frees
// the guard, on success and failure alike.
runtime::Task<Result<FlashOutcome>> flash_start(FlashEnv env, FlashRequest request);

// The final message of a successful flash.
std::string flash_done_message(const FlashOutcome& outcome);

}  // namespace vantrel::firmware
