// The update screen's service update list and the manager's own update: download only,
// or download, install and close so that the package can replace the program's files.
// One download or installation at a time (the self-update lock); failures answer the
// error's display text and leave the window open.

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "gui_commands/handlers.h"
#include "updates/self_update.h"
#include "updates/update_check.h"

namespace zentrix::gui_commands {

namespace {

// The window closes this long after the answer, so that the page shows the message first.
constexpr auto kExitDelay = std::chrono::seconds(2);

}  // namespace

Outcome check_service_updates(Call&) {
  return encode_result(updates::collect_service_updates(), [](const std::vector<updates::ServiceUpdateInfo>& rows) {
    auto out = Json::array();
    for (const auto& row : rows) out.push_back(updates::service_update_info_to_json(row));
    return out;
  });
}

Outcome download_zentrix_update(Call&) {
  auto config = config::load_config();
  if (!config) return display_error(config.error());
  auto lock = updates::lock_self_update();
  if (!lock) return display_error(lock.error());
  return encode_result(updates::download_zentrix_installer(config->release_channel), updates::download_result_to_json);
}

Outcome download_and_install_zentrix_update(Call& call) {
  auto config = config::load_config();
  if (!config) return display_error(config.error());
  // Whatever would refuse the update is asked before anything is installed.
  if (auto problem = updates::update_restart_problem(call.context().boot_host)) return std::unexpected(*problem);
  auto lock = updates::lock_self_update();
  if (!lock) return display_error(lock.error());
  auto downloaded = updates::download_zentrix_installer(config->release_channel);
  if (!downloaded) return display_error(downloaded.error());
  auto installed = updates::install_update_package(downloaded->file_path);
  if (!installed) return display_error(installed.error());
  // The package is in place either way: the text says whether the daemon runs it.
  const auto restarted = updates::restart_daemon_after_update(downloaded->version);
  const std::string daemon = restarted ? *restarted : restarted.error();
  // Only after the installer ran, and after the answer has reached the page.
  call.after_reply([exit = call.context().request_exit] {
    std::this_thread::sleep_for(kExitDelay);
    if (exit) exit(0);
  });
  return encode_text(fmt::format("{} {}", daemon, *installed));
}

}  // namespace zentrix::gui_commands
