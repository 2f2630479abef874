// The docker-path steps against the real engine (scripts/test starts it in its own
// network namespace), a real registry with password login started here beside it, the
// real compose and MariaDB, and the boot task with a recording systemctl.

#include "commands/setup_docker_steps.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "config/store.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "net/http_client.h"
#include "base/text.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/subprocess.h"
#include "secret/credentials.h"
#include "services/control.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/docker_peer.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/private_engine.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// An executable script.
void write_script(const fs::path& path, const std::string& body) {
  ASSERT_TRUE(os::write_file_atomic(path, "#!/bin/sh\n" + body, 0755));
}

// A folder first in PATH whose `name` records its arguments, one call a line, and then
// runs the real program.
void record_calls(const fs::path& bin, const std::string& name, const std::string& real) {
  write_script(bin / name, "printf '%s\\n' \"$*\" >> '" + (bin / (name + ".calls")).string() + "'\nexec " + real +
                               " \"$@\"\n");
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A bcrypt hash for an htpasswd file: the registry checks logins against it.
std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 5, nullptr, 0, salt, sizeof salt)) return {};
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  return hash && hash[0] == '$' ? hash : std::string();
}

// A service-account key longer than the 72 bytes bcrypt reads: the registry accepts any
// key that begins with the same 72 bytes, so only Docker's stored credentials show that
// the whole key went to the login.
std::string key_text(const std::string& head) {
  std::string key = R"({"type": "service_account", "project_id": ")" + head + R"(", "client_email": "zx@example.test", )";
  key += R"("private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC-tail-only\n"})";
  return key;
}

class PullImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
    ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/docker-registry"), "docker-registry");
    host_.emplace("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
    config_env_.emplace("DOCKER_CONFIG", (work_ / "docker-config").string());
    fs::create_directories(work_ / "docker-config");
    fs::create_directories(work_ / "bin");
    record_calls(work_ / "bin", "docker", "/usr/local/bin/docker");
    if (!fs::exists("/usr/local/bin/docker")) record_calls(work_ / "bin", "docker", "/usr/bin/docker");
    path_.emplace("PATH", (work_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");

    // The registry, in the engine's namespace where the engine reaches it on loopback.
    const std::string port = std::to_string(test::free_tcp_port());
    registry_host_ = "127.0.0.1:" + port;
    const std::string hash = bcrypt(key_.substr(0, 72));
    ASSERT_FALSE(hash.empty());
    write_text(work_ / "htpasswd", "_json_key:" + hash + "\n");
    write_text(work_ / "registry.yml", "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " +
                                           (work_ / "registry").string() + "\nhttp:\n  addr: " + registry_host_ +
                                           "\nauth:\n  htpasswd:\n    realm: zentrix-test\n    path: " +
                                           (work_ / "htpasswd").string() + "\n");
    // Its log goes to a file: it reports every refused login at length.
    registry_.emplace(test::start_program({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", (work_ / "registry.log").string(),
                                           "nsenter", "--net=" + *test::peer_env("ZENTRIX_TEST_DOCKER_NETNS"),
                                           "docker-registry", "serve", (work_ / "registry.yml").string()}));
    ASSERT_TRUE(registry_->started());
    ASSERT_TRUE(test::wait_until([&] {
      return docker({"login", "-u", "_json_key", "--password-stdin", registry_host_}, key_).success();
    }, std::chrono::seconds(30))) << "registry did not come up";

    // One repository path per run; the busybox image stands for every service.
    path_prefix_ = registry_host_ + "/" + test::unique_name();
    registry_env_.emplace("ZENTRIX_IMAGE_REGISTRY", path_prefix_);
    ASSERT_TRUE(secret::write_encrypted_credentials(work_ / "key.enc", key_));
    test::change_config([&](config::ZentrixConfig& c) { c.gcs_credentials_path = (work_ / "key.enc").string(); });
  }
  void TearDown() override {
    for (const auto& ref : refs_) test::docker_cli({"rmi", "-f", ref});
  }

  os::CommandOutput docker(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    os::Command c;
    c.description = "test docker";
    c.argv = {"docker"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.stdin_data = std::move(input);
    c.timeout = std::chrono::seconds(120);
    auto out = os::run_command(c);
    return out ? *out : os::CommandOutput{};
  }
  std::string ref(std::size_t i) const {
    return path_prefix_ + "/" + std::string(kSetupImages[i].name) + ":" + std::string(kSetupImages[i].tag);
  }
  // Pushes the first `count` images of the list, then drops them from the engine so that
  // the step has to pull them.
  void publish(std::size_t count) {
    const std::string base = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
    for (std::size_t i = 0; i < count; ++i) {
      refs_.push_back(ref(i));
      ASSERT_TRUE(docker({"tag", base, ref(i)}).success());
      const auto pushed = docker({"push", ref(i)});
      ASSERT_TRUE(pushed.success()) << pushed.stderr_text;
      ASSERT_TRUE(docker({"rmi", ref(i)}).success());
    }
    fs::remove(work_ / "docker-config" / "config.json");
    fs::remove(work_ / "bin" / "docker.calls");
  }
  std::string calls() const { return fs::exists(work_ / "bin" / "docker.calls") ? read_text(work_ / "bin" / "docker.calls") : ""; }

  const std::string key_ = key_text("zentrix-test-project");
  test::TempBaseDir base_;
  test::TempDir work_;
  std::optional<test::ScopedEnv> host_, config_env_, path_, registry_env_;
  std::optional<test::ChildProcess> registry_;
  std::string registry_host_, path_prefix_;
  std::vector<std::string> refs_;
};

TEST_F(PullImages, LogsInWithTheWholeKeyOnStandardInputAndPullsAllEleven) {
  publish(std::size(kSetupImages));
  test::LogCapture log("commands");
  const auto pulled = setup_pull_images();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(log.count_starting("Docker authenticated with " + registry_host_), 1u);
  EXPECT_EQ(log.count_starting("Setup: pulled 11 images"), 1u);
  for (std::size_t i = 0; i < std::size(kSetupImages); ++i) {
    EXPECT_TRUE(docker({"image", "inspect", ref(i)}).success()) << ref(i);
  }
  const auto stored = nlohmann::json::parse(read_text(work_ / "docker-config" / "config.json"));
  EXPECT_EQ(stored["auths"][registry_host_]["auth"], base64("_json_key:" + key_));
  const std::string argv = calls();
  EXPECT_TRUE(argv.starts_with("login -u _json_key --password-stdin " + registry_host_ + "\npull " + ref(0) + "\n"))
      << argv;
  EXPECT_EQ(argv.find("zentrix-test-project"), std::string::npos);
  EXPECT_EQ(argv.find("tail-only"), std::string::npos);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("tail-only"), std::string::npos) << line;
}

TEST_F(PullImages, ARefusedLoginOnlyWarnsAndAMissingImageStopsThePulls) {
  publish(3);
  // The first three are there: the fourth is missing and the rest are never asked for.
  auto missing = setup_pull_images();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to pull " + ref(3) + ": ")) << missing.error();
  EXPECT_NE(missing.error().find("manifest unknown"), std::string::npos) << missing.error();
  const std::string argv = calls();
  EXPECT_NE(argv.find("pull " + ref(3) + "\n"), std::string::npos);
  EXPECT_EQ(argv.find("pull " + ref(4)), std::string::npos);

  // Another key: the registry refuses the login, the step goes on and the pulls fail.
  ASSERT_TRUE(secret::write_encrypted_credentials(work_ / "key.enc", key_text("someone-elses-project")));
  ASSERT_TRUE(docker({"rmi", ref(0)}).success());
  fs::remove(work_ / "docker-config" / "config.json");
  test::LogCapture log("commands");
  auto refused = setup_pull_images();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to pull " + ref(0) + ": ")) << refused.error();
  EXPECT_EQ(log.count_starting("docker login warning: "), 1u);
  EXPECT_EQ(log.count_starting("Docker authenticated"), 0u);
}

TEST(PullImagesSettings, CredentialsMustBeConfiguredAndPresent) {
  test::TempBaseDir base;
  // Said to the window and to the terminal alike: both ways to set it are named.
  const std::string where = "in Settings (gcs_credentials_path in " + config::config_path().string() + ")";
  EXPECT_EQ(setup_pull_images(), std::unexpected("GCS credentials path not configured. Set it " + where +
                                                 " before pulling images."));
  test::change_config([](config::ZentrixConfig& c) { c.gcs_credentials_path = ""; });
  EXPECT_EQ(setup_pull_images(), std::unexpected("GCS credentials file not found at ''. Configure it " + where + " first."));
  test::TempDir dir;
  write_text(dir / "key.enc", "not encrypted");
  test::change_config([&](config::ZentrixConfig& c) { c.gcs_credentials_path = (dir / "key.enc").string(); });
  EXPECT_TRUE(setup_pull_images().error().starts_with("Failed to read credentials: ")) << setup_pull_images().error();
  EXPECT_EQ(registry_host("registry.zelv.health/zelv/images"), "registry.zelv.health");
  EXPECT_EQ(registry_host("127.0.0.1:5000/zelv"), "127.0.0.1:5000");
}

// Compose, with the plug-in shim of scripts/test or without any plug-in.
class StartServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
    host_.emplace("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
    fs::create_directories(work_ / "bin");
    record_calls(work_ / "bin", "docker-compose", "/usr/bin/docker-compose");
    path_.emplace("PATH", (work_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
    compose_ = work_ / test::unique_name() / "docker-compose.yml";
    test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = compose_.string(); });
    write_text(compose_, "services:\n  idle:\n    image: " +
                             test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1") +
                             "\n    command: [\"sleep\", \"300\"]\n    network_mode: none\n");
  }
  void TearDown() override {
    if (compose_.empty()) return;
    const std::string project = compose_.parent_path().filename().string();
    auto ids = test::docker_cli({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + project});
    std::istringstream in(ids.stdout_text);
    for (std::string id; in >> id;) test::docker_cli({"rm", "-f", id});
  }
  bool running() const {
    const std::string project = compose_.parent_path().filename().string();
    auto ids = test::docker_cli({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project});
    return !base::trim(ids.stdout_text).empty();
  }
  bool standalone_ran() const { return fs::exists(work_ / "bin" / "docker-compose.calls"); }

  test::TempBaseDir base_;
  test::TempDir work_;
  std::optional<test::ScopedEnv> host_, path_, docker_config_;
  fs::path compose_;
  const SetupWaits no_wait_{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
};

TEST_F(StartServices, ThroughThePlugInShim) {
  docker_config_.emplace("DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG"));
  const auto started = setup_start_services(no_wait_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(running());
  EXPECT_FALSE(standalone_ran());
  // Another compose error is returned at once: the standalone program is not tried.
  write_text(compose_, "services: [\n");
  const auto broken = setup_start_services(no_wait_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to start services: ")) << broken.error();
  EXPECT_FALSE(standalone_ran());
}

// The real client without any plug-in refuses "-f" as a flag of its own.
TEST_F(StartServices, WithoutThePlugInFallsBackToDockerCompose) {
  docker_config_.emplace("DOCKER_CONFIG", (work_ / "no-plugins").string());
  fs::create_directories(work_ / "no-plugins");
  const auto started = setup_start_services(no_wait_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(running());
  EXPECT_EQ(read_text(work_ / "bin" / "docker-compose.calls"), "-f " + compose_.string() + " up -d\n");
}

// The step is an operator's start of every service of the compose file: it ends their stops
// by hand, and no other's.
TEST_F(StartServices, TheStepEndsTheStopsByHandOfTheFilesContainers) {
  docker_config_.emplace("DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG"));
  const std::string named = test::unique_name("setup");
  const std::string other = test::unique_name("other");
  write_text(compose_, read_text(compose_) + "    container_name: " + named + "\n");
  ASSERT_TRUE(services::mark_manually_stopped(named));
  ASSERT_TRUE(services::mark_manually_stopped(other));
  const auto started = setup_start_services(no_wait_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(running());
  EXPECT_FALSE(services::is_manually_stopped(named));
  EXPECT_TRUE(services::is_manually_stopped(other));
}

// How other clients without the plug-in answer, against an answer that is an error of
// compose itself.
TEST_F(StartServices, OnlyAMissingPlugInFallsBack) {
  struct Case {
    std::string answer;
    bool falls_back;
  };
  const Case cases[] = {
      {"docker: unknown command: docker compose", true},
      {"docker: 'compose' is not a docker command.", true},
      {"no such service: idle", false},
  };
  for (const auto& c : cases) {
    fs::remove(work_ / "bin" / "docker-compose.calls");
    write_script(work_ / "bin" / "docker", "echo \"" + c.answer + "\" >&2\nexit 1\n");
    const auto started = setup_start_services(no_wait_);
    EXPECT_EQ(standalone_ran(), c.falls_back) << c.answer;
    if (c.falls_back) {
      EXPECT_TRUE(started) << started.error();
    } else {
      EXPECT_EQ(started, std::unexpected("Failed to start services: " + c.answer));
    }
  }
}

// The standalone compose answers an engine it cannot reach with a Python traceback of
// about a hundred lines: the step says its last line and where the whole of it is kept.
TEST(StartServicesSettings, ALongComposeAnswerIsItsLastLineAndTheFileThatKeepsIt) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/docker-compose"), "docker-compose is installed");
  test::TempBaseDir base;
  test::TempDir work;
  fs::create_directories(work / "bin");
  // A docker without the compose plug-in: the standalone program is run.
  write_script(work / "bin" / "docker", "echo \"docker: 'compose' is not a docker command.\" >&2\nexit 1\n");
  test::ScopedEnv path("PATH", (work / "bin").string() + ":/usr/bin:/bin");
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (work / "dead.sock").string());
  const fs::path compose = work / "docker-compose.yml";
  write_text(compose, "services:\n  idle:\n    image: local/bb:1\n");
  test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = compose.string(); });

  const auto started = setup_start_services({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  ASSERT_FALSE(started);
  const fs::path kept = base.path() / kComposeOutputFile;
  const auto lines = base::split_lines(started.error());
  ASSERT_EQ(lines.size(), 2u) << started.error();
  EXPECT_TRUE(lines[0].starts_with("Failed to start services: docker.errors.DockerException: ")) << started.error();
  EXPECT_EQ(lines[1], "The whole output is in " + kept.string());
  const std::string whole = read_text(kept);
  EXPECT_TRUE(whole.starts_with("Traceback (most recent call last):\n")) << whole;
  EXPECT_GT(base::split_lines(whole).size(), 40u);
  EXPECT_TRUE(whole.ends_with(std::string(lines[0].substr(std::string_view("Failed to start services: ").size())) + "\n"))
      << whole;

  // A one-line answer is said whole, as before, and keeps no file.
  fs::remove(kept);
  write_script(work / "bin" / "docker", "echo 'no such service: idle' >&2\nexit 1\n");
  EXPECT_EQ(setup_start_services({std::chrono::milliseconds(0), std::chrono::milliseconds(0)}),
            std::unexpected(std::string("Failed to start services: no such service: idle")));
  EXPECT_FALSE(fs::exists(kept));
}

TEST(StartServicesSettings, NoComposeFile) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) { c.docker_compose_path = "/nonexistent/zx/docker-compose.yml"; });
  EXPECT_EQ(setup_start_services({}),
            std::unexpected(std::string(
                "docker-compose.yml not found at /nonexistent/zx/docker-compose.yml. Run 'Generate configuration' first.")));
}

