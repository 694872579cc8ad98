/*
 * Updates an ESP32 radio through the network session that is already open to it. The session, its
 * host and the install mode are checked before the image is prepared, so a request that can't work
 * ends early. One app part is then picked out and handed to run_ota_update, whose progress comes
 * back through a callback that turns each step into a flash event.
 */
#include "firmware/wifi_road.h"

#include <algorithm>

#include "firmware/flash_events.h"
#include "firmware/prepare.h"
#include "radio/radio.h"
#include "radio/session.h"

namespace vantrel::firmware {

namespace {

using Step = OtaProgress::Step;

// The floor of 1 prevents a division by zero while the total is still 0, which then gives 0
// percent. 512 of 2048 bytes gives 25.
float send_percent(const OtaProgress& p) {
    return static_cast<float>(p.sent) * 100.0f /
           static_cast<float>(std::max<std::uint64_t>(p.total, 1));
}

}  // namespace

Error ota_needs_network_error() {
    return fail("Connect to the radio over the network first");
}

void report_ota_progress(const EventSink& sink, const OtaProgress& p) {
    switch (p.step) {
        case Step::RequestingRestart:
            return flash_progress(sink, "bootloader",
                                  "Asking the radio to restart into its update mode", std::nullopt);
        case Step::WaitingForRestart:
            return flash_progress(sink, "bootloader", "Waiting for it to restart", std::nullopt);
        case Step::Erasing:
            return flash_progress_radio_erasing(sink);
        case Step::Sending:
            return flash_progress(sink, "write", "Sending the firmware over WiFi", send_percent(p));
        case Step::Verifying:
            return flash_progress_radio_verifying(sink);
    }
}

runtime::Task<Result<FlashOutcome>> wifi_road(const WifiRoadEnv& env, FlashRequest request) {
    if (!env.radio) co_return ota_needs_network_error();
    auto connecting = radio::connected_session(env.radio);
    auto session = co_await std::move(connecting);
    if (!session) co_return ota_needs_network_error();
    const std::optional<std::string> host = radio::connected_host(**session);
    // A session can exist without a host, for instance when the radio isn't connected over the
    // network, so this needs a test and a message of its own.
    if (!host) co_return fail("Updating over WiFi needs a network connection to the radio");
    if (request.mode == InstallMode::Full)
        co_return fail("Over WiFi, Vantrel can only update (erasing needs USB)");
    flash_progress_preparing(env.sink);
    auto preparing = prepare_firmware_image(*env.firmware, env.sink, request, ChipFamily::esp32);
    VANTREL_CO_TRY_ASSIGN(prepared, co_await std::move(preparing));
    auto* images = std::get_if<Esp32Images>(&prepared);
    if (!images) co_return fail("Only ESP32 radios update over WiFi");
    Esp32Part* app = nullptr;
    for (auto& part : images->parts) {
        // The first part at either offset wins, in the order of the list. Parts at other offsets
        // are passed over, so a single image is sent.
        if (part.image.offset == 0 || part.image.offset == 0x10000) {
            app = &part;
            break;
        }
    }
    if (!app) co_return fail("This firmware has no app image to send");
    // Has to run before the bytes are moved into the update below.
    VANTREL_CO_TRY(check_ota_app_image(app->bytes, app->image.file.name));
    const EventSink sink = env.sink;
    // The callback holds its own copy of the sink, so it doesn't depend on this frame.
    auto updating = run_ota_update(
        *session, *host, std::move(app->bytes),
        [sink](const OtaProgress& p) { report_ota_progress(sink, p); }, *env.clock, env.options);
    // A failed update returns here, so the restart message and the note about kept settings follow
    // only a successful one.
    VANTREL_CO_TRY(co_await std::move(updating));
    flash_progress(env.sink, "reboot",
                   "The radio is restarting with the new firmware; Vantrel reconnects by itself",
                   std::nullopt);
    FlashOutcome outcome;
    outcome.note = "Your settings, channels and keys are kept.";
    co_return outcome;
}

}  // namespace vantrel::firmware
