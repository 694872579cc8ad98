/*
 * Turns a device profile into an ordered list of changes and drops those the destination's
 * settings already satisfy. `backup_to_changes` works in two passes: it first plans a change for
 * each part of the profile, with sections rendered to JSON, then keeps those for which
 * `change_differs_from_radio` finds a difference. A configuration or module section is either
 * copied whole or laid over the destination's own, depending on whether the file's named fields
 * were given, and must pass `check_unheld_values` before it enters the plan. The settings are only
 * read, and a refusal returns before any plan exists for the caller to act on.
 */
#include "backup/backup_to_changes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/device_profile.h"
#include "changes/admin_messages.h"
#include "changes/cli_lines.h"
#include "json/json_integer.h"
#include "json/json_values.h"
#include "proto/json_write_records.h"
#include "proto/tables.h"

namespace vantrel::backup {

using namespace changes;

namespace {

// The plan walks indices 0 to 7, so a link entry past the eighth would get no change.
constexpr std::size_t kChannelSlots = 8;

// The value under the camelCase key in the first rendered section holding it.
template <class Section, class Render>
std::optional<Json> find_section_json(std::span<const Section> sections, Render render,
                                      const std::string& key) {
    for (const auto& section : sections) {
        auto rendered = render(section);
        // A section that can't be rendered is passed over and not reported, so to the callers it
        // looks like one the destination doesn't hold.
        if (!rendered || !rendered->is_object()) continue;
        if (auto it = rendered->find(key); it != rendered->end()) return std::move(*it);
    }
    return std::nullopt;
}

// The signed index is compared as unsigned, so a channel with index -1 becomes 4294967295 and
// matches none of the slots 0 to 7. The pointer leads into `settings.channels` and holds only
// while that list is unchanged.
const proto::Channel* channel_at(const RadioSettings& settings, std::uint32_t index) {
    for (const auto& c : settings.channels)
        if (static_cast<std::uint32_t>(c.index) == index) return &c;
    return nullptr;
}

// An unlisted role gives an empty name. That can't equal a role the plan writes, so a channel with
// such a role counts as different and is written.
std::string_view role_name(std::int32_t role) {
    switch (role) {
        case 0:
            return "DISABLED";
        case 1:
            return "PRIMARY";
        case 2:
            return "SECONDARY";
        default:
            return "";
    }
}

// Compares one owner field at a time, since each owner change carries a single field. A
// destination that reported no owner, a value of the wrong JSON type and a field name not listed
// here all count as different, so the change is kept when in doubt.
bool owner_differs(const RadioSettings& settings, const OwnerChange& change) {
    if (!settings.owner) return true;
    const proto::User& owner = *settings.owner;
    const Json& v = change.value;
    if (change.field == "long_name")
        return !(v.is_string() && v.get_ref<const std::string&>() == owner.long_name);
    if (change.field == "short_name")
        return !(v.is_string() && v.get_ref<const std::string&>() == owner.short_name);
    // An absent flag reads as false: a backup's false is dropped against a radio that never
    // reported the flag, while a true is kept.
    if (change.field == "is_unmessagable")
        return !(v.is_boolean() && v.get<bool>() == owner.is_unmessagable.value_or(false));
    return true;
}

// Compares in the order slot, role, settings, and the first mismatch decides. For example,
// `{"index": 3, "role": "DISABLED"}` against a secondary channel in slot 3 differs by role alone,
// so its missing settings are never looked at.
bool channel_differs(const RadioSettings& settings, const ChannelChange& change) {
    const Json& object = change.channel;
    // A missing, negative or oversized index reads as the primary channel.
    std::uint32_t index = 0;
    if (const Json* given = json::json_member(object, "index"))
        index = json::read_json_integer<std::uint32_t>(*given).value.value_or(0);
    const proto::Channel* current = channel_at(settings, index);
    if (!current) return true;
    const std::string_view current_role = role_name(current->role);
    const Json* role = nullptr;
    if (object.is_object())
        if (auto it = object.find("role"); it != object.end() && it->is_string()) role = &*it;
    // Without a role given as text, the change differs from a channel in any of the three known
    // roles.
    if (!role) {
        if (!current_role.empty()) return true;
    } else {
        if (role->get_ref<const std::string&>() != current_role) return true;
        // Two disabled channels are the same whatever settings the destination still keeps in the
        // slot, so this must come before the settings are compared.
        if (current_role == "DISABLED") return false;
    }
    // Missing settings stand as an empty object on both sides, so a change without them equals a
    // channel that has none.
    Json wanted = Json::object();
    if (object.is_object())
        if (auto it = object.find("settings"); it != object.end()) wanted = *it;
    const Json held =
        current->settings ? proto::channel_settings_to_json(*current->settings) : Json::object();
    return !json::json_strictly_equal(wanted, held);
}

// A fixed position is the same only when the destination holds a fixed position at exactly
// these coordinates, as the radio would store them.
bool fixed_position_differs(const RadioSettings& settings, const FixedPositionChange& change) {
    if (!settings.position) return true;
    bool fixed = false;
    // The flag comes from the position section of the configuration, not from the position itself:
    // coordinates may be held while the fixed setting is off, and then the change is still needed.
    for (const auto& c : settings.config)
        if (const auto* p = std::get_if<proto::Config::position>(&c.payload_variant))
            fixed = p->fixed_position;
    const proto::Position& held = *settings.position;
    // Coordinates are compared as whole 1e-7 degree units, not as floating-point degrees. An
    // altitude the destination doesn't report counts as 0, matching the 0 the plan writes for one
    // the backup lacks.
    return !fixed || held.latitude_i != degrees_to_e7(change.lat) ||
           held.longitude_i != degrees_to_e7(change.lon) || held.altitude.value_or(0) != change.alt;
}

// `file` put into `held`: objects member by member, other values replaced; a member `names`
// holds that `file` lacks was written at its default (which the writer leaves out), so it goes.
Json overlay_section(Json held, const Json& file, const Json* names) {
    // For example, held `{"a": 1, "b": 5, "c": 7}` with file `{"a": 2}` and names `a` and `b`
    // gives `{"a": 2, "c": 7}`: `a` is replaced, `b` was named but left out as a default and so is
    // cleared, and `c` was not named and stays.
    if (!held.is_object()) held = Json::object();
    for (const auto& [key, value] : file.items()) {
        const Json* sub = names ? json::json_member(*names, key) : nullptr;
        const auto it = held.find(key);
        // Only two objects are merged; an array is replaced whole, never joined with the held one.
        // The names for the level below go along so that defaults are cleared there too.
        if (value.is_object() && it != held.end() && it->is_object())
            *it = overlay_section(std::move(*it), value, sub && sub->is_object() ? sub : nullptr);
        else
            held[key] = json::copy_json_value(value);
    }
    // Without names nothing can be cleared, because a field the file never mentions and one
    // written at its default are both simply absent from `file`.
    if (names && names->is_object())
        for (const auto& item : names->items())
            if (!file.contains(item.key())) held.erase(item.key());
    return held;
}

// The section a file gives, merged into the destination's when the file names its fields.
template <class Section, class Render>
Json section_to_write(std::span<const Section> held_sections, Render render, const std::string& key,
                      const Json& value, bool merge, const Json* names) {
    // `merge` is separate from `names` because a configure document may have no names for this
    // section; it must then still be merged, not written whole.
    if (!merge) return json::copy_json_value(value);
    auto held = find_section_json(held_sections, render, key);
    return overlay_section(held ? std::move(*held) : Json::object(), value, names);
}

// Accepts both spellings of a field, the JSON name and the schema name. The result points into
// `info`'s own table.
const proto::FieldInfo* schema_field_for_key(const proto::MessageInfo& info, std::string_view key) {
    for (std::size_t i = 0; i < info.field_count; ++i)
        if (key == info.fields[i].json_name || key == info.fields[i].name) return &info.fields[i];
    return nullptr;
}

// Only an integer in an enumeration field can be unknown here; a value written as a name is text
// and isn't judged.
bool unknown_number(const proto::FieldInfo& field, const Json& v) {
    if (field.type != proto::FieldType::Enum || !field.enumeration || !v.is_number_integer())
        return false;
    const auto n = json::read_json_integer<std::int32_t>(v).value;
    return n && !field.enumeration->known(*n);
}

// What a section to write holds that the destination doesn't, and neither a person nor our
// tables could have meant: an enumeration number our tables lack (a newer radio's), or a float
// that is no number (written as null). Each goes only where the destination already holds it
// in that field: a newer radio's own backup restored to it, or a field left as it was. Anywhere
// else it is refused with its line (from `names`, the lines a configure file's fields stand
// on). A float that is no number on both sides is left out, so it goes back at its default as
// on every other road.
Status check_unheld_values(const proto::MessageInfo& info, Json& value, const Json* held,
                           const Json* names, const std::string& setting) {
    if (!value.is_object()) return {};
    // Keys are gathered here and erased after the loop, since erasing a member while walking
    // `value` would invalidate the iteration.
    std::vector<std::string> dropped;
    for (auto& [key, member] : value.items()) {
        const proto::FieldInfo* field = schema_field_for_key(info, key);
        if (!field) continue;
        const Json* own = held && held->is_object() ? json::json_member(*held, key) : nullptr;
        // Equality with the held member is what lets an unknown enumeration number through, so it
        // is tested before any refusal. A null equal on both sides is marked for removal instead
        // of being written.
        if (own && json::json_strictly_equal(member, *own)) {
            if (member.is_null()) dropped.push_back(key);
            continue;
        }
        // The name grows by one part at each level of nesting, so a message shows the whole dotted
        // path from the section down.
        const std::string name = setting + "." + field->name;
        const Json* line = names && names->is_object() ? json::json_member(*names, key) : nullptr;
        const std::string at = line && line->is_number_unsigned()
                                   ? "Line " + std::to_string(line->get<std::uint64_t>()) + ": "
                                   : std::string();
        // `member` is a reference into `value`, so what the recursion drops disappears from the
        // section being written. `own` may be null, and then nothing below counts as already held.
        if (field->type == proto::FieldType::Message && field->message && member.is_object()) {
            VANTREL_TRY(check_unheld_values(*field->message, member, own, line, name));
            continue;
        }
        const bool floating =
            field->type == proto::FieldType::Float || field->type == proto::FieldType::Double;
        // Null is refused only in a floating field, where it stands for a value that is no number.
        const auto refuse = [&](const Json& v) -> Status {
            if (floating && v.is_null())
                return fail(at + name + " must be a number, not .nan or .inf." +
                            " Nothing was changed.");
            if (unknown_number(*field, v))
                return fail(at + name + " has no value numbered " + v.dump() +
                            " (a number Vantrel doesn't know goes to a radio only where it "
                            "already holds it). Nothing was changed.");
            return {};
        };
        // Elements are matched by value, not by place: if the destination holds `[1, 99]` and 99
        // is unknown to the tables, a file's `[99]` passes although the arrays differ, while
        // another unknown number is refused.
        if (member.is_array()) {
            for (const Json& element : member) {
                const bool kept = own && own->is_array() &&
                                  std::any_of(own->begin(), own->end(), [&](const Json& o) {
                                      return json::json_strictly_equal(o, element);
                                  });
                if (!kept) VANTREL_TRY(refuse(element));
            }
        } else {
            VANTREL_TRY(refuse(member));
        }
    }
    for (const std::string& key : dropped) value.erase(key);
    return {};
}

// The section of `root` ("LocalConfig", "LocalModuleConfig") under its camelCase key.
const proto::MessageInfo* section_info(const char* root, const std::string& key) {
    // Gives null when the tables lack the root or the key, or when the field isn't a message; the
    // callers then skip the check for that section.
    const proto::MessageInfo* info = proto::find_message(root);
    const proto::FieldInfo* field = info ? schema_field_for_key(*info, key) : nullptr;
    return field && field->type == proto::FieldType::Message ? field->message : nullptr;
}

}  // namespace

// Changes carry snake_case section names and rendered sections have camelCase keys, hence the
// conversion before each lookup. A section the destination didn't report always differs. Kinds
// without a comparison here fall through to true, so a newly added kind is kept until it gets one.
bool change_differs_from_radio(const RadioSettings& settings, const Change& change) {
    if (const auto* c = std::get_if<ConfigSectionChange>(&change)) {
        const auto held =
            find_section_json(std::span<const proto::Config>(settings.config),
                              proto::config_to_json, json::snake_to_camel(c->section));
        return !held || !json::json_strictly_equal(c->value, *held);
    }
    if (const auto* m = std::get_if<ModuleSectionChange>(&change)) {
        const auto held =
            find_section_json(std::span<const proto::ModuleConfig>(settings.module_config),
                              proto::module_config_to_json, json::snake_to_camel(m->section));
        return !held || !json::json_strictly_equal(m->value, *held);
    }
    if (const auto* o = std::get_if<OwnerChange>(&change)) return owner_differs(settings, *o);
    if (const auto* ch = std::get_if<ChannelChange>(&change)) return channel_differs(settings, *ch);
    if (const auto* p = std::get_if<FixedPositionChange>(&change))
        return fixed_position_differs(settings, *p);
    return true;
}

Json module_section_json(std::span<const proto::ModuleConfig> sections, std::string_view name) {
    auto held =
        find_section_json(sections, proto::module_config_to_json, json::snake_to_camel(name));
    return held ? std::move(*held) : Json::object();
}

Result<ChangeSet> backup_to_changes(const proto::DeviceProfile& backup,
                                    const RadioSettings& settings, const Json* named) {
    // Anything but an object counts as no names at all, which switches every section below from
    // merging to being written whole.
    if (named && !named->is_object()) named = nullptr;
    // Either of these may be null while `named` is set. Sections are then still merged, but no
    // field is cleared.
    const Json* named_config = named ? json::json_member(*named, "config") : nullptr;
    const Json* named_modules = named ? json::json_member(*named, "moduleConfig") : nullptr;
    ChangeSet plan;
    if (backup.long_name) plan.push_back(OwnerChange{"long_name", Json(*backup.long_name)});
    if (backup.short_name) plan.push_back(OwnerChange{"short_name", Json(*backup.short_name)});
    if (backup.is_unmessagable)
        plan.push_back(OwnerChange{"is_unmessagable", Json(*backup.is_unmessagable)});

    // A backup without a link leaves all the destination's channels as they are; with one, the
    // link decides every slot. A link of two channels on a destination with slots 0 to 3 active
    // plans a primary in 0, a secondary in 1 and a disabling change for 2 and 3. A slot past the
    // link that is absent or already disabled gets nothing.
    if (backup.channel_url) {
        const ChannelLink link = VANTREL_TRY_VALUE(decode_channel_link(*backup.channel_url));
        for (std::uint32_t i = 0; i < kChannelSlots; ++i) {
            if (i < link.settings.size()) {
                plan.push_back(ChannelChange{
                    Json{{"index", i},
                         {"role", i == 0 ? "PRIMARY" : "SECONDARY"},
                         {"settings", proto::channel_settings_to_json(link.settings[i])}}});
            } else if (const proto::Channel* current = channel_at(settings, i);
                       current && current->role != 0) {
                plan.push_back(ChannelChange{Json{{"index", i}, {"role", "DISABLED"}}});
            }
        }
    }

    if (backup.config) {
        const Json sections = VANTREL_TRY_VALUE(proto::local_config_to_json(*backup.config));
        for (const auto& [key, value] : sections.items()) {
            // These two keys are members of the rendered configuration but not sections to
            // restore, so they must not become changes.
            if (key == "version" || key == "sessionkey" || !value.is_object()) continue;
            const Json* names = named_config ? json::json_member(*named_config, key) : nullptr;
            Json written =
                section_to_write(std::span<const proto::Config>(settings.config),
                                 proto::config_to_json, key, value, named != nullptr, names);
            // The destination's section is looked up apart from the merged one, because the check
            // needs the values as held before the file's fields went in.
            const auto held = find_section_json(std::span<const proto::Config>(settings.config),
                                                proto::config_to_json, key);
            if (const proto::MessageInfo* info = section_info("LocalConfig", key))
                VANTREL_TRY(check_unheld_values(*info, written, held ? &*held : nullptr, names,
                                                camel_to_snake(key)));
            plan.push_back(ConfigSectionChange{camel_to_snake(key), std::move(written)});
        }
    }
    if (backup.module_config) {
        const Json sections =
            VANTREL_TRY_VALUE(proto::local_module_config_to_json(*backup.module_config));
        for (const auto& [key, value] : sections.items()) {
            const Json* names = named_modules ? json::json_member(*named_modules, key) : nullptr;
            // A module at its defaults changes those when a short file names it, or when a
            // whole section finds the destination holding that module.
            const bool held =
                find_section_json(std::span<const proto::ModuleConfig>(settings.module_config),
                                  proto::module_config_to_json, key)
                    .has_value();
            // An object with no members means the module is at its defaults; one with any member
            // skips these conditions and is always planned.
            if (key == "version" || !value.is_object() ||
                (value.empty() && !names && (named != nullptr || !held)))
                continue;
            Json written =
                section_to_write(std::span<const proto::ModuleConfig>(settings.module_config),
                                 proto::module_config_to_json, key, value, named != nullptr, names);
            const auto held_section =
                find_section_json(std::span<const proto::ModuleConfig>(settings.module_config),
                                  proto::module_config_to_json, key);
            if (const proto::MessageInfo* info = section_info("LocalModuleConfig", key))
                VANTREL_TRY(check_unheld_values(*info, written,
                                                held_section ? &*held_section : nullptr, names,
                                                camel_to_snake(key)));
            plan.push_back(ModuleSectionChange{camel_to_snake(key), std::move(written)});
        }
    }

    // Coordinates in the backup count only when its own position section says the position is
    // fixed; otherwise they are ignored.
    const bool fixed =
        backup.config && backup.config->position && backup.config->position->fixed_position;
    if (fixed && backup.fixed_position) {
        const proto::Position& p = *backup.fixed_position;
        // The profile stores units of 1e-7 degree and the change takes degrees: 375000000 becomes
        // 37.5. A missing coordinate or altitude goes in as 0.
        plan.push_back(FixedPositionChange{static_cast<double>(p.latitude_i.value_or(0)) * 1e-7,
                                           static_cast<double>(p.longitude_i.value_or(0)) * 1e-7,
                                           p.altitude.value_or(0)});
    }
    if (backup.canned_messages) plan.push_back(CannedMessagesChange{*backup.canned_messages});
    if (backup.ringtone) plan.push_back(RingtoneChange{*backup.ringtone});

    // Filtering comes last and keeps the plan's order. Each change is compared with the settings
    // as they were given, not as earlier changes in the plan would leave them.
    ChangeSet kept;
    for (auto& change : plan)
        if (change_differs_from_radio(settings, change)) kept.push_back(std::move(change));
    return kept;
}

}  // namespace vantrel::backup