services::ServiceInfo service(const char* name, services::ServiceStatus status, bool infra = false) {
  services::ServiceInfo row;
  row.name = name;
  row.status = status;
  row.infra = infra;
  return row;
}

TEST(HealthCheck, AtLeastOneRunningServicePasses) {
  using S = services::ServiceStatus;
  using config::DeploymentMode;
  const std::vector<services::ServiceInfo> partly = {service("a", S::Running), service("b", S::Stopped),
                                                    service("c", S::Running), service("d", S::Error),
                                                    service("e", S::Running)};
  const auto verdict = health_check_verdict(partly, DeploymentMode::Docker, "/x");
  EXPECT_EQ(verdict.result, HealthStepResult("Not running: b (stopped), d (error)."));
  EXPECT_EQ(verdict.running, 3u);
  EXPECT_EQ(verdict.total, 5u);
  EXPECT_EQ(verdict.stopped, (std::vector<std::string>{"b (stopped)", "d (error)"}));

  const std::vector<services::ServiceInfo> none_running = {service("a", S::Starting), service("b", S::NotInstalled)};
  // The database and the file server answer, as host rows or as containers; no hospital
  // service runs.
  const std::vector<services::ServiceInfo> only_infra = {
      service("Database", S::Running, true), service("File Server", S::Running, true),
      service("PACS", S::Stopped), service("zelv-auth", S::NotInstalled)};
  const std::vector<services::ServiceInfo> infra_containers = {service("MySQL", S::Running),
                                                               service("File Server", S::Running),
                                                               service("Auth", S::Stopped)};
  const std::vector<services::ServiceInfo> infra_alone = {service("Database", S::Running, true),
                                                          service("MySQL", S::Running)};
  const std::vector<std::string> no_names;
  struct Case {
    std::vector<services::ServiceInfo> rows;
    std::vector<std::string> expected;
    DeploymentMode mode;
    HealthStepResult result;
  };
  const auto failed = [](std::string text) { return HealthStepResult(std::unexpected(std::move(text))); };
  const Case cases[] = {
      {{}, no_names, DeploymentMode::Docker, failed("No services detected. Ensure Docker is running and services started.")},
      {{}, no_names, DeploymentMode::Native, failed("No services detected. Check that JARs were downloaded and started.")},
      {infra_alone, no_names, DeploymentMode::Docker,
       failed("No services detected. Ensure Docker is running and services started.")},
      {none_running, no_names, DeploymentMode::Docker,
       failed("No services are running. Check Docker logs for errors. Not running: a (starting), b (not installed).")},
      {none_running, no_names, DeploymentMode::Native,
       failed("No services are running. Check logs in /srv/zx/logs. Not running: a (starting), b (not installed).")},
      {only_infra, no_names, DeploymentMode::Docker,
       failed("No services are running. Check Docker logs for errors. Not running: PACS (stopped), zelv-auth (not "
              "installed).")},
      {only_infra, no_names, DeploymentMode::Native,
       failed("No services are running. Check logs in /srv/zx/logs. Not running: PACS (stopped), zelv-auth (not "
              "installed).")},
      {infra_containers, no_names, DeploymentMode::Docker,
       failed("No services are running. Check Docker logs for errors. Not running: Auth (stopped).")},
      // A service of the compose file without a container counts as not running.
      {infra_alone, {"Auth"}, DeploymentMode::Docker,
       failed("No services are running. Check Docker logs for errors. Not running: Auth (not created).")},
      {{service("MySQL", S::Running), service("Auth", S::Running)}, {"Auth", "PACS"}, DeploymentMode::Docker,
       HealthStepResult("Not running: PACS (not created).")},
      {{service("Database", S::Running, true), service("zelv-auth", S::Running), service("zelv-pacs", S::NotInstalled)},
       no_names, DeploymentMode::Native, HealthStepResult("Not running: zelv-pacs (not installed).")},
      {{service("Database", S::Stopped, true), service("Auth", S::Running)}, {"Auth"}, DeploymentMode::Docker,
       HealthStepResult("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_check_verdict(c.rows, c.mode, "/srv/zx/logs", c.expected).result, c.result)
        << (c.result ? *c.result : c.result.error());
  }
}

// On the engine: the database's container runs and the hospital's service is stopped.
TEST(HealthCheck, StoppedServicesBesideARunningDatabaseFail) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::PrivateEngine engine;
  ZENTRIX_REQUIRE_PRIVATE_ENGINE(engine);
  test::TempBaseDir base;
  test::ScopedEnv docker_host("DOCKER_HOST", engine.host());
  const fs::path compose = base.path() / "deploy" / "docker-compose.yml";
  write_text(compose, "services:\n  auth:\n    image: x\n  pacs:\n    image: y\n");
  test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = compose.string(); });
  const std::string loop = "trap 'exit 0' TERM; while true; do sleep 1; done";
  for (const auto& [name, repository] : {std::pair{"zelvsql", "local/mysql"}, std::pair{"auth", "local/zelv-auth"}}) {
    engine.docker_ok({"tag", test::PrivateEngine::kImage, std::string(repository) + ":1"});
    engine.docker_ok({"create", "--pull", "never", "--network", "none", "--name", name, std::string(repository) + ":1",
                      "sh", "-c", loop});
  }
  engine.docker_ok({"start", "zelvsql", "auth"});
  engine.docker_ok({"stop", "-t", "1", "auth"});
  const SetupWaits now{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  const auto stopped = setup_health_check(now);
  ASSERT_FALSE(stopped) << *stopped;
  EXPECT_EQ(stopped.error(),
            "No services are running. Check Docker logs for errors. Not running: Auth (stopped), PACS (not created).");
  engine.docker_ok({"start", "auth"});
  const auto running = setup_health_check(now);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, "Not running: PACS (not created).");
}

