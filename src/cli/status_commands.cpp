// status, detect and version.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <ostream>
#include <thread>

#include "base/text.h"
#include "cli/commands.h"
#include "onboard/wizard.h"
#include "config/store.h"
#include "services/listing.h"

namespace zentrix::cli {

namespace {

// The switch has no default, so a compiler that warns of unhandled enumerators can point here when
// a status is added. A value outside the enumeration gives an empty cell.
Cell status_cell(services::ServiceStatus status) {
  using services::ServiceStatus;
  switch (status) {
    case ServiceStatus::Running: return {"● Running", Colour::green};
    case ServiceStatus::Stopped: return {"○ Stopped", Colour::red};
    case ServiceStatus::Starting: return {"◐ Starting", Colour::yellow};
    case ServiceStatus::NotInstalled: return {"⊘ Not installed", Colour::dark_grey};
    case ServiceStatus::Error: return {"✗ Error", Colour::red};
  }
  return {};
}

// The colour follows the health alone, and a starting service stays uncoloured. A measured
// response time is appended to the word, so a healthy service that answered in 12 ms reads "OK
// 12ms". Without a health value the cell shows the missing mark.
Cell health_cell(const services::ServiceInfo& row) {
  using services::ServiceHealth;
  if (!row.health) return {std::string(kMissing)};
  std::string word;
  Colour colour = Colour::none;
  switch (*row.health) {
    case ServiceHealth::Healthy: word = "OK", colour = Colour::green; break;
    case ServiceHealth::Unhealthy: word = "FAIL", colour = Colour::red; break;
    case ServiceHealth::Starting: word = "Starting"; break;
  }
  if (row.health_response_ms) word = fmt::format("{} {}ms", word, *row.health_response_ms);
  return {word, colour};
}

}  // namespace

// The key warning depends on key_problem alone; status_command fills it only for a server that has
// a hospital code.
void print_status_header(const Console& c, const StatusFacts& facts) {
  c.line();
  const auto code = facts.hospital_code.empty() ? c.s("Unconfigured", bold_cyan) : c.s(facts.hospital_code, bold_cyan);
  c.out << fmt::format("{} — {} Server\n", c.s("ZELV ZENTRIX", bold_green), code);
  c.line(std::string(60, '='));
  if (facts.key_problem) {
    c.line();
    c.out << fmt::format("  {} {}\n", c.s("CLOUD KEY UNREADABLE:", bold_red), shown(*facts.key_problem));
    c.out << fmt::format(
                 "  {}\n",
                 c.s("Token server, telemetry and Halvern commands are down. Fix: sudo zelv-zentrix setup", red));
  }
}

void print_service_table(const Console& c, const std::vector<services::ServiceInfo>& rows) {
  if (rows.empty()) {
    c.line();
    c.line(c.s("  No Zelv services found. Is Docker running?", yellow));
    c.line();
    return;
  }
  // The count is of the hospital's services: the infra rows (database, web server) are
  // listed below it but are not among them.
  const auto services = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return !r.infra; });
  // Must use the same infra test as the count above, or the fraction could exceed the whole. Two
  // of three services running beside a running database marked infra give 2/3, while the table
  // below has four rows.
  const auto running = std::count_if(rows.begin(), rows.end(), [](const auto& r) {
    return !r.infra && r.status == services::ServiceStatus::Running;
  });
  c.line();
  c.out << fmt::format("  SERVICES  {}/{}\n", c.s(std::to_string(running), bold_green), services);
  c.line();
  Table table{{{"Service"}, {"Status"}, {"Port"}, {"Health"}, {"Uptime"}}, {}};
  for (const auto& row : rows) {
    table.rows.push_back({{row.name},
                          status_cell(row.status),
                          {row.ports.empty() ? std::string(kMissing) : fmt::format("{}", fmt::join(row.ports, ", "))},
                          health_cell(row),
                          {row.uptime.value_or(std::string(kMissing))}});
  }
  c.table(table);
  // The details printer takes pointers, so a caller can pass a selection of rows; here they all go
  // in. The pointers refer into `rows`, which must stay unchanged until the call returns.
  std::vector<const services::ServiceInfo*> shown_rows;
  for (const auto& row : rows) shown_rows.push_back(&row);
  print_service_details(c, shown_rows);
}

// Prints a line for each row that carries a detail and nothing for the others. The pointers are
// dereferenced without a test, so none may be null.
void print_service_details(const Console& c, const std::vector<const services::ServiceInfo*>& rows) {
  for (const auto* row : rows) {
    if (row->detail) c.out << fmt::format("  {}: {}\n", c.s(shown(row->name), bold), shown(*row->detail));
  }
}

