/*
 * Turns the radio state copied into CliState into printed lines, and puts two kinds of question to
 * the connected radio itself. The settings, the node table and the links are built from what the
 * command already holds, so they show the picture as it was read. The export is a coroutine: it
 * first fetches the texts the picture lacks, then renders one document and either prints it or
 * replaces a file with it. The confirmation belongs after the settings writes, because it acts on
 * state.settings_given, and its failure only warns.
 */
#include "cli/info_families.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_to_changes.h"
#include "backup/backups.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "changes/admin_messages.h"
#include "cli/node_ref.h"
#include "cli/schema.h"
#include "cli/views.h"
#include "json/json_text.h"
#include "json/json_values.h"
#include "radio/admin_request.h"
#include "radio/session.h"
#include "runtime/with_deadline.h"
#include "util/secure.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"
#include "zozi/links.h"

namespace vantrel::cli {

namespace {

using namespace std::chrono_literals;

// How long the connected radio has to answer the owner question after settings changes.
constexpr runtime::Duration kConfirmWait = 10s;

// What a field at its default (left out of the JSON form) shows.
std::string default_text(const SettingField& field) {
    // The JSON form can't say which default was left out, so the text is rebuilt from the field's
    // kind. An enum shows the name of its first listed value. Kinds without a case here show an
    // empty text, or [] when the field is a list.
    switch (field.value_kind) {
        case FieldKind::Bool:
            return "False";
        case FieldKind::Integer:
        case FieldKind::Float:
            return "0";
        case FieldKind::Enum:
            return field.enum_values.empty() ? "" : field.enum_values.front().first;
        default:
            return field.is_list ? "[]" : "";
    }
}

std::string value_text(const Json& value) {
    std::string text = json::json_to_text(value);
    // Takes one quote off each end, so a JSON string prints as the bare word. Text that carries no
    // outer quotes, such as a number, passes through unchanged.
    if (!text.empty() && text.front() == '"') text.erase(0, 1);
    if (!text.empty() && text.back() == '"') text.pop_back();
    return text;
}

Status get_one(const CliContext& context, const CliState& state, const std::string& name) {
    const auto pieces = split_dots(name);
    Json section = config_section_json(state.current.config, pieces.front());
    // The radio config is asked first. An empty object means it had nothing to show under that
    // name, so the module config is tried with the same name.
    if (json::json_strictly_equal(section, Json::object()))
        section = backup::module_section_json(state.current.module_config, pieces.front());
    if (pieces.size() == 1) {
        emit_did(context, name + ": " + json::json_to_text(section));
        return {};
    }
    // The settings catalogue decides whether a dotted name exists. The JSON can't, since a key
    // missing there may just be a field at its default.
    const auto field = find_setting(name);
    if (!field) return fail(name + " isn't a setting");
    // Walks down from the second piece, as the first one already chose the section. A missing key
    // or a value that isn't an object sets the pointer to null, which ends the loop and makes the
    // default text show.
    const Json* at = &section;
    for (std::size_t i = 1; i < pieces.size() && at; ++i) {
        const auto it = at->is_object() ? at->find(json::snake_to_camel(pieces[i])) : at->end();
        at = at->is_object() && it != at->end() ? &*it : nullptr;
    }
    emit_did(context,
             name + ": " + (at && !at->is_null() ? value_text(*at) : default_text(*field)));
    return {};
}

// --- the node table ---

std::string pad(std::string cell, std::size_t width, bool right) {
    // Width is counted in characters, not bytes, so names with accents still line up. A cell at or
    // over its width comes back whole and pushes the rest of its row along; at width 6, a cell of
    // two characters gets four spaces.
    const std::size_t n = utf8::character_count(cell);
    if (n >= width) return cell;
    const std::string fill(width - n, ' ');
    return right ? fill + cell : cell + fill;
}

std::string table_row(const std::string& id, const std::string& user, const std::string& aka,
                      const std::string& snr, const std::string& hops, const std::string& battery) {
    return pad(id, 10, false) + " " + pad(user, 22, false) + " " + pad(aka, 6, false) + " " +
           pad(snr, 6, true) + " " + pad(hops, 5, true) + " " + pad(battery, 8, true);
}

std::string snr_cell(float snr) {
    // Exactly zero leaves the cell empty. Other values are rounded to one decimal, so -12.75 shows
    // as -12.8.
    if (snr == 0.0f) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(snr));
    return buf;
}

std::string battery_cell(const proto::NodeInfo& node) {
    // The metrics and the level inside them can each be absent, and either gap leaves the cell
    // empty. A level above 100 is not a percentage: 100 shows as 100%, 101 as Powered.
    if (!node.device_metrics || !node.device_metrics->battery_level) return {};
    const std::uint32_t level = *node.device_metrics->battery_level;
    return level > 100 ? std::string("Powered") : std::to_string(level) + "%";
}

std::optional<proto::Config::LoRaConfig> last_lora_section(std::span<const proto::Config> configs) {
    std::optional<proto::Config::LoRaConfig> lora;
    // A later section replaces an earlier one, so the last counts. With no LoRa section the result
    // stays empty.
    for (const proto::Config& config : configs)
        if (const auto* l = std::get_if<proto::Config::lora>(&config.payload_variant)) lora = *l;
    return lora;
}

}  // namespace

