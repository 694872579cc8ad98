/*
 * Writes floating-point values with the fewest digits that read back as the same value, in a
 * layout the caller picks. std::to_chars supplies scientific text, from_scientific reduces it to
 * bare digits and a point position, and lay_out builds the final text from those. format_shortest
 * runs the whole path into the caller's buffer, while shortest_digits and layout_digits split it
 * in two. Apart from that path, decimal_below_one judges a literal from its text alone.
 */
#include "util/float_text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vantrel {
namespace {

// Digits of to_chars scientific output "-d.ddde+XX", without the point and trailing zeros.
struct RawDigits {
    // Not zero-terminated: `count` bounds it. The shortest form of a double needs at most 17
    // digits.
    char digits[32];
    int count = 0;
    int point = 0;  // value = 0.DIGITS x 10^point
    bool negative = false;
};

RawDigits from_scientific(const char* begin, const char* end) {
    RawDigits d;
    const char* p = begin;
    if (p < end && *p == '-') {
        d.negative = true;
        ++p;
    }
    const char* e = p;
    while (e < end && *e != 'e') ++e;
    for (const char* q = p; q < e; ++q)
        if (*q != '.') d.digits[d.count++] = *q;
    int exp = 0;
    // from_chars accepts "-" but not "+", so a plus sign is stepped over.
    if (e < end) std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    // Scientific form has its point after the first digit and 0.DIGITS has it before, hence the
    // one more: 1234.5 arrives as "1.2345e+03" and becomes 12345 with point 4.
    d.point = exp + 1;
    if (d.count == 1 && d.digits[0] == '0') d.point = 1;
    return d;
}

// Kept generic so that a float gets its own shortest digits: 0.1f gives "1", but widened to double
// first it would give 0.10000000149011612.
template <class F>
RawDigits shortest_raw(F value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return from_scientific(buf, r.ptr);
}

// Lays out the digits into `out` (large enough for the layout) and returns the length.
std::size_t lay_out(char* out, bool negative, const char* digits, int n, int point,
                    const FloatLayout& layout) {
    char* p = out;
    if (negative) *p++ = '-';
    // Back to the scientific exponent, the one the layout's limits for the plain form are compared
    // with.
    const int exp = point - 1;
    auto put = [&](const char* s, int len) {
        std::memcpy(p, s, static_cast<std::size_t>(len));
        p += len;
    };
    auto zeros = [&](int count) {
        for (int i = 0; i < count; ++i) *p++ = '0';
    };
    if (exp >= layout.plain_min_exp && exp <= layout.plain_max_exp) {
        // Below one: 0.05 has digits "5" and point -1, so one zero goes between "0." and the 5.
        if (point <= 0) {
            put("0.", 2);
            zeros(-point);
            put(digits, n);
        } else if (point >= n) {
            // A whole number: 1200 has digits "12" and point 4, so two zeros follow.
            put(digits, n);
            zeros(point - n);
            if (layout.whole_point_zero) put(".0", 2);
        } else {
            put(digits, point);
            *p++ = '.';
            put(digits + point, n - point);
        }
        return static_cast<std::size_t>(p - out);
    }
    *p++ = digits[0];
    // A single digit takes no point: "1e21", not "1.e21".
    if (n > 1) {
        *p++ = '.';
        put(digits + 1, n - 1);
    }
    *p++ = 'e';
    if (exp < 0)
        *p++ = '-';
    else if (layout.exp_plus_sign)
        *p++ = '+';
    // Written without leading zeros, so to_chars's "e-07" comes out as "e-7".
    p = std::to_chars(p, p + 8, std::abs(exp)).ptr;
    return static_cast<std::size_t>(p - out);
}

template <class F>
std::size_t format(char (&buf)[kFloatTextMax], F value, const FloatLayout& layout) {
    const RawDigits d = shortest_raw(value);
    return lay_out(buf, d.negative, d.digits, d.count, d.point, layout);
}

DecimalDigits to_decimal(const RawDigits& r) {
    return DecimalDigits{std::string(r.digits, static_cast<std::size_t>(r.count)), r.point,
                         r.negative};
}

}  // namespace

DecimalDigits shortest_digits(double value) {
    return to_decimal(shortest_raw(value));
}
DecimalDigits shortest_digits(float value) {
    return to_decimal(shortest_raw(value));
}

std::string layout_digits(const DecimalDigits& d, const FloatLayout& layout) {
    const int n = static_cast<int>(d.digits.size());
    // Room for the sign, the digits, the zeros of the widest plain form and the point.
    const int plain_zeros = std::max({0, -d.point, d.point - n});
    // The spare 16 also cover the exponent form. The size is an upper bound, and the resize cuts
    // it to the length written.
    std::string out(static_cast<std::size_t>(n + plain_zeros + 16), '\0');
    out.resize(lay_out(out.data(), d.negative, d.digits.data(), n, d.point, layout));
    return out;
}

std::size_t format_shortest(char (&buf)[kFloatTextMax], double value, const FloatLayout& layout) {
    return format(buf, value, layout);
}
std::size_t format_shortest(char (&buf)[kFloatTextMax], float value, const FloatLayout& layout) {
    return format(buf, value, layout);
}

// Compares the magnitude only, ignoring the sign. Working on the text avoids rounding:
// 0.99999999999999999999 would become 1 as a double. The literal must already be a well-formed
// number, since its characters aren't checked here.
bool decimal_below_one(std::string_view literal) noexcept {
    std::size_t i = 0;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) ++i;
    long long point = 0;  // value = 0.DIGITS x 10^point, DIGITS starting at the first non-zero
    bool seen_nonzero = false;
    bool after_point = false;
    for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
        const char c = literal[i];
        if (c == '.') {
            after_point = true;
        } else if (!seen_nonzero) {
            if (c != '0') {
                seen_nonzero = true;
                if (!after_point) ++point;
            } else if (after_point) {
                --point;
            }
        } else if (!after_point) {
            ++point;
        }
    }
    // Zero is below one whatever its exponent.
    if (!seen_nonzero) return true;
    long long exponent = 0;
    bool exponent_negative = false;
    if (i < literal.size()) {
        ++i;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-'))
            exponent_negative = literal[i++] == '-';
        // Capped: a literal can't hold enough digits to make up for a larger exponent.
        for (; i < literal.size(); ++i)
            if (exponent < 100000000) exponent = exponent * 10 + (literal[i] - '0');
    }
    // 0.DIGITS starts with a non-zero digit, so it lies from 0.1 up to 1, and the value is below
    // one exactly when the total power is 0 or less. "12e-2" gives 2 - 2 = 0, true; "0.05e2" gives
    // -1 + 2 = 1, false.
    return point + (exponent_negative ? -exponent : exponent) <= 0;
}

}  // namespace vantrel
