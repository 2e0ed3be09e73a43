/*
 * Checks UUID text handling: parse_uuid accepts hyphenated, plain 32-digit, braced and urn:uuid:
 * forms in either case, and to_string always gives lower-case hyphenated text. random_uuid_text
 * must give distinct version-4 texts.
 */
#include "util/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

TEST(Uuid, AcceptsExactlyTheFourForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        const char* label;
        std::string text;
        bool ok;
    };
    // Braces and the urn prefix wrap only the hyphenated form, the prefix ignores case, and no
    // surrounding blanks are allowed.
    const Case cases[] = {
        {"hyphenated", canonical, true},
        {"upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"simple", "67e5504410b1426f9247bb680e5fe0c8", true},
        {"braced", "{" + canonical + "}", true},
        {"urn", "urn:uuid:" + canonical, true},
        {"urn upper case prefix", "URN:UUID:" + canonical, true},
        {"surrounding blank", " " + canonical, false},
        {"hyphen misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8", false},
        {"non-hex digit", "67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"braced simple", "{67e5504410b1426f9247bb680e5fe0c8}", false},
        {"urn simple", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
        {"other brackets", "(" + canonical + ")", false},
        {"too short", "67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"empty", "", false},
        {"plus sign digit", "+7e55044-10b1-426f-9247-bb680e5fe0c8", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_uuid(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.label;
        // Every accepted form must round-trip to the same canonical text.
        if (parsed && c.ok) {
            EXPECT_EQ(to_string(*parsed), canonical) << c.label;
        }
    }
}

TEST(Uuid, RandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = random_uuid_text();
        ASSERT_EQ(text.size(), 36u);
        // Offset 14 holds the version nibble and offset 19 the variant nibble, which must be 8, 9,
        // a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_TRUE(is_uuid(text));
        // Generated text is lower case, matching to_string.
        EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
        seen.insert(text);
    }
    // All 100 texts must be distinct.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(nil_uuid_text(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace quorvane::util
