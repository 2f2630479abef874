#pragma once

// The cloud copy of audit.log: each line not yet sent becomes one document in
// hospital/{code}/audit; audit.cloud-offset remembers how many bytes were handled and a
// hash of the line that ends there, saved after each line. A log rotated away (to
// audit.log.N or audit.log-DATE, packed or not) is finished first, found by that line; a
// log replaced or truncated is copied from its start. A document's id comes from its line (audit_document_id), and is only
// created when absent: a line sent again after a crash, a kill or a lost answer finds its
// document there, so each entry reaches the cloud once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "firestore/value.h"

namespace zentrix::audit {

// The columns of one audit line as the cloud document carries them.
struct AuditLineFields {
  std::string at;
  std::string source;
  std::string target;
  std::string key;
  std::string old_value;
  std::string new_value;
  std::string by;
  std::string backup;

  friend bool operator==(const AuditLineFields&, const AuditLineFields&) = default;
};

// A line (without its line feed, already valid UTF-8), or nothing when it has fewer
// than seven columns or no " → " in the fifth.
[[nodiscard]] std::optional<AuditLineFields> parse_audit_line(std::string_view line);

// The saved offset when the saved state describes `log`: "{offset} {hash}" whose offset
// starts a line of it and whose hash is that of the line ending there (audit_offset_text),
// or the older form, a plain decimal offset that starts a line. None otherwise (the log
// was rotated, replaced or truncated, or the state is damaged).
[[nodiscard]] std::optional<std::uint64_t> saved_audit_offset(const std::optional<std::string>& saved,
                                                              std::string_view log);
// Where the copy of `log` starts: the saved offset, else 0.
[[nodiscard]] std::uint64_t audit_start_offset(const std::optional<std::string>& saved, std::string_view log);
// The state saved once `log` is handled up to `offset` (0 or a line's start):
// "{offset} {first 32 hex digits of the SHA-256 of the line ending there, line feed included}",
// or "0".
[[nodiscard]] std::string audit_offset_text(std::string_view log, std::uint64_t offset);

[[nodiscard]] firestore::FieldMap audit_document_fields(const AuditLineFields& line, std::string_view machine);

// The id of the document of the line (without its line feed) at byte `offset` of the log:
// "{offset}-{first 32 hex digits of the line's SHA-256}". A replaced log that holds other
// lines at the same places gives other ids.
[[nodiscard]] std::string audit_document_id(std::uint64_t offset, std::string_view line);

// What a failed document creation means for the run.
enum class CreateFailure {
  RetryLater,         // the cloud cannot take the line now: stop here, resume at this line
  WrongProjectOrKey,  // 401, 403, 404: no line can be copied; stop here without moving on
  LineRefused,        // another 4xx (not time-out or rate limit): pass over this line for good
};
[[nodiscard]] CreateFailure classify_create_failure(const AppError& error);

// The rotated generations beside audit.log, newest first: audit.log.N[.gz] by N, then
// audit.log-DIGITS[.gz] (logrotate's dateext) from the latest date.
[[nodiscard]] std::vector<std::filesystem::path> rotated_audit_logs();

struct AuditCopyResult {
  std::size_t copied = 0;   // documents created
  std::size_t already = 0;  // lines whose document an earlier run had created
  bool held = false;        // stopped at a line the cloud could not take now
  // The saved position was found in no file kept: the lines after it were deleted before
  // they reached the cloud, and the hospital record's alerts say so (kAuditGapCategory).
  bool lines_lost = false;
};

// The alert raised once per lost position, in the hospital record's alerts.
inline constexpr std::string_view kAuditGapCategory = "audit_gap";
inline constexpr std::string_view kAuditGapTitle = "Audit lines lost before the cloud copy";
inline constexpr std::string_view kAuditGapMessage =
    "The audit log was rotated away or replaced before all its lines reached the cloud record: the settings changes "
    "after the last one copied until the oldest audit log still kept are missing here. Every line still on the "
    "server has been copied; the server's own audit logs hold no more.";
// "audit-gap-{first 32 hex digits of the SHA-256 of the trimmed saved state}".
[[nodiscard]] std::string audit_gap_alert_id(std::string_view saved_state);

// Copies the new complete lines: from the file the saved position belongs to (audit.log
// or a rotated generation), then every newer one, then audit.log; without a saved position
// in any of them, every kept generation from the oldest, then audit.log. Never fails towards the
// caller: every problem is logged and left for the next run.
AuditCopyResult sync_audit_to_cloud();

}  // namespace zentrix::audit
