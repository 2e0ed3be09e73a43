#include "util/base64.h"

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

std::string as_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(Base64, StandardRoundTrip) {
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(base64_encode(std::string_view(v[0])), v[1]);
        EXPECT_EQ(as_text(base64_decode(v[1])), v[0]) << v[1];
    }
}

TEST(Base64, DecodingRules) {
    struct Case {
        const char* label;
        const char* text;
        const char* decoded;  // "<none>" for a failure
    };
    const Case cases[] = {
        {"unpadded", "Zm8", "fo"},
        {"unpadded one byte", "Zg", "f"},
        {"one symbol over", "Zm9vY", "<none>"},
        {"symbol outside the alphabet", "Zm9*", "<none>"},
        {"padding in the middle", "Zg==Zg==", "<none>"},
        {"three pads", "Z===", "<none>"},
        {"padding that does not complete the group", "Zm8==", "<none>"},
        {"white space", "Zm9v ", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(as_text(base64_decode(c.text)), c.decoded) << c.label;
}

TEST(Base64, CustomAlphabet) {
    const std::string reversed(kStandardBase64Alphabet.rbegin(), kStandardBase64Alphabet.rend());
    const std::vector<std::uint8_t> bytes{0x00, 0x10, 0x83, 0xFF, 0x7E};
    const std::string text = base64_encode_with_alphabet(bytes, reversed);
    EXPECT_NE(text, base64_encode(bytes));
    EXPECT_EQ(base64_decode_with_alphabet(text, reversed), bytes);
    EXPECT_FALSE(base64_decode_with_alphabet(text, "too short"));
}

}  // namespace
}  // namespace quorvane::util
