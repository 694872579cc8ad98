// Protocol records as protobuf JSON, in three back ends over the same field tables: a value
// tree (objects keep their keys in byte order), compact text and indented text (keys in
// declaration order, oneof members after the plain fields).
//
// The mapping: JSON names as keys; implicit fields left out at their default (a float when it
// compares equal to zero, so NaN is written as null and -0.0 is left out); optional fields
// written whenever set; nested messages whenever present; a chosen oneof member always;
// repeated fields with every element when not empty; 64-bit integers as decimal texts; bytes
// as padded standard base64; enumerations by name. A number that its enumeration does not
// define is written as the number, protobuf JSON's rule for values a schema lacks: radios
// always carry newer values than our tables (a board, a role). Writers of settings the user
// writes elsewhere (a configure file, a shared link's LoRa settings) refuse such a number
// instead: UnknownEnums::refuse fails the whole record with "Invalid variant N", and the
// first such field in declaration order decides.
//
// Failing text writers leave the caller's buffer (and writer) exactly as they found it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "json/json_values.h"
#include "proto/records.h"
#include "proto/tables.h"
#include "util/result.h"

namespace vantrel::proto {

using vantrel::json::JsonStyle;
using vantrel::json::JsonWriter;

// "Invalid variant N".
Error invalid_variant(std::int32_t number);

// What a number that its enumeration doesn't define becomes.
enum class UnknownEnums {
    number,  // the number itself
    refuse,  // the record fails with "Invalid variant N"
};

// How the text back ends write 32-bit floats: by their own shortest digits, or widened to 64
// bits as the value tree holds them (6.2 as 6.199999809265137), for text the page used to get
// from a tree.
enum class FloatDigits { own, widened };

// --- generic forms, for any record by its tables ---

Result<Json> message_to_json(const MessageInfo& info, const void* record,
                             UnknownEnums unknown = UnknownEnums::number);
// Writes the record as one value where the writer expects one.
Status message_to_json_text(const MessageInfo& info, const void* record, JsonWriter& w,
                            UnknownEnums unknown = UnknownEnums::number,
                            FloatDigits floats = FloatDigits::own);
// Appends the record's text to `out`.
Status message_to_json_text(const MessageInfo& info, const void* record, std::string& out,
                            JsonStyle style = JsonStyle::Compact,
                            UnknownEnums unknown = UnknownEnums::number);

template <class T>
Result<Json> to_json(const T& record, UnknownEnums unknown = UnknownEnums::number) {
    return message_to_json(info_of<T>(), &record, unknown);
}
template <class T>
Status to_json_text(const T& record, JsonWriter& w, FloatDigits floats = FloatDigits::own) {
    return message_to_json_text(info_of<T>(), &record, w, UnknownEnums::number, floats);
}

}  // namespace vantrel::proto
