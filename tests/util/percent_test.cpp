/*
 * Checks percent-encoding: everything but ASCII letters, digits and -._~ becomes %XX with
 * upper-case hex over the UTF-8 bytes.
 */
#include "util/percent.h"

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

TEST(Percent, EncodesAllButUnreserved) {
    EXPECT_EQ(percent_encode_query_component("Jan Kowalski"), "Jan%20Kowalski");
    EXPECT_EQ(percent_encode_query_component("Zażółć"), "Za%C5%BC%C3%B3%C5%82%C4%87");
    EXPECT_EQ(percent_encode_query_component("a+b&c=d"), "a%2Bb%26c%3Dd");
    EXPECT_EQ(percent_encode_query_component("AZaz09-._~"), "AZaz09-._~");
    // '/', '%', '?' and '#' are escaped, so ".." stays inside one segment and an existing %2F is
    // encoded again as %252F.
    EXPECT_EQ(percent_encode_path_segment("../a/b%2F?#"), "..%2Fa%2Fb%252F%3F%23");
    EXPECT_EQ(percent_encode_path_segment(std::string("\0\x7F\xFF", 3)), "%00%7F%FF");
}

TEST(Percent, Decodes) {
    EXPECT_EQ(percent_decode("a%20b%2b%2F"), "a b+/");
    // Plus turns into a space only when the second argument is true.
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    // Truncated or non-hex escapes are kept as literal text, not rejected.
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%C5%BC"), "ż");
}

}  // namespace
}  // namespace quorvane::util
