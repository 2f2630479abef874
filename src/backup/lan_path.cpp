#include "backup/lan_path.h"

#include <cerrno>
#include <cstring>
#include <expected>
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

// Whether the opened LAN path shares the file system of a local folder: the root file
// system, the base folder's or the backups folder's. A share that is not mounted leaves its
// bare mount point on one of them; a copy there is no copy off this machine.
Result<std::optional<fs::path>> local_disk_of(const os::OpenFolder& share) {
  std::error_code ec;
  std::vector<fs::path> locals = {fs::path("/"), config::base_dir()};
  if (fs::exists(backups_dir(), ec)) locals.push_back(backups_dir());
  for (const fs::path& local : locals) {
    if (!fs::exists(local, ec)) continue;
    auto same = share.same_file_system(local);
    if (!same) return fail(same.error());
    if (*same) return std::optional<fs::path>(local);
  }
  return std::optional<fs::path>();
}

struct ShareProblem {
  enum class Kind { Missing, NotAFolder, Unopened, LocalDisk, Unchecked } kind;
  std::string detail;  // the system's message, or the local folder
};

// The LAN path opened as it resolves, or what is wrong with it.
std::expected<os::OpenFolder, ShareProblem> open_share(std::string_view lan_path) {
  using Kind = ShareProblem::Kind;
  const fs::path path{std::string(lan_path)};
  if (path.empty()) return std::unexpected(ShareProblem{Kind::Missing, std::strerror(ENOENT)});
  auto share = os::OpenFolder::open_below(path, {}, false);
  if (!share) {
    // What the open said: open_below names the path before the system's message.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
      return std::unexpected(
          ShareProblem{ec == std::errc::no_such_file_or_directory ? Kind::Missing : Kind::Unopened, ec.message()});
    }
    if (!fs::is_directory(status)) return std::unexpected(ShareProblem{Kind::NotAFolder, {}});
    return std::unexpected(ShareProblem{Kind::Unopened, share.error().message});
  }
  if (os::env_value(kLanSameDiskEnv) == "1") return std::move(*share);
  auto local = local_disk_of(*share);
  if (!local) return std::unexpected(ShareProblem{Kind::Unchecked, local.error().message});
  if (*local) return std::unexpected(ShareProblem{Kind::LocalDisk, (*local)->string()});
  return std::move(*share);
}

}  // namespace

TextResult<void> validate_lan_path(std::string_view path_text) {
  using Kind = ShareProblem::Kind;
  auto share = open_share(path_text);
  if (!share) {
    const ShareProblem& problem = share.error();
    switch (problem.kind) {
      // What cannot be looked at (an empty path, a folder without search rights above it)
      // counts as missing: nothing could be written there either.
      case Kind::Missing:
      case Kind::Unopened:
        return std::unexpected(std::string("Path does not exist"));
      case Kind::NotAFolder:
        return std::unexpected(std::string("Path is not a directory"));
      case Kind::Unchecked:
        return std::unexpected("Path cannot be checked: " + problem.detail);
      case Kind::LocalDisk:
        return std::unexpected(fmt::format(
            "Path is on this machine's own disk (the file system of {}): mount the share there, or choose a folder "
            "on another disk",
            problem.detail));
    }
  }
  // Made in the opened folder, never through a link of that name planted in the share (the
  // probe would otherwise truncate and then delete a file elsewhere): one already there is
  // removed first (the name itself, never what a link leads to).
  (void)share->remove_file(kLanProbeName);
  auto file = share->create_file(kLanProbeName, 0600);
  if (!file) {
    // The operator typed the folder; the reason alone says what is wrong with it.
    std::string_view reason = file.error().message;
    const fs::path probe = share->path() / kLanProbeName;
    if (const std::string prefix = probe.string() + ": "; reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
    return std::unexpected("Path is not writable: " + std::string(reason));
  }
  auto written = file->write_all(kLanProbeText);
  (void)share->remove_file(kLanProbeName);  // a probe that stays behind does no harm
  if (!written) return std::unexpected("Path is not writable: " + written.error().message);
  return {};
}

Result<os::OpenFolder> open_lan_folder(std::string_view lan_path, const fs::path& below, bool create) {
  using Kind = ShareProblem::Kind;
  auto share = open_share(lan_path);
  if (!share) {
    const ShareProblem& problem = share.error();
    switch (problem.kind) {
      case Kind::Missing:
        return fail(AppError::io(fmt::format("LAN path {} does not exist: is the share mounted?", lan_path)));
      case Kind::NotAFolder:
        return fail(AppError::io(fmt::format("LAN path {} is not a folder", lan_path)));
      case Kind::Unopened:
        return fail(AppError::io(fmt::format("LAN path {} cannot be opened: {}", lan_path, problem.detail)));
      case Kind::Unchecked:
        return fail(AppError::io(fmt::format("LAN path {} cannot be checked: {}", lan_path, problem.detail)));
      case Kind::LocalDisk:
        return fail(AppError::io(fmt::format(
            "LAN path {} is on this machine's own disk (the file system of {}): the share looks unmounted. Nothing "
            "was copied there; mount the share, or choose a folder on another disk.",
            lan_path, problem.detail)));
    }
  }
  if (below.empty()) return std::move(*share);
  return share->inside(below, create);
}

Status check_lan_share(std::string_view lan_path) {
  auto share = open_lan_folder(lan_path, {}, false);
  if (!share) return fail(share.error());
  return {};
}

}  // namespace zentrix::backup
