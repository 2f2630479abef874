#pragma once

// The wizard's install on a server that has no deployment yet: Docker, Docker Compose and
// a MySQL server from the host's packages (when the operator agrees), root access to
// MySQL, the services' own MySQL account, the server's address, then the twelve setup
// steps under the step runner and the finishing step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "infra/infra.h"
#include "infra/prerequisites.h"
#include "onboard/step_runner.h"
#include "onboard/wizard.h"

namespace zentrix::onboard {

// The MySQL account the services and backups use.
inline constexpr std::string_view kServiceAccount = "zelv";
inline constexpr std::size_t kServiceAccountPasswordLength = 24;
inline constexpr std::string_view kFreshDataPath = "/home/zelv/data";

// The data folder a fresh install stores: `preferred` where the settings take it, else the
// deployment's data folder (os::data_dir()). The zelv account's home belongs to that user,
// who could change a data folder kept in it.
[[nodiscard]] std::string fresh_data_path(std::string_view preferred = kFreshDataPath);

struct NamedStep {
  std::string label;
  NotedStepBody body;
};

// The twelve setup steps, in the order a fresh server runs them.
[[nodiscard]] std::vector<NamedStep> fresh_install_steps(const config::ZentrixConfig& config);

// Where the root login goes. Without a password: as root over the server's unix socket,
// which a package-installed server lets the system's root user in through. With one: over
// TCP, so the password is checked whatever the socket's rules are.
struct MySqlRootAccess {
  std::filesystem::path socket = "/run/mysqld/mysqld.sock";
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
};

// The configured host and port (127.0.0.1 for "localhost", which the library would take
// for the socket), and the first of the usual server sockets that exists.
[[nodiscard]] MySqlRootAccess root_access_for(const config::ZentrixConfig& config);
// A login the server refused (wrong user or password), told from one that never reached it.
[[nodiscard]] bool login_refused(std::string_view server_text);
// The service account logs in over TCP with `password` and runs a statement.
[[nodiscard]] bool service_account_logs_in(const std::string& password, const MySqlRootAccess& access);

// What the install looks at and what it runs; the defaults are this host's.
struct FreshInstallHost {
  std::function<std::vector<infra::PrerequisiteStatus>()> probe_prerequisites = infra::probe_prerequisites;
  std::function<std::optional<std::string>()> find_mysql_service = infra::find_mysql_service_name;
  std::function<std::optional<std::string>()> lan_ip;  // empty: the LAN address is looked up
  std::function<MySqlRootAccess(const config::ZentrixConfig&)> mysql_root = root_access_for;
  // How long a MySQL that was just started may take to answer.
  std::chrono::milliseconds mysql_start_wait{std::chrono::seconds(30)};
  // How long Docker's engine may take to answer once started or installed.
  std::chrono::milliseconds docker_start_wait{std::chrono::seconds(60)};
  std::function<std::vector<NamedStep>(const config::ZentrixConfig&)> steps = fresh_install_steps;
};

[[nodiscard]] WizardOutcome install_fresh();
[[nodiscard]] WizardOutcome install_fresh(const FreshInstallHost& host);

// Packages from the host's package manager under a spinner; nothing printed on success.
[[nodiscard]] WizardOutcome apt_install(std::string_view label, const std::vector<std::string>& packages);
// Runs a program with DEBIAN_FRONTEND=noninteractive; a failure is the last three lines of
// its standard error, last line first, joined by " | ".
[[nodiscard]] WizardOutcome run_noninteractive(std::string_view program, const std::vector<std::string>& arguments);
// The same, the failure led by "`{program} {arguments}` failed: ".
[[nodiscard]] WizardOutcome run_step_command(std::string_view program, const std::vector<std::string>& arguments);
[[nodiscard]] std::string last_lines_reversed(std::string_view text);

// Whether the host's package manager can install `package` (`apt-cache policy` shows a
// candidate); the decision on its output is `apt_policy_has_candidate`.
[[nodiscard]] bool apt_has_candidate(std::string_view package);
[[nodiscard]] bool apt_policy_has_candidate(std::string_view policy_output);

// The packages that bring Docker and a MySQL server, and the unit the server's package
// installs. A release without the preferred packages gets the ones it has.
struct DockerPackages {
  std::vector<std::string> packages;
};
struct MySqlPackages {
  std::vector<std::string> packages;
  std::string unit;
  std::string product;  // how the question names it
};
[[nodiscard]] DockerPackages docker_packages(bool compose_v2_available);
[[nodiscard]] MySqlPackages mysql_packages(bool mysql_server_available);

// Runs the statements one by one as MySQL's root user, over the socket without a password
// or over TCP with one. Success means the login works and every statement ran.
[[nodiscard]] WizardOutcome check_mysql_root_login(const std::vector<std::string>& statements,
                                                   const std::optional<std::string>& root_password,
                                                   const MySqlRootAccess& access = {});

// The statements that create (or, when it exists, re-password) the service account for
// "localhost" and "127.0.0.1", with all privileges, then FLUSH PRIVILEGES. `quote` makes
// the password a string literal of the session.
[[nodiscard]] std::vector<std::string> service_account_statements(
    std::string_view password, const std::function<std::string(std::string_view)>& quote);
// Runs those statements as root in one session; the error is the server's text.
[[nodiscard]] WizardOutcome create_service_account(std::string_view password,
                                                   const std::optional<std::string>& root_password,
                                                   const MySqlRootAccess& access = {});

[[nodiscard]] bool prerequisite_installed(const std::vector<infra::PrerequisiteStatus>& list, std::string_view name);

// Maps the local names to this server in the hosts file (no mDNS advertisement).
[[nodiscard]] WizardOutcome configure_local_domain(std::string_view hospital_code);

}  // namespace zentrix::onboard
