// The API's route handlers in the real daemon against the real peers: the Docker Engine,
// a MariaDB server of the test's own, the loopback cloud fake and loopback probes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/history.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "daemon/runtime.h"
#include "services/control.h"
#include "support/api_daemon.h"
#include "support/cloud_fake.h"
#include "support/docker_peer.h"
#include "support/http_server.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using test::docker_ok;
using test::json_of;

const std::string kIdle = "trap 'exit 0' TERM; while true; do sleep 1; done";

std::string image_base() { return test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"); }

TEST(ApiEngine, ServiceControlsLogsAndNamesThatChangeNothing) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::TempDir work;
  const fs::path compose = work.path() / "docker-compose.yml";
  const std::string compose_text =
      "services:\n  pacs:\n    image: registry.example/zelv-pacs:1.0\n    container_name: zelv-pacs\n";
  test::write_text(compose, compose_text);
  test::change_config([&](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.docker_compose_path = compose.string();
  });
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(test::unique_name("api"));
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name, image_base(), "sh", "-c",
             "echo one; echo two; echo three; " + kIdle});
  auto state = [&] { return docker_ok({"inspect", "-f", "{{.State.Status}}", name}); };
  test::ApiDaemon daemon({{"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")}});
  ASSERT_TRUE(daemon.listening());

  auto listed = daemon.get("/api/services");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_TRUE(json_of(listed).is_array());

  auto stopped = daemon.post("/api/services/" + name + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(services::is_manually_stopped(name));

  ASSERT_EQ(daemon.post("/api/services/" + name + "/start").status, 200);
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(services::is_manually_stopped(name));
  ASSERT_EQ(daemon.post("/api/services/" + name + "/restart").status, 200);
  EXPECT_EQ(state(), "running");

  ASSERT_TRUE(test::wait_until([&] {
    auto r = daemon.get("/api/services/" + name + "/logs?tail=2&since=0");
    return r.status == 200 && json_of(r)["logs"].get<std::string>().find("three") != std::string::npos;
  }, std::chrono::seconds(30)));
  auto logs = daemon.get("/api/services/" + name + "/logs?tail=2&since=0");
  const auto text = json_of(logs)["logs"].get<std::string>();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("one"), std::string::npos) << text;
  EXPECT_EQ(logs.body.rfind(R"({"logs":)", 0), 0u);

  // Names that would change the engine request's path or query reach no container.
  for (const std::string& bad : std::vector<std::string>{"a%2Fb", "%2E%2E", name + "%3Fall%3D1", name + "%00"}) {
    for (const char* action : {"stop", "restart"}) {
      auto r = daemon.post("/api/services/" + bad + "/" + action);
      EXPECT_EQ(r.status, 500) << bad << " " << action << ": " << r.body;
      EXPECT_NE(r.body.find("Validation failed"), std::string::npos) << r.body;
    }
    EXPECT_EQ(daemon.get("/api/services/" + bad + "/logs").status, 500) << bad;
  }
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(services::is_manually_stopped(name));

  // An update needs a tag, and a tag that would break the compose file is refused
  // before anything is pulled or written.
  for (const std::string body : {"{}", R"({"tag":3})"}) {
    EXPECT_EQ(daemon.post("/api/updates/zelv-pacs", body).status, 422) << body;
  }
  auto broken = daemon.post("/api/updates/zelv-pacs", R"({"tag":"2.0\n    privileged: true"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("Validation failed"), std::string::npos) << broken.body;
  EXPECT_EQ(test::read_text(compose), compose_text);
}

class ApiBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server = test::MariaDbServer::start();
    ASSERT_TRUE(server);
    test::change_config([&](config::ZentrixConfig& c) {
      server->configure(c);
      c.hospital_code = "H1";
    });
    server->exec("CREATE DATABASE ward");
    server->exec("CREATE TABLE ward.beds (id INT PRIMARY KEY, patient VARCHAR(20))");
    server->exec("INSERT INTO ward.beds VALUES (1, 'first')");
  }

  std::string patient() const {
    auto c = clients::MySqlConnection::connect(server->options());
    EXPECT_TRUE(c);
    if (!c) return {};
    auto r = c->query("SELECT patient FROM ward.beds WHERE id = 1");
    EXPECT_TRUE(r);
    return r && !r->rows.empty() ? r->rows[0].text(0) : std::string();
  }

  test::TempBaseDir base;
  test::TempDir lan;
  std::unique_ptr<test::MariaDbServer> server;
};

TEST_F(ApiBackups, BackupListRestoreAndTheirRefusals) {
  test::ApiDaemon daemon;
  daemon.forbid(test::MariaDbServer::kPassword);
  ASSERT_TRUE(daemon.listening());
  EXPECT_EQ(daemon.get("/api/backup/list").body, "[]");
  for (const std::string body : {"{}", R"({"type":1})"}) {
    EXPECT_EQ(daemon.post("/api/backup", body).status, 422) << body;
  }
  EXPECT_EQ(daemon.get("/api/backup/list").body, "[]");

  // Only failed records: nothing to take as the latest.
  ASSERT_TRUE(backup::change_backup_history([](std::vector<backup::BackupRecord>& records) -> Status {
    backup::BackupRecord failed;
    failed.id = "H1-failed";
    failed.status = backup::BackupStatus::Failed;
    failed.error = "disk full";
    records.push_back(failed);
    return {};
  }));
  auto none = daemon.post("/api/restore", R"({"latest":true})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "No completed backups found");
  for (const std::string body : {"{}", R"({"backup_id":null})", R"({"latest":false})"}) {
    auto r = daemon.post("/api/restore", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "Specify backup_id or set latest: true") << body;
  }

  // Only the two exact types run a backup.
  for (const std::string type : {"Partial", "../../x", ""}) {
    auto refused = daemon.post("/api/backup", R"({"type":")" + type + R"("})");
    EXPECT_EQ(refused.status, 400) << type;
    EXPECT_EQ(refused.body, "Unknown backup type \"" + type + "\": use \"full\" or \"partial\"") << type;
  }
  auto made = daemon.post("/api/backup", R"({"type":"full"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto result = json_of(made);
  EXPECT_EQ(result["success"], true);
  const std::string id = result["backup_id"];
  auto list = json_of(daemon.get("/api/backup/list"));
  ASSERT_GE(list.size(), 2u);
  bool seen = false;
  for (const auto& record : list) {
    if (record["id"] != id) continue;
    seen = true;
    EXPECT_EQ(record["type"], "full");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_FALSE(record.contains("error")) << record.dump();
  }
  EXPECT_TRUE(seen) << list.dump();

  // A partial backup made later holds no rows: the latest is the newest full one.
  ASSERT_TRUE(backup::change_backup_history([](std::vector<backup::BackupRecord>& records) -> Status {
    backup::BackupRecord partial;
    partial.id = "H1-partial";
    partial.type = backup::BackupType::Partial;
    partial.status = backup::BackupStatus::Completed;
    partial.created_at = base::SysTime(std::chrono::system_clock::now() + std::chrono::hours(1));
    records.push_back(partial);
    return {};
  }));
  server->exec("UPDATE ward.beds SET patient = 'changed' WHERE id = 1");
  auto restored = daemon.post("/api/restore", R"({"latest":true,"backup_id":"H1-failed"})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, R"({"backup_id":")" + id + R"(","ok":true,"warnings":[]})");
  EXPECT_EQ(patient(), "first");

  // Named, the partial backup is restored only with allow_partial, alone or as the base
  // of a point-in-time restore.
  server->exec("UPDATE ward.beds SET patient = 'changed' WHERE id = 1");
  test::TempDir share;
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = share.path().string();
  });
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/restore", R"({"backup_id":"H1-partial"})"},
           {"/api/restore/pitr", R"({"backup_id":"H1-partial","stop_datetime":"2030-01-01 00:00:00"})"}}) {
    auto refused = daemon.post(path, body);
    EXPECT_EQ(refused.status, 500) << path;
    EXPECT_NE(refused.body.find("Backup H1-partial is a partial backup: "), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("Nothing was restored."), std::string::npos) << refused.body;
  }
  EXPECT_EQ(patient(), "changed");
}

