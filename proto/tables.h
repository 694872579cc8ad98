// Self-describing tables of the schema: one MessageInfo per message and one EnumInfo per
// enumeration, generated from the schema files. The codec engine walks them for encoding and
// decoding; the JSON writer and readers walk the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proto {

enum class FieldType : std::uint8_t {
    Double,
    Float,
    Int64,
    Uint64,
    Int32,
    Fixed64,
    Fixed32,
    Bool,
    String,
    Bytes,
    Message,
    Uint32,
    Enum,
    Sfixed32,
    Sfixed64,
    Sint32,
    Sint64,
};

// How a field is held and when it is written.
enum class Presence : std::uint8_t {
    Implicit,  // plain value; written when not the default
    Optional,  // std::optional<T>; written when present
    Message,   // std::optional<Record>; written when present
    Oneof,     // an alternative of the oneof's std::variant; written when chosen
    Repeated,  // std::vector<T>; one entry per element
};

struct EnumValueInfo {
    std::int32_t number;
    const char* name;
};

struct EnumInfo {
    const char* name;             // schema path, "ZoziPacket.Priority"
    const EnumValueInfo* values;  // ascending by number, in declaration order for equal numbers
    std::size_t value_count;
    // Names indexed by (number - dense_min) when the values span a small range; null slots
    // are unlisted numbers.
    const char* const* dense;
    std::int32_t dense_min;
    std::size_t dense_count;
    // Indices into `values` in the schema's declaration order (the order names are listed in).
    const std::uint16_t* declaration_order;

    bool known(std::int32_t number) const;
    // The schema name of a listed number; nothing for an unlisted one.
    std::optional<std::string_view> name_of(std::int32_t number) const;
    std::optional<std::int32_t> number_of(std::string_view value_name) const;
};

struct MessageInfo;
struct Cursor;
struct WriteSink;
struct DecodeError;

struct FieldInfo {
    std::uint32_t number;
    FieldType type;
    Presence presence;
    bool packed;               // a repeated numeric field written packed
    std::int8_t oneof;         // index into MessageInfo::oneofs, -1 outside a oneof
    std::uint8_t oneof_index;  // the member's index in the oneof's variant (1-based)
    std::uint16_t declaration_index;
    const char* name;  // schema name
    const char* json_name;
    const char* context_name;     // field name in decode error paths
    const MessageInfo* message;   // Message fields
    const EnumInfo* enumeration;  // Enum fields
    // The member inside a record (not for oneof members, which OneofInfo reaches).
    void* (*member)(void* record);
    // The member's byte offset in the record, for the codec's direct reach (not for oneof
    // members).
    std::uint32_t offset = 0;
};

struct OneofInfo {
    const char* name;
    const char* context_name;
    std::uint32_t first_number;    // lowest member number: where the oneof is written
    const std::uint16_t* members;  // field indices, in variant order (variant index - 1)
    std::size_t member_count;
    std::size_t (*which)(const void* record);           // 0: nothing chosen
    void* (*get)(void* record);                         // the chosen value, or null
    void* (*emplace)(void* record, std::size_t index);  // choose a fresh default value
    void (*clear)(void* record);
};

struct MessageInfo {
    const char* name;          // schema path, "StoreAndForward.Statistics"
    const char* context_name;  // message name in decode error paths
    const FieldInfo* fields;   // ascending by number
    std::size_t field_count;
    const std::uint16_t* declaration_order;  // field indices in declaration order
    const OneofInfo* oneofs;
    std::size_t oneof_count;
    void* (*create)();              // new T{}
    void (*destroy)(void* record);  // delete
    // Type-erased container operations on the record type T; null where no field of the
    // schema holds T that way.
    void* (*optional_get)(void* optional);           // std::optional<T>: the value or null
    void* (*optional_emplace)(void* optional);       // std::optional<T>: present, the value
    std::size_t (*vector_size)(const void* vector);  // std::vector<T>
    void* (*vector_at)(void* vector, std::size_t index);
    void* (*vector_push)(void* vector);  // appends a default T, returns it
    // Field index + 1 by field number, for numbers below by_number_count (0: no such field).
    // Without it (count 0) fields are found by a search.
    const std::uint16_t* by_number = nullptr;
    std::uint32_t by_number_count = 0;
    std::size_t record_size = 0;  // sizeof(T): the stride of a std::vector<T>
    // Generated writers: the body's length; the body, written in one pass at `out` into the
    // sink (codec_fast.h), returning the end of what was written.
    std::size_t (*measure)(const void* record) = nullptr;
    std::uint8_t* (*write)(const void* record, WriteSink& sink, std::uint8_t* out) = nullptr;
    // Generated reader (null: the engine walks the fields): reads fields into the record until
    // the cursor is down to `limit` bytes, each with `budget`; null on success, else the error
    // (owned by the caller).
    DecodeError* (*merge)(void* record, Cursor& in, std::size_t limit,
                          std::uint32_t budget) = nullptr;

    std::span<const FieldInfo> field_span() const { return {fields, field_count}; }
    const FieldInfo* find_field(std::uint32_t number) const {
        if (number < by_number_count) {
            const std::uint16_t i = by_number[number];
            return i != 0 ? fields + (i - 1) : nullptr;
        }
        return by_number_count != 0 ? nullptr : search_field(number);
    }
    const FieldInfo* search_field(std::uint32_t number) const;
};

// The tables of a record type or an enumeration; specialised by the generated schema header.
template <class T>
const MessageInfo& info_of();
template <class E>
const EnumInfo& enum_info_of();

std::span<const MessageInfo* const> all_messages();
std::span<const EnumInfo* const> all_enums();
const MessageInfo* find_message(std::string_view path);
const EnumInfo* find_enum(std::string_view path);

// Reaching a field's storage in a record generically.
inline void* field_member(const FieldInfo& field, void* record) {
    return field.member(record);
}
inline const void* field_member(const FieldInfo& field, const void* record) {
    return field.member(const_cast<void*>(record));
}

// Calls fn with a null pointer of the C++ type that holds one value of a non-message field.
template <class Fn>
inline decltype(auto) with_value_type(FieldType type, Fn&& fn) {
    switch (type) {
        case FieldType::Double:
            return fn(static_cast<double*>(nullptr));
        case FieldType::Float:
            return fn(static_cast<float*>(nullptr));
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return fn(static_cast<std::int64_t*>(nullptr));
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return fn(static_cast<std::uint64_t*>(nullptr));
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return fn(static_cast<std::uint32_t*>(nullptr));
        case FieldType::Bool:
            return fn(static_cast<bool*>(nullptr));
        case FieldType::String:
            return fn(static_cast<std::string*>(nullptr));
        case FieldType::Bytes:
            return fn(static_cast<std::vector<std::uint8_t>*>(nullptr));
        default:
            return fn(static_cast<std::int32_t*>(nullptr));  // the 32-bit signed and enums
    }
}

}  // namespace vantrel::proto
