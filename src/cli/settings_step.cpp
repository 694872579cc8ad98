#include "cli/settings_step.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/age.h"
#include "backup/backup_open.h"
#include "backup/backup_to_changes.h"
#include "backup/read_backup.h"
#include "changes/admin_messages.h"
#include "changes/apply.h"
#include "changes/cli_lines.h"
#include "cli/channel_options.h"
#include "cli/schema.h"
#include "cli/views.h"
#include "json/json_integer.h"
#include "json/json_values.h"
#include "radio/admin_request.h"
#include "radio/remote_read.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::cli {

namespace {

using changes::Change;
using changes::ChangeSet;

// --- the clock ---

// The number given (1 to 4294967295), else the computer's clock in whole seconds.
Result<std::uint32_t> clock_seconds(const CliContext& context, const OptionMap& options) {
    if (const auto text = options.value("set_time"))
        if (auto given = parse_u32(*text); given.ok() && *given != 0) return *given;
    const std::int64_t ms = context.session->clock->unix_ms();
    if (ms < 0)
        return fail("The computer's clock is set before 1970, so it can't set the radio's clock");
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(ms / 1000, std::numeric_limits<std::uint32_t>::max()));
}

runtime::Task<Status> set_time(const CliContext& context, const OptionMap& options,
                               const CliState& state) {
    if (!options.has("set_time")) co_return Status{};
    VANTREL_CO_TRY_ASSIGN(seconds, clock_seconds(context, options));
    if (context.dry_run) {
        emit_did(context, "Would set the clock to " + std::to_string(seconds));
        co_return Status{};
    }
    // Confirmed by the radio before the line says it was set.
    auto sending =
        radio::admin_request(context.session, state.remote,
                             changes::admin_payload<proto::AdminMessage::set_time_only>(seconds),
                             radio::AdminWait::acknowledgement);
    VANTREL_CO_TRY(co_await std::move(sending));
    emit_did(context, "Set the radio's clock");
    co_return Status{};
}

// --- position, owner and device texts ---

// Dropping the fraction and clamping to 32 bits.
std::int32_t altitude_metres(double metres) {
    if (std::isnan(metres)) return 0;
    const double t = std::trunc(metres);
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(t);
}

Status position_changes(const OptionMap& options, const CliState& state, ChangeSet& out) {
    if (options.has("remove_position")) {
        out.push_back(changes::RemoveFixedPositionChange{});
        return {};
    }
    if (!options.has("setlat") && !options.has("setlon") && !options.has("setalt")) return {};
    // Unset parts keep the connected radio's own known position, whatever the destination.
    std::optional<proto::Position> own;
    if (const auto entry = radio::own_node_info(state.picture)) own = entry->position;
    const auto own_degrees = [&](std::optional<std::int32_t> proto::Position::*part) {
        if (!own) return 0.0;
        const std::optional<std::int32_t>& e7 = (*own).*part;
        return e7 ? *e7 * 1e-7 : 0.0;
    };
    changes::FixedPositionChange change;
    auto lat = VANTREL_TRY_VALUE(option_degrees(options, "setlat", 90));
    auto lon = VANTREL_TRY_VALUE(option_degrees(options, "setlon", 180));
    auto alt = VANTREL_TRY_VALUE(option_number(options, "setalt"));
    change.lat = lat ? *lat : own_degrees(&proto::Position::latitude_i);
    change.lon = lon ? *lon : own_degrees(&proto::Position::longitude_i);
    change.alt = alt ? altitude_metres(*alt) : (own && own->altitude ? *own->altitude : 0);
    out.push_back(change);
    return {};
}