TEST_F(ApiBackups, PointInTimeAndShippingNeedTheirSettings) {
  test::ApiDaemon daemon;
  daemon.forbid(test::MariaDbServer::kPassword);
  ASSERT_TRUE(daemon.listening());
  auto off = daemon.post("/api/lan/binlog/ship");
  EXPECT_EQ(off.status, 500);

  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  auto no_binlogs = daemon.post("/api/lan/binlog/ship");
  EXPECT_EQ(no_binlogs.status, 500);
  EXPECT_EQ(no_binlogs.body, "Invalid configuration: LAN binlog shipping is not enabled in configuration.");

  auto with_t = daemon.post("/api/restore/pitr", R"({"stop_datetime":"2024-03-01T10:00:00"})");
  EXPECT_EQ(with_t.status, 500);
  EXPECT_EQ(with_t.body,
            "Validation failed: Invalid datetime format '2024-03-01T10:00:00'. Expected: YYYY-MM-DD HH:MM:SS");
  EXPECT_EQ(daemon.post("/api/restore/pitr", "{}").status, 422);

  test::change_config([&](config::ZentrixConfig& c) { c.lan.binlog_enabled = true; });
  server->exec("FLUSH BINARY LOGS");
  auto shipped = daemon.post("/api/lan/binlog/ship");
  ASSERT_EQ(shipped.status, 200) << shipped.body;
  EXPECT_GE(json_of(shipped)["files_shipped"].get<int>(), 1);
  EXPECT_FALSE(fs::is_empty(lan.path() / "H1" / "binlogs"));
}

TEST(ApiAlerts, AlertsNeedAHospitalCodeAndAreListedSorted) {
  test::TempBaseDir base;
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());

  for (const auto& r : {daemon.get("/api/alerts"), daemon.post("/api/alerts/a1/ack")}) {
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(r.body, "Hospital code not configured");
  }
  EXPECT_TRUE(cloud.requests().empty());

  ASSERT_TRUE(cloud.install_key("H1"));
  // The key's private part and any token the fake issues stay on this machine.
  const auto key = nlohmann::json::parse(cloud.service_account_key());
  const std::string private_key = key["private_key"];
  daemon.forbid(private_key.substr(private_key.find('\n') + 1, 40));
  daemon.forbid("ya29.");
  cloud.put_document("hospital/H1/alerts/a1", {{"zeta", {{"stringValue", "z"}}},
                                               {"acknowledged", {{"booleanValue", false}}},
                                               {"Alpha", {{"integerValue", "3"}}}});
  auto listed = daemon.get("/api/alerts");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body,
            R"([{"fields":{"Alpha":{"integerValue":"3"},"acknowledged":{"booleanValue":false},)"
            R"("zeta":{"stringValue":"z"}},"id":"a1"}])");

  auto acked = daemon.post("/api/alerts/a1/ack");
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(acked.body, R"({"ok":true})");
  auto fields = cloud.document_fields("hospital/H1/alerts/a1");
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["acknowledged"], (nlohmann::ordered_json{{"booleanValue", true}}));
  EXPECT_TRUE(fields->contains("acknowledged_at"));
  EXPECT_EQ((*fields)["zeta"], (nlohmann::ordered_json{{"stringValue", "z"}}));

  // An id that would name another document sends nothing.
  cloud.clear_requests();
  for (const char* bad : {"a%2Fb", "%2E%2E"}) {
    auto r = daemon.post(std::string("/api/alerts/") + bad + "/ack");
    EXPECT_EQ(r.status, 500) << bad << ": " << r.body;
  }
  for (const auto& request : cloud.requests()) EXPECT_NE(request.method, "PATCH") << request.target;
}

