/*
 * Renders a change set as command lines for the meshtastic command-line tool. Single fields and
 * whole sections become --set options gathered into one line, while owner, channel, message,
 * ringtone and position changes get lines of their own. A channel is compared with the radio's
 * current slot so that only differences are written. Values pass through one formatter, which also
 * hides secret keys when asked, and through shell quoting. Fields changed singly that --set can't
 * express end up as "#" comment lines after the commands.
 */
#include "changes/cli_lines.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "changes/admin_messages.h"
#include "json/json_integer.h"
#include "json/json_text.h"
#include "json/json_values.h"
#include "proto/json_write_records.h"
#include "util/float_text.h"
#include "util/shell_quote.h"

namespace vantrel::changes {

namespace {

// These are JSON member names, compared in this order. The position precision lies deeper, under
// "moduleSettings", and is handled apart.
constexpr std::array<std::string_view, 4> kChannelKeys = {"name", "psk", "uplinkEnabled",
                                                          "downlinkEnabled"};
// Fields whose text is a key in base64, as protobuf JSON writes bytes; on a command line it needs
// the "base64:" prefix.
constexpr std::array<std::string_view, 4> kKeyFields = {"psk", "admin_key", "public_key",
                                                        "private_key"};
// The key fields hidden in masked mode. The other two in kKeyFields are written out in either
// mode.
constexpr std::array<std::string_view, 2> kSecretFields = {"psk", "private_key"};
constexpr std::array<std::string_view, 2> kNotSettable = {"available_pins", "broadcast_targets"};

// Compares whole names exactly, so names checked against the snake_case lists must be converted
// first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view name) {
    for (auto item : list)
        if (item == name) return true;
    return false;
}

// Every word of a generated line goes through here, so no value can add words or break the
// line in two.
std::string word(std::string_view text) {
    return shell_quote_one_line(text);
}

using json::json_member;
using json::json_strictly_equal;

// Shortest round-trip digits, never an exponent: 1 for 1.0, 0.0000001 for 1e-7.
std::string plain_number(double v) {
    // Handled first, because a non-finite value has no digits to lay out.
    if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
    // A double's decimal exponent lies between about -324 and 308, well inside these bounds.
    return layout_digits(shortest_digits(v), FloatLayout{-400, 400, true, false});
}

// Gives nothing for an unknown field or a value of the wrong type, and the caller then writes no
// line.
std::optional<std::string> owner_option(const OwnerChange& change, const RadioSettings& settings) {
    const std::string field = camel_to_snake(change.field);
    const Json& v = change.value;
    const std::string current = settings.owner ? settings.owner->long_name : std::string();
    if (field == "long_name" && v.is_string()) return "--set-owner " + word(v.get<std::string>());
    if (field == "short_name" && v.is_string())
        return "--set-owner-short " + word(v.get<std::string>());
    // Both options carry a name, so a change of licence alone has to repeat the owner's current
    // long name, or an empty one when the settings have no owner.
    if (field == "is_licensed" && v.is_boolean())
        return (v.get<bool>() ? "--set-ham " : "--set-owner ") + word(current);
    // The option is spelled "unmessageable" and the field "unmessagable"; the two spellings must
    // stay different.
    if (field == "is_unmessagable" && v.is_boolean())
        return std::string("--set-is-unmessageable ") + (v.get<bool>() ? "true" : "false");
    return std::nullopt;
}

// A channel without a role text counts as DISABLED, so an absent role and an unused slot are
// treated alike.
std::string role_of(const Json& channel) {
    const Json* role = json_member(channel, "role");
    return role && role->is_string() ? role->get<std::string>() : "DISABLED";
}

Json settings_of(const Json& channel) {
    const Json* settings = json_member(channel, "settings");
    return settings ? *settings : Json::object();
}

// Compares the wanted slot with the current one and writes up to two lines. A slot going from
// DISABLED to in use gets a --ch-add line, then one --ch-set line for its other settings; a slot
// already in use gets only the second, and an unchanged one gets nothing.
void channel_lines(const ChannelChange& change, const RadioSettings& settings,
                   const std::string& head, std::vector<std::string>& lines, Secrets secrets) {
    const Json& next = change.channel;
    const std::int64_t index = channel_change_index(next);
    // Stays null when the settings have no channel with this index or it can't be rendered.
    Json old = nullptr;
    for (const auto& channel : settings.channels) {
        if (channel.index != index) continue;
        auto rendered = proto::channel_to_json(channel);
        if (rendered) old = std::move(*rendered);
        break;
    }
    const std::string old_role = role_of(old);
    const std::string new_role = role_of(next);
    const std::string index_text = std::to_string(index);
    // A disabled slot needs no settings, so the function ends here; one that was disabled before
    // gets no line at all.
    if (new_role == "DISABLED") {
        if (old_role != "DISABLED") lines.push_back(head + " --ch-del --ch-index " + index_text);
        return;
    }
    const Json old_settings = settings_of(old);
    const Json new_settings = settings_of(next);
    const bool adding = old_role == "DISABLED";
    if (adding) {
        const Json* name = json_member(new_settings, "name");
        lines.push_back(head + " --ch-add " +
                        word(name && name->is_string() ? name->get<std::string>() : ""));
    }
    std::vector<std::string> options;
    for (std::string_view key : kChannelKeys) {
        const Json* o = json_member(old_settings, key);
        const Json* n = json_member(new_settings, key);
        // Absent from both sides is no change, but absent from the new side alone is one. If the
        // old slot has uplinkEnabled and the new one lacks it, null is formatted and the option
        // reads "--ch-set uplink_enabled 0".
        if (!o && !n) continue;
        if (o && n && json_strictly_equal(*o, *n)) continue;
        // The --ch-add line has already given the name.
        if (key == "name" && adding) continue;
        const std::string k = camel_to_snake(key);
        options.push_back("--ch-set " + k + " " +
                          json_to_cli_value(k, n ? *n : Json(nullptr), secrets));
    }
    // Written when only one side has a precision or the two differ. An old 13 with none in the new
    // settings gives 0; none on either side gives no option.
    const auto a = channel_precision_value(old_settings);
    const auto b = channel_precision_value(new_settings);
    if ((a || b) && !(a && b && json_strictly_equal(*a, *b)))
        options.push_back("--ch-set module_settings.position_precision " +
                          (b ? word(json::json_to_text(*b)) : std::string("0")));
    // Without this, a new channel with nothing but a name would get a second line that sets
    // nothing.
    if (options.empty()) return;
    std::string line = head;
    for (const auto& option : options) line += " " + option;
    lines.push_back(line + " --ch-index " + index_text);
}

// One change can add several options, as a list does. An empty result means that --set can't
// express the field, and the reader is told so in a comment line.
template <class C>
void field_change(const C& change, std::vector<std::string>& set_words,
                  std::vector<std::string>& comments, Secrets secrets) {
    auto options = format_set_option(change.section, change.field, change.value, secrets);
    if (options.empty()) {
        // Section and field are quoted even in a comment, because a line break in either would end
        // the comment and turn the rest into a command.
        comments.push_back("# " + word(camel_to_snake(change.section)) + "." +
                           word(camel_to_snake(change.field)) +
                           ": can't be set with --set; use --configure with a YAML file");
        return;
    }
    for (auto& option : options) set_words.push_back(std::move(option));
}

// Each member of the section is formatted as if it were changed singly. Members without a --set
// form are passed over with no comment line, and a value that isn't an object adds nothing.
template <class C>
void section_change(const C& change, std::vector<std::string>& set_words, Secrets secrets) {
    if (!change.value.is_object()) return;
    for (const auto& [key, value] : change.value.items())
        for (auto& option : format_set_option(change.section, key, value, secrets))
            set_words.push_back(std::move(option));
}

}  // namespace

