#include "storage/write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quorvane::storage::PendingWrite;
using quorvane::storage::WriteJournal;
using Kind = PendingWrite::Kind;

PendingWrite write_of(Kind kind, std::string id, std::string text = {}) {
    PendingWrite write;
    write.kind = kind;
    write.alert_id = std::move(id);
    write.at = "2026-12-14T10:00:00.000000Z";
    write.text = std::move(text);
    write.nickname = "Żaneta";
    write.amount = 1250;
    return write;
}

PendingWrite message_of(std::string id, std::string text = "Cześć \"czacie\"\n\u0001") {
    PendingWrite message = write_of(Kind::message, id);
    quorvane::storage::MessageRecord row;
    row.id = std::move(id);
    row.nickname = "Żaneta";
    row.message = std::move(text);
    row.amount = "12.50";
    row.user_tag = "ala";
    row.source = "tipply";
    row.test = true;
    row.error = "test_skipped";
    message.row = row;
    return message;
}

std::string line_of(const PendingWrite& write) {
    return quorvane::storage::journal_line(write) + "\n";
}

std::string file_bytes(const fs::path& path) { return qvtest::read_file(path); }

// Where the records end: after the last byte that is not zero.
std::size_t records_end(const fs::path& path) {
    const std::string bytes = file_bytes(path);
    const auto last = bytes.find_last_not_of('\0');
    return last == std::string::npos ? 0 : last + 1;
}

void write_at(const fs::path& path, std::size_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Every kind survives its line; a start reads the writes in order past a
// record cut off by a stop, changes nothing in the file, and what it appends
// after that is read again; what an emptying leaves never comes back.
TEST(WriteJournal, KeepsEveryWriteAcrossAStopAndSkipsACutOffOne) {
    qvtest::TempDir dir;
    const fs::path path = quorvane::storage::write_journal_path(dir.path());
    std::vector<PendingWrite> written = {message_of("id-1")};
    for (Kind kind : {Kind::email, Kind::claim, Kind::delivered, Kind::duplicate_locked, Kind::failed, Kind::release,
                      Kind::sent, Kind::message_failed, Kind::resent, Kind::interrupted, Kind::expired})
        written.push_back(write_of(kind, "id-1", "tekst"));
    {
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        EXPECT_GE(fs::file_size(path), 64u * 1024) << "room is taken ahead";
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& write : written) ASSERT_FALSE(journal->append(write));
    }
    // A stop in the middle of the next record: part of its line, no newline.
    const std::string torn = "{\"kind\":\"claim\",\"id\":\"id-";
    write_at(path, records_end(path), torn);
    const std::string before = file_bytes(path);
    {
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        EXPECT_EQ(file_bytes(path), before) << "reading changes nothing";
        EXPECT_EQ(journal->take_left_behind(), written);
        EXPECT_EQ(journal->skipped_lines(), 1u);
        ASSERT_FALSE(journal->append(write_of(Kind::claim, "id-2")));
    }
    {
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        auto again = journal->take_left_behind();
        ASSERT_EQ(again.size(), written.size() + 1);
        EXPECT_EQ(again.back().alert_id, "id-2");
        EXPECT_EQ(journal->skipped_lines(), 1u) << "the cut-off line stays until the journal is emptied";
        ASSERT_FALSE(journal->clear());
        EXPECT_EQ(records_end(path), 0u) << "emptied to zeros";
        ASSERT_FALSE(journal->append(write_of(Kind::claim, "id-3")));
    }
    auto journal = WriteJournal::open(path, 64 * 1024).value();
    auto after_clear = journal->take_left_behind();
    ASSERT_EQ(after_clear.size(), 1u) << "nothing from before the emptying comes back";
    EXPECT_EQ(after_clear.front().alert_id, "id-3");
    EXPECT_EQ(journal->skipped_lines(), 0u);
}

struct DamageCase {
    const char* label;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> writes;  // what is read, in order
    std::size_t skipped;
    std::size_t repaired;
};

