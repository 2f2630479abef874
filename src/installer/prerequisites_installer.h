#pragma once

// Installs the host prerequisites from the release bucket's infra manifest: the MySQL
// server and MySQL Workbench; the C++ runtime is answered as not needed. Each package is
// downloaded into a private temporary folder, checked, installed by its kind (.deb
// through dpkg, a server archive unpacked into its program folder) and verified; a fresh
// server is configured with a root password that is then recorded. Progress goes to a
// sink as "install-progress" payloads.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zentrix::installer {

enum class InstallStage { Downloading, Installing, Verifying, Completed, Failed };
[[nodiscard]] std::string_view to_string(InstallStage stage);

struct InstallProgress {
  std::string software;
  InstallStage stage = InstallStage::Downloading;
  std::uint8_t percent = 0;
  std::string message;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_total = 0;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};
[[nodiscard]] nlohmann::ordered_json install_progress_to_json(const InstallProgress& progress);

struct InstallResult {
  std::string software;
  bool success = false;
  std::optional<std::string> version;
  std::optional<std::string> error;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};
[[nodiscard]] nlohmann::ordered_json install_result_to_json(const InstallResult& result);

inline constexpr std::string_view kInstallProgressEvent = "install-progress";
inline constexpr std::string_view kRuntimeName = "VC++ Redistributable";
// The answer for the runtime: it has no meaning here, so nothing is installed.
inline constexpr std::string_view kRuntimeNotNeeded =
    "Not needed on Linux: the C++ runtime comes with the system. Nothing was installed.";
inline constexpr std::string_view kMysqlName = "MySQL";
inline constexpr std::string_view kWorkbenchName = "MySQL Workbench";
// Folders searched for the mysql-workbench program: $ZENTRIX_WORKBENCH_DIRS (":"-separated),
// else /usr/bin, /usr/local/bin and /snap/bin.
inline constexpr std::string_view kWorkbenchDirsEnv = "ZENTRIX_WORKBENCH_DIRS";

using InstallSink = std::function<void(const InstallProgress&)>;

struct Selection {
  bool mysql = false;
  bool vc_redist = false;
  bool workbench = false;
  std::vector<std::string> unknown;  // the names given that are none of the three, as given
  friend bool operator==(const Selection&, const Selection&) = default;
};
[[nodiscard]] Selection select_prerequisites(const std::vector<std::string>& software);

// Never fails as a whole: every failure is a failed entry.
[[nodiscard]] std::vector<InstallResult> install_prerequisite(const InstallSink& sink, const Selection& selection);

// The command behind install_prerequisites: "ELEVATION_REQUIRED" unless the process may
// change the machine (`elevated`, as platform::process_is_elevated tells).
[[nodiscard]] std::expected<std::vector<InstallResult>, std::string> install_prerequisites(
    const std::vector<std::string>& software, const InstallSink& sink, bool elevated);

}  // namespace zentrix::installer
