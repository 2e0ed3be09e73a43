/*
 * Checks parse_args, help_text and version_text in-process. parse prepends a fixed executable
 * path, because parse_args takes the program name shown in the usage line from the first element.
 * parse_args returns a CliOutcome variant that holds either the filled Args or a CliExit carrying
 * a status, a stream and a text. Accepted command lines are compared with a default Args edited by
 * each case. Rejected ones must end with status 2 on stderr, a fixed first line and the usage
 * tail, while help and version stop parsing with status 0 on stdout.
 */
#include "bin/core/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using quorvane::config::Args;
using quorvane::core::CliExit;
using quorvane::core::CliOutcome;
using quorvane::core::parse_args;

CliOutcome parse(std::vector<std::string> args) {
    // The last path component, Quorvane-core, is the name every expected usage text below shows.
    args.insert(args.begin(), "/opt/quorvane/Quorvane-core");
    return parse_args(args);
}

struct AcceptCase {
    const char* label;
    std::vector<std::string> args;
    // Starting from a default-constructed Args keeps each case short: it states only the fields
    // the arguments change.
    std::function<void(Args&)> expect;  // edits a default Args into the expected one
};

TEST(CommandLine, AcceptedCommandLinesFillArgs) {
    // Rules shown here: --bind and --host fill the same host field, and --set-se-channel-id is an
    // alias of --set-se-channelid. Values keep their spaces, can be empty and may hold non-UTF-8
    // bytes. In --name=value only the first = splits, so --config=a=b.ini gives "a=b.ini". The
    // short -c takes separate, attached and = forms, a lone "-" counts as a value, and repeated
    // --set-token pairs are appended in order.
    const std::vector<AcceptCase> cases = {
        {"no arguments", {}, [](Args&) {}},
        {"port 0", {"--port", "0"}, [](Args& a) { a.port = 0; }},
        {"port 65535", {"--port", "65535"}, [](Args& a) { a.port = 65535; }},
        {"port attached", {"--port=8080"}, [](Args& a) { a.port = 8080; }},
        {"two token pairs in order",
         {"--set-token", "a", "b", "--set-token", "c", "d"},
         [](Args& a) { a.set_token = std::vector<std::string>{"a", "b", "c", "d"}; }},
        {"bind is host", {"--bind", "0.0.0.0"}, [](Args& a) { a.host = "0.0.0.0"; }},
        {"host", {"--host", "0.0.0.0"}, [](Args& a) { a.host = "0.0.0.0"; }},
        {"hidden channel id name", {"--set-se-channel-id", "X"}, [](Args& a) { a.set_se_channelid = "X"; }},
        {"channel id", {"--set-se-channelid=X"}, [](Args& a) { a.set_se_channelid = "X"; }},
        {"empty attached value", {"--set-se-jwt="}, [](Args& a) { a.set_se_jwt = ""; }},
        {"empty separate value", {"--set-auth-token", ""}, [](Args& a) { a.set_auth_token = ""; }},
        {"value kept untrimmed", {"--set-api-key", " k y "}, [](Args& a) { a.set_api_key = " k y "; }},
        {"value after = keeps further =", {"--config=a=b.ini"}, [](Args& a) { a.config = "a=b.ini"; }},
        {"short separate", {"-c", "x.ini"}, [](Args& a) { a.config = "x.ini"; }},
        {"short attached", {"-cx.ini"}, [](Args& a) { a.config = "x.ini"; }},
        {"short with =", {"-c=x.ini"}, [](Args& a) { a.config = "x.ini"; }},
        {"lone dash is a value", {"--host", "-"}, [](Args& a) { a.host = "-"; }},
        {"non-UTF-8 value", {"--set-cf-clearance", "\xff\xfe"}, [](Args& a) { a.set_cf_clearance = "\xff\xfe"; }},
        {"everything once",
         {"--no-tray", "--login", "--login-alternative", "--status-credentials", "--set-receiver-id", "r",
          "--set-cf-clearance", "cf", "--config", "c.ini", "--port", "1"},
         [](Args& a) {
             a.no_tray = a.login = a.login_alternative = a.status_credentials = true;
             a.set_receiver_id = "r";
             a.set_cf_clearance = "cf";
             a.config = "c.ini";
             a.port = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Args expected;
        c.expect(expected);
        auto outcome = parse(c.args);
        // If parsing was rejected, the CliExit text is printed to show why.
        ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<CliExit>(outcome).text;
        // Compares all fields at once, so a field that is filled by mistake also fails the case.
        EXPECT_EQ(std::get<Args>(outcome), expected);
    }
}

struct ErrorCase {
    const char* label;
    std::vector<std::string> args;
    std::string first_line;
};

TEST(CommandLine, UsageErrorsGoToStderrWithStatus2) {
    // Cases traced: "--port -1" reports a missing value, because a token starting with a dash is
    // not taken as a value, while "--port=-1" gets as far as the range check of 0..=65535. An
    // attached --set-token=auth_token supplies only one value and does not take the next argument.
    // A third token value is a stray positional. A repeated option is reported under its main
    // name: --host for --bind, and --set-se-channelid for either channel id spelling. An error
    // found before -h or -V wins over them.
    const std::vector<ErrorCase> cases = {
        {"positional", {"run"}, "error: unexpected argument 'run' found"},
        {"unknown long with value", {"--nope=1"}, "error: unexpected argument '--nope' found"},
        {"unknown short", {"-x"}, "error: unexpected argument '-x' found"},
        {"unknown letter before a flag", {"-xV"}, "error: unexpected argument '-x' found"},
        {"unknown Polish letter", {"-ł"}, "error: unexpected argument '-ł' found"},
        {"double dash", {"--"}, "error: unexpected argument '--' found"},
        {"lone dash", {"-"}, "error: unexpected argument '-' found"},
        {"port too large", {"--port", "70000"},
         "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
        {"port negative", {"--port", "-1"}, "error: a value is required for '--port <PORT>' but none was supplied"},
        {"port negative attached", {"--port=-1"},
         "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
        {"port text", {"--port", "abc"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string"},
        {"port blank", {"--port", " 80"},
         "error: invalid value ' 80' for '--port <PORT>': invalid digit found in string"},
        {"port empty", {"--port="},
         "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string"},
        {"port huge", {"--port", "99999999999999999999"},
         "error: invalid value '99999999999999999999' for '--port <PORT>': number too large to fit in target type"},
        {"port missing", {"--port"}, "error: a value is required for '--port <PORT>' but none was supplied"},
        {"token one value", {"--set-token", "auth_token"},
         "error: 2 values required by '--set-token <KLUCZ> <WARTOŚĆ>'; only 1 was provided"},
        {"token attached value only", {"--set-token=auth_token", "v"},
         "error: 2 values required by '--set-token <KLUCZ> <WARTOŚĆ>'; only 1 was provided"},
        {"token no value", {"--set-token"},
         "error: a value is required for '--set-token <KLUCZ> <WARTOŚĆ>' but none was supplied"},
        {"token third value", {"--set-token", "a", "b", "c"}, "error: unexpected argument 'c' found"},
        {"config twice", {"--config", "a.ini", "--config", "b.ini"},
         "error: the argument '--config <CONFIG>' cannot be used multiple times"},
        {"config short then long", {"-c", "a.ini", "--config=b.ini"},
         "error: the argument '--config <CONFIG>' cannot be used multiple times"},
        {"flag twice", {"--login", "--login"}, "error: the argument '--login' cannot be used multiple times"},
        {"host and bind", {"--host", "a", "--bind", "b"},
         "error: the argument '--host <ADRES>' cannot be used multiple times"},
        {"channel id both names", {"--set-se-channel-id", "a", "--set-se-channelid", "b"},
         "error: the argument '--set-se-channelid <WARTOSC>' cannot be used multiple times"},
        {"value on a flag", {"--login=yes"},
         "error: unexpected value 'yes' for '--login' found; no more were expected"},
        {"empty value on a flag", {"--no-tray="},
         "error: unexpected value '' for '--no-tray' found; no more were expected"},
        {"option where a value belongs", {"--set-se-jwt", "--login"},
         "error: a value is required for '--set-se-jwt <WARTOSC>' but none was supplied"},
        {"error before help", {"--bogus", "--help"}, "error: unexpected argument '--bogus' found"},
        {"bad port before version", {"--port", "abc", "-V"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string"},
        {"missing value before help", {"--set-se-jwt", "-h"},
         "error: a value is required for '--set-se-jwt <WARTOSC>' but none was supplied"},
        {"value on help", {"--help=1"}, "error: unexpected value '1' for '--help' found; no more were expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto outcome = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
        const auto& exit = std::get<CliExit>(outcome);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.stream, CliExit::Stream::err);
        // Only the first line is compared here. The shared usage tail is checked separately, just
        // below.
        EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.first_line);
        EXPECT_NE(exit.text.find("\n\nUsage: Quorvane-core [OPTIONS]\n\nFor more information, try '--help'.\n"),
                  std::string::npos);
    }
}

TEST(CommandLine, UsageErrorFullText) {
    // A stray positional gives the minimal error layout: the error line, a blank line, the usage
    // line, a blank line and the hint to try --help.
    auto exit = std::get<CliExit>(parse({"run"}));
    EXPECT_EQ(exit.text,
              "error: unexpected argument 'run' found\n"
              "\n"
              "Usage: Quorvane-core [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(CommandLine, MistypedOptionGetsAHint) {
    // "--logn" is close enough to --login to produce a tip line between the error and the usage.
    auto exit = std::get<CliExit>(parse({"--logn"}));
    EXPECT_EQ(exit.text,
              "error: unexpected argument '--logn' found\n"
              "\n"
              "  tip: a similar argument exists: '--login'\n"
              "\n"
              "Usage: Quorvane-core [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
    // Hidden names are never suggested; nothing alike gets no hint.
    EXPECT_EQ(std::get<CliExit>(parse({"--bnd"})).text.find("--bind"), std::string::npos);
    // A name far from every option gets no tip line at all.
    EXPECT_EQ(std::get<CliExit>(parse({"--zzzzzzzz"})).text.find("tip:"), std::string::npos);
}

struct HelpCase {
    const char* label;
    std::vector<std::string> args;
    bool version;
};

TEST(CommandLine, HelpAndVersionStopParsingWithStatus0) {
    // Whichever of help or version comes first decides, even inside a short group, so -hV gives
    // help and -Vh gives version. Arguments after it are ignored, however invalid, while arguments
    // before it are still parsed and must be valid.
    const std::vector<HelpCase> cases = {
        {"help long", {"--help"}, false},
        {"help short", {"-h"}, false},
        {"version long", {"--version"}, true},
        {"version short", {"-V"}, true},
        {"flag before help", {"--login", "-h"}, false},
        {"values before help", {"--set-token", "a", "b", "--port", "1", "--help"}, false},
        {"garbage after help", {"--help", "--bogus", "--port", "x"}, false},
        {"garbage after version", {"-V", "run"}, true},
        {"short group help first", {"-hV"}, false},
        {"short group version first", {"-Vh"}, true},
        {"help after a duplicate-free repeat of tokens", {"--set-token", "a", "b", "--set-token", "c", "d", "-V"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto outcome = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
        const auto& exit = std::get<CliExit>(outcome);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.stream, CliExit::Stream::out);
        // The expected text is the same help_text or version_text output, so these cases check
        // which text is chosen, not its layout.
        EXPECT_EQ(exit.text, c.version ? quorvane::core::version_text() : quorvane::core::help_text("Quorvane-core"));
    }
}

TEST(CommandLine, VersionText) { EXPECT_EQ(quorvane::core::version_text(), "Quorvane-core 1.0.0\n"); }

TEST(CommandLine, HelpTextBytes) {
    // Columns count characters, not bytes: the set-token row with Polish letters
    // lines up with the others.
    EXPECT_EQ(quorvane::core::help_text("Quorvane-core"),
              "Relay Tipply -> StreamElements\n"
              "\n"
              "Usage: Quorvane-core [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -c, --config <CONFIG>              Ścieżka do pliku config.ini\n"
              "      --no-tray                      Uruchom wyłącznie w konsoli (bez tray)\n"
              "      --login                        Interaktywne zapisanie tokenów do bezpiecznego magazynu Windows "
              "Credential Manager\n"
              "      --login-alternative            Automatyczne pobranie tokenów Tipply (cf_clearance, auth_token) "
              "przez przeglądarkę\n"
              "      --set-token <KLUCZ> <WARTOŚĆ>  Zapisz token do magazynu Windows Credential Manager: np. "
              "--set-token auth_token <WARTOŚĆ>\n"
              "      --status-credentials           Wyświetl stan zapisanych poświadczeń w magazynie systemu Windows\n"
              "      --set-se-jwt <WARTOSC>         Zapisz JWT token StreamElements (se_jwt_token) do bezpiecznego "
              "miejsca\n"
              "      --set-se-channelid <WARTOSC>   Zapisz channel_id StreamElements do bezpiecznego miejsca (klucz: "
              "se_channel_id)\n"
              "      --set-auth-token <WARTOSC>     Zapisz Tipply auth_token do bezpiecznego miejsca\n"
              "      --set-cf-clearance <WARTOSC>   Zapisz Tipply cf_clearance do bezpiecznego miejsca\n"
              "      --set-receiver-id <WARTOSC>    Zapisz Tipply receiver_id do bezpiecznego miejsca (klucz: "
              "receiver_id)\n"
              "      --set-api-key <WARTOSC>        Zapisz klucz API do bezpiecznego miejsca (klucz: api_key)\n"
              "      --host <ADRES>                 Nadpisz host nasluchu API (np. 0.0.0.0)\n"
              "      --port <PORT>                  Nadpisz port nasluchu API\n"
              "  -h, --help                         Print help\n"
              "  -V, --version                      Print version\n");
}

// The usage line shows only the last component of argv[0]. An empty argv[0] falls back to
// Quorvane-core.
TEST(CommandLine, ProgramNameInUsageIsTheLastPathComponent) {
    struct NameCase {
        std::vector<std::string> argv;
        const char* shown;
    };
    const std::vector<NameCase> cases = {
        {{"/usr/local/bin/qv-core", "--bogus"}, "qv-core"},
        {{"relative/name", "-h"}, "name"},
        {{"", "--bogus"}, "Quorvane-core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto exit = std::get<CliExit>(parse_args(c.argv));
        EXPECT_NE(exit.text.find(std::string("Usage: ") + c.shown + " [OPTIONS]\n"), std::string::npos) << exit.text;
    }
    // A completely empty argument vector, with no program name, still parses to a default Args
    // instead of an error.
    EXPECT_TRUE(std::holds_alternative<Args>(parse_args({})));
}

}  // namespace
