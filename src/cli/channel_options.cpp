/*
 * Turns the channel options of a command into changes for the radio. The steps edit a JSON copy of
 * the radio's channel slots in a fixed order, whatever order the options were given in, so a later
 * step sees what earlier ones did. Changes to the LoRa settings go straight into the change set,
 * while slots are added at the end and only where they differ from the radio's. Adding a channel
 * also stores its slot number in the shared CliState, which the later steps read. The first
 * failing step ends the work with its error.
 */
#include "cli/channel_options.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/device_profile.h"
#include "cli/schema.h"
#include "cli/settings_step.h"
#include "cli/views.h"
#include "json/json_values.h"
#include "proto/json_write_records.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/settings.h"

namespace vantrel::cli {

namespace {

using changes::ChangeSet;

// Counted in characters and not in bytes, so ten accented letters pass although they take more
// than ten bytes.
constexpr std::size_t kMaxChannelNameChars = 10;

struct Preset {
    std::string_view option;
    std::string_view name;
};
constexpr std::array<Preset, 10> kPresets = {{
    {"ch_vlongslow", "VERY_LONG_SLOW"},
    {"ch_longslow", "LONG_SLOW"},
    {"ch_longmod", "LONG_MODERATE"},
    {"ch_longfast", "LONG_FAST"},
    {"ch_longturbo", "LONG_TURBO"},
    {"ch_medslow", "MEDIUM_SLOW"},
    {"ch_medfast", "MEDIUM_FAST"},
    {"ch_shortslow", "SHORT_SLOW"},
    {"ch_shortfast", "SHORT_FAST"},
    {"ch_shortturbo", "SHORT_TURBO"},
}};

// The index must equal the slot's position in the array; delete_channel renumbers the slots it
// moves to keep this true.
Json slot_json(std::size_t index, std::string_view role, Json settings) {
    return Json{{"index", index}, {"role", role}, {"settings", std::move(settings)}};
}

Json disabled_slot(std::size_t index) {
    return slot_json(index, "DISABLED", Json::object());
}

// Replaces every slot, not only those the link fills: a link with two channels makes slot 0
// primary and slot 1 secondary and disables the rest.
Status set_from_url(const OptionMap& options, Json& slots, ChangeSet& out) {
    if (!options.has("ch_set_url")) return {};
    auto link =
        VANTREL_TRY_VALUE(backup::decode_channel_link(options.value("ch_set_url").value_or("")));
    for (std::size_t i = 0; i < kChannelSlots; ++i)
        slots[i] = i < link.settings.size()
                       ? slot_json(i, i == 0 ? "PRIMARY" : "SECONDARY",
                                   proto::channel_settings_to_json(link.settings[i]))
                       : disabled_slot(i);
    // Only a link that carries LoRa settings changes them. The section is added before
    // preset_changes runs, so a preset given as well comes after it in the set.
    if (link.lora) {
        auto lora = VANTREL_TRY_VALUE(proto::lora_config_to_json(*link.lora));
        out.push_back(changes::ConfigSectionChange{"lora", std::move(lora)});
    }
    return {};
}

Status add_from_url(const CliContext& context, const OptionMap& options, Json& slots) {
    if (!options.has("ch_add_url")) return {};
    auto link =
        VANTREL_TRY_VALUE(backup::decode_channel_link(options.value("ch_add_url").value_or("")));
    for (const proto::ChannelSettings& settings : link.settings) {
        const std::string& name = settings.name;
        // Looks at the working copy, so a name that appears twice in the link is added once and
        // then ignored.
        if (name.empty() || channel_name_in_use(slots, name)) {
            emit_did(context,
                     "Ignoring existing or empty channel \"" + one_line(name) + "\" from add URL");
            continue;
        }
        const auto free = first_free_channel_slot(slots);
        // The whole command fails here, even if earlier channels of the link found a slot, because
        // slots become changes only after all the steps succeed.
        if (!free) return fail("No free channels were found");
        slots[*free] = slot_json(*free, "SECONDARY", proto::channel_settings_to_json(settings));
    }
    return {};
}

// Puts a secondary channel with a fresh random 32-byte key into the first free slot. A given
// --ch-index is refused because this step chooses the index itself.
Status add_channel(const CliContext& context, const OptionMap& options, CliState& state,
                   Json& slots) {
    if (!options.has("ch_add")) return {};
    const std::string name = options.value("ch_add").value_or("");
    if (state.ch_index)
        return fail("'--ch-add' and '--ch-index' are incompatible. Channel not added.");
    if (utf8::character_count(name) > kMaxChannelNameChars)
        return fail("Channel name must be shorter. Channel not added.");
    if (channel_name_in_use(slots, name))
        return fail("This node already has a '" + one_line(name) +
                    "' channel. No changes were made.");
    const auto free = first_free_channel_slot(slots);
    if (!free) return fail("No free channels were found");
    const vault::Key32 key = vault::random_key_32();
    slots[*free] =
        slot_json(*free, "SECONDARY", Json{{"name", name}, {"psk", base64_encode(key.bytes)}});
    emit_did(context, "Setting newly-added channel's " + std::to_string(*free) +
                          " as '--ch-index' for further modifications");
    // From here on the new slot counts as the chosen one, so --ch-set in the same command edits
    // it, and a modem preset is refused because the slot is not the primary.
    state.ch_index = static_cast<std::uint32_t>(*free);
    return {};
}

Error no_such_channel(std::uint32_t index) {
    return fail("There's no channel " + std::to_string(index));
}

// Closes the gap by moving each later slot down one place: deleting 2 puts 3 into 2 and 4 into 3,
// and so on, and the last slot becomes disabled. One deletion can therefore change several slots.
Status delete_channel(const OptionMap& options, const CliState& state, Json& slots) {
    if (!options.has("ch_del")) return {};
    if (!state.ch_index) return fail("Need to specify '--ch-index' for '--ch-del'.");
    const std::uint32_t index = *state.ch_index;
    if (index == 0) return fail("Cannot delete primary channel.");
    if (index >= kChannelSlots) return no_such_channel(index);
    for (std::size_t j = index; j + 1 < kChannelSlots; ++j) {
        slots[j] = slots[j + 1];
        // The copied slot still carries its old number, so it has to be set to its new place.
        slots[j]["index"] = j;
    }
    slots[kChannelSlots - 1] = disabled_slot(kChannelSlots - 1);
    return {};
}

// A preset is a LoRa setting and not part of a slot, so it goes directly into the change set. No
// chosen index counts as the primary channel. Several presets are each added, in the order of the
// table.
Status preset_changes(const OptionMap& options, const CliState& state, ChangeSet& out) {
    for (const Preset& preset : kPresets) {
        if (!options.has(preset.option)) continue;
        if (state.ch_index && *state.ch_index != 0)
            return fail("Cannot set modem preset for non-primary channel");
        out.push_back(changes::ConfigChange{"lora", "modem_preset", Json(preset.name)});
    }
    return {};
}

Status set_one(Json& settings, const std::string& field_text, const std::string& value) {
    // The key is handled apart because it has its own text forms, read by parse_psk, and is kept
    // in the JSON as base64.
    if (field_text == "psk") {
        auto key = VANTREL_TRY_VALUE(parse_psk(value));
        settings["psk"] = base64_encode(key);
        return {};
    }
    const auto field = find_channel_setting(field_text);
    if (!field)
        return fail("ChannelSettings does not have an attribute " + one_line(field_text) +
                    ". Choices are: name, psk, uplink_enabled, downlink_enabled, "
                    "module_settings.position_precision, module_settings.is_muted");
    // Walks down to the object that holds the last part of the path, creating the groups that are
    // missing. For module_settings.position_precision it enters "moduleSettings" and then sets
    // "positionPrecision" there.
    Json* at = &settings;
    for (std::size_t i = 0; i + 1 < field->path.size(); ++i) {
        const std::string name = json::snake_to_camel(field->path[i]);
        auto it = at->find(name);
        if (it == at->end() || !it->is_object()) (*at)[name] = Json::object();
        at = &(*at)[name];
    }
    auto parsed = VANTREL_TRY_VALUE(parse_setting_value(*field, value));
    (*at)[json::snake_to_camel(field->path.back())] = std::move(parsed);
    return {};
}

// Applies --ch-set, --ch-enable and --ch-disable to the chosen slot, which may be the one
// add_channel has just filled.
Status edit_channel(const CliContext& context, const OptionMap& options, const CliState& state,
                    Json& slots) {
    const bool enable = options.has("ch_enable");
    const bool disable = options.has("ch_disable");
    if (!options.has("ch_set") && !enable && !disable) return {};
    if (!state.ch_index) return fail("Need to specify '--ch-index'.");
    const std::uint32_t index = *state.ch_index;
    if (index >= kChannelSlots) return no_such_channel(index);
    bool enabled = true;
    if (enable || disable) {
        cli_warn(context,
                 "--ch-enable and --ch-disable can leave gaps in the channel list; prefer "
                 "--ch-add and --ch-del.");
        if (index == 0) return fail("Cannot enable/disable PRIMARY channel.");
        enabled = !disable;
    }
    Json& slot = slots[index];
    for (const auto& pair : options.occurrences("ch_set")) {
        if (pair.size() != 2) return fail("--ch-set: expected 2 arguments");
        if (!slot["settings"].is_object()) slot["settings"] = Json::object();
        VANTREL_TRY(set_one(slot["settings"], pair[0], pair[1]));
        // Setting a value enables the slot. This runs after --ch-disable has been looked at, so
        // with both given the slot ends up enabled.
        enabled = true;
    }
    // Slot 0 can only become the primary here, since enabling or disabling it was refused above.
    slot["role"] = enabled ? (index == 0 ? "PRIMARY" : "SECONDARY") : "DISABLED";
    return {};
}

}  // namespace

Status collect_channel_changes(const CliContext& context, const OptionMap& options, CliState& state,
                               ChangeSet& out) {
    // Kept unchanged as the baseline for the comparison at the end; the steps edit only the copy.
    const Json radio_slots = channel_slots_json(state.current.channels);
    Json slots = radio_slots;
    VANTREL_TRY(set_from_url(options, slots, out));
    VANTREL_TRY(add_from_url(context, options, slots));
    VANTREL_TRY(add_channel(context, options, state, slots));
    VANTREL_TRY(delete_channel(options, state, slots));
    VANTREL_TRY(preset_changes(options, state, out));
    VANTREL_TRY(edit_channel(context, options, state, slots));
    // Several edits to one slot give a single change, and a slot that ends up as the radio has it
    // gives none.
    for (std::size_t i = 0; i < kChannelSlots; ++i)
        if (!json::json_strictly_equal(slots[i], radio_slots[i]))
            out.push_back(changes::ChannelChange{slots[i]});
    return {};
}

}  // namespace vantrel::cli