// CPU and disk are rounded to whole percents and memory to one decimal: 12.6, 3.14 and 70.2 print
// as 13%, 3.1 GB and 70%.
void print_system_line(const Console& c, const telemetry::TelemetrySnapshot& snapshot) {
  c.line();
  c.out << fmt::format("  SYSTEM  CPU: {:.0f}% | RAM: {:.1f} GB | Disk: {:.0f}%\n", snapshot.cpu_percent,
                       snapshot.ram_gb, snapshot.disk_percent);
}

// The header and the change outcomes are printed before the services are listed, so a failed
// listing still leaves them on the screen. A configuration that does not load ends the command
// ahead of the header.
int status_command(const Console& c) {
  // The CPU sample's first reading is taken before the listing, so that its quarter of a
  // second passes while the services are listed.
  const auto sample_start = std::chrono::steady_clock::now();
  const auto first_reading = telemetry::start_telemetry_snapshot();
  // A file that does not read is named, never shown as an unconfigured server.
  const auto config = config::load_config();
  if (!config) return c.error_text(config::config_load_failure(config.error()));
  StatusFacts facts{config->hospital_code, std::nullopt};
  // Without a hospital code the key is not checked, so an unconfigured server shows no key
  // warning.
  if (!config->hospital_code.empty()) {
    if (auto key = onboard::check_hospital_key(); !key) facts.key_problem = key.error();
  }
  print_status_header(c, facts);
  print_change_outcomes(c);
  auto listing = list_for_commands(*config);
  if (!listing) return c.error(listing.error());
  const auto& rows = listing->rows;
  print_service_table(c, rows);
  // With no rows the command ends here, without waiting for the CPU sample and without the system
  // line.
  if (rows.empty()) return 0;
  // Waits only for what is left of the window. If the listing took 100 ms of 250, this sleeps for
  // 150; if it took longer than the window, sleep_until returns at once.
  std::this_thread::sleep_until(sample_start + telemetry::kCpuSampleWindow);
  // The callback hands over a copy of the rows already listed, so the snapshot works from the same
  // listing as the table.
  const auto snapshot = telemetry::finish_telemetry_snapshot(first_reading, [&] { return rows; });
  print_system_line(c, snapshot);
  c.line();
  // Rows can come together with an engine problem. The table is shown first, and the return value
  // of the problem's report then becomes the exit code.
  if (listing->engine_problem) return engine_problem_report(c, *listing->engine_problem, "listed");
  return 0;
}

// The path, the containers and the databases are each left out when there are none, so a
// deployment known by its compose file alone prints just that path.
void print_detection(const Console& c, const services::DetectionResult& result) {
  if (!result.found) {
    c.line(c.s("No existing Zelv deployment found.", yellow));
    return;
  }
  c.line(c.s("EXISTING ZELV DEPLOYMENT DETECTED", bold_green));
  c.line();
  if (result.compose_path) c.out << fmt::format("  Docker Compose: {}\n", c.s(*result.compose_path, cyan));
  if (!result.containers.empty()) {
    c.line();
    Table table{{{"Container"}, {"Image"}, {"Status"}}, {}};
    for (const auto& container : result.containers) {
      // Only the exact word "running" is green; other states, such as "exited" or "paused", are
      // red.
      table.rows.push_back({{container.name},
                            {container.image},
                            {container.status, container.status == "running" ? Colour::green : Colour::red}});
    }
    c.table(table);
  }
  if (!result.databases.empty()) {
    c.line();
    c.out << fmt::format("  {}\n", c.s("Databases:", bold));
    std::uint64_t total = 0;
    for (const auto& db : result.databases) {
      c.out << fmt::format("    {} ({} MB)\n", c.s(db.name, cyan), db.size_mb);
      total += db.size_mb;
    }
    c.out << fmt::format("    Total: {} MB\n", total);
  }
}

int detect_command(const Console& c, const DetectCmd& cmd) {
  auto result = services::detect_existing_deployment();
  if (!result) return c.error(result.error());
  // The JSON goes out before the engine problem is tested, so a script gets the record even when
  // the command then ends with an error. The text form prints nothing from the result in that
  // case.
  if (cmd.json) c.json(services::detection_result_to_json(*result));
  // An engine that could not be asked has not said that nothing runs here.
  if (result->engine_problem) {
    return c.error_text(fmt::format(
        "Could not ask the Docker Engine for containers: {} — whether a Zelv deployment exists here is unknown.",
        *result->engine_problem));
  }
  if (!cmd.json) print_detection(c, *result);
  return 0;
}

int version_command(const Console& c) {
  c.line(kVersionLine);
  return 0;
}

}  // namespace zentrix::cli
