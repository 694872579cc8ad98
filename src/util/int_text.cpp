/*
 * Parses decimal integers strictly, without skipping white space. Two templates, one for unsigned
 * and one for signed types, strip the sign and choose the largest magnitude the type allows. One
 * shared digit loop then works in 64 bits against that limit, and its fault code is turned into
 * the error text. The public functions only pick the type.
 */
#include "util/int_text.h"

#include <limits>

namespace vantrel {
namespace {

// Reads the digits of `text` as a magnitude no larger than `limit`. Overflow is reported as soon
// as the value leaves the range, even when an invalid character follows.
enum class DigitFault { none, invalid, overflow };

// Writes `out` only on success. An empty `digits` would give 0, so both callers refuse empty text
// first.
DigitFault read_magnitude(std::string_view digits, std::uint64_t limit, std::uint64_t& out) {
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return DigitFault::invalid;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so value * 10 + d can't wrap even for 64-bit limits. With
        // limit 255 and value 25, digit 5 passes (250 / 10 = 25) and digit 6 overflows (249 / 10 =
        // 24).
        if (value > (limit - d) / 10) return DigitFault::overflow;
        value = value * 10 + d;
    }
    out = value;
    return DigitFault::none;
}

template <class U>
Result<U> parse_unsigned(std::string_view text) {
    if (text.empty()) return fail(kIntEmpty);
    if (text.front() == '+') text.remove_prefix(1);
    // A lone "+" is reported as an invalid digit, not as empty text. A second sign reaches the
    // digit loop and fails there.
    if (text.empty()) return fail(kIntInvalidDigit);
    std::uint64_t value = 0;
    switch (read_magnitude(text, std::numeric_limits<U>::max(), value)) {
        case DigitFault::invalid:
            return fail(kIntInvalidDigit);
        case DigitFault::overflow:
            return fail(ErrorKind::too_large, kIntTooLarge);
        case DigitFault::none:
            break;
    }
    return static_cast<U>(value);
}

template <class S>
Result<S> parse_signed(std::string_view text) {
    using U = std::make_unsigned_t<S>;
    if (text.empty()) return fail(kIntEmpty);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fail(kIntInvalidDigit);
    // The negative range reaches one further than the positive: for 32 bits, 2147483648 against
    // 2147483647.
    const std::uint64_t limit = negative
                                    ? static_cast<std::uint64_t>(std::numeric_limits<S>::max()) + 1
                                    : static_cast<std::uint64_t>(std::numeric_limits<S>::max());
    std::uint64_t value = 0;
    switch (read_magnitude(text, limit, value)) {
        case DigitFault::invalid:
            return fail(kIntInvalidDigit);
        case DigitFault::overflow:
            if (negative) return fail(kIntTooSmall);
            return fail(ErrorKind::too_large, kIntTooLarge);
        case DigitFault::none:
            break;
    }
    if (!negative) return static_cast<S>(value);
    // Negates in the unsigned type, because the lowest value has no positive counterpart in S. For
    // "-2147483648", 0 - 2147483648 wraps to 2147483648, which converts to the minimum.
    return static_cast<S>(static_cast<U>(0) - static_cast<U>(value));
}

}  // namespace

Result<std::uint8_t> parse_u8(std::string_view text) {
    return parse_unsigned<std::uint8_t>(text);
}
Result<std::uint16_t> parse_u16(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}
Result<std::uint32_t> parse_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}
Result<std::uint64_t> parse_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}
Result<std::int32_t> parse_i32(std::string_view text) {
    return parse_signed<std::int32_t>(text);
}
Result<std::int64_t> parse_i64(std::string_view text) {
    return parse_signed<std::int64_t>(text);
}

}  // namespace vantrel
