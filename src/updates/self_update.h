#pragma once

// The manager's own update: the channel manifest's version against ours, the download
// of this platform's installer (checked against the manifest's SHA-256 before anything
// may run it) and the installer's run.

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"
#include "os/file.h"
#include "platform/boot_task.h"

namespace zentrix::updates {

inline constexpr std::string_view kOwnVersion = ZENTRIX_VERSION;

struct ZentrixUpdateInfo {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::string release_date;
  std::string release_notes;
  std::optional<double> download_size_mb;
};

struct DownloadResult {
  bool success = true;
  std::string file_path;
  double size_mb = 0;
  // The channel's version the package holds (not part of the page's answer).
  std::string version;
};

[[nodiscard]] nlohmann::ordered_json update_info_to_json(const ZentrixUpdateInfo& info);
[[nodiscard]] nlohmann::ordered_json download_result_to_json(const DownloadResult& result);

// <base dir>/downloads, created when missing (a failure to create it is left to the
// download that follows).
[[nodiscard]] std::filesystem::path downloads_dir();

// Held by a download or installation of the manager's update, whichever face runs it:
// "<downloads>/.self-update.lock". A second one is refused at once with Validation
// "Another download or installation of a Zentrix update is in progress; try again when
// it has finished.", and so is one while the package tool an earlier run started (a run
// that was killed) still installs.
[[nodiscard]] Result<os::InterProcessLock> lock_self_update();

// Why an update could not restart the daemon through its boot task, known before anything
// is installed (the task's program or base folder): the update is refused then.
[[nodiscard]] std::optional<std::string> update_restart_problem(const platform::BootHost& host);

[[nodiscard]] Result<ZentrixUpdateInfo> fetch_zentrix_update_info(std::string_view channel);
[[nodiscard]] Result<DownloadResult> download_zentrix_installer(std::string_view channel);
// Installs a downloaded package; the text is the message for the user.
[[nodiscard]] Result<std::string> install_update_package(std::string_view path);

// The version this installation's daemon answers on `port`, once it has proven it is that
// daemon (daemon/proof.h); none when nothing answers; the failure ("Another program holds
// port N ...") when what answers does not prove it.
using DaemonVersion = std::expected<std::optional<std::string>, std::string>;
[[nodiscard]] DaemonVersion daemon_version(std::uint16_t port);

// After the package replaced the program: restarts the installed daemon through its
// service (with systemd), or names the commands that do (a task file restarts nothing),
// then asks the daemon on `port` for up to `wait` whether it answers
// `version`. The text says what happened, never a restart that did not; a failure is a
// daemon that does not run the new version (nothing restarted it, the restart failed, or
// it does not answer it in time). A unit of the former form is written anew first.
[[nodiscard]] platform::TextResult restart_daemon_after_update(const platform::BootHost& host, std::string_view version,
                                                      std::uint16_t port, std::chrono::seconds wait);
// The same for this machine's service and the configured daemon port.
[[nodiscard]] platform::TextResult restart_daemon_after_update(std::string_view version);

}  // namespace zentrix::updates
