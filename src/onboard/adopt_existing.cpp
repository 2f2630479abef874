/*
 * Walks an operator through taking over a running deployment: it stores the compose path, imports
 * the detected environment, makes sure a MySQL login works, settles the server address and then
 * runs the finishing steps. The stages hand values on through the saved configuration, so each
 * save and reload has to stay in its place. A failure or a cancelled prompt returns at once and
 * leaves what earlier stages saved. The finishing steps come in as an `AdoptSteps` value, so a
 * caller can replace their bodies without touching the flow.
 */
#include "onboard/adopt_existing.h"

#include <fmt/format.h>

#include "backup/mysql_access.h"
#include "commands/environment_detection.h"
#include "commands/setup_docker_steps.h"
#include "commands/setup_tls.h"
#include "mdns/local_names.h"
#include "onboard/flow_text.h"
#include "onboard/fresh_install.h"
#include "onboard/prompt.h"
#include "os/subprocess.h"

namespace zentrix::onboard {

bool check_mysql_login(const std::optional<std::string>& user, const std::string& password, std::uint16_t port) {
  if (!user) return false;
  config::ZentrixConfig server;
  server.mysql_host = "127.0.0.1";
  server.mysql_port = port;
  server.mysql_user = *user;
  auto argv = backup::local_tool_argv("mysql", server);
  if (!argv) return false;
  os::Command command;
  command.description = "Check the MySQL login";
  command.argv = *std::move(argv);
  // `-e` makes the client run the statement and exit instead of opening a session that waits for
  // input; `-N` leaves out the column names.
  command.argv.insert(command.argv.end(), {"-N", "-e", "SELECT 1"});
  backup::set_mysql_pwd(command, password);
  command.timeout = std::chrono::seconds(30);
  const auto out = os::run_command(command);
  // A client that could not be run and a client that ran but reported failure both count as a
  // login that doesn't work; the caller cannot tell them apart.
  return out && out->success();
}

AdoptSteps default_adopt_steps() {
  return AdoptSteps{
      .configure_local_domain = [](const std::string& hospital_code) { return configure_local_domain(hospital_code); },
      .configure_backups = [] { return commands::setup_configure_backups(); },
      .install_daemon = [] { return commands::setup_install_daemon(); },
      .configure_tls = [] { return commands::setup_tls(); },
  };
}

WizardOutcome adopt_existing_setup(const std::optional<std::string>& compose_path, const AdoptSteps& steps) {
  print_section_heading("Adopting the existing setup");
  {
    // The path is saved first because the detection below is given none. This copy of the
    // configuration ends with its block, so it cannot later be saved over what the detection
    // stored.
    auto config = load_wizard_config();
    if (!config) return std::unexpected(config.error());
    if (compose_path) config->docker_compose_path = *compose_path;
    if (auto saved = save_wizard_config(*config); !saved) return saved;
  }
  if (auto applied = commands::apply_detected_environment(std::nullopt); !applied) {
    return std::unexpected(fmt::format("Couldn't read the existing env files: {}", applied.error()));
  }
  // Loaded again to pick up the values the detection has just applied; the later save starts from
  // these.
  auto config = load_wizard_config();
  if (!config) return std::unexpected(config.error());

  // An empty name becomes "no user", which `check_mysql_login` refuses without starting the
  // client.
  const auto login_user = [](const std::string& user) {
    return user.empty() ? std::nullopt : std::optional<std::string>(user);
  };
  if (check_mysql_login(login_user(config->mysql_user), config->mysql_password, config->mysql_port)) {
    print_flow_text(fmt::format("  {} MySQL login from the env files works ({})\n", out_styled("✔", green), config->mysql_user));
  } else {
    print_flow_text(fmt::format("  {} Couldn't log in to MySQL with the account in the env files ({}).\n",
                          out_styled("!", Style{Colour::yellow, true}),
                          config->mysql_user.empty() ? std::string("none") : config->mysql_user));
    bool works = false;
    // Three wrong logins end the run, while a cancelled prompt ends it immediately. `config` stays
    // untouched until a login works, so each attempt offers the same default name: the one from
    // the env files, or root when there is none.
    for (int attempt = 0; attempt < 3 && !works; ++attempt) {
      const auto user = input("MySQL user", config->mysql_user.empty() ? std::string("root") : config->mysql_user);
      if (!user) return std::unexpected(input_cancelled(user.error()));
      const auto password = hidden_input(fmt::format("Password for {}", *user));
      if (!password) return std::unexpected(input_cancelled(password.error()));
      if (!check_mysql_login(login_user(*user), *password, config->mysql_port)) {
        print_flow_text(fmt::format("  {} That login didn't work.\n", out_styled("✖", red)));
        continue;
      }
      // Held in memory for now; the save after the address choice writes it to the file.
      config->mysql_user = *user;
      config->mysql_password = *password;
      print_flow_text(fmt::format("  {} MySQL login works\n", out_styled("✔", green)));
      works = true;
    }
    if (!works) return std::unexpected("Couldn't log in to MySQL.");
  }

  // The address is chosen before the save, so a failure here returns without reaching it and a
  // login typed above is not stored by this function.
  if (auto ip = choose_server_ip(*config); !ip) return ip;
  if (auto saved = save_wizard_config(*config); !saved) return saved;

  print_flow_text("\n");
  print_section_heading("Finishing");
  const auto code = config->hospital_code;
  // The lambda refers to `code` and `steps`, which both live until this function returns.
  const StepBody local_domain = [&] {
    const std::string hospital_code = code;
    return steps.configure_local_domain(hospital_code);
  };
  // The order matters on failure: a step that fails stops those after it, and the steps already
  // done are not undone here.
  if (auto done = run_step(fmt::format("Configure local domain ({})", mdns::site_local_name()), local_domain); !done) {
    return done;
  }
  if (auto done = run_step("Configure backups", steps.configure_backups); !done) return done;
  if (auto done = run_step("Install and start the daemon", steps.install_daemon); !done) return done;
  // Without HTTPS the server still works; the note says why it was skipped.
  if (auto done = run_noted_step("Configure HTTPS (TLS)", [&] { return failure_as_note(steps.configure_tls()); });
      !done) {
    return done;
  }
  return finish_setup();
}

}  // namespace zentrix::onboard
