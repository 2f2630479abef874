// info, pull and network.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "cli/commands.h"
#include "config/store.h"

namespace zentrix::cli {

namespace {

// Shows the configuration, the hospital's details and the state of the network on the console. The
// info and pull commands load the configuration first and stop with the reason if it does not
// read; the network command goes straight to its checks. Each command gets its facts, then hands
// them to a print function, or to a JSON converter when the network command is asked for JSON.
// Both network reports take their latency colours from one helper, so the same figure looks the
// same in each.
std::string yes_no_text(bool value) { return value ? "Yes" : "No"; }

// A limit belongs to the slower band: 99 ms is green, 100 and 299 are yellow, 300 is red.
Colour latency_colour(std::uint64_t ms) {
  if (ms < 100) return Colour::green;
  if (ms < 300) return Colour::yellow;
  return Colour::red;
}

// Both limits are exclusive, and good_above must not be below fair_above. With limits 10 and 2, a
// speed of 10.5 is green, exactly 10 is yellow and exactly 2 is red. The unrounded value is
// compared, so 10.004 is green although it prints as 10.00.
Colour speed_colour(double mbps, double good_above, double fair_above) {
  if (mbps > good_above) return Colour::green;
  if (mbps > fair_above) return Colour::yellow;
  return Colour::red;
}

}  // namespace

void print_info(const Console& c, const config::ZentrixConfig& config) {
  c.line();
  c.line(c.s("ZELV ZENTRIX — Configuration", bold_green));
  c.line(std::string(50, '='));
  c.line();
  Table table{{{"Setting"}, {"Value"}}, {}};
  // Takes its strings by value so that they can be moved into the row, and appends to the table
  // above by reference, so rows appear in the order of the calls.
  auto row = [&](std::string name, std::string value) { table.rows.push_back({{std::move(name)}, {std::move(value)}}); };
  row("Deployment Mode", config::display_deployment_mode(config.deployment_mode));
  row("Hospital Code", config.hospital_code);
  row("Server IP", config.server_ip);
  // Native mode lists the resolved folders rather than the raw settings; any other mode shows the
  // compose file instead.
  if (config.deployment_mode == config::DeploymentMode::Native) {
    row("JARs Dir", config::resolve_jars_dir(config).string());
    row("JREs Dir", config::resolve_jres_dir(config).string());
    row("JAR History Keep", std::to_string(config.jar_history_keep));
    row("Native Logs", config::resolve_logs_dir(config).string());
  } else {
    row("Docker Compose", config.docker_compose_path);
  }
  row("MySQL", fmt::format("{}@{}:{}", config.mysql_user, config.mysql_host, config.mysql_port));
  row("Backup Enabled", yes_no_text(config.backup_enabled));
  row("Telemetry", yes_no_text(config.telemetry_enabled));
  row("Auto Update", yes_no_text(config.auto_update_enabled));
  row("Release Channel", config.release_channel);
  row("Config Dir", config::base_dir().string());
  // Both rows are left out when the configuration has no daemon part. The interval is shown even
  // for a schedule that is off, for example "Disabled (every 6h)".
  if (config.daemon) {
    row("Daemon Port", std::to_string(config.daemon->port));
    row("Backup Schedule", fmt::format("{} (every {}h)", config.daemon->backup_schedule.enabled ? "Enabled" : "Disabled",
                                       config.daemon->backup_schedule.interval_hours));
  }
  c.table(table);
  c.line();
  c.out << fmt::format("  GCS Credentials: {}\n",
                       config.gcs_credentials_path ? shown(*config.gcs_credentials_path) : c.s("Not configured", yellow));
  c.line();
}

// An interrupted restore adds a line under the settings but leaves the exit status at 0.
int info_command(const Console& c) {
  // Defaults shown for a file that does not read would pass for the settings in use.
  auto config = config::load_config();
  if (!config) return c.error_text(config::config_load_failure(config.error()));
  print_info(c, *config);
  print_interrupted_restore(c);
  return 0;
}

// The name is printed as it comes, while the three optional fields fall back to the shared
// placeholder.
void print_hospital_info(const Console& c, const HospitalInfo& info) {
  c.line();
  c.line(c.s("HOSPITAL INFO", bold_green));
  c.line();
  const std::string missing(kMissing);
  Table table{{{"Field"}, {"Value"}}, {}};
  table.rows.push_back({{"Name"}, {info.name}});
  table.rows.push_back({{"Short Name"}, {info.short_name.value_or(missing)}});
  table.rows.push_back({{"City"}, {info.city.value_or(missing)}});
  table.rows.push_back({{"Email"}, {info.email.value_or(missing)}});
  c.table(table);
  c.line();
}

int pull_command(const Console& c) {
  // A file that does not read is named rather than taken for one without a hospital code.
  const auto loaded = config::load_config();
  if (!loaded) return c.error_text(config::config_load_failure(loaded.error()));
  const auto& config = *loaded;
  // Checked before the fetch, so a server without a code is told which command to run instead of
  // getting a failed request.
  if (config.hospital_code.empty()) {
    return c.error_text("Hospital code is not configured. Run: sudo zelv-zentrix setup");
  }
  c.line();
  c.out << fmt::format("  Pulling settings for {} ...\n", c.s(config.hospital_code, bold_cyan));
  // Flushed so that the line can be seen while the fetch below is still running.
  c.out.flush();
  auto info = commands::fetch_hospital_info(config);
  if (!info) return c.user_error(info.error());
  print_hospital_info(c, *info);
  return 0;
}

// Without a connection the DICOM server is shown as unreachable, whatever gcp_reachable says. The
// tip at the end is printed in both cases.
void print_network_status(const Console& c, const network::NetworkStatus& status) {
  if (status.connected) {
    const auto latency = status.latency_ms.value_or(0);
    c.out << fmt::format("\n  {} {} (latency: {} ms)\n", c.s("●", green), c.s("Connected", bold_green),
                         c.s(std::to_string(latency), Style{latency_colour(latency)}));
    if (status.gcp_reachable) {
      // A reachable server without a measured time gets no parentheses at all.
      const auto ms = status.gcp_latency_ms ? c.s(fmt::format(" ({} ms)", *status.gcp_latency_ms), dimmed) : "";
      c.out << fmt::format("  {} DICOM Server: {}{}\n", c.s("●", green), c.s("Reachable", green), ms);
    } else {
      c.out << fmt::format("  {} DICOM Server: {} — DICOM uploads will fail\n", c.s("●", red),
                           c.s("Unreachable", bold_red));
    }
    c.line();
  } else {
    c.out << fmt::format("\n  {} {}\n", c.s("●", red), c.s("Disconnected — no internet access", bold_red));
    c.out << fmt::format("  {} DICOM Server: {}\n\n", c.s("●", red), c.s("Unreachable", red));
  }
  c.out << fmt::format("  {} Run {} for download/upload speeds.\n\n", c.s("Tip:", dimmed),
                       c.s("zelv-zentrix network --speed", cyan));
}

// Without a connection it returns before the table is built, so the Connected row can be a fixed
// text. A latency or speed that was not measured leaves out its row.
void print_speed_test(const Console& c, const network::SpeedTestResult& r) {
  if (!r.connected) {
    c.out << fmt::format("\n  {} {}\n\n", c.s("●", red), c.s("Disconnected — no internet access", bold_red));
    return;
  }
  Table table{{{"Metric"}, {"Value", Colour::none, Align::right}}, {}};
  table.rows.push_back({{"Internet"}, {"Connected", Colour::green}});
  if (r.latency_ms) table.rows.push_back({{"Latency"}, {fmt::format("{} ms", *r.latency_ms), latency_colour(*r.latency_ms)}});
  if (r.gcp_reachable) {
    table.rows.push_back({{"DICOM Server"},
                          {r.gcp_latency_ms ? fmt::format("Reachable ({} ms)", *r.gcp_latency_ms) : "Reachable",
                           Colour::green}});
  } else {
    table.rows.push_back({{"DICOM Server"}, {"Unreachable", Colour::red}});
  }
  // Download and upload have limits of their own: 6 Mbps is yellow as a download, being above 2
  // but not above 10, and green as an upload, being above 5.
  if (r.download_mbps) {
    table.rows.push_back(
        {{"Download"}, {fmt::format("{:.2f} Mbps", *r.download_mbps), speed_colour(*r.download_mbps, 10, 2)}});
  }
  if (r.upload_mbps) {
    table.rows.push_back({{"Upload"}, {fmt::format("{:.2f} Mbps", *r.upload_mbps), speed_colour(*r.upload_mbps, 5, 1)}});
  }
  table.rows.push_back({{"Test Duration"}, {fmt::format("{} ms", r.duration_ms)}});
  c.out << '\n' << render_table(table, c.colour_out) << "\n";
}

int network_command(const Console& c, const NetworkCmd& cmd) {
  // Failures of the checks are reports about the line, not failures of the command.
  auto report = [&](const AppError& error) {
    // Output and errors are separate streams, so the output is flushed first; otherwise the error
    // could appear ahead of text printed before it.
    c.out.flush();
    c.err << fmt::format("{} {}\n", c.e("Error:", bold_red), shown(error.to_string()));
    return 0;
  };
  // Without --speed the command ends inside this block, so the slower measurement below is not
  // started.
  if (!cmd.speed) {
    auto status = network::check_connectivity();
    if (!status) return report(status.error());
    if (cmd.json) {
      c.json(network::network_status_to_json(*status));
    } else {
      print_network_status(c, *status);
    }
    return 0;
  }
  c.line(c.s("Running speed test...", cyan));
  // Flushed because the measurement holds this thread until it is done, and the line above should
  // be visible meanwhile.
  c.out.flush();
  auto result = network::measure_internet_speed();
  if (!result) return report(result.error());
  if (cmd.json) {
    c.json(network::speed_test_result_to_json(*result));
  } else {
    print_speed_test(c, *result);
  }
  return 0;
}

}  // namespace zentrix::cli
