#include "storage/write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

// Every kind survives its line; a start reads the writes in order, skips a
// record cut off by a stop, and what it appends after that is read again.
TEST(WriteJournal, KeepsEveryWriteAcrossAStopAndSkipsACutOffOne) {
    qvtest::TempDir dir;
    const fs::path path = quorvane::storage::write_journal_path(dir.path());
    PendingWrite message = write_of(Kind::message, "id-1");
    quorvane::storage::MessageRecord row;
    row.id = "id-1";
    row.nickname = "Żaneta";
    row.message = "Cześć \"czacie\"\n\u0001";
    row.amount = "12.50";
    row.user_tag = "ala";
    row.source = "tipply";
    row.test = true;
    row.error = "test_skipped";
    message.row = row;
    std::vector<PendingWrite> written = {message};
    for (Kind kind : {Kind::email, Kind::claim, Kind::delivered, Kind::duplicate_locked, Kind::failed, Kind::release,
                      Kind::sent, Kind::message_failed, Kind::resent, Kind::interrupted, Kind::expired})
        written.push_back(write_of(kind, "id-1", "tekst"));
    {
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        EXPECT_GE(journal->allocated(), 64u * 1024) << "room is taken ahead";
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& write : written) ASSERT_FALSE(journal->append(write));
        // A stop in the middle of the next record: part of its line, no newline.
        const std::string torn = "{\"kind\":\"claim\",\"id\":\"id-";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, torn.data(), torn.size(), static_cast<off_t>(journal->used())),
                  static_cast<ssize_t>(torn.size()));
        ::close(fd);
    }
    {
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        EXPECT_EQ(journal->take_left_behind(), written);
        EXPECT_EQ(journal->skipped_lines(), 1u);
        ASSERT_FALSE(journal->append(write_of(Kind::claim, "id-2")));
    }
    {
        auto journal = WriteJournal::open(path, 64 * 1024).value();
        auto again = journal->take_left_behind();
        ASSERT_EQ(again.size(), written.size() + 1);
        EXPECT_EQ(again.back().alert_id, "id-2");
        EXPECT_EQ(journal->skipped_lines(), 0u);
        ASSERT_FALSE(journal->clear());
        ASSERT_FALSE(journal->append(write_of(Kind::claim, "id-3")));
    }
    auto journal = WriteJournal::open(path, 64 * 1024).value();
    auto after_clear = journal->take_left_behind();
    ASSERT_EQ(after_clear.size(), 1u) << "nothing from before the emptying comes back";
    EXPECT_EQ(after_clear.front().alert_id, "id-3");
}

// An older build's claims file (one id a line) is taken in as claims, once.
TEST(WriteJournal, TakesInTheClaimIdsOfAnOlderBuild) {
    qvtest::TempDir dir;
    const fs::path legacy = dir / quorvane::storage::kLegacyClaimsFileName;
    qvtest::write_file(legacy, "id-1\nnie identyfikator\nid-2\nid-3");  // the last one cut off
    const fs::path path = quorvane::storage::write_journal_path(dir.path());
    {
        auto journal = WriteJournal::open(path).value();
        auto taken = journal->take_left_behind();
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].kind, Kind::claim);
        EXPECT_EQ(taken[0].alert_id, "id-1");
        EXPECT_EQ(taken[1].alert_id, "id-2");
    }
    EXPECT_FALSE(fs::exists(legacy));
    auto journal = WriteJournal::open(path).value();
    EXPECT_EQ(journal->take_left_behind().size(), 2u) << "now in the journal itself";
}

}  // namespace