// Refuses just the exact placeholder that json_to_cli_value writes in masked mode, and lets every
// other text through.
Status refuse_hidden_key(std::string_view value) {
    if (value != kHiddenKey) return {};
    return fail(
        fmt::format("{} stands for a key that the preview doesn't show; give the key "
                    "itself (random, none, default, simpleN, base64:\u2026 or 0x\u2026).",
                    kHiddenKey));
}

// Puts "_" before each ASCII capital except a leading one and lowers it: "uplinkEnabled" becomes
// "uplink_enabled". Names already in snake_case come out unchanged, so either form may be passed.
// Capitals in a row are split one by one: "myURL" becomes "my_u_r_l".
std::string camel_to_snake(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            if (i > 0) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// None means that no precision is given, which callers must keep apart from a precision of 0.
std::optional<Json> channel_precision_value(const Json& settings) {
    const Json* module = json_member(settings, "moduleSettings");
    if (!module) return std::nullopt;
    const Json* precision = json_member(*module, "positionPrecision");
    if (!precision) return std::nullopt;
    return *precision;
}

// The order of the checks matters: null comes first, so a removed key shows as 0 even when masked,
// and the mask comes before the branches that would write the key's text. `snake_field` must
// already be in snake_case, or a secret field wouldn't be recognised.
std::string json_to_cli_value(std::string_view snake_field, const Json& value, Secrets secrets) {
    if (value.is_null()) return "0";
    if (secrets == Secrets::masked && one_of(kSecretFields, snake_field)) {
        // An empty key (none) says nothing secret; any other value stays in the admin messages.
        // The mask is a key in form but not in content: a strict base64 reader refuses it, so a
        // copied line can't set the key to the placeholder's text.
        if (value.is_string() && value.get_ref<const std::string&>().empty()) return "base64:";
        return word("base64:" + std::string(kHiddenKey));
    }
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return word(json::json_to_text(value));
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return word(one_of(kKeyFields, snake_field) ? "base64:" + text : text);
    }
    // Arrays and objects arrive here and become their JSON text as one quoted word.
    return word(json::json_to_text(value));
}

