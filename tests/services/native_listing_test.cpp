// Native-mode listing: real JVMs from the test JAR (for the PID files and liveness) and a
// canned actuator on the fixed management port, all inside the test engine's network
// namespace so that the fixed ports are ours alone.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "config/store.h"
#include "os/file.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "services/native_process.h"
#include "services/native_table.h"
#include "support/docker_peer.h"
#include "support/cloud_fake.h"
#include "support/process_fixtures.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

// Answers every request on 127.0.0.1:<port> with one canned HTTP response, changeable.
class CannedServer {
 public:
  explicit CannedServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  // `readiness_dropped`: the readiness path gets its connection closed without an answer.
  void answer(int status, std::string body, bool readiness_dropped = false) {
    std::lock_guard lock(mu_);
    readiness_dropped_ = readiness_dropped;
    response_ = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      const ssize_t n = ::read(c, buf, sizeof buf);
      const bool readiness = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with(
                                          "GET /actuator/health/readiness ");
      std::string r;
      {
        std::lock_guard lock(mu_);
        if (!readiness || !readiness_dropped_) r = response_;
      }
      (void)::write(c, r.data(), r.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string response_ = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  bool readiness_dropped_ = false;
  std::thread thread_;
};

TEST(NativeListing, UptimeTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h 0m"}, {86399, "23h 59m"}, {86400, "1d 0h"},
      {90061, "1d 1h"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(native_uptime_text(s), text) << s;
}

// Native mode with its jars and logs in `dir`.
config::ZentrixConfig native_config(const test::TempDir& dir) {
  config::ZentrixConfig cfg;
  cfg.deployment_mode = config::DeploymentMode::Native;
  cfg.jars_dir = (dir / "jars").string();
  cfg.native_logs_dir = (dir / "logs").string();
  return cfg;
}

// An installed (not running) build of `service`: its manifest and a JAR file.
void install_build(const test::TempDir& dir, const std::string& service) {
  const std::string jar = service + "_1.jar";
  auto manifest = JarManifest::empty(service);
  manifest.active = JarEntry{jar, "1111111", "", "25", 1, ""};
  ASSERT_TRUE(save_jar_manifest(dir / "jars", manifest));
  test::write_text(dir / "jars" / jar, "x");
}

const ServiceInfo* row_named(const std::vector<ServiceInfo>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

TEST(NativeListing, RowsReadinessAndTheStartupGrace) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_NETNS");
  ZENTRIX_REQUIRE_JAVA();
  // First, before any thread starts: the fixed ports below are then ours alone.
  test::ScopedDockerNetns netns;
  clear_native_name_cache();
  test::TempBaseDir base;
  test::TempDir dir;
  const config::ZentrixConfig cfg = native_config(dir);
  ASSERT_TRUE(config::write_config(cfg));

  // zelv-pelvan installed and running as a real JVM; zelv-orv installed, never started,
  // with a stale PID file.
  const auto jars = dir / "jars";
  std::filesystem::create_directories(jars);
  std::filesystem::create_directories(dir / "logs");
  const auto jar = test::build_health_jar(jars, "zelv-pelvan_abc1234.jar");
  ASSERT_FALSE(jar.empty());
  for (const char* svc : {"zelv-pelvan", "zelv-orv"}) {
    auto manifest = JarManifest::empty(svc);
    manifest.active = JarEntry{std::string(svc) + "_abc1234.jar", "abc1234", "2026-01-01T00:00:00Z", "25", 1, ""};
    ASSERT_TRUE(save_jar_manifest(jars, manifest));
  }
  test::write_text(jars / "zelv-orv_abc1234.jar", "not a real jar");
  test::RunningProcess jvm(test::installed_java(), {"-jar", jar.string(), "0"});
  ASSERT_GT(jvm.pid(), 0) << jvm.error();
  test::write_text(dir / "logs" / "zelv-pelvan.pid", std::to_string(jvm.pid()));
  test::write_text(dir / "logs" / "zelv-orv.pid", "999999");
  ASSERT_TRUE(test::wait_until([&] { return running_service_pid(cfg, "zelv-pelvan").has_value(); }));

  auto actuator = std::make_unique<CannedServer>(9081);
  ASSERT_TRUE(actuator->ok());
  struct Case {
    int status;  // 0: nothing listens
    const char* body;
    std::uint64_t run_time;
    ServiceStatus expected_status;
    std::optional<ServiceHealth> health;
    std::optional<std::string> detail;
    bool readiness_dropped = false;  // readiness gets no answer; the plain health says `body`
  };
  const Case cases[] = {
      {200, R"({"status":"UP"})", 500, ServiceStatus::Running, ServiceHealth::Healthy, std::nullopt},
      {503, R"({"status":"DOWN"})", 60, ServiceStatus::Starting, ServiceHealth::Unhealthy, "Started, not ready yet"},
      {503, R"({"status":"DOWN"})", 200, ServiceStatus::Error, ServiceHealth::Unhealthy,
       "Not ready — actuator on :9081 reports DOWN. Check the service log."},
      {404, "", 149, ServiceStatus::Starting, std::nullopt, "Starting — actuator not responding yet"},
      {404, "", 150, ServiceStatus::Error, std::nullopt,
       "Actuator not readable on :9081 — enable and publicly expose /actuator/health/readiness (management endpoint "
       "appears disabled or secured)."},
      {401, "", 200, ServiceStatus::Error, std::nullopt,
       "Actuator not readable on :9081 — enable and publicly expose /actuator/health/readiness (management endpoint "
       "appears disabled or secured)."},
      // Readiness not answered is no verdict, whatever the plain health says.
      {200, R"({"status":"UP"})", 60, ServiceStatus::Starting, std::nullopt, "Starting — actuator not responding yet",
       true},
      {200, R"({"status":"UP"})", 200, ServiceStatus::Error, std::nullopt,
       "Actuator unreachable on :9081 — is the management endpoint enabled, or its port mapped in Zentrix?", true},
  };
  // The service's own port takes connections and never answers: that is no answer either.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  const int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(8081);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  for (const auto& c : cases) {
    actuator->answer(c.status, c.body, c.readiness_dropped);
    auto rows = list_native_services(cfg, [&](std::uint32_t) { return std::optional<std::uint64_t>(c.run_time); });
    ASSERT_TRUE(rows) << rows.error().to_string();
    const ServiceInfo* r = row_named(*rows, "zelv-pelvan");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.expected_status) << c.status << " " << c.run_time;
    EXPECT_EQ(r->health, c.health) << c.status << " " << c.run_time;
    EXPECT_EQ(r->detail, c.detail) << c.status << " " << c.run_time;
    EXPECT_EQ(r->container_name, fmt::format("PID:{}", jvm.pid()));
    EXPECT_EQ(r->image, "zelv-pelvan_abc1234.jar@abc1234");
    EXPECT_EQ(r->ports, (std::vector<std::string>{"8081:8081"}));
    EXPECT_EQ(r->uptime, native_uptime_text(c.run_time));
    // The update's wait, its settle and the trial judge by the same answer.
    EXPECT_EQ(answers_health("zelv-pelvan"), c.health == ServiceHealth::Healthy) << c.status << " " << c.run_time;
  }
  ::close(silent);

  // Rows in order: the Database row, no File Server row (no data path, nothing on 81),
  // then the installed services in table order.
  auto rows = list_native_services(cfg);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "Database");
  EXPECT_TRUE((*rows)[0].infra);
  EXPECT_EQ((*rows)[1].name, "zelv-pelvan");
  EXPECT_EQ((*rows)[2].name, "zelv-orv");
  // The real clock: the JVM started moments ago.
  ASSERT_TRUE((*rows)[1].uptime.has_value());
  EXPECT_TRUE((*rows)[1].uptime->ends_with("s")) << *(*rows)[1].uptime;