// A loopback stand-in for the connectivity probes whose speed-test download waits at a
// gate until the test opens it.
class GatedProbes {
 public:
  GatedProbes()
      : server_([this](const test::HttpExchange& request) {
          if (request.target.find("__down") != std::string::npos) {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
            --waiting_;
            return test::HttpReply::text(200, std::string(1000, 'x'));
          }
          return test::HttpReply::text(request.target.find("generate_204") != std::string::npos ? 204 : 200, "");
        }) {}
  ~GatedProbes() { open(); }

  std::map<std::string, std::string> env() const {
    return {{"ZENTRIX_NET_PROBE_URL", server_.base_url() + "/generate_204"},
            {"ZENTRIX_NET_CLOUD_URL", server_.base_url() + "/"},
            {"ZENTRIX_NET_SPEED_URL", server_.base_url()}};
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
  test::LoopbackHttpServer server_;
};

// Requests that wait on the cloud hold threads of their own: with the cloud holding every
// one of them and more queued behind, health pings the engine and answers, the local
// routes answer at once, and a request past the cloud lane's cap is answered 503 at once.
TEST(ApiEngine, LocalRoutesAnswerWhileTheCloudHoldsItsRequests) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key("H1"));
  cloud.inject(test::CloudFault::held("", "/alerts"));
  test::ApiDaemon daemon({{"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")}});
  ASSERT_TRUE(daemon.listening());

  constexpr unsigned kBeyond = 4;
  std::vector<std::future<test::RawHttpAnswer>> alerts;
  for (unsigned i = 0; i < daemon::kMaxCloudRequests + kBeyond; ++i) {
    alerts.push_back(std::async(std::launch::async, [&] { return daemon.get("/api/alerts"); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return cloud.held_requests() >= static_cast<int>(daemon::kCloudThreads); },
                               std::chrono::seconds(120)));
  // More local requests than the blocking pool has threads, all answered while the cloud holds.
  for (unsigned i = 0; i < daemon::kBlockingThreads + 4; ++i) {
    auto allowed = daemon.get("/api/exec/allowed");
    ASSERT_EQ(allowed.status, 200) << allowed.body;
  }
  for (int i = 0; i < 3; ++i) {
    auto health = daemon.get("/api/health");
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(json_of(health)["docker_connected"], true);
  }
  EXPECT_EQ(cloud.held_requests(), static_cast<int>(daemon::kCloudThreads));

  cloud.release();
  unsigned refused = 0;
  for (auto& f : alerts) {
    const auto answer = f.get();
    EXPECT_NE(answer.status, 0);
    if (answer.status == 503) {
      ++refused;
      EXPECT_EQ(answer.body, "16 requests are waiting for the cloud already; try again shortly");
    }
  }
  EXPECT_EQ(refused, kBeyond);
}

// The daemon's children running `free`: the shell commands it runs now.
int running_free_commands(pid_t daemon) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && comm == "(free)" && ppid == std::to_string(daemon)) ++count;
  }
  return count;
}

