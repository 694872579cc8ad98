#include "changes/apply.h"

#include <boost/asio/this_coro.hpp>

#include "changes/admin_messages.h"
#include "proto/names.h"
#include "radio/admin_request.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"
#include "util/text.h"

namespace vantrel::changes {

namespace {

runtime::Task<Status> send(const std::shared_ptr<radio::Session>& session,
                           std::optional<std::uint32_t> dest, proto::AdminMessage message) {
    auto sending =
        radio::admin_request(session, dest, std::move(message), radio::AdminWait::nothing);
    VANTREL_CO_TRY(co_await std::move(sending));
    co_return Status{};
}

}  // namespace

namespace {

// Begin edit, the messages with the pause after each, commit. `begun` turns true once the
// begin edit has gone to the radio.
runtime::Task<Result<std::uint32_t>> write_transaction(std::optional<std::uint32_t> dest,
                                                       std::shared_ptr<radio::Session> session,
                                                       std::vector<proto::AdminMessage> messages,
                                                       bool& begun) {
    auto beginning =
        send(session, dest, admin_payload<proto::AdminMessage::begin_edit_settings>(true));
    VANTREL_CO_TRY(co_await std::move(beginning));
    begun = true;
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

// The configuration request, with the write lock held until the picture has caught up.
runtime::Task<void> refresh_holding(std::shared_ptr<radio::Session> session,
                                    [[maybe_unused]] runtime::AsyncLock::Guard held) {
    auto refreshing = config_refresh_task(std::move(session));
    co_await std::move(refreshing);
}

// The transaction, then for the connected radio the configuration request once anything of it
// went out; the write lock goes with the request.
runtime::Task<Result<std::uint32_t>> write_then_refresh(std::optional<std::uint32_t> dest,
                                                        std::shared_ptr<radio::Session> session,
                                                        std::vector<proto::AdminMessage> messages,
                                                        runtime::AsyncLock::Guard held,
                                                        bool wait_for_refresh) {
    bool begun = false;
    auto writing = write_transaction(dest, session, std::move(messages), begun);
    auto written = co_await std::move(writing);
    if (!dest && begun) {
        if (wait_for_refresh) {
            auto refreshing = refresh_holding(session, std::move(held));
            co_await std::move(refreshing);
        } else {
            const auto executor = co_await boost::asio::this_coro::executor;
            (void)runtime::spawn(executor, refresh_holding(session, std::move(held)),
                                 "config refresh");
        }
    }
    co_return written;
}

}  // namespace

namespace {

runtime::Task<Result<RadioSettings>> given_settings(RadioSettings settings) {
    co_return settings;
}

}  // namespace

SettingsSource session_settings_source(std::shared_ptr<radio::Session> session) {
    return [session] { return session_settings(session); };
}

SettingsSource fixed_settings_source(RadioSettings settings) {
    return [settings = std::move(settings)] { return given_settings(settings); };
}

runtime::Task<Result<std::uint32_t>> write_changes(std::optional<std::uint32_t> dest,
                                                   std::shared_ptr<radio::Session> session,
                                                   ChangeBuilder build, SettingsSource current,
                                                   bool wait_for_refresh) {
    // Waiting for another transaction to end may be given up; once this one has the radio it
    // runs in a task of its own, which the caller's going away doesn't cut: the radio is never
    // left inside an open edit.
    auto locking = session->settings_write_lock.lock();
    auto held = co_await std::move(locking);
    auto reading = current();
    VANTREL_CO_TRY_ASSIGN(settings, co_await std::move(reading));
    VANTREL_CO_TRY_ASSIGN(changes, build(settings));
    VANTREL_CO_TRY_ASSIGN(messages, changes_to_admin_messages(changes, settings));
    if (messages.empty()) co_return std::uint32_t{0};
    // Checked before the edit begins: a message the radio would drop must not leave the others
    // half applied.
    for (const auto& message : messages)
        VANTREL_CO_TRY(radio::admin_message_fits(message, dest.has_value()));
    const auto executor = co_await boost::asio::this_coro::executor;
    auto writing = runtime::spawn(
        executor,
        write_then_refresh(dest, session, std::move(messages), std::move(held), wait_for_refresh),
        "settings write");
    VANTREL_CO_TRY_ASSIGN(written, co_await writing.join());
    co_return std::move(written);
}

runtime::Task<Result<std::uint32_t>> apply_change_set(std::optional<std::uint32_t> dest,
                                                      std::shared_ptr<radio::Session> session,
                                                      ChangeSet changes, SettingsSource current,
                                                      bool wait_for_refresh) {
    auto build = [changes = std::move(changes)](const RadioSettings&) -> Result<ChangeSet> {
        return changes;
    };
    auto writing = write_changes(dest, std::move(session), std::move(build), std::move(current),
                                 wait_for_refresh);
    co_return co_await std::move(writing);
}

runtime::Task<Result<std::uint32_t>> apply_changes(std::shared_ptr<radio::Radio> radio,
                                                   std::optional<std::uint32_t> dest,
                                                   ChangeSet changes) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto asking = radio::session_own_node_num(session);
    const auto own = co_await std::move(asking);
    const auto target = effective_destination(dest, own);
    // A remote node's settings are those of its last read; the connected radio's are read
    // once the write lock is held, so an earlier write's result is in them.
    SettingsSource current = session_settings_source(session);
    if (target) {
        auto looking = radio_settings_for(radio, target);
        VANTREL_CO_TRY_ASSIGN(kept, co_await std::move(looking));
        current = fixed_settings_source(std::move(kept));
    }
    auto applying =
        apply_change_set(target, session, std::move(changes), std::move(current), false);
    VANTREL_CO_TRY_ASSIGN(written, co_await std::move(applying));
    // A write asks for the configuration itself; nothing to write still asks.
    if (!target && written == 0)
        (void)runtime::spawn(radio->env.executor, config_refresh_task(session), "config refresh");
    co_return written;
}

namespace {

// Until a configuration exchange completes on the session (ours, or the one the session
// starts after the radio restarted), or its frames end.
runtime::Task<void> wait_config_complete(runtime::Broadcast<proto::FromRadio>::Receiver frames) {
    for (;;) {
        auto receiving = frames.recv();
        auto got = co_await std::move(receiving);
        if (got.kind == runtime::BroadcastItem<proto::FromRadio>::Kind::closed) co_return;
        if (got.item && got.item->payload_variant.index() == proto::FromRadio::config_complete_id)
            co_return;
    }
}

}  // namespace

runtime::Task<void> config_refresh_task(std::shared_ptr<radio::Session> session) {
    auto waiting = runtime::sleep_for(*session->clock, kApplyTiming.refresh_after);
    co_await std::move(waiting);
    // Subscribed before asking, so the answer's end can't pass unseen.
    auto frames = session->from_radio.subscribe();
    proto::ToRadio request;
    request.payload_variant.emplace<proto::ToRadio::want_config_id>(radio::new_nonce(*session));
    if (!radio::session_queue_to_radio(*session, proto::to_radio_encode(request))) co_return;
    auto completing = runtime::with_deadline(*session->clock, kApplyTiming.refresh_limit,
                                             wait_config_complete(std::move(frames)));
    (void)co_await std::move(completing);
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
