/*
 * Runs report_status and status_reporter_loop against a fake cloud and checks the document they
 * leave there, the update mask they send and the lines they log. The fixture's sources read its
 * fields when they are called, so a test sets backups or services, reports, changes a field and
 * reports again. The configuration comes through the real config::load_config, so an edit made
 * with change_config reaches the next report. Document and configuration carry over between the
 * reports of one test, and several checks depend on that.
 */
#include "status_report/status_report.h"

#include <gtest/gtest.h>

#include <stop_token>

#include <nlohmann/json.hpp>

#include "backup/history.h"
#include "config/store.h"
#include "os/file.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_env.h"

namespace zentrix::status_report {
namespace {

using namespace std::chrono_literals;
using services::ServiceInfo;
using services::ServiceStatus;
using Json = nlohmann::ordered_json;

// Key order counts: ordered_json keeps insertion order and compares it, so an expected text must
// list its keys in the order in which the report writes them.
Json j(std::string_view text) { return Json::parse(text); }

// The time is 02:00 UTC on the given day of March 2026: day 9 gives the id "b9" and appears in the
// report as "2026-03-09T02:00:00+00:00".
backup::BackupRecord record(backup::BackupStatus status, int day) {
  backup::BackupRecord r;
  r.id = "b" + std::to_string(day);
  r.status = status;
  r.created_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / day} + 2h;
  return r;
}

// Members are built in the order declared and destroyed in reverse, so the base directory exists
// before the cloud and outlives it, and env, which is made from cloud, goes before cloud does.
class StatusReportTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to report
  // without its key installed.
  void SetUp() override { ASSERT_TRUE(cloud.install_key("H1")); }

  // The lambdas capture this and return the fields as they are at the call, so a change made after
  // sources() still counts. The result must not outlive the fixture.
  StatusReportSources sources() {
    return {
        .snapshot = [this] { return Result<telemetry::TelemetrySnapshot>(snapshot); },
        .load_config = config::load_config,
        .list_backups = [this] { return backups; },
        .list_services = [this] { return services; },
        .sync_audit = [this] { ++audit_copies; },
        .expected_services = [this](const config::ZentrixConfig&) { return expected; },
        .host_services = [this](const config::ZentrixConfig&) { return host; },
    };
  }
  // Gives the field paths of the latest matching request in the order sent. With no request it
  // gives an empty list, so a comparison fails instead of back() being called on an empty vector.
  std::vector<std::string> last_mask() const {
    const auto patches = cloud.requests_to("/documents/hospital/H1?");
    if (patches.empty()) return {};
    return patches.back().query_all("updateMask.fieldPaths");
  }
  // Firestore wraps a map as {"mapValue":{"fields":{...}}}. Both layers are taken off here, so
  // tests compare the typed values inside, such as {"stringValue":"running"}.
  Json stored(std::string_view map) const { return cloud.document_fields("hospital/H1")->at(map)["mapValue"]["fields"]; }

  test::TempBaseDir base;
  test::CloudFake cloud;
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
  telemetry::TelemetrySnapshot snapshot{"", 12.345, 7.899, 55.55, {}};
  Result<std::vector<backup::BackupRecord>> backups = std::vector<backup::BackupRecord>{};
  Result<std::vector<ServiceInfo>> services = std::vector<ServiceInfo>{};
  std::vector<ServiceInfo> expected, host;  // what is known when the listing fails
  int audit_copies = 0;
};

