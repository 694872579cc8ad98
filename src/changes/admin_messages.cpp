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
#include "proto/json_write_records.h"
#include "radio/requests.h"
#include "util/text.h"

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

// What `pending` puts in beyond `held` (the radio's own rendering): the members that differ, at
// any depth of objects. These are what the schema checks; what the radio already holds goes
// back as it is, an enumeration number our tables lack included.
Json given_part(const Json& pending, const Json* held) {
    if (!held || !pending.is_object() || !held->is_object()) return json::copy_json_value(pending);
    Json out = Json::object();
    for (const auto& [key, value] : pending.items()) {
        const auto it = held->find(key);
        if (it == held->end()) {
            out[key] = json::copy_json_value(value);
        } else if (!json::json_strictly_equal(value, *it)) {
            out[key] = value.is_object() && it->is_object() ? given_part(value, &*it)
                                                            : json::copy_json_value(value);
        }
    }
    return out;
}

// A settings record as user_from_json, config_from_json and module_config_from_json read it,
// with the given rule for enumeration numbers.
template <class T>
Result<T> read_settings(const Json& value, proto::EnumNumbers numbers) {
    return proto::read_json_as<T>(value, proto::ReadTexts::Settings, nullptr, numbers);
}

// Reads a pending record: what it puts in strictly, then the whole of it keeping the numbers
// the radio reported.
template <class Read>
auto read_pending(const Json& pending, const Json* held, std::string_view key, Read read)
    -> decltype(read(pending, proto::EnumNumbers::any)) {
    const auto wrap = [&](Json inner) {
        if (key.empty()) return inner;
        Json one = Json::object();
        one[std::string(key)] = std::move(inner);
        return one;
    };
    VANTREL_TRY(read(wrap(given_part(pending, held)), proto::EnumNumbers::defined));
    return read(wrap(json::copy_json_value(pending)), proto::EnumNumbers::any);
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
    std::optional<Json> owner_held;
    Pending sections;
    Pending modules;
    // The radio's own rendering of each pending section, to tell what a change puts in.
    Pending sections_held;
    Pending modules_held;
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
                            if (rendered.ok() && rendered->is_object()) {
                                owner_held = json::copy_json_value(*rendered);
                                owner = std::move(*rendered);
                            }
                        }
                    }
                    set_field(*owner, c.field, c.value);
                } else if constexpr (std::is_same_v<C, ConfigChange>) {
                    auto it = sections.find(c.section);
                    if (it == sections.end())
                        it = sections.emplace(c.section, config_start(c.section)).first;
                    sections_held.try_emplace(c.section, config_start(c.section));
                    set_field(it->second, c.field, c.value);
                } else if constexpr (std::is_same_v<C, ModuleChange>) {
                    auto it = modules.find(c.section);
                    if (it == modules.end())
                        it = modules.emplace(c.section, module_start(c.section)).first;
                    modules_held.try_emplace(c.section, module_start(c.section));
                    set_field(it->second, c.field, c.value);
                } else if constexpr (std::is_same_v<C, ConfigSectionChange>) {
                    sections.insert_or_assign(c.section, json::copy_json_value(c.value));
                    sections_held.try_emplace(c.section, config_start(c.section));
                } else if constexpr (std::is_same_v<C, ModuleSectionChange>) {
                    modules.insert_or_assign(c.section, json::copy_json_value(c.value));
                    modules_held.try_emplace(c.section, module_start(c.section));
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
        // The radio needs a name to show; clearing it is refused on every road.
        if (const Json* name = json::json_member(*owner, "longName");
            name && name->is_string() && trim(name->get_ref<const std::string&>()).empty())
            return fail("The owner's long name can't be empty");
        auto user = read_pending(
            *owner, owner_held ? &*owner_held : nullptr, "",
            [](const Json& v, proto::EnumNumbers n) { return read_settings<proto::User>(v, n); });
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
        VANTREL_TRY(check_section_values(false, name, given_part(value, &sections_held.at(name))));
        auto config = read_pending(
            value, &sections_held.at(name), json::snake_to_camel(name),
            [](const Json& v, proto::EnumNumbers n) { return read_settings<proto::Config>(v, n); });
        if (!config.ok()) return prefixed(name + ": ", config);
        out.push_back(admin_payload<proto::AdminMessage::set_config>(std::move(*config)));
    }
    for (auto& [name, value] : modules) {
        VANTREL_TRY(check_section_values(true, name, given_part(value, &modules_held.at(name))));
        auto config = read_pending(value, &modules_held.at(name), json::snake_to_camel(name),
                                   [](const Json& v, proto::EnumNumbers n) {
                                       return read_settings<proto::ModuleConfig>(v, n);
                                   });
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