Status get_lines(const CliContext& context, const OptionMap& options, const CliState& state) {
    // The first name that fails ends the loop, and the lines already printed stay. An occurrence
    // without words is skipped, as front() needs one.
    for (const auto& occurrence : options.occurrences("get"))
        if (!occurrence.empty()) VANTREL_TRY(get_one(context, state, occurrence.front()));
    return {};
}

void node_table_lines(const CliContext& context, const CliState& state) {
    emit_did(context, table_row("ID", "User", "AKA", "SNR", "Hops", "Battery"));
    // Pointers spare a copy of every node. They stay good because nothing in this function changes
    // the map.
    std::vector<const proto::NodeInfo*> nodes;
    for (const auto& [num, node] : state.picture.nodes) nodes.push_back(&node);
    // The sort is stable, so nodes with the same last_heard keep the order the map gave them.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const auto* a, const auto* b) { return a->last_heard > b->last_heard; });
    for (const proto::NodeInfo* node : nodes) {
        // A node can be in the picture without a user record, and then its name cells stay empty.
        const bool named = node->user.has_value();
        emit_did(context,
                 table_row(
                     node_id_text(node->num), named ? terminal_text(node->user->long_name) : "",
                     named ? terminal_text(node->user->short_name) : "", snr_cell(node->snr),
                     node->hops_away ? std::to_string(*node->hops_away) : "", battery_cell(*node)));
    }
}

Status link_lines(const CliContext& context, const OptionMap& options, const CliState& state) {
    // With both options given there is still one line, and --qr-all wins.
    if (options.has("qr") || options.has("qr_all")) {
        const bool all = options.has("qr_all");
        emit_did(context,
                 std::string(all ? "All" : "Primary") + " channel URL: " +
                     backup::encode_channel_link(state.picture.channels,
                                                 last_lora_section(state.picture.config), all));
    }
    if (options.has("contact_qr")) {
        const std::uint32_t node =
            VANTREL_TRY_VALUE(parse_destination(options.value("contact_qr").value_or("")));
        const auto found = state.picture.nodes.find(node);
        // The link carries the user record, so a node known by number alone is refused just like
        // one that isn't in the picture.
        if (found == state.picture.nodes.end() || !found->second.user)
            return fail("Unknown node " + node_id_text(node));
        proto::SharedContact contact;
        contact.node_num = node;
        contact.user = found->second.user;
        contact.should_ignore = options.has("contact_ignore");
        contact.manually_verified = options.has("contact_verified");
        emit_did(context, "Contact URL: " + zozi::contact_link(contact));
    }
    return {};
}

runtime::Task<Status> export_family(const CliContext& context, const OptionMap& options,
                                    CliState& state) {
    if (state.remote)
        co_return fail(
            "Exporting another node's settings isn't supported (the CLI doesn't either)");
    const std::string path = options.value("export_config").value_or("-");
    // The canned messages and the ringtone come from this separate read. Parts it couldn't get
    // don't stop the export: left_out names them in a warning once the document is out.
    auto reading = radio::read_extras(context.session, std::nullopt);
    const radio::RadioExtras extras = co_await std::move(reading);
    const auto profile =
        backup::build_channel_set(state.picture, extras.canned_messages, extras.ringtone);
    VANTREL_CO_TRY_ASSIGN(yaml, backup::write_configure_yaml(profile));
    const auto left_out = backup::unread_extras_text(extras, "the export");
    // Tested before the dry run, because printing changes nothing: a dry run with - still shows
    // the document.
    if (path == "-") {
        emit_did(context, std::move(yaml));
        if (left_out) cli_warn(context, *left_out);
        co_return Status{};
    }
    if (context.dry_run) {
        emit_did(context, "Would write the settings to " + path);
        co_return Status{};
    }
    // The document holds channel keys: a private file, written beside the target and renamed
    // over it, so a failed write never leaves half a file or an old file opened for everyone.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(yaml.data()),
                                              yaml.size());
    const Status written =
        vault::replace_file(path, vault::with_extension(path, "tmp"), bytes, vault::Links::follow);
    // The text is wiped before the result is tried, so the keys leave this buffer after a failed
    // write too. It can't happen earlier, since bytes is a view of yaml.
    secure_zero(yaml.data(), yaml.size());
    VANTREL_CO_TRY(written);
    emit_did(context, "Exported configuration to " + path);
    if (left_out) cli_warn(context, *left_out);
    co_return Status{};
}

runtime::Task<Status> confirm_changes(const CliContext& context, const OptionMap&,
                                      CliState& state) {
    // Nothing needs confirming when no settings were given, when the run was dry, or when they
    // were meant for another node.
    if (context.dry_run || state.settings_given.empty() || state.remote) co_return Status{};
    auto asking =
        radio::admin_request(context.session, std::nullopt,
                             changes::admin_payload<proto::AdminMessage::get_owner_request>(true),
                             radio::AdminWait::reply);
    auto waiting = runtime::with_deadline(*context.session->clock, kConfirmWait, std::move(asking));
    const auto answered = co_await std::move(waiting);
    // No value means the deadline passed; a value that isn't ok means the request itself failed.
    // Both lead to the same warning, and the command still ends in success.
    if (!answered || !answered->ok())
        cli_warn(context,
                 "The radio didn't confirm it got the changes. Check with --get, or try "
                 "again.");
    co_return Status{};
}

}  // namespace vantrel::cli
