/*
 * Looks for the database server's error log on this machine. The known places are gathered first,
 * then turned into an ordered list of paths, and the first that is a regular file wins. The
 * server's own setting leads, the program folders follow and the system log comes last.
 */
#include "infra/database_log.h"

#include "os/file.h"
#include "os/machine.h"
#include "os/net.h"
#include "os/paths.h"

namespace zentrix::infra {

namespace fs = std::filesystem;

bool is_local_database_host(std::string_view host) { return os::is_own_host(host); }

DatabaseLogPlaces database_log_places(std::optional<ServerLogSetting> server) {
  DatabaseLogPlaces places;
  places.server = std::move(server);
  for (const auto& tools : os::mysql_tool_dirs()) places.program_dirs.push_back(tools.parent_path());
  places.host_name = os::host_name();
  places.system_log = os::mysql_system_error_log();
  return places;
}

std::vector<fs::path> database_log_candidates(const DatabaseLogPlaces& places) {
  std::vector<fs::path> candidates;
  if (places.server && !places.server->log_error.empty()) {
    const fs::path log(places.server->log_error);
    // A relative setting is resolved against the data folder: datadir /var/lib/mysql with ./db.err
    // gives /var/lib/mysql/db.err.
    candidates.push_back(log.is_absolute() ? log : (fs::path(places.server->datadir) / log).lexically_normal());
  }
  // The computer's name becomes a file name: one that could step out of the folder is no name.
  const bool named = !places.host_name.empty() && places.host_name.find('/') == std::string::npos &&
                     places.host_name != "." && places.host_name != "..";
  for (const auto& program : places.program_dirs) {
    const fs::path data = program / "data";
    const fs::path own = data / (places.host_name + ".err");
    if (named) candidates.push_back(own);
    auto others = os::files_with_extension(data, ".err");
    if (!others) continue;
    for (const auto& file : *others) {
      // The file named after the host is already listed ahead of these; without a usable name it
      // was not, so nothing is skipped.
      if (!named || file != own) candidates.push_back(file);
    }
  }
  candidates.push_back(places.system_log);
  return candidates;
}

std::optional<fs::path> find_database_error_log(const DatabaseLogPlaces& places) {
  for (const auto& candidate : database_log_candidates(places)) {
    // With ec, a missing or unreadable candidate just moves the search on to the next instead of
    // throwing.
    std::error_code ec;
    // The file itself: a link there (another program's user may plant one) is no log.
    if (fs::is_regular_file(fs::symlink_status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

}  // namespace zentrix::infra
