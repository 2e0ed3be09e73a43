#pragma once
// Strict number reading and the program's number layouts.
//
// Reading follows one grammar everywhere instead of whatever std::from_chars,
// strtod or nlohmann happen to accept (no leading white space, no hex, no
// "nan(...)", nothing left over). Writing floats uses the shortest digits that
// read back to the same double, laid out as the JSON writer of the program
// requires ("10.0", "12.34", "1e16", "1e-7"); written by hand because neither
// nlohmann ("1e+16") nor fmt ("1e+16", "10") gives that layout.
// All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::util {

// Integers: an optional sign ("+" always, "-" only for signed types) and one or
// more ASCII digits, nothing else; the value must fit the type (overflow: none).
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);

// Decimal floating point: optional sign, digits with an optional fraction
// ("1", "1.", ".5", "1.5") and an optional exponent ("e5", "E-5", "e+5"), or one
// of the words inf, infinity, nan in any letter case (optionally signed).
// A comma is no decimal point. Too large magnitudes give +-infinity, too small
// ones +-0 (like any decimal reader rounding to the nearest double).
std::optional<double> parse_f64(std::string_view text);

// parse_f64, but only finite results (no words, no overflow to infinity).
std::optional<double> parse_finite_f64(std::string_view text);

// The JSON writer's layout of a double: shortest round-trip digits, always with
// a fraction or exponent: 0.0, -0.0, 10.0, 12.34, 0.05, 1e16, 1.5e-7, 1e300.
// Plain notation is used while the decimal point falls within 16 digits of the
// first digit and the value is at least 1e-5; otherwise d[.ddd]e<exp>.
// Non-finite values give "null" (what the JSON writer writes for them).
std::string format_json_f64(double value);

// Shortest round-trip digits always in plain positional notation, without a
// forced fraction: 5, 0.1, 10000000000000000, 0.0000001, inf, -inf, NaN.
std::string format_plain_f64(double value);

// Exactly `decimals` digits after the point, rounded from the exact value of the
// double (e.g. format_fixed_f64(12.345, 1) == "12.3"; format_fixed_f64(0.05, 2) == "0.05").
std::string format_fixed_f64(double value, int decimals);

// Amounts. Grosze to złoty divides by 100 as a double.
double grosze_to_zloty(std::int64_t grosze);
// Złoty as text with exactly two decimals and a point, written from the whole
// grosze without rounding (1234 -> "12.34", 5 -> "0.05", -5 -> "-0.05",
// INT64_MAX -> "92233720368547758.07"). Below 10^15 grosze in magnitude (every
// amount an alert may carry included) it equals grosze_to_zloty() written with
// two decimals; above, the double loses grosze and this text does not.
std::string zloty_text(std::int64_t grosze);
// Złoty to grosze: times 100, rounded half away from zero, saturated to the int64
// limits; NaN gives 0.
std::int64_t zloty_to_grosze(double zloty);

}  // namespace quorvane::util
