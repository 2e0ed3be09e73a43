#pragma once
// The INI reader of config.ini. Written by hand: no packaged C++ reader has these
// rules, and users' files written for them must keep reading the same way.
//
// Dialect (positions count characters; a line break is '\n'):
// - `[name]` opens a section (name trimmed, may span lines up to the ']'); a
//   repeated name opens another section of that name: look-ups find the first,
//   keys go to the one opened last.
// - `key = value` or `key: value`. The key is everything up to the next '=' or
//   ':' (line breaks included), trimmed; the value runs to the end of the line,
//   trimmed. Keys before the first section belong to the unnamed section. A key
//   may repeat; look-ups find the first value.
// - In a value, a part in double or single quotes is taken without the quotes
//   (it may span lines); text after the closing quote is appended.
// - Backslash escapes in section names, keys and values: \0 \a \b \t \r \n,
//   \xHHHH (four hex digits), a backslash before a line break joins the lines,
//   any other escaped character stands for itself.
// - A line whose first character after leading spaces and tabs is ';' or '#'
//   is a comment. There are no inline comments: after a section header on the
//   same line they are an error; inside a value they are text, and so are lines
//   that a key or section name still running from an earlier line takes in.
// - Errors carry a 1-based line and column.
// Input is UTF-8 text; the caller strips a byte-order mark and checks the encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::config {

struct IniSection {
    std::optional<std::string> name;  // none: keys before the first section
    std::vector<std::pair<std::string, std::string>> entries;  // file order

    // The first value of `key` (exact match); none when absent.
    std::optional<std::string> get(std::string_view key) const;
};

class IniDocument {
public:
    IniDocument();  // holds the unnamed section

    // The first section named `name` (exact match); null when absent.
    const IniSection* section(std::string_view name) const;
    // The distinct section names in the order they first appear.
    std::vector<std::string> section_names() const;
    const std::vector<IniSection>& sections() const { return sections_; }

    // Parser side: open a section / add a key to the section opened last.
    void open_section(std::string name);
    void add_entry(std::string key, std::string value);

private:
    std::vector<IniSection> sections_;
};

struct IniSyntaxError {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in characters
    std::string message;

    // "{line}:{column} {message}"
    std::string display() const;
    friend bool operator==(const IniSyntaxError&, const IniSyntaxError&) = default;
};

std::variant<IniDocument, IniSyntaxError> parse_ini(std::string_view text);

}  // namespace quorvane::config