TEST(HealthCheck, NativeModeWithNothingInstalledNamesTheLogsFolder) {
  // The database and file server rows are whatever answers on their ports: in a namespace
  // of its own nothing does, whatever this machine runs.
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Native;
    c.native_logs_dir = "/srv/zelv/native-logs";
  });
  const SetupWaits now{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  EXPECT_EQ(setup_health_check(now),
            HealthStepResult(std::unexpected(std::string("No services detected. Check that JARs were downloaded and started."))));

  // An installed service that does not run is named beside the logs folder.
  const auto cfg = config::load_config();
  ASSERT_TRUE(cfg);
  const fs::path jars = config::resolve_jars_dir(*cfg);
  fs::create_directories(jars);
  write_text(jars / "zelv-auth-1.jar", "jar");
  services::JarManifest manifest;
  manifest.service = "zelv-auth";
  manifest.active.emplace();
  manifest.active->file = "zelv-auth-1.jar";
  ASSERT_TRUE(services::save_jar_manifest(jars, manifest));
  services::clear_native_name_cache();
  EXPECT_EQ(setup_health_check(now),
            HealthStepResult(std::unexpected(std::string(
                "No services are running. Check logs in /srv/zelv/native-logs. Not running: zelv-auth (stopped)."))));
}

class ConfigureBackups : public ::testing::Test {
 protected:
  test::TempBaseDir base_;
  test::TempDir work_;
};

