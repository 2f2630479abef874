/*
 * Turns a line of the audit log into the fields of its cloud document, and a position in the log
 * into text that can be checked against a file later. A line passes from parse_audit_line to
 * audit_document_fields. audit_offset_text and saved_audit_offset form a pair: the second rebuilds
 * the first's text and compares it, so a change of format must be made in both. Document ids,
 * saved positions and alert ids share one short hash, and classify_create_failure reads from an
 * error's text whether the run stops or moves on.
 */
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "audit/audit_log.h"
#include "audit/cloud_copy.h"
#include "base/text.h"

namespace zentrix::audit {

namespace {

constexpr std::string_view kArrow = " \u2192 ";

std::string_view without_prefix(std::string_view column, std::string_view prefix) {
  return column.starts_with(prefix) ? column.substr(prefix.size()) : column;
}


// Where the old value's closing quote is followed by the arrow; else the first arrow
// (a value not written between quotes).
std::size_t arrow_position(std::string_view column) {
  // A column of blanks only must give an empty view here: substr called with npos would throw.
  const std::string_view value = column.substr(column.find_first_not_of(' ') == std::string_view::npos
                                                   ? column.size()
                                                   : column.find_first_not_of(' '));
  if (value.starts_with('"')) {
    // The blanks cut off are added back, because the caller slices the column and not the trimmed
    // value.
    const std::size_t skipped = column.size() - value.size();
    for (std::size_t i = 1; i < value.size(); ++i) {
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // In "a → b" → "c" the arrow inside the quotes is passed over: the closing quote is at byte
      // 8, and 9 is returned, where the separating arrow begins.
      if (value[i] == '\\') {
        ++i;
        continue;
      }
      if (value[i] == '"') {
        if (value.substr(i + 1).starts_with(kArrow)) return skipped + i + 1;
        break;
      }
    }
  }
  return column.find(kArrow);
}

// The first 32 hex digits of the text's SHA-256.
std::string short_sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  // Sixteen bytes at two digits each; the zero padding keeps the length fixed, as byte 10 gives
  // "0a".
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::optional<AuditLineFields> parse_audit_line(std::string_view line) {
  std::vector<std::string_view> columns;
  for (std::size_t start = 0;;) {
    const auto tab = line.find('\t', start);
    columns.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Empty columns count, and columns after the seventh are ignored.
  if (columns.size() < 7) return std::nullopt;
  const auto arrow = arrow_position(columns[4]);
  if (arrow == std::string_view::npos) return std::nullopt;
  // Unescaping comes after the split and the arrow search, so a tab or arrow it might restore is
  // never taken for a separator.
  return AuditLineFields{
      .at = unescape_audit_column(columns[0]),
      .source = unescape_audit_column(columns[1]),
      .target = unescape_audit_column(columns[2]),
      .key = unescape_audit_column(columns[3]),
      .old_value = unquote_audit_value(columns[4].substr(0, arrow)),
      .new_value = unquote_audit_value(columns[4].substr(arrow + kArrow.size())),
      .by = unescape_audit_column(without_prefix(columns[5], "by=")),
      .backup = unescape_audit_column(without_prefix(columns[6], "backup=")),
  };
}

std::optional<std::uint64_t> saved_audit_offset(const std::optional<std::string>& saved, std::string_view log) {
  if (!saved) return std::nullopt;
  const std::string_view text = base::trim(*saved);
  const auto space = text.find(' ');
  const std::string_view number = text.substr(0, space);
  if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
  std::uint64_t offset = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), offset);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  // The size is tested before the byte is read. In "ab\ncd\n" the offsets 0, 3 and 6 pass, while 4
  // is refused.
  if (offset > log.size() || (offset > 0 && log[offset - 1] != '\n')) return std::nullopt;
  // The older form, the offset alone, says nothing of which file it was.
  if (space == std::string_view::npos) return offset;
  if (audit_offset_text(log, offset) != text) return std::nullopt;
  return offset;
}

std::uint64_t audit_start_offset(const std::optional<std::string>& saved, std::string_view log) {
  return saved_audit_offset(saved, log).value_or(0);
}

std::string audit_offset_text(std::string_view log, std::uint64_t offset) {
  if (offset == 0 || offset > log.size()) return std::to_string(offset);
  // The byte at offset - 1 is the line's own feed, so the search starts one before it. For
  // "ab\ncd\n" and offset 6 it finds the feed at 2 and "cd\n" is hashed. Offset 1 has no byte
  // before its feed, and the subtraction would wrap, hence the guard.
  const auto previous = log.rfind('\n', offset >= 2 ? offset - 2 : std::string_view::npos);
  const std::size_t from = offset >= 2 && previous != std::string_view::npos ? previous + 1 : 0;
  return fmt::format("{} {}", offset, short_sha256(log.substr(from, offset - from)));
}

firestore::FieldMap audit_document_fields(const AuditLineFields& l, std::string_view machine) {
  firestore::FieldMap f = firestore::FieldMap::object();
  f["at"] = firestore::timestamp_value(l.at);
  f["source"] = firestore::string_value(l.source);
  f["target"] = firestore::string_value(l.target);
  f["key"] = firestore::string_value(l.key);
  f["old"] = firestore::string_value(l.old_value);
  f["new"] = firestore::string_value(l.new_value);
  f["by"] = firestore::string_value(l.by);
  f["backup"] = firestore::string_value(l.backup);
  f["machine"] = firestore::string_value(machine);
  return f;
}

// The hash leaves out the line feed, which audit_offset_text includes, so the two differ for the
// same line. The id must stay the same between runs, or a line sent again would get a second
// document.
std::string audit_document_id(std::uint64_t offset, std::string_view line) {
  return fmt::format("{}-{}", offset, short_sha256(line));
}

// Trimming keeps the id the same whether or not the state ends in a line break.
std::string audit_gap_alert_id(std::string_view saved_state) {
  return fmt::format("audit-gap-{}", short_sha256(base::trim(saved_state)));
}

CreateFailure classify_create_failure(const AppError& error) {
  // The client reports an answer it did not accept as "... failed (404 Not Found): body".
  if (error.kind != ErrorKind::FirestoreQuery) return CreateFailure::RetryLater;
  constexpr std::string_view kMarker = " failed (";
  const auto at = error.message.find(kMarker);
  if (at == std::string::npos) return CreateFailure::RetryLater;
  const std::string_view rest = std::string_view(error.message).substr(at + kMarker.size());
  int status = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
  // All three characters must be digits. Whatever cannot be read counts as RetryLater, because
  // passing over a line is final.
  if (ec != std::errc{} || end != rest.data() + 3) return CreateFailure::RetryLater;
  // These say the key or the project is wrong, not that this line is: every later
  // line would meet the same answer.
  if (status == 401 || status == 403 || status == 404) return CreateFailure::WrongProjectOrKey;
  if (status >= 400 && status < 500 && status != 408 && status != 429) return CreateFailure::LineRefused;
  return CreateFailure::RetryLater;
}

}  // namespace zentrix::audit
