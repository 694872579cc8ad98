/*
 * Reads a node's settings through the session, one admin request after another, and remembers per
 * node what was read or written. A read takes a mark before its first request; when it is done,
 * remember_read replays the writes recorded since that mark, because the answers may predate them.
 * apply_written_settings does the merging both for that replay and for writes to settings already
 * known. The RemoteKnowledge methods here share one mutex, each holding it for its own length, so
 * it isn't held while a request is awaited.
 */
#include "radio/remote_read.h"

#include "radio/admin_request.h"
#include "radio/radio_info.h"

namespace vantrel::radio {

namespace {

using Admin = proto::AdminMessage;

// Chooses the alternative by index because the value alone is ambiguous: `true` asks for the owner
// as well as for the metadata.
template <std::size_t Variant, class T>
Admin request(T value) {
    Admin m;
    m.payload_variant.emplace<Variant>(std::move(value));
    return m;
}

// The answer's payload of variant `Response`, if the answer is one.
template <std::size_t Response>
auto take(std::optional<Admin>& answer)
    -> std::optional<std::variant_alternative_t<Response, decltype(Admin::payload_variant)>> {
    if (!answer) return std::nullopt;
    auto* found = std::get_if<Response>(&answer->payload_variant);
    // An answer of another kind counts as none, not as an error, so the reader leaves that setting
    // out and goes on.
    if (!found) return std::nullopt;
    // Moves the payload out of `answer`, so take it only once.
    return std::move(*found);
}

}  // namespace

void apply_written_settings(std::vector<proto::Config>& config,
                            std::vector<proto::ModuleConfig>& module_config,
                            std::vector<proto::Channel>& channels,
                            std::optional<proto::User>& owner,
                            const std::vector<proto::AdminMessage>& messages) {
    // As the radio would report them, through the one function that keeps its picture.
    RadioInfo lists;
    // The caller's lists are moved in here and back at the end; a return in between would lose
    // them.
    lists.config = std::move(config);
    lists.module_config = std::move(module_config);
    lists.channels = std::move(channels);
    for (const auto& message : messages) {
        using F = proto::FromRadio;
        const auto& v = message.payload_variant;
        F reported;
        // Each written setting is recast as the message in which a radio reports it. The owner has
        // no place in these lists and is set directly; other admin messages change nothing.
        if (const auto* c = std::get_if<Admin::set_config>(&v))
            reported.payload_variant.emplace<F::config>(*c);
        else if (const auto* m = std::get_if<Admin::set_module_config>(&v))
            reported.payload_variant.emplace<F::moduleConfig>(*m);
        else if (const auto* ch = std::get_if<Admin::set_channel>(&v))
            reported.payload_variant.emplace<F::channel>(*ch);
        else if (const auto* u = std::get_if<Admin::set_owner>(&v))
            owner = *u;
        // Index 0 is the state of a fresh message, so it means that no branch filled it, as with
        // an owner write.
        if (reported.payload_variant.index() != 0) discovery::radio_info_apply(lists, reported);
    }
    config = std::move(lists.config);
    module_config = std::move(lists.module_config);
    channels = std::move(lists.channels);
}

// The number of the latest write, counted across nodes. After a mark of 5 the next write gets 6,
// so `number > began` picks exactly the later ones.
std::uint64_t RemoteKnowledge::mark() {
    std::lock_guard lock(mutex_);
    return writes_;
}

// With `began` 5 and writes 4, 6 and 7 kept for this node, 6 and 7 are laid over the read in that
// order, while 4 counts as already contained in it.
RemoteSettings RemoteKnowledge::remember_read(RemoteSettings read, std::uint64_t began) {
    std::lock_guard lock(mutex_);
    Node& node = nodes_[read.node];
    for (const Write& write : node.writes)
        if (write.number > began)
            apply_written_settings(read.config, read.module_config, read.channels, read.owner,
                                   write.messages);
    // Replaces the earlier settings whole; the caller gets the same corrected copy.
    node.settings = read;
    return read;
}

void RemoteKnowledge::remember_write(std::uint32_t node_num,
                                     const std::vector<proto::AdminMessage>& messages) {
    std::lock_guard lock(mutex_);
    Node& node = nodes_[node_num];
    // Without a finished read there is nothing to change, but the write is still recorded below
    // for a read that may be under way.
    if (node.settings) {
        RemoteSettings& s = *node.settings;
        apply_written_settings(s.config, s.module_config, s.channels, s.owner, messages);
    }
    node.writes.push_back(Write{++writes_, messages});
    // Keeps the latest kMaxWrites for the node by dropping the oldest, which bounds how far back a
    // replay can reach.
    if (node.writes.size() > kMaxWrites) node.writes.erase(node.writes.begin());
}

// None for an unknown node and also for one that was written to but not yet read. Looking up with
// find adds no entry for the node.
std::optional<RemoteSettings> RemoteKnowledge::known(std::uint32_t node) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.settings;
}

runtime::Task<Result<RemoteSettings>> read_remote_settings(std::shared_ptr<Session> session,
                                                           std::uint32_t node,
                                                           RemoteProgress progress) {
    // Must come before the first request: with a later mark, a write made during the first
    // requests would be left out of the replay.
    const std::uint64_t began = session->remote.mark();
    RemoteSettings out;
    out.node = node;
    auto step = [&](std::string_view name) {
        // Calling an empty std::function throws, so a caller without progress is allowed for here.
        if (progress) progress(name);
    };
    auto ask = [&](Admin message) {
        return admin_request(session, node, std::move(message), AdminWait::reply);
    };

    step("owner");
    {
        auto asking = ask(request<Admin::get_owner_request>(true));
        // A failure ends the whole read with its error; remember_read isn't reached, so settings
        // known from before stay.
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        out.owner = take<Admin::get_owner_response>(answer);
    }
    {
        // Reports no step of its own, so progress still stands at "owner".
        auto asking = ask(request<Admin::get_device_metadata_request>(true));
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        out.metadata = take<Admin::get_device_metadata_response>(answer);
    }
    // The position in the list is also the type number sent, so reordering kRemoteConfigSteps
    // would pair names with the wrong settings.
    for (std::size_t type = 0; type < kRemoteConfigSteps.size(); ++type) {
        step(kRemoteConfigSteps[type]);
        auto asking = ask(request<Admin::get_config_request>(static_cast<std::int32_t>(type)));
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        if (auto config = take<Admin::get_config_response>(answer))
            out.config.push_back(std::move(*config));
    }
    for (std::size_t type = 0; type < kRemoteModuleSteps.size(); ++type) {
        step(kRemoteModuleSteps[type]);
        auto asking =
            ask(request<Admin::get_module_config_request>(static_cast<std::int32_t>(type)));
        // Awaited without the macro, since a failed module request must not end the read as the
        // other requests do.
        auto answer = co_await std::move(asking);
        if (!answer.ok()) continue;  // a module the node lacks or left unanswered
        if (auto config = take<Admin::get_module_config_response>(*answer))
            out.module_config.push_back(std::move(*config));
    }
    for (std::uint32_t slot = 0; slot < kRemoteChannelSlots; ++slot) {
        step("channels");
        // Requests count channels from 1, so slot 0 is asked for as 1.
        auto asking = ask(request<Admin::get_channel_request>(slot + 1));
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        if (auto channel = take<Admin::get_channel_response>(answer))
            out.channels.push_back(std::move(*channel));
    }
    co_return session->remote.remember_read(std::move(out), began);
}

}  // namespace vantrel::radio