bool reads_as_true(std::string_view text) {
    const CliValue value = read_cli_value(text);
    if (const bool* b = std::get_if<bool>(&value)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return *i == 1;
    return false;
}

Status pos_fields(const CliContext& context, const OptionMap& options, const CliState& state,
                  ChangeSet& out) {
    if (!options.has("pos_fields")) return {};
    const auto field = find_setting("position.position_flags");
    if (!field) return fail("position.position_flags isn't in the settings schema");
    const auto names = options.values("pos_fields");
    if (!names.empty()) {
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
        auto value = VANTREL_TRY_VALUE(parse_setting_value(*field, joined));
        out.push_back(changes::ConfigChange{"position", "position_flags", std::move(value)});
        return {};
    }
    const Json section = config_section_json(state.current.config, "position");
    std::uint64_t flags = 0;
    if (const Json* member = json::json_member(section, "positionFlags"))
        flags = json::read_json_integer<std::uint64_t>(*member).value.value_or(0);
    std::string shown;
    for (const std::string& name : set_flag_names(field->flags, flags))
        shown += (shown.empty() ? "" : " ") + name;
    emit_did(context, "Position fields: " + (shown.empty() ? std::string("none") : shown));
    return {};
}

Status owner_and_text_changes(const CliContext& context, const OptionMap& options,
                              const CliState& state, ChangeSet& out) {
    const auto text = [&](std::string_view name) { return options.value(name).value_or(""); };
    if (options.has("set_owner")) out.push_back(owner_change("long_name", text("set_owner")));
    if (options.has("set_owner_short"))
        out.push_back(owner_change("short_name", text("set_owner_short")));
    if (options.has("set_is_unmessageable"))
        out.push_back(owner_change("is_unmessagable", reads_as_true(text("set_is_unmessageable"))));
    if (options.has("set_canned_message"))
        out.push_back(changes::CannedMessagesChange{text("set_canned_message")});
    if (options.has("set_ringtone")) out.push_back(changes::RingtoneChange{text("set_ringtone")});
    VANTREL_TRY(pos_fields(context, options, state, out));
    if (options.has("set_ham")) {
        cli_warn(context,
                 "Licensed (ham) mode turns encryption OFF for everything this radio sends.");
        out.push_back(owner_change("long_name", text("set_ham")));
        out.push_back(owner_change("is_licensed", true));
    }
    return {};
}

// --- --set ---

Error unknown_setting(std::string_view key) {
    const auto pieces = split_dots(key);
    std::string rest;
    for (std::size_t i = 1; i < pieces.size(); ++i) rest += (i > 1 ? "." : "") + pieces[i];
    const auto names = section_field_names(changes::camel_to_snake(pieces.front()));
    if (names.empty())
        return fail(one_line(key) +
                    " isn't a setting (sections are like lora, device, mqtt, telemetry)");
    std::string choices;
    for (const std::string& name : names) choices += (choices.empty() ? "" : ", ") + name;
    return fail(one_line(pieces.front()) + " does not have an attribute " + one_line(rest) +
                ". Choices are: " + choices);
}

bool zero_or_empty(const Json& v) {
    return json::json_strictly_equal(v, Json(0)) || json::json_strictly_equal(v, Json(""));
}

// The list after one --set of a list field: "0" clears it, any other value joins the current
// elements (less zeros and empty texts) once.
Result<Json> list_value(const SettingField& field, std::string_view text, const Json* current) {
    const CliValue read = read_cli_value(text);
    if (const std::int64_t* i = std::get_if<std::int64_t>(&read); i && *i == 0)
        return Json::array();
    auto v = VANTREL_TRY_VALUE(parse_setting_value(field, text));
    Json list = Json::array();
    if (current && current->is_array())
        for (const Json& element : *current)
            if (!zero_or_empty(element)) list.push_back(element);
    const bool held = std::any_of(list.begin(), list.end(), [&](const Json& element) {
        return json::json_strictly_equal(element, v);
    });
    if (!held) list.push_back(std::move(v));
    return list;
}

Status set_changes(const OptionMap& options, const CliState& state, ChangeSet& out) {
    using SectionKey = std::pair<std::string, std::string>;               // kind, section
    std::map<SectionKey, Json> pending;                                   // edited section copies
    std::set<std::tuple<std::string, std::string, std::string>> touched;  // kind, section, field
    for (const auto& occurrence : options.occurrences("set")) {
        if (occurrence.size() != 2) return fail("--set: expected 2 arguments");
        const std::string& key = occurrence[0];
        const std::string& text = occurrence[1];
        const auto field = find_setting(key);
        if (!field) return unknown_setting(key);
        if (field->path.back() == "wifi_psk" && utf8::character_count(text) < 8)
            return fail("network.wifi_psk must be 8 or more characters");
        const SectionKey key_of_section{field->kind, field->section};
        auto [entry, fresh] = pending.try_emplace(key_of_section);
        if (fresh)
            entry->second =
                field->kind == "config"
                    ? config_section_json(state.current.config, field->section)
                    : backup::module_section_json(state.current.module_config, field->section);
        Json* at = &entry->second;
        if (!at->is_object()) *at = Json::object();
        for (std::size_t i = 0; i + 1 < field->path.size(); ++i) {
            const std::string name = json::snake_to_camel(field->path[i]);
            auto it = at->find(name);
            if (it == at->end() || !it->is_object()) (*at)[name] = Json::object();
            at = &(*at)[name];
        }
        const std::string last = json::snake_to_camel(field->path.back());
        Json value;
        if (field->is_list) {
            const auto it = at->find(last);
            value = VANTREL_TRY_VALUE(list_value(*field, text, it == at->end() ? nullptr : &*it));
        } else {
            value = VANTREL_TRY_VALUE(parse_setting_value(*field, text));
        }
        (*at)[last] = std::move(value);
        touched.emplace(field->kind, field->section, field->path.front());
    }
    for (const auto& [kind, section, field] : touched) {
        const Json& object = pending[{kind, section}];
        const auto it = object.find(json::snake_to_camel(field));
        Json value = it == object.end() ? Json(nullptr) : *it;
        if (kind == "config")
            out.push_back(changes::ConfigChange{section, field, std::move(value)});
        else
            out.push_back(changes::ModuleChange{section, field, std::move(value)});
    }
    return {};
}

// --- --configure ---

template <class Section>
void replace_section(std::vector<Section>& sections, const Section& section) {
    for (auto& held : sections)
        if (held.payload_variant.index() == section.payload_variant.index()) {
            held = section;
            return;
        }
    sections.push_back(section);
}

// The sections as they stand once the changes collected so far are written: a short file is
// merged into these, so it keeps what an earlier --set or file of the same line changed. A list
// that doesn't convert leaves the sections as they are (the write reports why).
changes::RadioSettings settings_after(const changes::RadioSettings& current,
                                      const ChangeSet& before) {
    changes::RadioSettings after = current;
    if (before.empty()) return after;
    auto messages = changes::changes_to_admin_messages(before, current);
    if (!messages) return after;
    for (const auto& message : *messages) {
        const auto& payload = message.payload_variant;
        if (const auto* c = std::get_if<proto::AdminMessage::set_config>(&payload))
            replace_section(after.config, *c);
        else if (const auto* m = std::get_if<proto::AdminMessage::set_module_config>(&payload))
            replace_section(after.module_config, *m);
    }
    return after;
}

struct ConfigureFile {
    proto::DeviceProfile profile;
    Json named;  // the fields a short file names; null for sections written whole
};

Result<ConfigureFile> open_configure_file(const std::string& path) {
    // A file a person names: a link is followed; the size is bounded before reading.
    const auto read = VANTREL_TRY_VALUE(
        vault::read_whole_file(path, backup::kMaxBackupFileBytes, vault::Links::follow));
    if (!read) return vault::file_error(vault::FileAction::read, ENOENT, path);
    const auto& bytes = *read;
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                                std::min(bytes.size(), backup::kAgeVersionLine.size()));
    if (head == backup::kAgeVersionLine)
        return fail(one_line(path) +
                    " is encrypted: decrypt it first (age -d), or restore it from Radio "
                    "settings \u203a Backup & restore");
    ConfigureFile file;
    file.profile = VANTREL_TRY_VALUE(backup::open_backup_file(bytes, std::nullopt, &file.named));
    return file;
}