std::string with_byte(std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
}

// Damaged journals: every whole record is read wherever the damage lies,
// an id still found in the damage is an open claim, and what an emptying
// marked as written never comes back.
TEST(WriteJournal, ReadsPastDamageAndTakesTheIdsInItAsOpenClaims) {
    const std::string message = line_of(message_of("id-1", "wiadomość od widza"));
    const std::string claim = line_of(write_of(Kind::claim, "id-1"));
    const std::string delivered = line_of(write_of(Kind::delivered, "id-1", "odcisk"));
    const std::string claim2 = line_of(write_of(Kind::claim, "id-2"));
    const std::string emptied = "{\"kind\":\"emptied\"}\n";
    std::string huge_amount = claim2;
    huge_amount.replace(huge_amount.find("\"amount\":1250"), 13, "\"amount\":18446744073709551615");
    std::string float_amount = claim2;
    float_amount.replace(float_amount.find("\"amount\":1250"), 13, "\"amount\":12.5");
    const std::size_t in_text = message.find("od widza");
    const std::size_t in_kind = claim2.find("\"kind\"") + 6;  // the colon after "kind"
    const std::size_t in_id = claim2.find("id-2") + 2;

    const DamageCase cases[] = {
        {"a zero byte in a message's text: read with U+FFFD",
         with_byte(message, in_text, '\0') + claim + delivered,
         {{Kind::message, "id-1"}, {Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 0, 1},
        {"a zero byte in the first record's structure: an open claim, the rest read",
         with_byte(claim2, in_kind, '\0') + message + claim + delivered,
         {{Kind::claim, "id-2"}, {Kind::message, "id-1"}, {Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 1, 0},
        {"a zero byte in the id: nothing named, the rest read",
         with_byte(claim2, in_id, '\0') + claim + delivered, {{Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 1,
         0},
        {"an unknown member instead of the kind: the id is taken as an open claim",
         with_byte(claim2, claim2.find("\"kind\"") + 1, 'x') + claim, {{Kind::claim, "id-2"}, {Kind::claim, "id-1"}},
         1, 0},
        {"a claim cut short and glued to the next record",
         message + claim.substr(0, claim.size() - 11) + delivered,
         {{Kind::message, "id-1"}, {Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 1, 0},
        {"the last record cut off", message + claim2.substr(0, claim2.size() / 2),
         {{Kind::message, "id-1"}, {Kind::claim, "id-2"}}, 1, 0},
        {"a zero byte where a newline was: both records read", with_byte(claim, claim.size() - 1, '\0') + delivered,
         {{Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 1, 0},
        {"a garbage byte where a newline was: both records read",
         with_byte(claim, claim.size() - 1, '\xFF') + delivered, {{Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 1,
         0},
        {"a garbage byte in a message's text: read with U+FFFD", with_byte(message, in_text, '\xFF') + claim,
         {{Kind::message, "id-1"}, {Kind::claim, "id-1"}}, 0, 1},
        {"a message cut off: its alert was never claimed", claim2 + message.substr(0, message.size() / 2),
         {{Kind::claim, "id-2"}}, 1, 0},
        {"a message whose row is damaged, its claim and outcome whole",
         with_byte(message, message.find("\"amount\""), '\0') + claim + delivered,
         {{Kind::claim, "id-1"}, {Kind::delivered, "id-1"}}, 1, 0},
        {"an amount beyond 64 bits", huge_amount + claim, {{Kind::claim, "id-2"}, {Kind::claim, "id-1"}}, 1, 0},
        {"an amount that is no integer", float_amount, {{Kind::claim, "id-2"}}, 1, 0},
        {"zero bytes between records (an older emptying cut short)",
         std::string(10, '\0') + claim2.substr(10) + claim, {{Kind::claim, "id-2"}, {Kind::claim, "id-1"}}, 1, 0},
        {"emptied: only what follows the mark is live", message + claim + emptied + claim2, {{Kind::claim, "id-2"}},
         0, 0},
        {"an emptying cut short after the mark", std::string(message.size() + 7, '\0') + claim.substr(7) + emptied,
         {}, 0, 0},
        {"everything zeroed but the mark", std::string(message.size() + 5, '\0') + emptied, {}, 0, 0},
        {"nothing but zeros", std::string(4096, '\0'), {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reading = quorvane::storage::read_journal(c.bytes + std::string(512, '\0'));
        std::vector<std::pair<Kind, std::string>> got;
        for (const auto& write : reading.writes) got.emplace_back(write.kind, write.alert_id);
        EXPECT_EQ(got, c.writes);
        EXPECT_EQ(reading.skipped, c.skipped);
        EXPECT_EQ(reading.repaired, c.repaired);
    }
    // The repaired message keeps its row, with U+FFFD where the byte was bad.
    auto reading = quorvane::storage::read_journal(with_byte(message, in_text, '\0'));
    ASSERT_EQ(reading.writes.size(), 1u);
    ASSERT_TRUE(reading.writes[0].row);
    EXPECT_EQ(reading.writes[0].row->message, "wiadomość \xEF\xBF\xBD" "d widza");
}

// An alert's first record sets room aside for its claim and outcome: a
// message that would fit alone but leave no room for its claim is refused
// (recorded nowhere, never half). Once a record does not fit, the journal
// takes nothing more about that alert or any new one (it stays a run of whole
// alerts), while the alerts it holds still get their claims and outcomes;
// emptied, it takes everything again.
TEST(WriteJournal, ASpentReserveKeepsTheJournalARunOfWholeAlerts) {
    qvtest::TempDir dir;
    const fs::path path = quorvane::storage::write_journal_path(dir.path());
    const std::size_t first = line_of(message_of("id-1")).size();
    const std::size_t second = line_of(message_of("id-2", std::string(2000, 'x'))).size();
    const std::size_t claim = line_of(write_of(Kind::claim, "id-1")).size();
    // Room for the first alert whole, and for the second one's message alone.
    const std::size_t room = first + 3 * claim + 2 * 1024 + 32 + second + 16;
    auto journal = WriteJournal::open(path, room, room).value();
    ASSERT_FALSE(journal->append(message_of("id-1")));
    EXPECT_EQ(journal->append(message_of("id-2", std::string(2000, 'x'))),
              std::make_error_code(std::errc::no_space_on_device))
        << "its message fits, its claim and outcome would not";
    EXPECT_FALSE(journal->holds("id-2"));
    EXPECT_TRUE(journal->append(write_of(Kind::claim, "id-2"))) << "nothing more about the alert that did not fit";
    EXPECT_TRUE(journal->append(message_of("id-3", "k"))) << "nor about a new one";
    EXPECT_FALSE(journal->append(write_of(Kind::claim, "id-1"))) << "an alert held whole gets its claim";
    EXPECT_FALSE(journal->append(write_of(Kind::delivered, "id-1", "odcisk"))) << "and its outcome";
    {
        auto reading = quorvane::storage::read_journal(file_bytes(path));
        std::vector<std::string> ids;
        for (const auto& write : reading.writes) ids.push_back(write.alert_id);
        EXPECT_EQ(ids, (std::vector<std::string>{"id-1", "id-1", "id-1"}));
    }
    ASSERT_FALSE(journal->clear());
    EXPECT_FALSE(journal->append(message_of("id-3", "k")));
}

// Files no run of ours leaves are read all the same, in bounded memory, and
// emptied back to their reserve: records up to the file's last byte, a record
// longer than any of ours, and a huge sparse file.
TEST(WriteJournal, ReadsAndEmptiesAnyFile) {
    const std::string claim = line_of(write_of(Kind::claim, "id-1"));
    struct Case {
        const char* label;
        std::string head;      // written at the start
        std::uint64_t length;  // the file's length (a hole after `head`)
        std::size_t writes;    // records read
        std::size_t skipped;
    };
    const Case cases[] = {
        {"records to the file's last byte", claim + claim + claim, 0, 3, 0},
        {"one record longer than any of ours", claim + "{\"kind\":\"message\",\"id\":\"id-2\",\"text\":\"" +
                                                   std::string(3 << 20, 'x') + "\"}\n" + claim,
         0, 2, 1},
        {"a terabyte of holes after a record", claim, std::uint64_t{1} << 40, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        const fs::path path = quorvane::storage::write_journal_path(dir.path());
        qvtest::write_file(path, c.head);
        if (c.length > 0) fs::resize_file(path, c.length);
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        const auto writes = journal->take_left_behind();
        EXPECT_EQ(writes.size(), c.writes);
        EXPECT_EQ(journal->skipped_lines(), c.skipped);
        ASSERT_FALSE(journal->clear()) << "emptied, whatever its size or room";
        EXPECT_LE(fs::file_size(path), 2u * 64 * 1024) << "back to its reserve";
        EXPECT_EQ(records_end(path), 0u);
        ASSERT_FALSE(journal->append(write_of(Kind::claim, "id-3")));
        auto again = WriteJournal::open(path, 64 * 1024).value();
        ASSERT_EQ(again->take_left_behind().size(), 1u) << "only what followed the emptying";
    }
}

// The journal and the older claims file are opened only as regular files:
// a symbolic link at either path is never followed, its target untouched.
TEST(WriteJournal, NeverFollowsASymbolicLink) {
    qvtest::TempDir dir;
    const fs::path target = dir / "cel";
    qvtest::write_file(target, "nie ruszać\n");
    const fs::path path = quorvane::storage::write_journal_path(dir.path());
    fs::create_symlink(target, path);
    EXPECT_FALSE(WriteJournal::open(path).has_value());
    EXPECT_EQ(qvtest::read_file(target), "nie ruszać\n");

    fs::remove(path);
    const fs::path legacy = dir / quorvane::storage::kLegacyClaimsFileName;
    fs::create_symlink(target, legacy);
    auto journal = WriteJournal::open(path).value();
    EXPECT_TRUE(journal->take_left_behind().empty());
    EXPECT_TRUE(fs::is_symlink(legacy));
    EXPECT_EQ(qvtest::read_file(target), "nie ruszać\n");
}

// An older build's claims file (one id a line) is taken in as claims, once:
// CR LF line ends and a last line without its newline included. It is removed
// only once the journal holds every id in it.
TEST(WriteJournal, TakesInTheClaimIdsOfAnOlderBuild) {
    qvtest::TempDir dir;
    const fs::path legacy = dir / quorvane::storage::kLegacyClaimsFileName;
    const std::string claims = "id-1\r\nnie identyfikator\nid-2\nid-3";
    const fs::path path = quorvane::storage::write_journal_path(dir.path());
    qvtest::write_file(legacy, claims);
    {
        auto journal = WriteJournal::open(path, 64, 64).value();  // no room for them all
        EXPECT_EQ(journal->take_left_behind().size(), 3u);
    }
    EXPECT_EQ(qvtest::read_file(legacy), claims) << "kept while an id is not in the journal";
    fs::remove(path);
    {
        auto journal = WriteJournal::open(path).value();
        auto taken = journal->take_left_behind();
        ASSERT_EQ(taken.size(), 3u);
        EXPECT_EQ(journal->skipped_lines(), 1u);
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i].kind, Kind::claim);
            EXPECT_EQ(taken[i].alert_id, "id-" + std::to_string(i + 1));
        }
    }
    EXPECT_FALSE(fs::exists(legacy));
    auto journal = WriteJournal::open(path).value();
    EXPECT_EQ(journal->take_left_behind().size(), 3u) << "now in the journal itself";
}

}  // namespace
