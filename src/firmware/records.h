// Strict readers of the records in firmware documents (manifests, the catalogue): a value tree
// from the strict parser (repeated keys refused), then one member at a time with the reader's
// texts: "missing field `x`", "invalid type: integer `3`, expected a string".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "json/json_text.h"
#include "util/result.h"

namespace vantrel::firmware {

// The document as a tree; the parser's own text (with line and column) on failure. Text longer
// than `max_bytes` is refused with "{what} is too large".
Result<Json> parse_document(std::string_view text, std::size_t max_bytes, std::string_view what);

// The value must be an object; "invalid type: ..., expected {what}" otherwise.
Status expect_object(const Json& value, std::string_view what);
Status expect_array(const Json& value, std::string_view what);

Result<std::string> required_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::int32_t> required_i32(const Json& object, std::string_view key);
Result<std::optional<std::int32_t>> optional_i32(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key);
// A member that may be absent but, when present, must be true or false (null is refused).
Result<bool> bool_or_false(const Json& object, std::string_view key);
// The member as an array (required, or absent giving an empty one); null is refused either way.
Result<const Json*> required_array(const Json& object, std::string_view key);
Result<std::vector<std::string>> string_list_or_empty(const Json& object, std::string_view key);

// Each item of a JSON array read by `read_one`, in order; the first item's failure.
template <class T, class Items, class ReadOne>
Result<std::vector<T>> read_list(const Items& items, ReadOne read_one) {
    std::vector<T> out;
    for (const auto& item : items) out.push_back(VANTREL_TRY_VALUE(read_one(item)));
    return out;
}

}  // namespace vantrel::firmware
