/*
 * Decides whether a command means the connected radio or a remote node, and gathers the settings
 * known for it. The connected radio's come from the session's picture, after waiting for any write
 * in progress unless the caller uses the direct copy. A remote node's come from the session's
 * record, or else from the radio's stored reads.
 */
#include "changes/destination.h"

#include "radio/radio_info.h"

namespace vantrel::changes {

std::optional<std::uint32_t> effective_destination(std::optional<std::uint32_t> dest,
                                                   std::optional<std::uint32_t> own_node) {
    if (dest && own_node && *dest == *own_node) return std::nullopt;
    return dest;
}

namespace {

RadioSettings settings_of(radio::RadioInfo picture) {
    RadioSettings settings{std::move(picture.config), std::move(picture.module_config),
                           std::move(picture.channels), std::nullopt};
    // Owner and position come from the radio's own node entry; without that entry both stay empty.
    if (auto node = radio::own_node_info(picture)) {
        settings.owner = std::move(node->user);
        settings.position = std::move(node->position);
    }
    return settings;
}

}  // namespace

runtime::Task<radio::RadioInfo> settled_radio_info(std::shared_ptr<radio::Session> session) {
    {
        // The lock serves only to wait for a running write; the block gives it back before the
        // picture is copied.
        auto locking = session->settings_write_lock.lock();
        [[maybe_unused]] auto held = co_await std::move(locking);
    }
    auto copying = radio::session_radio_info(std::move(session));
    co_return co_await std::move(copying);
}

// Takes no lock: a writer calling this already holds it and would otherwise wait for itself.
runtime::Task<Result<RadioSettings>> session_settings(std::shared_ptr<radio::Session> session) {
    auto copying = radio::session_radio_info(std::move(session));
    co_return settings_of(co_await std::move(copying));
}

runtime::Task<Result<RadioSettings>> radio_settings_for(std::shared_ptr<radio::Radio> radio,
                                                        std::optional<std::uint32_t> dest) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    auto own = co_await radio::session_own_node_num(session);
    const auto target = effective_destination(dest, own);
    if (!target) {
        auto copying = settled_radio_info(session);
        co_return settings_of(co_await std::move(copying));
    }
    if (auto known = session->remote.known(*target))
        co_return RadioSettings{std::move(known->config), std::move(known->module_config),
                                std::move(known->channels), std::move(known->owner)};
    // The guard must live until the return value is built, because kept refers into the shared
    // map. The fields are copied, not moved, so the entry still serves the next call.
    auto guard = co_await radio->remote_lock.lock();
    const auto entry = radio->remote_settings.find(*target);
    if (entry == radio->remote_settings.end()) co_return fail("Load that node's settings first");
    const radio::RemoteSettings& kept = entry->second;
    co_return RadioSettings{kept.config, kept.module_config, kept.channels, kept.owner};
}

}  // namespace vantrel::changes
