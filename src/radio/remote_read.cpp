#include "radio/remote_read.h"

#include "radio/admin_request.h"

namespace vantrel::radio {

namespace {

using Admin = proto::AdminMessage;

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
    if (!found) return std::nullopt;
    return std::move(*found);
}

}  // namespace

runtime::Task<Result<RemoteSettings>> read_remote_settings(std::shared_ptr<Session> session,
                                                           std::uint32_t node,
                                                           RemoteProgress progress) {
    RemoteSettings out;
    out.node = node;
    auto step = [&](std::string_view name) {
        if (progress) progress(name);
    };
    auto ask = [&](Admin message) {
        return admin_request(session, node, std::move(message), AdminWait::reply);
    };

    step("owner");
    {
        auto asking = ask(request<Admin::get_owner_request>(true));
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        out.owner = take<Admin::get_owner_response>(answer);
    }
    {
        auto asking = ask(request<Admin::get_device_metadata_request>(true));
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        out.metadata = take<Admin::get_device_metadata_response>(answer);
    }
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
        auto answer = co_await std::move(asking);
        if (!answer.ok()) continue;  // a module the node lacks or left unanswered
        if (auto config = take<Admin::get_module_config_response>(*answer))
            out.module_config.push_back(std::move(*config));
    }
    for (std::uint32_t slot = 0; slot < kRemoteChannelSlots; ++slot) {
        step("channels");
        auto asking = ask(request<Admin::get_channel_request>(slot + 1));
        VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asking));
        if (auto channel = take<Admin::get_channel_response>(answer))
            out.channels.push_back(std::move(*channel));
    }
    co_return out;
}

}  // namespace vantrel::radio
