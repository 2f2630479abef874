// Every door through which the command line, the page and the boot task reach this
// installation's daemon, with the daemon's port held by someone else while the daemon is
// down: an unprivileged user's server that answers 200 to everything (and plays the proof
// route as well as it can without the key), root's own stand-in, and the daemon of another
// installation on the same port. None of them is sent the key or a command, and no door
// says started or done.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "config/store.h"
#include "daemon/proof.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "os/paths.h"
#include "platform/boot_task.h"
#include "support/api_daemon.h"
#include "support/child_process.h"
#include "support/command_call.h"
#include "support/daemon_process.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/test_env.h"
#include "updates/self_update.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

struct DoorAnswer {
  bool done;         // the door said it started or did what it was asked
  std::string text;  // what it said
};

struct Door {
  std::string name;
  std::function<DoorAnswer()> call;
  // Whether its answer names who holds the port: a status says only "not running", and
  // the native start first looks for JARs it can start.
  bool names_holder = true;
};

DoorAnswer page(const platform::BootHost& host, std::string_view command, std::string_view args) {
  const auto answer = test::run_command(host, command, args).answer;
  return {answer.ok, answer.json};
}

template <class T>
DoorAnswer handed(const std::expected<T, std::string>& result) {
  return {result.has_value(), result ? std::string("(done)") : result.error()};
}

// Every door, for the installation of the current base folder (native mode, its port and
// key in zentrix.toml). The doors that start the daemon run `exe` through a boot task of
// the test's own.
std::vector<Door> doors(const platform::BootHost& host) {
  const auto cfg = [] { return config::load_config().value(); };
  return {
      {"command line: start", [=] { return handed(commands::control_by_daemon(cfg(), "zelv-pacs", "start")); }},
      {"command line: update", [=] { return handed(commands::update_by_daemon(cfg(), "zelv-pacs")); }},
      {"command line: apply", [=] { return handed(commands::apply_by_daemon(cfg(), "zelv-pacs")); }},
      {"command line: rollback", [=] { return handed(commands::rollback_by_daemon(cfg(), "zelv-pacs", std::nullopt)); }},
      {"command line: force restart", [=] { return handed(commands::force_restart_by_daemon(cfg(), "zelv-pacs")); }},
      {"command line: start File Server",
       [=] { return handed(commands::infra_action_here_or_by_daemon(cfg(), infra::kFileServer, "start")); }},
      {"page: start_service", [=] { return page(host, "start_service", R"({"name":"zelv-pacs"})"); }},
      {"page: restart_service", [=] { return page(host, "restart_service", R"({"name":"zelv-pacs"})"); }},
      {"page: force_free_and_restart",
       [=] { return page(host, "force_free_and_restart", R"({"serviceName":"zelv-pacs"})"); }},
      {"page: control_infra_service",
       [=] { return page(host, "control_infra_service", R"({"name":"File Server","action":"start"})"); }},
      {"page: update_native_service",
       [=] { return page(host, "update_native_service", R"({"serviceName":"zelv-pacs"})"); }},
      {"page: apply_service_update", [=] { return page(host, "apply_service_update", R"({"serviceName":"zelv-pacs"})"); }},
      {"page: rollback_native_service",
       [=] { return page(host, "rollback_native_service", R"({"serviceName":"zelv-pacs"})"); }},
      {"page: rollback_native_service_to",
       [=] { return page(host, "rollback_native_service_to", R"({"serviceName":"zelv-pacs","file":"zelv-pacs_b.jar"})"); }},
      {"page: get_daemon_status",
       [=] {
         const auto answer = test::run_command(host, "get_daemon_status").answer;
         return DoorAnswer{Json::parse(answer.json, nullptr, false).value("running", true), answer.json};
       },
       false},
      {"self-update: the daemon's version",
       [=] {
         const auto version = updates::daemon_version(config::effective_daemon_config(cfg()).port);
         return DoorAnswer{version.has_value(), version ? version->value_or("none") : version.error()};
       }},
      // The boot task's install, then its starts.
      {"page: setup_install_daemon", [=] { return page(host, "setup_install_daemon", "{}"); }},
      {"page: start_daemon", [=] { return page(host, "start_daemon", "{}"); }},
      {"command line: service start", [=] { return handed(platform::start_system_service(host)); }},
      {"page: setup_start_native_services", [=] { return page(host, "setup_start_native_services", "{}"); }, false},
  };
}

class DaemonDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_HOST(os::is_root(), "root, to run the attacker as another user");
    exe_ = install_.path() / "zelv-zentrix";
    fs::copy_file(test::program_path(), exe_);
    fs::permissions(exe_, fs::perms(0755));
    // The daemon's boot start asks the service manager for MySQL: the ones found first do nothing.
    fs::create_directories(tools_);
    for (const char* tool : {"service", "systemctl"}) test::write_text(tools_ / tool, "#!/bin/sh\nexit 0\n");
    for (const char* tool : {"service", "systemctl"}) fs::permissions(tools_ / tool, fs::perms(0755));
    port_ = test::free_tcp_port();
    configure(kKey);
  }

  // This installation: native, the daemon on port_ with `key`, and a JAR to start. An
  // administrator's edit: the program's own writers never take a stored key away.
  void configure(const std::string& key) {
    const auto jars = run_.path() / "jars";
    fs::create_directories(jars);
    test::write_text(jars / "zelv-pacs.jar", "not a jar");
    test::hand_edit_config([&](config::ZentrixConfig& c) {
      c.deployment_mode = config::DeploymentMode::Native;
      c.telemetry_enabled = false;
      c.jars_dir = jars.string();
      auto daemon = config::default_daemon_config();
      daemon.port = port_;
      daemon.api_key = key;
      daemon.backup_schedule.enabled = false;
      c.daemon = daemon;
    });
  }

  platform::BootHost host() const {
    return {.systemd = false, .unit_dir = {}, .task_file = base_.path() / "boot-task.json", .executable = exe_,
            .executable_error = {}, .root = true};
  }

  // Runs every door; each must fail, saying who holds the port.
  void expect_every_door_refused(const std::string& holder) {
    for (const auto& door : doors(host())) {
      SCOPED_TRACE(door.name);
      const auto answer = door.call();
      EXPECT_FALSE(answer.done) << answer.text;
      if (door.names_holder) EXPECT_NE(answer.text.find(holder), std::string::npos) << answer.text;
      // A daemon the doors started does not stay behind, and takes no part in the next row.
      test::wait_until([&] { return test::daemons_of(exe_).empty() && test::processes_of(exe_).empty(); }, 60s);
    }
  }

  test::TempBaseDir base_;
  test::TempDir install_;  // 0700, root's: a boot task runs only a program no one else may change
  test::TempDir run_;
  fs::path tools_ = run_.path() / "host-tools";
  test::ScopedEnv runtime_{"ZENTRIX_RUNTIME_DIR", (run_.path() / "run").string()};
  test::ScopedEnv autostart_{"ZENTRIX_AUTOSTART_DIR", (run_.path() / "autostart").string()};
  test::ScopedEnv engine_{"DOCKER_HOST", "unix://" + (run_.path() / "no-engine.sock").string()};
  test::ScopedEnv path_{"PATH", tools_.string() + ":" + os::env_or("PATH")};
  fs::path exe_;
  std::uint16_t port_ = 0;
};

