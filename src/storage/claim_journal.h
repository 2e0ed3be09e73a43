#pragma once
// The claim journal: a small file beside the database listing, one id a line,
// the alerts this process took for delivery (or recorded as delivered) while
// the database could not take that record. The write-behind list appends a
// line before the tip goes out and removes the file once every waiting write is
// made; a start that finds the file treats each listed id whose row shows no
// claim as a delivery cut off midway, never as a never-attempted alert. So a
// kill or a stop before the waiting writes are made cannot double a tip.
//
// Free functions on a path; each call opens and closes the file. The callers
// serialise the appends and the removal (the write-behind list's mutex; the
// start-up recovery runs before any relay). A failure is an
// `std::error_code` from the system call, never an exception.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/result.hpp>

namespace quorvane::storage {

// The journal of the database in data_dir: data_dir / kClaimJournalFileName.
inline constexpr const char* kClaimJournalFileName = "delivery.sqlite3-claims";
std::filesystem::path claim_journal_path(const std::filesystem::path& data_dir);

// Appends `alert_id` and a newline, creating the file with mode 0600 (like the
// database file), and syncs it to the disk before returning. Empty on success.
std::error_code append_claim(const std::filesystem::path& journal, const std::string& alert_id);

// The ids listed, in file order. A missing file lists nothing; a line that is
// no plausible alert id (empty, too long, control characters or spaces, or the
// last line cut off before its newline) is skipped. An error only when the
// file exists and cannot be read.
boost::system::result<std::vector<std::string>, std::error_code> read_claims(const std::filesystem::path& journal);

// Removes the file; a missing file is no error.
std::error_code remove_claims(const std::filesystem::path& journal);

}  // namespace quorvane::storage