  // A stale PID file: named, but not running, not probed, no uptime.
  const ServiceInfo& orv = (*rows)[2];
  EXPECT_EQ(orv.status, ServiceStatus::Stopped);
  EXPECT_EQ(orv.container_name, "PID:999999");
  EXPECT_EQ(orv.uptime, std::nullopt);
  EXPECT_EQ(orv.health_response_ms, std::nullopt);

  // Nothing answers on the management port: past the grace, unreachable.
  actuator.reset();
  rows = list_native_services(cfg, [](std::uint32_t) { return std::optional<std::uint64_t>(200); });
  ASSERT_TRUE(rows);
  const ServiceInfo* r = row_named(*rows, "zelv-pelvan");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, ServiceStatus::Error);
  EXPECT_EQ(r->health, std::nullopt);
  EXPECT_EQ(r->health_response_ms, std::nullopt);
  EXPECT_EQ(r->detail,
            "Actuator unreachable on :9081 — is the management endpoint enabled, or its port mapped in Zentrix?");
}

TEST(NativeListing, FileServerRowAndMissingPidFile) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_NETNS");
  test::ScopedDockerNetns netns;
  clear_native_name_cache();
  test::TempBaseDir base;
  test::TempDir dir;
  config::ZentrixConfig cfg = native_config(dir);
  cfg.zelv_data_path = (dir / "data").string();
  install_build(dir, "zelv-auth");

  auto rows = list_native_services(cfg);
  ASSERT_TRUE(rows);
  const ServiceInfo* fs_row = row_named(*rows, "File Server");
  ASSERT_NE(fs_row, nullptr);
  EXPECT_EQ(fs_row->status, ServiceStatus::Stopped);
  EXPECT_EQ(fs_row->detail, "Not answering on port 81 — start the web server (it shares the same nginx as the web app).");
  EXPECT_EQ(fs_row->ports, (std::vector<std::string>{"81"}));
  EXPECT_TRUE(fs_row->infra);

  const ServiceInfo* auth = row_named(*rows, "zelv-auth");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->status, ServiceStatus::Stopped);
  EXPECT_EQ(auth->container_name, "");
  EXPECT_EQ(auth->uptime, std::nullopt);
  EXPECT_EQ(auth->health, std::nullopt);

  // Something serves port 81: the row is running, even without a data path.
  CannedServer files(81);
  ASSERT_TRUE(files.ok());
  cfg.zelv_data_path.reset();
  rows = list_native_services(cfg);
  ASSERT_TRUE(rows);
  fs_row = row_named(*rows, "File Server");
  ASSERT_NE(fs_row, nullptr);
  EXPECT_EQ(fs_row->status, ServiceStatus::Running);
  EXPECT_EQ(fs_row->detail, "Serving the data tree on port 81 (via the managed web server).");
}

