/*
 * Tests validate_alert, which takes a JSON payload and the expected receiver and returns either an
 * Alert or an AlertValidationError whose text comes from fmt_alert_error. The reject table checks
 * which check fails first when a payload breaks one or more rules. The accept tests take the Alert
 * out of the result and check boundary amounts, defaults for absent members, how ids are trimmed,
 * created_at parsing and text clean-up. build_fingerprint is then tested on a hand-built Alert.
 */
#include "domain/alert.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorvane::domain::Alert;
using quorvane::domain::AlertValidationError;
using Kind = quorvane::domain::AlertValidationError::Kind;
using nlohmann::json;

// Passed as the expected receiver to every validate_alert call, and used in base_payload, so only
// cases that change receiver_id fail the receiver check. kId is a second, different UUID; it also
// serves as a wrong receiver.
constexpr const char* kReceiver = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A payload that passes every check; cases change single members.
json base_payload() {
    // Amount 500 lies inside the accepted range of 0 to 100000000, and no optional member is set,
    // so each absent member takes its default.
    return json{{"receiver_id", kReceiver}, {"id", kId}, {"amount", 500}, {"nickname", "Jan"},
                {"message", "Hej"}};
}

// Takes the payload by value, so base_payload() stays untouched and calls can be nested, for
// example with(with(p, "test", true), "resent", true).
json with(json payload, const std::string& key, json value) {
    payload[key] = std::move(value);
    return payload;
}

// Erasing a key that is absent leaves the object unchanged.
json without(json payload, const std::string& key) {
    payload.erase(key);
    return payload;
}

struct RejectCase {
    const char* label;
    json payload;
    const char* text;
};

// The table follows the order of the checks: object, receiver_id, id, amount, commission, the
// test/resent flags, then created_at. Several cases break a later member as well, to prove the
// earlier check wins.
TEST(ValidateAlert, RejectsWithTheFirstFailingCheck) {
    // 18446744073709551615 parses as an unsigned value above the i64 range and is reported as not
    // an integer. 9223372036854775807 is an integer but above 100000000, so it is out of range.
    // 100.0 and 1e2 parse as floats and are rejected even though their values are whole.
    const std::vector<RejectCase> cases = {
        {"array payload", json::array({1, 2}), "Alert nie jest obiektem"},
        {"string payload", json("x"), "Alert nie jest obiektem"},
        // receiver_id is looked at before anything else, even a broken amount.
        {"receiver_id missing", with(without(base_payload(), "receiver_id"), "amount", "x"),
         "Pole receiver_id nie jest poprawnym UUID"},
        {"receiver_id a number", with(base_payload(), "receiver_id", 5), "Pole receiver_id nie jest poprawnym UUID"},
        {"receiver_id other uuid", with(base_payload(), "receiver_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"),
         "Alert pochodzi z innego receiver_id"},
        {"receiver_id upper case", with(base_payload(), "receiver_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"),
         "Alert pochodzi z innego receiver_id"},
        {"id missing", without(base_payload(), "id"), "Pole id nie jest poprawnym UUID"},
        {"id garbage", with(base_payload(), "id", "not-a-uuid"), "Pole id nie jest poprawnym UUID"},
        {"id 31 digits", with(base_payload(), "id", "7c9e6679742540de944be07fc1f90ae"), "Pole id nie jest poprawnym UUID"},
        {"amount missing", without(base_payload(), "amount"), "Pole amount musi być liczbą całkowitą w groszach"},
        {"amount 100.0", with(base_payload(), "amount", json::parse("100.0")),
         "Pole amount musi być liczbą całkowitą w groszach"},
        {"amount 1e2", with(base_payload(), "amount", json::parse("1e2")),
         "Pole amount musi być liczbą całkowitą w groszach"},
        {"amount string", with(base_payload(), "amount", "100"), "Pole amount musi być liczbą całkowitą w groszach"},
        {"amount above i64", with(base_payload(), "amount", json::parse("18446744073709551615")),
         "Pole amount musi być liczbą całkowitą w groszach"},
        {"amount i64 max", with(base_payload(), "amount", json::parse("9223372036854775807")),
         "Pole amount jest poza dozwolonym zakresem"},
        {"amount 100000001", with(base_payload(), "amount", 100000001), "Pole amount jest poza dozwolonym zakresem"},
        {"amount -1", with(base_payload(), "amount", -1), "Pole amount jest poza dozwolonym zakresem"},
        {"commission 1.5", with(base_payload(), "commission", 1.5),
         "Pole commission musi być liczbą całkowitą lub null"},
        {"commission string", with(base_payload(), "commission", "5"),
         "Pole commission musi być liczbą całkowitą lub null"},
        {"commission above i64", with(base_payload(), "commission", json::parse("9223372036854775808")),
         "Pole commission musi być liczbą całkowitą lub null"},
        {"commission bool", with(base_payload(), "commission", true),
         "Pole commission musi być liczbą całkowitą lub null"},
        // commission is checked before the flags and the time.
        {"commission before flags", with(with(base_payload(), "commission", json::array()), "test", 1),
         "Pole commission musi być liczbą całkowitą lub null"},
        {"test null", with(base_payload(), "test", nullptr), "Pola test i resent muszą być wartościami logicznymi"},
        {"resent string", with(base_payload(), "resent", "true"),
         "Pola test i resent muszą być wartościami logicznymi"},
        {"created_at date only", with(base_payload(), "created_at", "2024-05-01"),
         "Pole created_at nie ma formatu ISO 8601"},
        {"created_at words", with(base_payload(), "created_at", "wczoraj"), "Pole created_at nie ma formatu ISO 8601"},
    };
    // get_if yields null when the result holds an Alert, and the ASSERT then stops the loop at the
    // first payload that was wrongly accepted.
    for (const auto& c : cases) {
        auto result = quorvane::domain::validate_alert(c.payload, kReceiver);
        const auto* error = std::get_if<AlertValidationError>(&result);
        ASSERT_NE(error, nullptr) << c.label;
        EXPECT_EQ(quorvane::domain::fmt_alert_error(*error), c.text) << c.label;
    }
}

