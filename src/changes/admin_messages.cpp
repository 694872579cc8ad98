#include "changes/admin_messages.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "changes/value_range.h"
#include "json/json_integer.h"
#include "json/json_values.h"
#include "proto/json_read.h"
#include "radio/requests.h"
#include "proto/json_write_records.h"

namespace vantrel::changes {

namespace {

using Pending = std::map<std::string, Json, std::less<>>;

// The object under the section's key in the first current section that renders with it;
// an empty object when none does.
template <class Section, class Render>
Json start_value(const std::vector<Section>& current, const std::string& name, Render render) {
    const std::string camel = json::snake_to_camel(name);
    for (const Section& section : current) {
        auto rendered = render(section);
        if (!rendered.ok() || !rendered->is_object()) continue;
        for (const std::string& key : {camel, name}) {
            auto it = rendered->find(key);
            if (it != rendered->end()) return json::copy_json_value(*it);
        }
    }
    return Json::object();
}

// Sets one field on a pending object; a pending value that is not an object drops the change.
void set_field(Json& pending, const std::string& field, const Json& value) {
    if (!pending.is_object()) return;
    (void)json::json_object_set(pending, field, json::copy_json_value(value));
}

proto::Position fixed_position(const FixedPositionChange& change) {
    proto::Position p;
    p.latitude_i = degrees_to_e7(change.lat);
    p.longitude_i = degrees_to_e7(change.lon);
    p.altitude = change.alt;
    return p;
}

}  // namespace

std::int32_t degrees_to_e7(double degrees) {
    const double scaled = std::round(degrees * 1e7);
    if (std::isnan(scaled)) return 0;
    if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(scaled);
}

Result<std::vector<proto::AdminMessage>> changes_to_admin_messages(const ChangeSet& changes,
                                                                   const RadioSettings& current) {
    VANTREL_TRY(check_change_values(changes));
    std::optional<Json> owner;
    Pending sections;
    Pending modules;
    std::map<std::int64_t, Json> channels;
    std::vector<proto::AdminMessage> direct;

    auto config_start = [&](const std::string& name) {
        return start_value(current.config, name,
                           [](const proto::Config& c) { return proto::config_to_json(c); });
    };
    auto module_start = [&](const std::string& name) {
        return start_value(current.module_config, name, [](const proto::ModuleConfig& c) {
            return proto::module_config_to_json(c);
        });
    };

    for (const Change& change : changes) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, OwnerChange>) {
                    if (!owner) {
                        owner = Json::object();
                        if (current.owner) {
                            auto rendered = proto::user_to_json(*current.owner);
                            if (rendered.ok() && rendered->is_object())
                                owner = std::move(*rendered);
                        }
                    }
                    set_field(*owner, c.field, c.value);
                } else if constexpr (std::is_same_v<C, ConfigChange>) {
                    auto it = sections.find(c.section);
                    if (it == sections.end())
                        it = sections.emplace(c.section, config_start(c.section)).first;
                    set_field(it->second, c.field, c.value);
                } else if constexpr (std::is_same_v<C, ModuleChange>) {
                    auto it = modules.find(c.section);
                    if (it == modules.end())
                        it = modules.emplace(c.section, module_start(c.section)).first;
                    set_field(it->second, c.field, c.value);
                } else if constexpr (std::is_same_v<C, ConfigSectionChange>) {
                    sections.insert_or_assign(c.section, json::copy_json_value(c.value));
                } else if constexpr (std::is_same_v<C, ModuleSectionChange>) {
                    modules.insert_or_assign(c.section, json::copy_json_value(c.value));
                } else if constexpr (std::is_same_v<C, ChannelChange>) {
                    channels.insert_or_assign(channel_change_index(c.channel),
                                              json::copy_json_value(c.channel));
                } else if constexpr (std::is_same_v<C, CannedMessagesChange>) {
                    direct.push_back(
                        admin_payload<proto::AdminMessage::set_canned_message_module_messages>(
                            c.value));
                } else if constexpr (std::is_same_v<C, RingtoneChange>) {
                    direct.push_back(
                        admin_payload<proto::AdminMessage::set_ringtone_message>(c.value));
                } else if constexpr (std::is_same_v<C, FixedPositionChange>) {
                    direct.push_back(
                        admin_payload<proto::AdminMessage::set_fixed_position>(fixed_position(c)));
                } else {
                    direct.push_back(
                        admin_payload<proto::AdminMessage::remove_fixed_position>(true));
                }
            },
            change);
    }

    std::vector<proto::AdminMessage> out;
    if (owner) {
        auto user = proto::user_from_json(*owner);
        if (!user.ok()) return prefixed("Owner: ", user);
        out.push_back(admin_payload<proto::AdminMessage::set_owner>(std::move(*user)));
    }
    for (const auto& [key, value] : channels) {
        auto channel = proto::channel_from_json(value);
        if (!channel.ok()) return prefixed("Channel: ", channel);
        VANTREL_TRY(radio::channel_index_in_range(channel->index));
        out.push_back(admin_payload<proto::AdminMessage::set_channel>(std::move(*channel)));
    }
    for (auto& [name, value] : sections) {
        Json one = Json::object();
        one[json::snake_to_camel(name)] = std::move(value);
        auto config = proto::config_from_json(one);
        if (!config.ok()) return prefixed(name + ": ", config);
        out.push_back(admin_payload<proto::AdminMessage::set_config>(std::move(*config)));
    }
    for (auto& [name, value] : modules) {
        Json one = Json::object();
        one[json::snake_to_camel(name)] = std::move(value);
        auto config = proto::module_config_from_json(one);
        if (!config.ok()) return prefixed(name + ": ", config);
        out.push_back(admin_payload<proto::AdminMessage::set_module_config>(std::move(*config)));
    }
    for (auto& message : direct) out.push_back(std::move(message));
    return out;
}

std::int64_t channel_change_index(const Json& channel) {
    const Json* index = json::json_member(channel, "index");
    return index ? json::read_json_integer<std::int64_t>(*index).value.value_or(0) : 0;
}

}  // namespace vantrel::changes