// With a hospital code the rows are the services its cloud record enables, in table
// order; when the record cannot be read, the services installed here.
TEST(NativeListing, NamesFromTheHospitalsEnabledModules) {
  clear_native_name_cache();
  test::TempBaseDir base;
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  const auto endpoints = cloud.endpoints();
  test::TempDir dir;
  config::ZentrixConfig cfg = native_config(dir);
  cfg.hospital_code = "H1";
  cfg.gcs_credentials_path = config::load_config().value().gcs_credentials_path;  // the key just installed
  install_build(dir, "zelv-orv");

  const auto module_names = [&] {
    clear_native_name_cache();
    auto rows = list_native_services(cfg);
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::string> names;
    for (const auto& row : rows.value_or(std::vector<ServiceInfo>{})) {
      if (!row.infra) names.push_back(row.name);
    }
    return names;
  };

  cloud.put_document("hospital/H1", nlohmann::ordered_json::parse(R"({"modules":{"mapValue":{"fields":{
      "pacs":{"booleanValue":true},"auth":{"booleanValue":true},"brindle":{"booleanValue":true},
      "orv":{"booleanValue":false}}}}})"));
  EXPECT_EQ(module_names(), (std::vector<std::string>{"zelv-auth", "zelv-pacs", "brindle"}));

  cloud.inject(test::CloudFault::fail("GET", "hospital/H1", 503));
  EXPECT_EQ(module_names(), (std::vector<std::string>{"zelv-orv"}));
}

}  // namespace
}  // namespace zentrix::services