// On rejection it records a non-fatal failure carrying the label and the error text, then returns
// a default Alert, so the caller's checks still run.
Alert accept(const json& payload, const char* label) {
    auto result = quorvane::domain::validate_alert(payload, kReceiver);
    if (auto* error = std::get_if<AlertValidationError>(&result)) {
        ADD_FAILURE() << label << ": " << quorvane::domain::fmt_alert_error(*error);
        return {};
    }
    return std::get<Alert>(result);
}

// 0 and 100000000 are both accepted, so the amount range is inclusive at each end. commission may
// be negative, and null or absent both give an empty optional.
TEST(ValidateAlert, AcceptsBoundaryValues) {
    EXPECT_EQ(accept(with(base_payload(), "amount", 100000000), "max").amount, 100000000);
    EXPECT_EQ(accept(with(base_payload(), "amount", 0), "zero").amount, 0);
    EXPECT_EQ(accept(with(base_payload(), "commission", -5), "negative commission").commission, -5);
    EXPECT_FALSE(accept(with(base_payload(), "commission", nullptr), "null commission").commission);
    EXPECT_FALSE(accept(base_payload(), "absent commission").commission);

    auto plain = accept(base_payload(), "plain");
    EXPECT_FALSE(plain.test);
    EXPECT_FALSE(plain.resent);
    EXPECT_FALSE(plain.created_at);
    EXPECT_EQ(plain.source, "unknown");
    EXPECT_FALSE(plain.goal_id);
    EXPECT_FALSE(plain.goal_title);

    auto flags = accept(with(with(base_payload(), "test", true), "resent", true), "flags");
    EXPECT_TRUE(flags.test);
    EXPECT_TRUE(flags.resent);
}

// Surrounding space, tab and U+00A0 are trimmed, and the receiver then compares equal to
// kReceiver. Otherwise ids are kept as written, with braces, capitals and urn:uuid: prefix intact.
// short_id gives the first 8 characters, "{7C9E667", and returns shorter ids whole.
TEST(ValidateAlert, KeepsTrimmedIdsAsWritten) {
    auto padded = accept(with(base_payload(), "receiver_id", std::string(" \t") + kReceiver + "\u00a0"), "padded");
    EXPECT_EQ(padded.receiver_id, kReceiver);

    const std::string braced = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}";
    auto in_braces = accept(with(base_payload(), "id", "  " + braced + " "), "braces");
    EXPECT_EQ(in_braces.id, braced);
    EXPECT_EQ(quorvane::domain::short_id(in_braces.id), "{7C9E667");

    EXPECT_EQ(accept(with(base_payload(), "id", "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7"), "urn").id,
              "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(accept(with(base_payload(), "id", "7c9e6679742540de944be07fc1f90ae7"), "simple").id,
              "7c9e6679742540de944be07fc1f90ae7");
    EXPECT_EQ(quorvane::domain::short_id("abc"), "abc");
}

