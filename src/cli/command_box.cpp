/*
 * Turns one typed line into a JSON list of reported lines. The session comes first, then the split
 * words, and only then is the context built and handed to the executor. Its sink appends to a list
 * shared with this coroutine, which moves the list out as the answer once the run is done.
 */
#include "cli/command_box.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "cli/executor.h"
#include "cli/words.h"
#include "radio/radio.h"
#include "radio/radio_event.h"

namespace vantrel::cli {

namespace {

Json line_json(std::string_view level, std::string text) {
    return Json{{"level", level}, {"text", std::move(text)}};
}

}  // namespace

runtime::Task<Result<Json>> run_command_line(
    std::shared_ptr<zozi::Zozi> mesh, std::shared_ptr<radio::Radio> radio, std::string line,
    bool dry_run, std::function<void(const radio::RemoteSettings&)> remote_written) {
    // The connection first: a line the splitter refuses is not looked at without a radio.
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    // A session whose link has gone (a reconnect window) would answer from the lost connection.
    if (!radio::session_link_up(*session)) co_return fail(std::string(radio::kNoRadioText));
    VANTREL_CO_TRY_ASSIGN(words, split_script_words(line));
    struct Lines {
        std::mutex mutex;
        Json list = Json::array();
    };
    // The sink holds its own share of the list and its mutex, so a copy of the sink that outlives
    // this coroutine still points at valid memory.
    auto lines = std::make_shared<Lines>();
    CliContext context;
    context.sink = [lines](CliLine l) {
        std::lock_guard lock(lines->mutex);
        lines->list.push_back(line_json(cli_level_text(l.level), std::move(l.text)));
    };
    context.session = std::move(session);
    context.mesh = std::move(mesh);
    context.perms = Perms{true, true};
    context.dry_run = dry_run;
    context.remote_written = std::move(remote_written);
    auto running = run_cli_words(context, std::move(words));
    const Status done = co_await std::move(running);
    // Taken only after the last co_await, so the mutex is never held across a suspension.
    std::lock_guard lock(lines->mutex);
    if (!done) lines->list.push_back(line_json("error", done.message()));
    co_return std::move(lines->list);
}

}  // namespace vantrel::cli
