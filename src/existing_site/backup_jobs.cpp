/*
 * Collects the times at which backup-like jobs already run, from cron files and from systemd's
 * timer list. Both sources are read line by line through next_line, filtered by
 * looks_like_backup_job and reduced to an hour and a minute. Text that cannot be read or parsed
 * adds no job, so an empty result does not prove that the site has no backups.
 */
#include "existing_site/backup_jobs.h"

#include <array>
#include <chrono>

#include "base/text.h"
#include "base/utf8.h"
#include "detection/compose_environment.h"
#include "os/subprocess.h"

namespace zentrix::existing_site {

namespace fs = std::filesystem;

namespace {

// Relative on purpose: appending an absolute path to `root` would replace it, and the scan would
// leave the given root.
constexpr std::array<std::string_view, 3> kCronDirs = {"etc/cron.d", "var/spool/cron/crontabs", "var/spool/cron"};
// systemctl answers at once; a hung bus must not hold the scan.
constexpr std::chrono::seconds kSystemctlTimeout{30};
constexpr std::size_t kSystemctlOutputLimit = 1 << 20;

// The returned views point into `text`, which must outlive them. Runs of whitespace count as one
// separator, so no word is empty.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(base::kAsciiSpace, pos)) != std::string_view::npos) {
    const auto end = text.find_first_of(base::kAsciiSpace, pos);
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return out;
}

// Cuts the line off the front of `text` without its newline. A last line with no newline leaves
// `text` empty, which ends the callers' loops.
std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

void add_cron_file(std::vector<ExistingBackupJob>& jobs, const fs::path& path) {
  auto text = detection::read_text_file(path);
  if (!text) return;
  auto found = cron_backup_jobs(*text, path.string());
  jobs.insert(jobs.end(), found.begin(), found.end());
}

}  // namespace

// A plain substring test in any letter case, so a match in a path or a user name counts too.
bool looks_like_backup_job(std::string_view text) {
  const std::string folded = base::lower(text);
  return folded.find("backup") != std::string::npos || folded.find("mysqldump") != std::string::npos ||
         folded.find("dump") != std::string::npos;
}

// One bad item refuses the whole field: with bound 60, "0,30" gives 0 and 30, while "0,60" gives
// none.
std::optional<std::vector<std::uint32_t>> parse_cron_field(std::string_view field, std::uint32_t bound) {
  std::vector<std::uint32_t> values;
  for (;;) {
    const auto comma = field.find(',');
    const auto value = base::parse_unsigned_decimal(field.substr(0, comma));
    if (!value || *value >= bound) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) return values;
    field.remove_prefix(comma + 1);
  }
}

std::vector<ExistingBackupJob> cron_backup_jobs(std::string_view text, const std::string& label) {
  std::vector<ExistingBackupJob> jobs;
  while (!text.empty()) {
    const std::string_view line = base::trim(next_line(text));
    if (line.empty() || line.starts_with('#') || !looks_like_backup_job(line)) continue;
    const auto fields = words(line);
    // Five time fields and at least one word of command; shorter lines, such as variable
    // assignments or "@daily" entries with one command word, are skipped.
    if (fields.size() < 6) continue;
    const auto minutes = parse_cron_field(fields[0], 60);
    const auto hours = parse_cron_field(fields[1], 24);
    if (!minutes || !hours) continue;
    // Each hour is paired with each minute: "0,30 2,14 * * * /opt/backup.sh" gives 02:00, 02:30,
    // 14:00 and 14:30. The day, month and weekday fields are not evaluated.
    for (const auto hour : *hours) {
      for (const auto minute : *minutes) jobs.push_back({label, hour, minute});
    }
  }
  return jobs;
}

std::optional<ExistingBackupJob> find_backup_timer(std::string_view& lines) {
  while (!lines.empty()) {
    const std::string_view line = next_line(lines);
    if (!looks_like_backup_job(line)) continue;
    std::string_view unit = "timer";
    std::optional<std::string_view> time;
    // The first word shaped like HH:MM:SS is the time and the first ending in ".timer" is the
    // unit; "timer" stands in until one is found. From "02:30:00" the hour is 2 and the minute 30.
    for (const auto word : words(line)) {
      if (unit == "timer" && word.ends_with(".timer")) unit = word;
      if (!time && word.size() == 8 && word[2] == ':') time = word;
    }
    if (!time) continue;
    const auto hour = base::parse_unsigned_decimal(time->substr(0, 2));
    const auto minute = base::parse_unsigned_decimal(time->substr(3, 2));
    if (!hour || !minute) continue;
    return ExistingBackupJob{"systemd " + std::string(unit), *hour, *minute};
  }
  return std::nullopt;
}

std::vector<ExistingBackupJob> find_existing_backup_jobs(const fs::path& root) {
  std::vector<ExistingBackupJob> jobs;
  add_cron_file(jobs, root / "etc/crontab");
  for (const auto dir : kCronDirs) {
    std::error_code ec;
    fs::directory_iterator it(root / dir, ec);
    // A directory that is missing or unreadable is passed over, and the others are still scanned.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      add_cron_file(jobs, it->path());
    }
  }

  os::Command command;
  command.description = "List systemd timers";
  command.argv = {"systemctl", "list-timers", "--all", "--no-legend", "--no-pager"};
  command.timeout = kSystemctlTimeout;
  command.output_limit = kSystemctlOutputLimit;
  if (auto output = os::run_command(command)) {
    // `rest` is a view that each find_backup_timer call shortens, so this string has to stay alive
    // and unchanged until the loop ends.
    const std::string text = base::to_valid_utf8(output->stdout_text);
    std::string_view rest = text;
    while (auto job = find_backup_timer(rest)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace zentrix::existing_site
