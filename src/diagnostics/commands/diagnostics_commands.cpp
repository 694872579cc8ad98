/*
 * Registers the diagnostics commands and adapts each result to a reply. The computer's findings
 * are turned into JSON here, the two radio checks arrive as finished text and pass through
 * text_reply, and the fix is a plain status wrapped in a coroutine.
 */
#include "diagnostics/commands/diagnostics_commands.h"

#include "diagnostics/checks.h"
#include "diagnostics/commands/text_reply.h"
#include "json/json_fwd.h"

namespace vantrel::diagnostics {

using app::AppHandle;
using app::Arg;
using app::State;

namespace {

// The run itself answers a plain list, so the one error this can return is a failure to write the
// findings as JSON.
runtime::Task<Result<JsonText>> run_computer(std::shared_ptr<ComputerEnv> env,
                                             runtime::Executor executor) {
    auto findings = co_await diagnostics_run(std::move(env), std::move(executor));
    VANTREL_CO_TRY_ASSIGN(text, findings_to_json(findings));
    co_return JsonText{std::move(text)};
}

// The id is taken by value so that it lives in the coroutine's frame.
runtime::Task<Status> fix(std::string id) {
    co_return diagnostics_fix(id);
}

}  // namespace

void register_diagnostics_commands(app::CommandTable& table) {
    // The executor is copied out of the app inside the handler, so the task doesn't keep the app
    // reference.
    table.async(
        "diagnostics_run",
        [](std::shared_ptr<ComputerEnv> env, std::reference_wrapper<app::App> app) {
            return run_computer(std::move(env), app.get().executor);
        },
        State<ComputerEnv>{"computer"}, AppHandle{});
    table.async(
        "diagnostics_fix", [](std::string id) { return fix(std::move(id)); },
        Arg<std::string>{"id"});
    table.async(
        "radio_checks",
        [](std::shared_ptr<zozi::Zozi> zozi, std::shared_ptr<radio::Radio> radio) {
            return text_reply(radio_checks(std::move(zozi), std::move(radio)));
        },
        State<zozi::Zozi>{"zozi"}, State<radio::Radio>{"radio"});
    table.async(
        "node_checks",
        [](std::shared_ptr<zozi::Zozi> zozi, std::shared_ptr<radio::Radio> radio,
           std::uint32_t node) {
            return text_reply(node_checks(std::move(zozi), std::move(radio), node));
        },
        State<zozi::Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::uint32_t>{"node"});
}

}  // namespace vantrel::diagnostics
