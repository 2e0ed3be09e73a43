/*
 * Parses INI text into an IniDocument, a list of sections holding ordered key/value entries, or
 * into an IniSyntaxError with a 1-based position. The Parser decodes the UTF-8 input into code
 * points up front, then walks them with one character of lookahead (ch_), counting lines and
 * columns as it goes. parse dispatches on that character to comments, section headers, key text
 * and values. parse_until performs the escape decoding that all of these share. A failing helper
 * records error_, and parse returns it. IniDocument keeps the unnamed section first, sends every
 * new entry to the section opened last, and answers look-ups with the first match.
 */
#include "config/ini.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quorvane::config {

// Linear scan where the first match wins, so a repeated key keeps its earliest value.
std::optional<std::string> IniSection::get(std::string_view key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// Index 0 always exists, so sections_.back() in add_entry is valid even for keys that come before
// any header.
IniDocument::IniDocument() { sections_.push_back(IniSection{}); }

// The unnamed section has no name, so it never matches. With repeated names, the earliest section
// is returned.
const IniSection* IniDocument::section(std::string_view name) const {
    for (const auto& s : sections_) {
        if (s.name && *s.name == name) return &s;
    }
    return nullptr;
}

// Removes duplicates with a nested scan and keeps the order of first appearance.
std::vector<std::string> IniDocument::section_names() const {
    std::vector<std::string> names;
    for (const auto& s : sections_) {
        if (!s.name) continue;
        bool seen = false;
        for (const auto& n : names) {
            if (n == *s.name) {
                seen = true;
                break;
            }
        }
        if (!seen) names.push_back(*s.name);
    }
    return names;
}

void IniDocument::open_section(std::string name) {
    IniSection s;
    s.name = std::move(name);
    sections_.push_back(std::move(s));
}

void IniDocument::add_entry(std::string key, std::string value) {
    sections_.back().entries.emplace_back(std::move(key), std::move(value));
}

std::string IniSyntaxError::display() const { return fmt::format("{}:{} {}", line, column, message); }

namespace {

using Char = std::optional<char32_t>;
using Stops = std::initializer_list<Char>;

// Quoted display form of a character for error messages. Control characters and the quote and
// backslash are shown as escapes; every other character is shown as UTF-8.
std::string char_debug(char32_t c) {
    switch (c) {
        case U'\n': return "'\\n'";
        case U'\r': return "'\\r'";
        case U'\t': return "'\\t'";
        case U'\'': return "'\\''";
        case U'\\': return "'\\\\'";
        case U'\0': return "'\\0'";
        default: {
            std::string out = "'";
            util::append_utf8(out, c);
            out += "'";
            return out;
        }
    }
}

// Shows "Some('=')" for a character and "None" for the end of input.
std::string option_debug(Char c) { return c ? "Some(" + char_debug(*c) + ")" : "None"; }

// For example, the stops {'=', ':'} render as "[Some('='), Some(':')]".
std::string stops_debug(Stops stops) {
    std::string out = "[";
    bool first = true;
    for (const Char& c : stops) {
        if (!first) out += ", ";
        first = false;
        out += option_debug(c);
    }
    return out + "]";
}

// A std::nullopt stop matches the end of input, because ch_ is empty there.
bool contains(Stops stops, Char c) {
    for (const Char& s : stops) {
        if (s == c) return true;
    }
    return false;
}

std::string trim(const std::string& s) { return std::string(util::trim_white_space(s)); }

// Returns -1 for a character that is not a hex digit, which code_point_of treats as a rejection.
int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
}

// The four characters of a \x escape as a code point: hex digits after an
// optional '+', nothing else.
std::optional<char32_t> code_point_of(const std::u32string& code) {
    std::size_t i = 0;
    // With the '+' prefix, only the three characters after it are digits, so "+041" gives 0x41.
    if (!code.empty() && code[0] == U'+') i = 1;
    // An empty code, or a lone "+", has no digits and is rejected.
    if (i == code.size()) return std::nullopt;
    char32_t value = 0;
    for (; i < code.size(); ++i) {
        const int d = hex_value(code[i]);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(d);
    }
    // Surrogate code points have no UTF-8 encoding, so for example "D800" is refused.
    if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
    return value;
}

class Parser {
public:
    // The whole text is decoded to code points first. The bump at the end then loads the first one
    // into ch_, so ch_ always holds the current character.
    explicit Parser(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) input_.push_back(util::next_char(text, pos));
        bump();
    }

    // `key` holds key text that has been read but whose '=' or ':' has not yet been seen.
    std::variant<IniDocument, IniSyntaxError> parse() {
        IniDocument doc;
        std::string key;
        while (ch_) {
            switch (*ch_) {
                case U';':
                case U'#':
                    // A ';' or '#' preceded by anything but blanks on its line is an error. For
                    // example, in "[a] ;x" the header is parsed, the space is skipped, and the ';'
                    // fails this check.
                    if (!only_blanks_before()) return error("doesn't support inline comment");
                    skip_comment();
                    break;
                case U'[': {
                    std::string name;
                    if (!parse_section(name)) return *error_;
                    doc.open_section(trim(name));
                    break;
                }
                case U'=':
                case U':': {
                    // `key` is cleared after every entry, so in "a=1" followed by "=2" on the next
                    // line the second '=' finds no key.
                    if (key.empty()) return error("missing key");
                    std::string value;
                    if (!parse_value(value)) return *error_;
                    doc.add_entry(std::move(key), std::move(value));
                    key.clear();
                    break;
                }
                // A line's leading blanks land here, because the white-space skip at the end of
                // each step stops in front of indentation.
                case U' ':
                case U'\t': {
                    while (ch_ == U' ' || ch_ == U'\t') bump();
                    if ((ch_ == U';' || ch_ == U'#') && only_blanks_before()) {
                        skip_comment();
                    } else if (ch_ == U'[') {
                        std::string name;
                        if (!parse_section(name)) return *error_;
                        doc.open_section(trim(name));
                    } else if (ch_ == U'\n' || ch_ == U'\r') {
                        bump();
                        continue;
                    } else {
                        // An indented key; a failure here (input ending inside it)
                        // leaves the key as it was and is not reported.
                        std::string indented;
                        if (parse_until({U'=', U':'}, indented)) {
                            key = trim(indented);
                        } else {
                            error_.reset();
                        }
                    }
                    break;
                }
                case U'\n':
                case U'\r':
                    bump();
                    break;
                // Any other character starts a key that runs to the next '=' or ':', across lines.
                // Unlike the indented case, input that ends first (for example a bare "abc") is an
                // error.
                default: {
                    std::string raw;
                    if (!parse_until({U'=', U':'}, raw)) return *error_;
                    key = trim(raw);
                    break;
                }
            }
            skip_white_space_keeping_indentation();
        }
        return doc;
    }

private:
    // When the loaded character is '\n', line_ is incremented and col_ is reset to 0. Any other
    // character, '\r' included, adds one column, so col_ counts the current character itself.
    void bump() {
        if (next_ < input_.size()) {
            ch_ = input_[next_++];
        } else {
            ch_.reset();
        }
        if (ch_ == U'\n') {
            ++line_;
            col_ = 0;
        } else if (ch_) {
            ++col_;
        }
    }

    IniSyntaxError error(std::string message) {
        // The stored counters are zero-based, so both are raised by one for the report.
        error_ = IniSyntaxError{line_ + 1, col_ + 1, std::move(message)};
        return *error_;
    }

    bool fail(std::string message) {
        error(std::move(message));
        return false;
    }

    bool eof_error(Stops stops) { return fail(fmt::format("expecting \"{}\" but found EOF.", stops_debug(stops))); }

    // Whether only spaces and tabs stand between the last line break (or the
    // start of the input) and the current character.
    bool only_blanks_before() const {
        // next_-1 is the index of the current character, and next_-col_ is the first index on its
        // line. The loop therefore checks every earlier character of the line. For example, at the
        // ';' of "  ;x", col_ is 3 and the two spaces are checked.
        for (std::size_t i = next_ - 1; i > next_ - col_; --i) {
            const char32_t c = input_[i - 1];
            if (c != U' ' && c != U'\t') return false;
        }
        return true;
    }

    // Consumes up to and including the '\n'. A '\r' before it is consumed as comment text.
    void skip_comment() {
        while (ch_) {
            const char32_t c = *ch_;
            bump();
            if (c == U'\n') break;
        }
    }

    // Consumes white space and line breaks, but stops in front of the
    // indentation of a line that follows a line break it consumed.
    void skip_white_space_keeping_indentation() {
        while (ch_) {
            const char32_t c = *ch_;
            if (c == U' ' || c == U'\t') {
                bump();
            } else if (c == U'\n' || c == U'\r') {
                bump();
                if (ch_ == U' ' || ch_ == U'\t') break;
            } else if (util::is_white_space(c)) {
                bump();
            } else {
                break;
            }
        }
    }

    void skip_white_space_in_line() {
        while (ch_) {
            const char32_t c = *ch_;
            // Stops at a line break or at a character that is not white space. Tabs are always
            // skipped.
            if ((c == U'\n' || c == U'\r' || !util::is_white_space(c)) && c != U'\t') break;
            bump();
        }
    }

    // Reads up to (not including) one of `stops`, decoding escapes.
    bool parse_until(Stops stops, std::string& out) {
        while (!contains(stops, ch_)) {
            // The end of input is an error unless std::nullopt is one of the stops.
            if (!ch_) return eof_error(stops);
            const char32_t c = *ch_;
            if (c != U'\\') {
                util::append_utf8(out, c);
                bump();
                continue;
            }
            bump();
            // A backslash as the last character is kept literally. The loop condition then sees
            // the end of input.
            if (!ch_) {
                out += '\\';
                continue;
            }
            switch (const char32_t e = *ch_) {
                // Nothing is appended, and the bump at the bottom consumes the '\n', which joins
                // the two lines.
                case U'\n': break;  // line continuation
                case U'0': out += '\0'; break;
                case U'a': out += '\a'; break;
                case U'b': out += '\b'; break;
                case U't': out += '\t'; break;
                case U'r': out += '\r'; break;
                case U'n': out += '\n'; break;
                // Collects four characters after 'x' and converts them with code_point_of.
                // Anything that is not a valid code point is an error.
                case U'x': {
                    std::u32string code;
                    for (int i = 0; i < 4; ++i) {
                        bump();
                        if (!ch_) return eof_error(stops);
                        const char32_t d = *ch_;
                        if (d == U'\\') {
                            bump();
                            if (ch_ != U'\n') {
                                return fail(fmt::format("expecting \"\\\\n\" but found \"{}\".", option_debug(ch_)));
                            }
                        }
                        code.push_back(d);
                    }
                    const auto cp = code_point_of(code);
                    if (!cp) return fail("unknown character in \\xHH form");
                    util::append_utf8(out, *cp);
                    break;
                }
                // An escaped stop character loses its stop role. For example, in "a\=b = 1" the
                // key is "a=b".
                default: util::append_utf8(out, e); break;
            }
            // Consumes the escaped character, or the last character of the \x form.
            bump();
        }
        return true;
    }

    // The name may cross line breaks until ']'. Reaching the end of input first is an error.
    bool parse_section(std::string& name) {
        bump();  // '['
        if (!parse_until({U']'}, name)) return false;
        if (ch_ == U']') bump();
        return true;
    }

    bool parse_value(std::string& value) {
        bump();  // '=' or ':'
        skip_white_space_in_line();
        bool first_part = true;
        while (ch_) {
            const char32_t c = *ch_;
            if (c == U'"' || c == U'\'') {
                bump();
                std::string quoted;
                // A quoted part ends only at the same quote character, so double quotes may
                // contain single quotes and the reverse. Escapes are decoded, and the part may
                // span lines.
                if (!parse_until({c}, quoted)) return false;
                value += quoted;
                // Consumes the closing quote. The loop then continues with whatever follows on the
                // line.
                bump();
                first_part = false;
                continue;
            }
            std::string rest;
            if (!parse_until({U'\n', U'\r', std::nullopt}, rest)) return false;
            // Only an unquoted first part is trimmed on both ends. After a quote only the end is
            // trimmed, so `"  a " b  ` becomes "  a  b". A quote that follows unquoted text stays
            // literal, because the loop ends here.
            value += first_part ? util::trim_white_space(rest) : util::trim_white_space_end(rest);
            break;
        }
        return true;
    }

    std::u32string input_;
    std::size_t next_ = 0;
    // Empty once the input is exhausted. The parse loop ends on that.
    Char ch_;
    std::size_t line_ = 0;  // line breaks passed
    std::size_t col_ = 0;   // characters since the last line break
    // Set by error() and returned by parse after a helper reports failure.
    std::optional<IniSyntaxError> error_;
};

}  // namespace

// Each call uses a fresh Parser, so no state carries over between calls.
std::variant<IniDocument, IniSyntaxError> parse_ini(std::string_view text) { return Parser(text).parse(); }

}  // namespace quorvane::config
