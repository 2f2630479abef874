/*
 * Compares the settings of this server with its cloud record, shows them side by side and lets the
 * operator decide, row by row, which side to overwrite. `run_sync` hands over to `sync_flow`,
 * which reads both sides once, builds the rows and passes each to `settle`. A value going to the
 * server is checked, planned as a line change, shown and confirmed before the env file or
 * zentrix.toml is written. A refused or failed change is usually counted and the run goes on; a
 * cancelled prompt or a failed save of the configuration ends it. The env text functions share one
 * rule: a change is made only if compose would read the new value back exactly.
 */
#include "onboard/cloud_sync.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "audit/audit_log.h"
#include "audit/cloud_copy.h"
#include "base/text.h"
#include "config/dotenv.h"
#include "config/env_text.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "detection/compose_environment.h"
#include "existing_site/cloud_record.h"
#include "existing_site/site_scan.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "onboard/flow_text.h"
#include "onboard/prompt.h"
#include "onboard/step_runner.h"
#include "onboard/wizard.h"
#include "os/file.h"

namespace zentrix::onboard {

namespace {

// A line break would add a line of its own to the file; an escape sequence would act on
// the terminal of whoever reads it.
constexpr std::string_view kControlRefusal = "the cloud value holds a line break or other control character";

// The file's lines without their line feeds (and without a carriage return before one).
std::vector<std::string_view> env_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "A=1\r\nB=2\n" gives "A=1" and "B=2":
  // the final line feed ends the last line and does not start an empty one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}


// The text starts a backup's file name, so the time holds no colons: 09:05:07 becomes "T090507".
// It is exact to the second only; `free_backup_path` keeps two backups of the same second apart.
std::string local_backup_time() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%S", &local);
  return std::string(text, n);
}

// Values of the record and the files as the terminal shows them: a control character is
// shown, never acted on.
std::string value_or_dash(const std::string& value) { return value.empty() ? "—" : base::printable(value); }

// The tally of one run: `settle` and `take_cloud_env_value` add to it, and `sync_flow` reads it
// for the closing text and the final result. A change the operator declines is in none of the
// counts.
struct SyncCounters {
  int to_cloud = 0;
  int to_server = 0;
  int not_written = 0;  // chosen changes that could not be made
  bool env_changed = false;
};

// The cloud value into zentrix.toml: under the file's lock on the record as it is now, so
// that a setting another process changed since this run started is kept.
std::expected<void, std::string> write_config_value(const SyncProperty& property, const std::string& value) {
  std::vector<existing_site::ConfigChange> changes;
  auto saved = config::update_config([&](config::ZentrixConfig& config) -> Status {
    // Starts the list afresh on each call of the callback, so that a repeated call could not put
    // the same change in the audit log twice.
    changes.clear();
    // Only "server_ip" is told apart; any other key is written to the data path. A new property
    // with a `config_key` of its own needs a branch here.
    if (property.config_key == "server_ip") {
      existing_site::update_config_field(changes, "server_ip", config.server_ip, value);
    } else {
      existing_site::update_data_path_field(changes, config.zelv_data_path, value);
    }
    return {};
  });
  if (!saved) return std::unexpected(fmt::format("Couldn't save the config: {}", user_message(saved.error())));
  // Reached only after the save has succeeded, so the log does not list changes that were never
  // stored.
  audit_config_changes("sync", changes);
  return {};
}

// What keeps a cloud value out of this server; none when it may be written.
std::optional<std::string> refused_cloud_value(const SyncProperty& property, const std::string& value) {
  // This test applies to all properties and comes first; the address and the data folder then have
  // checks of their own. A value with another key, or with none, needs to pass this test alone.
  if (base::has_control_char(value)) return std::string(kControlRefusal);
  if (property.config_key == "server_ip" && !validate_server_ip(value)) return "the cloud value is not an IP address";
  if (property.config_key == "zelv_data_path") {
    if (auto problem = config::data_folder_problem(value)) {
      return fmt::format("the cloud value cannot be the data folder: {}", *problem);
    }
  }
  return std::nullopt;
}

void print_updated() { print_flow_text(fmt::format("  {} This server updated\n", out_styled("✔", green))); }

// The cloud value of a property kept in general.env. An error ends the run.
std::expected<void, std::string> take_cloud_env_value(const existing_site::ExistingSite& site,
                                                      const PropertyComparison& row, SyncCounters& counters) {
  const auto& property = row.property;
  // A missing file is counted as a change not made, but returns success so that the remaining rows
  // are still offered.
  if (!site.general_env) {
    print_flow_text(fmt::format("  {} No general.env on this server to change.\n", out_styled("✖", red)));
    ++counters.not_written;
    return {};
  }
  if (const auto refused = refused_cloud_value(property, row.cloud_value)) {
    print_flow_text(fmt::format("  {} Couldn't change the env file: {}\n", out_styled("✖", red), *refused));
    ++counters.not_written;
    return {};
  }
  const auto& env_file = *site.general_env;
  // An address loses the blanks around it before it is written; other values are taken exactly as
  // the cloud holds them.
  const std::string value = property.config_key == "server_ip" ? std::string(base::trim(row.cloud_value)) : row.cloud_value;
  // This plan serves the preview and writes nothing. `change_env_value` reads the file again and
  // plans anew, so other lines edited while the question was waiting are kept.
  const auto plan = plan_env_line_change(env_file, property.env_key, value);
  if (plan.problem) {
    print_flow_text(fmt::format("  {} Couldn't change the env file: {}\n", out_styled("✖", red), *plan.problem));
    ++counters.not_written;
    return {};
  }
  std::string diff = fmt::format("  {}\n", env_file.string());
  // The key's overridden lines go too, so that the file says once what the services get.
  for (const auto& line : plan.earlier_lines) diff += fmt::format("    {}\n", out_styled(fmt::format("- {}", line), red));
  if (plan.current_line) {
    diff += fmt::format("    {}\n", out_styled(fmt::format("- {}", *plan.current_line), red));
  } else {
    diff += "    (key not in the file yet — it will be added)\n";
  }
  diff += fmt::format("    {}\n", out_styled(fmt::format("+ {}", plan.new_line), green));
  print_flow_text(diff);

  const auto yes = confirm("Change this line in the env file?", false);
  if (!yes) return std::unexpected(input_cancelled(yes.error()));
  if (!*yes) {
    print_flow_text("  · Left as it is\n");
    return {};
  }
  auto changed = change_env_value(env_file, property.env_key, value);
  if (!changed) {
    print_flow_text(fmt::format("  {} Couldn't change the env file: {}\n", out_styled("✖", red), changed.error()));
    ++counters.not_written;
    return {};
  }
  // The old value and the backup path come from the write itself, so the entry describes what was
  // in the file at that moment and not when the table was drawn.
  audit::append_audit_entry("sync", env_file.string(), property.env_key, changed->old_value, value, changed->backup);
  counters.env_changed = true;
  // Some properties live in both places. The env file goes first, so zentrix.toml does not take a
  // value the env file refused; a failed save here ends the run with the env file already changed.
  if (!property.config_key.empty()) {
    if (auto written = write_config_value(property, value); !written) return written;
  }
  print_updated();
  ++counters.to_server;
  return {};
}

std::expected<void, std::string> settle(const existing_site::ExistingSite& site, firestore::FirestoreClient& client,
                                        const std::string& hospital_code, const PropertyComparison& row,
                                        SyncCounters& counters) {
  const auto& property = row.property;
  const bool server_side = !row.server_value.empty();
  // A property with neither an env key nor a config key has no place on this server to write to,
  // so its cloud value is displayed but not offered. Such a row can only go from the server to the
  // cloud.
  const bool cloud_side = !row.cloud_value.empty() && (!property.env_key.empty() || !property.config_key.empty());
  // Equal rows need no question. Neither do rows where "Skip" would be the only choice, such as an
  // empty server value against a cloud value that cannot be written here.
  if (row.server_value == row.cloud_value || (!server_side && !cloud_side)) return {};

  enum class Choice { server, cloud, skip };
  std::vector<std::string> items;
  // Runs parallel to `items`, because the position of an entry depends on which sides exist. With
  // only a cloud value the menu is cloud, skip, so index 0 means cloud here and server elsewhere.
  std::vector<Choice> choices;
  if (server_side) {
    items.push_back(fmt::format("Server value → write \"{}\" to the cloud record", base::printable(row.server_value)));
    choices.push_back(Choice::server);
  }
  if (cloud_side) {
    items.push_back(fmt::format("Cloud value → write \"{}\" to this server", base::printable(row.cloud_value)));
    choices.push_back(Choice::cloud);
  }
  items.emplace_back("Skip");
  choices.push_back(Choice::skip);
  const auto chosen = select(property.label, items);
  if (!chosen) return std::unexpected(input_cancelled(chosen.error()));

  switch (choices[*chosen]) {
    case Choice::skip:
      return {};
    case Choice::server:
      if (auto written = existing_site::write_cloud_record_value(client, hospital_code, property.cloud_field,
                                                                 row.server_value, row.cloud_value, "sync");
          written) {
        print_flow_text(fmt::format("  {} Cloud record updated\n", out_styled("✔", green)));
        ++counters.to_cloud;
      } else {
        // A failed cloud write is counted and the next row follows, unlike a failed save of
        // zentrix.toml, which ends the run.
        print_flow_text(fmt::format("  {} Couldn't update the cloud record: {}\n", out_styled("✖", red), written.error()));
        ++counters.not_written;
      }
      return {};
    case Choice::cloud:
      break;
  }
  // Properties with an env key take the route with the preview and its own confirmation. What
  // remains below is kept in zentrix.toml alone, so it does not set `env_changed` and calls for no
  // restart.
  if (!property.env_key.empty()) return take_cloud_env_value(site, row, counters);

  const auto yes = confirm("Change zentrix.toml?", false);
  if (!yes) return std::unexpected(input_cancelled(yes.error()));
  if (!*yes) return {};
  if (const auto refused = refused_cloud_value(property, row.cloud_value)) {
    print_flow_text(fmt::format("  {} Couldn't change zentrix.toml: {}\n", out_styled("✖", red), *refused));
    ++counters.not_written;
    return {};
  }
  if (auto written = write_config_value(property, row.cloud_value); !written) return written;
  print_updated();
  ++counters.to_server;
  return {};
}

std::expected<void, std::string> sync_flow() {
  auto config = load_wizard_config();
  if (!config) return std::unexpected(config.error());
  // Both are needed: the compose path leads to the server's values and the hospital code names the
  // cloud document.
  if (config->hospital_code.empty() || config->docker_compose_path.empty()) {
    return std::unexpected(
        "This server isn't connected yet. Run sudo zelv-zentrix setup --connect-only first.");
  }
  // Read once: the table and the questions all work from this snapshot.
  const auto site = existing_site::read_existing_site(config->docker_compose_path);

  auto spinner = step_spinner("Reading the cloud record…");
  auto client = firestore::connect_firestore(*config);
  if (!client) {
    // The spinner is cleared before any return, so that an error message does not share its line.
    spinner->finish_and_clear();
    return std::unexpected(fmt::format("Can't reach the cloud: {}", user_message(client.error())));
  }
  auto document = firestore::get_hospital_document(*client, config->hospital_code);
  spinner->finish_and_clear();
  if (!document) return std::unexpected(user_message(document.error()));

  // The rows are complete before the first question, so the table shows both sides as they were
  // before this run changed anything.
  const auto rows = compare_sync_properties(site, config->deployment_mode, *document);
  print_section_heading(fmt::format("{} — this server vs the cloud record", config->hospital_code));
  std::string table;
  for (const auto& row : rows) {
    // Pads labels to 17 bytes: a label of 12 gets 5 spaces. The comparison comes first because the
    // sizes are unsigned, and 17 minus a longer label would wrap to a huge count.
    const std::string pad(row.property.label.size() < 17 ? 17 - row.property.label.size() : 0, ' ');
    const auto status = row.server_value == row.cloud_value ? out_styled("✔ same", green) : out_styled("≠ differs", yellow);
    table += fmt::format("  {}{} {}\n      server  {}\n      cloud   {}\n", row.property.label, pad, status,
                         value_or_dash(row.server_value), value_or_dash(row.cloud_value));
  }
  print_flow_text(table + "\n");

  SyncCounters counters;
  for (const auto& row : rows) {
    // An error stops the loop and returns without the closing text; rows settled before it stay
    // written.
    if (auto settled = settle(site, *client, config->hospital_code, row, counters); !settled) return settled;
  }

  // Comes after the last row, when the entries of this run have all been added to the log.
  audit::sync_audit_to_cloud();
  std::string closing = "\n";
  if (counters.to_cloud + counters.to_server != 0) {
    closing += fmt::format("  {} {} written to the cloud, {} written to this server\n", out_styled("✔", green),
                           counters.to_cloud, counters.to_server);
  } else {
    closing += "  Nothing changed.\n";
  }
  if (counters.env_changed) {
    closing += fmt::format("  {} The containers read env files when they start: restart them when it suits the hospital ({}).\n",
                           out_styled("i", cyan), out_styled("sudo zelv-zentrix restart <service>", cyan));
  }
  closing += fmt::format("  Audit log: {}\n\n", audit::audit_log_path().string());
  print_flow_text(closing);
  // A change chosen and not made is a failed run, whatever else was written.
  if (counters.not_written != 0) {
    return std::unexpected(fmt::format("{} of the chosen changes could not be made (said above).", counters.not_written));
  }
  return {};
}

}  // namespace

