#pragma once

// The host-level steps of setting up a MySQL (or MariaDB) server: unpacking a server
// archive into its program folder, turning a program folder into a running server with a
// root password, waiting for the port, finding an installed server and its version, and
// putting its tools on the login shells' PATH. Failures are texts; nothing here reports
// progress.
//
// Places on Linux (each with an environment override for tests):
//   program folders   $ZENTRIX_MYSQL_PROGRAM_ROOT (default /usr/local): the entries named
//                     "mysql*" that hold bin/mysqld or bin/mariadbd
//   archive target    "mysql" under that root (/usr/local/mysql)
//   service           the systemd unit zelv-mysql.service in $ZENTRIX_SYSTEMD_UNIT_DIR
//                     (default /etc/systemd/system) when systemd runs the machine; else a
//                     detached server that outlives us, with its pid file in the folder
//   PATH              the snippet zelv-mysql.sh in $ZENTRIX_PROFILE_DIR (/etc/profile.d)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/subprocess.h"

namespace zentrix::installer {

inline constexpr std::uint16_t kMysqlPort = 3306;
inline constexpr std::string_view kMysqlUnitName = "zelv-mysql.service";
inline constexpr std::string_view kProgramRootEnv = "ZENTRIX_MYSQL_PROGRAM_ROOT";
inline constexpr std::string_view kProfileDirEnv = "ZENTRIX_PROFILE_DIR";
inline constexpr std::string_view kUnitDirEnv = "ZENTRIX_SYSTEMD_UNIT_DIR";

using Failure = std::optional<std::string>;  // none on success

[[nodiscard]] std::filesystem::path mysql_program_root();
// Where a server archive is unpacked.
[[nodiscard]] std::filesystem::path mysql_archive_destination();
[[nodiscard]] std::filesystem::path profile_snippet_path();

// Runs the command to its end. "{description}: could not run: {}" when it cannot start,
// "{description}: exit {code}: {stdout} {stderr}" when it ends unsuccessfully.
[[nodiscard]] Failure run_tool(const os::Command& command);

// A connection to 127.0.0.1:3306 succeeds within 800 ms.
[[nodiscard]] bool mysql_port_open();
// Probes at once, then every `pause` until a probe succeeds (true) or `deadline` has
// passed since the start (false).
[[nodiscard]] bool wait_for_port(const std::function<bool()>& probe, std::chrono::milliseconds deadline,
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(700));
[[nodiscard]] bool wait_for_mysql_port(std::chrono::seconds deadline);

// Unpacks a server archive (.zip, .tar.gz) into `destination`, dropping the archive's
// top folder; members that would leave the destination are skipped.
[[nodiscard]] Failure extract_mysql_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The server configuration of a program folder. While `loopback_only`, the server
// listens on 127.0.0.1 alone (until its root account has a password).
[[nodiscard]] std::string mysql_config_text(const std::filesystem::path& folder, std::string_view run_as,
                                            bool loopback_only);

// The refusal of a new server while another one answers on 127.0.0.1:3306, or none.
[[nodiscard]] Failure refuse_when_port_taken();

// Refused while another server answers on the port (refuse_when_port_taken). Else
// writes my.cnf, initialises a missing data folder, starts the server, sets the root
// password on every root account, then restarts it with the final my.cnf.
[[nodiscard]] Failure configure_mysql_install(const std::filesystem::path& folder, const std::string& root_password);

// The first program folder (by name) that holds a server.
[[nodiscard]] std::optional<std::filesystem::path> find_mysql_install_dir();
// The server release the folder's client prints ("mysql --version"): the word after
// "Distrib" when there is one (MariaDB), else the first dotted number.
[[nodiscard]] std::optional<std::string> installed_mysql_version();
[[nodiscard]] std::optional<std::string> mysql_version_from_output(std::string_view output);

// Adds `dir` to the PATH of login shells through the profile snippet; PATH itself is
// never rewritten. A folder already listed (trailing "/" ignored) and a snippet that
// cannot be read are left alone.
void add_to_machine_path(const std::filesystem::path& dir);
// The snippet's text with `dir` added (unchanged when it lists it already).
[[nodiscard]] std::string path_snippet_with(std::string_view current, const std::filesystem::path& dir);

// Starts the server of an existing program folder: through the host service manager when
// `service` names one, else as a detached server from the folder's my.cnf.
void start_existing_mysql(const std::filesystem::path& folder, const std::optional<std::string>& service);

}  // namespace zentrix::installer