// Shell commands run on a lane of their own: with every one of its threads held by a long
// command and more queued, the other routes answer at once, and a command past the lane's
// cap is answered 503 at once.
TEST(ApiShell, LongShellCommandsHoldNoOtherRoute) {
  test::TempBaseDir base;
  test::ApiDaemon daemon({{"DOCKER_HOST", "unix://" + (base.path() / "no-docker.sock").string()}});
  ASSERT_TRUE(daemon.listening());

  constexpr unsigned kBeyond = 4;
  std::vector<std::future<test::RawHttpAnswer>> commands;
  // Each is sent as the page sends a change: with an identity of its own.
  const auto key = [](unsigned i) { return fmt::format("Idempotency-Key: shell-command-{:04}\r\n", i); };
  const auto command = [&](unsigned i) {
    return daemon.send("POST", "/api/exec", R"({"command":"free -m -s 1 -c 8"})", "application/json", key(i));
  };
  for (unsigned i = 0; i < daemon::kMaxShellRequests + kBeyond; ++i) {
    commands.push_back(std::async(std::launch::async, [&command, i] { return command(i); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return running_free_commands(daemon.pid()) >= static_cast<int>(daemon::kShellThreads); },
                               std::chrono::seconds(60)));
  // More requests than the general pool has threads, each answered well within a command's run.
  for (unsigned i = 0; i < daemon::kBlockingThreads + 4; ++i) {
    for (const char* route : {"/api/config", "/api/exec/allowed", "/api/exec/history"}) {
      const auto asked = std::chrono::steady_clock::now();
      auto answer = daemon.get(route);
      EXPECT_EQ(answer.status, 200) << route << " " << answer.body;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << route;
    }
  }
  EXPECT_LE(running_free_commands(daemon.pid()), static_cast<int>(daemon::kShellThreads));

  std::vector<unsigned> refused;
  for (unsigned i = 0; i < commands.size(); ++i) {
    const auto answer = commands[i].get();
    if (answer.status == 503) {
      refused.push_back(i);
      EXPECT_EQ(answer.body, "16 shell commands are running or waiting already; try again shortly");
    } else {
      EXPECT_EQ(answer.status, 200) << answer.body;
    }
  }
  EXPECT_EQ(refused.size(), kBeyond);
  // One turned away was not run, so it is not remembered either: sent again with its
  // identity once the lane has room, it runs.
  ASSERT_FALSE(refused.empty());
  const auto again = command(refused.front());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.header("idempotent-replayed"), "") << again.body;
}

TEST(ApiNetwork, ShapesAndLongRequestsDoNotStarveTheShortOnes) {
  test::TempBaseDir base;
  GatedProbes probes;
  auto env = probes.env();
  env.emplace("DOCKER_HOST", "unix://" + (base.path() / "no-docker.sock").string());
  test::ApiDaemon daemon(env);
  ASSERT_TRUE(daemon.listening());

  auto status = daemon.get("/api/network");
  ASSERT_EQ(status.status, 200) << status.body;
  const auto checked = json_of(status);
  std::vector<std::string> keys;
  for (const auto& [k, v] : checked.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "latency_ms", "gcp_reachable", "gcp_latency_ms", "checked_at"}));
  EXPECT_EQ(checked["connected"], true);

  std::vector<std::future<test::RawHttpAnswer>> speed_tests;
  for (int i = 0; i < 20; ++i) {
    speed_tests.push_back(std::async(std::launch::async, [&] { return daemon.post("/api/network/speedtest"); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return probes.waiting() >= 1; }, std::chrono::seconds(60)));
  // Every long-request thread is held at the gate, the rest queue behind them; the
  // short routes still answer.
  EXPECT_EQ(daemon.get("/api/health").status, 200);
  auto services = daemon.get("/api/services");
  EXPECT_NE(services.status, 0);
  auto sources = daemon.get("/api/logs/sources");
  EXPECT_EQ(sources.status, 200);
  EXPECT_GE(probes.waiting(), 1);
  for (auto& f : speed_tests) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  probes.open();
  for (auto& f : speed_tests) {
    auto r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const auto measured = json_of(r);
    std::vector<std::string> fields;
    for (const auto& [k, v] : measured.items()) fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"connected", "latency_ms", "gcp_reachable", "gcp_latency_ms",
                                                "download_mbps", "upload_mbps", "download_bytes", "upload_bytes",
                                                "duration_ms", "tested_at"}));
  }
}

}  // namespace
}  // namespace zentrix
