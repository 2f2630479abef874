#include "watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "services/listing.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::watchdog {
namespace {

using services::ServiceHealth;
using services::ServiceInfo;
using services::ServiceStatus;
using test::CloudFault;

constexpr std::uint64_t kGiB = 1ull << 30;

// What the machine looks like to the watchdog in one cycle, and what it did.
struct Machine {
  bool telemetry = true;
  config::DeploymentMode mode = config::DeploymentMode::Native;
  std::string hospital_code = "H1";
  bool boot_task = true;
  std::optional<std::string> boot_problem;  // a task recorded that starts another daemon
  Result<std::vector<ServiceInfo>> services = std::vector<ServiceInfo>{};
  std::vector<ServiceInfo> host_rows;  // what needs no container engine
  std::set<std::string> manually_stopped;
  std::map<std::string, std::string> revive_fails;  // identifier → error text
  std::map<std::string, std::string> stays_down;    // name → why it is not up after a start that went through
  std::vector<std::pair<std::string, Revive>> revived;
  std::vector<os::DiskInfo> disks;
  std::optional<os::MemoryInfo> memory = os::MemoryInfo{16 * kGiB, 8 * kGiB};
  int listings = 0;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::map<std::string, services::UpdateTrial> trials;  // open ones, by service
  std::vector<std::string> reverted, kept;              // services whose trial was ended so
  std::optional<services::TrialRevert> revert_outcome;  // none: rolled back and up
  std::map<std::string, services::UpdateTrial> last_trials;  // by service, ended or not
  std::vector<services::UpdateTrial> unannounced;
  std::filesystem::path state_file;

  WatchdogSources sources() {
    return {
        .load_config = [this]() -> Result<config::ZentrixConfig> {
          auto c = config::load_config();
          if (!c) return c;
          c->hospital_code = hospital_code;
          c->telemetry_enabled = telemetry;
          c->deployment_mode = mode;
          return c;
        },
        .boot_task_exists = [this] { return boot_task; },
        .check_quarantine = [] { return std::optional<std::string>(); },
        .boot_task_problem = [this] { return boot_problem; },
        .list_services = [this] {
          ++listings;
          return services;
        },
        .host_services = [this](const config::ZentrixConfig&) { return host_rows; },
        .is_manually_stopped = [this](std::string_view id) { return manually_stopped.contains(std::string(id)); },
        .revive = [this](const config::ZentrixConfig&, const ServiceInfo&, std::string_view id,
                         Revive how) -> std::expected<void, std::string> {
          revived.emplace_back(std::string(id), how);
          if (auto f = revive_fails.find(std::string(id)); f != revive_fails.end()) return std::unexpected(f->second);
          return {};
        },
        .confirm_up = [this](const config::ZentrixConfig&, const ServiceInfo& s,
                             const std::stop_token&) -> std::expected<void, std::string> {
          if (auto f = stays_down.find(s.name); f != stays_down.end()) return std::unexpected(f->second);
          return {};
        },
        .disks = [this] { return disks; },
        .memory = [this] { return memory; },
        .open_trial = [this](std::string_view name) -> std::optional<services::UpdateTrial> {
          if (auto t = trials.find(std::string(name)); t != trials.end()) return t->second;
          return std::nullopt;
        },
        .revert_trial = [this](const config::ZentrixConfig&, const services::UpdateTrial& t,
                               std::string_view why) -> services::TrialRevert {
          reverted.push_back(t.service);
          trials.erase(t.service);
          if (revert_outcome) return *revert_outcome;
          return {true, true, fmt::format("{} {}; rolled back to {}, which was started again", t.fresh, why, t.previous)};
        },
        .keep_trial = [this](const config::ZentrixConfig&, const services::UpdateTrial& t) {
          kept.push_back(t.service);
          trials.erase(t.service);
        },
        .last_trial = [this](std::string_view name) -> std::optional<services::UpdateTrial> {
          if (auto t = last_trials.find(std::string(name)); t != last_trials.end()) return t->second;
          return std::nullopt;
        },
        .unannounced_trials = [this] { return unannounced; },
        .announced = [this](const services::UpdateTrial& t) {
          std::erase_if(unannounced, [&](const services::UpdateTrial& u) { return u.service == t.service; });
        },
        .state_file = state_file,
        .now = [this] { return now; },
    };
  }
};

ServiceInfo service(std::string name, ServiceStatus status, std::optional<ServiceHealth> health = std::nullopt,
                    std::string container = "") {
  ServiceInfo s;
  s.name = std::move(name);
  s.container_name = std::move(container);
  s.status = status;
  s.health = health;
  return s;
}

os::DiskInfo disk_at(double used_percent) {
  const std::uint64_t total = 100 * kGiB;
  return {"/dev/sda1", "/", total, static_cast<std::uint64_t>(static_cast<double>(total) * (100.0 - used_percent) / 100.0)};
}

// zelv-pacs's build n3w on trial for five more minutes, replacing 0ld.
services::UpdateTrial pacs_on_trial(std::chrono::system_clock::time_point now) {
  services::UpdateTrial trial;
  trial.service = "zelv-pacs";
  trial.previous = "zelv-pacs_0ld.jar";
  trial.fresh = "zelv-pacs_n3w.jar";
  trial.state = services::TrialState::OnTrial;
  trial.until = std::chrono::time_point_cast<std::chrono::nanoseconds>(now + std::chrono::minutes(5));
  return trial;
}

struct Created {
  std::string severity, category, title, message;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud.install_key("H1")); }

  void cycle() { watchdog_cycle(state, machine.sources()); }

  // Alerts created so far, in order, read from the requests the fake saw.
  std::vector<Created> created() const {
    std::vector<Created> out;
    for (const auto& r : cloud.requests_to("/hospital/H1/alerts")) {
      if (r.method != "POST") continue;
      const auto f = nlohmann::json::parse(r.body)["fields"];
      out.push_back({f["severity"]["stringValue"], f["category"]["stringValue"], f["title"]["stringValue"],
                     f["message"]["stringValue"]});
    }
    return out;
  }
  // Ids of the alert documents marked resolved, in order.
  std::vector<std::string> resolved() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_to("/hospital/H1/alerts/")) {
      if (r.method == "PATCH") {
        const auto path = r.path();
        out.push_back(path.substr(path.rfind('/') + 1));
        EXPECT_EQ(cloud.document_fields("hospital/H1/alerts/" + out.back())->at("resolved"),
                  nlohmann::ordered_json::parse(R"({"booleanValue":true})"));
      }
    }
    return out;
  }
  std::size_t patches_with_mask(std::string_view mask) const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests_to("/documents/hospital/H1?")) {
      if (r.method == "PATCH" && r.query_all("updateMask.fieldPaths") == std::vector<std::string>{std::string(mask)}) ++n;
    }
    return n;
  }
  nlohmann::ordered_json summary() const {
    return cloud.document_fields("hospital/H1")->at("alert_summary")["mapValue"]["fields"];
  }

  test::TempBaseDir base;
  test::CloudFake cloud;
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
  Machine machine;
  WatchdogState state;
};

TEST(WatchdogRules, DiskThresholdsAndTheFullestDisk) {
  struct Case {
    double percent;
    std::optional<std::string> severity;
  };
  for (const auto& c : std::vector<Case>{{79.99, std::nullopt}, {80.0, "warning"}, {89.99, "warning"},
                                         {90.0, "critical"}, {100.0, "critical"}}) {
    EXPECT_EQ(disk_severity(c.percent), c.severity) << c.percent;
  }
  // A disk of size 0 never counts; on a tie the later disk is the one named.
  EXPECT_FALSE(fullest_disk({{"/dev/z", "/z", 0, 0}}));
  const auto fullest = fullest_disk({{"/dev/a", "/a", 4 * kGiB, kGiB}, {"/dev/z", "/z", 0, 0},
                                     {"/dev/b", "/data", 8 * kGiB, 2 * kGiB}, {"/dev/c", "/c", 4 * kGiB, 2 * kGiB}});
  ASSERT_TRUE(fullest);
  EXPECT_EQ(fullest->name, "/data");
  EXPECT_DOUBLE_EQ(fullest->used_percent, 75.0);
}