TEST_F(StatusReportTest, WritesTheFourMapsInOrder) {
  // The backup of day 9 is still in progress, yet it supplies the status and time of the summary
  // below; the completed one of day 8 shows only in the total of 2.
  backups = std::vector{record(backup::BackupStatus::InProgress, 9), record(backup::BackupStatus::Completed, 8)};
  ServiceInfo orv{.name = "zelv-orv", .container_name = "zelv_orv", .status = ServiceStatus::Running};
  ServiceInfo comm{.name = "zelv-comm", .status = ServiceStatus::NotInstalled};
  services = std::vector{orv, comm};
  report_status(sources(), 930, 9100);

  EXPECT_EQ(last_mask(), (std::vector<std::string>{"telemetry", "zentrix", "services", "backup_summary"}));
  // The figures are written as text with fixed decimals: 12.345 becomes "12.3" and 7.899 becomes
  // "7.90". 55.55 becomes "55.5", not "55.6", because the nearest double lies just below 55.55.
  const auto telemetry = stored("telemetry");
  EXPECT_EQ(telemetry["cpu_percent"], j(R"({"stringValue":"12.3"})"));
  EXPECT_EQ(telemetry["ram_gb"], j(R"({"stringValue":"7.90"})"));
  EXPECT_EQ(telemetry["disk_percent"], j(R"({"stringValue":"55.5"})"));
  const auto zentrix = stored("zentrix");
  EXPECT_EQ(zentrix["version"], j(R"({"stringValue":"0.12.11"})"));
  // Both maps must carry the same time text, so one report cannot show two different moments.
  EXPECT_EQ(zentrix["last_seen"], telemetry["last_reported"]);
  // Firestore's JSON form carries integers as strings, hence the quotes around 9100 and 930.
  EXPECT_EQ(zentrix["port"], j(R"({"integerValue":"9100"})"));
  EXPECT_EQ(zentrix["uptime_seconds"], j(R"({"integerValue":"930"})"));
  EXPECT_EQ(zentrix["scheduled_backups_enabled"], j(R"({"booleanValue":true})"));  // no daemon section
  EXPECT_EQ(zentrix["deployment_mode"], j(R"({"stringValue":"docker"})"));
  EXPECT_EQ(stored("services"), j(R"({
      "zelv-orv":{"mapValue":{"fields":{"status":{"stringValue":"running"},"container_name":{"stringValue":"zelv_orv"}}}},
      "zelv-comm":{"mapValue":{"fields":{"status":{"stringValue":"notinstalled"},"container_name":{"stringValue":""}}}}})"));
  const auto summary = stored("backup_summary");
  EXPECT_EQ(summary["last_backup_status"], j(R"({"stringValue":"inprogress"})"));
  EXPECT_EQ(summary["total_backups"], j(R"({"integerValue":"2"})"));
  EXPECT_EQ(summary["last_backup_at"], j(R"({"stringValue":"2026-03-09T02:00:00+00:00"})"));
  EXPECT_EQ(audit_copies, 1);

  // No backups, a disabled schedule, native mode.
  backups = std::vector<backup::BackupRecord>{};
  services = std::vector<ServiceInfo>{};
  test::change_config([](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Native;
    // The daemon section is optional and absent so far, so it has to be created before its backup
    // schedule can be reached through the arrow.
    c.daemon = config::DaemonConfig{};
    c.daemon->backup_schedule.enabled = false;
  });
  report_status(sources(), 1, 9100);
  EXPECT_EQ(stored("backup_summary"), j(R"({"last_backup_at":{"nullValue":null},
      "last_backup_status":{"stringValue":"none"},"total_backups":{"integerValue":"0"}})"));
  EXPECT_EQ(stored("zentrix")["scheduled_backups_enabled"], j(R"({"booleanValue":false})"));
  EXPECT_EQ(stored("zentrix")["deployment_mode"], j(R"({"stringValue":"native"})"));
  // A listing that succeeds with no services writes an empty map, which removes both entries of
  // the first report. A listing that fails must not do this, as a later test shows.
  EXPECT_EQ(cloud.document_fields("hospital/H1")->at("services"), j(R"({"mapValue":{"fields":{}}})"));
}

