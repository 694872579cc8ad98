// The number and text readers of src/util: each reads or refuses any text, and what reads is
// written back as text that reads as the same value (integers, node ids, base64, floats).
#include <cmath>
#include <string>

#include "fuzz_target.h"
#include "util/base64.h"
#include "util/decimal_text.h"
#include "util/float_text.h"
#include "util/hex.h"
#include "util/int_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace {
namespace util_fuzz {

using namespace vantrel;

template <class Parse>
void integer_round_trip(std::string_view text, Parse parse, std::string_view what) {
    auto value = parse(text);
    if (!value) return;
    auto again = parse(std::to_string(*value));
    fuzz::check(again.ok() && *again == *value, std::string(what) + " does not read back");
}

}  // namespace util_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(util) {
    using namespace vantrel;
    using util_fuzz::integer_round_trip;
    const std::string_view text = fuzz::text_of(data, size);
    integer_round_trip(text, parse_u8, "a u8");
    integer_round_trip(text, parse_u16, "a u16");
    integer_round_trip(text, parse_u32, "a u32");
    integer_round_trip(text, parse_u64, "a u64");
    integer_round_trip(text, parse_i32, "an i32");
    integer_round_trip(text, parse_i64, "an i64");

    if (auto node = parse_node_id(text)) {
        fuzz::check(parse_node_id(node_id_text(*node)) == node, "a node id does not read back");
    }
    if (auto bytes = base64_decode(text)) {
        auto again = base64_decode(base64_encode(*bytes));
        fuzz::check(again.ok() && *again == *bytes, "base64 does not read back");
    }
    (void)parse_hex_digits(text);
    // Its contract: a well-formed literal.
    if (is_decimal_number(text)) (void)decimal_below_one(text);
    if (auto value = parse_plain_decimal(text); value && std::isfinite(*value)) {
        constexpr FloatLayout kPlain{-400, 400, false, false};
        const std::string written = layout_digits(shortest_digits(*value), kPlain);
        const auto again = parse_plain_decimal(written);
        fuzz::check(again && *again == *value, "a decimal does not read back: " + written);
    }

    const auto invalid = utf8::first_invalid(text);
    fuzz::check(invalid.has_value() != utf8::valid(text), "first_invalid and valid disagree");
    const std::string lossy = utf8::decode_lossy(text);
    fuzz::check(utf8::valid(lossy), "decode_lossy gives invalid UTF-8");
    if (!invalid) fuzz::check(lossy == text, "decode_lossy changes valid UTF-8");
    (void)utf8::character_count(lossy);
    for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len ? len : 1)
        (void)utf8::decode_at(text, pos, len);
    fuzz::check(utf8::valid(fold_case(lossy)), "fold_case gives invalid UTF-8");
    fuzz::check(utf8::valid(std::string(trim(lossy))), "trim cuts a character");
    const std::string line = one_line(lossy);
    fuzz::check(utf8::valid(line), "one_line gives invalid UTF-8");
    (void)ascii_lowercase(text);
    return 0;
}