TEST_F(WatchdogTest, DiskAlertFollowsTheSeverityAndResolvesWithOneNotice) {
  for (double percent : {85.0, 92.0, 85.0, 70.0}) {
    machine.disks = {disk_at(percent)};
    cycle();
  }
  const auto alerts = created();
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].severity, "warning");
  EXPECT_EQ(alerts[0].title, "Warning: hard disk space getting low");
  EXPECT_EQ(alerts[0].message,
            "Hard disk / is 85.0% full — 15.0 GB free of 100.0 GB. Consider freeing up space or expanding storage.");
  EXPECT_EQ(alerts[1].severity, "critical");
  EXPECT_EQ(alerts[1].title, "Critical: hard disk almost full");
  EXPECT_EQ(alerts[2].severity, "warning");
  EXPECT_EQ(alerts[3].severity, "info");
  EXPECT_EQ(alerts[3].category, "disk_space");
  EXPECT_EQ(alerts[3].title, "Resolved: hard disk space recovered");
  EXPECT_EQ(alerts[3].message, "Hard disk / is back to 70.0% full — 30.0 GB free of 100.0 GB.");
  // Each of the three alerts marked resolved once: the severity changes with no notice.
  const auto closed = resolved();
  EXPECT_EQ(std::set(closed.begin(), closed.end()).size(), 3u);
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_FALSE(state.disk_alert);
  EXPECT_EQ(summary()["open"], nlohmann::ordered_json::parse(R"({"integerValue":"0"})"));
}

TEST_F(WatchdogTest, MemoryAlertOnlyUnderHalfAGigabyteOfAKnownTotal) {
  test::LogCapture log("daemon::scheduler");
  machine.memory = os::MemoryInfo{8 * kGiB, kGiB / 2};  // exactly 0.5 GB: not low
  cycle();
  machine.memory = os::MemoryInfo{0, 0};  // no total known
  cycle();
  EXPECT_TRUE(created().empty());
  machine.memory = os::MemoryInfo{8 * kGiB, kGiB / 4};
  cycle();
  cycle();
  machine.memory = os::MemoryInfo{8 * kGiB, 2 * kGiB};
  cycle();
  const auto alerts = created();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].category, "memory");
  EXPECT_EQ(alerts[0].message,
            "Only 0.25 GB of RAM is available out of 8.0 GB installed (97% in use). This is system memory, not hard "
            "disk space — services may slow down or be killed by the OS.");
  EXPECT_EQ(alerts[1].title, "Resolved: RAM is available again");
  EXPECT_EQ(alerts[1].message, "2.00 GB of RAM is available again out of 8.0 GB installed.");
  EXPECT_EQ(log.count_starting("Watchdog: RAM recovered (2.00 GB available)"), 1u);
}

TEST_F(WatchdogTest, ServicesAreRevivedOnceAlertedOnceAndResolvedOnRecovery) {
  test::LogCapture log("daemon::scheduler");
  machine.services = std::vector<ServiceInfo>{
      service("zelv-orv", ServiceStatus::Running, ServiceHealth::Unhealthy),
      service("zelv-pacs", ServiceStatus::Stopped),
      service("zelv-auth", ServiceStatus::Stopped),
      service("zelv-comm", ServiceStatus::NotInstalled),
      service("zelv-realtime", ServiceStatus::Starting),
  };
  machine.revive_fails["zelv-pacs"] = "Service 'zelv-pacs' failed to start";
  machine.manually_stopped = {"zelv-auth"};
  cycle();
  cycle();
  cycle();
  // The unhealthy one is restarted once, and is down once that did not help; the stopped
  // one whose start fails is started again after a cycle's pause; the one stopped by hand,
  // the one not installed and the one starting are left alone.
  const std::vector<std::pair<std::string, Revive>> expected_revives = {
      {"zelv-orv", Revive::Restart}, {"zelv-pacs", Revive::Start}, {"zelv-pacs", Revive::Start}};
  EXPECT_EQ(machine.revived, expected_revives);
  EXPECT_EQ(log.count_starting("Watchdog: failed to restart zelv-pacs: Service 'zelv-pacs' failed to start"), 2u);
  auto alerts = created();
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].title, "Auto-restarted: zelv-orv");
  EXPECT_EQ(alerts[0].message, "Service zelv-orv was unhealthy and was automatically restarted by the watchdog.");
  EXPECT_EQ(alerts[1].category, "service_down");
  EXPECT_EQ(alerts[1].severity, "critical");
  EXPECT_EQ(alerts[1].message, "Service zelv-pacs is stopped and auto-restart failed: Service 'zelv-pacs' failed to start");
  EXPECT_EQ(alerts[2].category, "service_not_installed");
  EXPECT_EQ(alerts[2].title, "Service enabled but not installed: zelv-comm");
  EXPECT_EQ(alerts[3].title, "Service down: zelv-orv");
  EXPECT_EQ(resolved().size(), 1u) << "the warning that it was restarted gave way";

  // Both come back; the one stopped by hand runs again too (started outside the program),
  // and keeps its mark: only an operator's start ends it.
  machine.services = std::vector<ServiceInfo>{
      service("zelv-orv", ServiceStatus::Running, ServiceHealth::Healthy),
      service("zelv-pacs", ServiceStatus::Running),
      service("zelv-auth", ServiceStatus::Running, ServiceHealth::Starting),
  };
  cycle();
  alerts = created();
  ASSERT_EQ(alerts.size(), 6u);
  EXPECT_EQ(alerts[4].category, "service_recovered");
  EXPECT_EQ(alerts[4].title, "Resolved: zelv-orv is running again");
  EXPECT_EQ(alerts[5].message, "Service zelv-pacs is back up and reporting healthy.");
  EXPECT_EQ(resolved().size(), 3u);
  EXPECT_EQ(machine.manually_stopped, std::set<std::string>{"zelv-auth"});
  EXPECT_EQ(state.service_alerts.size(), 1u);  // the one not installed stays open
}

// A service that is not well after the watchdog restarted it, in either mode: the warning
// that it was restarted is no down alert. The next look raises it down once (the warning
// gives way), restarts it no more, and its recovery resolves that once.
TEST_F(WatchdogTest, StillNotWellAfterItsRestartIsDownOnceAndResolvedOnce) {
  struct Case {
    const char* what;
    config::DeploymentMode mode;
    ServiceInfo bad;
    std::string said;  // in the down alert's message
  };
  ServiceInfo docker = service("ORV", ServiceStatus::Running, ServiceHealth::Unhealthy, "orv");
  docker.detail = "Actuator on :9082 reports DOWN. Check the service log.";
  ServiceInfo native = service("zelv-orv", ServiceStatus::Error, ServiceHealth::Unhealthy, "PID:4242");
  native.detail = "Not ready: its readiness answers DOWN.";
  const Case cases[] = {
      {"a container whose health answers DOWN", config::DeploymentMode::Docker, docker,
       "Service ORV is still unhealthy after the watchdog restarted it: Actuator on :9082 reports DOWN."},
      {"a native service whose health answers 503", config::DeploymentMode::Native, native,
       "Service zelv-orv is still in error after the watchdog restarted it: Not ready: its readiness answers DOWN."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.clear_requests();
    state = {};
    machine = {};
    machine.mode = c.mode;
    machine.services = std::vector<ServiceInfo>{c.bad};
    cycle();
    ASSERT_EQ(machine.revived.size(), 1u);
    EXPECT_EQ(machine.revived[0].second, Revive::Restart);
    ASSERT_EQ(created().size(), 1u);
    EXPECT_EQ(created()[0].category, "service_restart");

    cycle();
    cycle();
    EXPECT_EQ(machine.revived.size(), 1u) << "restarted once";
    auto alerts = created();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].severity, "critical");
    EXPECT_EQ(alerts[1].category, "service_down");
    EXPECT_EQ(alerts[1].title, "Service down: " + c.bad.name);
    EXPECT_TRUE(alerts[1].message.starts_with(c.said)) << alerts[1].message;
    EXPECT_EQ(resolved().size(), 1u) << "the warning gave way";

    ServiceInfo well = c.bad;
    well.status = ServiceStatus::Running;
    well.health = ServiceHealth::Healthy;
    well.detail.reset();
    machine.services = std::vector<ServiceInfo>{well};
    cycle();
    cycle();
    alerts = created();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[2].title, "Resolved: " + c.bad.name + " is running again");
    EXPECT_EQ(resolved().size(), 2u);
    EXPECT_TRUE(state.service_alerts.empty());
  }
}

