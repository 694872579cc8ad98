// Protocol records read back from JSON value trees: one reader engine walking the field tables,
// with the scalar rules (numbers from numbers or decimal text, floats, base64, enumerations by
// name or number) and the named readers of the settings, owner, channel, administration,
// packet, position and waypoint records.
//
// Entries of an object are visited in byte order of their keys. A field answers to its JSON
// name and to its schema name; an unknown key is skipped without looking at its value. A field
// named twice, or a second member of a oneof, fails with "duplicate field `jsonName`" before
// its value is looked at. Null means "not given" only for fields with presence, message fields
// and oneof members; elsewhere the field's rule refuses it. The first error ends the read and
// no partial record is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proto/schema.h"
#include "proto/wire.h"
#include "util/result.h"

namespace vantrel::proto {

// Two families of error texts, which differ in three places: how null is described ("unit
// value" / "null"), the enumeration expectation ("one of: [...]" / "expected one of: [...]",
// so that "expected" stands twice), and the text for a number field given something that is
// neither a number of its kind nor a numeric string.
enum class ReadTexts : std::uint8_t {
    Settings,  // settings sections, owner, channels, device screen settings
    Messages,  // administration messages, packets, positions, waypoints
};

// The family a message is read with when it is the whole value: Settings for the owner,
// channel, settings and module settings records, Messages for every other message. Nested
// messages are read with the family of the outermost reader.
ReadTexts default_read_texts(const MessageInfo& info);

// What a reader makes of a number that its enumeration doesn't define: refused (values a person
// gives), or kept (the program's own JSON of a record a radio sent, which writes such a number
// as the number; radios carry newer values than our tables).
enum class EnumNumbers : std::uint8_t { defined, any };

// --- the engine ---

// Reads an object into a default-valued `record` of `info`'s type; any other value (null
// included) fails with "invalid type: ..., expected struct meshtastic.<Name>". On a failure,
// `failed_field` (when given) receives the JSON names of the field refused, outermost first and
// joined by "." ("boundingBox.north"), or stays empty when the value itself was refused.
Status read_message_json(const MessageInfo& info, const nlohmann::json& value, void* record,
                         ReadTexts texts, std::string* failed_field = nullptr,
                         EnumNumbers numbers = EnumNumbers::defined);

// A read failure as a sentence naming what was read and the field refused, the reader's text
// after it: "The waypoint's `latitudeI` can't be read: invalid digit found in string", or "The
// waypoint can't be read: ..." when the value itself was refused.
Error named_read_failure(std::string_view what, std::string_view failed_field, Error failure);

template <class T>
Result<T> read_json_as(const nlohmann::json& value, ReadTexts texts,
                       std::string* failed_field = nullptr,
                       EnumNumbers numbers = EnumNumbers::defined) {
    T record{};
    VANTREL_TRY(read_message_json(info_of<T>(), value, &record, texts, failed_field, numbers));
    return record;
}

// --- scalar rules ---

Result<std::uint32_t> number_or_string_u32(const nlohmann::json& value,
                                           ReadTexts texts = ReadTexts::Settings);
Result<std::int32_t> number_or_string_i32(const nlohmann::json& value,
                                          ReadTexts texts = ReadTexts::Settings);
Result<std::uint64_t> number_or_string_u64(const nlohmann::json& value,
                                           ReadTexts texts = ReadTexts::Settings);
Result<std::int64_t> number_or_string_i64(const nlohmann::json& value,
                                          ReadTexts texts = ReadTexts::Settings);
Result<float> number_or_string_f32(const nlohmann::json& value,
                                   ReadTexts texts = ReadTexts::Settings);
Result<double> number_or_string_f64(const nlohmann::json& value,
                                    ReadTexts texts = ReadTexts::Settings);
// Standard base64, padding optional, unused bits zero; decoded again with the URL-safe
// alphabet when the first bad symbol is "-" or "_".
Result<Bytes> bytes_from_base64(const nlohmann::json& value, ReadTexts texts = ReadTexts::Settings);
// A value name (exact) or a defined number of the enumeration (any number with
// EnumNumbers::any).
Result<std::int32_t> enum_from_json(const EnumInfo& info, const nlohmann::json& value,
                                    ReadTexts texts = ReadTexts::Settings,
                                    EnumNumbers numbers = EnumNumbers::defined);

// --- owner, channels and settings (Settings texts) ---

Result<User> user_from_json(const nlohmann::json& value);
Result<Channel> channel_from_json(const nlohmann::json& value);
Result<Config> config_from_json(const nlohmann::json& value);
Result<ModuleConfig> module_config_from_json(const nlohmann::json& value);

// --- administration, packets, positions and waypoints (Messages texts) ---

Result<AdminMessage> admin_message_from_json(const nlohmann::json& value);
Result<Position> position_from_json(const nlohmann::json& value);
Result<Waypoint> waypoint_from_json(const nlohmann::json& value);

// A section just written as JSON holds null where a float was not finite, which its reader
// refuses. Before one field of such a section is replaced and the section is read back, the
// null members of objects are dropped at every depth (list elements stay), so such a field
// reads as its default instead of failing every later change.
void drop_null_members(nlohmann::json& section);

}  // namespace vantrel::proto
