/*
 * Checks UTF-8 text helpers: trimming by the Unicode White_Space property, full case mapping,
 * counting and cutting by scalar value, validation with lossy repair, and property tests on single
 * code points.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* label;
        std::string_view in;
        std::string_view out;
    };
    // Only White_Space code points are trimmed, such as U+00A0, U+3000, U+2029, U+0085 and U+1680;
    // U+200B is not one. A broken sequence at the end counts as content and stays.
    const Case cases[] = {
        {"ascii blanks", " \t\n\r\v\fabc \n", "abc"},
        {"no-break space and ideographic space", "\u00A0\u3000x\u2029", "x"},
        {"next line U+0085 and U+1680", "\u0085\u1680x y\u0085", "x y"},
        {"zero width space is no white space", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"only blanks", " \u2003 ", ""},
        {"empty", "", ""},
        {"polish letters stay", " zażółć ", "zażółć"},
        {"invalid byte at the end stays", " a\xC3", "a\xC3"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.label;
}

TEST(Text, FullCaseMapping) {
    // Full mapping may change length: ß becomes "SS", and the ligature ﬁ becomes "FI".
    EXPECT_EQ(to_upper_full("straße zażółć"), "STRASSE ZAŻÓŁĆ");
    EXPECT_EQ(to_lower_full("ZAŻÓŁĆ GĘŚLĄ"), "zażółć gęślą");
    EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος") << "final sigma";
    EXPECT_EQ(to_lower_full("Bench Donor_1@Example.COM"), "bench donor_1@example.com") << "ASCII only";
    EXPECT_EQ(to_upper_full("ﬁ"), "FI");
    // ascii_lower leaves every non-ASCII letter untouched.
    EXPECT_EQ(ascii_lower("ÄbC"), "Äbc");
}

TEST(Text, CountsAndCutsScalarValues) {
    // Counts code points, not bytes: "zażółć" is 10 bytes but 6 characters, and a 4-byte emoji
    // counts one.
    EXPECT_EQ(char_count("zażółć"), 6u);
    EXPECT_EQ(char_count("😀a"), 2u);
    // Cuts fall only on scalar boundaries, so no multi-byte sequence is split; a limit above the
    // length returns the input.
    EXPECT_EQ(truncate_chars("zażółć", 3), "zaż");
    EXPECT_EQ(truncate_chars("😀😀", 1), "😀");
    EXPECT_EQ(truncate_chars("ab", 10), "ab");
    EXPECT_EQ(truncate_chars("ab", 0), "");
}

TEST(Text, Utf8ValidationAndLossyConversion) {
    struct Case {
        const char* label;
        std::string_view in;
        bool valid;
        std::string_view lossy;
    };
    // A truncated but valid prefix becomes one U+FFFD. Bytes that can never form a valid sequence
    // (overlong, surrogate, above U+10FFFF) get one U+FFFD each.
    const Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"polish", "ł", true, "ł"},
        {"lone continuation", "a\x80z", false, "a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", false, "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
        {"truncated three-byte", "\xE2\x82", false, "\uFFFD"},
        {"truncated then ascii", "\xE2\x82z", false, "\uFFFDz"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"four-byte emoji", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.label;
        EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << c.label;
    }
}

TEST(Text, Properties) {
    EXPECT_TRUE(is_alphanumeric(U'ż'));
    EXPECT_TRUE(is_alphanumeric(U'7'));
    // Superscript two counts as alphanumeric, so digits beyond ASCII 0-9 qualify.
    EXPECT_TRUE(is_alphanumeric(U'²'));
    EXPECT_FALSE(is_alphanumeric(U'-'));
    EXPECT_FALSE(is_alphanumeric(U' '));
    EXPECT_TRUE(is_white_space(U'\u2028'));
    EXPECT_FALSE(is_white_space(U'\u200B'));
}

}  // namespace
}  // namespace quorvane::util