// A database whose start the service manager takes but which never answers: no
// "restarted" claim, one critical alert, and attempts that thin out.
TEST_F(WatchdogTest, AStartThatDoesNotComeUpIsAFailureAndBacksOff) {
  test::LogCapture log("daemon::scheduler");
  auto database = service("Database", ServiceStatus::Stopped);
  database.infra = true;
  machine.services = std::vector<ServiceInfo>{database};
  // First it comes up once: the usual warning.
  cycle();
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(created()[0].category, "service_restart");

  machine.stays_down["Database"] = "it was started but is not up 30 s later: nothing answers";
  for (int i = 0; i < 15; ++i) cycle();
  // Attempts in cycles 2, 4, 8 and 16 (after 1, 3 and 7 cycles sat out).
  EXPECT_EQ(machine.revived.size(), 5u);
  EXPECT_EQ(log.count_starting("Watchdog: auto-restarted Database"), 1u);
  EXPECT_EQ(log.count_starting("Watchdog: failed to restart Database: it was started but is not up"), 4u);
  EXPECT_EQ(log.count_starting("Watchdog: Database did not come back after 3 attempt(s) in a row; next attempt in 8 min"),
            1u);
  const auto alerts = created();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].severity, "critical");
  EXPECT_EQ(alerts[1].title, "Service down: Database");
  EXPECT_EQ(alerts[1].message,
            "Service Database is stopped and auto-restart failed: it was started but is not up 30 s later: nothing "
            "answers");
  // The "restarted" warning no longer stands: it is closed without a notice.
  EXPECT_EQ(resolved().size(), 1u);
  EXPECT_EQ(summary()["critical"]["integerValue"], "1");
  EXPECT_EQ(summary()["warning"]["integerValue"], "0");

  // Back up: the alert closes, and a later fall is tried at once again.
  machine.stays_down.clear();
  database.status = ServiceStatus::Running;
  machine.services = std::vector<ServiceInfo>{database};
  cycle();
  EXPECT_EQ(created().back().title, "Resolved: Database is running again");
  database.status = ServiceStatus::Stopped;
  machine.services = std::vector<ServiceInfo>{database};
  machine.revived.clear();
  cycle();
  EXPECT_EQ(machine.revived.size(), 1u);
}

// A row that is not up is judged in the turn that operators' starts and stops take, on a
// look taken then: not at all while another holds the turn, and on what that look sees,
// never on the cycle's listing. A row that is up is judged on the listing.
TEST_F(WatchdogTest, ARowThatIsNotUpIsJudgedOnALookTakenInTheTurn) {
  struct Case {
    const char* what;
    ServiceStatus listed;
    std::optional<ServiceStatus> now;  // none: no longer listed
    bool turn_held;
    bool marked_since;
    bool revived;
    int looks;
  };
  const Case cases[] = {
      {"stopped then, started by an operator since", ServiceStatus::Stopped, ServiceStatus::Running, false, false, false, 1},
      {"stopped then, stopped by hand since", ServiceStatus::Stopped, ServiceStatus::Stopped, false, true, false, 1},
      {"stopped then and now", ServiceStatus::Stopped, ServiceStatus::Stopped, false, false, true, 1},
      {"another start or stop holds the turn", ServiceStatus::Stopped, ServiceStatus::Stopped, true, false, false, 0},
      {"gone from the listing since", ServiceStatus::Stopped, std::nullopt, false, false, false, 1},
      {"running then, stopped by hand since", ServiceStatus::Running, ServiceStatus::Stopped, false, true, false, 0},
  };
  const auto lock_file = config::base_dir() / "turn.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    machine.revived.clear();
    machine.manually_stopped.clear();
    if (c.marked_since) machine.manually_stopped = {"zelv-pacs"};
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", c.listed)};
    std::optional<os::InterProcessLock> other;
    if (c.turn_held) other = std::move(*os::InterProcessLock::try_acquire_path(lock_file).value());
    int looks = 0;
    WatchdogSources sources = machine.sources();
    sources.try_turn = [&] { return os::InterProcessLock::try_acquire_path(lock_file); };
    sources.look = [&](const config::ZentrixConfig&, const ServiceInfo& s) -> std::optional<ServiceInfo> {
      ++looks;
      if (!c.now) return std::nullopt;
      return service(s.name, *c.now);
    };
    watchdog_cycle(state, sources);
    EXPECT_EQ(!machine.revived.empty(), c.revived);
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(machine.manually_stopped.contains("zelv-pacs"), c.marked_since) << "a look never clears the mark";
  }
}

// Stopped by hand, the database stays stopped; once the daemon stops, nothing is started.
TEST_F(WatchdogTest, AHandStopAndTheDaemonsStopStartNothing) {
  auto database = service("Database", ServiceStatus::Stopped);
  database.infra = true;
  machine.services = std::vector<ServiceInfo>{database, service("zelv-orv", ServiceStatus::Stopped)};
  machine.manually_stopped = {"Database"};
  cycle();
  EXPECT_EQ(machine.revived, (std::vector<std::pair<std::string, Revive>>{{"zelv-orv", Revive::Start}}));

  machine.revived.clear();
  machine.manually_stopped.clear();
  machine.services = std::vector<ServiceInfo>{database, service("zelv-orv", ServiceStatus::Running, ServiceHealth::Unhealthy),
                                              service("zelv-pacs", ServiceStatus::Stopped)};
  std::stop_source stopping;
  stopping.request_stop();
  watchdog_cycle(state, machine.sources(), stopping.get_token());
  EXPECT_TRUE(machine.revived.empty());

  // A stop that comes while a started service is awaited gives no verdict either.
  std::stop_source later;
  auto sources = machine.sources();
  sources.confirm_up = [&](const config::ZentrixConfig&, const ServiceInfo&,
                           const std::stop_token&) -> std::expected<void, std::string> {
    later.request_stop();
    return std::unexpected("the wait was cut short");
  };
  const auto before = created().size();
  watchdog_cycle(state, sources, later.get_token());
  EXPECT_EQ(machine.revived.size(), 1u);
  EXPECT_EQ(created().size(), before);
}

TEST_F(WatchdogTest, DockerModeRevivesByContainerAndSkipsRowsWithoutOne) {
  test::LogCapture log("daemon::scheduler");
  machine.mode = config::DeploymentMode::Docker;
  auto database = service("Database", ServiceStatus::Stopped);
  database.infra = true;
  machine.services = std::vector<ServiceInfo>{service("zelv-orv", ServiceStatus::Stopped, std::nullopt, "zelv_orv"),
                                              service("zelv-pacs", ServiceStatus::Error), database};
  cycle();
  cycle();
  const std::vector<std::pair<std::string, Revive>> expected = {
      {"zelv_orv", Revive::Start}, {"Database", Revive::Start}, {"zelv_orv", Revive::Start}, {"Database", Revive::Start}};
  EXPECT_EQ(machine.revived, expected);
  EXPECT_EQ(log.count_starting("Watchdog: no restart identifier for zelv-pacs — skipping"), 2u);
  EXPECT_FALSE(state.service_alerts.contains("zelv-pacs"));
}

