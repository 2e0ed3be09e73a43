/*
 * Tests the message store on a SQLite file in a temporary directory, with a fake clock that
 * supplies each row's received time. The fixture opens a fresh store before every test, and each
 * test inserts alerts built by qvtest::make_alert and reads them back as MessageRecord values. The
 * tests cover the schema, amount and time formatting, duplicate inserts, the sent and failed marks
 * and the email, page order and offsets, rows damaged through a raw connection, copied handles,
 * and the exact JSON that serialize_message_record produces.
 */
#include "storage/messages.h"

#include <limits>

#include <gtest/gtest.h>

#include "storage/storage_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using quorvane::domain::Alert;
using quorvane::storage::MessageRecord;
using quorvane::storage::MessageStore;
using quorvane::storage::open_message_store;
using quorvane::storage::serialize_message_record;
using qvtest::make_alert;
using qvtest::ok;

// store_ is an optional so SetUp can fill it once opening succeeds and a test can drop the
// fixture's handle while a copy lives on.
class MessageStoreTest : public ::testing::Test {
protected:
    // ASSERT_TRUE in SetUp stops the test before any body runs against a store that failed to
    // open.
    void SetUp() override {
        auto opened = open_message_store(db_path(), clock_.clock());
        ASSERT_TRUE(opened) << opened.error().message;
        store_.emplace(std::move(*opened));
    }
    std::filesystem::path db_path() const { return dir_ / "delivery.sqlite3"; }
    MessageStore& store() { return *store_; }

    qvtest::TempDir dir_;
    qvtest::FakeClock clock_{qvtest::may_day_noon()};
    std::optional<MessageStore> store_;
};

TEST_F(MessageStoreTest, SchemaAndWalMode) {
    qvtest::RawDb raw(db_path());
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // The flag columns is_test, resent and received_se are non-null integers defaulting to 0, and
    // message_id is the only key.
    EXPECT_EQ(raw.text("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk || ':' || "
                       "coalesce(dflt_value, '-'), ' ') FROM pragma_table_info('messages')"),
              "message_id:TEXT:0:1:- received_at:TEXT:1:0:- date_message:TEXT:0:0:- nickname:TEXT:1:0:- "
              "email:TEXT:0:0:- message:TEXT:0:0:- amount:TEXT:0:0:- goal_title:TEXT:0:0:- goal_id:TEXT:0:0:- "
              "user_tag:TEXT:0:0:- is_test:INTEGER:1:0:0 resent:INTEGER:1:0:0 source:TEXT:0:0:- "
              "received_se:INTEGER:1:0:0 error:TEXT:0:0:-");
}

TEST_F(MessageStoreTest, InsertStoresTheAlertAndReadsItBack) {
    Alert alert = make_alert("id-1");
    alert.goal_id = "g-7";
    alert.goal_title = "Nowy mikrofon";
    alert.test = true;
    // A creation time 90 s before the clock's start plus 120 ms is stored in date_message with a
    // millisecond fraction, as .120.
    alert.created_at = qvtest::may_day_noon() - 90s + 120ms;
    // Moving the clock 123456 microseconds makes received_at carry a microsecond fraction, as
    // .123456, while a whole second has no fraction.
    clock_.advance(123456us);
    // Insert returns the number of rows written, and the second argument is stored as user_tag.
    ASSERT_EQ(ok(store().insert_message(alert, std::string("anna"))), 1);

    auto record = ok(store().get_message("id-1"));
    ASSERT_TRUE(record);
    MessageRecord expected;
    expected.id = "id-1";
    expected.nickname = "Jan Kowalski z bardzo dłu";
    expected.message = "Cześć!";
    expected.date_message = "2024-05-01T11:58:30.120+00:00";
    expected.received_at = "2024-05-01T12:00:00.123456+00:00";
    expected.test = true;
    expected.amount = "12.34";
    expected.goal_title = "Nowy mikrofon";
    expected.goal_id = "g-7";
    expected.user_tag = "anna";
    expected.source = "tipply";
    EXPECT_EQ(*record, expected);
    // An unknown id gives an empty optional, not an error.
    EXPECT_EQ(ok(store().get_message("no-such-id")), std::nullopt);
}

