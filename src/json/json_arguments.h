// The argument readers' error texts (the dispatcher's and the change readers'), on the one
// integer reader: "invalid type: {value}, expected {what}", with a refused value described as
// describe_json_value does and a string cut to 64 bytes ("..." added), and "invalid value:
// integer `N`, expected {what}" for an integer the wanted type cannot hold, and "unknown
// variant `{name}`, expected {what}" for a name that isn't one of a set.
#pragma once

#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::json {

std::string describe_argument(const Json& value);
// A member's failure with its key named: "{message} (key `{key}`)".
std::string keyed_argument_text(std::string_view key, std::string_view message);
Error argument_type_error(const Json& value, std::string_view expected);
// "unknown variant `{name}`, expected {expected}", the name given from outside shown as
// one_line shows it, cut to 64 characters.
Error unknown_variant_error(std::string_view name, std::string_view expected);

// An integer of type T (a standard integer type of 8 to 64 bits), or the texts above.
template <class T>
Result<T> read_integer_argument(const Json& value, std::string_view expected);

}  // namespace vantrel::json