TEST_F(ConfigureBackups, EmptyPasswordRunsNoClient) {
  write_script(work_ / "mysql", "touch '" + (work_ / "ran").string() + "'\n");
  test::ScopedEnv path("PATH", work_.path().string() + ":/usr/bin:/bin");
  test::change_config([](config::ZentrixConfig& c) {
    c.backup_enabled = false;
    c.mysql_password = "";
  });
  test::LogCapture log("commands");
  ASSERT_TRUE(setup_configure_backups());
  EXPECT_TRUE(config::load_config()->backup_enabled);
  EXPECT_TRUE(fs::is_directory(base_.path() / "backups"));
  EXPECT_FALSE(fs::exists(work_ / "ran"));
  EXPECT_EQ(log.count_starting("Setup: MySQL"), 0u);
}

// The step is ok only when backups can reach the database with the configured login; a
// login that does not work (a wrong password, nothing listening) fails it with the reason.
TEST_F(ConfigureBackups, ChecksTheLoginAndFailsWithTheReason) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  // An option file with another password: it must not win over the configured one.
  write_text(work_ / ".my.cnf", "[client]\npassword=not-the-password\n");
  test::ScopedEnv home("HOME", work_.path().string());
  const auto port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  const std::uint16_t closed = test::free_tcp_port();
  struct Case {
    std::string password;
    std::uint16_t port;
    std::string logged;
    std::string reason;  // empty: the step is ok
  };
  const Case cases[] = {
      {*test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"), port, "Setup: MySQL connectivity verified for backups", ""},
      {"wrong-password", port, "Setup: MySQL not reachable — backups will fail until database settings are corrected",
       "Access denied for user"},
      {*test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"), closed,
       "Setup: MySQL not reachable — backups will fail until database settings are corrected", "Can't connect to server"},
  };
  for (const auto& c : cases) {
    test::change_config([&](config::ZentrixConfig& cfg) {
      cfg.backup_enabled = false;
      cfg.mysql_host = *test::peer_env("ZENTRIX_TEST_MYSQL_HOST");
      cfg.mysql_port = c.port;
      cfg.mysql_user = *test::peer_env("ZENTRIX_TEST_MYSQL_USER");
      cfg.mysql_password = c.password;
    });
    test::LogCapture log("commands");
    const auto step = setup_configure_backups();
    EXPECT_EQ(step.has_value(), c.reason.empty()) << c.password << " " << c.port;
    if (!step) {
      EXPECT_TRUE(step.error().starts_with(
          "Backups are switched on, but they cannot reach the database with the configured login ("))
          << step.error();
      EXPECT_NE(step.error().find(c.reason), std::string::npos) << step.error();
      EXPECT_EQ(step.error().find(c.password), std::string::npos) << step.error();
    }
    EXPECT_EQ(log.count_starting(c.logged), 1u) << c.password;
    EXPECT_TRUE(config::load_config()->backup_enabled) << "saved before the check";
  }
}

