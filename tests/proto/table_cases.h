// Table-test helpers for the settings, administration and frame messages: the three kinds of
// case (both directions, decode only, decode error) and a filler that sets every field.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "proto/engine.h"
#include "proto/tables.h"

namespace vantrel::proto::cases {

using test::from_hex;
using test::to_hex;

inline Bytes hex(std::string_view text) {
    return from_hex(text);
}
inline std::string canonical(std::string_view text) {
    return to_hex(hex(text));
}

inline constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// A record and its exact bytes: encoding gives the bytes, decoding them gives the record.
template <class T>
struct WireCase {
    std::string name;
    T record;
    std::string hex;
};

// Bytes that decode to a record (merges, skipped fields, both list forms...).
template <class T>
struct DecodeCase {
    std::string name;
    std::string hex;
    T expected;
};

// Bytes that fail; `error` is the rendered text after the common prefix.
struct ErrorCase {
    std::string name;
    std::string hex;
    std::string error;
};

template <class T>
void expect_wire_cases(const std::vector<WireCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(encode_as(c.record)), canonical(c.hex));
        EXPECT_EQ(encoded_len(info_of<T>(), &c.record), hex(c.hex).size());
        auto decoded = decode_as<T>(hex(c.hex));
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_TRUE(*decoded == c.record)
            << "decoded record re-encodes as " << to_hex(encode_as(*decoded));
    }
}

template <class T>
void expect_decode_cases(const std::vector<DecodeCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_as<T>(hex(c.hex));
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_TRUE(*decoded == c.expected) << "got " << to_hex(encode_as(*decoded))
                                            << ", expected " << to_hex(encode_as(c.expected));
    }
}

template <class T>
void expect_error_cases(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_as<T>(hex(c.hex));
        ASSERT_FALSE(decoded.ok()) << "decoded as " << to_hex(encode_as(*decoded));
        EXPECT_EQ(decoded.error().text(), std::string(kPrefix) + c.error);
    }
}

// Sets every field of a record to a value that is written and reads back equal: scalars away
// from their defaults, optionals and nested records present, two elements in every list. In a
// oneof, member number (choice mod member count) is chosen, so choices 0, 1, 2... together reach
// every member. Every message and oneof member reached is noted in `seen`.
struct Filler {
    explicit Filler(std::size_t oneof_choice = 0) : choice(oneof_choice) {}

    std::size_t choice;
    std::set<std::string> seen;

    void fill(const MessageInfo& info, void* record) {
        seen.insert(info.name);
        for (const FieldInfo& f : info.field_span()) {
            if (f.presence == Presence::Oneof) continue;
            fill_field(f, f.member(record));
        }
        for (std::size_t o = 0; o < info.oneof_count; ++o) {
            const OneofInfo& oneof = info.oneofs[o];
            std::size_t index = 1 + choice % oneof.member_count;
            const FieldInfo& member = info.fields[oneof.members[index - 1]];
            seen.insert(std::string(info.name) + "." + member.name);
            fill_value(member, oneof.emplace(record, index));
        }
    }

    void fill_field(const FieldInfo& f, void* p) {
        switch (f.presence) {
            case Presence::Implicit:
            case Presence::Oneof:
                fill_value(f, p);
                break;
            case Presence::Optional:
                emplace_optional(f, p);
                break;
            case Presence::Message:
                fill(*f.message, f.message->optional_emplace(p));
                break;
            case Presence::Repeated:
                for (int i = 0; i < 2; ++i) {
                    if (f.type == FieldType::Message) {
                        fill(*f.message, f.message->vector_push(p));
                    } else {
                        push_scalar(f, p, i);
                    }
                }
                break;
        }
    }

    // Scalar value for field `f`, distinct per field number; `salt` varies list elements.
    template <class T>
    static T value(const FieldInfo& f, int salt) {
        if constexpr (std::is_same_v<T, bool>) {
            return true;
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(f.number + salt) + 0.5f;
        } else if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(-static_cast<T>(f.number) - salt);
        } else {
            return static_cast<T>(0x1000u * f.number + 7u + static_cast<unsigned>(salt));
        }
    }

    template <class F>
    static void with_type(const FieldInfo& f, F&& fn) {
        switch (f.type) {
            case FieldType::Double:
                fn(double{});
                break;
            case FieldType::Float:
                fn(float{});
                break;
            case FieldType::Int64:
            case FieldType::Sfixed64:
            case FieldType::Sint64:
                fn(std::int64_t{});
                break;
            case FieldType::Uint64:
            case FieldType::Fixed64:
                fn(std::uint64_t{});
                break;
            case FieldType::Int32:
            case FieldType::Sfixed32:
            case FieldType::Sint32:
                fn(std::int32_t{});
                break;
            case FieldType::Enum:
                fn(std::int32_t{});
                break;
            case FieldType::Uint32:
            case FieldType::Fixed32:
                fn(std::uint32_t{});
                break;
            case FieldType::Bool:
                fn(bool{});
                break;
            case FieldType::String:
                fn(std::string{});
                break;
            case FieldType::Bytes:
                fn(Bytes{});
                break;
            case FieldType::Message:
                break;
        }
    }

    template <class T>
    static T make_value(const FieldInfo& f, int salt) {
        if constexpr (std::is_same_v<T, std::string>) {
            return std::string(f.name) + std::to_string(salt);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            return Bytes{static_cast<std::uint8_t>(f.number), 0xFF,
                         static_cast<std::uint8_t>(salt)};
        } else {
            return value<T>(f, salt);
        }
    }

    void fill_value(const FieldInfo& f, void* p) {
        if (f.type == FieldType::Message) {
            fill(*f.message, p);
            return;
        }
        with_type(f, [&](auto tag) {
            *static_cast<decltype(tag)*>(p) = make_value<decltype(tag)>(f, 0);
        });
    }

    void emplace_optional(const FieldInfo& f, void* p) {
        with_type(f, [&](auto tag) {
            using T = decltype(tag);
            *static_cast<std::optional<T>*>(p) = make_value<T>(f, 0);
        });
    }

    void push_scalar(const FieldInfo& f, void* p, int salt) {
        with_type(f, [&](auto tag) {
            using T = decltype(tag);
            static_cast<std::vector<T>*>(p)->push_back(make_value<T>(f, salt));
        });
    }
};

// Builds a record in place: `make<T>([](T& r) { ... })`.
template <class T, class F>
T make(F&& fill) {
    T record{};
    fill(record);
    return record;
}

}  // namespace vantrel::proto::cases