TEST_F(WatchdogTest, CloudDownRecordsTheAlertWithoutIdAndLaterSendsOnlyTheNotice) {
  cloud.inject(CloudFault{"", "", 503, {}, {}, -1});
  machine.boot_task = false;
  cycle();
  ASSERT_TRUE(state.boot_alert);
  EXPECT_FALSE(state.boot_alert->alert_id);
  EXPECT_FALSE(state.last_summary);  // not written: tried again next cycle
  cycle();                           // not pushed again
  cloud.clear_faults();
  cloud.clear_requests();
  machine.boot_task = true;
  cycle();
  EXPECT_TRUE(resolved().empty());
  const auto alerts = created();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Resolved: daemon boot task is back");
  EXPECT_EQ(alerts[0].category, "boot_task_missing");
  EXPECT_EQ(state.last_summary, AlertSummary{});
}

TEST_F(WatchdogTest, BootTaskAlertSummaryAndHeartbeat) {
  machine.boot_task = false;
  machine.telemetry = false;
  cycle();
  auto alerts = created();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].severity, "critical");
  EXPECT_EQ(alerts[0].title, "Daemon boot task disappeared");
  EXPECT_EQ(alerts[0].message,
            "The ZelvZentrix boot task is no longer registered. The daemon will not start after the next reboot. "
            "Re-run `zelv-zentrix service install` as root.");
  EXPECT_EQ(summary()["critical"], nlohmann::ordered_json::parse(R"({"integerValue":"1"})"));
  EXPECT_EQ(summary()["categories"],
            nlohmann::ordered_json::parse(R"({"arrayValue":{"values":[{"stringValue":"boot_task_missing"}]}})"));
  EXPECT_EQ(patches_with_mask("zentrix.last_seen"), 0u);  // telemetry off: no heartbeat

  machine.telemetry = true;
  cycle();
  cycle();
  EXPECT_EQ(patches_with_mask("alert_summary"), 1u);  // unchanged: not written again
  EXPECT_EQ(cloud.requests_to("zentrix.online").size(), 2u);
  const auto zentrix = cloud.document_fields("hospital/H1")->at("zentrix")["mapValue"]["fields"];
  EXPECT_EQ(zentrix["online"], nlohmann::ordered_json::parse(R"({"booleanValue":true})"));

  machine.boot_task = true;
  cycle();
  EXPECT_EQ(patches_with_mask("alert_summary"), 2u);
  EXPECT_EQ(summary()["open"], nlohmann::ordered_json::parse(R"({"integerValue":"0"})"));
  EXPECT_EQ(created().back().title, "Resolved: daemon boot task is back");
}

// The boot task's alert says what is so: a task that is gone, or one that is there but
// starts the daemon of another base folder, with why.
TEST_F(WatchdogTest, TheBootTaskAlertSaysWhetherTheTaskIsGoneOrStartsAnotherDaemon) {
  const struct {
    std::optional<std::string> problem;
    std::string title;
  } cases[] = {
      {std::nullopt, "Daemon boot task disappeared"},
      {"The boot task runs the daemon with the base folder /srv/a, not /srv/b.",
       "Daemon boot task does not start this daemon"},
  };
  for (const auto& c : cases) {
    state = {};
    cloud.clear_requests();
    machine.boot_task = false;
    machine.boot_problem = c.problem;
    cycle();
    const auto alerts = created();
    ASSERT_EQ(alerts.size(), 1u) << c.title;
    EXPECT_EQ(alerts[0].title, c.title);
    EXPECT_EQ(alerts[0].category, "boot_task_missing");
    if (c.problem) EXPECT_EQ(alerts[0].message, *c.problem);
  }
}

TEST_F(WatchdogTest, FirstCycleWritesAnEmptySummaryAndNoHospitalCodeDoesNothing) {
  cycle();
  EXPECT_EQ(patches_with_mask("alert_summary"), 1u);
  const auto s = summary();
  EXPECT_EQ(s["critical"], nlohmann::ordered_json::parse(R"({"integerValue":"0"})"));
  EXPECT_EQ(s["warning"], nlohmann::ordered_json::parse(R"({"integerValue":"0"})"));
  EXPECT_TRUE(s.contains("updated_at"));

  cloud.clear_requests();
  machine.hospital_code = "";
  machine.boot_task = false;
  machine.services = std::vector<ServiceInfo>{service("zelv-orv", ServiceStatus::Stopped)};
  machine.disks = {disk_at(95)};
  cycle();
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(machine.listings, 1);
  EXPECT_TRUE(machine.revived.empty());
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// A service that comes up after each start and is down again at the next cycle: a few
// restarts close together are a crash loop (critical, backed off, resolved only once it
// stays up); the same restarts spread wider are each just a restart.
TEST_F(WatchdogTest, RestartsCloseTogetherAreACrashLoop) {
  struct Case {
    std::chrono::minutes between;
    bool loop;
  };
  for (const auto& c : {Case{std::chrono::minutes(1), true}, Case{std::chrono::minutes(8), false}}) {
    SCOPED_TRACE(c.between.count());
    state = {};
    cloud.clear_requests();
    machine.revived.clear();
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
    for (int i = 0; i < 3; ++i) {
      cycle();
      machine.now += c.between;
    }
    EXPECT_EQ(machine.revived.size(), 3u) << "each death is met with a restart until the loop is seen";
    const auto alerts = created();
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts[0].title, "Auto-restarted: zelv-pacs");
    if (!c.loop) {
      EXPECT_EQ(alerts.size(), 1u);
      EXPECT_EQ(state.service_alerts.at("zelv-pacs").category, "service_restart");
      continue;
    }
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].severity, "critical");
    EXPECT_EQ(alerts[1].title, "Service down: zelv-pacs");
    EXPECT_EQ(alerts[1].message,
              "Service zelv-pacs is in a crash loop: it went down 3 times within 15 min, each time after the watchdog "
              "had restarted it. It is now restarted with growing pauses; this alert is resolved once it stays up.");
    EXPECT_EQ(resolved().size(), 1u) << "the restart warning gives way";

    // Backed off as a start that fails: the next cycle is sat out.
    cycle();
    machine.now += c.between;
    EXPECT_EQ(machine.revived.size(), 3u);
    cycle();
    machine.now += c.between;
    EXPECT_EQ(machine.revived.size(), 4u);

    // Up for a few minutes after its last restart is not yet "stays up".
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Running, ServiceHealth::Healthy)};
    for (int i = 0; i < 5; ++i) {
      cycle();
      machine.now += std::chrono::minutes(2);
    }
    EXPECT_EQ(created().size(), 2u);
    EXPECT_TRUE(state.revive_backoff.contains("zelv-pacs"));
    machine.now += kCrashLoopWindow;
    cycle();
    EXPECT_EQ(created().back().title, "Resolved: zelv-pacs is running again");
    EXPECT_FALSE(state.revive_backoff.contains("zelv-pacs"));
    EXPECT_TRUE(state.service_alerts.empty());
  }
}

