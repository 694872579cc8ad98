#include "changes/apply.h"

#include "changes/admin_messages.h"
#include "proto/names.h"
#include "radio/admin_request.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "util/text.h"

namespace vantrel::changes {

namespace {

runtime::Task<Status> send(const std::shared_ptr<radio::Session>& session,
                           std::optional<std::uint32_t> dest, proto::AdminMessage message) {
    auto sending = radio::admin_request(session, dest, std::move(message), false);
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return std::move(sent).error();
    co_return Status{};
}

}  // namespace

runtime::Task<Result<std::uint32_t>> apply_change_set(std::optional<std::uint32_t> dest,
                                                      std::shared_ptr<radio::Session> session,
                                                      ChangeSet changes, RadioSettings current) {
    VANTREL_CO_TRY_ASSIGN(messages, changes_to_admin_messages(changes, current));
    if (messages.empty()) co_return std::uint32_t{0};
    // Checked before the edit begins: a message the radio would drop must not leave the others
    // half applied.
    for (const auto& message : messages)
        VANTREL_CO_TRY(radio::admin_message_fits(message, dest.has_value()));
    auto beginning =
        send(session, dest, admin_payload<proto::AdminMessage::begin_edit_settings>(true));
    VANTREL_CO_TRY(co_await std::move(beginning));
    std::uint32_t written = 0;
    for (auto& message : messages) {
        auto sending = send(session, dest, std::move(message));
        VANTREL_CO_TRY(co_await std::move(sending));
        ++written;
        auto pausing = runtime::sleep_for(*session->clock, kApplyTiming.pause);
        co_await std::move(pausing);
    }
    auto committing =
        send(session, dest, admin_payload<proto::AdminMessage::commit_edit_settings>(true));
    VANTREL_CO_TRY(co_await std::move(committing));
    co_return written;
}

runtime::Task<Result<std::uint32_t>> apply_changes(std::shared_ptr<radio::Radio> radio,
                                                   std::optional<std::uint32_t> dest,
                                                   ChangeSet changes) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto asking = radio::session_own_node_num(session);
    const auto own = co_await std::move(asking);
    const auto target = effective_destination(dest, own);
    auto looking = radio_settings_for(radio, target);
    VANTREL_CO_TRY_ASSIGN(current, co_await std::move(looking));
    auto applying = apply_change_set(target, session, std::move(changes), std::move(current));
    VANTREL_CO_TRY_ASSIGN(written, co_await std::move(applying));
    if (!target)
        (void)runtime::spawn(radio->env.executor, config_refresh_task(session), "config refresh");
    co_return written;
}

runtime::Task<void> config_refresh_task(std::shared_ptr<radio::Session> session) {
    auto waiting = runtime::sleep_for(*session->clock, kApplyTiming.refresh_after);
    co_await std::move(waiting);
    proto::ToRadio request;
    request.payload_variant.emplace<proto::ToRadio::want_config_id>(
        radio::new_nonce(session->no_nodes));
    (void)radio::session_queue_to_radio(*session, proto::to_radio_encode(request));
}

std::string dest_suffix_text(std::optional<std::uint32_t> node) {
    if (!node) return {};
    return " to " + node_id_text(*node);
}

proto::AdminMessage remove_node_payload(std::uint32_t node) {
    return admin_payload<proto::AdminMessage::remove_by_nodenum>(node);
}
proto::AdminMessage set_favorite_node_payload(std::uint32_t node) {
    return admin_payload<proto::AdminMessage::set_favorite_node>(node);
}
proto::AdminMessage remove_favorite_node_payload(std::uint32_t node) {
    return admin_payload<proto::AdminMessage::remove_favorite_node>(node);
}
proto::AdminMessage set_ignored_node_payload(std::uint32_t node) {
    return admin_payload<proto::AdminMessage::set_ignored_node>(node);
}
proto::AdminMessage remove_ignored_node_payload(std::uint32_t node) {
    return admin_payload<proto::AdminMessage::remove_ignored_node>(node);
}
proto::AdminMessage reset_nodedb_payload(std::uint32_t) {
    return admin_payload<proto::AdminMessage::nodedb_reset>(true);
}

}  // namespace vantrel::changes
