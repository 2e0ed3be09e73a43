/*
 * Reads and writes UTC time points as text. Both readers scan with Scanner into a Parts record and
 * pass it to to_time_point, which checks ranges and the calendar and folds the zone offset into
 * nanoseconds since the epoch. parse_timestamp tries the strict RFC 3339 form first and falls back
 * to the relaxed reader, which tolerates white space, short fields, signed years and several zone
 * spellings. format_rfc3339 writes the strict form, always in UTC. The remaining functions do
 * overflow-checked day arithmetic and clamp seconds into a duration.
 */
#include "util/time.h"

#include <cmath>
#include <limits>

#include "util/text.h"

namespace quorvane::util {
namespace {

using std::chrono::nanoseconds;

// The parts of a date-time as read, before validation.
struct Parts {
    std::int64_t year = 0;
    std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    std::int64_t offset_seconds = 0;  // east of UTC
};

// Validates the parts and turns them into a UTC time point.
std::optional<TimePoint> to_time_point(const Parts& p) {
    // Years must stay within ±32767, the range std::chrono::year treats as valid, before the int
    // cast below.
    if (p.year < -32767 || p.year > 32767) return std::nullopt;
    // The coarse day check keeps the unsigned casts small; ymd.ok() then rejects days the month
    // lacks, such as 2023-02-30.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31) return std::nullopt;
    if (p.hour > 23 || p.minute > 59 || p.second > 60 || p.nanos > 999'999'999) return std::nullopt;
    // The offset must be under a full day. This is also what rejects relaxed offsets with more
    // than 23 hours.
    if (p.offset_seconds <= -86400 || p.offset_seconds >= 86400) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(p.year)},
                                          std::chrono::month{static_cast<unsigned>(p.month)},
                                          std::chrono::day{static_cast<unsigned>(p.day)}};
    if (!ymd.ok()) return std::nullopt;
    // days counts from 1970-01-01 and is negative before it. The offset is subtracted below, so
    // 10:00:00+02:00 becomes 08:00:00 UTC.
    const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // A leap second (:60) is read as the first second of the next minute.
    const std::int64_t seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offset_seconds;
    // Dividing first and subtracting one keeps seconds * 1e9 + nanos inside int64 for both signs,
    // since nanos is below 1e9.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (seconds > limit || seconds < -limit) return std::nullopt;
    return TimePoint{nanoseconds{seconds * 1'000'000'000 + p.nanos}};
}

// A cursor over the text with the small scanning steps both readers use.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // At the end this returns '\0', so callers can compare characters without checking at_end
    // first.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    std::string_view rest() const { return text_.substr(pos_); }
    void advance(std::size_t n) { pos_ += n; }

    bool eat(char ch) {
        // at_end is checked as well, so eat('\0') cannot succeed past the end.
        if (peek() != ch || at_end()) return false;
        ++pos_;
        return true;
    }

    // Between min and max ASCII digits (stops at the first non-digit or after max).
    std::optional<std::int64_t> number(std::size_t min, std::size_t max) {
        std::size_t n = 0;
        std::int64_t value = 0;
        while (n < max && !at_end() && peek() >= '0' && peek() <= '9') {
            // Guards against int64 overflow when max is unbounded, as for the relaxed signed year.
            // A longer digit run makes the number fail instead of wrapping.
            if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
            value = value * 10 + (peek() - '0');
            ++pos_;
            ++n;
        }
        if (n < min) return std::nullopt;
        return value;
    }

    // "." and 1+ digits: the first nine give the nanoseconds, the rest are skipped.
    std::optional<std::int64_t> fraction_after_point() {
        std::size_t n = 0;
        std::int64_t value = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            if (n < 9) {
                value = value * 10 + (peek() - '0');
                ++n;
            }
            ++pos_;
        }
        if (n == 0) return std::nullopt;
        // Scales to nanoseconds: ".5" gives 500000000 and ".123" gives 123000000. Digits past the
        // ninth are dropped, not rounded.
        for (; n < 9; ++n) value *= 10;
        return value;
    }