// Amounts are whole grosze written as text with two decimals: 1234 gives 12.34, 5 gives 0.05 and
// -1999 gives -19.99; both int64 limits must format without overflow.
TEST_F(MessageStoreTest, AmountsAndMissingCreationTime) {
    struct Case {
        const char* label;
        std::int64_t grosze;
        const char* text;
    };
    int n = 0;
    for (const Case& c : {Case{"grosze and złoty", 1234, "12.34"}, Case{"zero", 0, "0.00"},
                          Case{"five grosze", 5, "0.05"}, Case{"whole złoty", 100, "1.00"},
                          Case{"negative", -1999, "-19.99"},
                          Case{"largest", std::numeric_limits<std::int64_t>::max(), "92233720368547758.07"},
                          Case{"smallest", std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"}}) {
        Alert alert = make_alert("amount-" + std::to_string(n++));
        alert.amount = c.grosze;
        ASSERT_EQ(ok(store().insert_message(alert, std::nullopt)), 1) << c.label;
        auto record = ok(store().get_message(alert.id));
        ASSERT_TRUE(record) << c.label;
        EXPECT_EQ(record->amount, c.text) << c.label;
        // make_alert sets no creation time here, so date_message falls back to the received time,
        // the clock's current value.
        EXPECT_EQ(record->date_message, record->received_at) << c.label;  // no creation time
        EXPECT_EQ(record->date_message, "2024-05-01T12:00:00+00:00") << c.label;
        EXPECT_EQ(record->user_tag, "") << c.label;
    }
}

// A repeated id is ignored rather than merged: the insert returns 0 and every stored field,
// including the delivered flag and received time, keeps its first value.
TEST_F(MessageStoreTest, SecondInsertOfAnIdLeavesTheRowUnchanged) {
    ASSERT_EQ(ok(store().insert_message(make_alert("dup"), std::nullopt)), 1);
    ASSERT_EQ(ok(store().mark_message_sent("dup")), 1);
    Alert again = make_alert("dup");
    again.short_nickname = "Ktoś inny";
    again.test = true;
    clock_.advance(5s);
    EXPECT_EQ(ok(store().insert_message(again, std::string("tag"))), 0);

    auto record = ok(store().get_message("dup"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nickname, "Jan Kowalski z bardzo dłu");
    EXPECT_FALSE(record->test);
    EXPECT_TRUE(record->received_se);  // a delivered row is not reset by a later copy
    EXPECT_EQ(record->received_at, "2024-05-01T12:00:00+00:00");
}

// A failed mark clears received_se and stores the reason; a sent mark sets received_se and clears
// the error; a later failed mark clears the flag again.
TEST_F(MessageStoreTest, MarksAndEmail) {
    ASSERT_EQ(ok(store().insert_message(make_alert("m"), std::nullopt)), 1);

    ASSERT_EQ(ok(store().mark_message_failed("m", "delivery_failed")), 1);
    auto failed = ok(store().get_message("m"));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->received_se);
    EXPECT_EQ(failed->error, std::optional<std::string>("delivery_failed"));

    ASSERT_EQ(ok(store().mark_message_sent("m")), 1);
    ASSERT_EQ(ok(store().set_message_email("m", "jan@example.com")), 1);
    auto sent = ok(store().get_message("m"));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->received_se);
    EXPECT_EQ(sent->error, std::nullopt);
    EXPECT_EQ(sent->email, "jan@example.com");

    ASSERT_EQ(ok(store().mark_message_failed("m", "test_skipped")), 1);
    auto again = ok(store().get_message("m"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->received_se);
    EXPECT_EQ(again->error, std::optional<std::string>("test_skipped"));

    // Each update on an id with no row returns 0 rows changed rather than an error.
    EXPECT_EQ(ok(store().mark_message_sent("unknown")), 0);
    EXPECT_EQ(ok(store().mark_message_failed("unknown", "x")), 0);
    EXPECT_EQ(ok(store().set_message_email("unknown", "x")), 0);
}

// Pages run newest received_at first, and rows received at the same time run by descending id, so
// b and c at one time come out as c then b.
TEST_F(MessageStoreTest, PageIsNewestFirstWithTiesByLargerId) {
    ASSERT_EQ(ok(store().insert_message(make_alert("b"), std::nullopt)), 1);
    ASSERT_EQ(ok(store().insert_message(make_alert("c"), std::nullopt)), 1);  // same time as "b"
    clock_.advance(1s);
    ASSERT_EQ(ok(store().insert_message(make_alert("a"), std::nullopt)), 1);
    EXPECT_EQ(store().count_messages(), 3);

    auto ids = [](const std::vector<MessageRecord>& page) {
        std::string out;
        for (const auto& record : page) out += record.id;
        return out;
    };
    EXPECT_EQ(ids(ok(store().messages_page(10, 0))), "acb");
    // messages_page takes a limit and then an offset: skipping one row and taking two gives c then
    // b.
    EXPECT_EQ(ids(ok(store().messages_page(2, 1))), "cb");
    EXPECT_EQ(ids(ok(store().messages_page(1, 2))), "b");

    // An offset above the signed limit means "after every row", never the first page.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ids(ok(store().messages_page(10, kMax))), "");
    EXPECT_EQ(ids(ok(store().messages_page(10, kMax + 1))), "");
    EXPECT_EQ(ids(ok(store().messages_page(10, std::numeric_limits<std::uint64_t>::max()))), "");
}

// A row whose flag column holds something that is no 32-bit integer cannot be
// read; the value is never converted. Other rows still read.
TEST_F(MessageStoreTest, DamagedRowFailsToReadWhileOthersWork) {
    qvtest::RawDb raw(db_path());
    struct Case {
        const char* label;
        const char* column;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"text in a flag", "is_test", "'yes'", "Invalid column type Text at index: 10, name: is_test"},
        {"real in a flag", "resent", "1.5", "Invalid column type Real at index: 11, name: resent"},
        {"beyond 32 bits", "received_se", "4294967296", "Integer 4294967296 out of range at index 13"},
        {"blob in a text", "message", "x'00ff'", "Invalid column type Blob at index: 5, name: message"},
    };
    clock_.advance(1s);
    ASSERT_EQ(ok(store().insert_message(make_alert("good"), std::nullopt)), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clock_.advance(1s);
        ASSERT_EQ(ok(store().insert_message(make_alert("bad"), std::nullopt)), 1);
        raw.exec(std::string("UPDATE messages SET ") + c.column + " = " + c.value + " WHERE message_id = 'bad'");

        auto bad = store().get_message("bad");
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().is_read_error());
        EXPECT_EQ(bad.error().message, c.error);
        auto page = store().messages_page(10, 0);
        // The bad row was inserted a second after the good one, so it tops the first page and that
        // page fails as a whole.
        ASSERT_FALSE(page);  // the damaged row is the newest
        EXPECT_EQ(page.error().message, c.error);

        EXPECT_TRUE(ok(store().get_message("good")));
        // An offset of 1 skips the damaged row, so the good row still reads, and the count is
        // unaffected by the row's contents.
        EXPECT_EQ(ok(store().messages_page(10, 1)).size(), 1u);
        EXPECT_EQ(store().count_messages(), 2);
        raw.exec("DELETE FROM messages WHERE message_id = 'bad'");
    }
}

