#include "util/float_text.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace vantrel {
namespace {

// Parses to_chars scientific output "-d.ddde+XX" into digits and point.
DecimalDigits from_scientific(const char* begin, const char* end) {
    DecimalDigits d;
    const char* p = begin;
    if (p < end && *p == '-') {
        d.negative = true;
        ++p;
    }
    const char* e = p;
    while (e < end && *e != 'e') ++e;
    for (const char* q = p; q < e; ++q)
        if (*q != '.') d.digits.push_back(*q);
    int exp = 0;
    if (e < end) std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.point = exp + 1;
    if (d.digits == "0") d.point = 1;
    return d;
}

template <class F>
DecimalDigits shortest(F value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return from_scientific(buf, r.ptr);
}

}  // namespace

DecimalDigits shortest_digits(double value) {
    return shortest(value);
}
DecimalDigits shortest_digits(float value) {
    return shortest(value);
}

std::string layout_digits(const DecimalDigits& d, const FloatLayout& layout) {
    std::string out;
    if (d.negative) out.push_back('-');
    const int exp = d.point - 1;
    const int n = static_cast<int>(d.digits.size());
    if (exp >= layout.plain_min_exp && exp <= layout.plain_max_exp) {
        if (d.point <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-d.point), '0');
            out.append(d.digits);
        } else if (d.point >= n) {
            out.append(d.digits);
            out.append(static_cast<std::size_t>(d.point - n), '0');
            if (layout.whole_point_zero) out.append(".0");
        } else {
            out.append(d.digits, 0, static_cast<std::size_t>(d.point));
            out.push_back('.');
            out.append(d.digits, static_cast<std::size_t>(d.point));
        }
        return out;
    }
    out.push_back(d.digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    if (exp < 0)
        out.push_back('-');
    else if (layout.exp_plus_sign)
        out.push_back('+');
    out.append(std::to_string(std::abs(exp)));
    return out;
}

}  // namespace vantrel