// A location sets the radio's fixed position only beside position.fixed_position true in the
// same file (as our exports write it); alone it changes nothing, which is said rather than
// answered with silence.
bool location_left_out(const proto::DeviceProfile& profile) {
    return profile.fixed_position && !(profile.config && profile.config->position &&
                                       profile.config->position->fixed_position);
}

Status configure_changes(const CliContext& context, const OptionMap& options, const CliState& state,
                         const radio::RadioExtras* held, ChangeSet& out) {
    for (const auto& occurrence : options.occurrences("configure")) {
        if (occurrence.empty()) continue;
        auto file = VANTREL_TRY_VALUE(open_configure_file(occurrence.front()));
        if (location_left_out(file.profile))
            cli_warn(context, "The location in " + one_line(occurrence.front()) +
                                  " changes nothing: a radio takes a fixed position only with "
                                  "fixedPosition: true under config: position: in the same file.");
        const changes::RadioSettings base = settings_after(state.current, out);
        auto plan = VANTREL_TRY_VALUE(backup::backup_to_changes(
            file.profile, base, file.named.is_null() ? nullptr : &file.named));
        if (held) backup::drop_held_extras(plan, *held);
        for (Change& change : plan) out.push_back(std::move(change));
    }
    return {};
}

// Whether a settings file of the line holds canned messages or a ringtone; a file that can't be
// read says so here, before anything is asked of the radio.
Result<bool> configure_files_hold_extras(const OptionMap& options) {
    for (const auto& occurrence : options.occurrences("configure")) {
        if (occurrence.empty()) continue;
        auto opened = open_configure_file(occurrence.front());
        if (!opened) return std::move(opened).error();
        if (opened->profile.canned_messages || opened->profile.ringtone) return true;
    }
    return false;
}

// --- reading a remote node's settings ---

bool wants_remote_read(const OptionMap& options, const CliState& state) {
    return state.remote &&
           (!state.settings_given.empty() || options.has("get") || options.has("info"));
}

