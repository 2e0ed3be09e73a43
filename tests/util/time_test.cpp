/*
 * Checks timestamp handling: the fixed store layout from timestamp_text, configurable RFC 3339
 * output, strict and relaxed parsing, day arithmetic that reports out-of-range results, and the
 * capped conversion of configured seconds to a duration. The at helper builds UTC time points from
 * civil fields. Each table row streams its label into failure messages.
 */
#include "util/time.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

using namespace std::chrono;

// Builds a UTC TimePoint from date and time-of-day fields; extra adds the sub-second part after
// whole seconds.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds extra = nanoseconds{0}) {
    return TimePoint{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + extra};
}

TEST(Time, StoreTimeStampLayout) {
    struct Case {
        const char* label;
        TimePoint when;
        const char* text;
    };
    // The fraction is written in groups of 3, 6 or 9 digits, the shortest that holds the value
    // exactly, and left out when zero. The offset is always +00:00. Before 1970 the fraction still
    // counts forward from the earlier whole second, so 23:59:59.500.
    const Case cases[] = {
        {"whole second", at(2024, 5, 1, 12, 0, 0), "2024-05-01T12:00:00+00:00"},
        {"milliseconds", at(2024, 5, 1, 12, 0, 0, milliseconds{120}), "2024-05-01T12:00:00.120+00:00"},
        {"microseconds", at(2024, 5, 1, 12, 0, 0, microseconds{123456}), "2024-05-01T12:00:00.123456+00:00"},
        {"one microsecond", at(2024, 5, 1, 12, 0, 0, microseconds{1}), "2024-05-01T12:00:00.000001+00:00"},
        {"nanoseconds", at(2024, 5, 1, 12, 0, 0, nanoseconds{123456789}), "2024-05-01T12:00:00.123456789+00:00"},
        {"one nanosecond", at(2024, 5, 1, 12, 0, 0, nanoseconds{1}), "2024-05-01T12:00:00.000000001+00:00"},
        {"before 1970", at(1969, 12, 31, 23, 59, 59, milliseconds{500}), "1969-12-31T23:59:59.500+00:00"},
        {"epoch", TimePoint{}, "1970-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(timestamp_text(c.when), c.text) << c.label;
}

TEST(Time, OtherLayouts) {
    // At micro precision the extra digits are cut, not rounded: .123456789 gives .123456.
    const auto when = at(2026, 12, 13, 13, 53, 34, nanoseconds{123456789});
    EXPECT_EQ(format_rfc3339(when, FractionDigits::micro, UtcOffsetStyle::zulu), "2026-12-13T13:53:34.123456Z");
    // Without a style argument the offset is written as +00:00.
    EXPECT_EQ(format_rfc3339(when, FractionDigits::none), "2026-12-13T13:53:34+00:00");
    // Milli precision keeps its digits even when they are all zero.
    EXPECT_EQ(format_rfc3339(at(2026, 1, 1, 0, 0, 0), FractionDigits::milli, UtcOffsetStyle::zulu),
              "2026-01-01T00:00:00.000Z");
}

TEST(Time, StoreTextsSortInTimeOrder) {
    const TimePoint times[] = {at(2024, 5, 1, 12, 0, 0), at(2024, 5, 1, 12, 0, 0, nanoseconds{1}),
                               at(2024, 5, 1, 12, 0, 0, milliseconds{120}), at(2024, 5, 1, 12, 0, 0, milliseconds{121}),
                               at(2024, 5, 1, 12, 0, 1), at(2025, 1, 1, 0, 0, 0)};
    // Byte order matches time order: '+' sorts before '.', so a whole second precedes any fraction
    // of it, and shorter groups compare digit by digit, as in ".120" < ".121".
    for (std::size_t i = 1; i < std::size(times); ++i) {
        EXPECT_LT(timestamp_text(times[i - 1]), timestamp_text(times[i])) << i;
    }
}

TEST(Time, ParsesStrictAndRelaxedForms) {
    const auto noon = at(2024, 5, 1, 12, 0, 0);
    struct Case {
        const char* label;
        const char* text;
        std::optional<TimePoint> expected;
        bool strict;  // also accepted by parse_rfc3339 alone
    };
    // Offsets are subtracted to get UTC: 14:30+02:30 is noon. Fraction digits past nine are cut,
    // and second 60 rolls into the next minute. The non-strict rows with a value are relaxed forms
    // that only parse_timestamp accepts.
    const Case cases[] = {
        {"zulu", "2024-05-01T12:00:00Z", noon, true},
        {"lower-case z", "2024-05-01T12:00:00z", noon, true},
        {"plus zero", "2024-05-01T12:00:00+00:00", noon, true},
        {"positive offset", "2024-05-01T14:30:00+02:30", noon, true},
        {"negative offset", "2024-05-01T07:00:00-05:00", noon, true},
        {"fraction", "2024-05-01T12:00:00.5Z", noon + milliseconds{500}, true},
        {"digits past nine ignored", "2024-05-01T12:00:00.1234567899Z", noon + nanoseconds{123456789}, true},
        {"leap second", "2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0), true},
        {"space and utc", "2024-05-01 12:00:00 utc", noon, false},
        {"UTC upper case", "2024-05-01T12:00:00UTC", noon, false},
        {"lower-case t", "2024-05-01t12:00:00Z", noon, false},
        {"offset without colon", "2024-05-01T13:00:00+0100", noon, false},
        {"blank before offset", "2024-05-01T13:00:00 +01:00", noon, false},
        {"blank inside offset", "2024-05-01T13:00:00+01 00", noon, false},
        {"blanks between components", "2024 - 05 - 01T12 : 00 : 00Z", noon, false},
        {"short fields", "2024-5-1T12:0:0Z", noon, false},
        {"unicode minus", "2024-05-01T07:00:00\u221205:00", noon, false},
        {"trailing blank", "2024-05-01T12:00:00Z ", noon, false},
        {"date only", "2024-05-01", std::nullopt, false},
        {"no offset", "2024-05-01T12:00:00", std::nullopt, false},
        {"offset hours only", "2024-05-01T12:00:00+01", std::nullopt, false},
        {"offset minutes 60", "2024-05-01T12:00:00+01:60", std::nullopt, false},
        {"offset 24 hours", "2024-05-01T12:00:00+24:00", std::nullopt, false},
        {"february 30", "2024-02-30T00:00:00Z", std::nullopt, false},
        {"hour 24", "2024-05-01T24:00:00Z", std::nullopt, false},
        {"second 61", "2024-05-01T12:00:61Z", std::nullopt, false},
        {"trailing junk", "2024-05-01T12:00:00Zjunk", std::nullopt, false},
        {"empty fraction", "2024-05-01T12:00:00.Z", std::nullopt, false},
        {"two separators", "2024-05-01TT12:00:00Z", std::nullopt, false},
        {"year beyond the clock", "9999-01-01T00:00:00Z", std::nullopt, false},
        {"empty", "", std::nullopt, false},
    };
    // Rows without a value are checked against parse_timestamp only; relaxed rows with a value
    // must be rejected by parse_rfc3339.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.label;
        if (c.strict) {
            EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.label;
        }
        if (!c.strict && c.expected) {
            EXPECT_FALSE(parse_rfc3339(c.text)) << c.label;
        }
    }
}

TEST(Time, DayArithmeticSaturates) {
    const auto noon = at(2024, 5, 1, 12, 0, 0);
    // Day steps keep the time of day and cross month ends, 30 days back from May 1 being April 1.
    EXPECT_EQ(add_days(noon, -30), at(2024, 4, 1, 12, 0, 0));
    EXPECT_EQ(add_days(noon, 1), at(2024, 5, 2, 12, 0, 0));
    // A result outside what TimePoint can hold gives an empty optional, also for the int64
    // extremes, which must not overflow inside.
    EXPECT_FALSE(add_days(noon, -1'000'000));
    EXPECT_FALSE(add_days(noon, std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(add_days(noon, std::numeric_limits<std::int64_t>::min()));
}

TEST(Time, SecondsToDurationIsCapped) {
    // Fractional seconds are kept.
    EXPECT_EQ(seconds_to_duration(1.5), milliseconds{1500});
    EXPECT_EQ(seconds_to_duration(0.1), milliseconds{100});
    // NaN and negative inputs clamp to zero, while huge values and infinity clamp to
    // kMaxConfiguredDuration.
    EXPECT_EQ(seconds_to_duration(std::nan("")), nanoseconds{0});
    EXPECT_EQ(seconds_to_duration(-3), nanoseconds{0});
    EXPECT_EQ(seconds_to_duration(1e300), kMaxConfiguredDuration);
    EXPECT_EQ(seconds_to_duration(std::numeric_limits<double>::infinity()), kMaxConfiguredDuration);
}

}  // namespace
}  // namespace quorvane::util
