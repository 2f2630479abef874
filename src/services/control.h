#pragma once

// Start, stop and restart of one managed service by name, and the manual-stop set: the
// services an operator stopped on purpose, which the boot start and the watchdog leave
// alone. In docker mode the name is the container's; in native mode the service's.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/change_outcome.h"
#include "config/config.h"
#include "error/app_error.h"
#include "os/file.h"
#include "services/service_info.h"

namespace zentrix::services {

// The kept outcome (config/change_outcome.h) of an operator's start or restart of `name`,
// whatever path makes it: begun at construction, in the start's turn, so that one cut off
// reads as interrupted; done says started or restarted, failed the error's text.
class StartRecord : public config::ChangeRecord {
 public:
  StartRecord(std::string_view name, bool restart);
  void settle(const AppError* error) { config::ChangeRecord::settle(error, done_); }
  void settle(const std::string* error) { settle_with(error == nullptr, error ? std::string_view(*error) : done_); }

 private:
  std::string_view done_;
};

// An operator's start, stop or restart (the command line, the page and API, the cloud's
// commands). Each takes its turn (service_action_turn) first. A start or restart ends the
// manual stop; a stop marks the service before it asks for the stop, and takes the mark
// back when the stop is refused. In Docker mode a container made for another token route
// or key is made again at a restart as at a start (start_container).
[[nodiscard]] Status start_managed_service(const config::ZentrixConfig& config, std::string_view name);
[[nodiscard]] Status stop_managed_service(const config::ZentrixConfig& config, std::string_view name);
[[nodiscard]] Status restart_managed_service(const config::ZentrixConfig& config, std::string_view name);
// The watchdog's start (or restart) of a service it found down, in the turn it already
// holds: the manual-stop mark is neither read nor changed here.
[[nodiscard]] Status revive_managed_service(const config::ZentrixConfig& config, std::string_view name, bool restart);

// The turn of one start, stop or restart of this host's services (containers, native
// services, the database, the file server), across processes and whichever face asks: two
// at once would leave the manual-stop mark saying what was not done last, and a watchdog
// judging a service while an operator stops it would undo the stop. The lock file
// "infra-action.lock" in the base directory. The first form waits as long as one action
// may take, then refuses with a sentence naming `name`; the second answers at once (none:
// another holds it).
[[nodiscard]] std::expected<os::InterProcessLock, std::string> service_action_turn(std::string_view name);
[[nodiscard]] Result<std::optional<os::InterProcessLock>> try_service_action_turn();

// The name a listed row is controlled by: the container's in docker mode, the service's in
// native mode (where the row's container name is "PID:<n>"), and for the host's infra rows
// (the database, the file server) their own name, which the infra actions take. The command
// line, the watchdog and the cloud's restart of everything go by it.
[[nodiscard]] const std::string& control_name(config::DeploymentMode mode, const ServiceInfo& row);

// The time the host's database is given to follow a start, stop or restart that its
// service manager took (catalog::kDatabaseStartTime; ZENTRIX_DATABASE_WAIT_SECS sets
// another).
inline constexpr std::string_view kDatabaseWaitEnv = "ZENTRIX_DATABASE_WAIT_SECS";
[[nodiscard]] std::chrono::milliseconds database_action_time();

// An infra service's (the host's database, the file server) start, stop or restart as the
// command line, the page and the cloud ask for it: the answer is what the service does
// (for the database: whether its configured address answers, or stops answering, within
// database_action_time()), while the manual-stop mark follows the request once it was
// taken (a stop sets it even when the database still answers; a start or restart clears
// it even when it does not answer yet; a stop is marked before it is asked for and taken
// back when refused). A mark that could not be saved fails the answer. It runs in its turn
// (service_action_turn). A start or restart is kept as the last start (StartRecord).
[[nodiscard]] std::expected<std::string, std::string> request_infra_action(std::string_view name,
                                                                           std::string_view action);

// The catalogue's name of a host (infra) row ("mysql" for the Database row, "file-server"
// for the File Server); empty for every other row. The command line takes it for the
// row as well, in every mode (`stop mysql`).
[[nodiscard]] std::string_view infra_catalog_name(const ServiceInfo& row);

// Starts one container through the Docker Engine (also the daemon's boot start). One
// made with another token route or key than the daemon that runs serves with (a port or
// key saved since) is made again from the compose file instead, which is first pointed at
// the daemon that runs: started as it was, it would post its token requests, with the key,
// to a port any local user may hold by now.
[[nodiscard]] Status start_container(std::string_view name);

// Whether a container's environment ("NAME=value" each) gives it another token route or
// key than the daemon `daemon` serves with; one given no token route asks for no tokens.
[[nodiscard]] bool on_another_token_route(const std::vector<std::string>& environment,
                                          const config::DaemonConfig& daemon);
// The same for the container's record from the engine (GET /containers/{id}/json).
[[nodiscard]] bool on_another_token_route(const nlohmann::json& record, const config::DaemonConfig& daemon);
// The compose file pointed at the daemon that runs (compose_template::align_compose_file),
// saying what was done in the log; false when it exists and could not be.
[[nodiscard]] bool point_compose_file_at_daemon(const config::ZentrixConfig& config);

// stopped-services.json in the base directory: a compact JSON array of names. An
// unreadable file reads as empty; a failed write is logged and answered, and the stop,
// start or restart that needed it fails after doing its work, saying the mark was not
// saved (the watchdog would otherwise undo the stop, or leave the started service alone).
[[nodiscard]] std::filesystem::path manual_stop_path();
[[nodiscard]] bool is_manually_stopped(std::string_view name);
Status mark_manually_stopped(std::string_view name);
Status clear_manual_stop(std::string_view name);
// The failure of a stop (`stopped`) or a start whose mark could not be saved.
[[nodiscard]] AppError mark_not_written(std::string_view name, bool stopped, const AppError& why);

}  // namespace zentrix::services
