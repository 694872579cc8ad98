// Table helpers for the JSON reader tests: an input JSON text and the expected record or the
// exact error text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/engine.h"
#include "proto/json_read.h"

namespace vantrel::proto::json_cases {

template <class T>
struct ReadCase {
    std::string input;
    std::variant<T, std::string> expected;
};

// One record alone through the generic reader, as a message holding it reads it: null gives
// nothing.
template <class T>
Result<std::optional<T>> read_optional_json_as(const nlohmann::json& value, ReadTexts texts) {
    if (value.is_null()) return std::optional<T>{};
    T record{};
    Status read = read_message_json(info_of<T>(), value, &record, texts);
    if (!read) return std::move(read).error();
    return std::optional<T>(std::move(record));
}

// A record built by `fill` from the default.
template <class T, class Fill>
T make(Fill&& fill) {
    T record{};
    fill(record);
    return record;
}

template <class T, class Reader>
void expect_reads(const std::vector<ReadCase<T>>& cases, Reader&& reader) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = reader(nlohmann::json::parse(c.input));
        if (const T* want = std::get_if<T>(&c.expected)) {
            ASSERT_TRUE(got.ok()) << got.message();
            EXPECT_TRUE(*got == *want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.message(), std::get<std::string>(c.expected));
        }
    }
}

// The names of an enumeration in schema order, as an error lists them.
inline std::string backticked_names(const EnumInfo& e) {
    std::string out;
    for (std::size_t i = 0; i < e.value_count; ++i)
        out += std::string(i ? ", " : "") + "`" + e.values[e.declaration_order[i]].name + "`";
    return out;
}
inline std::string quoted_names(const EnumInfo& e) {
    std::string out = "[";
    for (std::size_t i = 0; i < e.value_count; ++i)
        out += std::string(i ? ", " : "") + "\"" + e.values[e.declaration_order[i]].name + "\"";
    return out + "]";
}

// Error texts that several tables expect.
inline constexpr const char* kNoVariant = "data did not match any variant of untagged enum Content";
inline constexpr const char* kU32Mismatch =
    "the value is neither an unsigned 32-bit integer nor a numeric string";
inline constexpr const char* kI32Mismatch =
    "the value is neither a signed 32-bit integer nor a numeric string";

}  // namespace vantrel::proto::json_cases
