/*
 * Checks the numeric text helpers: strict integer parsing into fixed-width types, decimal float
 * parsing with and without non-finite results, three float layouts (JSON, plain and fixed
 * decimals), and conversion between integer grosze and zloty doubles. Most checks build a table of
 * inputs and expected results and loop over it. Each row streams a label into the failure message,
 * so a failing row is named. Malformed inputs are tried against both a signed and an unsigned
 * parser, since the text is wrong whatever the sign rules.
 */
#include "util/number.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

// Boundary values: the widest int64 values must parse, one step past them must fail, and
// zloty_to_grosze saturates to them.
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(Number, IntegersAreStrict) {
    EXPECT_EQ(parse_i64("42"), 42);
    EXPECT_EQ(parse_i64("+42"), 42);
    EXPECT_EQ(parse_i64("-42"), -42);
    EXPECT_EQ(parse_i64("9223372036854775807"), kI64Max);
    // The minimum is accepted even though its magnitude is one more than the maximum's.
    EXPECT_EQ(parse_i64("-9223372036854775808"), kI64Min);
    // Leading zeros are plain decimal, not an octal prefix: "0007" is 7.
    EXPECT_EQ(parse_i64("0007"), 7);
    EXPECT_EQ(parse_u16("65535"), 65535);
    // A plus sign is allowed on unsigned types, while "-0" below is not.
    EXPECT_EQ(parse_u16("+0"), 0);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());

    struct Case {
        const char* label;
        const char* text;
    };
    // Leading or trailing blanks, other bases, decimal points, exponents, digit separators and
    // non-ASCII digits all reject, with no partial parse of a valid prefix.
    const Case rejects[] = {
        {"empty", ""},         {"sign only", "+"},       {"minus only", "-"},     {"blank", " 1"},
        {"trailing blank", "1 "}, {"hex", "0x10"},       {"fraction", "1.0"},     {"exponent", "1e3"},
        {"double sign", "+-1"}, {"underscore", "1_000"}, {"full-width digit", "\uFF11"},
    };
    for (const auto& c : rejects) {
        EXPECT_FALSE(parse_i64(c.text)) << c.label;
        EXPECT_FALSE(parse_u64(c.text)) << c.label;
    }
    // One past each int64 limit must fail rather than wrap.
    EXPECT_FALSE(parse_i64("9223372036854775808")) << "overflow";
    EXPECT_FALSE(parse_i64("-9223372036854775809")) << "underflow";
    EXPECT_FALSE(parse_u16("65536"));
    EXPECT_FALSE(parse_u16("-0")) << "unsigned types take no minus";
    EXPECT_FALSE(parse_u32("-1"));
    EXPECT_FALSE(parse_u64("18446744073709551616"));
}

TEST(Number, DecimalFloats) {
    struct Case {
        const char* label;
        const char* text;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // std::nullopt marks a rejection; EXPECT_EQ on optionals compares presence and value. Overflow
    // is no error here: too-large magnitudes give infinity and too-small ones give zero, even when
    // the exponent has more digits than any integer holds.
    const Case cases[] = {
        {"integer", "1", 1.0},
        {"point without fraction", "1.", 1.0},
        {"fraction without integer", ".5", 0.5},
        {"plus sign", "+1.5", 1.5},
        {"exponent", "-1e3", -1000.0},
        {"exponent with sign", "1E+2", 100.0},
        {"negative exponent", "25e-1", 2.5},
        {"inf", "inf", inf},
        {"infinity any case", "-InFiNiTy", -inf},
        {"too large", "1e500", inf},
        {"huge exponent", "1e99999999999999999999", inf},
        {"too small", "1e-500", 0.0},
        {"zero with huge exponent", "0e99999999999", 0.0},
        {"empty", "", std::nullopt},
        {"point only", ".", std::nullopt},
        {"exponent only", "e5", std::nullopt},
        {"exponent without digits", "1e", std::nullopt},
        {"comma", "1,5", std::nullopt},
        {"blank", " 1", std::nullopt},
        {"hex", "0x10", std::nullopt},
        {"nan payload", "nan(1)", std::nullopt},
        {"word prefix", "infx", std::nullopt},
        {"two signs", "--1", std::nullopt},
    };
    // NaN stays out of the table because NaN never compares equal to itself, so EXPECT_EQ would
    // fail even on a correct result.
    for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.value) << c.label;
    // ASSERT stops the test before the dereference below can touch an empty optional.
    ASSERT_TRUE(parse_f64("NaN"));
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    // Underflow keeps the sign: -1e-500 gives -0.0, which compares equal to 0.0, so only signbit
    // can tell.
    EXPECT_TRUE(std::signbit(*parse_f64("-1e-500")));
    // The parsed value must be the nearest double, the same one the compiler picks for the
    // literal, here also for the smallest normal double.
    EXPECT_EQ(parse_f64("0.1"), 0.1);
    EXPECT_EQ(parse_f64("2.2250738585072014e-308"), 2.2250738585072014e-308);

    // The finite variant rejects everything parse_f64 maps to infinity or NaN, overflow such as
    // 1e500 included.
    EXPECT_EQ(parse_finite_f64("12.5"), 12.5);
    EXPECT_FALSE(parse_finite_f64("inf"));
    EXPECT_FALSE(parse_finite_f64("nan"));
    EXPECT_FALSE(parse_finite_f64("1e500"));
}