// An unprivileged user answers on the port, with and without a key configured: it learns
// nothing but the nonces of the proof, and nothing says done.
TEST_F(DaemonDoors, AnUnprivilegedServerOnThePortGetsNoKeyAndNoCommand) {
  for (const std::string& key : {std::string(kKey), std::string()}) {
    SCOPED_TRACE(key.empty() ? "no key configured" : "a key configured");
    configure(key);
    const test::EndProcessesOf end_ours(exe_);
    int heard[2];
    ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
    // As close to the daemon's proof as a program without the key can come.
    const std::string proof = Json{{"pid", 4242}, {"base", base_.path().string()}, {"version", ZENTRIX_VERSION},
                                   {"proof", std::string(64, 'a')}}
                                  .dump();
    auto server = test::server_as_user(port_, test::kNobody, R"({"status":"ok","version":"9.9.9","ok":true,"success":true})",
                                       heard[1], {{"GET /api/daemon/proof", proof}});
    ::close(heard[1]);
    ASSERT_TRUE(server.started());
    ::fcntl(heard[0], F_SETFL, O_NONBLOCK);
    std::string requests;
    for (const auto& door : doors(host())) {
      SCOPED_TRACE(door.name);
      const auto answer = door.call();
      EXPECT_FALSE(answer.done) << answer.text;
      if (door.names_holder) {
        EXPECT_NE(answer.text.find(fmt::format("Another program holds port {}", port_)), std::string::npos)
            << answer.text;
      }
      requests += test::drain_pipe(heard[0]);
      test::wait_until([&] { return test::processes_of(exe_).empty(); }, 60s);
    }
    server.signal(SIGKILL);
    (void)server.wait();
    requests += test::drain_pipe(heard[0]);
    ::close(heard[0]);
    EXPECT_FALSE(requests.empty());
    // The key the install gives a daemon that had none counts as much.
    const auto stored = config::effective_daemon_config(config::load_config().value()).api_key;
    if (!stored.empty()) EXPECT_EQ(requests.find(stored), std::string::npos) << requests;
    // Asked to prove itself, and nothing else.
    std::size_t at = 0;
    for (std::size_t next; (next = requests.find("\n--\n", at)) != std::string::npos; at = next + 4) {
      EXPECT_TRUE(requests.substr(at, next - at).starts_with("GET /api/daemon/proof ")) << requests.substr(at, next - at);
      EXPECT_EQ(requests.substr(at, next - at).find("x-api-key"), std::string::npos);
    }
  }
}

// Root's own stand-in on the port (no other user's program): with a key configured, it is
// not believed without the key's proof.
TEST_F(DaemonDoors, AServerWithoutTheKeyIsNotBelievedWhoeverRunsIt) {
  const test::EndProcessesOf end_ours(exe_);
  std::mutex mutex;
  std::vector<test::HttpExchange> seen;
  test::LoopbackHttpServer server(
      [&](const test::HttpExchange& ex) {
        std::lock_guard lock(mutex);
        seen.push_back(ex);
        if (ex.path() == daemon::kProofPath) {
          return test::HttpReply::json(200, Json{{"pid", 4242}, {"base", base_.path().string()},
                                                 {"version", ZENTRIX_VERSION}, {"proof", ""}}
                                                .dump());
        }
        return test::HttpReply::json(200, R"({"status":"ok","ok":true,"success":true})");
      },
      port_);
  expect_every_door_refused(fmt::format("Another program holds port {}", port_));
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  for (const auto& ex : seen) {
    EXPECT_EQ(ex.path(), daemon::kProofPath) << ex.method << " " << ex.target;
    EXPECT_FALSE(ex.header("x-api-key")) << ex.target;
  }
}

// Two installations on one port: the daemon of the other one runs there; this one's doors
// neither reach it nor take it for their own, with or without a key of their own.
TEST_F(DaemonDoors, TheDaemonOfAnotherInstallationOnThePortIsNotThisOnes) {
  test::TempDir other_base;
  std::unique_ptr<test::ApiDaemon> other;
  {
    test::ScopedEnv there("ZENTRIX_BASE_DIR", other_base.path().string());
    test::ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (other_base.path() / "run").string());
    other = std::make_unique<test::ApiDaemon>();
    ASSERT_TRUE(other->listening()) << other->log();
  }
  for (const std::string& key : {std::string(kKey), std::string()}) {
    SCOPED_TRACE(key.empty() ? "no key configured" : "a key configured");
    port_ = other->port();
    configure(key);
    const test::EndProcessesOf end_ours(exe_);
    expect_every_door_refused(fmt::format("it says it is the daemon of the base folder {}", other_base.path().string()));
  }
}

