#include "changes/apply.h"

#include <boost/asio/this_coro.hpp>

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
    auto sending =
        radio::admin_request(session, dest, std::move(message), radio::AdminWait::nothing);
    VANTREL_CO_TRY(co_await std::move(sending));
    co_return Status{};
}

}  // namespace

namespace {

// Begin edit, the messages with the pause after each, commit. `begun` turns true once the
// begin edit has gone to the radio.
runtime::Task<Result<std::uint32_t>> write_transaction(
    std::optional<std::uint32_t> dest, std::shared_ptr<radio::Session> session,
    const std::vector<proto::AdminMessage>& messages, bool& begun) {
    auto beginning =
        send(session, dest, admin_payload<proto::AdminMessage::begin_edit_settings>(true));
    VANTREL_CO_TRY(co_await std::move(beginning));
    begun = true;
    std::uint32_t written = 0;
    for (const auto& message : messages) {
        auto sending = send(session, dest, message);
        VANTREL_CO_TRY(co_await std::move(sending));
        ++written;
        auto pausing = runtime::sleep_for(*session->clock, kApplyTiming.pause);
        co_await std::move(pausing);
    }
    auto committing =
        send(session, dest, admin_payload<proto::AdminMessage::commit_edit_settings>(true));
    VANTREL_CO_TRY(co_await std::move(committing));
    // A remote node acknowledged every message and the commit: the next write to it is built
    // on this one.
    if (dest) session->remote.remember_write(*dest, messages);
    co_return written;
}

// A write to the connected radio whose commit went out: its settings are in the picture at
// once, whether or not the radio answers the refresh.
runtime::Task<void> hold_written(std::shared_ptr<radio::Session> session,
                                 std::vector<proto::AdminMessage> messages) {
    auto locking = session->picture_lock.lock();
    [[maybe_unused]] auto guard = co_await std::move(locking);
    session->unconfirmed.add(std::move(messages), session->picture);
}

// The transaction under the write lock; for the connected radio the picture then holds what
// was written before the lock goes, and the configuration request follows once anything of it
// went out.
runtime::Task<Result<std::uint32_t>> write_then_refresh(std::optional<std::uint32_t> dest,
                                                        std::shared_ptr<radio::Session> session,
                                                        std::vector<proto::AdminMessage> messages,
                                                        runtime::AsyncLock::Guard held) {
    bool begun = false;
    auto writing = write_transaction(dest, session, messages, begun);
    auto written = co_await std::move(writing);
    if (!dest && written) {
        auto holding = hold_written(session, std::move(messages));
        co_await std::move(holding);
    }
    { [[maybe_unused]] auto released = std::move(held); }
    if (!dest && begun) {
        const auto executor = co_await boost::asio::this_coro::executor;
        (void)runtime::spawn(executor, config_refresh_task(session), "config refresh");
    }
    co_return written;
}

}  // namespace

namespace {

runtime::Task<Result<RadioSettings>> given_settings(RadioSettings settings) {
    co_return settings;
}

runtime::Task<Result<RadioSettings>> known_or(std::shared_ptr<radio::Session> session,
                                              std::uint32_t node, SettingsSource otherwise) {
    if (auto known = session->remote.known(node))
        co_return RadioSettings{std::move(known->config), std::move(known->module_config),
                                std::move(known->channels), std::move(known->owner)};
    auto reading = otherwise();
    co_return co_await std::move(reading);
}

}  // namespace

SettingsSource session_settings_source(std::shared_ptr<radio::Session> session) {
    return [session] { return session_settings(session); };
}

SettingsSource fixed_settings_source(RadioSettings settings) {
    return [settings = std::move(settings)] { return given_settings(settings); };
}

SettingsSource remote_settings_source(std::shared_ptr<radio::Session> session, std::uint32_t node,
                                      SettingsSource otherwise) {
    return [session = std::move(session), node, otherwise = std::move(otherwise)] {
        return known_or(session, node, otherwise);
    };
}

runtime::Task<Result<std::uint32_t>> write_changes(std::optional<std::uint32_t> dest,
                                                   std::shared_ptr<radio::Session> session,
                                                   ChangeBuilder build, SettingsSource current) {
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
        executor, write_then_refresh(dest, session, std::move(messages), std::move(held)),
        "settings write");
    VANTREL_CO_TRY_ASSIGN(written, co_await writing.join());
    co_return std::move(written);
}

runtime::Task<Result<std::uint32_t>> apply_change_set(std::optional<std::uint32_t> dest,
                                                      std::shared_ptr<radio::Session> session,
                                                      ChangeSet changes, SettingsSource current) {
    auto build = [changes = std::move(changes)](const RadioSettings&) -> Result<ChangeSet> {
        return changes;
    };
    auto writing = write_changes(dest, std::move(session), std::move(build), std::move(current));
    co_return co_await std::move(writing);
}

runtime::Task<Result<std::uint32_t>> apply_changes(std::shared_ptr<radio::Radio> radio,
                                                   std::optional<std::uint32_t> dest,
                                                   ChangeSet changes, RemoteWritten written) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto asking = radio::session_own_node_num(session);
    const auto own = co_await std::move(asking);
    const auto target = effective_destination(dest, own);
    // Both are read once the write lock is held, so an earlier write's result is in them: the
    // connected radio's picture, or a remote node's last read with the writes it acknowledged.
    SettingsSource current = session_settings_source(session);
    if (target) {
        auto looking = radio_settings_for(radio, target);
        VANTREL_CO_TRY_ASSIGN(kept, co_await std::move(looking));
        current = remote_settings_source(session, *target, fixed_settings_source(std::move(kept)));
    }
    auto applying = apply_change_set(target, session, std::move(changes), std::move(current));
    VANTREL_CO_TRY_ASSIGN(count, co_await std::move(applying));
    // A write asks for the configuration itself; nothing to write still asks.
    if (!target && count == 0)
        (void)runtime::spawn(radio->env.executor, config_refresh_task(session), "config refresh");
    if (target && written)
        if (auto known = session->remote.known(*target)) written(*known);
    co_return count;
}

runtime::Task<void> config_refresh_task(std::shared_ptr<radio::Session> session) {
    auto waiting = runtime::sleep_for(*session->clock, kApplyTiming.refresh_after);
    co_await std::move(waiting);
    proto::ToRadio request;
    const std::uint32_t nonce = radio::new_nonce(*session);
    request.payload_variant.emplace<proto::ToRadio::want_config_id>(nonce);
    session->unconfirmed.asked(nonce);
    // A closed link drops it; the radio's answer reaches the picture like any other.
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