TEST(Number, JsonFloatLayout) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a trailing ".0". Plain decimals cover decimal exponents -5 through 15, and
    // exponent form beyond that has no plus sign or padding. The digits are the shortest that read
    // back to the same double, and non-finite values become null. The literal 9007199254740993.0
    // already rounds to 2^53, which is why it prints ...992.0.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {10.0, "10.0"},
        {12.34, "12.34"},
        {0.05, "0.05"},
        {-12.5, "-12.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {9007199254740993.0, "9007199254740992.0"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.value), c.text) << c.text;
}

TEST(Number, PlainAndFixedLayouts) {
    // The plain layout never uses an exponent and drops ".0"; 1e-7 is written out with all its
    // zeros, and NaN and infinities are spelled out.
    EXPECT_EQ(format_plain_f64(5.0), "5");
    EXPECT_EQ(format_plain_f64(1.5), "1.5");
    EXPECT_EQ(format_plain_f64(1e16), "10000000000000000");
    EXPECT_EQ(format_plain_f64(1e-7), "0.0000001");
    EXPECT_EQ(format_plain_f64(-0.0), "-0");
    EXPECT_EQ(format_plain_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_plain_f64(-std::numeric_limits<double>::infinity()), "-inf");

    // Rounding works on the double's exact binary value, not on the literal as written, so the two
    // rows below round in opposite directions.
    EXPECT_EQ(format_fixed_f64(60.0, 1), "60.0");
    EXPECT_EQ(format_fixed_f64(0.5, 1), "0.5");
    EXPECT_EQ(format_fixed_f64(1.25, 1), "1.2") << "exact ties go to even";
    EXPECT_EQ(format_fixed_f64(12.345, 2), "12.35") << "12.345 is slightly above the tie";
}

TEST(Number, Amounts) {
    struct Case {
        std::int64_t grosze;
        const char* text;
    };
    // Every amount has exactly two decimals. Small negatives keep the sign with a leading zero, so
    // -5 gives "-0.05". kI64Min must print even though its magnitude has no int64 value.
    const Case cases[] = {
        {1234, "12.34"}, {5, "0.05"}, {100, "1.00"}, {0, "0.00"}, {-5, "-0.05"}, {-1999, "-19.99"},
        {-100, "-1.00"}, {100000000, "1000000.00"},
        // Beyond 2^53 a double holds no exact grosze: the text comes from the integer.
        {9007199254740993, "90071992547409.93"}, {-9007199254740993, "-90071992547409.93"},
        {kI64Max, "92233720368547758.07"}, {kI64Min, "-92233720368547758.08"},
    };
    for (const auto& c : cases) EXPECT_EQ(zloty_text(c.grosze), c.text) << c.grosze;
    // Where a double still holds every grosz (every alert amount included), the
    // text equals the two-decimal form of the division as a double.
    for (std::int64_t g : {std::int64_t{0}, std::int64_t{1}, std::int64_t{995}, std::int64_t{99999999},
                           std::int64_t{100000000}, std::int64_t{-100000000}, std::int64_t{999999999999999}}) {
        EXPECT_EQ(zloty_text(g), format_fixed_f64(grosze_to_zloty(g), 2)) << g;
    }
    // grosze_to_zloty divides by 100. A whole result keeps JSON's ".0", and 1234 grosze shows as
    // 12.34, not a long binary expansion.
    EXPECT_EQ(grosze_to_zloty(1000), 10.0);
    EXPECT_EQ(format_json_f64(grosze_to_zloty(1000)), "10.0");
    EXPECT_EQ(format_json_f64(grosze_to_zloty(1234)), "12.34");
    EXPECT_EQ(format_json_f64(grosze_to_zloty(5)), "0.05");

    // The double amount is scaled to grosze and rounded half away from zero.
    EXPECT_EQ(zloty_to_grosze(12.34), 1234);
    EXPECT_EQ(zloty_to_grosze(0.005), 1) << "half away from zero";
    EXPECT_EQ(zloty_to_grosze(-0.005), -1);
    EXPECT_EQ(zloty_to_grosze(10), 1000);
    // Out-of-range magnitudes and infinities saturate to the int64 limits instead of wrapping, and
    // NaN maps to zero.
    EXPECT_EQ(zloty_to_grosze(1e300), kI64Max);
    EXPECT_EQ(zloty_to_grosze(-1e300), kI64Min);
    EXPECT_EQ(zloty_to_grosze(std::numeric_limits<double>::infinity()), kI64Max);
    EXPECT_EQ(zloty_to_grosze(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace quorvane::util
