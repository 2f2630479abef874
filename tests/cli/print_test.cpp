// What the commands print for given facts, colour off (as when piped) unless a case says.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "services/native_table.h"
#include "support/test_env.h"
#include "sample_history.h"

namespace zentrix::cli {
namespace {

// Collects what a command prints. The streams must stay declared before the console, because
// members are initialised in declaration order and the console is built from them. The two flags
// switch colour off for the output and the error stream, in that order.
struct Capture {
  std::ostringstream out, err;
  Console console{out, err, false, false};
};

// Reads the whole expected text from the source tree. The comparison is exact, so a change in
// spacing or wording of the printed text needs the same change in the golden file.
std::string golden(const std::string& name) { return test::read_text(test::source_dir() / "cli/golden" / name); }

// Builds a listing row whose container name is the given name with "zelv-" in front, so "auth"
// runs as "zelv-auth". Tests that need another container name, or none, overwrite it afterwards.
// Health and latency stay unset unless given, which is how a row without a health check looks.
services::ServiceInfo service(std::string name, services::ServiceStatus status,
                              std::optional<services::ServiceHealth> health = std::nullopt,
                              std::optional<std::uint64_t> ms = std::nullopt) {
  services::ServiceInfo row;
  row.name = name;
  row.container_name = "zelv-" + name;
  row.status = status;
  row.health = health;
  row.health_response_ms = ms;
  return row;
}

TEST(PrintStatus, HeaderWarningTableAndSystemLine) {
  using S = services::ServiceStatus;
  using H = services::ServiceHealth;
  Capture cap;
  print_status_header(cap.console, {"", std::nullopt});
  EXPECT_EQ(cap.out.str(), "\nZELV ZENTRIX — Unconfigured Server\n" + std::string(60, '=') + "\n");

  // The second field is a problem with the key. When it is set, the header is followed by the
  // warning, what it puts out of action and the command that repairs it.
  Capture warned;
  print_status_header(warned.console, {"KGH", "The hospital key file is missing (/k)."});
  EXPECT_EQ(warned.out.str(), "\nZELV ZENTRIX — KGH Server\n" + std::string(60, '=') +
                                  "\n\n  CLOUD KEY UNREADABLE: The hospital key file is missing (/k).\n"
                                  "  Token server, telemetry and Halvern commands are down. Fix: sudo zelv-zentrix "
                                  "setup\n");

  // An empty listing prints a hint about Docker in place of a table without rows.
  Capture none;
  print_service_table(none.console, {});
  EXPECT_EQ(none.out.str(), "\n  No Zelv services found. Is Docker running?\n\n");

  // The rows differ in what they lack: some have a health but no latency, one has neither, and two
  // names hold wide or combining characters that would shift the borders if padding went by bytes.
  auto web = service("web", S::Running, H::Healthy, 12);
  web.ports = {"80", "443"};
  web.uptime = "2h 3m";
  auto orv = service("病院-orv", S::Starting, H::Starting);
  auto db = service("नमस्ते", S::Stopped, H::Unhealthy, 7);
  auto gone = service("auth", S::NotInstalled);
  auto broken = service("ok-no-ms", S::Error, H::Healthy);
  Capture table;
  print_service_table(table.console, {web, orv, db, gone, broken});
  telemetry::TelemetrySnapshot snapshot;
  snapshot.cpu_percent = 12.4;
  snapshot.ram_gb = 3.26;
  snapshot.disk_percent = 40.4;
  // Printed to the same capture as the table, so the golden file holds both parts and also fixes
  // their order.
  print_system_line(table.console, snapshot);
  EXPECT_EQ(table.out.str(), golden("status_services.txt"));
}

TEST(PrintStatus, ColouredCellsOnATerminal) {
  std::ostringstream out, err;
  const Console c{out, err, true, true};
  // The database's row is listed, but is not one of the hospital's services counted.
  auto database = service("Database", services::ServiceStatus::Running, services::ServiceHealth::Healthy, 3);
  database.infra = true;
  // Three rows go in, but the summary reads 1/2: the infra row is left out of both numbers, "web"
  // is the one running, and "orv" is stopped but still counts towards the total.
  print_service_table(c, {service("web", services::ServiceStatus::Running, services::ServiceHealth::Healthy, 12),
                          service("orv", services::ServiceStatus::Stopped), database});
  EXPECT_NE(out.str().find("\x1b[32m● Running\x1b[0m"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\x1b[32mOK 12ms\x1b[0m"), std::string::npos);
  EXPECT_NE(out.str().find("SERVICES  \x1b[1;32m1\x1b[0m/2\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Database"), std::string::npos) << out.str();
}

TEST(PrintDetect, TitleAndOnlyTheSectionsThatHaveData) {
  // The same result is changed step by step through this test. Here it is as constructed, with
  // nothing found, so one plain sentence is printed without the title.
  services::DetectionResult result;
  Capture nothing;
  print_detection(nothing.console, result);
  EXPECT_EQ(nothing.out.str(), "No existing Zelv deployment found.\n");

  // This flag brings up the title, and it stays set for the rest of the test. The sections below
  // it then depend on which fields hold data.
  result.found = true;
  result.containers = {{"zelv-web", "zelv/web:1", "running"}, {"zelv-db", "mysql:8", "exited"}};
  Capture containers;
  print_detection(containers.console, result);
  EXPECT_EQ(containers.out.str(),
            "EXISTING ZELV DEPLOYMENT DETECTED\n\n\n"
            "┌───────────┬────────────┬─────────┐\n"
            "│ Container ┆ Image      ┆ Status  │\n"
            "╞═══════════╪════════════╪═════════╡\n"
            "│ zelv-web  ┆ zelv/web:1 ┆ running │\n"
            "│ zelv-db   ┆ mysql:8    ┆ exited  │\n"
            "└───────────┴────────────┴─────────┘\n");

  // Emptied so that the next output shows the container table disappearing, while the compose path
  // and the databases, still unset until now, appear.
  result.containers.clear();
  result.compose_path = "/opt/zelv/docker-compose.yml";
  // The total line is the sum of the sizes, 12 + 30 = 42 MB.
  result.databases = {{"zelv_config", 12}, {"ref_data", 30}};
  Capture dbs;
  print_detection(dbs.console, result);
  EXPECT_EQ(dbs.out.str(),
            "EXISTING ZELV DEPLOYMENT DETECTED\n\n"
            "  Docker Compose: /opt/zelv/docker-compose.yml\n\n"
            "  Databases:\n    zelv_config (12 MB)\n    ref_data (30 MB)\n    Total: 42 MB\n");
}

TEST(PrintHealth, MatchingRulesTableAndVerdict) {
  using S = services::ServiceStatus;
  using H = services::ServiceHealth;
  // The first row's own name already starts with "zelv-", so its container name becomes
  // "zelv-zelv-orv". A request for "ZELV-ORV" can therefore match it by service name alone.
  const std::vector<services::ServiceInfo> rows = {service("zelv-orv", S::Running, H::Healthy, 12),
                                                   service("auth", S::Stopped), service("web", S::Running, H::Starting)};
  Capture by_name;
  // Service names match whatever the case. The verdict covers the rows shown, not the whole
  // listing: it says all are healthy although "auth" is stopped, because the filter has left that
  // row out.
  EXPECT_EQ(print_health(by_name.console, rows, "ZELV-ORV"), 0);
  EXPECT_EQ(by_name.out.str(),
            "\nHEALTH CHECK\n\n"
            "┌──────────┬─────────┬────────┬─────────┐\n"
            "│ Service  ┆ Status  ┆ Health ┆ Latency │\n"
            "╞══════════╪═════════╪════════╪═════════╡\n"
            "│ zelv-orv ┆ Running ┆ OK     ┆    12ms │\n"
            "└──────────┴─────────┴────────┴─────────┘\n"
            "\n  All services healthy.\n\n");

  Capture container_case;
  // "ZELV-AUTH" differs from the service name "auth" and matches the container name "zelv-auth" in
  // all but case. Container names are compared exactly, so this is a failure, reported on the
  // error stream.
  EXPECT_EQ(print_health(container_case.console, rows, "ZELV-AUTH"), 1);
  EXPECT_EQ(container_case.err.str(), "Error: Service 'ZELV-AUTH' not found.\n");
  Capture container_exact;
  // The same container name in its exact case is found. The return value tells whether a row was
  // found, not whether it is healthy: a stopped service still gives 0, and the verdict line
  // carries the bad news.
  EXPECT_EQ(print_health(container_exact.console, rows, "zelv-auth"), 0);
  EXPECT_NE(container_exact.out.str().find("Some services are unhealthy or stopped."), std::string::npos);

  Capture all;
  // Without a name every row is shown. A row with no health and no latency gets a dash in both
  // cells, and the dash in the latency column is right-aligned like the numbers.
  EXPECT_EQ(print_health(all.console, rows, std::nullopt), 0);
  EXPECT_NE(all.out.str().find("│ auth     ┆ Stopped ┆ —        ┆       — │"), std::string::npos) << all.out.str();
  EXPECT_NE(all.out.str().find("Some services are unhealthy or stopped."), std::string::npos);

  Capture empty;
  // An empty listing returns 1, yet its message goes to the normal output, unlike the unknown name
  // above, which is reported as an error.
  EXPECT_EQ(print_health(empty.console, {}, std::nullopt), 1);
  EXPECT_EQ(empty.out.str(), "No Zelv services found.\n");
}

// What the listing says of a row (keeps restarting, killed for lack of memory, could not
// be checked) is printed under the table by `status` and `health` alike, as the API has it.
TEST(PrintServiceDetails, StatusAndHealthShowWhatTheListingSays) {
  auto looping = service("Pelvan (Backend)", services::ServiceStatus::Error, services::ServiceHealth::Unhealthy);
  looping.detail = "Keeps restarting: the container engine restarted it 4 times, the last time 3 s ago.";
  auto killed = service("ORV", services::ServiceStatus::Stopped);
  killed.detail = "Killed for lack of memory (exit code 137).";
  const auto fine = service("Auth", services::ServiceStatus::Running, services::ServiceHealth::Healthy, 9);
  const std::vector<services::ServiceInfo> rows = {looping, killed, fine};
  // The expected lines follow the order of the rows and use the service name, not the container
  // name. The third row has no detail and so adds no line.
  const std::string said = "  Pelvan (Backend): " + *looping.detail + "\n  ORV: " + *killed.detail + "\n";

  Capture status;
  print_service_table(status.console, rows);
  // Checked as an ending, since nothing follows the details here. In the health output below the
  // verdict comes after them, so there the text is searched for instead.
  EXPECT_TRUE(status.out.str().ends_with("┘\n" + said)) << status.out.str();
  Capture health;
  EXPECT_EQ(print_health(health.console, rows, std::nullopt), 0);
  EXPECT_NE(health.out.str().find("┘\n" + said), std::string::npos) << health.out.str();
  Capture one;
  // Filtering by name filters the details too, so the note on the other troubled service must not
  // appear under this table.
  EXPECT_EQ(print_health(one.console, rows, "orv"), 0);
  EXPECT_NE(one.out.str().find("┘\n  ORV: Killed for lack of memory (exit code 137).\n"), std::string::npos)
      << one.out.str();
  EXPECT_EQ(one.out.str().find("Pelvan"), std::string::npos);
}

TEST(ParseTimeArg, Table) {
  // A fixed clock, passed in as an argument, so the duration cases have exact answers whenever the
  // test runs.
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* text;
    std::expected<std::int64_t, std::string> want;
  };
  // Durations are added up and taken from now: "1d12h" is 86400 + 43200 = 129600 seconds back. A
  // bare number, signed or not, is a timestamp in itself, so "5" is not five seconds ago. The date
  // without a zone gives 10:00 in UTC. 30 February is no date, so it ends up read as a duration,
  // 2026 with the unit "-". The last two numbers both overflow: the first does not fit 64 bits as
  // written, the second does until it is multiplied by the seconds in a day.
  const Case cases[] = {
      {"2h", now - 7200},
      {"1d12h", now - 129600},
      {"1h30m", now - 5400},
      {"  90s ", now - 90},
      {"1700000000", 1700000000},
      {"5", 5},
      {"-5", -5},
      {"+5", 5},
      {"2026-03-04T10:00:00", 1772618400},
      {"2026-02-30T10:00:00", std::unexpected("unknown duration unit '-' (use h, m, d, s)")},
      {"30min", std::unexpected("unexpected character 'i' in duration")},
      {"10x", std::unexpected("unknown duration unit 'x' (use h, m, d, s)")},
      {"1h5", std::unexpected("duration value missing unit (use h, m, d, s)")},
      {"h", std::unexpected("unexpected character 'h' in duration")},
      {"   ", std::unexpected("could not parse '' as timestamp, datetime, or duration")},
      {"99999999999999999999s", std::unexpected("invalid number in duration: 99999999999999999999")},
      {"9223372036854775807d", std::unexpected("invalid number in duration: 9223372036854775807")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_arg(c.text, now), c.want) << c.text;
}

TEST(ControlAll, SelectionSummaryAndFailures) {
  using S = services::ServiceStatus;
  config::ZentrixConfig docker;
  const std::vector<services::ServiceInfo> stopped = {service("a", S::Stopped), service("b", S::Stopped), service("c", S::Stopped)};
  std::vector<std::string> called;
  // Records the name before it decides the outcome, so a failed call shows up in the list as well.
  // It captures by reference, and later blocks clear the list before using it again.
  auto fail_b = [&](const services::ServiceInfo&, std::string_view name) -> std::expected<void, std::string> {
    called.emplace_back(name);
    if (name == "zelv-b") return std::unexpected("Docker error: no such container");
    return {};
  };
  Capture some_fail;
  // One failure does not end the run: "zelv-c" is still started after "zelv-b" fails. The failure
  // turns the return value into 1 and the summary into "2 of 3", and its reason is printed on the
  // same line as the service.
  EXPECT_EQ(control_all(some_fail.console, ControlAction::start, docker, stopped, fail_b), 1);
  EXPECT_EQ(called, (std::vector<std::string>{"zelv-a", "zelv-b", "zelv-c"}));
  EXPECT_EQ(some_fail.out.str(),
            "  Starting zelv-a... OK\n"
            "  Starting zelv-b... FAILED Docker error: no such container\n"
            "  Starting zelv-c... OK\n"
            "\nStarted 2 of 3 services.\n");

  auto ok = [](const services::ServiceInfo&, std::string_view) -> std::expected<void, std::string> { return {}; };
  Capture all_ok;
  // With no failures the summary gives a single number rather than "3 of 3".
  EXPECT_EQ(control_all(all_ok.console, ControlAction::start, docker, stopped, ok), 0);
  EXPECT_TRUE(all_ok.out.str().ends_with("\nStarted 3 services.\n"));

  // Start passes over rows that are running, and stop passes over stopped ones. When that leaves
  // nothing to do, a message says so and the result is still 0. Restart has no such message and
  // reports zero services.
  const std::vector<services::ServiceInfo> running = {service("a", S::Running)};
  Capture nothing_to_start, nothing_to_stop, restart_none;
  EXPECT_EQ(control_all(nothing_to_start.console, ControlAction::start, docker, running, ok), 0);
  EXPECT_EQ(nothing_to_start.out.str(), "All services are already running.\n");
  EXPECT_EQ(control_all(nothing_to_stop.console, ControlAction::stop, docker, stopped, ok), 0);
  EXPECT_EQ(nothing_to_stop.out.str(), "No services are running.\n");
  EXPECT_EQ(control_all(restart_none.console, ControlAction::restart, docker, {}, ok), 0);
  EXPECT_EQ(restart_none.out.str(), "\nRestarted 0 services.\n");
  // Over a listing without the containers, neither is said.
  Capture partial_start, partial_stop;
  // The last argument says whether the listing is complete enough to make such a statement. With
  // false the command prints nothing at all but still returns 0.
  EXPECT_EQ(control_all(partial_start.console, ControlAction::start, docker, running, ok, false), 0);
  EXPECT_EQ(control_all(partial_stop.console, ControlAction::stop, docker, stopped, ok, false), 0);
  EXPECT_EQ(partial_start.out.str() + partial_stop.out.str(), "");

  // Native rows carry "PID:<n>" as their container name; the service is controlled by name.
  config::ZentrixConfig native;
  native.deployment_mode = config::DeploymentMode::Native;
  auto row = service("zelv-orv", S::Running);
  // In Docker mode this field would be the name handed to the control function. Native mode has to
  // ignore it and pass "zelv-orv", as the recorded list shows.
  row.container_name = "PID:4242";
  called.clear();
  Capture native_stop;
  EXPECT_EQ(control_all(native_stop.console, ControlAction::stop, native, {row}, fail_b), 0);
  EXPECT_EQ(called, (std::vector<std::string>{"zelv-orv"}));

  // The host's database row has no container: in either mode it goes by its name.
  auto database = service("Database", S::Stopped);
  database.container_name.clear();
  database.infra = true;
  for (const auto* mode : {&docker, &native}) {
    called.clear();
    Capture with_database;
    // The database row comes first in the listing, so its call is the first one recorded. With its
    // container name cleared, Docker mode has to fall back to the service name, which native mode
    // uses anyway.
    EXPECT_EQ(control_all(with_database.console, ControlAction::start, *mode, {database, stopped[0]}, fail_b), 0);
    EXPECT_EQ(called[0], "Database");
    EXPECT_TRUE(with_database.out.str().starts_with("  Starting Database... OK\n")) << with_database.out.str();
  }
}

// Text from outside (a cloud record, a hand-edited setting, a log, an error) reaches the
// terminal with its control characters escaped, styled or not, in a table or a line; only
// the program's own styles are escape sequences.
TEST(PrintOutside, ControlCharactersAreShownEscaped) {
  // Ends with U+009B in its two-byte UTF-8 form, a single control character that terminals may
  // take as the start of a sequence just like ESC and "[". Looking for the ESC byte alone would
  // miss it.
  const std::string recolour = "\x1b[31mCity\xc2\x9b";
  // The sequence that sets a terminal's window title, ended by the BEL character, with ordinary
  // text after it.
  const std::string retitle = "\x1b]0;owned\x07KGH";
  EXPECT_EQ(shown(retitle), "\\x1b]0;owned\\x07KGH");
  // Backslashes and characters beyond ASCII pass through unchanged; the escaping is for control
  // characters.
  EXPECT_EQ(shown("C:\\plain — text"), "C:\\plain — text");
  // The variant for text of several lines keeps tabs and line feeds, which the layout needs, but
  // escapes the carriage return, since that would let later text overwrite the line.
  EXPECT_EQ(shown_lines("a\tb\n\x1b[2Jc\r\n"), "a\tb\n\\x1b[2Jc\\r\n");

  // Both settings are needed, because styled and plain text could take different paths to the
  // stream.
  for (const bool colour : {false, true}) {
    std::ostringstream out, err;
    const Console c{out, err, colour, colour};
    print_status_header(c, {retitle, "key file \x1b[2J gone"});
    print_hospital_info(c, {recolour, retitle, std::nullopt, std::nullopt});
    print_log_content(c, {"/var/log/x.log", "line one\n\x1b]0;owned\x07\n", 2, 0, 2});
    (void)c.error_text("peer said \x1b[31mno");
    // Copies of both streams, so that the search below covers the error text as well as the normal
    // output.
    const std::string printed = out.str(), reported = err.str();
    for (const std::string* text : {&printed, &reported}) {
      for (const char* raw : {"\x1b[31m", "\x1b]0;", "\x1b[2J", "\x07", "\xc2\x9b"}) {
        // The program's own red is the one raw "\x1b[31m" it may print, and only with colour on.
        if (colour && std::string_view(raw) == "\x1b[31m") continue;
        EXPECT_EQ(text->find(raw), std::string::npos) << colour << ": " << *text;
      }
    }
    // Having no raw bytes would also be true if the text were dropped, so these two checks make
    // sure it is still printed, in its escaped form.
    EXPECT_NE(out.str().find("\\x1b]0;owned\\x07KGH"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("peer said \\x1b[31mno"), std::string::npos) << err.str();
  }
}

// One service goes by any name the listing shows for it; an unknown one is refused with the
// names there are, before anything is controlled.
TEST(ControlOne, TakesTheNamesTheListingShows) {
  using S = services::ServiceStatus;
  config::ZentrixConfig docker;
  auto database = service("Database", S::Running);
  database.container_name.clear();
  database.infra = true;
  auto mysql = service("MySQL", S::Running);
  // A container name without the usual "zelv-" prefix, which shows that the name to control is
  // taken from the row and not put together from the service name.
  mysql.container_name = "zelvsql";
  const std::vector<services::ServiceInfo> rows = {database, mysql, service("orv", S::Stopped)};
  std::vector<std::string> called;
  // Stands in for the real control call. It fails for one container only, so the same function
  // serves the successful cases and the failing one further down.
  const ControlFn record = [&](const services::ServiceInfo&, std::string_view name) -> std::expected<void, std::string> {
    called.emplace_back(name);
    if (name == "zelv-orv") return std::unexpected("Docker error: no such container");
    return {};
  };
  // Pairs of the name given and the name that must reach the control function. With a MySQL row in
  // the listing, "mysql" goes to its container "zelvsql", even though the Database row is there
  // too.
  const std::pair<std::string_view, std::string> cases[] = {
      {"Database", "Database"}, {"database", "Database"}, {"MySQL", "zelvsql"},
      {"mysql", "zelvsql"},     {"zelvsql", "zelvsql"},
  };
  // Without a MySQL container (native mode, or the engine down) the host's database goes
  // by its catalogue name too; so does the file server.
  auto file_server = service("File Server", S::Running);
  file_server.container_name.clear();
  file_server.infra = true;
  config::ZentrixConfig native;
  native.deployment_mode = config::DeploymentMode::Native;
  // This listing has no MySQL row, so "mysql" in any case leads to the Database row instead.
  // Neither of the two infra rows has a container, so they are controlled by their service names,
  // in Docker mode as well as native.
  const std::vector<services::ServiceInfo> host_rows = {database, file_server, service("zelv-orv", S::Stopped)};
  for (const auto& config : {docker, native}) {
    for (const auto& [given, controlled] : std::vector<std::pair<std::string, std::string>>{
             {"mysql", "Database"}, {"MYSQL", "Database"}, {"file-server", "File Server"}}) {
      // The recorder appends, so without this the exact comparison below would fail from the
      // second round on.
      called.clear();
      Capture cap;
      EXPECT_EQ(control_one(cap.console, ControlAction::stop, config, host_rows, given, record), 0) << given;
      EXPECT_EQ(called, std::vector<std::string>{controlled}) << given;
    }
  }
  for (const auto& [given, controlled] : cases) {
    called.clear();
    Capture cap;
    EXPECT_EQ(control_one(cap.console, ControlAction::stop, docker, rows, given, record), 0) << given;
    EXPECT_EQ(called, std::vector<std::string>{controlled}) << given;
    EXPECT_EQ(cap.out.str(), "  Stopping " + controlled + "... OK\n") << given;
  }

  called.clear();
  Capture failed;
  // "ORV" finds the row by service name regardless of case. For a single service the reason goes
  // to the error stream on its own line, whereas the run over all services prints it right after
  // FAILED.
  EXPECT_EQ(control_one(failed.console, ControlAction::start, docker, rows, "ORV", record), 1);
  EXPECT_EQ(failed.out.str(), "  Starting zelv-orv... FAILED\n");
  EXPECT_EQ(failed.err.str(), "  Docker error: no such container\n");

  called.clear();
  Capture unknown;
  EXPECT_EQ(control_one(unknown.console, ControlAction::start, docker, rows, "bogus", record), 1);
  // The refusal comes before any control call, and the normal output stays empty. The list of
  // valid names adds the container in brackets where there is one, so Database stands alone, and
  // it ends with "all".
  EXPECT_TRUE(called.empty());
  EXPECT_EQ(unknown.out.str(), "");
  EXPECT_EQ(unknown.err.str(), "Error: Unknown service 'bogus'. Valid names: Database, MySQL (zelvsql), orv (zelv-orv), all\n");
}

TEST(PrintBackup, HistoryAndBinlogTables) {
  Capture history;
  print_backup_history(history.console, test_history::three_backups());
  EXPECT_EQ(history.out.str(), golden("backup_list.txt"));
  Capture empty;
  print_backup_history(empty.console, {});
  EXPECT_EQ(empty.out.str(), "No backup history found.\n");

  backup::BinlogStatus status;
  status.current_master_file = "binlog.000007";
  status.current_master_position = 1234;
  status.files_pending = 2;
  Capture seven;
  print_binlog_status(seven.console, status);
  EXPECT_EQ(seven.out.str(), golden("binlog_status.txt"));
  // The same status is now printed with LAN shipping switched on and an error recorded, which
  // brings up a row for that error, in red when colour is on.
  status.lan_enabled = true;
  status.lan_last_error = "share not mounted";
  std::ostringstream out, err;
  print_binlog_status(Console{out, err, true, true}, status);
  EXPECT_NE(out.str().find("LAN Last Error          ┆ \x1b[31mshare not mounted\x1b[0m"), std::string::npos) << out.str();

  Capture shipped;
  // The size is shown in whole kilobytes: 1536 bytes is 1.5 KB and prints as 1 KB. The empty list
  // at the end holds the errors, and without any the word does not appear.
  print_binlog_ship(shipped.console, {3, 1536, 2, {}});
  EXPECT_NE(shipped.out.str().find("1 KB"), std::string::npos);
  EXPECT_EQ(shipped.out.str().find("Errors"), std::string::npos);
}

TEST(PrintInfo, RowsByModeAndDaemonSection) {
  // Declared outside the loop so that it stays in place for each of the four calls.
  test::TempBaseDir base;
  struct Case {
    config::DeploymentMode mode;
    bool daemon;
    std::size_t rows;
  };
  // Native mode shows three rows more than Docker, and a configured daemon adds two in either
  // mode: 10 + 3 + 2 = 15 for the last case.
  const Case cases[] = {{config::DeploymentMode::Docker, false, 10},
                        {config::DeploymentMode::Docker, true, 12},
                        {config::DeploymentMode::Native, false, 13},
                        {config::DeploymentMode::Native, true, 15}};
  for (const auto& c : cases) {
    config::ZentrixConfig config;
    config.deployment_mode = c.mode;
    if (c.daemon) {
      // The daemon section is optional and has to be created before its schedule can be set. The
      // interval is left at its default, which is where the "every 24h" in the expected text comes
      // from.
      config.daemon = config::DaemonConfig{};
      config.daemon->backup_schedule.enabled = false;
    }
    Capture cap;
    print_info(cap.console, config);
    const auto text = cap.out.str();
    // Data rows are the lines between the header separator and the bottom border.
    const auto first = text.find("╡\n") + 4;
    const auto last = text.find("└");
    std::size_t rows = 0;
    for (auto at = text.find("│ ", first); at != std::string::npos && at < last; at = text.find("│ ", at + 1)) {
      // Counts a bar only at the start of a line, so one inside a cell cannot add a row. Reading
      // the byte before is within bounds, since the search starts after the header.
      if (text.compare(at - 1, 1, "\n") == 0) ++rows;
    }
    EXPECT_EQ(rows, c.rows) << text;
    EXPECT_NE(text.find("GCS Credentials: Not configured"), std::string::npos);
    if (c.daemon) EXPECT_NE(text.find("Disabled (every 24h)"), std::string::npos);
  }
}

TEST(PrintNetwork, LatencyThresholdsAndSpeedTable) {
  struct Case {
    std::optional<std::uint64_t> latency;
    const char* coloured;
  };
  // Values on both sides of each limit: green up to 99, yellow from 100 to 299, red from 300. A
  // latency that was not measured prints as a green 0.
  const Case cases[] = {{99, "\x1b[32m99\x1b[0m"}, {100, "\x1b[33m100\x1b[0m"}, {299, "\x1b[33m299\x1b[0m"},
                        {300, "\x1b[31m300\x1b[0m"}, {std::nullopt, "\x1b[32m0\x1b[0m"}};
  for (const auto& c : cases) {
    std::ostringstream out, err;
    network::NetworkStatus status;
    status.connected = true;
    status.latency_ms = c.latency;
    status.gcp_reachable = true;
    // Differs from every latency in the table above, so the text searched for cannot be satisfied
    // by the figure for the second host.
    status.gcp_latency_ms = 40;
    print_network_status(Console{out, err, true, true}, status);
    EXPECT_NE(out.str().find(std::string("(latency: ") + c.coloured + " ms)"), std::string::npos) << out.str();
  }
  // Connected, but the DICOM server keeps its default of not reachable. The two are reported
  // separately, so the first line still says connected.
  network::NetworkStatus down;
  down.connected = true;
  Capture unreachable;
  print_network_status(unreachable.console, down);
  EXPECT_EQ(unreachable.out.str(),
            "\n  ● Connected (latency: 0 ms)\n  ● DICOM Server: Unreachable — DICOM uploads will fail\n\n"
            "  Tip: Run zelv-zentrix network --speed for download/upload speeds.\n\n");

  network::SpeedTestResult speed;
  speed.connected = true;
  speed.latency_ms = 20;
  speed.gcp_reachable = true;
  // The speeds are coloured by value: 10 Mbps down comes out yellow and 1 Mbps up red. The plain
  // print of the same result is compared with the golden file.
  speed.download_mbps = 10.0;
  speed.upload_mbps = 1.0;
  speed.duration_ms = 1500;
  std::ostringstream out, err;
  print_speed_test(Console{out, err, true, true}, speed);
  EXPECT_NE(out.str().find("\x1b[33m10.00 Mbps\x1b[0m"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\x1b[31m1.00 Mbps\x1b[0m"), std::string::npos) << out.str();
  Capture plain;
  print_speed_test(plain.console, speed);
  EXPECT_EQ(plain.out.str(), golden("network_speed.txt"));
}

TEST(PrintLogFiles, SizesPagesAndThePastTheEndPage) {
  // The unit changes at multiples of 1024: 1023 is still bytes, 1536 / 1024 = 1.5 KB, and 1024 *
  // 1024 bytes is written as 1.0 MB rather than 1024.0 KB.
  EXPECT_EQ(log_size_text(1023), "1023 B");
  EXPECT_EQ(log_size_text(1536), "1.5 KB");
  EXPECT_EQ(log_size_text(1'048'576), "1.0 MB");

  Capture page;
  // The three numbers are the lines in the file, the lines skipped and the lines shown. Skipping
  // 100 and showing 50 gives the range 100 + 1 to 100 + 50.
  print_log_content(page.console, {"/var/log/a.log", "x\ny\n", 1000, 100, 50});
  EXPECT_EQ(page.out.str(), "FILE: Lines 101-150 of 1000 (/var/log/a.log)\n\nx\ny\n");
  Capture no_break;
  // Content that does not end in a line feed gets one, so the prompt starts on a fresh line.
  // Content that has one, as above, gets no second.
  print_log_content(no_break.console, {"/a", "x", 1, 0, 1});
  EXPECT_EQ(no_break.out.str(), "FILE: Lines 1-1 of 1 (/a)\n\nx\n");
  Capture empty;
  print_log_content(empty.console, {"/a", "", 0, 0, 0});
  EXPECT_EQ(empty.out.str(), "File is empty.\n");
  Capture past_end;
  // No lines are shown here either, but the file has ten, so the message names the line asked for
  // instead of calling the file empty.
  print_log_content(past_end.console, {"/a", "", 10, 20, 0});
  EXPECT_EQ(past_end.out.str(), "No lines after line 20; the file has 10.\n");

  // Running and enabled keep their defaults. Both then print "No", but in different colours: red
  // for not running, yellow for not enabled. With no process id set, that row is left out.
  platform::SystemServiceStatus s;
  s.installed = true;
  s.detail = "inactive";
  std::ostringstream out, err;
  print_system_service_status(Console{out, err, true, true}, s);
  EXPECT_NE(out.str().find("Installed ┆ \x1b[32mYes\x1b[0m"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Running   ┆ \x1b[31mNo\x1b[0m"), std::string::npos);
  EXPECT_NE(out.str().find("Enabled   ┆ \x1b[33mNo\x1b[0m"), std::string::npos);
  EXPECT_EQ(out.str().find("PID"), std::string::npos);
}

TEST(PrintJars, ManifestPullsAndUpdates) {
  services::JarManifest m;
  m.updated_at = "2026-02-01T10:00:00Z";
  services::JarEntry e{"zelv-orv-abc1234.jar", "abc1234", "", "25", 81.3, ""};
  m.active = e;
  // The same entry serves as the active build and as three earlier ones, while the pending one
  // stays unset, so the golden file covers a filled and a missing slot.
  for (int i = 0; i < 3; ++i) m.history.push_back(e);
  Capture info;
  print_jar_manifest(info.console, "zelv-orv", m);
  EXPECT_EQ(info.out.str(), golden("jars_info.txt"));
  Capture none;
  print_jar_manifest(none.console, "zelv-orv", services::JarManifest{});
  EXPECT_NE(none.out.str().find("  Active:   (none)\n  Pending:  (none)\n"), std::string::npos) << none.out.str();
  EXPECT_NE(none.out.str().find("  History (0):\n    (no previous versions)\n"), std::string::npos);

  Capture pulls;
  // Returns true only if every pull worked, so one failure out of two gives false. The total in
  // megabytes is passed in with the results, after the list of rows.
  EXPECT_FALSE(print_pull_results(pulls.console, {{{"zelv-orv", true, "", "abc1234", 80.5, "OK"},
                                                  {"zelv-auth", false, "", "", 0, "Not found"}},
                                                 80.5}));
  EXPECT_NE(pulls.out.str().find("│ zelv-auth ┆ FAIL   ┆ —       ┆ —       ┆ Not found │"), std::string::npos)
      << pulls.out.str();
  EXPECT_TRUE(pulls.out.str().ends_with("\n  1/2 services pulled, 1 failed (80.5 MB total)\n\n"));
  Capture all_pulled;
  EXPECT_TRUE(print_pull_results(all_pulled.console, {{{"zelv-orv", true, "", "abc1234", 80.5, "OK"}}, 80.5}));
  Capture none_pulled;
  EXPECT_FALSE(print_pull_results(none_pulled.console, {{{"zelv-auth", false, "", "", 0, "Not found"}}, 0}));

  Capture checks;
  // The return value tells whether the checks could be made, not whether something is new: an
  // available update still gives true.
  EXPECT_TRUE(print_jar_updates(checks.console, {{"zelv-orv", "", "def5678", "2026-02-01", true, std::nullopt}}));
  EXPECT_NE(checks.out.str().find("not installed"), std::string::npos);
  EXPECT_TRUE(checks.out.str().ends_with("  1 update(s) available. Run `zelv-zentrix pull-jars` to update.\n\n"));

  // A check that could not be made is listed with its reason; nothing calls the services up to date.
  Capture failed;
  // The first service was checked and has the latest build, the second could not be checked. That
  // one failure makes the result false, marks the row "Unknown" and adds a line with the reason.
  EXPECT_FALSE(print_jar_updates(failed.console,
                                 {{"zelv-orv", "abc1234", "abc1234", "2026-02-01", false, std::nullopt},
                                  {"zelv-auth", "", "", "", false, "could not fetch its latest build record: 503"}}));
  const std::string text = failed.out.str();
  EXPECT_NE(text.find("│ zelv-auth ┆ not installed ┆ —          ┆ —          ┆ Unknown │"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ✗ zelv-auth: could not fetch its latest build record: 503\n"), std::string::npos) << text;
  // The full stop matters: the closing sentence about failed checks also contains "up to date",
  // but followed by other words, so the search matches the reassuring message alone.
  EXPECT_EQ(text.find("up to date."), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  1 of 2 checks failed: whether those services are up to date is unknown.\n\n")) << text;

  EXPECT_EQ(pull_jar_names("zelv-orv, zelv-auth"), (std::vector<std::string>{"zelv-orv", "zelv-auth"}));
  // A gap between two commas is kept as an empty name rather than dropped, so the list has three
  // entries.
  EXPECT_EQ(pull_jar_names("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  // Compared with the catalogue's own size, so adding a service there needs no change here.
  EXPECT_EQ(pull_jar_names("all").size(), services::jar_service_names().size());
}

TEST(PrintSeed, ReportTableAndErrorLines) {
  seed::SeedReport report{{{"zelv_config", 3, 1, {}}, {"templates", 0, 2, {"a.jrxml: refused", "b.jrxml: 404"}}}};
  Capture cap;
  print_seed_report(cap.console, report);
  EXPECT_EQ(cap.out.str(), golden("seed.txt"));
  Capture empty;
  // A report without sections still prints the table's header and borders, where other commands
  // replace an empty table with a sentence.
  print_seed_report(empty.console, {});
  EXPECT_EQ(empty.out.str(),
            "┌─────────┬─────────┬─────────┬────────┐\n"
            "│ Section ┆ Created ┆ Skipped ┆ Errors │\n"
            "╞═════════╪═════════╪═════════╪════════╡\n"
            "└─────────┴─────────┴─────────┴────────┘\n\n");
}

}  // namespace
}  // namespace zentrix::cli
