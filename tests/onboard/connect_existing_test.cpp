/*
 * Tests how an existing server is connected: choosing a backup time clear of other jobs, gathering
 * containers and a compose file from a Docker listing, finding and checking the token server, and
 * then the whole flow. The smaller tests work on plain data or a loopback HTTP server. ConnectRun
 * uses a real Docker engine and MariaDB with a cloud fake; its fixture writes a site, stores a
 * deliberately different login and keeps a copy of the configuration. Containers must exist before
 * start(), since the flow scans for them ahead of its first question.
 */
#include "onboard/connect_existing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/docker_peer.h"
#include "support/flow_driver.h"
#include "support/http_server.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::onboard {
namespace {

namespace fs = std::filesystem;
using existing_site::ExistingBackupJob;

// The first field is the same for each job, so the jobs in these tests differ by their time alone.
ExistingBackupJob job_at(std::uint32_t hour, std::uint32_t minute) { return {"cron", hour, minute}; }

TEST(ChooseBackupTime, StepsPastJobsWithinHalfAnHour) {
  // A chain of jobs every 30 minutes from 01:45 to 23:45 carries the time past midnight,
  // where 23:50 is 25 minutes from 00:15.
  std::vector<ExistingBackupJob> around_the_clock;
  // 105 is 01:45 and 1425 is 23:45, counted in minutes. From 02:00 each step lands on the next
  // job, 02:15, 02:45 and so on, until 23:45 gives 00:15. The extra job at 23:50 then pushes that
  // to 00:20, exactly 30 minutes away.
  for (std::uint32_t m = 105; m <= 1425; m += 30) around_the_clock.push_back(job_at(m / 60, m % 60));
  around_the_clock.push_back(job_at(23, 50));

  struct Case {
    std::vector<ExistingBackupJob> jobs;
    std::string time;
    std::optional<ExistingBackupJob> overlapping;
  };
  // A job at 02:10 is 10 minutes from 02:00, so the time becomes 02:40; a second job at 02:40
  // moves it on to 03:10. The job reported is the last one stepped past, here 02:40. A job at
  // 01:31 is 29 minutes away and moves the time by a single minute, to 02:01.
  const std::vector<Case> cases{
      {{}, "02:00", std::nullopt},
      {{job_at(2, 10)}, "02:40", job_at(2, 10)},
      {{job_at(2, 10), job_at(2, 40)}, "03:10", job_at(2, 40)},
      {{job_at(2, 30)}, "02:00", std::nullopt},  // exactly 30 minutes away does not overlap
      {{job_at(1, 31)}, "02:01", job_at(1, 31)},
      {around_the_clock, "00:20", job_at(23, 50)},
  };
  for (const auto& c : cases) {
    const auto [time, overlapping] = choose_backup_time(c.jobs);
    EXPECT_EQ(time, c.time) << c.jobs.size() << " jobs";
    EXPECT_EQ(overlapping, c.overlapping) << c.jobs.size() << " jobs";
  }
}

TEST(ConnectScan, ListingAddsHospitalContainersAndTheComposeFileFromTheLabel) {
  test::TempDir dir;
  const auto compose = (dir / "docker-compose.yml").string();
  test::write_text(compose, "services: {}\n");
  ContainerScan scan;
  // Already known when the listing is merged, so its entry must be updated and not added a second
  // time.
  scan.containers.push_back({"zelv-auth", "zelv-auth:latest", "running"});
  // Fields are separated by tabs: name, image, status and compose files. A line with too few
  // fields is passed over, and the image name is matched without regard to case. The label lists
  // paths with commas; the one that exists is taken, after the space before it and the carriage
  // return behind it are dropped.
  merge_docker_listing(scan, "web\tnginx:1\tUp 2 hours\t" + compose + "\n"  // not a hospital container
                             "short\tline\n"
                             "zelv-auth\tzelv-auth:latest\tExited (0) 3 seconds ago\t/gone/a.yml, " + compose + "\r\n"
                             "old-orv\tlocal/ZELV-orv:2\tCreated\t\n");
  ASSERT_EQ(scan.containers.size(), 2u);
  EXPECT_EQ(scan.containers[0].status, "Exited (0) 3 seconds ago");
  EXPECT_EQ(scan.containers[1].name, "old-orv");
  EXPECT_EQ(scan.compose_path, compose);

  ContainerScan none;
  // Two files that are gone and an empty entry between them leave no compose path at all.
  merge_docker_listing(none, "zelv-a\tzelv-a\tUp 1 second\t/gone/a.yml,,/gone/b.yml\n");
  EXPECT_EQ(none.compose_path, std::nullopt);

  // The status comes in two forms, a single word such as "running" or Docker's longer "Up 3
  // hours"; both have to be understood.
  for (const auto& [status, up] : std::vector<std::pair<std::string, bool>>{
           {"Up 3 hours", true}, {"running", true}, {"Exited (137) 1 hour ago", false}, {"exited", false},
           {"Created", false}, {"unknown", false}}) {
    EXPECT_EQ(container_is_up(status), up) << status;
  }
}

TEST(ConnectScan, TokenEndpointPortAndRows) {
  // 99999 does not fit a 16-bit port, so the search goes on to the next line and finds 9095. The
  // port counts when a loopback address follows the key on its line; an address before the key, or
  // another host name, gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> composes{
      {"    environment:\n      ZELV_TOKEN_ENDPOINT: http://127.0.0.1:9091/api/gcp/token\n", 9091},
      {"ZELV_TOKEN_ENDPOINT=http://127.0.0.1:99999/x\nZELV_TOKEN_ENDPOINT=http://127.0.0.1:9095/x\n", 9095},
      {"ZELV_TOKEN_ENDPOINT=http://127.0.0.1:/x\n", std::nullopt},
      {"url 127.0.0.1:9092 ZELV_TOKEN_ENDPOINT\n", std::nullopt},
      {"ZELV_TOKEN_ENDPOINT: http://host.docker.internal:9090\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, port] : composes) EXPECT_EQ(token_endpoint_port(text), port) << text;

  ContainerScan scan;
  // One more than the rows show: the heading still counts 17, but the list ends after the
  // sixteenth.
  for (int i = 1; i <= 17; ++i) scan.containers.push_back({fmt::format("zelv-{}", i), "zelv", "Up 1 hour"});
  const auto rows = container_rows_text(scan, false);
  EXPECT_TRUE(rows.starts_with("    Compose    not found (containers only)\n    Containers 17\n")) << rows;
  EXPECT_NE(rows.find("      zelv-16        Up 1 hour\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("zelv-17"), std::string::npos) << rows;
}

TEST(CheckTokenServer, AnswersUntilATokenComes) {
  struct Case {
    std::vector<test::HttpReply> replies;  // the last one repeats
    bool ok;
    std::string failure;
  };
  const std::vector<Case> cases{
      {{test::HttpReply::text(500, "boom")}, false, "HTTP 500: boom"},
      {{test::HttpReply::json(200, "{}")}, false, "it answered without a token"},
      {{test::HttpReply::json(200, R"({"access_token":""})")}, false, "it answered without a token"},
      {{test::HttpReply::json(200, "not json")}, false, "it answered without a token"},
      {{test::HttpReply::text(503, "starting"), test::HttpReply::json(200, R"({"access_token":"ya29"})")}, true, ""},
  };
  for (const auto& c : cases) {
    // The handler can run on a thread of the server's, so the counter is atomic and the recorded
    // requests are guarded by a mutex.
    std::atomic<std::size_t> calls{0};
    std::vector<test::HttpExchange> seen;
    std::mutex seen_mutex;
    test::LoopbackHttpServer server([&](const test::HttpExchange& request) {
      {
        std::lock_guard lock(seen_mutex);
        seen.push_back(request);
      }
      // The first call gets reply 0, and the index is held at the last reply from then on. In the
      // final case that gives 503 and then the token, so the second attempt succeeds.
      const auto n = calls++;
      return c.replies[std::min(n, c.replies.size() - 1)];
    });
    const auto outcome =
        check_token_server(server.port(), "the-key", {.attempts = 2, .pause = std::chrono::milliseconds(10)});
    EXPECT_EQ(outcome.has_value(), c.ok) << c.failure;
    if (!c.ok) {
      EXPECT_EQ(outcome.error(), fmt::format("http://127.0.0.1:{}/api/gcp/token — {}", server.port(), c.failure));
      // A reply without a usable token is tried again just like an HTTP error, until both attempts
      // are spent.
      EXPECT_EQ(calls.load(), 2u);
    }
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/gcp/token");
    // Compared as parsed JSON, so spacing in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json({{"service", "zelv-pacs"}}));
    EXPECT_EQ(seen[0].header("x-api-key"), "the-key");
  }

  // The port comes from a temporary server destroyed at the end of the next statement, so this
  // test no longer has anything listening there when the check is made.
  std::uint16_t closed_port = 0;
  { closed_port = test::LoopbackHttpServer([](const test::HttpExchange&) { return test::HttpReply{}; }).port(); }
  const auto silent = check_token_server(closed_port, "", {.attempts = 1, .pause = std::chrono::milliseconds(0)});
  ASSERT_FALSE(silent);
  // The text in the brackets is left out of the comparison because it depends on how the
  // connection failed.
  EXPECT_NE(silent.error().find("/api/gcp/token — not answering yet ("), std::string::npos) << silent.error();
}

// The flow under a terminal with the test engine's containers, MariaDB and the cloud fake.
class ConnectRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
    // A repository of this test's own: another test removing its tag must not take this one.
    orv_image = std::make_unique<test::ScopedImageTag>("zelv-orv-" + test::unique_name());
    ASSERT_TRUE(cloud.install_key("H1"));
    cloud.put_document("hospital/H1", {{"name", {{"stringValue", "City Hospital"}}},
                                       {"serverIp", {{"stringValue", "10.0.0.1"}}}});
    // The source of most values the flow should find: the uploads mount gives the data folder, the
    // orv mount the log folder, the token endpoint port 9091, and the env_file list leads to the
    // server address and the MySQL login.
    test::write_text(compose(),
                     "services:\n"
                     "  orv:\n"
                     "    image: zelv-orv\n"
                     "    env_file: [env/general.env, env/database.env]\n"
                     "    environment:\n"
                     "      ZELV_TOKEN_ENDPOINT: http://127.0.0.1:9091/api/gcp/token\n"
                     "    volumes:\n"
                     "      - /srv/zelv/data/uploads:/data\n"
                     "      - /srv/zelv/logs/orv:/logs\n");
    fs::create_directories(site / "env");
    test::write_text(site / "env" / "general.env", "zelv.server.ip=192.168.1.20\nzelv.hospital.name.en=City Hospital\n");
    write_database_env(*test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"));
    // A stored login that differs from the one in database.env, so the mysql_user found after a
    // run shows that the env file was used.
    test::change_config([](config::ZentrixConfig& c) {
      c.mysql_host = test::peer_env("ZENTRIX_TEST_MYSQL_HOST").value_or("127.0.0.1");
      c.mysql_port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
      c.mysql_user = "nobody";
      c.mysql_password.clear();
    });
    // Taken after the change above, or expect_untouched() would report the fixture's own edit as a
    // change.
    config_before = test::read_text(base.path() / "zentrix.toml");
  }
  fs::path compose() const { return site / "docker-compose.yml"; }
  void write_database_env(const std::string& password) const {
    test::write_text(site / "env" / "database.env",
                     "spring.datasource.username=" + *test::peer_env("ZENTRIX_TEST_MYSQL_USER") +
                         "\nspring.datasource.password=" + password + "\n");
  }
  // A container of this test: a hospital image, labelled with the compose files.
  std::string hospital_container(bool running) {
    // The name is handed to the janitor before the container exists, so it is already known if the
    // docker command fails.
    const auto name = janitor.add(test::unique_name(running ? "orv" : "old"));
    // The first path does not exist, so the flow has to look past it to find the real compose
    // file.
    const std::string label = std::string(kComposeFilesLabel) + "=/gone/docker-compose.yml," + compose().string();
    if (running) {
      test::docker_ok({"run", "-d", "--name", name, "--label", label, orv_image->ref(), "sleep", "600"});
    } else {
      // Created but not started, which the flow has to treat as a stopped container.
      test::docker_ok({"create", "--name", name, "--label", label, orv_image->ref(), "sleep", "600"});
    }
    return name;
  }
  std::unique_ptr<test::PtySession> start() const {
    // The driver runs as its own program, so the engine's address and configuration folder are
    // passed to it under the names Docker itself reads.
    return std::make_unique<test::PtySession>(
        std::vector<std::string>{test::flow_driver_path(), "connect", prefix},
        test::EnvList{{"TERM", "xterm"},
                      {"NO_COLOR", "1"},
                      {"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")},
                      {"DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG").value_or("")}});
  }
  // Nothing of the server or the cloud changed.
  void expect_untouched() const {
    EXPECT_EQ(test::read_text(base.path() / "zentrix.toml"), config_before);
    EXPECT_FALSE(fs::exists(base.path() / "audit.log"));
    EXPECT_FALSE(fs::exists(base.path() / "stopped-services.json"));
    EXPECT_FALSE(fs::exists(base.path() / "backups"));
    // Reading the cloud record is allowed in a run that is turned down; a PATCH would mean that it
    // was written.
    for (const auto& request : cloud.requests()) EXPECT_NE(request.method, "PATCH") << request.target;
  }
  static bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

  test::TempBaseDir base;
  test::TempDir site;
  test::CloudFake cloud;
  // Declared after cloud because its initializer uses it.
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
  std::unique_ptr<test::ScopedImageTag> orv_image;
  // Members are destroyed in reverse order, so the janitor goes before orv_image, whose tag its
  // containers were made from.
  test::ContainerJanitor janitor;
  // Every name test::unique_name gives in this process starts so.
  std::string prefix = fmt::format("zxt{}x", ::getpid());
  std::string config_before;
};

TEST_F(ConnectRun, WritesTheServerValuesAfterTheOperatorsYes) {
  // One container of each kind: both must be counted, but just the stopped one may end up in
  // stopped-services.json.
  const auto running = hospital_container(true);
  const auto stopped = hospital_container(false);
  auto session = start();
  ASSERT_TRUE(session->wait_for("Connect this server?")) << session->screen();
  session->send("y");
  EXPECT_EQ(session->finish(), 0) << session->screen();

  const auto screen = test::strip_escapes(session->screen());
  EXPECT_TRUE(has(screen, "    Compose    " + compose().string() + "\n")) << screen;
  EXPECT_TRUE(has(screen, "    Containers 2\n")) << screen;
  EXPECT_TRUE(has(screen, "    Data folder /srv/zelv/data\n")) << screen;
  EXPECT_TRUE(has(screen, "back up the database daily at 02:00")) << screen;
  EXPECT_TRUE(has(screen, "MySQL login from the env files works")) << screen;
  EXPECT_TRUE(has(screen, "token check on port 9091\n")) << screen;
  EXPECT_TRUE(has(screen, "\n  Connected\n")) << screen;

  const auto config = config::load_config().value();
  EXPECT_EQ(config.docker_compose_path, compose().string());
  EXPECT_EQ(config.server_ip, "192.168.1.20");
  EXPECT_EQ(config.zelv_data_path, "/srv/zelv/data");
  EXPECT_EQ(config.docker_log_dirs, std::vector<std::string>{"/srv/zelv/logs/orv"});
  EXPECT_EQ(config.mysql_user, *test::peer_env("ZENTRIX_TEST_MYSQL_USER"));
  ASSERT_TRUE(config.daemon);
  EXPECT_EQ(config.daemon->port, 9091);
  // The fixture sets no key, so the flow has to supply one; its value cannot be known here, just
  // that it is there.
  EXPECT_FALSE(config.daemon->api_key.empty());
  EXPECT_EQ(config.daemon->backup_schedule.backup_time, "02:00");
  EXPECT_TRUE(config.setup_completed);

  const auto audit = test::read_text(base.path() / "audit.log");
  // mysql_password has an audit line like the other keys, while the check further down makes sure
  // that its value is not in the log.
  for (const auto* key : {"docker_compose_path", "server_ip", "zelv_data_path", "mysql_user", "mysql_password",
                          "docker_log_dirs"}) {
    EXPECT_TRUE(has(audit, std::string("connect\tzentrix.toml\t") + key + "\t")) << key << "\n" << audit;
  }
  EXPECT_FALSE(has(audit, *test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"))) << audit;
  EXPECT_FALSE(has(screen, *test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"))) << screen;
  EXPECT_TRUE(has(audit, "connect\tfirebase\tserverIp\t")) << audit;

  // serverIp is replaced and two fields are added, and name is still there, so the write leaves
  // the rest of the record in place.
  const auto fields = cloud.document_fields("hospital/H1").value();
  EXPECT_EQ(fields["serverIp"]["stringValue"], "192.168.1.20");
  EXPECT_EQ(fields["dataLocation"]["stringValue"], "/srv/zelv/data");
  EXPECT_EQ(fields["deployment_mode"]["stringValue"], "docker");
  EXPECT_EQ(fields["name"]["stringValue"], "City Hospital");

  const auto stopped_set = test::read_text(base.path() / "stopped-services.json");
  // The quotes make the whole name match, not a part of a longer one.
  EXPECT_TRUE(has(stopped_set, "\"" + stopped + "\"")) << stopped_set;
  EXPECT_FALSE(has(stopped_set, "\"" + running + "\"")) << stopped_set;
}

TEST_F(ConnectRun, EveryEarlyEndLeavesTheServerAsItWas) {
  {
    // Only a container of another image.
    const auto foreign = janitor.add(test::unique_name("web"));
    // The name has the same prefix as the hospital containers, so it is the image that keeps this
    // one from counting.
    test::docker_ok({"create", "--name", foreign, *test::peer_env("ZENTRIX_TEST_BB_IMAGE"), "sleep", "600"});
    auto session = start();
    EXPECT_EQ(session->finish(), 1) << session->screen();
    EXPECT_TRUE(has(test::strip_escapes(session->screen()),
                    "flow error: No Zelv containers on this server (checked every container, running or stopped). "
                    "Connect only works on an existing setup, so nothing was changed."))
        << session->screen();
    expect_untouched();
  }
  // Comes after the first block, which needs a server without hospital containers, and serves both
  // blocks below.
  hospital_container(false);
  {
    auto session = start();
    ASSERT_TRUE(session->wait_for("Connect this server?")) << session->screen();
    session->send("n");
    EXPECT_EQ(session->finish(), 1) << session->screen();
    EXPECT_TRUE(has(session->screen(), "flow error: Nothing was changed.")) << session->screen();
    expect_untouched();
  }
  // Breaks the login from the env files, so the flow has to ask for one.
  write_database_env("not-the-password");
  {
    auto session = start();
    ASSERT_TRUE(session->wait_for("Connect this server?")) << session->screen();
    session->send("y");
    // Enter accepts the offered user and the password is wrong each time. Earlier prompts stay in
    // the output, so the attempt number says which occurrence to wait for; after the third failure
    // the flow gives up.
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(session->wait_for_nth("? MySQL user", attempt)) << session->screen();
      session->send("\r");
      ASSERT_TRUE(session->wait_for_nth("? Password for", attempt)) << session->screen();
      session->send("wrong\r");
    }
    EXPECT_EQ(session->finish(), 1) << session->screen();
    const auto screen = test::strip_escapes(session->screen());
    EXPECT_TRUE(has(screen, "Couldn't log in to MySQL with '" + *test::peer_env("ZENTRIX_TEST_MYSQL_USER") +
                                "' — backups need a working login."))
        << screen;
    EXPECT_TRUE(has(screen, "flow error: Couldn't log in to MySQL, so backups can't run. Nothing was changed.")) << screen;
    // The operator had already agreed to connect, so this shows that the login is settled before
    // the configuration or the cloud record is written.
    expect_untouched();
  }
}

}  // namespace
}  // namespace zentrix::onboard
