#pragma once

// "Adopt": takes over a compose deployment that already runs here, with its values read
// from the deployment's env files, a MySQL login that works, the server's LAN address,
// and the finishing steps (local domain, backups, daemon, HTTPS).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "onboard/step_runner.h"
#include "onboard/wizard.h"

namespace zentrix::onboard {

// `mysql` on 127.0.0.1 at `port` runs SELECT 1 as `user`; the password reaches it in
// MYSQL_PWD, never on its command line. False without a user.
[[nodiscard]] bool check_mysql_login(const std::optional<std::string>& user, const std::string& password,
                                     std::uint16_t port);

// The bodies of the finishing steps, in their order.
struct AdoptSteps {
  // Gets the configured hospital code, copied anew for every attempt.
  std::function<StepOutcome(const std::string& hospital_code)> configure_local_domain;
  StepBody configure_backups;
  StepBody install_daemon;
  StepBody configure_tls;
};
// The real bodies.
[[nodiscard]] AdoptSteps default_adopt_steps();

[[nodiscard]] WizardOutcome adopt_existing_setup(const std::optional<std::string>& compose_path,
                                                 const AdoptSteps& steps);

}  // namespace zentrix::onboard