// A new build on trial that dies goes back to the previous build instead of being
// restarted; one that lasts its trial is kept; one whose update still checks it, or that
// was stopped by hand, is left alone.
TEST_F(WatchdogTest, ADeathOnTrialGoesBackToThePreviousBuild) {
  const auto trial = [&](services::TrialState st, std::chrono::minutes left) {
    services::UpdateTrial t;
    t.service = "zelv-pacs";
    t.previous = "zelv-pacs_0ld.jar";
    t.fresh = "zelv-pacs_n3w.jar";
    t.state = st;
    t.until = std::chrono::time_point_cast<std::chrono::nanoseconds>(machine.now + left);
    if (st == services::TrialState::Checking) t.started = t.until;
    return t;
  };
  struct Case {
    const char* what;
    services::TrialState state;
    std::chrono::minutes left;
    ServiceStatus status;
    bool by_hand;
    bool reverted, kept, revived;
  };
  const Case cases[] = {
      {"dies on trial", services::TrialState::OnTrial, std::chrono::minutes(5), ServiceStatus::Stopped, false, true,
       false, false},
      {"unhealthy on trial", services::TrialState::OnTrial, std::chrono::minutes(5), ServiceStatus::Error, false, true,
       false, false},
      {"up through its trial", services::TrialState::OnTrial, std::chrono::minutes(-1), ServiceStatus::Running, false,
       false, true, false},
      {"up during its trial", services::TrialState::OnTrial, std::chrono::minutes(5), ServiceStatus::Running, false,
       false, false, false},
      {"dies after its trial", services::TrialState::OnTrial, std::chrono::minutes(-1), ServiceStatus::Stopped, false,
       false, false, true},
      {"stopped by hand on trial", services::TrialState::OnTrial, std::chrono::minutes(5), ServiceStatus::Stopped,
       true, false, false, false},
      {"still being checked", services::TrialState::Checking, std::chrono::minutes(0), ServiceStatus::Stopped, false,
       false, false, false},
      {"a check cut off long ago", services::TrialState::Checking, -kLongestTrialCheck, ServiceStatus::Stopped, false,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    cloud.clear_requests();
    machine.revived.clear();
    machine.reverted.clear();
    machine.kept.clear();
    machine.trials = {{"zelv-pacs", trial(c.state, c.left)}};
    machine.manually_stopped.clear();
    if (c.by_hand) machine.manually_stopped = {"zelv-pacs"};
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", c.status, ServiceHealth::Healthy)};
    cycle();
    EXPECT_EQ(!machine.reverted.empty(), c.reverted);
    EXPECT_EQ(!machine.kept.empty(), c.kept);
    EXPECT_EQ(!machine.revived.empty(), c.revived);
    if (c.reverted) {
      const auto alerts = created();
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].severity, "critical");
      EXPECT_EQ(alerts[0].category, "update_rolled_back");
      EXPECT_EQ(alerts[0].title, "Update rolled back: zelv-pacs");
      EXPECT_NE(alerts[0].message.find("The new build zelv-pacs_n3w.jar of zelv-pacs was found "), std::string::npos)
          << alerts[0].message;
      EXPECT_NE(alerts[0].message.find("the watchdog went back to the previous build zelv-pacs_0ld.jar"),
                std::string::npos)
          << alerts[0].message;
    }
  }
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

services::EngineRestarts engine(std::string id, std::uint32_t count, bool restarting = false,
                                std::optional<std::chrono::system_clock::time_point> started = std::nullopt) {
  return {std::move(id), count, started, restarting ? 3 : 0, restarting};
}

ServiceInfo container(std::string name, ServiceStatus status, services::EngineRestarts e) {
  auto s = service(std::move(name), status, status == ServiceStatus::Running ? std::optional(ServiceHealth::Healthy)
                                                                            : std::optional(ServiceHealth::Unhealthy),
                   "zelv_pacs");
  s.engine = std::move(e);
  return s;
}

// A container the engine restarts by its restart policy: its restarts count as the
// watchdog's own, a few close together are a crash loop raised once and resolved once it
// stays up, and the watchdog never restarts it in the engine's place.
TEST_F(WatchdogTest, RestartsByTheContainerEngineAreACrashLoopToo) {
  machine.mode = config::DeploymentMode::Docker;
  struct Case {
    const char* what;
    std::chrono::minutes between;
    std::uint32_t first_count;  // what the engine counted before the watchdog first looked
    bool loop;
  };
  const Case cases[] = {
      {"a restart a minute", std::chrono::minutes(1), 0, true},
      {"restarts 8 minutes apart", std::chrono::minutes(8), 0, false},
      {"many restarts long before, then a restart a minute", std::chrono::minutes(1), 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    cloud.clear_requests();
    machine.revived.clear();
    std::uint32_t count = c.first_count;
    // First look: what the engine did long ago is no restart within the window.
    machine.services = std::vector<ServiceInfo>{
        container("zelv-pacs", ServiceStatus::Running, engine("c1", count, false, machine.now - std::chrono::hours(5)))};
    cycle();
    for (int i = 0; i < 3; ++i) {
      machine.now += c.between;
      ++count;
      // Between two looks the engine restarted it; it is seen restarting or up again.
      machine.services = std::vector<ServiceInfo>{
          i == 1 ? container("zelv-pacs", ServiceStatus::Error, engine("c1", count, true))
                 : container("zelv-pacs", ServiceStatus::Running, engine("c1", count, false, machine.now))};
      cycle();
    }
    EXPECT_TRUE(machine.revived.empty()) << "the engine restarts it, not the watchdog";
    const auto alerts = created();
    if (!c.loop) {
      EXPECT_TRUE(alerts.empty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].severity, "critical");
    EXPECT_EQ(alerts[0].category, "service_down");
    EXPECT_EQ(alerts[0].title, "Service down: zelv-pacs");
    EXPECT_EQ(alerts[0].message,
              "Service zelv-pacs is in a crash loop: it went down 3 times within 15 min, each time restarted by the "
              "container engine (its restart policy). This alert is resolved once it stays up.");
    // It keeps going: still one alert, and no restart of the watchdog's own.
    for (int i = 0; i < 3; ++i) {
      machine.now += c.between;
      machine.services = std::vector<ServiceInfo>{container("zelv-pacs", ServiceStatus::Error, engine("c1", ++count, true))};
      cycle();
    }
    EXPECT_EQ(created().size(), 1u);
    EXPECT_TRUE(machine.revived.empty());
    EXPECT_EQ(summary()["critical"]["integerValue"], "1");
    // Up and not restarted for a window since its last restart: resolved.
    machine.services = std::vector<ServiceInfo>{
        container("zelv-pacs", ServiceStatus::Running, engine("c1", count, false, machine.now))};
    cycle();
    EXPECT_EQ(created().size(), 1u);
    machine.now += kCrashLoopWindow + std::chrono::minutes(1);
    cycle();
    EXPECT_EQ(created().back().title, "Resolved: zelv-pacs is running again");
    EXPECT_TRUE(state.service_alerts.empty());
    EXPECT_TRUE(state.crash_loops.empty());
    // A container made anew starts its count again: no restart is read into that.
    machine.services = std::vector<ServiceInfo>{
        container("zelv-pacs", ServiceStatus::Running, engine("c2", 0, false, machine.now))};
    cycle();
    EXPECT_TRUE(state.restarts["zelv-pacs"].empty());
  }
}

// The daemon killed during a crash loop and started again: the open alert stays the one,
// none is raised again, and the back-off goes on where it was.
TEST_F(WatchdogTest, ADaemonRestartKeepsItsAlertsRestartsAndBackOff) {
  machine.state_file = config::base_dir() / kWatchdogStateFile;
  machine.now = std::chrono::floor<std::chrono::seconds>(machine.now);  // the record keeps milliseconds
  machine.boot_task = false;
  machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
  for (int i = 0; i < 3; ++i) {
    cycle();
    machine.now += std::chrono::minutes(1);
  }
  ASSERT_EQ(created().size(), 3u);  // the boot task, the restart warning, the crash loop
  ASSERT_EQ(machine.revived.size(), 3u);
  ASSERT_EQ(state.revive_backoff.at("zelv-pacs").wait_cycles, 1u);

  // What a new daemon's watchdog starts from.
  WatchdogState restarted = load_watchdog_state(machine.state_file);
  EXPECT_EQ(restarted.service_alerts, state.service_alerts);
  EXPECT_EQ(restarted.boot_alert, state.boot_alert);
  EXPECT_EQ(restarted.restarts, state.restarts);
  EXPECT_EQ(restarted.crash_loops, state.crash_loops);
  EXPECT_EQ(restarted.revive_backoff.at("zelv-pacs").failures, 1u);
  state = std::move(restarted);
  cycle();  // sat out
  machine.now += std::chrono::minutes(1);
  EXPECT_EQ(machine.revived.size(), 3u) << "the back-off goes on";
  cycle();
  EXPECT_EQ(machine.revived.size(), 4u);
  EXPECT_EQ(created().size(), 3u) << "no alert is raised twice";
  EXPECT_EQ(summary()["critical"]["integerValue"], "2");

  // Resolved after the restart: the alert raised before it is the one closed.
  const auto open_id = state.service_alerts.at("zelv-pacs").alert_id;
  machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Running, ServiceHealth::Healthy)};
  machine.now += kCrashLoopWindow + std::chrono::minutes(1);
  machine.boot_task = true;
  cycle();
  const auto closed = resolved();
  EXPECT_NE(std::find(closed.begin(), closed.end(), *open_id), closed.end());
  EXPECT_EQ(summary()["open"]["integerValue"], "0");
  EXPECT_TRUE(load_watchdog_state(machine.state_file).service_alerts.empty());

  // A record that does not read is an empty start, not a failed one.
  test::write_text(machine.state_file, "{not json");
  EXPECT_TRUE(load_watchdog_state(machine.state_file).service_alerts.empty());
}

