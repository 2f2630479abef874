/*
 * Takes a server without a deployment to an installed one, where a stage that fails ends the run
 * with its text as the error. install_fresh gets Docker answering, loads the settings, derives one
 * MySqlRootAccess from them, gets MySQL answering there and obtains a root login. With that login
 * prepare_service_account sets up the services' account and puts its login into the loaded config,
 * which then gains the data folder and the server's address. That config has to be saved before
 * the setup steps start, because the steps are not handed it. Package installs and systemctl calls
 * go through run_noninteractive, while FreshInstallHost supplies the probes, waits and step list.
 */
#include "onboard/fresh_install.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "catalog/services.h"
#include "clients/mysql_client.h"
#include "commands/seed_steps.h"
#include "commands/setup_config.h"
#include "commands/setup_docker_steps.h"
#include "commands/setup_steps.h"
#include "commands/setup_tls.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "error/app_error.h"
#include "mdns/local_names.h"
#include "onboard/prompt.h"
#include "onboard/style.h"
#include "os/listening_ports.h"
#include "os/net.h"
#include "os/paths.h"
#include "os/subprocess.h"

namespace zentrix::onboard {

namespace {

// Bounds one TCP probe. answers_within looks at the clock only between probes, so its wait can run
// over by a 250 ms pause plus this timeout, about one second, besides the time to resolve the
// name.
constexpr std::chrono::milliseconds kMySqlAnswerTimeout{800};

// Adds no newline, so callers put it in their text. The flush keeps the line ahead of a question
// or spinner that follows on another stream.
void print_install_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_done(std::string_view what) { print_install_line(fmt::format("  {} {}\n", styled(1, "✔", green), what)); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Whether a password is present, not what it holds, picks the route: an empty string typed by the
// operator still goes over TCP, and only nullopt uses the socket.
clients::MySqlOptions root_options(const std::optional<std::string>& root_password, const MySqlRootAccess& access) {
  clients::MySqlOptions options;
  options.user = "root";
  if (root_password) {
    options.host = access.host;
    options.port = access.port;
    options.password = *root_password;
  } else {
    // "localhost" keeps the library on the socket.
    options.host = "localhost";
    options.unix_socket = access.socket;
  }
  return options;
}

// The statements come from a callback because quoting a password needs the open session. They run
// in order and stop at the first failure, with the earlier ones already executed. The error
// carries the trimmed text alone, which is what login_refused searches.
WizardOutcome run_as_root(const std::optional<std::string>& root_password, const MySqlRootAccess& access,
                          const std::function<std::vector<std::string>(const clients::MySqlConnection&)>& statements) {
  auto session = clients::MySqlConnection::connect(root_options(root_password, access));
  if (!session) return std::unexpected(std::string(base::trim(session.error().message)));
  for (const auto& statement : statements(*session)) {
    if (auto done = session->execute(statement); !done) return std::unexpected(std::string(base::trim(done.error().message)));
  }
  return {};
}

// Asks the yes/no question; no (or a failed question) ends the flow with its text.
WizardOutcome agree_to_install(const std::string& question, std::string_view refusal) {
  const auto answer = confirm(question, true);
  // A cancelled or failed question keeps its own text, so the caller can tell it from a plain no,
  // which gives the refusal.
  if (!answer) return std::unexpected(input_cancelled(answer.error()));
  if (!*answer) return std::unexpected(std::string(refusal));
  return {};
}

// An installed Docker whose engine does not answer is started, not installed again.
// Said done only once the engine answers: a unit that started, or a package that
// installed, is not yet an engine.
WizardOutcome docker_answers(const FreshInstallHost& host, std::string_view done) {
  // The steady clock keeps the wait right when the system time is changed. The probe comes before
  // the deadline test, so even a wait of zero asks the engine once.
  const auto until = std::chrono::steady_clock::now() + host.docker_start_wait;
  for (;;) {
    const auto found = host.probe_prerequisites();
    if (std::any_of(found.begin(), found.end(),
                    [](const infra::PrerequisiteStatus& row) { return row.name == "Docker" && row.running == true; })) {
      print_done(done);
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) {
      // The cast drops fractions: a wait of 60000 ms reads as 60 s, one of 1500 ms as 1 s.
      return std::unexpected(fmt::format(
          "`systemctl enable --now docker` ran, but the Docker engine did not answer within {} s. "
          "`systemctl status docker` says why; run the setup again once it runs.",
          std::chrono::duration_cast<std::chrono::seconds>(host.docker_start_wait).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

WizardOutcome start_stopped_docker(const FreshInstallHost& host) {
  if (auto agreed = agree_to_install("Docker is installed but not running. Start it now (systemctl enable --now docker)?",
                                     "Docker must be running for a Zelv install.");
      !agreed) {
    return agreed;
  }
  auto spinner = step_spinner("Starting Docker…");
  auto started = run_step_command("systemctl", {"enable", "--now", "docker"});
  // The spinner is cleared before the result is looked at, so that neither the error nor the lines
  // of docker_answers are drawn into it.
  spinner->finish_and_clear();
  if (!started) return started;
  return docker_answers(host, "Docker started");
}

// Looks for a stopped engine only when both Docker and Compose are installed. If either one is
// missing, both packages are requested, and apt leaves alone what is already current.
WizardOutcome ensure_docker(const FreshInstallHost& host) {
  const auto found = host.probe_prerequisites();
  if (prerequisite_installed(found, "Docker") && prerequisite_installed(found, "Docker Compose")) {
    for (const auto& row : found) {
      if (row.name == "Docker" && infra::installed_but_stopped(row)) return start_stopped_docker(host);
    }
    print_done("Docker and Docker Compose are installed");
    return {};
  }
  // The packages are chosen before the question, so the operator agrees to the very names that
  // apt_install then gets.
  const auto choice = docker_packages(apt_has_candidate("docker-compose-v2"));
  if (auto agreed = agree_to_install(fmt::format("Docker isn't installed. Install it now (apt: {})?", join(choice.packages, " + ")),
                                     "Docker is required for a Zelv install.");
      !agreed) {
    return agreed;
  }
  if (auto installed = apt_install("Installing Docker", choice.packages); !installed) return installed;
  if (auto enabled = run_step_command("systemctl", {"enable", "--now", "docker"}); !enabled) return enabled;
  return docker_answers(host, "Docker installed");
}

// A TCP connection is all this proves: no login is tried and no MySQL greeting is read. The host
// name is resolved anew on each call, and a name that does not resolve counts as no answer.
bool server_answers(const MySqlRootAccess& access) {
  const auto address = os::resolve_first_address(access.host);
  return address && os::tcp_connect_time(*address, access.port, kMySqlAnswerTimeout).has_value();
}

// Tries first and looks at the clock afterwards, so a server that is already up returns true
// without a pause, and a zero wait still gets one try.
bool answers_within(std::chrono::milliseconds wait, const MySqlRootAccess& access) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!server_answers(access)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

std::string still_silent_text(std::string_view service, const MySqlRootAccess& access) {
  return fmt::format(
      "MySQL ('{}') still does not answer on {}:{}. If it listens on another address or port, set mysql_host and "
      "mysql_port in zentrix.toml, then run the setup again.",
      service, access.host, access.port);
}

// An installed server that does not answer where the settings point is started (with the
// operator's consent), never installed again; one that still does not answer is said as
// such, not taken for a wrong password later.
WizardOutcome start_silent_mysql(const FreshInstallHost& host, const std::string& service, const MySqlRootAccess& access) {
  const std::string where = fmt::format("{}:{}", access.host, access.port);
  if (auto agreed = agree_to_install(fmt::format("MySQL is installed but does not answer on {}. Start it now (systemctl start {})?",
                                                 where, service),
                                     fmt::format("MySQL must answer on {} for a Zelv install.", where));
      !agreed) {
    return agreed;
  }
  auto spinner = step_spinner("Starting MySQL…");
  auto started = run_step_command("systemctl", {"start", service});
  // When systemctl fails, the && skips the wait, so its error is shown at once instead of after
  // the full mysql_start_wait.
  const bool answers = started && answers_within(host.mysql_start_wait, access);
  spinner->finish_and_clear();
  if (!started) return started;
  if (!answers) return std::unexpected(still_silent_text(service, access));
  print_done(fmt::format("MySQL started ({})", where));
  return {};
}

// An installed service never reaches the package branch: it either answers already or is offered a
// start. Success means that the port accepts connections; whether root can log in is settled later
// by obtain_root_access.
WizardOutcome ensure_mysql(const FreshInstallHost& host, const MySqlRootAccess& access) {
  if (const auto service = host.find_mysql_service()) {
    if (!server_answers(access)) return start_silent_mysql(host, *service, access);
    print_done(fmt::format("MySQL is installed and answers on {}:{}", access.host, access.port));
    return {};
  }
  const auto choice = mysql_packages(apt_has_candidate("mysql-server"));
  if (auto agreed = agree_to_install(fmt::format("MySQL isn't installed. Install {} now (apt: {})?", choice.product, choice.packages.front()),
                                     "MySQL is required for a Zelv install.");
      !agreed) {
    return agreed;
  }
  if (auto installed = apt_install("Installing MySQL", choice.packages); !installed) return installed;
  // Package scripts may have started the unit already. In that case `enable --now` just makes sure
  // that it also starts at boot.
  if (auto enabled = run_step_command("systemctl", {"enable", "--now", choice.unit}); !enabled) return enabled;
  // The new server must answer where the settings point before the account is made there.
  if (!answers_within(host.mysql_start_wait, access)) return std::unexpected(still_silent_text(choice.unit, access));
  print_done("MySQL installed");
  return {};
}

// The root password to use from here on: none when the socket login works, else the
// one the operator typed that works. Only a refused login asks again: a server that stops
// answering is said as such.
std::expected<std::optional<std::string>, std::string> obtain_root_access(const MySqlRootAccess& access) {
  // The result has three forms: an error, a success holding an empty optional, and a success
  // holding a password. The empty optional returned here sends the later account statements over
  // the socket too. `SELECT 1` tests the login without changing anything.
  if (check_mysql_root_login({"SELECT 1"}, std::nullopt, access)) return std::optional<std::string>();
  print_install_line("  MySQL's root account needs a password on this server.\n");
  // Three refused passwords end the flow. A cancelled question or an error other than a refusal
  // leaves the loop at once, since typing another password would not help.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto typed = hidden_input("MySQL root password");
    if (!typed) return std::unexpected(input_cancelled(typed.error()));
    const auto login = check_mysql_root_login({"SELECT 1"}, *typed, access);
    if (login) return std::optional<std::string>(std::move(*typed));
    if (!login_refused(login.error())) {
      return std::unexpected(fmt::format("MySQL does not answer on {}:{}: {}", access.host, access.port, login.error()));
    }
    print_install_line(fmt::format("  {} That password didn't work.\n", styled(1, "✖", red)));
  }
  return std::unexpected("Couldn't log in to MySQL as root.");
}

// The service account's password. One that is stored and still logs in is kept: the
// running services and backups use it. Otherwise a new one is made and stored first, and
// only then set on the server: a zentrix.toml that cannot be written (a full disk) fails
// the step with the account as it was, and a server that refuses the change gets the
// stored login back. The account exists (with all privileges) either way.
WizardOutcome prepare_service_account(config::ZentrixConfig& config, const std::optional<std::string>& root_password,
                                      const MySqlRootAccess& access) {
  // The order of the tests saves a connection attempt: the login is tried only when the stored
  // user is the service account and a password is stored. It is tried at `access`, where the
  // account is about to be set up, not at the host as written in the settings.
  const bool kept = config.mysql_user == kServiceAccount && !config.mysql_password.empty() &&
                    service_account_logs_in(config.mysql_password, access);
  const std::string password = kept ? config.mysql_password : config::random_password(kServiceAccountPasswordLength);
  // Must be copied before the fields below change: both failure paths put this copy back into the
  // caller's config, and the second also writes its login back to zentrix.toml.
  const config::ZentrixConfig before = config;
  // Sets just the four login fields in the stored settings, so the wizard's other values stay out
  // of the file until save_wizard_config. It serves both to store the new login and to put the old
  // one back.
  const auto store_login = [](const config::ZentrixConfig& login) {
    return config::update_config([&](config::ZentrixConfig& c) -> Status {
      c.mysql_host = login.mysql_host;
      c.mysql_port = login.mysql_port;
      c.mysql_user = login.mysql_user;
      c.mysql_password = login.mysql_password;
      return {};
    });
  };
  config.mysql_host = access.host;
  config.mysql_port = access.port;
  config.mysql_user = std::string(kServiceAccount);
  config.mysql_password = password;
  if (auto stored = store_login(config); !stored) {
    config = before;
    return std::unexpected(fmt::format("Couldn't save the '{}' MySQL account's login in zentrix.toml: {}. The account "
                                       "was not changed.",
                                       kServiceAccount, user_message(stored.error())));
  }
  // Runs for a kept password too. The statements then set that same password again and renew the
  // grants, which also adds whichever of the two host entries was missing.
  if (auto created = create_service_account(password, root_password, access); !created) {
    const auto restored = store_login(before);
    config = before;
    return std::unexpected(fmt::format(
        "Couldn't create the '{}' MySQL account: {}{}", kServiceAccount, created.error(),
        restored ? std::string() : fmt::format(" (and the login stored before could not be put back: {})",
                                               user_message(restored.error()))));
  }
  print_done(kept ? fmt::format("MySQL account '{}' ready (its stored password still works and is kept)", kServiceAccount)
                  : fmt::format("MySQL account '{}' ready (password generated, stored in zentrix.toml)", kServiceAccount));
  return {};
}

// Runs the steps in list order and returns at the first failed one, so later steps can count on
// the earlier ones. A step that turns its failure into a note, as the HTTPS one does, does not
// stop the list.
WizardOutcome run_fresh_steps(const FreshInstallHost& host, const config::ZentrixConfig& config) {
  for (const auto& step : host.steps(config)) {
    if (auto done = run_noted_step(step.label, step.body); !done) return done;
  }
  return {};
}

}  // namespace

std::vector<NamedStep> fresh_install_steps(const config::ZentrixConfig& config) {
  // Copied out so that the domain step's body holds its own string and may outlive `config`.
  const std::string code = config.hospital_code;
  // Takes a plain function pointer, which a lambda converts to only when it captures nothing. The
  // domain step captures the hospital code, so it calls without_note itself.
  const auto plain = [](StepOutcome (*body)()) -> NotedStepBody { return [body] { return without_note(body()); }; };
  return {
      {"Check prerequisites", plain([] { return commands::setup_check_prerequisites(); })},
      {"Create MySQL databases", plain([] { return commands::setup_create_databases(); })},
      {"Generate configuration files", plain([] { return commands::setup_generate_config(); })},
      {"Pull Docker images", plain([] { return commands::setup_pull_images(); })},
      {"Start services", plain([] { return commands::setup_start_services(); })},
      {"Health check", [] { return commands::setup_health_check(); }},
      {fmt::format("Configure local domain ({})", mdns::site_local_name()),
       [code] {
         const std::string attempt_code = code;
         return without_note(configure_local_domain(attempt_code));
       }},
      // Seeding goes on past rows that fail; how many did is said under its verdict.
      {"Seed database & templates", [] { return commands::setup_seed_database(); }},
      {"Initialize roles & users", plain([] { return commands::setup_init_auth(); })},
      {"Configure backups", plain([] { return commands::setup_configure_backups(); })},
      {"Install and start the daemon", plain([] { return commands::setup_install_daemon(); })},
      // Without HTTPS the server still works; the note says why it was skipped.
      {"Configure HTTPS (TLS)", [] { return failure_as_note(commands::setup_tls()); }},
  };
}

WizardOutcome install_fresh() { return install_fresh(FreshInstallHost{}); }

std::string fresh_data_path(std::string_view preferred) {
  // Holds the reason for a refusal, or nothing when the folder is accepted. The fallback must pass
  // the same check, and the printed line appears only when the fallback is really used.
  const auto refused = config::data_folder_problem(preferred);
  if (!refused) return std::string(preferred);
  const std::string fallback = os::data_dir().string();
  // Neither is taken: the save says why of the usual one.
  if (config::data_folder_problem(fallback)) return std::string(preferred);
  print_install_line(fmt::format("  The data folder is {} ({} is not taken: {}).\n", fallback, preferred, *refused));
  return fallback;
}

WizardOutcome install_fresh(const FreshInstallHost& host) {
  print_section_heading("Prerequisites");
  if (auto docker = ensure_docker(host); !docker) return docker;
  auto config = load_wizard_config();
  if (!config) return std::unexpected(config.error());
  // Worked out once and handed to all the MySQL stages below, so that the probe, the root login
  // and the account all concern the same server.
  const MySqlRootAccess access = host.mysql_root(*config);
  if (auto mysql = ensure_mysql(host, access); !mysql) return mysql;

  const auto root_password = obtain_root_access(access);
  if (!root_password) return std::unexpected(root_password.error());
  // Changes `config` as well as the server. The save further down therefore writes the account's
  // new login, not the one that was loaded.
  if (auto account = prepare_service_account(*config, *root_password, access); !account) return account;

  config->deployment_mode = config::DeploymentMode::Docker;
  // A folder that is already stored is kept, so running the setup again does not move the data.
  // Only a missing or empty value gets the default.
  if (!config->zelv_data_path || config->zelv_data_path->empty()) config->zelv_data_path = fresh_data_path();

  // Calling an empty std::function throws, so `lan_ip` is tested first, and without it
  // choose_server_ip does its own lookup.
  const auto chosen = host.lan_ip ? choose_server_ip(*config, host.lan_ip()) : choose_server_ip(*config);
  if (!chosen) return chosen;
  // Has to come before run_fresh_steps: apart from the hospital code, the step bodies receive
  // nothing from this object.
  if (auto saved = save_wizard_config(*config); !saved) return saved;

  print_install_line("\n");
  print_section_heading("Installing");
  print_install_line(fmt::format("  {}\n\n", styled(1, "Pulling images can take 10+ minutes on a slow connection.", dimmed)));
  if (auto steps = run_fresh_steps(host, *config); !steps) return steps;
  return finish_setup();
}

// For the lines a, b, c, d this gives "d | c | b". Shorter text gives the lines it has, and empty
// text an empty string. Testing i against the size keeps the index subtraction from wrapping below
// zero.
std::string last_lines_reversed(std::string_view text) {
  const auto lines = base::split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) {
    if (i > 0) out += " | ";
    out += lines[lines.size() - 1 - i];
  }
  return out;
}

WizardOutcome run_noninteractive(std::string_view program, const std::vector<std::string>& arguments) {
  os::Command command;
  command.description = std::string(program);
  command.argv.emplace_back(program);
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  // Keeps debconf from asking questions during a package install; such a question would wait
  // unseen behind the spinner.
  command.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
  const auto ran = os::run_command(command);
  // A program that could not be run gives the runner's error, and one that ran and failed gives
  // the end of its standard error. That output may hold any bytes, hence the UTF-8 repair before
  // it goes into a message.
  if (!ran) return std::unexpected(ran.error().to_string());
  if (ran->success()) return {};
  return std::unexpected(last_lines_reversed(base::to_valid_utf8(ran->stderr_text)));
}

WizardOutcome run_step_command(std::string_view program, const std::vector<std::string>& arguments) {
  if (auto ran = run_noninteractive(program, arguments); !ran) {
    return std::unexpected(fmt::format("`{} {}` failed: {}", program, join(arguments, " "), ran.error()));
  }
  return {};
}

WizardOutcome apt_install(std::string_view label, const std::vector<std::string>& packages) {
  auto spinner = step_spinner(fmt::format("{} ({})…", label, join(packages, ", ")));
  // Without a network the index stays as it is; the install then says what is missing.
  (void)run_noninteractive("apt-get", {"update", "-qq"});
  // The operator has already agreed, so -y answers apt's own confirmation, which nobody could see
  // or answer here.
  std::vector<std::string> arguments{"install", "-y", "-qq"};
  arguments.insert(arguments.end(), packages.begin(), packages.end());
  auto installed = run_noninteractive("apt-get", arguments);
  spinner->finish_and_clear();
  if (!installed) return std::unexpected(fmt::format("{} failed: {}", label, installed.error()));
  return {};
}

// The first line that starts with "Candidate:" decides. From "  Candidate: 1.2-3" the trim and the
// cut leave "1.2-3", which gives true; "(none)" or an empty value gives false. Output without such
// a line, as for a name apt does not know, also gives false.
bool apt_policy_has_candidate(std::string_view policy_output) {
  while (!policy_output.empty()) {
    const auto end = policy_output.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes all that remains.
    const auto line = base::trim(policy_output.substr(0, end));
    if (line.starts_with("Candidate:")) {
      const auto value = base::trim(line.substr(10));
      return !value.empty() && value != "(none)";
    }
    if (end == std::string_view::npos) break;
    policy_output.remove_prefix(end + 1);
  }
  return false;
}

bool apt_has_candidate(std::string_view package) {
  os::Command command;
  command.description = "apt-cache policy";
  command.argv = {"apt-cache", "policy", std::string(package)};
  const auto ran = os::run_command(command);
  // A failed apt-cache counts as no candidate, so the caller falls back to its second choice of
  // packages.
  return ran && ran->success() && apt_policy_has_candidate(ran->stdout_text);
}

DockerPackages docker_packages(bool compose_v2_available) {
  return {{"docker.io", compose_v2_available ? "docker-compose-v2" : "docker-compose"}};
}

// The server package must stay first, because ensure_mysql names packages.front() in its question.
// The unit has to belong to the same product, since it is handed to systemctl right after the
// install.
MySqlPackages mysql_packages(bool mysql_server_available) {
  if (mysql_server_available) return {{"mysql-server", "mysql-client"}, "mysql", "MySQL 8"};
  return {{"mariadb-server", "mariadb-client"}, "mariadb", "MariaDB"};
}

MySqlRootAccess root_access_for(const config::ZentrixConfig& config) {
  MySqlRootAccess access;
  access.host = config.mysql_host.empty() || config.mysql_host == "localhost" ? std::string("127.0.0.1") : config.mysql_host;
  access.port = config.mysql_port == 0 ? std::uint16_t{3306} : config.mysql_port;
  // The first acceptable socket wins. When there is none, as before MySQL is installed, the
  // struct's default path stays and is the one a later socket login tries.
  for (const char* candidate : {"/run/mysqld/mysqld.sock", "/var/run/mysqld/mysqld.sock", "/var/lib/mysql/mysql.sock",
                                "/tmp/mysql.sock"}) {
    // /tmp/mysql.sock is a name anyone may take: only a socket of root or the database's
    // own account is the server's.
    if (os::socket_owner_trusted(candidate, os::TrustedOwners{{}, catalog::kDatabaseAccounts})) {
      access.socket = candidate;
      break;
    }
  }
  return access;
}

bool login_refused(std::string_view server_text) { return server_text.find("Access denied") != std::string_view::npos; }

// False covers a refused login as well as a server that cannot be reached. In both cases
// prepare_service_account makes a new password instead of keeping the stored one.
bool service_account_logs_in(const std::string& password, const MySqlRootAccess& access) {
  clients::MySqlOptions options;
  options.host = access.host;
  options.port = access.port;
  options.user = std::string(kServiceAccount);
  options.password = password;
  options.connect_timeout = std::chrono::seconds(5);
  auto session = clients::MySqlConnection::connect(options);
  return session && session->execute("SELECT 1").has_value();
}

WizardOutcome check_mysql_root_login(const std::vector<std::string>& statements, const std::optional<std::string>& root_password,
                                     const MySqlRootAccess& access) {
  return run_as_root(root_password, access, [&](const clients::MySqlConnection&) { return statements; });
}

std::vector<std::string> service_account_statements(std::string_view password,
                                                    const std::function<std::string(std::string_view)>& quote) {
  // Already a complete literal with its quotes, so the formats below must not add any around it.
  const std::string secret = quote(password);
  std::vector<std::string> statements;
  for (const std::string_view host : {"localhost", "127.0.0.1"}) {
    const std::string account = fmt::format("'{}'@'{}'", kServiceAccount, host);
    statements.push_back(fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {}", account, secret));
    // CREATE USER IF NOT EXISTS leaves the password of an existing account as it was. This
    // statement sets it in either case, and it has to follow the CREATE because it fails for an
    // account that is missing.
    statements.push_back(fmt::format("ALTER USER {} IDENTIFIED BY {}", account, secret));
    statements.push_back(fmt::format("GRANT ALL PRIVILEGES ON *.* TO {}", account));
  }
  statements.emplace_back("FLUSH PRIVILEGES");
  return statements;
}

// The inner callback borrows the session for quoting. That holds because run_as_root builds the
// whole list while the connection is open.
WizardOutcome create_service_account(std::string_view password, const std::optional<std::string>& root_password,
                                     const MySqlRootAccess& access) {
  return run_as_root(root_password, access, [&](const clients::MySqlConnection& session) {
    return service_account_statements(password, [&](std::string_view value) { return session.quote_literal(value); });
  });
}

// A name missing from the list counts as not installed. The match is exact, so callers must spell
// names as the probe does, for example "Docker Compose".
bool prerequisite_installed(const std::vector<infra::PrerequisiteStatus>& list, std::string_view name) {
  for (const auto& entry : list) {
    if (entry.name == name && entry.installed) return true;
  }
  return false;
}

WizardOutcome configure_local_domain(std::string_view hospital_code) {
  if (auto written = mdns::write_hosts_entries(hospital_code); !written) {
    return std::unexpected(fmt::format("hosts file: {}", written.error()));
  }
  return {};
}

}  // namespace zentrix::onboard
