// Lines an existing site holds: compose volumes, crontab entries and systemctl's timer list.

#include <string_view>

#include "existing_site/backup_jobs.h"
#include "existing_site/site_scan.h"
#include "fuzz/fuzz_target.h"

ZENTRIX_FUZZ_TARGET(existing_site_lines) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::existing_site;
  const auto paths = volume_host_paths(text);
  for (const auto& path : paths) {
    if (path.empty() || path.ends_with('/') || path.ends_with('\\')) __builtin_trap();
  }
  (void)data_folder_of(paths);
  for (const auto& job : cron_backup_jobs(text, "cron")) {
    if (job.hour >= 24 || job.minute >= 60) __builtin_trap();
  }
  // Each call consumes at least one line, so the walk ends.
  std::string_view rest = text;
  std::size_t jobs = 0;
  while (find_backup_timer(rest)) {
    if (++jobs > size) __builtin_trap();
  }
  return 0;
}