// What the watchdog says when a rollback is not what it expected: no earlier build to go
// back to (the new build stays and is started again), a rollback the daemon's start
// finished, and a start of its own that brought in a staged build that was rolled back.
TEST_F(WatchdogTest, RollbacksItDidNotMakeOrCouldNotMake) {
  const services::UpdateTrial trial = pacs_on_trial(machine.now);
  machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};

  // Nothing to go back to.
  machine.trials = {{"zelv-pacs", trial}};
  services::TrialRevert refused{false, false, "The JAR zelv-pacs_0ld.jar to roll zelv-pacs back to is missing."};
  refused.no_target = true;
  machine.revert_outcome = refused;
  cycle();
  auto alerts = created();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].severity, "critical");
  EXPECT_EQ(alerts[0].title, "Update could not be rolled back: zelv-pacs");
  EXPECT_NE(alerts[0].message.find("is missing. The new build is restarted as any service that goes down."),
            std::string::npos)
      << alerts[0].message;
  EXPECT_EQ(machine.revived.size(), 1u) << "the new build is started again";

  // A rollback finished by the daemon's start is announced once.
  state = {};
  cloud.clear_requests();
  machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Running, ServiceHealth::Healthy)};
  auto ended = trial;
  ended.state = services::TrialState::RolledBack;
  ended.announce = true;
  ended.message = "rolled back to build 0ld";
  machine.unannounced = {ended};
  cycle();
  cycle();
  alerts = created();
  ASSERT_GE(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Update rolled back: zelv-pacs");
  EXPECT_EQ(alerts[0].severity, "critical");
  EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                          [](const Created& a) { return a.title == "Update rolled back: zelv-pacs"; }),
            1);
  EXPECT_TRUE(machine.unannounced.empty());

  // The watchdog's own start brought in the staged build, which did not come up and was
  // rolled back: said as that, not as a service down, and not backed off.
  state = {};
  cloud.clear_requests();
  machine.revived.clear();
  machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
  machine.revive_fails["zelv-pacs"] = "build n3w of zelv-pacs did not come up; rolled back to build 0ld";
  ended.announce = false;
  ended.started = std::chrono::time_point_cast<std::chrono::nanoseconds>(machine.now);
  machine.last_trials = {{"zelv-pacs", ended}};
  cycle();
  alerts = created();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Update rolled back: zelv-pacs");
  EXPECT_FALSE(state.revive_backoff.contains("zelv-pacs"));
  // A start that failed without bringing anything in is the service down it always was.
  machine.last_trials["zelv-pacs"].started -= std::chrono::hours(1);
  state = {};
  cloud.clear_requests();
  cycle();
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(created()[0].title, "Service down: zelv-pacs");
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// A rollback's alert and the note in its trial that it was raised are two writes: a daemon
// killed between them (or before the first) raises it at its next start, once.
TEST_F(WatchdogTest, ARollbackIsAnnouncedOnceWhereverTheDaemonWasCutOff) {
  machine.state_file = config::base_dir() / kWatchdogStateFile;
  const services::UpdateTrial trial = pacs_on_trial(machine.now);
  struct Case {
    const char* what;
    bool no_target;
    bool killed_after_alert;  // the alert was raised and kept, not yet noted in the trial
    const char* title;
  };
  const Case cases[] = {
      {"rolled back, cut off before its alert", false, false, "Update rolled back: zelv-pacs"},
      {"rolled back, cut off after its alert", false, true, "Update rolled back: zelv-pacs"},
      {"nothing to go back to, cut off before its alert", true, false, "Update could not be rolled back: zelv-pacs"},
      {"nothing to go back to, cut off after its alert", true, true, "Update could not be rolled back: zelv-pacs"},
  };
  // Looks minutes apart: the new build started again at each is no crash loop here.
  const auto start = machine.now;
  const auto look = [&] {
    cycle();
    machine.now += std::chrono::minutes(8);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    machine.now = start;
    std::filesystem::remove(machine.state_file);
    cloud.clear_requests();
    machine.unannounced.clear();
    auto ended = trial;
    ended.state = c.no_target ? services::TrialState::Abandoned : services::TrialState::RolledBack;
    ended.announce = true;
    ended.message = c.no_target ? "The JAR zelv-pacs_0ld.jar to roll zelv-pacs back to is missing." : "rolled back";
    // The watchdog's own rollback, as the trial's record has it: ended, its alert to raise.
    machine.trials = {{"zelv-pacs", trial}};
    services::TrialRevert outcome{!c.no_target, !c.no_target, ended.message};
    outcome.no_target = c.no_target;
    machine.revert_outcome = outcome;
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
    // The whole cycle ran, but the note that its alert went out did not reach the trial;
    // or the daemon was killed before the alert.
    if (c.killed_after_alert) look();
    machine.trials.clear();
    machine.unannounced = {ended};
    // The next daemon's watchdog, from what was kept.
    state = load_watchdog_state(machine.state_file);
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
    look();
    look();
    const auto alerts = created();
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(), [&](const Created& a) { return a.title == c.title; }), 1);
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                            [&](const Created& a) { return a.title.starts_with("Update "); }),
              1);
    EXPECT_TRUE(resolved().empty()) << "the alert raised is the one left open";
    EXPECT_TRUE(machine.unannounced.empty());
    EXPECT_EQ(summary()["critical"]["integerValue"], "1");
  }
}

// The watchdog's own rollback notes in the trial that its alert went out, so that the
// next look does not raise it again.
TEST_F(WatchdogTest, TheWatchdogsOwnRollbackIsNotedAsAnnounced) {
  const services::UpdateTrial trial = pacs_on_trial(machine.now);
  for (const bool no_target : {false, true}) {
    SCOPED_TRACE(no_target ? "nothing to go back to" : "rolled back");
    state = {};
    cloud.clear_requests();
    machine.trials = {{"zelv-pacs", trial}};
    machine.unannounced.clear();
    auto ended = trial;
    ended.state = no_target ? services::TrialState::Abandoned : services::TrialState::RolledBack;
    ended.announce = true;
    services::TrialRevert outcome{!no_target, !no_target, "why"};
    outcome.no_target = no_target;
    machine.revert_outcome = outcome;
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
    // As the live revert ends the trial: its alert still to be raised.
    auto sources = machine.sources();
    const auto revert = sources.revert_trial;
    sources.revert_trial = [&, revert](const config::ZentrixConfig& cfg, const services::UpdateTrial& t,
                                       std::string_view why) {
      machine.unannounced = {ended};
      return revert(cfg, t, why);
    };
    watchdog_cycle(state, sources);
    watchdog_cycle(state, sources);
    EXPECT_TRUE(machine.unannounced.empty());
    EXPECT_EQ(created().size(), 1u);
    EXPECT_TRUE(resolved().empty());
  }
}

