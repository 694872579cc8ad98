/*
 * Asks the connected radio for its own position in cycles and records a fix or the reason there is
 * none. position_task takes the current session, runs ask_radio to its end and then waits for a
 * connection change or the end of the cycle. ask_radio checks session, node info, channel, answer
 * and payload in that order, and a failed check ends the cycle.
 */
#include "position/position_task.h"

#include "proto/ports.h"
#include "radio/requests.h"
#include "runtime/with_deadline.h"

namespace vantrel::position {

namespace {

void report(PositionState& state, std::string text) {
    // set_error drops the text when the radio source has been switched off meanwhile.
    set_error(state, PositionSource::radio, std::move(text));
}

// Whether the radio slot holds a fix younger than the radio age limit.
bool recent_radio_fix(PositionState& state) {
    std::lock_guard lock(state.mutex);
    const auto& fix = state.slots[static_cast<std::size_t>(PositionSource::radio)].fix;
    if (!fix) return false;
    const __int128 age = static_cast<__int128>(state.clock->unix_ms()) - fix->time;
    // The same limit and strict comparison as in current_fix, so a fix counts as recent here
    // exactly as long as samples may use it.
    return age < state.timing.radio_fix_age.count();
}

// One cycle: a request to the radio and what became of it.
runtime::Task<void> ask_radio(std::shared_ptr<PositionState> state,
                              std::shared_ptr<radio::Session> session) {
    if (!session) {
        report(*state, kNoRadioText);
        co_return;
    }
    radio::RadioInfo info = co_await radio::session_radio_info(session);
    // Without my_info there is no node number to address the request to.
    if (!info.my_info) {
        report(*state, kStillConnectingText);
        co_return;
    }
    const auto channel = position_channel(info);
    if (!channel) {
        report(*state, kSharingOffText);
        co_return;
    }
    // An empty Position encodes to no bytes at all.
    auto asking = radio::request_with_answer(
        session, proto::port_number(proto::PortNum::POSITION_APP), info.my_info->my_node_num,
        *channel, proto::encode_position(proto::Position{}), state->timing.radio_answer);
    Result<proto::ZoziPacket> answer = co_await std::move(asking);
    if (!answer) {
        // Any failed request ends here, not just silence. With the default timing a fix five
        // minutes old keeps the error away; one six minutes old no longer does.
        if (!recent_radio_fix(*state)) report(*state, kRadioSilentText);
        co_return;
    }
    const auto* data = std::get_if<proto::ZoziPacket::decoded>(&answer->payload_variant);
    if (!data) {
        report(*state, kRadioDoesNotKnowText);
        co_return;
    }
    auto position = proto::decode_position(data->payload);
    if (!position) {
        report(*state, position.error().text());
        co_return;
    }
    if (!position->latitude_i || *position->latitude_i == 0) {
        report(*state, kRadioDoesNotKnowText);
        co_return;
    }
    push_radio_position(*state, std::move(position).value());
}

}  // namespace

std::optional<std::uint32_t> position_channel(const radio::RadioInfo& info) {
    std::optional<std::uint32_t> best;
    std::uint32_t best_precision = 0;
    for (const proto::Channel& c : info.channels) {
        if (c.role == static_cast<std::int32_t>(proto::Channel::Role::DISABLED)) continue;
        // A channel without settings is treated like one with sharing off.
        if (!c.settings || !c.settings->module_settings) continue;
        const std::uint32_t precision = c.settings->module_settings->position_precision;
        // Precision 0 means sharing is off. An equal precision gets past this line, so with 13, 32
        // and 32 the third channel wins.
        if (precision == 0 || precision < best_precision) continue;
        best = static_cast<std::uint32_t>(c.index);
        best_precision = precision;
    }
    return best;
}

runtime::Task<void> position_task(std::weak_ptr<PositionState> weak,
                                  std::optional<radio::SessionWatch::Receiver> radio_state) {
    for (;;) {
        std::shared_ptr<radio::Session> session;
        if (radio_state) session = radio_state->borrow_and_update();
        auto state = weak.lock();
        if (!state) co_return;
        // The clock and the cycle are copied out first, because state is empty once it has moved
        // into ask_radio.
        const std::shared_ptr<runtime::Clock> clock = state->clock;
        const auto cycle = state->timing.radio_cycle;
        auto asking = ask_radio(std::move(state), std::move(session));
        co_await std::move(asking);

        if (radio_state) {
            auto change = radio_state->changed();
            // An empty outcome means the cycle ran out and true means the connection changed; both
            // lead straight to the next request. False needs the extra pause, or an ended channel
            // could make the loop ask without rest.
            std::optional<bool> outcome =
                co_await runtime::with_deadline(*clock, cycle, std::move(change));
            // The channel has ended: only the minute paces the cycles from now on.
            if (outcome && !*outcome) {
                auto pause = runtime::sleep_for(*clock, cycle);
                co_await std::move(pause);
            }
        } else {
            auto pause = runtime::sleep_for(*clock, cycle);
            co_await std::move(pause);
        }
    }
}

}  // namespace vantrel::position
