/*
 * Connects command names to the coroutines that serve them. Each registered lambda only starts a
 * task; the task awaits the catalogue or flash call and turns its result into JSON text. Tasks
 * take the shared state by value, so the coroutine frame keeps it alive while the awaited call
 * works on a plain reference to it.
 */
#include "firmware/commands/firmware_commands.h"

#include "firmware/catalogue.h"
#include "firmware/flash_job.h"

namespace vantrel::app {
Result<firmware::FlashRequest> ArgReader<firmware::FlashRequest>::read(const Json& v) {
    return firmware::read_flash_request(v);
}
}  // namespace vantrel::app

namespace vantrel::firmware {

using app::Arg;
using app::State;

namespace {

runtime::Task<Result<JsonText>> releases_task(std::shared_ptr<Firmware> fw) {
    auto list = co_await firmware_releases(*fw);
    VANTREL_CO_TRY_ASSIGN(done, std::move(list));
    co_return release_list_json(done);
}

runtime::Task<Result<JsonText>> targets_task(std::shared_ptr<Firmware> fw, std::string version) {
    auto targets = co_await release_targets(*fw, std::move(version));
    VANTREL_CO_TRY_ASSIGN(done, std::move(targets));
    co_return release_targets_json(done);
}

// Unlike its neighbours this has no failure branch: whatever hardware_list gives is turned into
// JSON as it stands.
runtime::Task<Result<JsonText>> hardware_task(std::shared_ptr<Firmware> fw) {
    auto list = co_await hardware_list(*fw);
    co_return hardware_list_json(list);
}

runtime::Task<Result<JsonText>> flash_task(std::shared_ptr<FlashEnv> env, FlashRequest request) {
    auto flashing = flash_start(*env, std::move(request));
    VANTREL_CO_TRY_ASSIGN(outcome, co_await std::move(flashing));
    co_return flash_outcome_json(outcome);
}

}  // namespace

// The State and Arg entries after each lambda follow the order of its parameters, so a parameter
// added or moved needs the same change in the list below it.
void register_firmware_commands(app::CommandTable& table) {
    table.async(
        "firmware_releases",
        [](std::shared_ptr<Firmware> fw) { return releases_task(std::move(fw)); },
        State<Firmware>{"firmware"});
    table.async(
        "release_targets",
        [](std::shared_ptr<Firmware> fw, std::string version) {
            return targets_task(std::move(fw), std::move(version));
        },
        State<Firmware>{"firmware"}, Arg<std::string>{"version"});
    table.async(
        "hardware_list", [](std::shared_ptr<Firmware> fw) { return hardware_task(std::move(fw)); },
        State<Firmware>{"firmware"});
    table.async(
        "flash_start",
        [](std::shared_ptr<FlashEnv> env, FlashRequest request) {
            return flash_task(std::move(env), std::move(request));
        },
        State<FlashEnv>{"flash"}, Arg<FlashRequest>{"req"});
}

}  // namespace vantrel::firmware