// What is kept in the record is read with care: a record that is a link, a pipe, huge, or
// holds values of the wrong type or times the clock cannot hold is no reason for the
// watchdog not to run, and a restart time after now never keeps a crash loop open.
TEST_F(WatchdogTest, AHostileRecordNeverStopsTheWatchdog) {
  machine.state_file = config::base_dir() / kWatchdogStateFile;
  const auto elsewhere = config::base_dir() / "elsewhere.json";
  const std::string loop_record =
      R"({"service_alerts":{"zelv-pacs":{"alert_id":"a1","severity":"critical","category":"service_down"}},)"
      R"("crash_loops":["zelv-pacs"],"restarts":{"zelv-pacs":[)";
  const auto ms = [](std::chrono::system_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    bool resolves;  // the open alert from the record is resolved once the service runs
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(machine.state_file.c_str(), 0600), 0); }, false},
      {"a link to a record elsewhere",
       [&] {
         test::write_text(elsewhere, loop_record + "]}}");
         std::filesystem::create_symlink(elsewhere, machine.state_file);
       },
       false},
      {"huge", [&] { test::write_text(machine.state_file, loop_record + std::string(2 << 20, ' ') + "]}}"); }, false},
      {"wrong types",
       [&] {
         test::write_text(machine.state_file,
                          R"({"service_alerts":[1],"restarts":{"zelv-pacs":"x","other":[true,"1",1.5]},)"
                          R"("revive_backoff":{"zelv-pacs":{"failures":-1,"wait_cycles":"9"}},"crash_loops":{"a":1},)"
                          R"("engine_restarts":{"zelv-pacs":{"container_id":7,"count":-3}},"alerts":[]})");
       },
       false},
      {"times the clock cannot hold",
       [&] { test::write_text(machine.state_file, loop_record + "9223372036854775807,-5,18446744073709551615]}}"); },
       true},
      {"restart times after now",
       [&] {
         test::write_text(machine.state_file, loop_record + ms(machine.now + std::chrono::hours(24 * 365)) + "]}}");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine.state_file);
    std::filesystem::remove(elsewhere);
    cloud.clear_requests();
    machine.revived.clear();
    c.make();
    state = load_watchdog_state(machine.state_file);
    if (!c.resolves) {
      machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
      cycle();
      EXPECT_EQ(machine.revived.size(), 1u) << "a service down is revived";
    }
    machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Running, ServiceHealth::Healthy)};
    cycle();
    EXPECT_TRUE(state.service_alerts.empty()) << "a service that runs leaves no alert open";
    EXPECT_TRUE(state.crash_loops.empty());
    if (c.resolves) {
      const auto closed = resolved();
      EXPECT_NE(std::find(closed.begin(), closed.end(), "a1"), closed.end());
    }
    if (c.what == std::string_view("a link to a record elsewhere")) {
      EXPECT_FALSE(std::filesystem::is_symlink(machine.state_file)) << "the link is replaced, never written through";
      EXPECT_NE(test::read_text(elsewhere).find("a1"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// The trials' record is read at every look of the watchdog and at the daemon's start: a
// link, a pipe, a huge file or fields of other types there are a record that does not
// read (set aside by the next change), never a read that waits for ever, throws, or goes
// through a link.
TEST(UpdateTrialRecord, AHostileRecordIsSetAsideNotWaitedOn) {
  test::TempBaseDir base;
  const auto record = config::base_dir() / "update_trials.json";
  const auto elsewhere = config::base_dir() / "elsewhere.json";
  const std::string open_trial_text =
      R"([{"service":"zelv-pacs","mode":"native","previous":"a.jar","fresh":"b.jar","state":"on_trial",)"
      R"("started":"2026-01-01T00:00:00Z","until":"2026-01-01T00:10:00Z"}])";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"a link",
       [&] {
         test::write_text(elsewhere, open_trial_text);
         std::filesystem::create_symlink(elsewhere, record);
       }},
      {"huge", [&] { test::write_text(record, open_trial_text + std::string(5 << 20, ' ')); }},
      {"fields of other types",
       [&] {
         test::write_text(record, R"([{"service":5,"mode":"native","previous":[],"fresh":{},"state":"on_trial",)"
                                  R"("started":1,"until":null,"message":false}])");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(config::base_dir())) {
      if (e.path().filename().string().starts_with("update_trials.json")) std::filesystem::remove(e.path());
    }
    std::filesystem::remove(elsewhere);
    c.make();
    EXPECT_FALSE(services::open_trial("zelv-pacs"));
    ASSERT_TRUE(services::begin_trial("zelv-orv", services::TrialMode::Native, "o.jar", "n.jar"));
    const auto trials = services::load_update_trials();
    ASSERT_EQ(trials.size(), 1u);
    EXPECT_EQ(trials[0].service, "zelv-orv");
    if (std::filesystem::exists(elsewhere)) EXPECT_EQ(test::read_text(elsewhere), open_trial_text);
  }
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// The services cannot be listed (the container engine stopped, its container list fails,
// the native listing fails): from the second cycle in a row that is one critical alert
// naming the cause, kept across a restart of the daemon, resolved once the listing works;
// the host's database is still looked at, unless the database is a container.
TEST_F(WatchdogTest, AListingThatFailsIsRaisedOnceWithItsCauseAndResolvedOnce) {
  machine.state_file = config::base_dir() / kWatchdogStateFile;
  struct Case {
    const char* what;
    config::DeploymentMode mode;
    AppError error;
    const char* title;
    const char* cause;
    bool likely_all_down;  // said only of an engine that is not running
  };
  const Case cases[] = {
      {"the engine is not running", config::DeploymentMode::Docker,
       AppError::docker_not_running("no engine socket at /run/docker.sock"),
       "Services unknown: the Docker Engine cannot be asked", "Docker not running: no engine socket at /run/docker.sock",
       true},
      {"the engine does not answer in time", config::DeploymentMode::Docker,
       AppError::docker("the Docker Engine at /run/docker.sock did not answer within 120 s"),
       "Services unknown: the Docker Engine cannot be asked", "did not answer within 120 s", false},
      {"the engine's container list fails", config::DeploymentMode::Docker,
       AppError::docker("GET /containers/json answered 500"), "Services unknown: the Docker Engine cannot be asked",
       "GET /containers/json answered 500", false},
      {"the native listing fails", config::DeploymentMode::Native, AppError::io("the PID folder cannot be read"),
       "Services unknown: the service list failed", "the PID folder cannot be read", false},
  };
  auto database = service("Database", ServiceStatus::Stopped);
  database.infra = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    std::filesystem::remove(machine.state_file);
    cloud.clear_requests();
    machine.revived.clear();
    machine.mode = c.mode;
    machine.services = fail(c.error);
    machine.host_rows = {database};

    const auto listing_alerts = [&] {
      std::vector<Created> out;
      for (const auto& a : created()) {
        if (a.title.starts_with("Services unknown") || a.title.starts_with("Resolved: the services")) out.push_back(a);
      }
      return out;
    };
    cycle();
    EXPECT_TRUE(listing_alerts().empty()) << "one failed look may be the engine restarting";
    cycle();
    auto alerts = listing_alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].severity, "critical");
    EXPECT_EQ(alerts[0].category, "service_down");
    EXPECT_EQ(alerts[0].title, c.title);
    EXPECT_NE(alerts[0].message.find(c.cause), std::string::npos) << alerts[0].message;
    EXPECT_EQ(alerts[0].message.find("likely all down") != std::string::npos, c.likely_all_down) << alerts[0].message;
    EXPECT_NE(alerts[0].message.find("cannot tell whether the hospital services run"), std::string::npos)
        << alerts[0].message;
    EXPECT_EQ(summary()["critical"]["integerValue"], "1");
    // The host's database needs no engine: it is started in each of those cycles.
    EXPECT_EQ(machine.revived, (std::vector<std::pair<std::string, Revive>>{{"Database", Revive::Start},
                                                                            {"Database", Revive::Start}}));
    EXPECT_EQ(created().front().title, "Auto-restarted: Database");

    // A new daemon's watchdog, from the kept record: not raised again.
    state = load_watchdog_state(machine.state_file);
    cycle();
    cycle();
    EXPECT_EQ(listing_alerts().size(), 1u);

    // Listed again: resolved once, with one notice.
    const auto open_id = state.listing_alert.value().alert_id;
    machine.services = std::vector<ServiceInfo>{};
    cycle();
    cycle();
    const auto closed = resolved();
    EXPECT_EQ(std::count(closed.begin(), closed.end(), *open_id), 1);
    alerts = listing_alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].severity, "info");
    EXPECT_EQ(alerts[1].category, "service_recovered");
    EXPECT_EQ(alerts[1].title, "Resolved: the services can be listed again");
    EXPECT_FALSE(load_watchdog_state(machine.state_file).listing_alert);

    // One failed look after it is no alert again.
    machine.services = fail(c.error);
    cycle();
    EXPECT_EQ(listing_alerts().size(), 2u);
    EXPECT_EQ(load_watchdog_state(machine.state_file).listing_failures, 1u);
  }

  // A MySQL container seen before is the database: the host's server is not started in its place.
  state = {};
  machine.revived.clear();
  machine.mode = config::DeploymentMode::Docker;
  auto mysql = service("MySQL", ServiceStatus::Running, ServiceHealth::Healthy, "zelv_mysql");
  mysql.engine = services::EngineRestarts{"m1", 0, machine.now - std::chrono::hours(1), 0, false};
  machine.services = std::vector<ServiceInfo>{mysql};
  cycle();
  machine.services = fail(AppError::docker_not_running());
  cycle();
  cycle();
  EXPECT_TRUE(machine.revived.empty());
  EXPECT_TRUE(state.listing_alert);
}

