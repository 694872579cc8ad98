// `vantrel-dev cli [--dry-run] ['<target json>'] -- WORDS...`: runs one command line through the
// command-line executor against the radio at the target, printing "did" lines on stdout and
// warnings and the failure on stderr. Without a target the words are only parsed, and each
// option is printed with its values.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "cli/executor.h"
#include "dev_command.h"
#include "json/json_parse.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"
#include "vault/application_id.h"
#include "zozi/zozi.h"

namespace vantrel::dev {
namespace {

// Runs or merely parses one command line, depending on whether a target is given. cli_command
// splits its arguments at the first "--"; without a target parse_only prints the parsed options,
// otherwise a coroutine on the shared runtime runs run_on_radio while the calling thread waits on
// a future. That coroutine connects, waits for a session, builds the context the executor needs,
// runs the words and disconnects before it reports its status.
const char kCliUsage[] =
    "[--dry-run] ['<target json>'] -- WORDS...  (e.g. '{\"kind\":\"tcp\",\"host\":\"127.0.0.1\","
    "\"port\":4403}' -- --info)\n"
    "runs one command line against the radio at the target (with --dry-run it reports what it\n"
    "would do); with no target it only parses the line and prints each option with its values";
constexpr auto kCliReadyLimit = std::chrono::seconds(30);

// Needs no radio and ignores --dry-run. Options come out in the order the parser keeps, one a line
// with each value in brackets, so a name with the values a and b prints as "name [a] [b]". A line
// that doesn't parse gives status 1.
int parse_only(const std::vector<std::string>& words) {
    auto map = cli::parse_cli_args(words);
    if (!map) {
        std::cerr << map.message() << std::endl;
        return 1;
    }
    for (const std::string& name : map->order()) {
        std::cout << name;
        for (const auto& v : map->values(name)) std::cout << " [" << v << "]";
        std::cout << std::endl;
    }
    return 0;
}

runtime::Task<Status> run_on_radio(std::shared_ptr<radio::Radio> radio, nlohmann::json target,
                                   std::vector<std::string> words, bool dry_run) {
    auto connecting = radio::connect(radio, std::move(target));
    const Status connected = co_await std::move(connecting);
    VANTREL_CO_TRY(connected);
    auto states = radio->state.subscribe();
    // The same wait as in the admin command: it ends at the first session, or without one when
    // changed() gives false, which is why the session is checked again below.
    auto ready = [](radio::SessionWatch::Receiver& rx) -> runtime::Task<void> {
        while (!rx.borrow()) {
            const bool changed = co_await rx.changed();
            if (!changed) co_return;
        }
    }(states);
    auto limited = runtime::with_deadline(*radio->env.clock, kCliReadyLimit, std::move(ready));
    const bool finished = co_await std::move(limited);
    // Starts as the failure and is replaced once the words have run, so a missed deadline still
    // passes through the disconnect below.
    Status outcome = fail("The radio did not become ready within 30 s");
    if (finished && states.borrow()) {
        cli::CliContext context;
        context.session = states.borrow();
        // The requests and texts need the mesh state; nothing is recorded here (no history
        // is opened), and nothing listens to its events.
        auto& rt = runtime::shared_runtime();
        // The empty path and null credential store go with a history that stays closed; Zozi still
        // needs a History object to be built on.
        auto history = std::make_shared<zozi::History>(
            std::filesystem::path(), zozi::HistoryEnv{nullptr, vault::kApplicationId, rt.executor(),
                                                      rt.clock_ptr(), zozi::ZoziTiming{}});
        history->auto_open = false;
        context.mesh = std::make_shared<zozi::Zozi>(history, EventSink(), rt.clock_ptr());
        context.perms = {true, true};
        context.dry_run = dry_run;
        // Warnings go to stderr and other lines to stdout, so the "did" lines can be piped on
        // their own.
        context.sink = [](cli::CliLine line) {
            if (line.level == cli::CliLevel::Warn)
                std::cerr << line.text << std::endl;
            else
                std::cout << line.text << std::endl;
        };
        // Awaited inside this block, so the context and its session stay alive until the run has
        // ended.
        auto running = cli::run_cli_words(context, std::move(words));
        outcome = co_await std::move(running);
    }
    // Closes the connection after a failed run as well as a good one. Its own result is dropped,
    // so it can't hide the outcome of the words.
    auto closing = radio::disconnect(radio);
    (void)co_await std::move(closing);
    co_return outcome;
}

int cli_command(std::span<const std::string> args) {
    bool dry_run = false;
    std::optional<std::string> target_text;
    std::size_t i = 0;
    // Stops at the first "--"; a later one stays among the words. For --dry-run TARGET -- --info,
    // i ends at 2 and the words begin at index 3.
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--dry-run")
            dry_run = true;
        else if (!target_text)
            target_text = args[i];
        else
            return usage_error("cli", "unknown argument " + args[i]);
    }
    // Reaching the end means there was no "--" at all. A "--" in last place passes this check and
    // gives an empty list of words.
    if (i == args.size()) return usage_error("cli", "the words go after --");
    std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (!target_text) return parse_only(words);
    auto target = json::parse_json(*target_text);
    if (!target) return usage_error("cli", "the target is no JSON: " + target.message());

    auto radio = std::make_shared<radio::Radio>(radio::system_radio_env(nullptr, nullptr));
    std::promise<Status> done;
    auto answer = done.get_future();
    runtime::spawn(
        runtime::shared_runtime().executor(),
        [](std::shared_ptr<radio::Radio> radio, nlohmann::json target,
           std::vector<std::string> words, bool dry_run,
           std::promise<Status>& out) -> runtime::Task<void> {
            auto running =
                run_on_radio(std::move(radio), std::move(target), std::move(words), dry_run);
            // The promise is filled after run_on_radio has disconnected, so unlike the admin
            // command this one needs no pause before the process ends.
            out.set_value(co_await std::move(running));
        }(radio, std::move(*target), std::move(words), dry_run, done),
        "dev cli");
    const Status result = answer.get();
    if (!result) {
        std::cerr << result.message() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("cli", kCliUsage, cli_command);

}  // namespace vantrel::dev
