#include "script/placeholders.h"

#include <ctime>
#include <initializer_list>

#include <fmt/format.h>

#include "json/json_integer.h"
#include "script/grammar.h"
#include "util/decimal_text.h"
#include "util/text.h"

namespace vantrel::script {

namespace {

// One pass of plain replacement, left to right, non-overlapping.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// The member at a path of object keys; none where a step is missing or no object.
const Json* json_at(const Json& value, std::initializer_list<std::string_view> path) {
    const Json* at = &value;
    for (const auto key : path)
        if (!(at = json::json_member(*at, key))) return nullptr;
    return at;
}

const std::string* json_text_at(const Json& value, std::initializer_list<std::string_view> path) {
    const Json* v = json_at(value, path);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::uint32_t low_bits(const Json* value) {
    if (!value) return 0;
    const auto n = json::read_json_integer<std::uint64_t>(*value);
    return n.value ? static_cast<std::uint32_t>(*n.value & 0xFFFFFFFFu) : 0;
}

}  // namespace

LocalTime local_time_at(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<double> json_battery_level(const Json& info) {
    const Json* level = json_at(info, {"deviceMetrics", "batteryLevel"});
    if (!level || !level->is_number()) return std::nullopt;
    return level->get<double>();
}

std::string expand_placeholders(std::string_view text, const PlaceholderMap& map,
                                const LocalTime& now) {
    std::string out(text);
    for (const auto& [name, value] : map) replace_all(out, "{" + name + "}", value);
    replace_all(out, "{time}", fmt::format("{:02}:{:02}", now.hour, now.minute));
    replace_all(out, "{date}", fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day));
    return out;
}

Result<std::string> expand_cli_word(const std::string& word, const PlaceholderMap& map,
                                    const LocalTime& now) {
    std::string expanded = expand_placeholders(word, map, now);
    if (expanded == word || word.starts_with('-') || !expanded.starts_with('-') ||
        is_decimal_number(expanded))
        return expanded;
    return fail(
        fmt::format("refused: a value from the mesh ({}) would have become an option", expanded));
}

Result<std::vector<std::string>> expand_cli_words(const std::vector<std::string>& words,
                                                  const PlaceholderMap& map, const LocalTime& now) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& word : words)
        out.push_back(VANTREL_TRY_VALUE(expand_cli_word(word, map, now)));
    if (!words.empty() &&
        (ascii_iequals(words[0], "meshtastic") || ascii_iequals(words[0], "vantrel")))
        out[0] = ascii_lowercase(words[0]);
    return out;
}

PlaceholderMap node_placeholders(const Json& node, std::uint32_t num) {
    PlaceholderMap map;
    const std::string id = node_id_text(num);
    const std::string* long_name = json_text_at(node, {"user", "longName"});
    map["node"] = long_name ? *long_name : id;
    map["node_id"] = id;
    if (const auto level = json_battery_level(node))
        map["battery"] = *level > 100 ? std::string("powered") : fmt::format("{:.0f}", *level);
    return map;
}

std::uint32_t message_sender(const Json& data) {
    return data.is_object() ? low_bits(json::json_member(data, "fromNode")) : 0;
}

std::uint32_t message_channel(const Json& data) {
    return data.is_object() ? low_bits(json::json_member(data, "channel")) : 0;
}

PlaceholderMap message_placeholders(const Json& data, const Json& sender_info,
                                    std::string_view channel_name) {
    const std::uint32_t sender = message_sender(data);
    PlaceholderMap map = node_placeholders(sender_info, sender);
    map["sender"] = map["node"];
    map["sender_id"] = node_id_text(sender);
    map["sender_num"] = std::to_string(sender);
    const std::string* short_name = json_text_at(sender_info, {"user", "shortName"});
    map["sender_short"] = short_name ? *short_name : std::string();
    const Json* text = data.is_object() ? json::json_member(data, "text") : nullptr;
    map["text"] = text && text->is_string() ? text->get<std::string>() : std::string();
    map["channel_index"] = std::to_string(message_channel(data));
    map["channel"] = std::string(channel_name);
    return map;
}

bool node_matches_ref(const NodeRef& ref, std::uint32_t num, const Json& info) {
    if (const auto* n = std::get_if<NodeNum>(&ref)) return n->num == num;
    const std::string& name = std::get<NodeName>(ref).name;
    for (const char* field : {"longName", "shortName"})
        if (const auto* text = json_text_at(info, {"user", field});
            text && ascii_iequals(*text, name))
            return true;
    return false;
}

const NodeView* find_node(const NodeRef& ref, const std::vector<NodeView>& nodes) {
    for (const auto& node : nodes)
        if (node_matches_ref(ref, node.num, node.info)) return &node;
    return nullptr;
}

}  // namespace vantrel::script
