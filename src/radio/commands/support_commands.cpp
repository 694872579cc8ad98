/*
 * Adds the support report and text saving to the command table; saving checks the path first and
 * then writes on the blocking pool, so the disk doesn't hold up the executor.
 */
#include "radio/commands/support_commands.h"

#include <optional>

#include "radio/support_info.h"
#include "runtime/runtime.h"
#include "vault/files.h"

namespace vantrel::radio {

runtime::Task<Status> save_text(std::string path, std::string text) {
    VANTREL_CO_TRY(vault::check_chosen_path(path));
    // Named first: g++ 12 destroys an owning lambda twice when it is a temporary of the
    // co_await expression.
    auto write = [path = std::move(path), text = std::move(text)] {
        // The span only views the text, which the closure owns while the job runs.
        return vault::save_users_file(
            path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    auto job = runtime::run_blocking(std::move(write));
    std::optional<Status> done;
    // A job that throws leaves done empty, which keeps it apart from a write that returned a
    // failure of its own.
    try {
        done.emplace(co_await std::move(job));
    } catch (...) {
    }
    if (!done) co_return fail("background task failed");
    co_return std::move(*done);
}

void register_support_commands(app::CommandTable& table) {
    table.async(
        "support_info",
        [](app::App& app, std::shared_ptr<Radio> radio) {
            return support_info(std::move(radio), app.states.get<discovery::Discovery>());
        },
        app::AppHandle{}, app::State<Radio>{"radio"});
    table.async("save_text", save_text, app::Arg<std::string>{"path"},
                app::Arg<std::string>{"text"});
}

}  // namespace vantrel::radio