std::vector<PropertyComparison> compare_sync_properties(const existing_site::ExistingSite& site,
                                                        config::DeploymentMode mode,
                                                        const firestore::FirestoreDocument& document) {
  std::vector<PropertyComparison> rows;
  for (const auto& property : kSyncProperties) {
    PropertyComparison row{property, {}, {}};
    // Chooses where the server's value comes from: an env key means general.env, "dataLocation"
    // the folder found by the site scan, and anything else the deployment mode. A new property
    // without an env key would show the deployment mode unless it gets a branch here.
    if (!property.env_key.empty()) {
      // A missing file, a missing key and an unusable value all become an empty string, which
      // `settle` takes as having nothing to send to the cloud.
      if (site.general_env) row.server_value = read_env_value(*site.general_env, property.env_key).value_or("");
    } else if (property.cloud_field == "dataLocation") {
      row.server_value = site.data_folder.value_or("");
    } else {
      row.server_value = std::string(config::deployment_mode_text(mode));
    }
    row.cloud_value = firestore::opt_string_value(firestore::field(document.fields, property.cloud_field)).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> read_env_value(const std::filesystem::path& env_file, std::string_view key) {
  auto env = detection::parse_env_file(env_file);
  if (!env) return std::nullopt;
  const auto found = env->find(std::string(key));
  // An empty value counts as not set, and so does one with a template mark left in it, such as
  // "{{NAME}}": neither should be offered as this server's setting.
  if (found == env->end() || found->second.empty() || found->second.find("{{") != std::string::npos) {
    return std::nullopt;
  }
  return found->second;
}

namespace {

// The lines (0-based, as env_lines numbers them) of the statements that set `key`, in the
// file's order, read as compose reads them; or why they cannot be rewritten line by line.
std::expected<std::vector<std::size_t>, std::string> key_statement_lines(std::string_view text, std::string_view key) {
  const auto env = config::read_dotenv(text, {});
  if (env.problem) return std::unexpected(fmt::format("the env file does not read as compose reads it ({})", *env.problem));
  const auto lines = env_lines(text);
  std::vector<std::size_t> found;
  for (const auto& [line, name] : env.names) {
    if (name != key) continue;
    const std::size_t at = line - 1;
    // A statement that is its line's only one, and ends with it.
    const auto alone = config::read_dotenv(at < lines.size() ? lines[at] : std::string_view(), {});
    // The line is parsed by itself. Unless it reads without a problem and names exactly one key,
    // replacing it could cut a longer statement in half or remove a neighbour's setting, so the
    // whole change is refused.
    if (alone.problem || alone.names.size() != 1) {
      return std::unexpected(fmt::format("{} is written over several lines or shares a line; change it by hand", key));
    }
    found.push_back(at);
  }
  return found;
}

// Keeps the style of the line being replaced where it can. If `env_value_text` leaves abc
// unchanged, KEY="old" becomes KEY="abc" and KEY=old becomes KEY=abc. A value that needs its own
// quoting takes the text from `env_value_text` whatever the old line looked like.
std::string value_line(std::string_view key, std::string_view value, bool double_quoted) {
  const std::string text = config::env_value_text(value);
  // Kept in double quotes when nothing in them would read otherwise.
  if (double_quoted && text == value && value.find_first_of("\\\"") == std::string_view::npos) {
    return fmt::format("{}=\"{}\"", key, value);
  }
  return fmt::format("{}={}", key, text);
}

}  // namespace

EnvLinePlan plan_env_text_change(std::string_view text, std::string_view key, std::string_view new_value) {
  EnvLinePlan plan;
  const auto lines = env_lines(text);
  const auto found = key_statement_lines(text, key);
  bool quoted = false;
  if (!found) {
    plan.problem = found.error();
  } else if (!found->empty()) {
    // When a key is set more than once the last statement counts. For K=1 followed by K=2, K=2 is
    // the current line and K=1 goes to `earlier_lines`, which the preview shows as removed.
    const std::string_view line = lines[found->back()];
    plan.current_line = std::string(line);
    // The separator may be "=" or ":", whichever comes first, so K: "x" is recognised as quoted
    // just like K="x".
    const auto eq = line.find_first_of("=:");
    quoted = eq != std::string_view::npos && base::trim(line.substr(eq + 1)).starts_with('"');
    for (std::size_t i = 0; i + 1 < found->size(); ++i) plan.earlier_lines.emplace_back(lines[(*found)[i]]);
  }
  // Filled in even when there is a problem, so callers must look at `problem` before they use the
  // line.
  plan.new_line = value_line(key, new_value, quoted);
  if (!plan.problem) {
    // What compose will read once the change is made: the new value, from the new line alone.
    const auto after = config::read_dotenv(replace_env_line(text, key, plan.new_line), {});
    const auto value = after.values.find(std::string(key));
    const auto sets = std::count_if(after.names.begin(), after.names.end(), [&](const auto& n) { return n.second == key; });
    // The result must parse, hold the key exactly once and give back `new_value` unchanged. Any
    // other outcome blocks the change while it is still only text in memory.
    if (after.problem || value == after.values.end() || value->second != new_value || sets != 1) {
      plan.problem = "compose would not read the new value back as it is";
    }
  }
  return plan;
}

EnvLinePlan plan_env_line_change(const std::filesystem::path& env_file, std::string_view key,
                                 std::string_view new_value) {
  auto text = os::read_file(env_file);
  // An unreadable file is planned as if it were empty, so the preview shows the key as an
  // addition. The read error itself is reported by `change_env_value`, which reads the file again
  // before it writes.
  return plan_env_text_change(text ? std::string_view(*text) : std::string_view(), key, new_value);
}

// Puts the new line where the last statement of the key stood and drops the earlier ones. With
// K=9, "A=1\nK=1\nB=2\nK=3\n" becomes "A=1\nB=2\nK=9\n". Other lines keep their text and order,
// but carriage returns before line feeds are gone, because `env_lines` removes them.
std::string replace_env_line(std::string_view text, std::string_view key, std::string_view new_line) {
  const auto lines = env_lines(text);
  const auto found = key_statement_lines(text, key);
  // Text that cannot be changed line by line gives an empty list here, which would append the
  // line. Callers therefore have to check for a problem first, as both callers in this code do.
  const std::vector<std::size_t> at = found ? *found : std::vector<std::size_t>{};
  std::vector<std::string_view> out_lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::find(at.begin(), at.end(), i) == at.end()) {
      out_lines.push_back(lines[i]);
    } else if (i == at.back()) {
      out_lines.push_back(new_line);
    }
  }
  // A key the file does not set yet is added as its last line.
  if (at.empty()) out_lines.push_back(new_line);
  std::string out;
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += out_lines[i];
  }
  // The end of the file stays as it was: "A=1" without a final line feed gives "A=1\nK=2", while
  // an empty text gives "K=2\n".
  if (text.empty() || text.back() == '\n') out += '\n';
  return out;
}

