/*
 * Turns command words into an ordered run of option families over one radio session. The gates
 * look only at the options and the caller's rights, so a line they refuse has sent nothing to the
 * radio. After them one CliState is settled and passed by reference from family to family, which
 * lets an earlier family change what a later one reads. The send limiter is separate: its next
 * allowed time is shared between callers and guarded by an async lock.
 */
#include "cli/executor.h"

#include <algorithm>
#include <chrono>

#include "cli/families.h"
#include "cli/node_ref.h"
#include "radio/session.h"
#include "util/deadline.h"
#include "util/int_text.h"
#include "util/text.h"

namespace vantrel::cli {

const std::vector<std::string_view> kRefusedOptions = {"port", "host", "ble", "ble_scan"};

namespace {

// `name` is the key looked up in the options. `text` is set into the middle of "Vantrel doesn't
// support ... yet", so it carries the flag itself and, where there is one, the place in the
// interface to use instead.
struct NotYet {
    std::string_view name;
    std::string_view text;
};
const NotYet kNotYetOptions[] = {
    {"noproto", "--noproto (use Logs \u203a Serial monitor)"},
    {"seriallog", "--seriallog (use Logs \u203a Save)"},
    {"test", "--test"},
};

}  // namespace

// check_gates refuses these for every caller; it doesn't look at `context.terminal`.
const std::vector<std::string_view> kTerminalOnlyOptions = {
    "slog",      "power_riden",   "power_ppk2_meter", "power_ppk2_supply",
    "power_sim", "power_voltage", "power_stress",     "power_wait"};

// Each of these needs the settings right and is recorded in `settings_given`. pos_fields is left
// out because it needs the right only when it has values, which check_gates tests on its own.
const std::vector<std::string_view> kSettingsOptions = {"set",
                                                        "set_owner",
                                                        "set_owner_short",
                                                        "set_is_unmessageable",
                                                        "set_ham",
                                                        "setlat",
                                                        "setlon",
                                                        "setalt",
                                                        "remove_position",
                                                        "set_canned_message",
                                                        "set_ringtone",
                                                        "configure",
                                                        "ch_set_url",
                                                        "ch_add_url",
                                                        "ch_add",
                                                        "ch_del",
                                                        "ch_set",
                                                        "ch_enable",
                                                        "ch_disable",
                                                        "ch_vlongslow",
                                                        "ch_longslow",
                                                        "ch_longmod",
                                                        "ch_longfast",
                                                        "ch_longturbo",
                                                        "ch_medslow",
                                                        "ch_medfast",
                                                        "ch_shortslow",
                                                        "ch_shortfast",
                                                        "ch_shortturbo",
                                                        "set_favorite_node",
                                                        "remove_favorite_node",
                                                        "set_ignored_node",
                                                        "remove_ignored_node",
                                                        "add_contact"};

// remove_node and reset_nodedb run in the node database family next to the favourite and ignore
// options, yet they need this right, while those need the settings right.
const std::vector<std::string_view> kDangerOptions = {
    "reboot",      "shutdown",     "enter_dfu",     "reboot_ota",          "ota_update",
    "remove_node", "reset_nodedb", "factory_reset", "factory_reset_device"};

// no_effect_family warns about the names in this list, but it runs only when its row in
// cli_families has one of them too. Change both lists together.
const std::vector<std::string_view> kNoEffectOptions = {"debug",
                                                        "debuglib",
                                                        "no_time",
                                                        "begin_edit",
                                                        "commit_edit",
                                                        "wait_to_disconnect",
                                                        "channel_fetch_attempts"};

const std::string_view kHelpLine =
    "Vantrel takes the options of the Meshtastic command line; the README's \"Command lines\" "
    "section lists every option Vantrel supports and what it does here.";
const std::string_view kVersionLine = "Vantrel 0.1.0 (meshtastic CLI 2.7.11 compatible)";

std::string_view cli_level_text(CliLevel level) {
    return level == CliLevel::Warn ? "warn" : "did";
}

// Does nothing when the context has no sink, so a caller that wants no output can leave it unset.
void emit_did(const CliContext& context, std::string text) {
    if (context.sink) context.sink(CliLine{CliLevel::Did, std::move(text)});
}

void cli_warn(const CliContext& context, std::string text) {
    if (context.sink) context.sink(CliLine{CliLevel::Warn, std::move(text)});
}

runtime::TimePoint CliState::timeout_deadline(runtime::TimePoint now) const {
    return deadline_after_seconds(now, timeout_secs).value_or(runtime::TimePoint::max());
}

namespace {

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Steps 1 to 4: what is never done here, not done yet, done only from a terminal, and rights.
Status check_gates(const CliContext& context, const OptionMap& options,
                   std::vector<std::string>& settings_given) {
    // The table's order decides which option is named, not the command line's: with ble typed
    // before port, the message is about port.
    for (std::string_view name : kRefusedOptions)
        if (options.has(name))
            return fail(option_flag_text(name) +
                        " isn't used here: commands go to the radio Vantrel is connected to");
    for (const NotYet& entry : kNotYetOptions)
        if (options.has(entry.name))
            return fail("Vantrel doesn't support " + std::string(entry.text) + " yet");
    for (std::string_view name : kTerminalOnlyOptions)
        if (options.has(name))
            return fail(option_flag_text(name) +
                        " isn't built into Vantrel: it needs equipment plugged into this "
                        "computer, which isn't supported");
    // --pos-fields with values changes the position fields, so it needs the settings right.
    const bool pos_fields_sets = !options.values("pos_fields").empty();
    // The first option of each kind in command-line order is kept, so that the refusal can name
    // it. Both stay empty when the line needs no right.
    std::optional<std::string> first_setting;
    std::optional<std::string> first_danger;
    for (const std::string& name : options.order()) {
        // Collects every match, not just the first. pos_fields never gets in here, even when its
        // values make it need the settings right.
        if (contains(kSettingsOptions, name)) settings_given.push_back(name);
        if (!first_setting &&
            (contains(kSettingsOptions, name) || (pos_fields_sets && name == "pos_fields")))
            first_setting = name;
        if (!first_danger && contains(kDangerOptions, name)) first_danger = name;
    }
    // Tested before the danger right, so a caller with neither right who types reboot and then set
    // is told about set, although reboot came first.
    if (first_setting && !context.perms.settings)
        return fail("Not allowed to change settings (" + option_flag_text(*first_setting) +
                    "). Tick \"May change settings\" in this script's options.");
    if (first_danger && !context.perms.danger)
        return fail("Not allowed to restart, reset or remove (" + option_flag_text(*first_danger) +
                    "). Tick \"May restart or reset\" in this script's options.");
    return {};
}

// An optional "+" and digits only, at most 4294967295.
std::optional<std::uint32_t> read_ch_index(const std::string& text) {
    // Both cases are settled before parse_u32 sees the text. The result is limited only by the
    // 32-bit range.
    if (text.empty() || text.front() == '-') return std::nullopt;
    auto n = parse_u32(text);
    return n ? std::optional<std::uint32_t>(*n) : std::nullopt;
}

}  // namespace

runtime::Task<Result<CliState>> settle_cli_state(const CliContext& context,
                                                 const OptionMap& options,
                                                 std::vector<std::string> settings_given) {
    CliState state;
    state.settings_given = std::move(settings_given);
    // Comes first because effective_destination below needs the own number to tell a remote node
    // from the connected radio.
    auto asking = radio::require_own_node_num(context.session);
    VANTREL_CO_TRY_ASSIGN(own, co_await std::move(asking));
    state.own_num = own;
    // Without --dest, `dest` keeps its broadcast default and `remote` stays empty. `dest` holds
    // the node as given, while `remote` is set only when the request must go to another node, so
    // the two can differ.
    if (const auto dest = options.value("dest")) {
        VANTREL_CO_TRY_ASSIGN(node, parse_destination(*dest));
        state.dest = node;
        // A broadcast --dest addresses the connected radio's own settings, like none.
        if (node != kBroadcastNode)
            state.remote = changes::effective_destination(node, state.own_num);
    }
    if (options.has("ch_index")) {
        const auto text = options.value("ch_index");
        const auto index = text ? read_ch_index(*text) : std::nullopt;
        // read_ch_index gives the same empty result for every failure, so the text is parsed again
        // to learn the kind: 4294967296 is too large and gets the "no channel" message, while abc
        // gets the one about a number. A number that fits, such as 9, is not compared with 0 to 7
        // here.
        if (!index && text && parse_u32(*text).kind() == ErrorKind::too_large)  // digits, too many
            co_return fail("There is no channel " + one_line(*text, 24) +
                           "; channels are numbered 0 to 7");
        if (!index) co_return fail("--ch-index must be a number");
        state.ch_index = index;
    }
    // Text that doesn't parse leaves the default of 60 seconds in place and reports nothing. A 0
    // does parse and is taken as given.
    if (const auto text = options.value("timeout"))
        if (auto secs = parse_u64(*text)) state.timeout_secs = *secs;
    // The copy the configuration step starts from; the settings are the connected radio's until
    // a family reads a remote node's.
    // Once a settings write in progress (from anywhere) is in the picture.
    auto copying = changes::settled_radio_info(context.session);
    state.picture = co_await std::move(copying);
    // Holds its own sections and channels, so that refresh_picture can replace `picture` later
    // without touching what the configuration step works on.
    state.current = changes::RadioSettings{state.picture.config, state.picture.module_config,
                                           state.picture.channels, std::nullopt};
    // Owner and position are not part of the sections; they come from the radio's own entry in its
    // node list. Without that entry both keep their defaults.
    if (const auto own_entry = radio::own_node_info(state.picture)) {
        state.current.owner = own_entry->user;
        state.current.position = own_entry->position;
    }
    co_return state;
}

runtime::Task<Status> execute_cli_options(const CliContext& context, const OptionMap& options) {
    std::vector<std::string> settings_given;
    VANTREL_CO_TRY(check_gates(context, options, settings_given));
    // Help and version come after the gates, so a line with help and a refused option still fails.
    // They come before the state is settled, so they don't wait for the own node number. Either
    // one ends the command with the line's other options not run, and help wins when both are
    // given.
    if (options.has("help")) {
        emit_did(context, std::string(kHelpLine));
        co_return Status{};
    }
    if (options.has("version")) {
        emit_did(context, std::string(kVersionLine));
        co_return Status{};
    }
    auto settling = settle_cli_state(context, options, std::move(settings_given));
    VANTREL_CO_TRY_ASSIGN(state, co_await std::move(settling));
    // The table's order rules here, not the command line's. A family runs at most once, however
    // many of its options were given, and has to look up for itself which ones they were.
    for (const CliFamily& family : cli_families()) {
        const bool given = std::any_of(family.options.begin(), family.options.end(),
                                       [&](std::string_view o) { return options.has(o); });
        if (!given && !family.always) continue;
        // A family without a run function has all its options treated as pending, so the first one
        // given ends the command before `run` is called. For that reason such a family must not be
        // marked `always`. The check is made when the family's turn comes, after earlier families
        // have already acted.
        for (std::string_view o : family.run ? family.pending : family.options)
            if (options.has(o)) co_return not_yet_error(o);
        auto running = family.run(context, options, state);
        VANTREL_CO_TRY(co_await std::move(running));
    }
    co_return Status{};
}

// The context is taken by reference and used across suspensions, so the caller must keep it alive
// until the task has finished. The words are taken by value and live in the coroutine itself.
runtime::Task<Status> run_cli_words(const CliContext& context, std::vector<std::string> words) {
    // Only one leading word is dropped: in "vantrel meshtastic --info" the second word stays and
    // goes to the parser.
    if (!words.empty() && (words.front() == "vantrel" || words.front() == "meshtastic"))
        words.erase(words.begin());
    if (words.empty()) co_return Status{};
    VANTREL_CO_TRY_ASSIGN(options, parse_cli_args(words));
    auto running = execute_cli_options(context, options);
    co_return co_await std::move(running);
}

// The lock is held through the sleep, so steps that arrive together go one by one. With an
// interval of 30 and next_allowed at 110, two steps arriving at 100 leave at 110 and 140: the
// first sets next_allowed to 140 before the second gets the lock.
runtime::Task<void> wait_send_limit(const CliContext& context) {
    // A share of its own keeps the limiter, and with it the lock and the clock, alive for the
    // whole wait.
    const std::shared_ptr<SendLimit> limit = context.send_limit;
    if (!limit) co_return;
    auto locking = limit->lock.lock();
    auto guard = co_await std::move(locking);
    const runtime::TimePoint t = limit->clock->now();
    if (t < limit->next_allowed) {
        // Whole seconds rounded up: the wait is never shown shorter than it is.
        const auto secs = std::chrono::ceil<std::chrono::seconds>(limit->next_allowed - t).count();
        cli_warn(context, "Send limit: waiting " + std::to_string(secs) + "s before transmitting");
        auto sleeping = runtime::sleep_until(*limit->clock, limit->next_allowed);
        co_await std::move(sleeping);
    }
    // An interval of any size: the next step waits until the clock's end at most.
    limit->next_allowed = deadline_after_seconds(limit->clock->now(), limit->interval_secs)
                              .value_or(runtime::TimePoint::max());
}

}  // namespace vantrel::cli
