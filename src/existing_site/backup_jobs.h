#pragma once

// Backup jobs the site already runs (cron entries and systemd timers whose line mentions a
// backup or a dump), so that the manager's own schedule can be placed around them.
//
// Cron files read, below `root` (the file system root outside tests):
//   /etc/crontab, then the regular files of /etc/cron.d, /var/spool/cron/crontabs and
//   /var/spool/cron, in listing order. Only regular files are read.
// Timers: `systemctl list-timers --all --no-legend --no-pager`; without systemd (or
// without systemctl) there are none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::existing_site {

struct ExistingBackupJob {
  std::string label;  // the cron file's path, or "systemd {unit}"
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  friend bool operator==(const ExistingBackupJob&, const ExistingBackupJob&) = default;
};

[[nodiscard]] bool looks_like_backup_job(std::string_view text);

// A cron minute or hour field made only of comma-separated numbers below `bound`; none for
// "*", ranges, steps and anything out of range.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> parse_cron_field(std::string_view field,
                                                                         std::uint32_t bound);

// The jobs of one cron file's text, labelled `label`.
[[nodiscard]] std::vector<ExistingBackupJob> cron_backup_jobs(std::string_view text, const std::string& label);

// Consumes lines from the front of `lines` until the next backup timer, and returns it;
// none when the text is used up. Repeated calls yield every timer.
[[nodiscard]] std::optional<ExistingBackupJob> find_backup_timer(std::string_view& lines);

// Cron entries first, then timers.
[[nodiscard]] std::vector<ExistingBackupJob> find_existing_backup_jobs(const std::filesystem::path& root = "/");

}  // namespace zentrix::existing_site
