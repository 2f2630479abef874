// A daemon port or API key saved while the daemon runs: the daemon keeps serving with what
// it started with, so everything else must keep using that until the daemon restarts. The
// callers (command line, page) reach the running daemon and never call it another program;
// a service started meanwhile is pointed at the running daemon with the key it accepts,
// never at the new port, where another user listens; the save says a restart is pending.
// Once the daemon is gone (stopped, or killed and its record left behind), the settings
// count.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "daemon/proof.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/process.h"
#include "services/native_env.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStartedKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kSavedKey[] = "fedcba9876543210fedcba9876543210";

test::RawHttpAnswer keyed_post(std::uint16_t port, const std::string& key, const std::string& method,
                               const std::string& path, const std::string& body) {
  return test::http_exchange(
      "127.0.0.1", port,
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-API-Key: " + key +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

struct Saved {
  const char* name;
  bool port;
  bool key;
  int stop;  // how the daemon ends at the row's end
  const char* waiting;
};

TEST(DaemonInUse, ASavedPortOrKeyWaitsForTheDaemonsRestart) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root, to run the listener on the new port as another user");
  for (const Saved& row : {Saved{"port saved", true, false, SIGTERM, "the saved daemon.port takes effect"},
                           Saved{"key saved", false, true, SIGKILL, "the saved daemon.api_key takes effect"},
                           Saved{"both saved", true, true, SIGTERM, "the saved daemon.port and daemon.api_key take effect"}}) {
    SCOPED_TRACE(row.name);
    test::TempBaseDir base;
    const std::uint16_t port = test::free_tcp_port();
    test::hand_edit_config([&](config::ZentrixConfig& c) {
      auto daemon = config::default_daemon_config();
      daemon.port = port;
      daemon.api_key = kStartedKey;
      daemon.backup_schedule.enabled = false;
      c.daemon = daemon;
      c.telemetry_enabled = false;
    });
    // The daemon must not start or stop services of the machine.
    const fs::path tools = base.path() / "host-tools";
    fs::create_directories(tools);
    for (const char* tool : {"service", "systemctl"}) {
      ASSERT_TRUE(os::write_file_atomic(tools / tool, "#!/bin/sh\nexit 0\n", 0755));
    }
    test::DaemonProcess running(base.path(), {{"ZENTRIX_RUNTIME_DIR", (base.path() / "run").string()},
                                              {"PATH", tools.string() + ":" + os::env_or("PATH")}});
    ASSERT_TRUE(running.wait_listening()) << running.log();

    // Another user waits on the new port for whoever is sent there.
    const std::uint16_t new_port = row.port ? test::free_tcp_port() : port;
    int heard[2];
    ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
    std::optional<test::ChildProcess> listener;
    if (row.port) {
      listener.emplace(test::server_as_user(new_port, test::kNobody, R"({"access_token":"x"})", heard[1]));
      ASSERT_TRUE(listener->started());
    }
    ::close(heard[1]);
    ::fcntl(heard[0], F_SETFL, O_NONBLOCK);
    test::hand_edit_config([&](config::ZentrixConfig& c) {
      c.daemon->port = new_port;
      if (row.key) c.daemon->api_key = kSavedKey;
    });
    const auto cfg = config::load_config().value();

    // The record: the running daemon's, owner-only.
    const auto record = config::running_daemon_in(base.path());
    ASSERT_TRUE(record) << os::read_file(base.path() / config::kDaemonInUseFile).value_or("(no record)") << running.log();
    EXPECT_EQ(*record, (config::DaemonInUse{static_cast<os::Pid>(running.pid()), port, kStartedKey}));
    struct stat st {};
    ASSERT_EQ(::stat((base.path() / config::kDaemonInUseFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The command line and the page reach it.
    const auto reached = commands::running_daemon(cfg);
    ASSERT_TRUE(reached) << reached.error();
    ASSERT_TRUE(*reached);
    EXPECT_EQ((*reached)->port, port);
    const auto proven = daemon::proven_daemon(daemon::probe_local_daemon(cfg, 5s));
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->pid, static_cast<os::Pid>(running.pid()));

    // A service started now asks the running daemon for tokens, with the key it accepts.
    const auto env = services::build_service_environment(cfg, "zelv-pacs", {}, std::nullopt);
    EXPECT_EQ(env.at("ZELV_TOKEN_ENDPOINT"), "http://127.0.0.1:" + std::to_string(port) + "/api/gcp/token");
    EXPECT_EQ(env.at("ZELV_TOKEN_KEY"), kStartedKey);
    const auto token = keyed_post(port, env.at("ZELV_TOKEN_KEY"), "POST", "/api/gcp/token", R"({"service":"zelv-pacs"})");
    EXPECT_EQ(token.status, 412) << token.body;  // past the key: no cloud credentials here

    // A save says the change waits for the daemon's restart, and the shape stays.
    const auto put = keyed_post(port, kStartedKey, "PUT", "/api/config", R"({"hospital_code":"H1"})");
    ASSERT_EQ(put.status, 200) << put.body;
    const auto answer = nlohmann::json::parse(put.body, nullptr, false);
    EXPECT_EQ(answer.value("ok", false), true) << put.body;
    EXPECT_EQ(answer.value("daemon_restart_required", false), true) << put.body;
    EXPECT_NE(answer.value("notice", std::string()).find(row.waiting), std::string::npos) << put.body;
    EXPECT_EQ(config::load_config().value().daemon->port, new_port);

    // Gone (a kill leaves its record behind): the settings count.
    running.signal(row.stop);
    EXPECT_NE(running.wait_exit(), -1);
    EXPECT_EQ(fs::exists(base.path() / config::kDaemonInUseFile), row.stop == SIGKILL);
    EXPECT_FALSE(config::running_daemon_in(base.path()));
    EXPECT_FALSE(config::daemon_restart_notice(cfg));
    const auto after = config::daemon_in_use(cfg);
    EXPECT_EQ(after.port, new_port);
    EXPECT_EQ(after.api_key, row.key ? kSavedKey : kStartedKey);

    if (listener) {
      listener->signal(SIGKILL);
      (void)listener->wait();
    }
    EXPECT_EQ(test::drain_pipe(heard[0]), "");
    ::close(heard[0]);
  }
}

}  // namespace
}  // namespace zentrix