// An empty result means that the field has no --set form: it is in kNotSettable or its value is an
// object.
std::vector<std::string> format_set_option(std::string_view section, std::string_view field,
                                           const Json& value, Secrets secrets) {
    const std::string f = camel_to_snake(field);
    const std::string name = word(camel_to_snake(section) + "." + f);
    if (one_of(kNotSettable, f) || value.is_object()) return {};
    std::vector<std::string> options;
    if (value.is_array()) {
        // A list is set to 0 first and then gets one option per element, so two elements give
        // three options and an empty list gives the 0 alone. Elements are formatted under the
        // field's own name, so keys in a list get their prefix too.
        options.push_back("--set " + name + " 0");
        for (const auto& element : value)
            options.push_back("--set " + name + " " + json_to_cli_value(f, element, secrets));
        return options;
    }
    options.push_back("--set " + name + " " + json_to_cli_value(f, value, secrets));
    return options;
}

// The result is grouped, not in the order of the change set: the one --set line, then the other
// commands in their order, then the comments. Two config fields with a ringtone between them give
// two lines, both fields in the first.
std::vector<std::string> changes_to_cli_lines(const ChangeSet& changes,
                                              const RadioSettings& settings,
                                              std::optional<std::uint32_t> dest, Secrets secrets) {
    const std::string head = "meshtastic" + dest_option_suffix(dest);
    std::vector<std::string> set_words, lines, comments;
    for (const Change& change : changes) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, ConfigChange> || std::is_same_v<C, ModuleChange>) {
                    field_change(c, set_words, comments, secrets);
                } else if constexpr (std::is_same_v<C, ConfigSectionChange> ||
                                     std::is_same_v<C, ModuleSectionChange>) {
                    section_change(c, set_words, secrets);
                } else if constexpr (std::is_same_v<C, OwnerChange>) {
                    if (auto option = owner_option(c, settings))
                        lines.push_back(head + " " + *option);
                } else if constexpr (std::is_same_v<C, ChannelChange>) {
                    channel_lines(c, settings, head, lines, secrets);
                } else if constexpr (std::is_same_v<C, CannedMessagesChange>) {
                    lines.push_back(head + " --set-canned-message " + word(c.value));
                } else if constexpr (std::is_same_v<C, RingtoneChange>) {
                    lines.push_back(head + " --set-ringtone " + word(c.value));
                } else if constexpr (std::is_same_v<C, FixedPositionChange>) {
                    lines.push_back(head + " --setlat " + plain_number(c.lat) + " --setlon " +
                                    plain_number(c.lon) + " --setalt " + std::to_string(c.alt));
                } else {
                    // Every kind not named above lands here, so a new alternative of Change needs
                    // its own branch or it would be written as removing the position.
                    lines.push_back(head + " --remove-position");
                }
            },
            change);
    }
    std::vector<std::string> out;
    out.reserve(lines.size() + comments.size() + 1);
    // Without this check, a set with no --set options would start with a bare command that does
    // nothing asked for.
    if (!set_words.empty()) {
        std::string line = head;
        for (const auto& w : set_words) line += " " + w;
        out.push_back(std::move(line));
    }
    for (auto& line : lines) out.push_back(std::move(line));
    for (auto& line : comments) out.push_back(std::move(line));
    return out;
}

}  // namespace vantrel::changes