// A copied MessageStore shares the connection, so it keeps working after the fixture's handle is
// destroyed.
TEST_F(MessageStoreTest, HandlesShareOneConnection) {
    MessageStore other = store();
    ASSERT_EQ(ok(other.insert_message(make_alert("shared"), std::nullopt)), 1);
    store_.reset();
    EXPECT_EQ(other.count_messages(), 1);
    EXPECT_EQ(other.path(), db_path());
}

TEST(MessageRecordJson, ExactBytes) {
    struct Case {
        const char* label;
        MessageRecord record;
        const char* json;
    };
    MessageRecord full;
    full.id = "3f0c9b1e-0000-4000-8000-000000000001";
    full.nickname = "Zażółć \"gęślą\"";
    full.email = "a@b.pl";
    full.message = "linia1\nlinia2\t\\ \x01 /";
    full.date_message = "2024-05-01T12:00:00.120+00:00";
    full.received_at = "2024-05-01T12:00:01+00:00";
    full.test = true;
    full.resent = false;
    full.amount = "12.34";
    full.goal_title = "Cel";
    full.goal_id = "7";
    full.user_tag = "anna";
    full.source = "tipply";
    full.received_se = true;
    full.error = "delivery_failed";

    MessageRecord empty;
    empty.id = "x";
    empty.nickname = "n";

    MessageRecord broken = empty;
    broken.message = "a\xff" "b";

    const Case cases[] = {
        {"every member set", full,
         R"({"id":"3f0c9b1e-0000-4000-8000-000000000001","nickname":"Zażółć \"gęślą\"","email":"a@b.pl",)"
         R"("message":"linia1\nlinia2\t\\ \u0001 /","date_message":"2024-05-01T12:00:00.120+00:00",)"
         R"("received_at":"2024-05-01T12:00:01+00:00","test":true,"resent":false,"amount":"12.34",)"
         R"("goal_title":"Cel","goal_id":"7","user_tag":"anna","source":"tipply","received_se":true,)"
         R"("error":"delivery_failed"})"},
        {"empty texts and no error", empty,
         R"({"id":"x","nickname":"n","email":"","message":"","date_message":"","received_at":"","test":false,)"
         R"("resent":false,"amount":"","goal_title":"","goal_id":"","user_tag":"","source":"","received_se":false,)"
         R"("error":null})"},
        {"invalid UTF-8 replaced", broken,
         R"({"id":"x","nickname":"n","email":"","message":"a�b","date_message":"","received_at":"","test":false,)"
         R"("resent":false,"amount":"","goal_title":"","goal_id":"","user_tag":"","source":"","received_se":false,)"
         R"("error":null})"},
    };
    for (const Case& c : cases) EXPECT_EQ(serialize_message_record(c.record), c.json) << c.label;
}

}  // namespace
