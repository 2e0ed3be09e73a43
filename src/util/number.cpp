/*
 * Reads integers and decimal floats under one strict grammar and writes doubles in three layouts.
 * The integer readers share one template that rejects overflow digit by digit. parse_f64 checks
 * the grammar itself, rebuilds the mantissa into one shape and leaves the conversion to
 * std::from_chars. The JSON and plain writers both take the shortest round-trip digits and the
 * point position from shortest_digits; they differ only in where they place the point and when
 * they switch to an exponent. The złoty helpers convert whole grosze to and from text and doubles.
 */
#include "util/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "util/text.h"

namespace quorvane::util {
namespace {

// Shared by the five parse_ functions. A leading '-' is taken only for signed Int; for unsigned
// types it reaches the digit loop and fails there. A sign alone or empty text gives nullopt, while
// leading zeros and "-0" are accepted.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (std::is_signed_v<Int> && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits.
    Int value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const Int digit = static_cast<Int>(ch - '0');
        if (negative) {
            // For a digit d, value*10 - d stays at or above min exactly when value >= (min + d) /
            // 10. For int32 and "-2147483648" the last step has value -214748364, d 8 and bound
            // -214748364, so it passes and yields min, while a final 9 would fail.
            if (value < (std::numeric_limits<Int>::min() + digit) / 10) return std::nullopt;
            value = static_cast<Int>(value * 10 - digit);
        } else {
            // Mirror bound for the positive side: for int32, value 214748364 may take a 7 (bound
            // 214748364) but not an 8 (bound 214748363).
            if (value > (std::numeric_limits<Int>::max() - digit) / 10) return std::nullopt;
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    return value;
}

// ASCII only, independent of the C locale that std::isdigit consults.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit: value = 0.d1d2d3... * 10^(point), i.e. `point`
// is where the decimal point falls relative to the first digit.
struct ShortestDigits {
    std::string digits;
    int point = 0;
};

// Precondition: magnitude is finite and greater than zero; both callers handle zero, sign and
// non-finite values first. to_chars in scientific form without a precision gives the shortest
// round-trip digits. For example, 12.34 becomes "1.234e+01", giving digits "1234" and point 2, and
// 0.05 becomes "5e-02", giving digits "5" and point -1.
ShortestDigits shortest_digits(double magnitude) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice for a double
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = text.find('e');
    ShortestDigits out;
    for (const char ch : text.substr(0, e)) {
        if (ch != '.') out.digits.push_back(ch);
    }
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars for an integer rejects a leading '+' but accepts '-' and leading zeros, so after
    // this both "+01" and "-07" read correctly.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Scientific notation puts the point after the first digit, one place further right than the
    // 0.d1d2... form the struct uses.
    out.point = exponent + 1;
    return out;
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }
std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_integer<std::uint32_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_integer<std::uint16_t>(text); }

