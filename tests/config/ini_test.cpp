/*
 * Drives parse_ini from a table over the file dialect: separators, trimming, quoting, escapes,
 * continuations, comment lines, repeated names and the exact syntax-error texts with line:column
 * positions. Each case either gives the expected error display or lists section/key look-ups to
 * check on the parsed document. A second test checks that section_names gives each name once, in
 * order of first appearance.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quorvane::config::IniDocument;
using quorvane::config::IniSyntaxError;
using quorvane::config::parse_ini;

// One look-up: with no section it reads the document's first section, and a value of none means
// the key must be absent.
struct Lookup {
    std::optional<std::string> section;  // none: keys before the first section
    std::string key;
    std::optional<std::string> value;    // none: absent
};

// An empty error string marks a case that must parse. Otherwise the look-ups are not used and only
// the display text of the syntax error is compared.
struct ParseCase {
    const char* label;
    std::string input;
    std::vector<Lookup> lookups;  // checked when the input parses
    std::string error;            // expected display of the syntax error; empty: parses
};

// A look-up without a section reads the document's first section, which in the "key before any
// section" case holds the keys placed before any header. A named section that is not found yields
// none instead of failing.
std::optional<std::string> lookup(const IniDocument& doc, const Lookup& l) {
    if (!l.section) return doc.sections().front().get(l.key);
    const auto* section = doc.section(*l.section);
    return section ? section->get(l.key) : std::nullopt;
}

// A quote opens a quoted value only at the start of the value. It keeps inner spaces and comment
// signs, may span lines and is joined with text after the closing quote; a quote later in a value
// is plain text. \x takes four hex digits as a code point and stores it as UTF-8, and surrogate
// values are rejected.
TEST(IniReader, Dialect) {
    // Columns are 1-based and count characters, not bytes: "[\xC3\xA4] ; x" reports column 6 like
    // "[a] ; x", because the two-byte name is one character. Comments are whole lines only, even
    // when indented. A line with no separator does not end its key, which runs on, newline
    // included, until a separator appears; at the end of input this is the expecting-separator
    // error.
    const std::vector<ParseCase> cases = {
        {"equals", "[a]\nk = v\n", {{"a", "k", "v"}}, ""},
        {"colon separator", "[a]\nk: v\ngender : x\n", {{"a", "k", "v"}, {"a", "gender", "x"}}, ""},
        {"keys and values trimmed", "[a]\n  k  =   v  w   \n", {{"a", "k", "v  w"}}, ""},
        {"empty value", "[a]\nk =\nj = x\n", {{"a", "k", ""}, {"a", "j", "x"}}, ""},
        {"key before any section", "top = 1\n[a]\nk = v\n", {{std::nullopt, "top", "1"}, {"a", "top", std::nullopt}}, ""},
        {"section name trimmed", "[  spaced name ]\nk = v\n", {{"spaced name", "k", "v"}}, ""},
        {"names matched exactly", "[A]\nK = v\n", {{"a", "K", std::nullopt}, {"A", "k", std::nullopt}, {"A", "K", "v"}}, ""},
        {"double quotes kept inner text", "[a]\nk = \"  x ; # y \"\n", {{"a", "k", "  x ; # y "}}, ""},
        {"single quotes", "[a]\nk = 'say \"hi\"'\n", {{"a", "k", "say \"hi\""}}, ""},
        {"text after the closing quote", "[a]\nk = \"a\" tail  \n", {{"a", "k", "a tail"}}, ""},
        {"quote spans lines", "[a]\nk = \"x\ny\"\nj = 2\n", {{"a", "k", "x\ny"}, {"a", "j", "2"}}, ""},
        {"quote inside a value is text", "[a]\nk = ab\"c\"\n", {{"a", "k", "ab\"c\""}}, ""},
        {"escapes", "[a]\nk = a\\tb\\\\c\\;d\\=e\\:f\\#g\\nh\n", {{"a", "k", "a\tb\\c;d=e:f#g\nh"}}, ""},
        {"hex escape", "[a]\nk = \\x0041\\x00e9\\x017c\n", {{"a", "k", "A\xC3\xA9\xC5\xBC"}}, ""},
        {"line continuation", "[a]\nk = one \\\ntwo\n", {{"a", "k", "one two"}}, ""},
        {"no inline comment in a value", "[a]\nk = v ; not # a comment\n", {{"a", "k", "v ; not # a comment"}}, ""},
        {"comment lines", "; one\n# two\n[a]\n;k = x\nk = v\n", {{"a", "k", "v"}}, ""},
        {"CRLF line ends", "[a]\r\nk = v\r\nj = w\r\n", {{"a", "k", "v"}, {"a", "j", "w"}}, ""},
        {"indented key", "[a]\n\tk = v\n   j = w\n", {{"a", "k", "v"}, {"a", "j", "w"}}, ""},
        {"indented section", "  [a]\nk = v\n", {{"a", "k", "v"}}, ""},
        // A comment line may be indented with spaces and tabs; it never reaches
        // into the next line, whatever separators it holds.
        {"indented comment holding a separator",
         "[api]\nport = 1\n ; key is NOT here. Set via:\n;   --x\nweb_ui = on\n",
         {{"api", "; key is NOT here. Set via", std::nullopt}, {"api", "port", "1"}, {"api", "web_ui", "on"}},
         ""},
        {"indented ';' before a key", "[a]\nk = v\n  ; note\nmulti = on\n",
         {{"a", "multi", "on"}, {"a", "; note\nmulti", std::nullopt}, {"a", "k", "v"}}, ""},
        {"indented '#' before a key", "[a]\n    # note = x\nk = v\n", {{"a", "k", "v"}, {"a", "# note", std::nullopt}}, ""},
        {"tab-indented comments", "[a]\n\t; one\n\t\t# two: x\nk = v\n \t ;three\nj = w\n",
         {{"a", "k", "v"}, {"a", "j", "w"}}, ""},
        {"indented comment before a section", "[a]\n  # note\n[b]\nk = v\n", {{"b", "k", "v"}}, ""},
        {"indented comment first in the file", "  ; first\n[a]\nk = v\n", {{"a", "k", "v"}}, ""},
        {"indented comments after a comment", "; c\n  ; d\n\t# e\n[a]\nk = v\n", {{"a", "k", "v"}}, ""},
        {"indented comment with CRLF line ends", "[a]\r\n  ; c\r\nk = v\r\n", {{"a", "k", "v"}}, ""},
        {"indented comment at the end", "[a]\nk = v\n  ; tail\n", {{"a", "k", "v"}}, ""},
        {"indented comment in a quoted value is text", "[a]\nk = \"x\n  ; y\"\n", {{"a", "k", "x\n  ; y"}}, ""},
        {"key runs over a line without separator", "[a]\nfoo\nk = v\n", {{"a", "foo\nk", "v"}}, ""},
        {"a running key takes an indented comment line in", "[a]\nfoo\n  ; c\nk = v\n",
         {{"a", "foo\n  ; c\nk", "v"}, {"a", "k", std::nullopt}}, ""},
        {"repeated section: look-ups see the first",
         "[a]\nk = 1\n[b]\n[a]\nk = 2\nj = 3\n",
         {{"a", "k", "1"}, {"a", "j", std::nullopt}},
         ""},
        {"repeated key: first wins", "[a]\nk = 1\nk = 2\n", {{"a", "k", "1"}}, ""},
        {"empty input", "", {}, ""},
        {"only blank lines", "\n\n \n\t\n", {}, ""},
        {"key on the section line", "[a]k = v\n", {{"a", "k", "v"}}, ""},
        {"missing key", "[a]\n= v\n", {}, "2:2 missing key"},
        {"key without separator at the end", "[a]\nfoo\n", {}, "3:1 expecting \"[Some('='), Some(':')]\" but found EOF."},
        {"comment after a section", "[a] ; note\n", {}, "1:6 doesn't support inline comment"},
        {"column counts characters", "[\xC3\xA4] ; x\n", {}, "1:6 doesn't support inline comment"},
        {"comment after an indented section", "  [a] # x\n", {}, "1:8 doesn't support inline comment"},
        {"unterminated section", "[abc", {}, "1:5 expecting \"[Some(']')]\" but found EOF."},
        {"unterminated quote", "[a]\nk = \"abc\n", {}, "3:1 expecting \"[Some('\"')]\" but found EOF."},
        {"bad hex escape", "[a]\nk = \\xZZZZ\n", {}, "2:11 unknown character in \\xHH form"},
        {"surrogate hex escape", "[a]\nk = \\xd800\n", {}, "2:11 unknown character in \\xHH form"},
    };
    // SCOPED_TRACE tags every failure with the case label, since all cases share one test body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = parse_ini(c.input);
        // Error cases stop after comparing the display text; continue skips the look-ups, which
        // are empty for these cases.
        if (!c.error.empty()) {
            const auto* err = std::get_if<IniSyntaxError>(&result);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->display(), c.error);
            continue;
        }
        const auto* doc = std::get_if<IniDocument>(&result);
        // On an unexpected syntax error, the streamed display shows where parsing stopped.
        ASSERT_NE(doc, nullptr) << std::get<IniSyntaxError>(result).display();
        for (const auto& l : c.lookups) {
            EXPECT_EQ(lookup(*doc, l), l.value) << "[" << l.section.value_or("") << "] " << l.key;
        }
    }
}

// The repeated b_user header keeps its first position, so names are distinct and ordered by first
// appearance.
TEST(IniReader, SectionNamesAreDistinctInFileOrder) {
    auto result = parse_ini("[b_user]\n[a]\n[b_user]\n[c_user]\n");
    const auto& doc = std::get<IniDocument>(result);
    EXPECT_EQ(doc.section_names(), (std::vector<std::string>{"b_user", "a", "c_user"}));
}

}  // namespace
