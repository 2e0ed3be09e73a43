/*
 * Tests sanitize_alert_text(value, fallback, limit) and json_value_to_text. The table cases cover
 * replacing an img tag with its alt text, dropping control characters, trimming, falling back when
 * nothing is left, and a limit counted in characters. Further tests call the sanitiser from many
 * threads and time it on hostile 5 MiB inputs. The last table maps JSON values to optional text.
 */
#include "domain/alert_text.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.h"

namespace quorvane::domain {
namespace {

using Opt = std::optional<std::string>;

TEST(SanitizeAlertText, Cases) {
    struct Case {
        const char* label;
        Opt value;
        std::string fallback;
        std::size_t limit;
        std::string expected;
    };
    // An img tag is replaced by its alt only when white space, including U+00A0 or U+3000,
    // precedes alt and the value is non-empty and double-quoted; otherwise the tag stays. The
    // fallback is cut to the limit too, so "anonymous" with limit 4 gives "anon".
    const Case cases[] = {
        {"nickname absent", std::nullopt, "anonymous", 200, "anonymous"},
        {"nickname of blanks", Opt{"  \t \u00A0\u3000 "}, "anonymous", 200, "anonymous"},
        {"message absent", std::nullopt, "", 2000, ""},
        {"fallback cut to the limit", std::nullopt, "anonymous", 4, "anon"},
        {"img in capitals with ALT", Opt{R"(<IMG SRC="x.png" ALT="Super!">Dzięki)"}, "", 2000, "Super!Dzięki"},
        {"img without alt stays", Opt{R"(<img src="x.png">hej)"}, "", 2000, R"(<img src="x.png">hej)"},
        {"alt in single quotes stays", Opt{R"(<img alt='x'>)"}, "", 2000, R"(<img alt='x'>)"},
        {"alt needs white space before it", Opt{R"(<imgalt="x">)"}, "", 2000, R"(<imgalt="x">)"},
        {"unicode white space before alt", Opt{"<img\u00A0alt=\"ok\">"}, "", 2000, "ok"},
        {"ideographic space before alt", Opt{"<img src=a\u3000alt=\"ok\" b>"}, "", 2000, "ok"},
        {"several tags", Opt{R"(a<img alt="1">b<img x alt="2" y>c)"}, "", 2000, "a1b2c"},
        {"empty alt is no match", Opt{R"(<img alt="">)"}, "", 2000, R"(<img alt="">)"},
        {"polish alt", Opt{R"(<img alt="Zażółć gęślą jaźń">)"}, "", 2000, "Zażółć gęślą jaźń"},
        {"CR dropped, LF kept", Opt{"a\r\nb"}, "", 2000, "a\nb"},
        {"TAB kept inside", Opt{"a\tb"}, "", 2000, "a\tb"},
        {"C0 and C1 controls dropped", Opt{"a\x01\x1F\x7F\u0080\u009Fb"}, "", 2000, "ab"},
        {"U+00A0 is kept inside", Opt{"a\u00A0b"}, "", 2000, "a\u00A0b"},
        {"only controls", Opt{"\x01\x02\r"}, "fallback", 2000, "fallback"},
        {"trimmed after dropping", Opt{"\x01  hej  \r"}, "", 2000, "hej"},
        {"source of 60 characters", Opt{std::string(60, 's')}, "unknown", 50, std::string(50, 's')},
        {"control character does not count", Opt{"ab\x01" "cd"}, "", 3, "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_alert_text(c.value, c.fallback, c.limit), c.expected) << c.label;

    // 200 copies of ż take 400 bytes and fit exactly at limit 200. One more character gives 201,
    // which is cut back to 200 whole characters.
    std::string two_byte;
    for (int i = 0; i < 200; ++i) two_byte += "ż";
    const std::string kept = sanitize_alert_text(two_byte, "anonymous", 200);
    EXPECT_EQ(kept.size(), 400u);
    EXPECT_EQ(util::char_count(kept), 200u);
    EXPECT_EQ(util::char_count(sanitize_alert_text(two_byte + "ł", "anonymous", 200)), 200u);
}

// Eight threads each call the sanitiser 200 times. Each thread writes only its own slot in
// results, so no lock is needed and all slots must end as "xy".
TEST(SanitizeAlertText, SharedByManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            for (int n = 0; n < 200; ++n) results[i] = sanitize_alert_text(R"(<img alt="x">y)", "", 10);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "xy");
}

// Inputs that make backtracking engines take quadratic or exponential time.
// RE2 runs in linear time; the figures are printed, not asserted.
TEST(SanitizeAlertText, HostileFiveMegabyteInputs) {
    constexpr std::size_t size = 5 * 1024 * 1024;
    struct Case {
        const char* label;
        std::string text;
    };
    std::string many_open_tags;
    while (many_open_tags.size() < size) many_open_tags += "<img  alt=\"";
    std::string one_long_tag = "<img " + std::string(size, ' ') + "alt=\"x\">";
    std::string many_matches;
    while (many_matches.size() < size) many_matches += "<img alt=\"ż\">";
    Case cases[] = {
        {"open tags without an end", std::move(many_open_tags)},
        {"one tag of five megabytes", std::move(one_long_tag)},
        {"many matches", std::move(many_matches)},
        {"controls only", std::string(size, '\x01')},
    };
    for (auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string out = sanitize_alert_text(c.text, "fallback", 2000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figures  ] %s: %lld ms\n", c.label, static_cast<long long>(ms));
        // Only the character count of the output is checked against the limit of 2000; the timing
        // is printed.
        EXPECT_LE(util::char_count(out), 2000u) << c.label;
    }
}

TEST(JsonValueToText, Cases) {
    struct Case {
        const char* label;
        nlohmann::json value;
        std::optional<std::string> expected;
    };
    // A float with a zero fraction keeps ".0", and 1e16 comes out in exponent form. Strings are
    // returned untrimmed unless blank or empty, and booleans, null, arrays and objects give no
    // text.
    const Case cases[] = {
        {"integer", 12, "12"},
        {"negative integer", -7, "-7"},
        {"large unsigned", 18446744073709551615u, "18446744073709551615"},
        {"float", 12.5, "12.5"},
        {"float with zero fraction", 10.0, "10.0"},
        {"float needing an exponent", 1e16, "1e16"},
        {"string with blanks", " abc ", " abc "},
        {"blank string", " \t ", std::nullopt},
        {"empty string", "", std::nullopt},
        {"true", true, std::nullopt},
        {"null", nullptr, std::nullopt},
        {"array", nlohmann::json::array({1}), std::nullopt},
        {"object", nlohmann::json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_value_to_text(c.value), c.expected) << c.label;
}

}  // namespace
}  // namespace quorvane::domain
