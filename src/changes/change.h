// One pending setting change for a radio, the change set (an ordered list of them, repeats
// kept), and their JSON form: an object whose "kind" names the kind and whose other members are
// the kind's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::json {
class JsonWriter;
}

namespace vantrel::changes {

// A field of one configuration section; section and field by schema name (snake_case, or the
// camelCase JSON name), the value in protobuf JSON form.
struct ConfigChange {
    std::string section;
    std::string field;
    Json value;
    friend bool operator==(const ConfigChange&, const ConfigChange&) = default;
};
// A field of one module section.
struct ModuleChange {
    std::string section;
    std::string field;
    Json value;
    friend bool operator==(const ModuleChange&, const ModuleChange&) = default;
};
// A whole configuration section as one protobuf JSON object.
struct ConfigSectionChange {
    std::string section;
    Json value;
    friend bool operator==(const ConfigSectionChange&, const ConfigSectionChange&) = default;
};
struct ModuleSectionChange {
    std::string section;
    Json value;
    friend bool operator==(const ModuleSectionChange&, const ModuleSectionChange&) = default;
};
// long_name, short_name, is_unmessagable or is_licensed of the owner record.
struct OwnerChange {
    std::string field;
    Json value;
    friend bool operator==(const OwnerChange&, const OwnerChange&) = default;
};
// One channel slot as a protobuf JSON Channel ("index", "role", "settings").
struct ChannelChange {
    Json channel;
    friend bool operator==(const ChannelChange&, const ChannelChange&) = default;
};
// Every canned message in one text, separated by "|".
struct CannedMessagesChange {
    std::string value;
    friend bool operator==(const CannedMessagesChange&, const CannedMessagesChange&) = default;
};
// RTTTL text.
struct RingtoneChange {
    std::string value;
    friend bool operator==(const RingtoneChange&, const RingtoneChange&) = default;
};
// Degrees and metres.
struct FixedPositionChange {
    double lat = 0;
    double lon = 0;
    std::int32_t alt = 0;
    friend bool operator==(const FixedPositionChange&, const FixedPositionChange&) = default;
};
struct RemoveFixedPositionChange {
    friend bool operator==(const RemoveFixedPositionChange&,
                           const RemoveFixedPositionChange&) = default;
};

// The alternatives in the fixed order of the kinds (the order the unknown-kind text lists).
using Change = std::variant<ConfigChange, ModuleChange, ConfigSectionChange, ModuleSectionChange,
                            OwnerChange, ChannelChange, CannedMessagesChange, RingtoneChange,
                            FixedPositionChange, RemoveFixedPositionChange>;
using ChangeSet = std::vector<Change>;

// "config", "module", "configSection", ..., "removeFixedPosition".
std::string_view change_kind(const Change& change);

// One Change from an object (or from the array form: the kind, then the fields in order). The
// error is the reader's text: "missing field `kind`", "unknown variant `x`, expected one of
// ...", "invalid type: map, expected f64", ...
Result<Change> change_from_json(const Json& value);
// An array of Changes, in order; the first bad element's text, which names no position.
Result<ChangeSet> change_set_from_json(const Json& value);
// The most bytes of UTF-8 a radio keeps of the owner's long and short name; it drops a longer
// one whole.
inline constexpr std::size_t kMaxLongNameBytes = 39;
inline constexpr std::size_t kMaxShortNameBytes = 4;

// Why a radio can't take `name` as the owner's long name (`short_name` false) or short name:
// "The owner's short name can't be empty", "... has no character to see" (`shows_a_character`
// of util/text.h), "... is 6 bytes long; a radio keeps at most 4 (4 letters, or one emoji)".
// None when it can. Every road that sets a name is judged by it.
std::optional<std::string> owner_name_fault(bool short_name, std::string_view name);

// The object that change_from_json reads back as the same Change, as text with "kind" first and
// the fields in their order, for answers the page reads; a non-finite coordinate is written as
// null.
void write_change_json(json::JsonWriter& w, const Change& change);

}  // namespace vantrel::changes