    // The position is recovered from the length of the trimmed remainder. It therefore advances by
    // whole White_Space characters and stops at invalid UTF-8.
    void skip_white_space() { pos_ = text_.size() - trim_white_space_start(rest()).size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(TimePoint when, FractionDigits fraction, UtcOffsetStyle offset) {
    const auto since_epoch = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch());
    // floor (not truncation) to days keeps in_day non-negative for times before 1970, so secs and
    // nanos never go negative.
    const auto day_point = std::chrono::floor<std::chrono::days>(std::chrono::sys_time<nanoseconds>{since_epoch});
    const std::chrono::year_month_day ymd{day_point};
    const std::int64_t in_day = (std::chrono::sys_time<nanoseconds>{since_epoch} - day_point).count();
    const std::int64_t secs = in_day / 1'000'000'000;
    const std::int64_t nanos = in_day % 1'000'000'000;

    int digits = 0;  // of the fraction
    std::int64_t fraction_value = 0;
    // automatic picks the shortest of 0, 3, 6 or 9 digits that loses nothing. For example,
    // 120000000 ns gives ".120" and 120500000 ns gives ".120500".
    if (fraction == FractionDigits::automatic) {
        if (nanos == 0) {
            fraction = FractionDigits::none;
        } else if (nanos % 1'000'000 == 0) {
            fraction = FractionDigits::milli;
        } else if (nanos % 1000 == 0) {
            fraction = FractionDigits::micro;
        } else {
            fraction = FractionDigits::nano;
        }
    }
    // An explicit milli or micro truncates the finer digits; none writes no fraction.
    switch (fraction) {
    case FractionDigits::milli: digits = 3, fraction_value = nanos / 1'000'000; break;
    case FractionDigits::micro: digits = 6, fraction_value = nanos / 1000; break;
    case FractionDigits::nano: digits = 9, fraction_value = nanos; break;
    default: break;
    }

    // Every store time stamp goes through here, several per alert: the digits
    // are written in place ("YYYY-MM-DDTHH:MM:SS" is 19 characters; a
    // nanosecond time point's year always has four digits).
    const auto put = [](char* end, std::int64_t value, int width) {
        // Writes width digits backwards, ending just before end, and zero-pads short values; put(p
        // + 7, 3, 2) writes "03" at positions 5 and 6.
        for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
    };
    std::string out(19, '\0');
    char* p = out.data();
    put(p + 4, static_cast<int>(ymd.year()), 4);
    put(p + 7, static_cast<unsigned>(ymd.month()), 2);
    put(p + 10, static_cast<unsigned>(ymd.day()), 2);
    put(p + 13, secs / 3600, 2);
    put(p + 16, secs / 60 % 60, 2);
    put(p + 19, secs % 60, 2);
    // The separators go in after the digits, which never touch these positions.
    p[4] = p[7] = '-';
    p[10] = 'T';
    p[13] = p[16] = ':';
    if (digits > 0) {
        out.resize(20 + static_cast<std::size_t>(digits));
        out[19] = '.';
        put(out.data() + out.size(), fraction_value, digits);
    }
    // The time is already UTC, so the offset is only one of two spellings of zero.
    out += offset == UtcOffsetStyle::zulu ? "Z" : "+00:00";
    return out;
}

// Strict form: exact field widths, an uppercase T only, a fraction of any length, and Z, z or
// ±HH:MM with nothing after it. Range and calendar checks happen in to_time_point.
std::optional<TimePoint> parse_rfc3339(std::string_view text) {
    Scanner s(text);
    Parts p;
    const auto year = s.number(4, 4);
    if (!year || !s.eat('-')) return std::nullopt;
    const auto month = s.number(2, 2);
    if (!month || !s.eat('-')) return std::nullopt;
    const auto day = s.number(2, 2);
    if (!day || !s.eat('T')) return std::nullopt;
    const auto hour = s.number(2, 2);
    if (!hour || !s.eat(':')) return std::nullopt;
    const auto minute = s.number(2, 2);
    if (!minute || !s.eat(':')) return std::nullopt;
    const auto second = s.number(2, 2);
    if (!second) return std::nullopt;
    p.year = *year, p.month = *month, p.day = *day, p.hour = *hour, p.minute = *minute, p.second = *second;
    if (s.eat('.')) {
        const auto nanos = s.fraction_after_point();
        if (!nanos) return std::nullopt;
        p.nanos = *nanos;
    }
    if (s.eat('Z') || s.eat('z')) {
        p.offset_seconds = 0;
    } else {
        const char sign = s.peek();
        if (sign != '+' && sign != '-') return std::nullopt;
        s.advance(1);
        const auto oh = s.number(2, 2);
        if (!oh || !s.eat(':')) return std::nullopt;
        const auto om = s.number(2, 2);
        // Offset hours above 23 and minutes above 59 are rejected here.
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        p.offset_seconds = (*oh * 3600 + *om * 60) * (sign == '-' ? -1 : 1);
    }
    if (!s.at_end()) return std::nullopt;
    return to_time_point(p);
}

std::optional<TimePoint> parse_relaxed_timestamp(std::string_view text) {
    Scanner s(text);
    Parts p;
    // Year: a sign and any number of digits, or 1 to 4 digits.
    s.skip_white_space();
    // A signed year may have any number of digits, such as "+12345"; number's overflow guard and
    // the ±32767 check in to_time_point bound it.
    if (s.peek() == '-' || s.peek() == '+') {
        const bool negative = s.peek() == '-';
        s.advance(1);
        const auto year = s.number(1, std::numeric_limits<std::size_t>::max());
        if (!year) return std::nullopt;
        p.year = negative ? -*year : *year;
    } else {
        const auto year = s.number(1, 4);
        if (!year) return std::nullopt;
        p.year = *year;
    }
    // One number of 1..2 digits after optional white space, a literal, and so on.
    const auto field = [&s](std::int64_t& out) {
        s.skip_white_space();
        const auto v = s.number(1, 2);
        if (!v) return false;
        out = *v;
        return true;
    };
    const auto literal = [&s](char ch) {
        s.skip_white_space();
        return s.eat(ch);
    };
    if (!literal('-') || !field(p.month) || !literal('-') || !field(p.day)) return std::nullopt;
    // No white space is skipped before the separator, so exactly one T, t or space joins date and
    // time; field then skips any white space after it.
    if (!(s.eat('T') || s.eat('t') || s.eat(' '))) return std::nullopt;
    if (!field(p.hour) || !literal(':') || !field(p.minute) || !literal(':') || !field(p.second)) return std::nullopt;
    if (s.eat('.')) {
        const auto nanos = s.fraction_after_point();
        if (!nanos) return std::nullopt;
        p.nanos = *nanos;
    }
    s.skip_white_space();
    const std::string_view rest = s.rest();
    constexpr std::string_view minus_sign = "\xE2\x88\x92";  // U+2212
    // "UTC" in any letter case, or Z or z, means offset zero. Only white space may follow, so
    // "UTC+02:00" is rejected.
    if (rest.size() >= 3 && ascii_iequals(rest.substr(0, 3), "UTC")) {
        s.advance(3);
    } else if (s.eat('Z') || s.eat('z')) {
    } else {
        bool negative = false;
        if (s.eat('+')) {
        } else if (s.eat('-')) {
            negative = true;
        } else if (rest.substr(0, minus_sign.size()) == minus_sign) {
            s.advance(minus_sign.size());
            negative = true;
        } else {
            return std::nullopt;
        }
        // Offset hours are exactly two digits. Values above 23 fail through the one-day offset
        // limit in to_time_point: 99:00 fails, while 23:59 gives 86340 seconds and passes.
        const auto oh = s.number(2, 2);
        if (!oh) return std::nullopt;
        // Any run of colons and white space may separate hours and minutes.
        while (!s.at_end()) {
            if (s.eat(':')) continue;
            const std::string_view before = s.rest();
            s.skip_white_space();
            if (s.rest().size() == before.size()) break;
        }
        // Requiring 0 to 5 as the first minute digit bounds the minutes at 59.
        if (s.peek() < '0' || s.peek() > '5') return std::nullopt;
        const auto om = s.number(2, 2);
        if (!om) return std::nullopt;
        p.offset_seconds = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
    }
    s.skip_white_space();
    if (!s.at_end()) return std::nullopt;
    return to_time_point(p);
}

std::optional<TimePoint> parse_timestamp(std::string_view text) {
    // Only text the strict reader rejects goes to the relaxed reader.
    if (auto strict = parse_rfc3339(text)) return strict;
    return parse_relaxed_timestamp(text);
}

std::optional<TimePoint> add_days(TimePoint when, std::int64_t days) {
    std::int64_t shift = 0;
    std::int64_t result = 0;
    const std::int64_t now = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch()).count();
    // A day is 86400 * 1e9 nanoseconds. Both the multiplication and the addition are checked, so
    // any days beyond ±106751, or a sum past the int64 range, yields nullopt instead of wrapping.
    if (__builtin_mul_overflow(days, std::int64_t{86400} * 1'000'000'000, &shift) ||
        __builtin_add_overflow(now, shift, &result)) {
        return std::nullopt;
    }
    return TimePoint{nanoseconds{result}};
}

std::chrono::nanoseconds seconds_to_duration(double seconds) {
    // NaN, zero and negative values give a zero duration.
    if (std::isnan(seconds) || seconds <= 0.0) return nanoseconds{0};
    const double cap = static_cast<double>(kMaxConfiguredDuration.count());
    // Values at or above the cap return kMaxConfiguredDuration itself.
    if (seconds >= cap) return kMaxConfiguredDuration;
    // llround rounds to the nearest nanosecond, halves away from zero; 0.25 seconds gives
    // 250000000 ns.
    return nanoseconds{static_cast<std::int64_t>(std::llround(seconds * 1e9))};
}

}  // namespace quorvane::util