// A service that goes down while another alert is open for it (an update rolled back and
// the previous build said to run again, a rollback that could not be made, a restart
// warning) is alerted as down: that alert gives way, once, and a restart of the daemon
// raises nothing again.
TEST_F(WatchdogTest, ADownServiceIsAlertedWhateverElseIsOpenForIt) {
  machine.state_file = config::base_dir() / kWatchdogStateFile;
  struct Down {
    const char* what;
    std::function<void()> make;  // the service as it goes down, cycle after cycle
    bool unhealthy = false;
  };
  const Down downs[] = {
      {"its start fails",
       [&] {
         machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
         machine.revive_fails["zelv-pacs"] = "Service 'zelv-pacs' failed to start";
       }},
      {"its restart of an unhealthy service fails",
       [&] {
         machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Running, ServiceHealth::Unhealthy)};
         machine.revive_fails["zelv-pacs"] = "Service 'zelv-pacs' failed to restart";
       },
       true},
      {"it dies again after each start", [&] {
         machine.services = std::vector<ServiceInfo>{service("zelv-pacs", ServiceStatus::Stopped)};
       }},
  };
  for (const char* open : {"update_rolled_back", "update_rollback_failed", "service_restart"}) {
    for (const auto& d : downs) {
      // An unhealthy service the watchdog restarted once is waited on while that is open.
      if (d.unhealthy && open == std::string_view("service_restart")) continue;
      SCOPED_TRACE(fmt::format("{} open, {}", open, d.what));
      state = {};
      std::filesystem::remove(machine.state_file);
      cloud.clear_requests();
      machine.revive_fails.clear();
      state.service_alerts["zelv-pacs"] = WatchdogAlertState{"open1", "critical", open};
      d.make();
      for (int i = 0; i < 6; ++i) {
        cycle();
        machine.now += std::chrono::minutes(1);
      }
      auto alerts = created();
      const auto downs_raised = std::count_if(alerts.begin(), alerts.end(), [](const Created& a) {
        return a.title == "Service down: zelv-pacs";
      });
      EXPECT_EQ(downs_raised, 1);
      EXPECT_EQ(resolved(), std::vector<std::string>{"open1"}) << "the alert it gives way to is closed once";
      EXPECT_EQ(state.service_alerts.at("zelv-pacs").category, "service_down");
      EXPECT_EQ(summary()["critical"]["integerValue"], "1");

      state = load_watchdog_state(machine.state_file);
      for (int i = 0; i < 3; ++i) {
        cycle();
        machine.now += std::chrono::minutes(1);
      }
      alerts = created();
      EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                              [](const Created& a) { return a.title == "Service down: zelv-pacs"; }),
                1);
      EXPECT_EQ(resolved().size(), 1u);
    }
  }
}


// The watchdog's first look at a container the engine has been restarting (a new install,
// or a kept record that does not read): a loop the engine's count shows is raised at once
// as the engine's, and left to it; one the engine gave up on is started by the watchdog.
TEST_F(WatchdogTest, ACrashLoopMetOnTheFirstLookIsTheEngines) {
  machine.mode = config::DeploymentMode::Docker;
  machine.state_file = config::base_dir() / kWatchdogStateFile;
  struct Case {
    const char* what;
    const char* record;  // the kept record's text; none: no record
    bool gave_up;
  };
  const Case cases[] = {
      {"a new install", nullptr, false},
      {"a record that does not read", "{not json", false},
      {"given up on by the engine", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine.state_file);
    if (c.record) test::write_text(machine.state_file, c.record);
    state = load_watchdog_state(machine.state_file);
    cloud.clear_requests();
    machine.revived.clear();
    auto e = services::EngineRestarts{"c1", 5, machine.now - std::chrono::seconds(20), 3, !c.gave_up};
    e.gave_up = c.gave_up;
    auto row = service("zelv-pacs", c.gave_up ? ServiceStatus::Stopped : ServiceStatus::Error,
                       c.gave_up ? std::nullopt : std::optional(ServiceHealth::Unhealthy), "zelv_pacs");
    row.engine = e;
    machine.services = std::vector<ServiceInfo>{row};
    cycle();
    cycle();
    const auto alerts = created();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Service down: zelv-pacs");
    EXPECT_NE(alerts[0].message.find("each time restarted by the container engine"), std::string::npos)
        << alerts[0].message;
    EXPECT_EQ(alerts[0].message.find("given up") != std::string::npos, c.gave_up) << alerts[0].message;
    if (c.gave_up) {
      ASSERT_FALSE(machine.revived.empty());
      EXPECT_EQ(machine.revived[0], (std::pair<std::string, Revive>{"zelv_pacs", Revive::Start}));
    } else {
      EXPECT_TRUE(machine.revived.empty()) << "the engine restarts it: a restart of the watchdog's resets its count";
    }
  }
}


// A container killed for lack of memory, as the engine's record has it: the listing says
// so (the exit code alone does not), and so does the watchdog's alert when it does not
// come back.
TEST_F(WatchdogTest, AContainerKilledForLackOfMemoryIsSaidSo) {
  machine.mode = config::DeploymentMode::Docker;
  const auto record = nlohmann::json::parse(R"({"Id":"c9","RestartCount":0,
      "State":{"Status":"exited","Running":false,"Restarting":false,"ExitCode":137,"OOMKilled":true,
               "StartedAt":"2026-01-01T00:00:00Z"},
      "HostConfig":{"RestartPolicy":{"Name":"unless-stopped","MaximumRetryCount":0}}})");
  const auto engine = services::engine_restarts_from_record(record);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->oom_killed);
  EXPECT_FALSE(engine->gave_up);
  auto row = service("zelv-pacs", ServiceStatus::Stopped, std::nullopt, "zelv_pacs");
  row.engine = engine;
  services::mark_restarting(row, *engine, machine.now);
  EXPECT_EQ(row.status, ServiceStatus::Stopped);
  EXPECT_EQ(row.detail, "Killed for lack of memory (exit code 137).");

  machine.services = std::vector<ServiceInfo>{row};
  machine.stays_down["zelv-pacs"] = "it was started but is not up 30 s later: it is stopped";
  cycle();
  const auto alerts = created();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "Service zelv-pacs is stopped (killed for lack of memory) and auto-restart failed: it was started but is "
            "not up 30 s later: it is stopped");
}

}  // namespace
}  // namespace zentrix::watchdog
