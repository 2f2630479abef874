#include "backup/lan_path.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backup/run.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

// The local folder whose file system the LAN path shares, when it shares one: the root
// file system, the base folder's or the backups folder's. A share that is not mounted leaves
// its bare mount point on one of them; a copy there is no copy off this machine.
Result<std::optional<fs::path>> local_disk_of(const fs::path& lan_path) {
  std::error_code ec;
  std::vector<fs::path> locals = {fs::path("/"), config::base_dir()};
  if (fs::exists(backups_dir(), ec)) locals.push_back(backups_dir());
  for (const fs::path& local : locals) {
    if (!fs::exists(local, ec)) continue;
    auto same = os::same_file_system(lan_path, local);
    if (!same) return fail(same.error());
    if (*same) return std::optional<fs::path>(local);
  }
  return std::optional<fs::path>();
}

}  // namespace

TextResult<void> validate_lan_path(std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  std::error_code ec;
  // What cannot be looked at (an empty path, a folder without search rights above it)
  // counts as missing: nothing could be written there either.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected(std::string("Path does not exist"));
  if (!fs::is_directory(status)) return std::unexpected(std::string("Path is not a directory"));
  if (os::env_value(kLanSameDiskEnv) != "1") {
    auto local = local_disk_of(path);
    if (!local) return std::unexpected("Path cannot be checked: " + local.error().message);
    if (*local) {
      return std::unexpected(fmt::format(
          "Path is on this machine's own disk (the file system of {}): mount the share there, or choose a folder on "
          "another disk",
          (*local)->string()));
    }
  }

  const fs::path probe = path / kLanProbeName;
  // Opened without following a link: a link of that name planted in a shared folder
  // would otherwise have the probe truncate and then delete a file elsewhere.
  auto file = os::StreamFile::create_private(probe);
  if (!file) {
    // The operator typed the folder; the reason alone says what is wrong with it.
    std::string_view reason = file.error().message;
    if (const std::string prefix = probe.string() + ": "; reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
    return std::unexpected("Path is not writable: " + std::string(reason));
  }
  if (auto written = file->write_all(kLanProbeText); !written) {
    fs::remove(probe, ec);
    return std::unexpected("Path is not writable: " + written.error().message);
  }
  fs::remove(probe, ec);  // a probe that stays behind does no harm
  return {};
}

Status check_lan_share(std::string_view lan_path) {
  std::error_code ec;
  const auto status = fs::status(fs::path(std::string(lan_path)), ec);
  if (ec || !fs::exists(status)) {
    return fail(AppError::io(fmt::format("LAN path {} does not exist: is the share mounted?", lan_path)));
  }
  if (!fs::is_directory(status)) return fail(AppError::io(fmt::format("LAN path {} is not a folder", lan_path)));
  if (os::env_value(kLanSameDiskEnv) == "1") return {};
  auto local = local_disk_of(fs::path(std::string(lan_path)));
  if (!local) return fail(local.error());
  if (*local) {
    return fail(AppError::io(fmt::format(
        "LAN path {} is on this machine's own disk (the file system of {}): the share looks unmounted. Nothing was "
        "copied there; mount the share, or choose a folder on another disk.",
        lan_path, (*local)->string())));
  }
  return {};
}

Status create_below_lan_path(std::string_view lan_path, const fs::path& folder) {
  if (auto share = check_lan_share(lan_path); !share) return share;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  return {};
}

}  // namespace zentrix::backup