// The genuine daemon proves itself, with its own process id, key or no key; the proof is
// bound to the nonce, the base folder and the key.
TEST(DaemonProof, TheDaemonProvesItselfAndNoOtherAnswerPasses) {
  test::TempBaseDir base;
  test::ApiDaemon genuine;
  ASSERT_TRUE(genuine.listening()) << genuine.log();
  const auto probe = daemon::probe_local_daemon(genuine.port(), "", base.path(), 5s);
  const auto proven = daemon::proven_daemon(probe);
  ASSERT_TRUE(proven);
  EXPECT_EQ(proven->pid, static_cast<os::Pid>(genuine.pid()));
  EXPECT_EQ(proven->version, ZENTRIX_VERSION);

  daemon::DaemonApiState keyed{kKey, std::chrono::steady_clock::now(), false, 9090};
  daemon::ApiRequest request;
  request.headers = {{"x-zentrix-nonce", std::string(32, '7')}};
  const auto reply = Json::parse(daemon::api_daemon_proof(request, keyed).body);
  const auto mac = [&](std::string_view key, std::string_view nonce, std::string_view folder, std::uint16_t port) {
    return daemon::proof_mac(key, nonce, folder, reply["pid"].get<os::Pid>(), ZENTRIX_VERSION, port);
  };
  EXPECT_EQ(reply["base"], base.path().string());
  EXPECT_EQ(reply["proof"], mac(kKey, std::string(32, '7'), base.path().string(), 9090));
  EXPECT_NE(reply["proof"], mac("another key", std::string(32, '7'), base.path().string(), 9090));
  EXPECT_NE(reply["proof"], mac(kKey, std::string(32, '8'), base.path().string(), 9090));
  EXPECT_NE(reply["proof"], mac(kKey, std::string(32, '7'), "/srv/other", 9090));
  EXPECT_NE(reply["proof"], mac(kKey, std::string(32, '7'), base.path().string(), 9096));

  // A program on the port that passes the proof request on to the daemon listening on
  // another port (the port was changed in the settings and the daemon not yet restarted)
  // gets the daemon's genuine answer, which names the daemon's port, not the one asked.
  for (const bool relayed : {true, false}) {
    std::atomic<std::uint16_t> daemon_port{0};
    test::LoopbackHttpServer relay{[&](const test::HttpExchange& ex) {
      if (ex.path() != daemon::kProofPath) return test::HttpReply::json(200, R"({"ok":true})");
      daemon::ApiRequest asked;
      asked.headers = {{"x-zentrix-nonce", ex.header(daemon::kNonceHeader).value_or("")}};
      daemon::DaemonApiState state{kKey, std::chrono::steady_clock::now(), false, daemon_port.load()};
      return test::HttpReply::json(200, daemon::api_daemon_proof(asked, state).body);
    }};
    daemon_port = relayed ? static_cast<std::uint16_t>(relay.port() + 1) : relay.port();
    const auto through = daemon::probe_local_daemon(relay.port(), kKey, base.path(), 5s);
    if (relayed) {
      const auto* other = std::get_if<daemon::ForeignListener>(&through);
      ASSERT_TRUE(other) << "a relayed proof was taken";
      EXPECT_NE(other->text.find("it does not prove this installation's API key"), std::string::npos) << other->text;
    } else {
      EXPECT_TRUE(daemon::proven_daemon(through)) << "the daemon's own port";
    }
  }
  for (const std::string& nonce : {std::string(), std::string("short"), std::string(32, 'G'), std::string(130, 'a')}) {
    request.headers = {{"x-zentrix-nonce", nonce}};
    EXPECT_EQ(daemon::api_daemon_proof(request, keyed).status, 400u) << nonce;
  }
  // Nothing on the port: no daemon, and no one else either.
  EXPECT_TRUE(std::holds_alternative<daemon::NoDaemon>(
      daemon::probe_local_daemon(test::free_tcp_port(), kKey, base.path(), 2s)));
}

}  // namespace
}  // namespace zentrix
