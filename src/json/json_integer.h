// The one reader of integers in JSON value trees, and the one member lookup. Readers with texts
// of their own (the command arguments, the settings, the stored records) build them on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace vantrel::json {

// Why a JSON value did not read as an integer of the wanted type.
enum class IntegerFault {
    not_integer,   // no integer number at all (a float, a string, null, ...)
    out_of_range,  // an integer the type cannot hold
};

template <class T>
struct JsonInteger {
    std::optional<T> value;                          // set when the value read
    IntegerFault fault = IntegerFault::not_integer;  // otherwise, why not
};

// An integer value (stored signed or unsigned) that fits T, a standard integer type of 8 to 64
// bits; the fault otherwise.
template <class T>
JsonInteger<T> read_json_integer(const Json& value);

// The digits of an integer value as written ("-3", "18446744073709551615"); empty for any
// other value. Argument errors quote the refused number with it.
std::string json_integer_digits(const Json& value);

// The member `key` of an object; null for a missing member or when `value` is no object.
const Json* json_member(const Json& value, std::string_view key);

}  // namespace vantrel::json