std::filesystem::path free_backup_path(const std::filesystem::path& dir, std::string_view time_text,
                                       std::string_view file_name) {
  std::error_code ec;
  auto candidate = dir / fmt::format("{}-{}", time_text, file_name);
  // The link itself is examined and not its target, so a dangling symbolic link also counts as a
  // taken name. The first retry is numbered 2: "<time>-general.env" is followed by
  // "<time>-2-general.env".
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
    candidate = dir / fmt::format("{}-{}-{}", time_text, n, file_name);
  }
  return candidate;
}

std::expected<EnvFileChange, std::string> change_env_value(const std::filesystem::path& env_file,
                                                           std::string_view key, std::string_view new_value) {
  // Tested here too, so that the rule holds for callers that have not gone through
  // `refused_cloud_value`.
  if (base::has_control_char(new_value)) return std::unexpected(std::string(kControlRefusal));
  auto text = os::read_file(env_file);
  if (!text) return std::unexpected(user_message(text.error()));
  // One reading of the file feeds the plan, the old value, the backup and the rewrite, so these
  // agree with each other even if the file changes meanwhile.
  const auto plan = plan_env_text_change(*text, key, new_value);
  if (plan.problem) return std::unexpected(*plan.problem);
  EnvFileChange change;
  // The old value is the one compose gave the services.
  if (const auto env = config::read_dotenv(*text, {}); env.values.contains(std::string(key))) {
    change.old_value = env.values.at(std::string(key));
  }

  // The copies hold whatever the env file holds (database passwords among it).
  const auto audit_dir = config::base_dir() / "audit";
  if (auto made = os::create_dirs(audit_dir, 0700); !made) return std::unexpected(user_message(made.error()));
  // Set separately so that a folder which existed before with wider rights is also closed to other
  // users before a copy goes into it.
  if (auto mode = os::set_mode(audit_dir, 0700); !mode) return std::unexpected(user_message(mode.error()));
  change.backup = free_backup_path(audit_dir, local_backup_time(), env_file.filename().string());
  // The backup comes before the rewrite: if the copy fails, the env file has not been touched. If
  // the rewrite fails afterwards, the backup simply stays.
  if (auto copied = os::write_file_atomic(change.backup, *text, 0600); !copied) {
    return std::unexpected(user_message(copied.error()));
  }
  if (auto written = os::write_file_atomic(env_file, replace_env_line(*text, key, plan.new_line), os::kOwnerOnly);
      !written) {
    return std::unexpected(user_message(written.error()));
  }
  return change;
}

// Each change becomes an entry of its own, and an empty list writes nothing. No backup is named,
// unlike the entries for env files.
void audit_config_changes(std::string_view source, const std::vector<existing_site::ConfigChange>& changes) {
  for (const auto& change : changes) {
    audit::append_audit_entry(source, "zentrix.toml", change.key, change.old_value, change.new_value);
  }
}

int run_sync() {
  print_banner();
  // The questions need someone to answer them, so a run without a terminal stops here with exit
  // code 1, before the configuration or the cloud is read.
  if (!stdout_is_terminal()) {
    print_flow_text(fmt::format("  {} Sync is interactive; run it from a terminal.\n\n", out_styled("!", yellow)));
    return 1;
  }
  // Exit code 1 also covers a run that wrote some values but could not make another chosen change,
  // so a script must not read it as "nothing was written".
  if (auto done = sync_flow(); !done) {
    print_flow_error(done.error(), red);
    return 1;
  }
  return 0;
}

}  // namespace zentrix::onboard