runtime::Task<Status> remote_read(const CliContext& context, CliState& state) {
    emit_did(context,
             "Reading settings from " + node_id_text(*state.remote) + " over the mesh\u2026");
    auto reading = radio::read_remote_settings(context.session, *state.remote, nullptr);
    VANTREL_CO_TRY_ASSIGN(read, co_await std::move(reading));
    state.current = changes::RadioSettings{std::move(read.config), std::move(read.module_config),
                                           std::move(read.channels), std::move(read.owner)};
    co_return Status{};
}

}  // namespace

std::vector<std::string_view> settings_step_options() {
    std::vector<std::string_view> out = {"set_time", "pos_fields"};
    for (std::string_view name : kSettingsOptions)
        if (name != "add_contact" && !name.ends_with("_node")) out.push_back(name);
    return out;
}

Result<ChangeSet> collect_setting_changes(const CliContext& context, const OptionMap& options,
                                          CliState& state, const radio::RadioExtras* held) {
    ChangeSet out;
    VANTREL_TRY(position_changes(options, state, out));
    VANTREL_TRY(owner_and_text_changes(context, options, state, out));
    VANTREL_TRY(set_changes(options, state, out));
    VANTREL_TRY(configure_changes(context, options, state, held, out));
    VANTREL_TRY(collect_channel_changes(context, options, state, out));
    return out;
}

runtime::Task<Status> settings_step(const CliContext& context, const OptionMap& options,
                                    CliState& state) {
    if (wants_remote_read(options, state)) {
        auto reading = remote_read(context, state);
        VANTREL_CO_TRY(co_await std::move(reading));
    }
    auto clocking = set_time(context, options, state);
    VANTREL_CO_TRY(co_await std::move(clocking));
    // A settings file's canned messages and ringtone count as changes only when they differ
    // from the destination's, which are read only when a file holds either.
    std::optional<radio::RadioExtras> held;
    VANTREL_CO_TRY_ASSIGN(extras_named, configure_files_hold_extras(options));
    if (extras_named) {
        auto reading = radio::read_extras(context.session, state.remote);
        held = co_await std::move(reading);
    }
    const radio::RadioExtras* held_extras = held ? &*held : nullptr;
    if (context.dry_run) {
        VANTREL_CO_TRY_ASSIGN(list, collect_setting_changes(context, options, state, held_extras));
        if (list.empty()) co_return Status{};
        state.settings_changed = true;
        for (const std::string& line :
             changes::changes_to_cli_lines(list, state.current, state.remote))
            emit_did(context, "Would run: " + line);
        co_return Status{};
    }
    // Checked first against the settings as last seen, without a line, so that a mistake is
    // told at once and nothing to write waits for nothing; the list written is built again
    // once the radio's write lock is held, from its settings as they then stand.
    CliContext quiet = context;
    quiet.sink = nullptr;
    const auto index_given = state.ch_index;  // a channel add sets it for the options after it
    VANTREL_CO_TRY_ASSIGN(first, collect_setting_changes(quiet, options, state, held_extras));
    if (first.empty()) {
        // Nothing to write: only the lines of the options (the position fields shown).
        state.ch_index = index_given;
        VANTREL_CO_TRY(collect_setting_changes(context, options, state, held_extras));
        co_return Status{};
    }
    state.settings_changed = true;
    if (state.remote) {
        auto waiting = wait_send_limit(context);
        co_await std::move(waiting);
    }
    // Read at the lock, so they hold every earlier write: a remote node's as last read with the
    // writes it acknowledged since (another command's too), the connected radio's picture.
    const changes::SettingsSource source =
        state.remote
            ? changes::remote_settings_source(context.session, *state.remote,
                                              changes::fixed_settings_source(state.current))
            : changes::session_settings_source(context.session);
    bool nothing = false;
    auto build = [&](const changes::RadioSettings& now) -> Result<ChangeSet> {
        state.current = now;
        state.ch_index = index_given;
        auto list = collect_setting_changes(context, options, state, held_extras);
        if (list && list->empty()) nothing = true;
        return list;
    };
    // For the connected radio the write ends with its picture holding what was written, so the
    // next command (a --get) sees the new values; that runs with the write, also when this
    // caller goes away.
    auto applying = changes::write_changes(state.remote, context.session, std::move(build), source);
    VANTREL_CO_TRY_ASSIGN(written, co_await std::move(applying));
    if (nothing) co_return Status{};
    if (state.remote && context.remote_written)
        if (auto known = context.session->remote.known(*state.remote))
            context.remote_written(*known);
    emit_did(context, "Wrote " + std::to_string(written) + " settings update" +
                          (written == 1 ? "" : "s") + changes::dest_suffix_text(state.remote));
    co_return Status{};
}

}  // namespace vantrel::cli
