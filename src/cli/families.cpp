/*
 * Holds the table that groups the options into families and fixes the order in which they take
 * effect, together with the steps for the node database, contacts, information, support and
 * ignored options. The executor walks the table from top to bottom and gives each step the same
 * CliState. The steps here that change a node's data send their message through send_admin and
 * report a line only after it succeeded, or report what they would do in a dry run. The
 * information steps mostly read the picture and settings already in the state, which is why a
 * refresh row stands before them.
 */
#include "cli/families.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "backup/device_profile.h"
#include "changes/admin_messages.h"
#include "changes/apply.h"
#include "cli/action_families.h"
#include "cli/info_families.h"
#include "cli/mesh_families.h"
#include "cli/node_ref.h"
#include "cli/settings_step.h"
#include "json/json_text.h"
#include "proto/json_write_records.h"
#include "radio/admin_request.h"
#include "radio/radio_info.h"
#include "util/text.h"
#include "zozi/links.h"

namespace vantrel::cli {

Error not_yet_error(std::string_view option) {
    return fail("Vantrel's command line can't run " + option_flag_text(option) + " yet");
}

// The message goes to `state.remote`, or to the connected radio when that is empty. Whatever
// admin_request yields on success is dropped and only a failure is passed on, so this suits
// messages whose answer nobody reads.
runtime::Task<Status> send_admin(const CliContext& context, const CliState& state,
                                 proto::AdminMessage message) {
    auto sending = radio::admin_request(context.session, state.remote, std::move(message),
                                        radio::AdminWait::nothing);
    VANTREL_CO_TRY(co_await std::move(sending));
    co_return Status{};
}

namespace {

// --- node database and contacts ---

struct NodeDbAction {
    std::string_view option;
    // Builds the message for one node. A row with `takes_node` false is called with 0.
    proto::AdminMessage (*payload)(std::uint32_t node);
    // Serves both the finished line and the dry run's "Would do: " line, with the node's id added
    // when the row takes one.
    std::string_view report;
    bool takes_node;
};
// The row order is the sending order. When set_favorite_node and remove_favorite_node are both
// given for one node, the removal is sent last.
const NodeDbAction kNodeDbActions[] = {
    {"remove_node", &changes::remove_node_payload, "Removed", true},
    {"set_favorite_node", &changes::set_favorite_node_payload, "Favourited", true},
    {"remove_favorite_node", &changes::remove_favorite_node_payload, "Unfavourited", true},
    {"set_ignored_node", &changes::set_ignored_node_payload, "Ignoring", true},
    {"remove_ignored_node", &changes::remove_ignored_node_payload, "Stopped ignoring", true},
    {"reset_nodedb", &changes::reset_nodedb_payload, "Cleared the node list", false},
};

runtime::Task<Status> node_db_family(const CliContext& context, const OptionMap& options,
                                     CliState& state) {
    // Table order, whatever the order on the command line.
    for (const NodeDbAction& row : kNodeDbActions) {
        if (!options.has(row.option)) continue;
        std::uint32_t node = 0;
        std::string report(row.report);
        if (row.takes_node) {
            VANTREL_CO_TRY_ASSIGN(n, parse_destination(options.value(row.option).value_or("")));
            node = n;
            report += " " + node_id_text(node);
        }
        // Stands after the destination is parsed, so a dry run also fails on a node that can't be
        // read. It goes on to the next row, so each action given gets its line.
        if (context.dry_run) {
            emit_did(context, "Would do: " + report);
            continue;
        }
        auto sending = send_admin(context, state, row.payload(node));
        auto sent = co_await std::move(sending);
        // A failure ends the family here, with the rows above already sent and reported.
        VANTREL_CO_TRY(sent);
        emit_did(context, report);
    }
    co_return Status{};
}

runtime::Task<Status> add_contact_family(const CliContext& context, const OptionMap& options,
                                         CliState& state) {
    VANTREL_CO_TRY_ASSIGN(contact,
                          zozi::decode_contact_link(options.value("add_contact").value_or("")));
    // Taken now because the contact is moved into the message below, and the id is still needed
    // for the report after that.
    const std::string id = node_id_text(contact.node_num);
    if (context.dry_run) {
        emit_did(context, "Would add contact " + id);
        co_return Status{};
    }
    auto sending =
        send_admin(context, state,
                   changes::admin_payload<proto::AdminMessage::add_contact>(std::move(contact)));
    auto sent = co_await std::move(sending);
    VANTREL_CO_TRY(sent);
    emit_did(context, "Added contact " + id);
    co_return Status{};
}

// --- information ---

std::string channel_role_text(std::int32_t role) {
    // Role 0 would read "?" as well, but info_lines skips those channels before it asks.
    switch (role) {
        case 1:
            return "PRIMARY";
        case 2:
            return "SECONDARY";
        default:
            return "?";
    }
}

Status device_metadata_lines(const CliContext& context, const CliState& state) {
    // This is the connected radio's metadata even when --dest names another node. Without metadata
    // the firmware line shows "?", while the JSON writer is given the empty optional and settles
    // that case itself.
    const auto& metadata = state.picture.metadata;
    emit_did(context, "firmware_version: " + (metadata ? metadata->firmware_version : "?"));
    emit_did(context, VANTREL_TRY_VALUE(proto::device_metadata_to_pretty_json(metadata)));
    return {};
}

// The connected radio's owner, info and metadata; then the settings the configuration step
// holds: sections, module sections, channels and the primary channel's link.
Status info_lines(const CliContext& context, const CliState& state) {
    const auto own = radio::own_node_info(state.picture);
    // Both the node entry and its user can be missing; either way the line reads "Owner: ? (?)".
    const bool named = own && own->user;
    emit_did(context, "Owner: " + (named ? terminal_text(own->user->long_name) : "?") + " (" +
                          (named ? terminal_text(own->user->short_name) : "?") + ")");
    // A conversion that fails, here or further down, returns at once; the lines already emitted
    // stay in the output.
    const auto my_info = VANTREL_TRY_VALUE(proto::my_node_info_to_json_text(state.picture.my_info));
    emit_did(context, "My info: " + my_info);
    std::string metadata;
    VANTREL_TRY(proto::device_metadata_to_json_text(state.picture.metadata, metadata));
    emit_did(context, "Metadata: " + metadata);
    std::string configs;
    VANTREL_TRY(proto::configs_to_json_text(state.current.config, configs));
    emit_did(context, "Preferences: " + configs);
    std::string modules;
    VANTREL_TRY(proto::module_configs_to_json_text(state.current.module_config, modules));
    emit_did(context, "Module preferences: " + modules);
    emit_did(context, "Channels:");
    for (const proto::Channel& channel : state.current.channels) {
        if (channel.role == 0) continue;  // DISABLED
        std::string settings;
        // A channel in use can lack settings. It is still listed, with null in their place, so its
        // index and role are not lost.
        if (channel.settings) {
            json::JsonWriter w(settings);
            proto::channel_settings_to_json_text(*channel.settings, w);
        } else {
            settings = "null";
        }
        emit_did(context, "  Index " + std::to_string(channel.index) + ": " +
                              channel_role_text(channel.role) + " " + settings);
    }
    std::optional<proto::Config::LoRaConfig> lora;
    // The loop doesn't stop at a match, so the last LoRa section would count if there were
    // several. With none, `lora` stays empty and the link is encoded without it.
    for (const proto::Config& config : state.current.config)
        if (const auto* l = std::get_if<proto::Config::lora>(&config.payload_variant)) lora = *l;
    emit_did(context, "Primary channel URL: " +
                          backup::encode_channel_link(state.current.channels, lora, false));
    return {};
}

runtime::Task<Status> information_family(const CliContext& context, const OptionMap& options,
                                         CliState& state) {
    if (options.has("device_metadata")) VANTREL_CO_TRY(device_metadata_lines(context, state));
    const bool canned = options.has("get_canned_message");
    const bool ringtone = options.has("get_ringtone");
    if (canned || ringtone) {
        // One read for both, the canned line first whatever the order given.
        auto reading = radio::read_extras(context.session, state.remote);
        // This read is given `state.remote`, so these two texts follow --dest, unlike the metadata
        // and info lines. A text that is missing prints its label with nothing after the colon.
        const radio::RadioExtras extras = co_await std::move(reading);
        if (canned)
            emit_did(context, "canned_plugin_message:" + extras.canned_messages.value_or(""));
        if (ringtone) emit_did(context, "ringtone:" + extras.ringtone.value_or(""));
    }
    if (options.has("info")) VANTREL_CO_TRY(info_lines(context, state));
    // get_lines and link_lines are handed the options and called without a check here, unlike the
    // other steps of this family.
    VANTREL_CO_TRY(get_lines(context, options, state));
    if (options.has("nodes")) node_table_lines(context, state);
    VANTREL_CO_TRY(link_lines(context, options, state));
    co_return Status{};
}

// Once settings changes were collected, the families that show the radio read a fresh copy of
// its picture (the settings they compare with stay the ones the command started from).
runtime::Task<Status> refresh_picture(const CliContext& context, const OptionMap&,
                                      CliState& state) {
    // The table runs this step on every command that gets this far, so this flag alone decides
    // whether the radio's picture is copied again. Only `picture` is replaced; `current` stays as
    // it is.
    if (!state.settings_changed) co_return Status{};
    auto copying = radio::session_radio_info(context.session);
    state.picture = co_await std::move(copying);
    co_return Status{};
}

// --- --support ---

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

runtime::Task<Status> support_family(const CliContext& context, const OptionMap&, CliState& state) {
    emit_did(context, "Vantrel 0.1.0 on linux " + std::string(kBuildArch));
    // Without metadata the firmware line is left out, where --device-metadata would print "?".
    if (state.picture.metadata)
        emit_did(context, "Firmware " + state.picture.metadata->firmware_version);
    co_return Status{};
}

// --- options accepted and ignored ---

runtime::Task<Status> no_effect_family(const CliContext& context, const OptionMap& options,
                                       CliState&) {
    // The outer loop follows the command line, so the warnings come in the order typed. Names that
    // belong to other families match nothing and are passed over.
    for (const std::string& name : options.order())
        for (std::string_view ignored : kNoEffectOptions)
            if (name == ignored)
                cli_warn(context, option_flag_text(name) +
                                      " has no effect in Vantrel (changes are always applied "
                                      "together)");
    co_return Status{};
}

}  // namespace

// The row order is part of the behaviour. Settings come first, the picture refresh stands between
// the steps that send and those that print, and the restarts follow the confirmation. A new option
// has to be named in a row here, or no family is started for it. The rows marked true at the end
// run even when none of their options was given; the refresh and confirmation rows have no options
// and depend on that mark.
const std::vector<CliFamily>& cli_families() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. The third field lists pending options and is empty in every row, so no option
    // is refused that way at present.
    static const std::vector<CliFamily> families = {
        {"settings", settings_step_options(), {}, &settings_step, true},
        {"node database",
         {"remove_node", "set_favorite_node", "remove_favorite_node", "set_ignored_node",
          "remove_ignored_node", "reset_nodedb"},
         {},
         &node_db_family},
        {"add contact", {"add_contact"}, {}, &add_contact_family},
        {"send text", {"sendtext"}, {}, &sendtext_family},
        {"node requests",
         {"traceroute", "request_telemetry", "request_position"},
         {},
         &node_requests_family},
        {"picture refresh", {}, {}, &refresh_picture, true},
        {"information",
         {"device_metadata", "get_canned_message", "get_ringtone", "info", "get", "nodes", "qr",
          "qr_all", "contact_qr"},
         {},
         &information_family},
        {"export", {"export_config"}, {}, &export_family},
        {"support", {"support"}, {}, &support_family},
        {"confirmation", {}, {}, &confirm_changes, true},
        {"restarts",
         {"reboot_ota", "ota_update", "factory_reset", "factory_reset_device", "enter_dfu",
          "shutdown", "reboot"},
         {},
         &restarts_family},
        {"no effect",
         {"debug", "debuglib", "no_time", "begin_edit", "commit_edit", "wait_to_disconnect",
          "channel_fetch_attempts"},
         {},
         &no_effect_family},
        {"gpio", {"gpio_wrb", "gpio_rd", "gpio_watch"}, {}, &gpio_family},
        {"tunnel", {"tunnel"}, {}, &tunnel_family},
        {"listen", {"listen", "reply"}, {}, &listen_family},
    };
    return families;
}

}  // namespace vantrel::cli