// All valid times resolve to 2024-05-01 12:00 UTC. For example, 14:00+02:00 and 13:00+0100 each
// subtract their offset to land on noon. A number, blanks or null leave created_at empty without
// error, unlike the malformed strings the reject table refuses.
TEST(ValidateAlert, ReadsCreatedAtInStrictAndRelaxedForms) {
    using namespace std::chrono;
    const auto noon = sys_days{2024y / May / 1} + 12h;
    struct Case {
        const char* label;
        json value;
        std::optional<system_clock::time_point> expected;
    };
    const std::vector<Case> cases = {
        {"rfc 3339 utc", "2024-05-01T12:00:00Z", noon},
        {"offset converted", "2024-05-01T14:00:00+02:00", noon},
        {"relaxed utc word", "2024-05-01 12:00:00 utc", noon},
        {"relaxed lower t", " 2024-05-01t12:00:00Z ", noon},
        {"relaxed offset without colon", "2024-05-01T13:00:00+0100", noon},
        {"fraction", "2024-05-01T12:00:00.5Z", noon + 500ms},
        {"number ignored", 1714564800, std::nullopt},
        {"blank ignored", "   ", std::nullopt},
        {"null ignored", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto alert = accept(with(base_payload(), "created_at", c.value), c.label);
        EXPECT_EQ(alert.created_at, c.expected) << c.label;
    }
}

// A blank, absent or non-string nickname becomes "anonymous". A 30-character nickname is kept
// whole, while short_nickname is cut to 25 characters, not bytes, since each ą takes two bytes.
TEST(ValidateAlert, CleansUpTexts) {
    auto blanks = accept(with(base_payload(), "nickname", "   "), "blank nickname");
    EXPECT_EQ(blanks.nickname, "anonymous");
    EXPECT_EQ(blanks.short_nickname, "anonymous");
    EXPECT_EQ(accept(without(base_payload(), "nickname"), "no nickname").nickname, "anonymous");
    EXPECT_EQ(accept(with(base_payload(), "nickname", 7), "number nickname").nickname, "anonymous");

    const std::string thirty = "ąąąąąąąąąąbbbbbbbbbbcccccccccc";
    auto long_nick = accept(with(base_payload(), "nickname", thirty), "30 characters");
    EXPECT_EQ(long_nick.nickname, thirty);
    EXPECT_EQ(long_nick.short_nickname, "ąąąąąąąąąąbbbbbbbbbbccccc");

    // CR is dropped, source is cut to 50 characters and a blank goal_title becomes empty.
    auto texts = accept(with(with(with(base_payload(), "message", "a\r\nb"), "source", std::string(60, 's')),
                             "goal_title", "  "),
                        "texts");
    EXPECT_EQ(texts.message, "a\nb");
    EXPECT_EQ(texts.source, std::string(50, 's'));
    EXPECT_FALSE(texts.goal_title);

    // A numeric goal_id is turned into text, while a string goal_id keeps its spaces. An absent
    // message becomes an empty string.
    EXPECT_EQ(accept(with(base_payload(), "goal_id", 12), "goal id number").goal_id, "12");
    EXPECT_EQ(accept(with(base_payload(), "goal_id", " g1 "), "goal id text").goal_id, " g1 ");
    EXPECT_EQ(accept(with(base_payload(), "goal_title", "Cel"), "goal title").goal_title, "Cel");
    EXPECT_EQ(accept(without(base_payload(), "message"), "no message").message, "");
}

// The fingerprint is receiver|nickname|amount|message. Runs of white space collapse to one space
// and the ends are trimmed, but only the nickname is lower-cased: "  Jan   KOWALSKI " becomes "jan
// kowalski", while "Dzięki" keeps its capital.
TEST(BuildFingerprint, NormalisesWordsAndCase) {
    Alert alert;
    alert.receiver_id = "R";
    alert.nickname = "  Jan   KOWALSKI ";
    alert.amount = 500;
    alert.message = "Dzięki  za\tstream";
    EXPECT_EQ(quorvane::domain::build_fingerprint(alert), "R|jan kowalski|500|Dzięki za stream");

    // Full Unicode lower-casing, word-final sigma included; U+3000 separates words.
    alert.nickname = "ΟΔΟΣ\u3000ŁUK";
    alert.message = "";
    alert.amount = 0;
    // An empty message still leaves the trailing separator.
    EXPECT_EQ(quorvane::domain::build_fingerprint(alert), "R|οδος łuk|0|");
}

}  // namespace
