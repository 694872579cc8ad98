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
// an empty object when none does. A float the radio holds as NaN or infinite renders as null,
// which no reader takes: it is dropped, so it goes back at its default.
template <class Section, class Render>
Json start_value(const std::vector<Section>& current, const std::string& name, Render render) {
    const std::string camel = json::snake_to_camel(name);
    for (const Section& section : current) {
        auto rendered = render(section);
        if (!rendered.ok() || !rendered->is_object()) continue;
        for (const std::string& key : {camel, name}) {
            auto it = rendered->find(key);
            if (it == rendered->end()) continue;
            Json start = json::copy_json_value(*it);
            proto::drop_null_members(start);
            return start;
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

Result<Json> render(const proto::Config& c) {
    return proto::config_to_json(c);
}
Result<Json> render(const proto::ModuleConfig& c) {
    return proto::module_config_to_json(c);
}
proto::AdminMessage section_message(proto::Config c) {
    return admin_payload<proto::AdminMessage::set_config>(std::move(c));
}
proto::AdminMessage section_message(proto::ModuleConfig c) {
    return admin_payload<proto::AdminMessage::set_module_config>(std::move(c));
}

// The pending sections of one kind by name, each beside the radio's own rendering of it, which
// tells what the changes put in.
template <class Section>
struct PendingSections {
    SectionKind kind;
    const std::vector<Section>& current;
    Pending values;
    Pending held;

    Json& seeded(const std::string& name) {
        const Json& own =
            held.try_emplace(name,
                             start_value(current, name, [](const Section& c) { return render(c); }))
                .first->second;
        return values.try_emplace(name, json::copy_json_value(own)).first->second;
    }
    void set_field(const std::string& name, const std::string& field, const Json& value) {
        changes::set_field(seeded(name), field, value);
    }
    void replace(const std::string& name, const Json& value) {
        seeded(name) = json::copy_json_value(value);
    }
    // One message per section, in name order.
    Status assemble(std::vector<proto::AdminMessage>& out) const {
        for (const auto& [name, value] : values) {
            const Json& own = held.at(name);
            VANTREL_TRY(check_section_values(kind, name, given_part(value, &own)));
            // Whole sections too: an enumeration number our tables lack goes only where the
            // radio already holds it.
            auto record = read_pending(
                value, &own, json::snake_to_camel(name),
                [](const Json& v, proto::EnumNumbers n) { return read_settings<Section>(v, n); });
            if (!record.ok()) return prefixed(name + ": ", record);
            out.push_back(section_message(std::move(*record)));
        }
        return {};
    }
};

// One conversion: the pending owner, sections and channels, and the messages that go as they
// are, in change order.
struct Conversion {
    explicit Conversion(const RadioSettings& settings) : current(settings) {}

    const RadioSettings& current;
    std::optional<Json> owner;
    std::optional<Json> owner_held;
    PendingSections<proto::Config> sections{SectionKind::config, current.config, {}, {}};
    PendingSections<proto::ModuleConfig> modules{
        SectionKind::module, current.module_config, {}, {}};
    std::map<std::int64_t, Json> channels;
    std::vector<proto::AdminMessage> direct;

    void add(const OwnerChange& c) {
        if (!owner) {
            owner = Json::object();
            auto rendered = current.owner ? proto::user_to_json(*current.owner) : Json(nullptr);
            if (rendered.ok() && rendered->is_object()) {
                owner_held = json::copy_json_value(*rendered);
                owner = std::move(*rendered);
            }
        }
        changes::set_field(*owner, c.field, c.value);
    }
    void add(const ConfigChange& c) { sections.set_field(c.section, c.field, c.value); }
    void add(const ModuleChange& c) { modules.set_field(c.section, c.field, c.value); }
    void add(const ConfigSectionChange& c) { sections.replace(c.section, c.value); }
    void add(const ModuleSectionChange& c) { modules.replace(c.section, c.value); }
    void add(const ChannelChange& c) {
        channels.insert_or_assign(channel_change_index(c.channel),
                                  json::copy_json_value(c.channel));
    }
    void add(const CannedMessagesChange& c) {
        direct.push_back(
            admin_payload<proto::AdminMessage::set_canned_message_module_messages>(c.value));
    }
    void add(const RingtoneChange& c) {
        direct.push_back(admin_payload<proto::AdminMessage::set_ringtone_message>(c.value));
    }
    void add(const FixedPositionChange& c) {
        direct.push_back(admin_payload<proto::AdminMessage::set_fixed_position>(fixed_position(c)));
    }
    void add(const RemoveFixedPositionChange&) {
        direct.push_back(admin_payload<proto::AdminMessage::remove_fixed_position>(true));
    }

    Status assemble_owner(std::vector<proto::AdminMessage>& out) const {
        if (!owner) return {};
        // The radio needs names to show; clearing one, giving one with nothing to see (white
        // space, default-ignorable, format or blank characters) or one longer than the radio
        // keeps is refused on every road.
        for (const auto& [key, short_name] :
             {std::pair{"longName", false}, std::pair{"shortName", true}}) {
            const Json* name = json::json_member(*owner, key);
            const Json* held = owner_held ? json::json_member(*owner_held, key) : nullptr;
            if (!name || !name->is_string() || (held && json::json_strictly_equal(*name, *held)))
                continue;
            if (auto fault = owner_name_fault(short_name, name->get_ref<const std::string&>()))
                return fail(std::move(*fault));
        }
        auto user = read_pending(
            *owner, owner_held ? &*owner_held : nullptr, "",
            [](const Json& v, proto::EnumNumbers n) { return read_settings<proto::User>(v, n); });
        if (!user.ok()) return prefixed("Owner: ", user);
        out.push_back(admin_payload<proto::AdminMessage::set_owner>(std::move(*user)));
        return {};
    }
    Status assemble_channels(std::vector<proto::AdminMessage>& out) const {
        for (const auto& [key, value] : channels) {
            auto channel = proto::channel_from_json(value);
            if (!channel.ok()) return prefixed("Channel: ", channel);
            VANTREL_TRY(radio::channel_index_in_range(channel->index));
            out.push_back(admin_payload<proto::AdminMessage::set_channel>(std::move(*channel)));
        }
        return {};
    }
};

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
    Conversion conversion(current);
    for (const Change& change : changes)
        std::visit([&](const auto& c) { conversion.add(c); }, change);
    std::vector<proto::AdminMessage> out;
    VANTREL_TRY(conversion.assemble_owner(out));
    VANTREL_TRY(conversion.assemble_channels(out));
    VANTREL_TRY(conversion.sections.assemble(out));
    VANTREL_TRY(conversion.modules.assemble(out));
    for (auto& message : conversion.direct) out.push_back(std::move(message));
    return out;
}

std::int64_t channel_change_index(const Json& channel) {
    const Json* index = json::json_member(channel, "index");
    return index ? json::read_json_integer<std::int64_t>(*index).value.value_or(0) : 0;
}

}  // namespace vantrel::changes