TEST(InstallDaemon, MakesAKeyAndDrivesSystemd) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  write_script(bin / "systemctl", "echo \"$*\" >> '" + (bin / "calls").string() +
                                      "'\n[ \"$1\" = is-enabled ] && echo enabled\nexit 0\n");
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  platform::BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                          .executable = "/usr/bin/env", .executable_error = {}, .root = os::is_root()};
  host.answer_wait = std::chrono::milliseconds(0);
  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.daemon = config::default_daemon_config();
    c.daemon->port = port;
  });
  test::LogCapture log("commands");
  // The unit is registered, but its daemon (a stand-in) is not running: the step says so.
  const auto installed = setup_install_daemon(host);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find(", but the daemon is not running: it ended at once (see " +
                                   (base.path() / "daemon.log").string() + ")"),
            std::string::npos)
      << installed.error();
  const auto cfg = config::load_config().value();
  ASSERT_TRUE(cfg.daemon);
  EXPECT_EQ(cfg.daemon->port, port);
  EXPECT_EQ(cfg.daemon->api_key.size(), 32u);
  EXPECT_EQ(log.count_starting("Setup: generated a daemon API key"), 1u);
  EXPECT_EQ(log.count_starting("Setup: installing daemon service (Linux (systemd))"), 1u);
  EXPECT_TRUE(fs::exists(units / "zelv-zentrix.service"));
  EXPECT_NE(read_text(bin / "calls").find("start zelv-zentrix.service\n"), std::string::npos);

  // A second run keeps the key.
  EXPECT_FALSE(setup_install_daemon(host));
  EXPECT_EQ(config::load_config()->daemon->api_key, cfg.daemon->api_key);
  EXPECT_EQ(log.count_starting("Setup: generated a daemon API key"), 1u);
}

