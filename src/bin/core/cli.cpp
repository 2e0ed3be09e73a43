// The command-line parser is written by hand: the packaged parsers differ from
// the behaviour this program promises on `--x=` (an empty value is a value), on
// options with two values per occurrence, and on the strict left-to-right order
// (`--login -h` prints the help; an error before -h/-V is reported instead).
#include "bin/core/cli.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

namespace quorvane::core {
namespace {

// Identifies an option apart from its names, so a long name and its hidden name count as the same
// option in seen_ and in the switch in store(). Each enumerator has exactly one row in kOptions.
enum class OptionId {
    config,
    no_tray,
    login,
    login_alternative,
    set_token,
    status_credentials,
    set_se_jwt,
    set_se_channelid,
    set_auth_token,
    set_cf_clearance,
    set_receiver_id,
    set_api_key,
    host,
    port,
    help,
    version,
};

// flag: no value; single: one value, at most once; pair: two values per
// occurrence, any number of occurrences.
enum class Kind { flag, single, pair };

// One row of the option table. Long, hidden and short names are looked up against it, and
// display_name() and help_text() print from it. value_names holds only as many used entries as
// value_count() gives; the rest stay empty.
struct OptionDef {
    OptionId id;
    char short_name;               // '\0' when the option has none
    std::string_view long_name;    // without the leading "--"
    std::string_view hidden_name;  // accepted like long_name, never shown; may be empty
    Kind kind;
    std::array<std::string_view, 2> value_names;  // as many as the option takes
    std::string_view help;
};

// In the order of the help output.
constexpr std::array<OptionDef, 16> kOptions{{
    {OptionId::config, 'c', "config", "", Kind::single, {"CONFIG", ""}, "Ścieżka do pliku config.ini"},
    {OptionId::no_tray, '\0', "no-tray", "", Kind::flag, {}, "Uruchom wyłącznie w konsoli (bez tray)"},
    {OptionId::login, '\0', "login", "", Kind::flag, {},
     "Interaktywne zapisanie tokenów do bezpiecznego magazynu Windows Credential Manager"},
    {OptionId::login_alternative, '\0', "login-alternative", "", Kind::flag, {},
     "Automatyczne pobranie tokenów Tipply (cf_clearance, auth_token) przez przeglądarkę"},
    {OptionId::set_token, '\0', "set-token", "", Kind::pair, {"KLUCZ", "WARTOŚĆ"},
     "Zapisz token do magazynu Windows Credential Manager: np. --set-token auth_token <WARTOŚĆ>"},
    {OptionId::status_credentials, '\0', "status-credentials", "", Kind::flag, {},
     "Wyświetl stan zapisanych poświadczeń w magazynie systemu Windows"},
    {OptionId::set_se_jwt, '\0', "set-se-jwt", "", Kind::single, {"WARTOSC", ""},
     "Zapisz JWT token StreamElements (se_jwt_token) do bezpiecznego miejsca"},
    {OptionId::set_se_channelid, '\0', "set-se-channelid", "set-se-channel-id", Kind::single, {"WARTOSC", ""},
     "Zapisz channel_id StreamElements do bezpiecznego miejsca (klucz: se_channel_id)"},
    {OptionId::set_auth_token, '\0', "set-auth-token", "", Kind::single, {"WARTOSC", ""},
     "Zapisz Tipply auth_token do bezpiecznego miejsca"},
    {OptionId::set_cf_clearance, '\0', "set-cf-clearance", "", Kind::single, {"WARTOSC", ""},
     "Zapisz Tipply cf_clearance do bezpiecznego miejsca"},
    {OptionId::set_receiver_id, '\0', "set-receiver-id", "", Kind::single, {"WARTOSC", ""},
     "Zapisz Tipply receiver_id do bezpiecznego miejsca (klucz: receiver_id)"},
    {OptionId::set_api_key, '\0', "set-api-key", "", Kind::single, {"WARTOSC", ""},
     "Zapisz klucz API do bezpiecznego miejsca (klucz: api_key)"},
    {OptionId::host, '\0', "host", "bind", Kind::single, {"ADRES", ""}, "Nadpisz host nasluchu API (np. 0.0.0.0)"},
    {OptionId::port, '\0', "port", "", Kind::single, {"PORT", ""}, "Nadpisz port nasluchu API"},
    {OptionId::help, 'h', "help", "", Kind::flag, {}, "Print help"},
    {OptionId::version, 'V', "version", "", Kind::flag, {}, "Print version"},
}};

// Values taken by one occurrence of the option. The final return is reached only for a value
// outside the three enumerators.
std::size_t value_count(const OptionDef& def) {
    switch (def.kind) {
        case Kind::flag: return 0;
        case Kind::single: return 1;
        case Kind::pair: return 2;
    }
    return 0;
}

// Linear search in table order. The guard on hidden_name keeps an empty name from matching a row
// that has no hidden name: "--=x" gives the name "", finds nothing, and is reported as the
// unexpected argument '--'.
const OptionDef* find_long(std::string_view name) {
    for (const auto& def : kOptions)
        if (def.long_name == name || (!def.hidden_name.empty() && def.hidden_name == name)) return &def;
    return nullptr;
}

// The '\0' guard keeps a NUL byte in a cluster from matching the options that have no short name.
const OptionDef* find_short(char c) {
    for (const auto& def : kOptions)
        if (def.short_name != '\0' && def.short_name == c) return &def;
    return nullptr;
}

// How error messages name an option: "--config <CONFIG>", "--login".
std::string display_name(const OptionDef& def) {
    // A pair option shows both of its value names, e.g. "--set-token <KLUCZ> <WARTOŚĆ>". A flag
    // shows only "--login".
    std::string out = "--";
    out += def.long_name;
    for (std::size_t i = 0; i < value_count(def); ++i) {
        out += " <";
        out += def.value_names[i];
        out += '>';
    }
    return out;
}

// Number of Unicode scalar values of valid UTF-8 text (continuation bytes skipped),
// so that Polish letters take one column like any other letter.
std::size_t char_count(std::string_view text) {
    // Counts every byte that is not of the form 10xxxxxx. A two-byte letter therefore adds 1,
    // which keeps the help columns aligned.
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Jaro similarity of two texts, 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Matching window is max(len)/2 - 1, never below 0. For two 4-byte names it is 1, so a
    // character may match at most one position away.
    std::size_t window = std::max(a.size(), b.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    std::size_t matches = 0;
    // Each character of a claims the first unclaimed equal character of b inside its window, so no
    // character of b is counted twice.
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > window ? i - window : 0;
        std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_hit[j] && a[i] == b[j]) {
                a_hit[i] = b_hit[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    // Walks the matched characters of both texts in order and counts positions where they differ.
    // j cannot pass the end of b, because b holds exactly `matches` hits.
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    double m = static_cast<double>(matches);
    // Example: "hlep" against "help" gives 4 matches and 2 mismatched positions, so 1
    // transposition. (4/4 + 4/4 + 3/4) / 3 ≈ 0.917.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// The shown long name most like `name`, when one is alike enough to hint at.
std::optional<std::string_view> similar_long_name(std::string_view name) {
    // A score must be strictly above 0.7. On equal scores the earlier row in kOptions wins. Hidden
    // names are never offered, since they are never shown.
    constexpr double kHintThreshold = 0.7;
    std::optional<std::string_view> best;
    double best_score = kHintThreshold;
    for (const auto& def : kOptions) {
        double score = jaro(name, def.long_name);
        if (score > best_score) {
            best_score = score;
            best = def.long_name;
        }
    }
    return best;
}

// The usage name is the last '/'-separated component of argv[0], after trailing slashes are
// stripped. "/opt/app/run" gives "run" and "/usr/bin/" gives "bin". "/", "." and ".." fall back to
// kCommandName.
std::string program_name_of(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::string(kCommandName);
    std::string_view path = argv[0];
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string(kCommandName);
    return std::string(name);
}

std::string usage_line(std::string_view program) {
    std::string out = "Usage: ";
    out += program;
    out += " [OPTIONS]";
    return out;
}

// A port is a decimal integer with an optional sign, from 0 to 65535. On
// failure returns the reason shown after "invalid value '{}' for '{}': ".
std::optional<std::uint16_t> parse_port(std::string_view text, std::string& reason) {
    if (text.empty()) {
        reason = "cannot parse integer from empty string";
        return std::nullopt;
    }
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        reason = "invalid digit found in string";
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            reason = "invalid digit found in string";
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    // digits holds only ASCII digits here, so from_chars stops early only on overflow.
    // "99999999999999999999" becomes "number too large to fit in target type".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    constexpr std::uint64_t kLargestMagnitude = 9223372036854775807ULL;  // the signed 64-bit range
    if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size() ||
        value > kLargestMagnitude + (negative ? 1 : 0)) {
        reason = negative ? "number too small to fit in target type" : "number too large to fit in target type";
        return std::nullopt;
    }
    if (negative && value != 0) {
        reason = "-" + std::string(digits) + " is not in 0..=65535";
        return std::nullopt;
    }
    if (value > 65535) {
        // The text comes from the parsed number, so leading zeros drop out. "0070000" is reported
        // as "70000 is not in 0..=65535", whereas the negative message repeats the digits as
        // typed.
        reason = std::to_string(value) + " is not in 0..=65535";
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The argument after an option is taken as its value unless it looks like an
// option itself ("-" alone is a value).
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// A single-use parser over one argument vector. pos_ is shared by run() and option(): option()
// consumes the arguments that follow an option, and run() resumes after them. argv_ is a
// reference, so the vector must outlive the parser.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& argv) : argv_(argv), program_(program_name_of(argv)) {}

    CliOutcome run() {
        // Index 0 is the program name. pos_ advances before dispatch, so it already points at the
        // argument after the current one.
        for (pos_ = 1; pos_ < argv_.size();) {
            std::string_view arg = argv_[pos_++];
            std::optional<CliExit> exit;
            // "--" alone is too short for a long option and is excluded from the short branch, so
            // it is an unexpected argument like "-" or any plain word. No positional arguments
            // exist.
            if (arg.size() > 2 && arg.substr(0, 2) == "--") {
                exit = long_option(arg.substr(2));
            } else if (looks_like_option(arg) && arg != "--") {
                exit = short_cluster(arg.substr(1));
            } else {
                exit = unexpected_argument(arg, std::nullopt);
            }
            // The first exit ends parsing, so "--port x -h" reports the port error and never
            // prints help.
            if (exit) return std::move(*exit);
        }
        return std::move(args_);
    }

private:
    // Splits on the first '=' only. "--config=" carries an empty value that is still a value, and
    // "--port=1=2" hands "1=2" to parse_port.
    std::optional<CliExit> long_option(std::string_view body) {
        std::string_view name = body;
        std::optional<std::string_view> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            attached = body.substr(eq + 1);
        }
        const OptionDef* def = find_long(name);
        if (!def) {
            std::string shown = "--" + std::string(name);
            return unexpected_argument(shown, similar_long_name(name));
        }
        return option(*def, attached);
    }

    // A group of short options after one "-": flags may be combined ("-hV"); -c
    // takes the rest of the group as its value ("-cfile", "-c=file"), or else the
    // next argument.
    std::optional<CliExit> short_cluster(std::string_view group) {
        // Only -h and -V are short flags, and each ends the run at once. -c takes the rest of the
        // group: "-c=" gives an empty path, and a bare "-c" reads the next argument.
        for (std::size_t i = 0; i < group.size();) {
            const OptionDef* def = find_short(group[i]);
            if (!def) {
                // Shows the whole UTF-8 sequence of the unknown character, clipped at the end of
                // the group, so "-ś" is echoed intact rather than as a broken byte.
                std::size_t len = std::min(utf8_length(static_cast<unsigned char>(group[i])), group.size() - i);
                return unexpected_argument("-" + std::string(group.substr(i, len)), std::nullopt);
            }
            if (def->kind == Kind::flag) {
                if (auto exit = option(*def, std::nullopt)) return exit;
                ++i;
                continue;
            }
            std::string_view rest = group.substr(i + 1);
            std::optional<std::string_view> attached;
            if (!rest.empty() && rest.front() == '=')
                attached = rest.substr(1);
            else if (!rest.empty())
                attached = rest;
            return option(*def, attached);
        }
        return std::nullopt;
    }

    std::optional<CliExit> option(const OptionDef& def, std::optional<std::string_view> attached) {
        // A flag given a value fails even for help: "--help=x" is a usage error, not help.
        if (def.kind == Kind::flag && attached) {
            return usage_error("unexpected value '" + std::string(*attached) + "' for '" + display_name(def) +
                                   "' found; no more were expected",
                               std::nullopt);
        }
        // Help and version come before the repeat check, so "-h -h" still prints help.
        if (def.id == OptionId::help) return CliExit{0, CliExit::Stream::out, help_text(program_)};
        if (def.id == OptionId::version) return CliExit{0, CliExit::Stream::out, version_text()};
        // Pair options may repeat; every other option only once. seen_ is keyed by id, so "--host
        // a --bind b" fails as a repeated "--host <ADRES>".
        if (def.kind != Kind::pair && !seen_.insert(def.id).second)
            return usage_error("the argument '" + display_name(def) + "' cannot be used multiple times", std::nullopt);

        std::vector<std::string> values;
        if (attached) {
            values.emplace_back(*attached);
        } else {
            // Takes up to value_count() following arguments and stops at one that looks like an
            // option. "--port -5" therefore finds no value, while "--port=-5" reaches parse_port.
            // An attached value is the only value, so "--set-token=a" has one of two.
            while (values.size() < value_count(def) && pos_ < argv_.size() && !looks_like_option(argv_[pos_]))
                values.push_back(argv_[pos_++]);
        }
        // No value at all gets the "required" message. A partly filled pair, like "--set-token a
        // --login", gets the "2 values required ... only 1" message.
        if (values.empty() && value_count(def) > 0)
            return usage_error("a value is required for '" + display_name(def) + "' but none was supplied",
                               std::nullopt);
        if (values.size() < value_count(def)) {
            return usage_error(std::to_string(value_count(def)) + " values required by '" + display_name(def) +
                                   "'; only " + std::to_string(values.size()) + " was provided",
                               std::nullopt);
        }
        return store(def, std::move(values));
    }

    // values holds exactly value_count(def) entries here. set_token keeps all pairs in one flat
    // list: "--set-token a 1 --set-token b 2" gives {a, 1, b, 2}.
    std::optional<CliExit> store(const OptionDef& def, std::vector<std::string> values) {
        switch (def.id) {
            case OptionId::config: args_.config = std::filesystem::path(std::move(values[0])); break;
            case OptionId::no_tray: args_.no_tray = true; break;
            case OptionId::login: args_.login = true; break;
            case OptionId::login_alternative: args_.login_alternative = true; break;
            case OptionId::set_token:
                if (!args_.set_token) args_.set_token.emplace();
                for (auto& v : values) args_.set_token->push_back(std::move(v));
                break;
            case OptionId::status_credentials: args_.status_credentials = true; break;
            case OptionId::set_se_jwt: args_.set_se_jwt = std::move(values[0]); break;
            case OptionId::set_se_channelid: args_.set_se_channelid = std::move(values[0]); break;
            case OptionId::set_auth_token: args_.set_auth_token = std::move(values[0]); break;
            case OptionId::set_cf_clearance: args_.set_cf_clearance = std::move(values[0]); break;
            case OptionId::set_receiver_id: args_.set_receiver_id = std::move(values[0]); break;
            case OptionId::set_api_key: args_.set_api_key = std::move(values[0]); break;
            case OptionId::host: args_.host = std::move(values[0]); break;
            case OptionId::port: {
                std::string reason;
                auto port = parse_port(values[0], reason);
                if (!port)
                    return usage_error("invalid value '" + values[0] + "' for '" + display_name(def) + "': " + reason,
                                       std::nullopt);
                args_.port = *port;
                break;
            }
            case OptionId::help:
            case OptionId::version: break;  // handled before any value is read
        }
        return std::nullopt;
    }

    CliExit unexpected_argument(std::string_view shown, std::optional<std::string_view> similar) {
        return usage_error("unexpected argument '" + std::string(shown) + "' found", similar);
    }

    // Every usage error goes to stderr with status 2, as the error line, an optional tip, then the
    // usage line and the help hint.
    CliExit usage_error(const std::string& reason, std::optional<std::string_view> similar) const {
        std::string text = "error: " + reason + "\n\n";
        if (similar) {
            text += "  tip: a similar argument exists: '--";
            text += *similar;
            text += "'\n\n";
        }
        text += usage_line(program_) + "\n\nFor more information, try '--help'.\n";
        return CliExit{2, CliExit::Stream::err, std::move(text)};
    }

    const std::vector<std::string>& argv_;
    std::string program_;
    std::size_t pos_ = 1;
    config::Args args_;
    // Recorded before store() runs, which is harmless because a failing store() ends parsing
    // anyway.
    std::set<OptionId> seen_;  // single-value options and flags given so far
};

// Retries writes interrupted by a signal and continues after partial writes. It stops silently on
// any other error or on a zero-byte write.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Builds each option's spec first, then measures the widest one in characters. "    --set-token
// <KLUCZ> <WARTOŚĆ>" is 33 characters but 35 bytes, so every help text starts at column 2 + 33 + 2
// = 37.
std::string help_text(std::string_view program_name) {
    std::vector<std::pair<std::string, std::string_view>> rows;
    std::size_t width = 0;
    for (const auto& def : kOptions) {
        std::string spec;
        // Rows without a short name are indented by the width of "-c, ", so all long names line
        // up.
        if (def.short_name != '\0') {
            spec = "-";
            spec += def.short_name;
            spec += ", ";
        } else {
            spec = "    ";
        }
        spec += display_name(def);
        width = std::max(width, char_count(spec));
        rows.emplace_back(std::move(spec), def.help);
    }
    std::string out(kCommandAbout);
    out += "\n\n" + usage_line(program_name) + "\n\nOptions:\n";
    for (const auto& [spec, help] : rows) {
        out += "  ";
        out += spec;
        out.append(width - char_count(spec) + 2, ' ');
        out += help;
        out += '\n';
    }
    return out;
}

std::string version_text() {
    std::string out(kCommandName);
    out += ' ';
    out += kCommandVersion;
    out += '\n';
    return out;
}

// The temporary parser lives until run() returns, and argv outlives it.
CliOutcome parse_args(const std::vector<std::string>& argv) { return Parser(argv).run(); }

config::Args read_args(int argc, char** argv) {
    std::vector<std::string> all;
    // Null argv entries become empty strings rather than ending the copy.
    for (int i = 0; i < argc; ++i) all.emplace_back(argv[i] ? argv[i] : "");
    auto outcome = parse_args(all);
    if (auto* args = std::get_if<config::Args>(&outcome)) return std::move(*args);
    const auto& exit = std::get<CliExit>(outcome);
    // Flushes the stdio buffers before the raw write, so anything printed earlier comes out first.
    std::fflush(stdout);
    std::fflush(stderr);
    write_all(exit.stream == CliExit::Stream::out ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    // Nothing else exists yet that would need an orderly end; _exit also stays
    // safe when runtime threads were started before this call.
    ::_exit(exit.status);
}

}  // namespace quorvane::core
