/*
 * Tests the rule store end to end. rules_to_json and parse_rules_file_text must turn one fixed
 * pretty-printed text into rules and back. load_rules reads macros.json inside a directory and
 * falls back to an empty list on any fault, leaving the file alone, while read_rule reports errors
 * for a single record. A store from load_rules or make_rule_store is passed to append_rule,
 * replace_rule and remove_rule, which change the list in memory and then rewrite the whole file.
 * rules_snapshot hands back a copy of the list, and the last test takes snapshots while another
 * thread appends.
 */
#include "storage/rules.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/uuid.h"

namespace {

using quorvane::storage::append_rule;
using quorvane::storage::load_rules;
using quorvane::storage::make_rule_store;
using quorvane::storage::parse_rules_file_text;
using quorvane::storage::remove_rule;
using quorvane::storage::replace_rule;
using quorvane::storage::Rule;
using quorvane::storage::RuleAction;
using quorvane::storage::RuleCondition;
using quorvane::storage::rules_snapshot;
using quorvane::storage::rules_to_json;

// Builds the one rule that kSampleFile spells out, with no amount_min and an amount_max of 10.0.
// Only the id varies between calls, so two sample rules with different ids differ in that field
// alone.
Rule sample_rule(std::string id = "r1") {
    return Rule{std::move(id), "Alarm",
                RuleCondition{"equals", "Jan", "", std::nullopt, 10.0},
                RuleAction{"POST", "http://127.0.0.1:1/x", "json", "{\"a\":1}"}};
}

// The exact text rules_to_json gives for one sample_rule: two-space indentation, one member per
// line in a fixed order, an absent amount as null, 10.0 with its decimal point, the body's quotes
// escaped, and no newline after the closing bracket.
const char* const kSampleFile =
    "[\n"
    "  {\n"
    "    \"id\": \"r1\",\n"
    "    \"name\": \"Alarm\",\n"
    "    \"condition\": {\n"
    "      \"nick_mode\": \"equals\",\n"
    "      \"nick_value\": \"Jan\",\n"
    "      \"message_contains\": \"\",\n"
    "      \"amount_min\": null,\n"
    "      \"amount_max\": 10.0\n"
    "    },\n"
    "    \"action\": {\n"
    "      \"method\": \"POST\",\n"
    "      \"url\": \"http://127.0.0.1:1/x\",\n"
    "      \"body_type\": \"json\",\n"
    "      \"body\": \"{\\\"a\\\":1}\"\n"
    "    }\n"
    "  }\n"
    "]";

// Writes each rule as id(name) in list order, so one string comparison checks order, position and
// which entry was replaced or removed, even when several rules share an id.
std::string ids(const std::vector<Rule>& rules) {
    std::string out;
    for (const Rule& rule : rules) out += rule.id + "(" + rule.name + ")";
    return out;
}

// Keeps only the permission bits (mask 07777), dropping the file-type bits. If stat fails the
// EXPECT records a failure and the zeroed st gives 0.
unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(RulesFile, WritesThePrettyFormAndReadsItBack) {
    const std::vector<Rule> one{sample_rule()};
    EXPECT_EQ(rules_to_json(one), kSampleFile);
    EXPECT_EQ(parse_rules_file_text(kSampleFile), one);

    // An empty list is written on one line as "[]", not as an indented empty array, and reading
    // "[]" gives an empty vector rather than a failure.
    EXPECT_EQ(rules_to_json({}), "[]");
    EXPECT_EQ(parse_rules_file_text("[]"), std::vector<Rule>{});

    Rule two = sample_rule("r2");
    two.condition.amount_min = 12.5;
    two.condition.amount_max = std::nullopt;
    const std::string text = rules_to_json({sample_rule(), two});
    // Between rules the writer puts a closing brace, a comma and a new indented opening brace. A
    // present amount_min is written as 12.5 right before a null amount_max.
    EXPECT_NE(text.find("  },\n  {\n    \"id\": \"r2\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"amount_min\": 12.5,\n      \"amount_max\": null\n"), std::string::npos) << text;
    EXPECT_EQ(parse_rules_file_text(text), (std::vector<Rule>{sample_rule(), two}));
}

// Reading accepts more than writing produces. A rule may be a positional array of id, name, a
// five-element condition array and a four-element action array. Unknown members and everything
// nested under them are skipped, a missing amount_min reads as none, and white space including CR
// and tab may surround the document.
TEST(RulesFile, AcceptedForms) {
    struct Case {
        const char* label;
        std::string text;
        std::string rewritten;  // rules_to_json of what was read
    };
    const std::string as_array =
        R"([["r1","Alarm",["equals","Jan","",null,10],["POST","http://127.0.0.1:1/x","json","{\"a\":1}"]]])";
    const std::string extra_members =
        R"( [ {"type":"x","id":"r1","tagPos":[1,{"z":null}],"name":"Alarm","condition":{"nick_mode":"equals",)"
        R"("nick_value":"Jan","message_contains":"","amount_max":10,"extra":true},"action":{"method":"POST",)"
        R"("url":"http://127.0.0.1:1/x","body_type":"json","body":"{\"a\":1}"}} ] )"
        "\r\n\t";
    const Case cases[] = {
        {"array form, integer amount", as_array, kSampleFile},
        {"extra members dropped, missing amount_min, white space around", extra_members, kSampleFile},
    };
    for (const Case& c : cases) {
        auto rules = parse_rules_file_text(c.text);
        ASSERT_TRUE(rules) << c.label;
        // Both forms rewrite to kSampleFile byte for byte, so the integer 10 read in either case
        // comes back as 10.0.
        EXPECT_EQ(rules_to_json(*rules), c.rewritten) << c.label;
    }

    auto five = parse_rules_file_text(
        R"([{"id":"a","name":"b","condition":{"nick_mode":"","nick_value":"","message_contains":"","amount_min":5,)"
        R"("amount_max":null},"action":{"method":"","url":"","body_type":"","body":""}}])");
    ASSERT_TRUE(five);
    // An integer amount_min of 5 is held as a floating number and written back as "5.0".
    EXPECT_NE(rules_to_json(*five).find("\"amount_min\": 5.0,"), std::string::npos);
}

// Any fault gives an empty list (never part of one) and leaves the file as it is.
TEST(RulesFile, FaultyFilesGiveAnEmptyListAndStayUntouched) {
    // The unknown member "deep" nests 200 arrays. Although that member would otherwise be skipped,
    // its depth alone must make the whole file fail, per the 128 limit in the case label.
    std::string deep = R"([{"id":"a","name":"b","deep":)";
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += R"(,"condition":{"nick_mode":"","nick_value":"","message_contains":""},)"
            R"("action":{"method":"","url":"","body_type":"","body":""}}])";
    const std::string good = kSampleFile;
    struct Case {
        const char* label;
        std::string text;
    };
    // Faults of the whole document (empty, null, an object, text after the array, a leading
    // byte-order mark, bad UTF-8) sit beside faults of one record. "one good and one bad rule"
    // cuts the closing bracket off the good file and appends an element with a numeric id, showing
    // that a single bad rule empties the whole list instead of keeping the good one.
    const Case cases[] = {
        {"empty file", ""},
        {"only white space", " \n\t "},
        {"null", "null"},
        {"object instead of array", R"({"rules":[]})"},
        {"rule without action", R"([{"id":"a","name":"b","condition":{"nick_mode":"","nick_value":"","message_contains":""}}])"},
        {"one good and one bad rule", good.substr(0, good.size() - 1) + ",{\"id\":1}]"},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"trailing garbage", good + "x"},
        {"second document", good + "[]"},
        {"invalid UTF-8 in a string", R"([{"id":"a)" "\xC3\x28" R"(","name":"b"}])"},
        {"invalid UTF-8 outside strings", good + "\n\xFF"},
        {"number where text belongs", R"([{"id":5,"name":"b","condition":{"nick_mode":"","nick_value":"","message_contains":""},"action":{"method":"","url":"","body_type":"","body":""}}])"},
        {"text where a number belongs", R"([{"id":"a","name":"b","condition":{"nick_mode":"","nick_value":"","message_contains":"","amount_min":"5"},"action":{"method":"","url":"","body_type":"","body":""}}])"},
        {"duplicate member", R"([{"id":"a","id":"b","name":"b","condition":{"nick_mode":"","nick_value":"","message_contains":""},"action":{"method":"","url":"","body_type":"","body":""}}])"},
        {"condition array too short", R"([["r1","Alarm",["equals","Jan","",null],["POST","u","json",""]]])"},
        {"nesting deeper than 128", deep},
        {"truncated", good.substr(0, good.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh directory. Afterwards both the file's bytes and its 0644 mode are
        // compared, so any rewrite or chmod by load_rules would show.
        qvtest::TempDir dir;
        const auto file = dir / "macros.json";
        qvtest::write_file(file, c.text);
        ::chmod(file.c_str(), 0644);
        auto store = load_rules(dir.path());
        EXPECT_TRUE(rules_snapshot(store).empty());
        // The store keeps the path of macros.json even when reading failed, so a later save writes
        // to that same file.
        EXPECT_EQ(store.path(), file);
        EXPECT_EQ(qvtest::read_file(file), c.text);
        EXPECT_EQ(file_mode(file), 0644u);
    }
}

// Three ways of having no readable file: a directory without macros.json, a directory standing in
// its place, and a directory that does not exist. Each gives an empty store.
TEST(RulesFile, MissingOrUnreadableFileGivesAnEmptyList) {
    qvtest::TempDir dir;
    EXPECT_TRUE(rules_snapshot(load_rules(dir.path())).empty());
    std::filesystem::create_directory(dir / "macros.json");  // unreadable as a file
    EXPECT_TRUE(rules_snapshot(load_rules(dir.path())).empty());
    EXPECT_TRUE(rules_snapshot(load_rules(dir / "no" / "such" / "dir")).empty());
}

// read_rule works on an already parsed JSON tree and fills the Rule passed by reference. It
// returns a problem only on failure. Array forms report the length against the expected element
// count, wrong kinds report the value found, and object forms name the missing or duplicate field.
// In the "missing nick_mode" and "condition is a number" cases the action is an incomplete {}, yet
// the condition's error is reported, so the condition is checked first.
TEST(RuleRecordErrors, NameTheRecordAndMember) {
    struct Case {
        const char* label;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"condition too short", R"(["r","n",["equals","Jan","",null],["GET","u","",""]])",
         "invalid length 4, expected struct RuleCondition with 5 elements"},
        {"action too short", R"(["r","n",["equals","Jan","",null,null],["GET"]])",
         "invalid length 1, expected struct RuleAction with 4 elements"},
        {"rule too short", R"(["r"])", "invalid length 1, expected struct Rule with 4 elements"},
        {"rule is text", R"("x")", "invalid type: string \"x\", expected struct Rule"},
        {"condition is a number", R"({"id":"r","name":"n","condition":1,"action":{}})",
         "invalid type: integer `1`, expected struct RuleCondition"},
        {"action is null", R"({"id":"r","name":"n","condition":{"nick_mode":"","nick_value":"","message_contains":""},"action":null})",
         "invalid type: null, expected struct RuleAction"},
        {"missing action", R"({"id":"r","name":"n","condition":{"nick_mode":"","nick_value":"","message_contains":""}})",
         "missing field `action`"},
        {"missing nick_mode", R"({"id":"r","name":"n","condition":{"nick_value":"","message_contains":""},"action":{}})",
         "missing field `nick_mode`"},
        {"duplicate url", R"({"id":"r","name":"n","condition":{"nick_mode":"","nick_value":"","message_contains":""},"action":{"url":"a","url":"b"}})",
         "duplicate field `url`"},
        {"number as method", R"({"id":"r","name":"n","condition":{"nick_mode":"","nick_value":"","message_contains":""},"action":{"method":7,"url":"","body_type":"","body":""}})",
         "invalid type: integer `7`, expected a string"},
    };
    for (const Case& c : cases) {
        auto tree = quorvane::util::parse_json_tree(c.text);
        ASSERT_TRUE(tree) << c.label;
        Rule rule;
        auto problem = quorvane::storage::read_rule(*tree, "", rule);
        ASSERT_TRUE(problem) << c.label;
        EXPECT_EQ(problem->message, c.message) << c.label;
    }
}

// The new id is a version-4 UUID: 36 characters with '4' at index 14. Printing it again through
// parse_uuid and to_string gives the same text, which shows it is lower case. A newly created file
// gets mode 0600, its content equals rules_to_json of the snapshot, and reloading gives the same
// list.
TEST(RuleStore, ChangesRewriteTheFile) {
    qvtest::TempDir dir;
    auto store = load_rules(dir.path());

    auto added = append_rule(store, "Pierwsza", sample_rule().condition, sample_rule().action);
    ASSERT_TRUE(added.saved.ok()) << *added.saved.error;
    EXPECT_TRUE(quorvane::util::is_uuid(added.rule.id));
    EXPECT_EQ(added.rule.id.size(), 36u);
    EXPECT_EQ(added.rule.id[14], '4');
    EXPECT_EQ(added.rule.id, quorvane::util::to_string(*quorvane::util::parse_uuid(added.rule.id)));  // lower case
    EXPECT_EQ(file_mode(store.path()), 0600u);
    EXPECT_EQ(qvtest::read_file(store.path()), rules_to_json(rules_snapshot(store)));
    EXPECT_EQ(rules_snapshot(load_rules(dir.path())), rules_snapshot(store));

    // An existing file keeps its mode; no temporary file stays behind.
    ::chmod(store.path().c_str(), 0640);
    // After the chmod to 0640, a replace keeps that mode. The directory then holds exactly one
    // entry, so no temporary file is left, and a reload shows the new name.
    ASSERT_TRUE(replace_rule(store, added.rule.id, "Zmieniona", sample_rule().condition, sample_rule().action).ok());
    EXPECT_EQ(file_mode(store.path()), 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);
    EXPECT_EQ(rules_snapshot(load_rules(dir.path()))[0].name, "Zmieniona");

    ASSERT_TRUE(remove_rule(store, added.rule.id).ok());
    EXPECT_EQ(qvtest::read_file(store.path()), "[]");
    // Removing an id that matches nothing still succeeds and still writes the file.
    ASSERT_TRUE(remove_rule(store, "nothing-matches").ok());  // still written
    EXPECT_EQ(qvtest::read_file(store.path()), "[]");
}

// Ids need not be unique. replace_rule changes only the first match in place and appends a new
// rule when none matches. remove_rule drops every match. Trace: same(a) other(b) same(c), then
// same(x) other(b) same(c), then new(y) appended, then both "same" entries removed. The file on
// disk ends the same as memory.
TEST(RuleStore, ReplaceAndRemoveBySharedIds) {
    qvtest::TempDir dir;
    Rule a = sample_rule("same");
    a.name = "a";
    Rule b = sample_rule("other");
    b.name = "b";
    Rule c = sample_rule("same");
    c.name = "c";
    auto store = make_rule_store(dir / "macros.json", {a, b, c});

    ASSERT_TRUE(replace_rule(store, "same", "x", a.condition, a.action).ok());
    EXPECT_EQ(ids(rules_snapshot(store)), "same(x)other(b)same(c)");
    ASSERT_TRUE(replace_rule(store, "new", "y", a.condition, a.action).ok());
    EXPECT_EQ(ids(rules_snapshot(store)), "same(x)other(b)same(c)new(y)");
    ASSERT_TRUE(remove_rule(store, "same").ok());
    EXPECT_EQ(ids(rules_snapshot(store)), "other(b)new(y)");
    EXPECT_EQ(ids(*parse_rules_file_text(qvtest::read_file(dir / "macros.json"))), "other(b)new(y)");
}

// The store's directory path is a regular file, so the save fails with the system's
// not-a-directory error. The change still stays in memory: one rule after the failed append, none
// after the failed remove, so memory and file can differ after a failure.
TEST(RuleStore, FailedWriteReportsTheSystemErrorAndKeepsTheChange) {
    qvtest::TempDir dir;
    qvtest::write_file(dir / "file", "x");
    auto store = load_rules(dir / "file");  // the rules file would live inside a regular file

    auto added = append_rule(store, "n", sample_rule().condition, sample_rule().action);
    ASSERT_FALSE(added.saved.ok());
    EXPECT_EQ(*added.saved.error, "Not a directory (os error 20)");
    EXPECT_EQ(rules_snapshot(store).size(), 1u);

    auto removed = remove_rule(store, added.rule.id);
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(rules_snapshot(store).empty());
}

// Loading does not create the missing directories a/b, but the first save does.
TEST(RuleStore, AppendCreatesMissingDirectories) {
    qvtest::TempDir dir;
    auto store = load_rules(dir / "a" / "b");
    ASSERT_TRUE(append_rule(store, "n", {}, {}).saved.ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "macros.json"));
}

// Snapshots taken while other threads change the list always see whole lists.
TEST(RuleStore, SnapshotsDuringChanges) {
    qvtest::TempDir dir;
    auto store = load_rules(dir.path());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            auto added = append_rule(store, "r" + std::to_string(i), {}, {});
            ASSERT_TRUE(added.saved.ok());
        }
        done = true;
    });
    std::size_t last = 0;
    while (!done) {
        const auto snapshot = rules_snapshot(store);
        ASSERT_GE(snapshot.size(), last);
        for (std::size_t i = 0; i < snapshot.size(); ++i) ASSERT_EQ(snapshot[i].name, "r" + std::to_string(i));
        last = snapshot.size();
    }
    writer.join();
    EXPECT_EQ(rules_snapshot(load_rules(dir.path())).size(), 50u);
}

}  // namespace