// The real program as the boot task without systemd: installed from a folder only root
// may change, started detached, answering on its port; a second run starts no other.
TEST(InstallDaemon, StartsTheRealDaemonOnceWithoutSystemd) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::TempDir install;
  test::TempDir run;
  test::ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", run.path().string());
  test::ScopedEnv autostart("ZENTRIX_AUTOSTART_DIR", (run / "autostart").string());
  const fs::path exe = install / "zelv-zentrix";
  fs::copy_file(test::program_path(), exe);
  fs::permissions(exe, fs::perms(0755));
  fs::permissions(install.path(), fs::perms(0755));
  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.daemon = config::default_daemon_config();
    c.daemon->port = port;
  });
  const platform::BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                                .executable = exe, .executable_error = {}, .root = true};
  // Only the daemons of this copy count. Every process of it ends with the test, the one
  // each install starts detached too, even while it is still starting.
  const auto ours = [&] { return test::daemons_of(exe); };
  const test::EndProcessesOf end_ours(exe);

  ASSERT_TRUE(setup_install_daemon(host));
  EXPECT_EQ(config::load_config()->daemon->api_key.size(), 32u);
  const auto healthy = [&] {
    net::HttpRequest health;
    health.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    health.total_timeout = std::chrono::seconds(2);
    auto answer = net::http_request(health);
    return answer && answer->status == 200;
  };
  ASSERT_TRUE(test::wait_until(healthy, std::chrono::seconds(30)));
  std::vector<std::uint32_t> daemons;
  ASSERT_TRUE(test::wait_until([&] {
    daemons = ours();
    return daemons.size() == 1;
  }, std::chrono::seconds(30)));

  ASSERT_TRUE(setup_install_daemon(host));
  EXPECT_TRUE(test::wait_until([&] { return ours() == daemons; }, std::chrono::seconds(30)))
      << "the running daemon stays the only one";
  EXPECT_TRUE(healthy());
}

}  // namespace
}  // namespace zentrix::commands
