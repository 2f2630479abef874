/*
 * Connects a server that already runs Zelv containers: it gathers the containers and compose file,
 * turns the site's values into settings, then has the token server started and checked. A
 * ContainerScan filled from the detection and the Docker listing leads to the compose file, from
 * which the site's values and the token port are read. Those values go into one config object,
 * while a list of ConfigChange entries collects old and new values for the audit. The order
 * matters: the flow saves the config only after the operator agrees and a MySQL login works, and
 * the cloud write reads that saved config back. A failure after the save returns an error but
 * leaves the saved settings in place.
 */
#include "onboard/connect_existing.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.h"
#include "audit/cloud_copy.h"
#include "backup/mysql_access.h"
#include "base/text.h"
#include "base/utf8.h"
#include "catalog/services.h"
#include "clients/docker_client.h"
#include "commands/setup_docker_steps.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "existing_site/cloud_record.h"
#include "existing_site/site_scan.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "net/http_client.h"
#include "onboard/cloud_sync.h"
#include "onboard/flow_text.h"
#include "onboard/prompt.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "platform/boot_task.h"
#include "services/control.h"
#include "services/local_listener.h"

namespace zentrix::onboard {

namespace {

using existing_site::ConfigChange;

// Takes minutes since midnight and pads both parts, so 125 gives "02:05". The hour is not wrapped,
// so callers reduce the value below 1440 first.
std::string clock_text(std::uint32_t minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

// Keeps empty parts: "a,,b" gives three parts and an empty text gives one empty part, so the
// result is never empty. The parts are views into `text`, whose buffer must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // Without a further separator `at` is npos, and substr then takes the whole rest as the last
    // part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// A later change of a key replaces the earlier one.
void record_change(std::vector<ConfigChange>& changes, ConfigChange change) {
  // Matching is by key alone, so the list ends with a single entry for this key, placed last. The
  // earlier entry's old value goes with it.
  std::erase_if(changes, [&](const ConfigChange& c) { return c.key == change.key; });
  changes.push_back(std::move(change));
}

// Shows what was read from the site before the operator is asked to confirm. Values that were not
// found are shown as such rather than left out.
void print_site_rows(const existing_site::ExistingSite& site) {
  std::string text = "\n";
  print_flow_text(text);
  print_summary_row("Env files", std::to_string(site.env_files.size()));
  text.clear();
  for (const auto& file : site.env_files) text += fmt::format("      {}\n", out_styled(file.string(), dimmed));
  print_flow_text(text);
  print_summary_row("Data folder", site.data_folder.value_or("not found in the compose volumes"));
  print_summary_row("Log folders",
                    site.log_folders.empty() ? std::string("none mounted") : std::to_string(site.log_folders.size()));
  text.clear();
  for (const auto& folder : site.log_folders) text += fmt::format("      {}\n", out_styled(folder, dimmed));
  print_flow_text(text);
  print_summary_row("MySQL user", site.db_username.value_or("not in the env files"));
}

// These lines are what the operator agrees to at the prompt that follows, so they have to change
// together with the steps of connect_existing_setup. `backup_time` must be the same text that is
// later stored in the schedule.
void print_plan(const std::string& backup_time) {
  const auto plus = out_styled("+", green);
  const auto dot = out_styled("·", dimmed);
  std::string text = "\n  Zentrix will:\n";
  for (const auto& item : {std::string("start the token server for pacs, realtime and comm"),
                           std::string("send telemetry and alerts to Zelv Halvern"),
                           std::string("answer log requests from Zelv Halvern"),
                           fmt::format("back up the database daily at {}, with the compose file, env files and its own config",
                                       backup_time),
                           std::string("use this server's values and write them to the cloud record")}) {
    text += fmt::format("    {} {}\n", plus, item);
  }
  text += "  It will not touch:\n";
  for (const auto* item : {"the containers (no pull, restart or recreate)", "docker-compose.yml or the env files",
                           "MySQL, nginx, HTTPS or /etc/hosts", "backup jobs already on this server"}) {
    text += fmt::format("    {} {}\n", dot, item);
  }
  text += fmt::format("  {}\n\n",
                      out_styled(fmt::format("Every change is recorded in {}", audit::audit_log_path().string()), dimmed));
  print_flow_text(text);
}

// Asks for another login until one works; the changes of the two keys are recorded.
WizardOutcome ask_connect_mysql_login(config::ZentrixConfig& config, std::vector<ConfigChange>& changes) {
  // The config already holds the site's login at this point if both its parts were found,
  // otherwise the one from the settings. A working login ends here without a prompt and without a
  // new change entry.
  if (backup::test_mysql_connection(config)) {
    print_flow_text(fmt::format("  {} MySQL login from the env files works ({})\n", out_styled("✔", green), config.mysql_user));
    return {};
  }
  print_flow_text(fmt::format("  {} Couldn't log in to MySQL with {} — backups need a working login.\n",
                        out_styled("!", Style{Colour::yellow, true}),
                        config.mysql_user.empty() ? std::string("no user") : fmt::format("'{}'", config.mysql_user)));
  // Kept for the change entries: both fields of the config are overwritten before the entries are
  // made.
  const auto user_before = config.mysql_user;
  const auto password_before = config.mysql_password;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto user = input("MySQL user", config.mysql_user.empty() ? std::string("root") : config.mysql_user);
    if (!user) return std::unexpected(input_cancelled(user.error()));
    const auto password = hidden_input(fmt::format("Password for {}", *user));
    if (!password) return std::unexpected(input_cancelled(password.error()));
    // Each try runs on a copy, so a login that fails leaves `config` as it was and the next prompt
    // offers the same default user again.
    auto trial = config;
    trial.mysql_user = *user;
    trial.mysql_password = *password;
    if (!backup::test_mysql_connection(trial)) {
      print_flow_text(fmt::format("  {} That login didn't work.\n", out_styled("✖", red)));
      continue;
    }
    config.mysql_user = *user;
    config.mysql_password = *password;
    // Only the part that differs is recorded. Entering the same user with a new password adds an
    // entry for the password alone.
    if (*user != user_before) record_change(changes, {"mysql_user", user_before, *user});
    if (*password != password_before) record_change(changes, {"mysql_password", password_before, *password});
    print_flow_text(fmt::format("  {} MySQL login works\n", out_styled("✔", green)));
    return {};
  }
  // Reached after three failed logins. The caller returns on this error before it saves, so the
  // values put into the config so far are dropped with it.
  return std::unexpected("Couldn't log in to MySQL, so backups can't run. Nothing was changed.");
}

// Copies what the site defines into the config and notes the differences in `changes`. A value the
// site lacks leaves the setting as it is, except for the log folders, where an empty list from the
// site replaces the configured one.
void apply_site_values(const existing_site::ExistingSite& site, config::ZentrixConfig& config,
                       std::vector<ConfigChange>& changes) {
  existing_site::update_config_field(changes, "docker_compose_path", config.docker_compose_path, site.compose_path);
  if (site.general_env) {
    if (auto ip = read_env_value(*site.general_env, "zelv.server.ip")) {
      existing_site::update_config_field(changes, "server_ip", config.server_ip, *ip);
    }
  }
  if (site.data_folder) existing_site::update_data_path_field(changes, config.zelv_data_path, *site.data_folder);
  // The database login is one fact: the site's user and password together, or neither
  // (a user alone would log in with the settings' password). The login is tried next.
  if (site.db_username && site.db_password) {
    existing_site::update_config_field(changes, "mysql_user", config.mysql_user, *site.db_username);
    existing_site::update_config_field(changes, "mysql_password", config.mysql_password, *site.db_password);
  }
  // The lists are compared as a whole, so the same folders in another order also count as a
  // change.
  if (config.docker_log_dirs != site.log_folders) {
    changes.push_back({"docker_log_dirs", join_list(config.docker_log_dirs), join_list(site.log_folders)});
    config.docker_log_dirs = site.log_folders;
  }
}

// Sets what a connected server needs whatever the site says. It has to run before the save, since
// the API key and the port set here are later used to check the daemon from the same config.
void apply_connect_settings(config::ZentrixConfig& config, const std::string& backup_time,
                            const std::optional<std::uint16_t>& token_port, std::vector<ConfigChange>& changes) {
  config.backup_enabled = true;
  config.telemetry_enabled = true;
  // `daemon` is optional. Filling it here is what lets the lines below, and the caller after the
  // save, dereference it without a test.
  if (!config.daemon) config.daemon.emplace();
  auto& schedule = config.daemon->backup_schedule;
  // A schedule that is already on at the same time adds no entry. One that was off is recorded as
  // "off" even if it still held a time.
  if (!schedule.enabled || schedule.backup_time != backup_time) {
    changes.push_back({"backup_schedule", schedule.enabled ? schedule.backup_time.value_or("") : "off",
                       fmt::format("daily {}", backup_time)});
  }
  schedule.enabled = true;
  schedule.backup_time = backup_time;
  // Without a port from the compose file the configured one stays. With one, the daemon has to
  // listen where the services in that file are told to ask.
  if (token_port) config.daemon->port = *token_port;
  config::ensure_daemon_api_key(config);
  config.setup_completed = true;
}

}  // namespace

// Accepts both wordings a scan can hold: the listing's "Up 3 hours" and the engine's state word
// "running", which remains when the listing did not cover the container. Other texts, such as
// "Exited (0) 2 days ago", count as down.
bool container_is_up(std::string_view status) { return status.starts_with("Up") || status == "running"; }

// Gives the program's standard output, or an error if it could not be run or did not succeed. In
// the second case the error is the trimmed stderr, which is empty if the program wrote nothing
// there. Both streams are turned into valid UTF-8, as their bytes can be anything.
std::expected<std::string, std::string> run_capture(const std::string& program, const std::vector<std::string>& arguments) {
  os::Command command;
  command.description = fmt::format("Run {}", program);
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.timeout = std::chrono::minutes(2);
  auto out = os::run_command(command);
  if (!out) return std::unexpected(out.error().message);
  if (!out->success()) return std::unexpected(std::string(base::trim(base::to_valid_utf8(out->stderr_text))));
  return base::to_valid_utf8(out->stdout_text);
}

// Starts at 02:00 and moves to 30 minutes after any job that lies less than 30 minutes away, until
// no job is near. With jobs at 02:10 and 02:50 the time goes from 02:00 to 02:40 and then to
// 03:20. The second value is the job that caused the last move, here 02:50, or none if 02:00 was
// free.
std::pair<std::string, std::optional<existing_site::ExistingBackupJob>> choose_backup_time(
    const std::vector<existing_site::ExistingBackupJob>& jobs) {
  constexpr int kDay = 1440;
  int candidate = 120;
  std::optional<existing_site::ExistingBackupJob> overlapping;
  // Each move goes forward past the job that caused it, so one pass per job and a last one to
  // confirm are enough unless the jobs crowd the whole day. The bound ends the search in that case
  // too, and the last candidate is then used even if a job is near.
  for (std::size_t pass = 0; pass <= jobs.size(); ++pass) {
    const auto near = std::find_if(jobs.begin(), jobs.end(), [&](const existing_site::ExistingBackupJob& job) {
      const int at = static_cast<int>(job.hour * 60 + job.minute);
      const int d = std::abs(at - candidate) % kDay;
      // Distance around the clock: 23:50 and 00:05 are 1425 minutes apart by subtraction but 15
      // across midnight. Exactly 30 minutes is far enough, which is why the candidate set below
      // clears the job it came from.
      return std::min(d, kDay - d) < 30;
    });
    if (near == jobs.end()) break;
    overlapping = *near;
    candidate = static_cast<int>((near->hour * 60 + near->minute + 30) % kDay);
  }
  return {clock_text(static_cast<std::uint32_t>(candidate)), overlapping};
}

// Expects tab-separated lines of name, image, status and, optionally, the compose files label. It
// updates the containers the detection found and adds others whose image name contains "zelv" in
// any case. An empty listing changes nothing.
void merge_docker_listing(ContainerScan& scan, std::string_view ps_output) {
  for (auto line : split_at(ps_output, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_at(line, '\t');
    // Drops blank lines too, such as the one after the final line feed, since they split into a
    // single empty field.
    if (fields.size() < 3) continue;
    const std::string name(fields[0]);
    const auto listed = std::find_if(scan.containers.begin(), scan.containers.end(),
                                     [&](const services::ContainerInfo& c) { return c.name == name; });
    if (listed == scan.containers.end()) {
      // Skipping here also keeps the compose file of an unrelated container from being taken
      // below.
      if (base::lower(fields[1]).find("zelv") == std::string::npos) continue;
      scan.containers.push_back({name, std::string(fields[1]), std::string(fields[2])});
    } else {
      // The detection gives the engine's state word ("running", "exited"); the listing's
      // status text ("Up 3 hours", "Exited (0) …") is what tells a stopped container.
      listed->status = std::string(fields[2]);
    }
    // The first compose file found wins, and later containers cannot replace it.
    if (scan.compose_path || fields.size() < 4) continue;
    // The label can name several files separated by commas. The first that exists as a regular
    // file is used, so a stale path falls through to the next item or the next container.
    for (const auto item : split_at(fields[3], ',')) {
      const auto file = base::trim(item);
      std::error_code ec;
      if (!file.empty() && std::filesystem::is_regular_file(std::filesystem::path(file), ec)) {
        scan.compose_path = std::string(file);
        break;
      }
    }
  }
}

std::optional<std::uint16_t> token_endpoint_port(std::string_view compose_text) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  for (const auto line : split_at(compose_text, '\n')) {
    const auto key = line.find(config::kTokenEndpointVariable);
    if (key == std::string_view::npos) continue;
    const auto at = line.find(kLoopback, key);
    if (at == std::string_view::npos) continue;
    auto digits = line.substr(at + kLoopback.size());
    // Cuts at the first character that is not a digit. If there is none, find_first_not_of gives
    // npos and the minimum brings it back to the length.
    digits = digits.substr(0, std::min(digits.find_first_not_of("0123456789"), digits.size()));
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // A number above 65535, such as 70000, makes from_chars report a range error, so it is skipped
    // rather than wrapped to another port.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return port;
  }
  return std::nullopt;
}

// Returns the text instead of printing it, with colour chosen by the caller. The count covers
// every container in the scan, while the rows below it stop after 16.
std::string container_rows_text(const ContainerScan& scan, bool colour) {
  const auto row = [&](std::string_view label, std::string_view value) {
    // The padding is computed from the bare label and put outside the painted part, so colour
    // codes do not shift the column.
    const std::string pad(label.size() < 10 ? 10 - label.size() : 0, ' ');
    return fmt::format("    {}{} {}\n", paint(label, dimmed, colour), pad, value);
  };
  std::string text = row("Compose", scan.compose_path.value_or("not found (containers only)"));
  text += row("Containers", std::to_string(scan.containers.size()));
  for (std::size_t i = 0; i < scan.containers.size() && i < 16; ++i) {
    text += fmt::format("      {:<14} {}\n", scan.containers[i].name, paint(scan.containers[i].status, dimmed, colour));
  }
  return text + "\n";
}

// Makes the server's values win without asking, unlike the interactive sync. Site and config are
// read afresh here, so the settings must be saved first or the old deployment mode would be
// compared. It stops at the first failed write: rows written before that stay, and a later run
// skips them because they then match.
WizardOutcome write_values_to_cloud_record(const std::string& compose_path, const std::string& hospital_code) {
  const auto site = existing_site::read_existing_site(compose_path);
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  auto client = firestore::connect_firestore(*config);
  if (!client) return std::unexpected(user_message(client.error()));
  auto document = firestore::get_hospital_document(*client, hospital_code);
  if (!document) return std::unexpected(user_message(document.error()));
  for (const auto& row : compare_sync_properties(site, config->deployment_mode, *document)) {
    // An empty server value means it was not found here, and must not wipe what the cloud record
    // holds.
    if (row.server_value.empty() || row.server_value == row.cloud_value) continue;
    if (auto written = existing_site::write_cloud_record_value(*client, hospital_code, row.property.cloud_field,
                                                               row.server_value, row.cloud_value, "connect");
        !written) {
      return written;
    }
  }
  return {};
}

WizardOutcome start_token_server() {
  const auto status = platform::system_service_status();
  // Taken before the installation, which could itself change the state. A status that cannot be
  // read counts as not running.
  const bool was_running = status && status->running;
  if (auto installed = commands::setup_install_daemon(); !installed) return installed;
  // A daemon that was up before is stopped and started again, as its process began before the
  // settings of this run were saved.
  if (!was_running) return {};
  // The stop answers with a text either way; a daemon that did not stop shows in the start.
  (void)platform::stop_system_service();
  if (auto started = platform::start_system_service(); !started) return std::unexpected(started.error());
  return {};
}

// Asks the daemon for a token the way a service would and succeeds once a reply carries one.
// Failed tries are repeated up to `pace.attempts` times with a pause between them, as a daemon
// just started may need a moment. If all fail, the error names the URL and the last failure.
WizardOutcome check_token_server(std::uint16_t port, const std::string& api_key, const TokenCheckPace& pace) {
  const auto url = config::token_endpoint_url(port);
  std::string failure;
  for (int attempt = 1; attempt <= pace.attempts; ++attempt) {
    // The key goes to the daemon only: never to another user's program on its port.
    if (auto other = services::foreign_service_listener("127.0.0.1", port, "this installation's daemon")) {
      return std::unexpected(fmt::format("{} — {}", url, *other));
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.connect_timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(15);
    request.json(nlohmann::json{{"service", catalog::kPacs}}.dump());
    // As the services ask: with the key they are given, which the route needs once one is set.
    if (!api_key.empty()) request.headers.emplace_back("x-api-key", api_key);
    auto answer = net::http_request(request);
    if (!answer) {
      failure = fmt::format("not answering yet ({})", answer.error().message);
    } else if (!answer->ok()) {
      failure = fmt::format("HTTP {}: {}", answer->status, answer->body);
    } else {
      // With exceptions turned off, a body that is not JSON gives a discarded value. That is not
      // an object, so it ends up as "without a token" below instead of throwing.
      const auto body = nlohmann::json::parse(answer->body, nullptr, false);
      const auto token = body.is_object() ? body.find("access_token") : body.end();
      if (body.is_object() && token != body.end() && token->is_string() && !token->get<std::string>().empty()) return {};
      failure = "it answered without a token";
    }
    // No pause after the last attempt, since nothing follows it.
    if (attempt < pace.attempts) std::this_thread::sleep_for(pace.pause);
  }
  return std::unexpected(fmt::format("{} — {}", url, failure));
}

// Runs in three stages: look without changing settings, ask, then apply. Each step returns its
// error at once, so the order decides what is left behind: up to the MySQL login nothing has been
// saved, from the save on the new settings stay. The Docker, detection, backup job and token
// server work goes through `host`, not straight to the functions above.
WizardOutcome connect_existing_setup(const ConnectHost& host) {
  print_section_heading("Checking the existing Zelv setup");
  auto spinner = step_spinner("Looking at Docker containers, compose and env files…");
  // The listing's compose file is believed and read: it is asked of an engine socket of
  // root or this program's user only.
  if (auto engine = clients::check_engine_socket(); !engine) {
    spinner->finish_and_clear();
    return std::unexpected(fmt::format("{}. Nothing was changed.", user_message(engine.error())));
  }
  if (!host.docker({"info", "--format", "{{.ServerVersion}}"})) {
    spinner->finish_and_clear();
    return std::unexpected(
        "Docker isn't running (or isn't installed), so there's no existing Zelv setup to connect. Nothing was changed.");
  }
  ContainerScan scan;
  std::optional<std::string> detected_compose;
  // A detection that finds nothing is not an error yet, as the listing below can still add
  // containers.
  if (auto detected = host.detect()) {
    for (const auto& c : detected->containers) scan.containers.push_back({c.name, c.image, c.status});
    detected_compose = detected->compose_path;
  }
  // Doubled braces are fmt's escape, so "{{{{.Names}}}}" reaches Docker as "{{.Names}}". The field
  // order here must match the one merge_docker_listing reads. A failed listing is treated as an
  // empty one, which leaves the detection's containers and state words in use.
  const auto listing = host.docker(
      {"ps", "-a", "--format",
       fmt::format("{{{{.Names}}}}\t{{{{.Image}}}}\t{{{{.Status}}}}\t{{{{.Label \"{}\"}}}}", kComposeFilesLabel)});
  merge_docker_listing(scan, listing ? std::string_view(*listing) : std::string_view());
  if (scan.containers.empty()) {
    spinner->finish_and_clear();
    return std::unexpected(
        "No Zelv containers on this server (checked every container, running or stopped). Connect only works on an "
        "existing setup, so nothing was changed.");
  }
  // The detection's path is only a fallback. It is held back until now because a path already in
  // the scan would stop the merge from looking at the labels.
  if (!scan.compose_path) scan.compose_path = detected_compose;
  std::optional<std::uint16_t> token_port;
  if (scan.compose_path) {
    // A compose file that cannot be read leaves the port unset, and the daemon then keeps its
    // configured one.
    if (auto text = os::read_file(*scan.compose_path)) token_port = token_endpoint_port(*text);
  }
  spinner->finish_and_clear();

  // Loaded here just to fail early: a config that cannot be read should stop the flow before the
  // operator is asked anything. The copy that gets edited is loaded after the answer.
  if (auto config = load_wizard_config(); !config) return std::unexpected(config.error());
  print_flow_text(container_rows_text(scan, stream_allows_colour(1)));

  std::optional<existing_site::ExistingSite> site;
  if (scan.compose_path) {
    site = existing_site::read_existing_site(*scan.compose_path);
    print_site_rows(*site);
  }

  const auto jobs = host.backup_jobs();
  const auto [backup_time, overlapping] = choose_backup_time(jobs);
  std::string jobs_text = "\n";
  for (const auto& job : jobs) {
    jobs_text += fmt::format("  {} Existing backup job at {:02}:{:02} {} — left as it is\n", out_styled("i", cyan), job.hour,
                             job.minute, out_styled(fmt::format("({})", job.label), dimmed));
  }
  if (overlapping) {
    jobs_text += fmt::format("  {} Zentrix backs up at {} so it doesn't overlap the {:02}:{:02} job\n",
                             out_styled("i", cyan), out_styled(backup_time, bold), overlapping->hour, overlapping->minute);
  }
  print_flow_text(jobs_text);
  print_plan(backup_time);

  const auto yes = confirm("Connect this server?", true);
  // A cancelled prompt and a plain "no" are told apart, but both leave as errors, so the caller
  // does not take either for a finished connect.
  if (!yes) return std::unexpected(input_cancelled(yes.error()));
  if (!*yes) return std::unexpected("Nothing was changed.");
  print_flow_text("\n");

  // Loaded again after the prompt, so the edits start from the file as it is now and not from
  // before the wait.
  auto config = load_wizard_config();
  if (!config) return std::unexpected(config.error());
  std::vector<ConfigChange> changes;
  if (site) apply_site_values(*site, *config, changes);
  if (config->deployment_mode != config::DeploymentMode::Docker) {
    changes.push_back({"deployment_mode", base::lower(config::display_deployment_mode(config->deployment_mode)), "docker"});
    config->deployment_mode = config::DeploymentMode::Docker;
  }
  // Has to come after the site's values, whose login is the one to try, and before the save, so
  // that a login that fails leaves the stored settings alone.
  if (auto login = ask_connect_mysql_login(*config, changes); !login) return login;

  apply_connect_settings(*config, backup_time, token_port, changes);
  if (auto saved = save_wizard_config(*config); !saved) return saved;
  // Written after the save succeeded, so the audit does not list changes that never reached the
  // config.
  audit_config_changes("connect", changes);
  (void)os::create_dirs(config::base_dir() / "backups");
  // Containers that are down at this moment are marked as manually stopped, by name. This relies
  // on the merged status: a container the listing covers is judged by its "Up …" or "Exited …"
  // text.
  for (const auto& container : scan.containers) {
    if (!container_is_up(container.status)) services::mark_manually_stopped(container.name);
  }

  // Without a compose file there is no site to compare, so the cloud record is left as it is and
  // the flow goes on to the token server.
  if (site) {
    const auto compose = site->compose_path;
    const auto code = config->hospital_code;
    if (auto done = run_step("Write this server's values to the cloud record",
                             [&] { return write_values_to_cloud_record(compose, code); });
        !done) {
      return done;
    }
  }
  if (auto done = run_step("Start the token server (daemon)", [&] { return host.start_token_server(); }); !done) {
    return done;
  }
  // apply_connect_settings has filled `daemon`, so it can be dereferenced here. The check must use
  // this config, as it holds the port and key that were just saved.
  const auto& daemon = *config->daemon;
  if (auto done = run_step("Check the token server issues a token", [&] { return host.check_token_server(daemon); });
      !done) {
    return done;
  }
  // Placed last so that the entries of the steps above are included. A run that failed earlier
  // returns before reaching it.
  audit::sync_audit_to_cloud();
  print_flow_text(fmt::format("\n  {}\n\n", out_styled("Connected", bold_green)));
  print_setup_summary(*config);
  print_flow_text(fmt::format("  Compare this server with the cloud record any time: {}\n\n",
                        out_styled("sudo zelv-zentrix sync", cyan)));
  return {};
}

}  // namespace zentrix::onboard
