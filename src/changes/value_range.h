// The values a number setting may take: the limits that the schema's settings metadata sets
// (hop_limit 0 to 7), else the range of the field's integer type. The command line's --set and
// the change sets that the page applies are checked against the same table, so a value the
// radio cannot take is refused with the allowed range before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "changes/change.h"
#include "json/json_fwd.h"
#include "proto/tables.h"
#include "util/result.h"

namespace vantrel::changes {

struct ValueRange {
    bool whole = true;  // an integer field
    double min = 0;
    double max = 0;
    std::string min_text;  // exact, for the 64-bit bounds a double cannot write
    std::string max_text;
};

// The range of a field of `message`, or none for a field that is not a number.
std::optional<ValueRange> value_range(const proto::MessageInfo& message,
                                      const proto::FieldInfo& field);

// Success, or "lora.hop_limit must be a whole number from 0 to 7, not 12." A value that is neither
// a number nor an integer text is left to the reader of the section.
Status check_value_in_range(std::string_view setting, const ValueRange& range, const Json& value);

// A value as a refusal shows it: a text in quotes, a number as written (".nan" and ".inf" for
// the floats JSON can't write), "nothing", "a list", "a group of settings".
std::string shown_setting_value(const Json& value);

// "lora.hop_limit must be a whole number from 0 to 7, not "abc"." for any value.
Error range_refusal(std::string_view setting, const ValueRange& range, const Json& value);

// Every config and module change of the set whose field has a range; the first refusal.
Status check_change_values(const ChangeSet& changes);

// A number (or integer text) that is 0.
bool is_zero_number(const Json& value);

// Which settings record a section belongs to.
enum class SectionKind { config, module };

// Every member of a section object of that kind whose field has a range; the first refusal. A
// member at 0, the field's default (what a radio holds where it was never set), is taken
// whatever the range, so a whole section can go back to its defaults.
Status check_section_values(SectionKind kind, std::string_view section, const Json& object);

}  // namespace vantrel::changes