// The record says what the row, the watchdog and its alert say: a service whose process
// runs but is unhealthy is no "running" service there; its health is beside its status.
TEST_F(StatusReportTest, EachServiceIsWrittenWithTheVerdictItsAlertWasRaisedOn) {
  struct Case {
    const char* what;
    ServiceStatus status;
    // Without a value the written entry has no "health" key at all, rather than a null or a word
    // for unknown.
    std::optional<services::ServiceHealth> health;
    const char* fields;
  };
  // Of the running cases only the unhealthy one changes the status, to "error"; a service whose
  // health is still starting stays "running".
  const Case cases[] = {
      {"running unhealthy", ServiceStatus::Running, services::ServiceHealth::Unhealthy,
       R"({"status":{"stringValue":"error"},"container_name":{"stringValue":"zelv_orv"},"health":{"stringValue":"unhealthy"}})"},
      {"running healthy", ServiceStatus::Running, services::ServiceHealth::Healthy,
       R"({"status":{"stringValue":"running"},"container_name":{"stringValue":"zelv_orv"},"health":{"stringValue":"healthy"}})"},
      {"running, health starting", ServiceStatus::Running, services::ServiceHealth::Starting,
       R"({"status":{"stringValue":"running"},"container_name":{"stringValue":"zelv_orv"},"health":{"stringValue":"starting"}})"},
      {"running, health unknown", ServiceStatus::Running, std::nullopt,
       R"({"status":{"stringValue":"running"},"container_name":{"stringValue":"zelv_orv"}})"},
      {"stopped", ServiceStatus::Stopped, std::nullopt,
       R"({"status":{"stringValue":"stopped"},"container_name":{"stringValue":"zelv_orv"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same document is reused from case to case. The report replaces the whole services map,
    // so the "health" written for one case must be gone when the next case has none.
    services = std::vector{ServiceInfo{.name = "zelv-orv", .container_name = "zelv_orv", .status = c.status, .health = c.health}};
    report_status(sources(), 1, 9100);
    EXPECT_EQ(stored("services")["zelv-orv"]["mapValue"]["fields"], j(c.fields));
  }
}

// The services could not be listed: the record never shows them gone (an empty map) nor
// as they were ("running"); each service it had is "error", with its container name and
// why it could not be checked, and the other maps are written as usual.
TEST_F(StatusReportTest, ServicesThatCouldNotBeListedAreErrorsNeverGone) {
  struct Case {
    const char* what;
    AppError error;
  };
  const Case cases[] = {
      {"the engine does not answer", AppError::docker_not_running()},
      {"the engine's container list fails", AppError::docker("GET /containers/json answered 500")},
      {"the native listing fails", AppError::io("the PID folder cannot be read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceInfo orv{.name = "zelv-orv", .container_name = "zelv_orv", .status = ServiceStatus::Running};
    ServiceInfo comm{.name = "zelv-comm", .status = ServiceStatus::NotInstalled};
    // The first report, with a working listing, puts both services into the record. The failing
    // reports that follow have no other source for their names, since expected and host are empty
    // here.
    services = std::vector{orv, comm};
    report_status(sources(), 60, 9090);
    services = fail(c.error);
    report_status(sources(), 960, 9090);
    // Twice: a map that was already written so is written the same again.
    report_status(sources(), 1860, 9090);

    EXPECT_EQ(last_mask(), (std::vector<std::string>{"telemetry", "zentrix", "services", "backup_summary"}));
    // 1860 is the uptime passed to the third report, so the document checked here is the one from
    // the second failing run and not a leftover of an earlier one.
    EXPECT_EQ(stored("zentrix")["uptime_seconds"], j(R"({"integerValue":"1860"})"));
    const std::string detail =
        "Could not be checked: the services could not be listed (" + c.error.to_string() + ").";
    // Both entries keep their place and container name, but not their status: zelv-comm was
    // "notinstalled" and becomes "error" too. In these nested braces nlohmann reads a list of
    // pairs that each start with a string as an object.
    EXPECT_EQ(stored("services"), Json({{"zelv-orv", {{"mapValue", {{"fields", {
                                            {"status", {{"stringValue", "error"}}},
                                            {"container_name", {{"stringValue", "zelv_orv"}}},
                                            {"detail", {{"stringValue", detail}}}}}}}}},
                                        {"zelv-comm", {{"mapValue", {{"fields", {
                                            {"status", {{"stringValue", "error"}}},
                                            {"container_name", {{"stringValue", ""}}},
                                            {"detail", {{"stringValue", detail}}}}}}}}}}));
  }

  // What else is known without the listing: the services that should run (a record that
  // has none of them yet, the engine down from the start, is never an empty map) and the
  // host's database, which is looked at as it is, unless the database is a container.
  services = fail(AppError::docker_not_running("no engine socket at /run/docker.sock"));
  // The text in brackets is the error's own: the prefix "Docker not running: " followed by the
  // message given to docker_not_running above.
  const std::string detail =
      "Could not be checked: the services could not be listed (Docker not running: no engine socket at "
      "/run/docker.sock).";
  const auto unchecked = [&](const std::string& container) {
    return Json({{"mapValue", {{"fields", {{"status", {{"stringValue", "error"}}},
                                           {"container_name", {{"stringValue", container}}},
                                           {"detail", {{"stringValue", detail}}}}}}}});
  };
  ServiceInfo database{.name = "Database", .status = ServiceStatus::Stopped, .detail = "Not answering on port 3306.",
                       .infra = true};
  // The host's database keeps the status and detail found by looking at it, "stopped" and the port
  // message, because that look does not need the failed listing.
  const Json database_row({{"mapValue", {{"fields", {{"status", {{"stringValue", "stopped"}}},
                                                     {"container_name", {{"stringValue", ""}}},
                                                     {"detail", {{"stringValue", "Not answering on port 3306."}}}}}}}});
  struct Known {
    const char* what;
    std::optional<Json> last;  // the record's services map; none: the record has none
    Json written;
  };
  // Entries already in the record come first, in their order, then expected services it lacks,
  // then the host's database. So a record with ORV and Database gets Jomble (Pathology) added at
  // the end, while a fresh one ends with Database. A recorded MySQL entry with the container
  // zelvsql keeps the Database row out.
  const Known known[] = {
      {"a fresh record", std::nullopt,
       Json({{"ORV", unchecked("orv")}, {"Jomble (Pathology)", unchecked("pathology")}, {"Database", database_row}})},
      {"the record had them", j(R"({"ORV":{"mapValue":{"fields":{"status":{"stringValue":"running"},
                                     "container_name":{"stringValue":"orv"}}}},
                                   "Database":{"mapValue":{"fields":{"status":{"stringValue":"running"},
                                     "container_name":{"stringValue":""}}}}})"),
       Json({{"ORV", unchecked("orv")}, {"Database", database_row}, {"Jomble (Pathology)", unchecked("pathology")}})},
      {"the database is a container", j(R"({"MySQL":{"mapValue":{"fields":{"status":{"stringValue":"running"},
                                             "container_name":{"stringValue":"zelvsql"}}}}})"),
       Json({{"MySQL", unchecked("zelvsql")}, {"ORV", unchecked("orv")}, {"Jomble (Pathology)", unchecked("pathology")}})},
  };
  // The Stopped status given here must not reach the record: what could not be checked is written
  // as "error", whatever the expected entry says.
  expected = {ServiceInfo{.name = "ORV", .container_name = "orv", .status = ServiceStatus::Stopped},
              ServiceInfo{.name = "Jomble (Pathology)", .container_name = "pathology", .status = ServiceStatus::Stopped}};
  host = {database};
  for (const auto& k : known) {
    SCOPED_TRACE(k.what);
    // Each case puts its own starting document, so services written for the case before are not
    // taken for recorded ones.
    Json fields = j(R"({"zentrix":{"mapValue":{"fields":{}}}})");
    if (k.last) fields["services"] = Json({{"mapValue", {{"fields", *k.last}}}});
    cloud.put_document("hospital/H1", fields);
    report_status(sources(), 60, 9090);
    EXPECT_EQ(stored("services"), k.written);
    EXPECT_EQ(stored("zentrix")["online"], j(R"({"booleanValue":true})")) << "the daemon itself is up";
  }
  expected.clear();
  host.clear();

  // The record cannot be read: the report fails as a write that fails does, rather than
  // writing a map that says nothing of the services.
  cloud.inject(test::CloudFault::fail("GET", "/hospital/H1", 500));
  // Requests of the earlier reports are dropped, PATCHes among them, so the loop at the end judges
  // this report alone. The listing still fails from above, which is what makes the report read the
  // record.
  cloud.clear_requests();
  test::LogCapture log("daemon::scheduler");
  report_status(sources(), 60, 9090);
  const auto lines = log.lines();
  // A fatal check, since lines[1] is read next and would be out of range with fewer lines.
  ASSERT_EQ(lines.size(), 2u);  // the listing's warning, then the push's
  EXPECT_TRUE(lines[1].starts_with("Status reporter: push failed: ")) << lines[1];
  EXPECT_NE(lines[1].find("the services last reported could not be read"), std::string::npos) << lines[1];
  for (const auto& r : cloud.requests_to("/documents/hospital/H1?")) EXPECT_NE(r.method, "PATCH");
}

