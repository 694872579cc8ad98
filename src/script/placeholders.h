// Placeholders in script texts ({sender}, {text}, {battery}, ..., {time}, {date}), the
// expansion of a command line's words with its refusal of mesh values that would become
// options, the placeholder maps of node and message runs, and matching a node named in a script.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_fwd.h"

#include "script/language.h"
#include "util/result.h"

namespace vantrel::script {

// Placeholder name (without braces) to value; one map per run, never changed during it.
using PlaceholderMap = std::map<std::string, std::string>;

// The local date and time an expansion puts in for {time} and {date}.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;   // 0-23
    int minute = 0;
};
// The computer's local time zone at that moment.
LocalTime local_time_at(std::chrono::system_clock::time_point when);
// Milliseconds since the Unix epoch; 0 before 1970.
std::int64_t epoch_ms(std::chrono::system_clock::time_point when);

// A node found for a script: from the radio's history or the connected radio's node list.
struct NodeView {
    std::uint32_t num = 0;
    Json info;  // the node's JSON; null when it could not be made
    std::int64_t last_heard_ms = 0;
    std::optional<double> battery;
};
// The number at "/deviceMetrics/batteryLevel", when there is one.
std::optional<double> json_battery_level(const Json& info);

// Every "{name}" of the map's entries, then "{time}" ("%H:%M") and "{date}" ("%Y-%m-%d").
// Unknown names stay as written.
std::string expand_placeholders(std::string_view text, const PlaceholderMap& map,
                                const LocalTime& now);
// One word of a command line, or "refused: a value from the mesh ({}) would have become an
// option" when the expansion of a word that did not begin with "-" begins with "-" and is no
// number.
Result<std::string> expand_cli_word(const std::string& word, const PlaceholderMap& map,
                                    const LocalTime& now);
// Every word in order, or the first refusal. Words are expanded one by one after the line was
// split, so a value never becomes a second word. A leading `meshtastic` or `vantrel` in any
// letter case is given in lower case, the form the executor drops.
Result<std::vector<std::string>> expand_cli_words(const std::vector<std::string>& words,
                                                  const PlaceholderMap& map, const LocalTime& now);

// node, node_id and (when known) battery.
PlaceholderMap node_placeholders(const Json& node, std::uint32_t num);
// The sender's node number and the channel index of a "message" event's data: a non-negative
// integer's low 32 bits, 0 otherwise.
std::uint32_t message_sender(const Json& data);
std::uint32_t message_channel(const Json& data);
// The map of a run started by a received message: the node map of the sender (`sender_info`
// its JSON, null when unknown) and sender, sender_id, sender_num, sender_short, text,
// channel_index and channel (`channel_name`, the channel's display name).
PlaceholderMap message_placeholders(const Json& data, const Json& sender_info,
                                    std::string_view channel_name);

// A number matches by equality; a name matches the long name, else the short name, ASCII
// letters compared without regard to case.
bool node_matches_ref(const NodeRef& ref, std::uint32_t num, const Json& info);

// The first node of `nodes` (the history's rows newest first, or the radio's list in ascending
// number) that matches.
const NodeView* find_node(const NodeRef& ref, const std::vector<NodeView>& nodes);

}  // namespace vantrel::script
