/*
 * Answers the radio check and the node check as JSON text. Each coroutine first needs a connected
 * session, then takes the current history store, gathers facts from both and turns them into
 * findings. A step that fails returns its error at once, so the later ones don't run.
 */
#include "diagnostics/checks.h"

#include "diagnostics/node_diagnosis.h"
#include "diagnostics/radio_checks.h"

namespace vantrel::diagnostics {

namespace {

std::int64_t wall_ms(const zozi::Zozi& zozi) {
    return static_cast<std::int64_t>(zozi.now_ms());
}

}  // namespace

runtime::Task<Result<std::string>> radio_checks(std::shared_ptr<zozi::Zozi> zozi,
                                                std::shared_ptr<radio::Radio> radio) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(std::move(radio)));
    auto store = zozi::current_store(*zozi->history);
    // The clock is read once, when the gathering is made, and that single time is handed in with
    // the facts' sources.
    auto gathering = collect_radio_facts(std::move(session), std::move(store), wall_ms(*zozi));
    VANTREL_CO_TRY_ASSIGN(facts, co_await std::move(gathering));
    const auto findings = radio_config_checks(facts);
    co_return findings_to_json(findings);
}

runtime::Task<Result<std::string>> node_checks(std::shared_ptr<zozi::Zozi> zozi,
                                               std::shared_ptr<radio::Radio> radio,
                                               std::uint32_t node) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(std::move(radio)));
    auto store = zozi::current_store(*zozi->history);
    // Unlike radio_checks, which passes a null store on, this stops before any facts are gathered.
    if (!store) co_return zozi::history_not_open(*zozi->history);
    auto gathering = collect_node_facts(std::move(session), std::move(store), node, wall_ms(*zozi));
    VANTREL_CO_TRY_ASSIGN(facts, co_await std::move(gathering));
    const auto findings = node_diagnosis(facts);
    co_return findings_to_json(findings);
}

}  // namespace vantrel::diagnostics
