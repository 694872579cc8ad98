/*
 * Holds the table of command-line options and turns a list of words into an OptionMap by it.
 * parse_cli_args looks each option word up with match_option, lets the row's kind decide how many
 * words belong to it, and records them under the row's name, the key by which the map is asked
 * later. looks_like_option draws the line between options and values, with is_decimal_float behind
 * it so that -5 can be a value. absolute_path_words goes through the words by the same matching
 * rules, but changes only file paths and leaves errors to the parser.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/float_text.h"
#include "util/text.h"

namespace vantrel::cli {

namespace {

using K = ArgKind;

// Slots without a spelling stay empty, and match_option has to skip them. The last argument is
// what an Optional option records when no value follows it; left out, such an option is recorded
// without a value.
constexpr CliOption opt(std::string_view s1, std::string_view name, ArgKind kind,
                        bool repeatable = false, std::optional<std::string_view> bare = {}) {
    return CliOption{{s1, {}, {}}, name, kind, repeatable, bare};
}
constexpr CliOption opt2(std::string_view s1, std::string_view s2, std::string_view name,
                         ArgKind kind, bool repeatable = false,
                         std::optional<std::string_view> bare = {}) {
    return CliOption{{s1, s2, {}}, name, kind, repeatable, bare};
}

}  // namespace

// The name is the key for lookups and needn't resemble the spelling: --subnet is kept as
// tunnel_net. The rows have to add up to kCliOptionCount, since one too many doesn't compile and
// one too few leaves a blank row at the end. A new long spelling can also make a shortened form
// ambiguous that fitted one row before.
const std::array<CliOption, kCliOptionCount> kCliOptions = {{
    opt2("-h", "--help", "help", K::Flag),
    opt("--version", "version", K::Flag),
    opt("--support", "support", K::Flag),
    {{"--port", "--serial", "-s"}, "port", K::Optional, false, {}},
    {{"--host", "--tcp", "-t"}, "host", K::Optional, false, "localhost"},
    opt2("--ble", "-b", "ble", K::Optional, false, "any"),
    opt("--ble-scan", "ble_scan", K::Flag),
    opt("--dest", "dest", K::One),
    opt("--ch-index", "ch_index", K::One),
    opt2("--configure", "--import-config", "configure", K::One, true),
    opt("--export-config", "export_config", K::Optional, false, "-"),
    opt("--export-format", "export_format", K::One),
    opt("--get", "get", K::One, true),
    opt("--set", "set", K::Two, true),
    opt("--begin-edit", "begin_edit", K::Flag),
    opt("--commit-edit", "commit_edit", K::Flag),
    opt("--get-canned-message", "get_canned_message", K::Flag),
    opt("--set-canned-message", "set_canned_message", K::One),
    opt("--get-ringtone", "get_ringtone", K::Flag),
    opt("--set-ringtone", "set_ringtone", K::One),
    opt("--ch-vlongslow", "ch_vlongslow", K::Flag),
    opt("--ch-longslow", "ch_longslow", K::Flag),
    opt2("--ch-longmod", "--ch-longmoderate", "ch_longmod", K::Flag),
    opt("--ch-longfast", "ch_longfast", K::Flag),
    opt("--ch-longturbo", "ch_longturbo", K::Flag),
    opt("--ch-medslow", "ch_medslow", K::Flag),
    opt("--ch-medfast", "ch_medfast", K::Flag),
    opt("--ch-shortslow", "ch_shortslow", K::Flag),
    opt("--ch-shortfast", "ch_shortfast", K::Flag),
    opt("--ch-shortturbo", "ch_shortturbo", K::Flag),
    opt("--set-owner", "set_owner", K::One),
    opt("--set-owner-short", "set_owner_short", K::One),
    opt("--set-ham", "set_ham", K::One),
    opt2("--set-is-unmessageable", "--set-is-unmessagable", "set_is_unmessageable", K::One),
    opt2("--ch-set-url", "--seturl", "ch_set_url", K::One),
    opt("--ch-add-url", "ch_add_url", K::One),
    opt("--setalt", "setalt", K::One),
    opt("--setlat", "setlat", K::One),
    opt("--setlon", "setlon", K::One),
    opt("--remove-position", "remove_position", K::Flag),
    opt("--pos-fields", "pos_fields", K::Any),
    opt("--ch-add", "ch_add", K::One),
    opt("--ch-del", "ch_del", K::Flag),
    opt("--ch-set", "ch_set", K::Two, true),
    opt("--channel-fetch-attempts", "channel_fetch_attempts", K::One),
    opt("--qr", "qr", K::Flag),
    opt("--qr-all", "qr_all", K::Flag),
    opt("--contact-qr", "contact_qr", K::One),
    opt("--contact-verified", "contact_verified", K::Flag),
    opt("--contact-ignore", "contact_ignore", K::Flag),
    opt("--ch-enable", "ch_enable", K::Flag),
    opt("--ch-disable", "ch_disable", K::Flag),
    opt("--info", "info", K::Flag),
    opt("--nodes", "nodes", K::Flag),
    opt("--show-fields", "show_fields", K::One),
    opt("--sendtext", "sendtext", K::One),
    opt("--private", "private", K::Flag),
    opt("--traceroute", "traceroute", K::One),
    opt("--request-telemetry", "request_telemetry", K::Optional, false, "device"),
    opt("--request-position", "request_position", K::Flag),
    opt("--reply", "reply", K::Flag),
    opt("--reboot", "reboot", K::Flag),
    opt("--reboot-ota", "reboot_ota", K::Flag),
    opt("--ota-update", "ota_update", K::One),
    opt("--enter-dfu", "enter_dfu", K::Flag),
    opt("--shutdown", "shutdown", K::Flag),
    opt("--device-metadata", "device_metadata", K::Flag),
    opt2("--factory-reset", "--factory-reset-config", "factory_reset", K::Flag),
    opt("--factory-reset-device", "factory_reset_device", K::Flag),
    opt("--remove-node", "remove_node", K::One),
    opt("--set-favorite-node", "set_favorite_node", K::One),
    opt("--remove-favorite-node", "remove_favorite_node", K::One),
    opt("--set-ignored-node", "set_ignored_node", K::One),
    opt("--remove-ignored-node", "remove_ignored_node", K::One),
    opt("--reset-nodedb", "reset_nodedb", K::Flag),
    opt("--add-contact", "add_contact", K::One),
    opt("--set-time", "set_time", K::Optional, false, "0"),
    opt("--seriallog", "seriallog", K::Optional, false, "stdout"),
    opt("--ack", "ack", K::Flag),
    opt("--timeout", "timeout", K::One),
    opt("--no-nodes", "no_nodes", K::Flag),
    opt("--debug", "debug", K::Flag),
    opt("--debuglib", "debuglib", K::Flag),
    opt("--test", "test", K::Flag),
    opt("--wait-to-disconnect", "wait_to_disconnect", K::Optional, false, "5"),
    opt("--noproto", "noproto", K::Flag),
    opt("--listen", "listen", K::Flag),
    opt("--no-time", "no_time", K::Flag),
    opt("--power-riden", "power_riden", K::One),
    opt("--power-ppk2-meter", "power_ppk2_meter", K::Flag),
    opt("--power-ppk2-supply", "power_ppk2_supply", K::Flag),
    opt("--power-sim", "power_sim", K::Flag),
    opt("--power-voltage", "power_voltage", K::One),
    opt("--power-stress", "power_stress", K::Flag),
    opt("--power-wait", "power_wait", K::Flag),
    opt("--slog", "slog", K::Optional, false, "default"),
    opt("--gpio-wrb", "gpio_wrb", K::Two, true),
    opt("--gpio-rd", "gpio_rd", K::One),
    opt("--gpio-watch", "gpio_watch", K::One),
    opt("--tunnel", "tunnel", K::Flag),
    opt("--subnet", "tunnel_net", K::One),
}};

std::string_view CliOption::display() const {
    // Takes the first long spelling wherever it stands in the row, so messages say --help although
    // that row begins with -h.
    for (std::string_view s : spellings)
        if (s.starts_with("--")) return s;
    return spellings[0];
}

std::string option_flag_text(std::string_view name) {
    std::string out = "--";
    // Built from the name alone, without the table: set_owner gives --set-owner, and a name
    // without a row works too.
    for (char c : name) out.push_back(c == '_' ? '-' : c);
    return out;
}

bool OptionMap::has(std::string_view name) const {
    // Also true for an option recorded without a value, which value() can't tell from one that
    // wasn't given.
    return occurrences_.find(name) != occurrences_.end();
}

std::optional<std::string> OptionMap::value(std::string_view name) const {
    auto it = occurrences_.find(name);
    // The last occurrence counts, and of that its first word. An option that wasn't given and one
    // without words, such as a flag or a lone --port, both give nullopt. An empty text is still a
    // value: --sendtext= gives an empty string.
    if (it == occurrences_.end() || it->second.empty() || it->second.back().empty())
        return std::nullopt;
    return it->second.back().front();
}

std::vector<OptionMap::Values> OptionMap::occurrences(std::string_view name) const {
    auto it = occurrences_.find(name);
    // Returns a copy with one inner list for each time a repeatable option was given: --set a 1
    // --set b 2 gives two lists of two words.
    return it == occurrences_.end() ? std::vector<Values>{} : it->second;
}

OptionMap::Values OptionMap::values(std::string_view name) const {
    auto it = occurrences_.find(name);
    if (it == occurrences_.end() || it->second.empty()) return {};
    // The whole word list of the last occurrence. An empty result can mean that the option wasn't
    // given or that it came without words.
    return it->second.back();
}

void OptionMap::record(const CliOption& option, Values values) {
    auto& kept = occurrences_[std::string(option.name)];
    // An option that isn't repeatable forgets its earlier values, so --dest 1 --dest 2 keeps 2.
    // The order list below still grows each time and can hold the same name twice.
    if (!option.repeatable) kept.clear();
    kept.push_back(std::move(values));
    order_.emplace_back(option.name);
}

bool is_decimal_float(std::string_view t) noexcept {
    // One sign may lead, before digits as well as before the words for infinity and nan. A sign
    // with nothing after it fails further down for want of digits.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity") || ascii_iequals(t, "nan"))
        return true;
    std::size_t i = 0;
    // Moves the shared index over a run of digits and returns its length, which is 0 when no digit
    // stands there.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa = digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        // Digits on both sides of the point are counted together, so 5. and .5 pass while a lone
        // point doesn't.
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    // An exponent needs a digit of its own: 1e5 and 1e-5 pass, 1e and 1e+ don't.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Leftover characters refuse the text. For 1.5e-3 the index ends at 6, the length of the text;
    // for 1.5x it stops at 3 of 4.
    return i == t.size();
}

std::optional<double> parse_decimal_float(std::string_view text) {
    if (!is_decimal_float(text)) return std::nullopt;
    // The test above refuses empty text, so there is a first character to read. The sign comes off
    // because from_chars takes no leading plus, and it is put back on the result at the end.
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    // The first three letters are enough here, because the test above lets only inf and infinity
    // through with that beginning.
    if (ascii_istarts_with(text, "inf"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    // A sign before nan has no effect on the result.
    if (ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars gives the same code for a number too large and one too small, and leaves value
    // untouched in both cases. The text itself has to tell them apart: 1e999 becomes infinity,
    // 1e-999 becomes 0.
    if (ec == std::errc::result_out_of_range)
        value = decimal_below_one(text) ? 0.0 : std::numeric_limits<double>::infinity();
    else if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return negative ? -value : value;
}

bool looks_like_option(std::string_view word) noexcept {
    // A lone dash is a value, and so is a negative number: -12.5 is a value, -t an option. A text
    // that begins with a dash therefore has to be attached with =, as in --sendtext=-hello.
    return word.size() >= 2 && word.front() == '-' && !is_decimal_float(word);
}

namespace {

Error fail_expected(const CliOption& row, std::size_t n) {
    return fail(std::string(row.display()) + ": expected " + std::to_string(n) + " argument" +
                (n == 1 ? "" : "s"));
}

// The row whose spelling is the name part, else the one row a "--" prefix fits.
Result<const CliOption*> match_option(std::string_view name) {
    // Exact spellings are looked for in the whole table before any prefix. Otherwise --qr would be
    // ambiguous, as --qr-all begins with it too. The pointer returned leads into the static table,
    // so it stays good after the call.
    for (const CliOption& row : kCliOptions)
        for (std::string_view s : row.spellings)
            if (!s.empty() && s == name) return &row;
    // Only long names can be shortened. A word with one dash has to match in full, so -hx is not
    // read as -h.
    if (name.starts_with("--")) {
        std::vector<const CliOption*> rows;
        std::string fits;
        for (const CliOption& row : kCliOptions) {
            // Marks the row once however many of its spellings fit. --ch-longm fits both spellings
            // of ch_longmod and is accepted, while --set-own fits two rows and is ambiguous.
            bool fit = false;
            for (std::string_view s : row.spellings) {
                if (!s.starts_with("--") || !s.starts_with(name)) continue;
                if (!fits.empty()) fits += ", ";
                fits += s;
                fit = true;
            }
            if (fit) rows.push_back(&row);
        }
        if (rows.size() == 1) return rows.front();
        if (rows.size() > 1)
            return fail("ambiguous option: " + one_line(name) + " could match " + fits);
    }
    return fail("unrecognized argument: " + one_line(name));
}

}  // namespace

std::vector<std::string> absolute_path_words(std::vector<std::string> words,
                                             const std::filesystem::path& cwd) {
    const auto absolute = [&](std::string& value) {
        // An empty value stays empty, and - is no file name. Joining either to the directory would
        // turn it into a path.
        if (value.empty() || value == "-") return;
        const std::filesystem::path path(value);
        if (!path.is_absolute()) value = (cwd / path).string();
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string& w = words[i];
        // Values of other options pass through here unchanged, negative numbers included.
        if (!w.starts_with("-") || is_decimal_float(w)) continue;
        const auto eq = w.starts_with("--") ? w.find('=') : std::string::npos;
        const auto row = match_option(std::string_view(w).substr(0, eq));
        // A word that matches no row, or more than one, is left as it is, and parse_cli_args
        // reports it.
        if (!row) continue;
        const std::string_view name = (*row)->name;
        // Compares the row's name and not the word typed, so --import-config and the shortened
        // --conf are covered as well.
        if (name != "configure" && name != "export_config" && name != "ota_update") continue;
        if (eq != std::string::npos) {
            std::string value = w.substr(eq + 1);
            absolute(value);
            // Keeps the option and its = and swaps the value: with /work as the directory,
            // --configure=a.yaml becomes --configure=/work/a.yaml.
            w = w.substr(0, eq + 1) + value;
        } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
            // The guard is the parser's own test, so an --export-config without a value doesn't
            // take the next option for its path. The increment also steps the loop past the value.
            absolute(words[++i]);
        }
    }
    return words;
}

Result<OptionMap> parse_cli_args(const std::vector<std::string>& words) {
    OptionMap map;
    // Shared by the loop and take, which both move it on, so it stands at the first word not yet
    // used.
    std::size_t i = 0;
    const auto take = [&](const CliOption& row, std::size_t n,
                          OptionMap::Values& values) -> Status {
        for (std::size_t k = 0; k < n; ++k) {
            // Either all n words are there or the parse fails. An option word ends the search, so
            // --dest --nodes is an error and doesn't make --nodes the destination.
            if (i >= words.size() || looks_like_option(words[i])) return fail_expected(row, n);
            values.push_back(words[i++]);
        }
        return {};
    };
    while (i < words.size()) {
        const std::string& w = words[i++];
        // Words that belong to an option were taken along with it, so what stands here has to be
        // an option. In --host a b, the a is the host and b ends the parse.
        if (w.size() < 2 || w.front() != '-' || is_decimal_float(w))
            return fail("unexpected value " + one_line(w) + " (options start with --)");
        std::string_view name = w;
        std::optional<std::string> inline_value;
        if (name.starts_with("--")) {
            // Splits at the first =, so the value may hold more of them. Words with one dash
            // aren't split.
            if (const auto eq = name.find('='); eq != std::string_view::npos) {
                inline_value = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
            }
        }
        const CliOption* row = VANTREL_TRY_VALUE(match_option(name));
        OptionMap::Values values;
        switch (row->kind) {
            case ArgKind::Flag:
                // A flag has no place for a value, so --nodes=1 is refused instead of being read
                // as --nodes.
                if (inline_value)
                    return fail(std::string(row->display()) + ": ignored explicit argument");
                break;
            case ArgKind::One:
                if (inline_value)
                    values.push_back(std::move(*inline_value));
                else
                    VANTREL_TRY(take(*row, 1, values));
                break;
            case ArgKind::Two:
                // The attached text is the first of the two values and the next word the second,
                // as in --set=a.b 1.
                if (inline_value) {
                    values.push_back(std::move(*inline_value));
                    VANTREL_TRY(take(*row, 1, values));
                } else {
                    VANTREL_TRY(take(*row, 2, values));
                }
                break;
            case ArgKind::Optional:
                // The attached value comes first, then the next word if it can be a value, then
                // the row's bare value. A lone --host gives localhost; a lone --port has no bare
                // value and is recorded without words.
                if (inline_value)
                    values.push_back(std::move(*inline_value));
                else if (i < words.size() && !looks_like_option(words[i]))
                    values.push_back(words[i++]);
                else if (row->bare)
                    values.emplace_back(*row->bare);
                break;
            case ArgKind::Any:
                // An attached value doesn't end the list: the words after it are added until the
                // next option. No words at all is accepted too.
                if (inline_value) values.push_back(std::move(*inline_value));
                while (i < words.size() && !looks_like_option(words[i]))
                    values.push_back(words[i++]);
                break;
        }
        map.record(*row, std::move(values));
    }
    return map;
}

}  // namespace vantrel::cli