std::optional<double> parse_f64(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // The sign is stripped here and applied at the very end, so from_chars never sees it and "-0"
    // yields -0.0. A sign before "nan" is accepted and dropped.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // An empty body, a lone "." or a bare "e5" has no mantissa digit and is rejected.
    if (int_digits + frac_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        const std::size_t exp_start = i;
        while (i < body.size() && is_digit(body[i])) {
            // Clamp: beyond a billion the value is infinite or zero anyway.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
            ++i;
        }
        // "1e" or "1e+" with no exponent digits is rejected rather than read as 1.
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    // Anything left after the exponent, white space included, makes the whole text invalid.
    if (i != body.size()) return std::nullopt;

    // Hand from_chars one canonical shape ("1." and ".5" become "1.0" and "0.5").
    std::string canonical;
    canonical.reserve(body.size() + 2);
    // For example, ".5e3" becomes "0.5e3". The exponent part is copied verbatim from mantissa_end,
    // so the clamped exponent is used only for the range test below.
    canonical.append(int_digits == 0 ? std::string_view("0") : body.substr(0, int_digits));
    canonical.push_back('.');
    canonical.append(frac_digits == 0 ? std::string_view("0") : body.substr(int_digits + 1, frac_digits));
    canonical.append(body.substr(mantissa_end));

    double value = 0.0;
    const char* const first = canonical.data();
    const char* const last = first + canonical.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars leaves value untouched on result_out_of_range, so this branch sets it.
    if (ec == std::errc::result_out_of_range) {
        // Out of range is overflow or underflow; tell them apart by where the
        // first significant digit falls.
        std::int64_t point = static_cast<std::int64_t>(int_digits);
        // point starts at the count of integer digits and drops by one for each leading zero, so
        // the value is 0.d... times 10^(point + exponent). For example, "0.001e-400" gives point
        // -2 and a sum of -402, hence 0.0, while "1e400" gives 401, hence infinity.
        std::size_t k = 0;
        for (; k < mantissa_end; ++k) {
            if (body[k] == '.') continue;
            if (body[k] != '0') break;
            --point;
        }
        // A positive sum means the magnitude is at least 1, which can only overflow.
        value = point + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != last) {
        // Any other error, or a character from_chars did not read, makes the text invalid.
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Rejects the words inf, infinity and nan and any overflow to infinity. Underflow to zero still
// passes.
std::optional<double> parse_finite_f64(std::string_view text) {
    const auto value = parse_f64(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::string format_json_f64(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    // The sign comes from signbit, so negative zero keeps its '-'.
    if (std::signbit(value)) out.push_back('-');
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return out + "0.0";
    // Traced through the branches: 10.0 has digits "1", kk 2 and k 1, so the first branch gives
    // "10.0". 12.34 has digits "1234", kk 2 and k -2, so the second gives "12.34". 0.05 has kk -1,
    // so the third gives "0.05". 1e16 (kk 17) and 1.5e-7 (kk -6) take the exponent form.
    const ShortestDigits d = shortest_digits(magnitude);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.point;           // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;        // exponent of the last digit
    // The last digit sits at or left of the units place, so the digits are padded with k zeros and
    // given ".0".
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits[0];
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Unlike format_json_f64, this never uses an exponent, so very large or small values spell out
// every zero; 1e300 gives 301 digits.
std::string format_plain_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return out + "0";
    const ShortestDigits d = shortest_digits(magnitude);
    const int length = static_cast<int>(d.digits.size());
    // For 1e-7, digits are "1" and point is -6, so six zeros follow "0.".
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - length), '0');
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.point));
    }
    return out;
}

std::string format_fixed_f64(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // 309 integer digits at most, plus the fraction.
    std::string buf(static_cast<std::size_t>(330 + (decimals > 0 ? decimals : 0)), '\0');
    // A negative decimals count is treated as zero. Fixed precision rounds the exact binary value
    // of the double, not its shortest decimal text.
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                                         decimals > 0 ? decimals : 0);
    if (ec != std::errc()) return "NaN";  // cannot happen with the buffer above
    // Only the written characters are kept; the rest of the buffer is NUL.
    buf.resize(static_cast<std::size_t>(end - buf.data()));
    return buf;
}

double grosze_to_zloty(std::int64_t grosze) { return static_cast<double>(grosze) / 100.0; }

std::string zloty_text(std::int64_t grosze) {
    // In unsigned arithmetic the magnitude of the smallest int64 fits too.
    const bool negative = grosze < 0;
    // Dividing the magnitude by 100 and taking the remainder splits whole złoty from grosze, so
    // -1234 gives "-12.34".
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(grosze) : static_cast<std::uint64_t>(grosze);
    // {:02} pads the grosze to two digits, so 5 gives "0.05".
    return fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

std::int64_t zloty_to_grosze(double zloty) {
    // NaN maps to 0. Infinities fall into the saturation below.
    if (std::isnan(zloty)) return 0;
    // Rounding happens after the multiplication in double, so 0.125 times 100 is 12.5, which
    // rounds to 13.
    const double rounded = std::round(zloty * 100.0);  // half away from zero
    constexpr double two_pow_63 = 9223372036854775808.0;
    // 2^63 is exact in a double. A rounded value at or above it cannot be cast to int64, while
    // -2^63 itself still converts; hence >= here and < below.
    if (rounded >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -two_pow_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

}  // namespace quorvane::util