TEST_F(StatusReportTest, AnUnreadableHistoryKeepsTheRecordsLastSummary) {
  // The total of 7 can come only from this seeded document, so finding it after the report shows
  // that the summary was left alone.
  cloud.put_document("hospital/H1", j(R"({"backup_summary":{"mapValue":{"fields":{
      "last_backup_status":{"stringValue":"completed"},"total_backups":{"integerValue":"7"}}}}})"));
  ASSERT_TRUE(os::write_file_atomic(backup::backup_history_path(), "records = [[[ not toml"));
  test::LogCapture log("daemon::scheduler");
  // The real list_backups replaces the fixture's, so the failure comes from parsing the broken
  // history file and not from a prepared error.
  auto live = sources();
  live.list_backups = backup::list_backups;
  report_status(live, 60, 9090);

  // Leaving backup_summary out of the mask is what keeps the old summary: Firestore changes just
  // the fields that the mask names.
  EXPECT_EQ(last_mask(), (std::vector<std::string>{"telemetry", "zentrix", "services"}));
  EXPECT_EQ(stored("backup_summary")["total_backups"], j(R"({"integerValue":"7"})"));
  EXPECT_EQ(log.count_starting("Status reporter: failed to read backup history: "), 1u);
}

TEST_F(StatusReportTest, AFailedPushStillCopiesTheAuditAndAnUnreachableCloudDoesNot) {
  test::LogCapture log("daemon::scheduler");
  cloud.inject(test::CloudFault::fail("PATCH", "/hospital/H1", 500));
  report_status(sources(), 60, 9090);
  EXPECT_EQ(log.count_starting("Status reporter: push failed: "), 1u);
  // The audit copy does not depend on the push: the cloud was reached and merely refused the
  // write, so the count rises to 1.
  EXPECT_EQ(audit_copies, 1);

  // With no credentials file there is no cloud client to copy the audit with either, so the count
  // stays at 1 after this report.
  test::change_config([this](config::ZentrixConfig& c) { c.gcs_credentials_path = (base.path() / "missing.json").string(); });
  report_status(sources(), 60, 9090);
  EXPECT_EQ(log.count_starting("Status reporter: Firestore unavailable: "), 1u);
  EXPECT_EQ(audit_copies, 1);

  // The credentials path is still the missing one, yet the message is about the hospital code, so
  // an empty code ends the report before the cloud is tried.
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code.clear(); });
  report_status(sources(), 60, 9090);
  EXPECT_EQ(log.count_starting("Status reporter: hospital code not set, skipping"), 1u);
}

TEST_F(StatusReportTest, FirstReportOneIntervalAfterStartWithTheUptimeSinceThen) {
  test::ManualJobClock clock;
  std::stop_source stop;
  // The stop has to be arranged beforehand, because the loop runs on this thread and returns only
  // once stopped. With an interval of 15 minutes, reports fall at 15 and 30 minutes; the next, at
  // 45, lies beyond the stop at 31.
  clock.at(31min, [&] { stop.request_stop(); });
  status_reporter_loop(daemon::JobContext(stop.get_token(), clock), 15, 9090, sources());
  const auto patches = cloud.requests_to("/documents/hospital/H1?");
  ASSERT_EQ(patches.size(), 2u);
  // The second report's uptime is 30 minutes, 30 * 60 = 1800 seconds. A report made right at the
  // start would have given a third PATCH.
  EXPECT_EQ(stored("zentrix")["uptime_seconds"], j(R"({"integerValue":"1800"})"));
  EXPECT_EQ(audit_copies, 2);
}

}  // namespace
}  // namespace zentrix::status_report
