// The engine's socket and the ports the listings probe, held by an unprivileged user: the
// engine is sent nothing through another user's socket, and another user's answer on a
// port never makes a service look up.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/docker_client.h"
#include "commands/setup_docker_steps.h"
#include "config/store.h"
#include "onboard/connect_existing.h"
#include "os/file.h"
#include "os/environment.h"
#include "os/paths.h"
#include "os/process.h"
#include "remote_shell/remote_shell.h"
#include "secret/credentials.h"
#include <csignal>
#include "services/compose_run.h"
#include "services/listing.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/test_env.h"
#include "webserver/nginx_conf.h"

namespace zentrix::services {
namespace {

namespace fs = std::filesystem;

// Each door is given what the other user holds (a socket path, a port) and says whether
// it believed it: true when it took the other program for the engine or the service.
struct Door {
  const char* name;
  std::function<bool(const fs::path& socket, std::uint16_t port)> believed;
};

constexpr std::string_view kNobodys = "belongs to user nobody";
constexpr std::string_view kNoUnixSocket = "only unix:// sockets are supported";

std::string message_of(const AppError& error) { return error.message; }
std::string message_of(const std::string& message) { return message; }

TEST(EngineAndProbeProof, AnotherUsersSocketOrListenerIsNeitherSentToNorBelieved) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root, to hand the socket and the listener to nobody");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::TempDir work;

  // Nobody's "engine": a socket file of user nobody (made here, then given away).
  const fs::path socket = work.path() / "docker.sock";
  test::SilentListener engine(socket);
  ASSERT_TRUE(engine.ok());
  ASSERT_EQ(::lchown(socket.c_str(), test::kNobody, test::kNobody), 0);
  // A link to it from a folder the program trusts changes nothing.
  const fs::path link = work.path() / "link.sock";
  fs::create_symlink(socket, link);
  test::ScopedEnv host("DOCKER_HOST", "unix://" + link.string());

  // Docker tools that record their runs, first on PATH.
  const fs::path bin = work.path() / "bin";
  fs::create_directories(bin);
  const fs::path ran = work.path() / "docker-ran";
  for (const char* tool : {"docker", "docker-compose"}) {
    ASSERT_TRUE(os::write_file_atomic(bin / tool, "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\n", 0755));
  }
  test::ScopedEnv path("PATH", bin.string() + ":" + os::env_or("PATH"));

  int heard[2];
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  ::fcntl(heard[0], F_SETFL, O_NONBLOCK);

  // A registry key for the setup's login.
  ASSERT_TRUE(secret::write_encrypted_credentials(work.path() / "key.enc", R"({"type": "service_account"})"));
  test::change_config([&](config::ZentrixConfig& c) { c.gcs_credentials_path = (work.path() / "key.enc").string(); });
  // The tools asked over TCP, as DOCKER_HOST may say: there is no owner to check, so they
  // are refused as the engine client refuses such a DOCKER_HOST.
  const auto over_tcp = [](std::uint16_t port) {
    return test::ScopedEnv("DOCKER_HOST", fmt::format("tcp://127.0.0.1:{}", port));
  };
  // A docker tool's outcome: believed when it was taken or a tool ran; a refusal says why.
  const auto answered = [&](const auto& outcome, std::string_view why) {
    if (!outcome) EXPECT_NE(message_of(outcome.error()).find(why), std::string::npos) << message_of(outcome.error());
    return outcome.has_value() || fs::exists(ran);
  };

  const std::vector<Door> doors = {
      {"engine API: connect",
       [](const fs::path&, std::uint16_t) {
         auto docker = clients::DockerClient::connect(std::chrono::seconds(30));
         if (!docker) {
           EXPECT_NE(docker.error().message.find("belongs to user nobody"), std::string::npos) << docker.error().message;
         }
         return docker.has_value();
       }},
      {"docker tools: compose",
       [&](const fs::path&, std::uint16_t) {
         test::write_text(work.path() / "docker-compose.yml", "services: {}\n");
         auto made = run_docker_compose(work.path() / "docker-compose.yml", {"up", "-d"});
         if (!made) {
           EXPECT_NE(made.error().message.find("belongs to user nobody"), std::string::npos) << made.error().message;
         }
         return made.has_value() || fs::exists(ran);
       }},
      {"remote shell: docker ps",
       [](const fs::path&, std::uint16_t) {
         auto ran = remote_shell::run_shell_command("docker ps");
         if (!ran) {
           EXPECT_NE(ran.error().message.find("belongs to user nobody"), std::string::npos) << ran.error().message;
         }
         return ran.has_value();
       }},
      {"remote shell: docker-compose ps",
       [&](const fs::path&, std::uint16_t) {
         return answered(remote_shell::run_shell_command("docker-compose ps"), kNobodys);
       }},
      {"connect wizard: docker info and the listing's compose file",
       [&](const fs::path&, std::uint16_t) { return answered(onboard::connect_existing_setup(), kNobodys); }},
      {"tcp:// DOCKER_HOST: compose",
       [&](const fs::path&, std::uint16_t port) {
         const auto tcp = over_tcp(port);
         test::write_text(work.path() / "docker-compose.yml", "services: {}\n");
         return answered(run_docker_compose(work.path() / "docker-compose.yml", {"up", "-d"}), kNoUnixSocket);
       }},
      {"tcp:// DOCKER_HOST: the setup's registry login with the key",
       [&](const fs::path&, std::uint16_t port) {
         const auto tcp = over_tcp(port);
         return answered(commands::setup_pull_images(), kNoUnixSocket);
       }},
      {"tcp:// DOCKER_HOST: remote shell docker ps",
       [&](const fs::path&, std::uint16_t port) {
         const auto tcp = over_tcp(port);
         return answered(remote_shell::run_shell_command("docker ps"), kNoUnixSocket);
       }},
      {"tcp:// DOCKER_HOST: connect wizard",
       [&](const fs::path&, std::uint16_t port) {
         const auto tcp = over_tcp(port);
         return answered(onboard::connect_existing_setup(), kNoUnixSocket);
       }},
      {"docker listing: actuator probe",
       [](const fs::path&, std::uint16_t port) {
         const auto probe = run_container_probe(ProbeJob{"zelv-pacs", "/actuator/health", port, port});
         return probe && probe->health == ServiceHealth::Healthy;
       }},
      {"docker listing: plain health path",
       [](const fs::path&, std::uint16_t port) {
         const auto probe = run_container_probe(ProbeJob{"zelv-web", "/", port, port});
         return probe && probe->health == ServiceHealth::Healthy;
       }},
      {"native listing: nginx's file server port",
       [&](const fs::path&, std::uint16_t) {
         auto cfg = config::default_config();
         cfg.deployment_mode = config::DeploymentMode::Native;
         cfg.zelv_data_path = work.path().string();
         auto rows = list_native_services(cfg);
         EXPECT_TRUE(rows) << rows.error().to_string();
         if (!rows) return true;
         for (const auto& row : *rows) {
           if (row.name == "File Server") return row.status == ServiceStatus::Running;
         }
         ADD_FAILURE() << "no file server row";
         return true;
       }},
  };

  // Nobody's service: answers every request as a healthy actuator would.
  const std::uint16_t port = test::free_tcp_port();
  auto service = test::server_as_user(port, test::kNobody, R"({"status":"UP"})", heard[1]);
  ASSERT_GT(service.pid(), 0);
  // The web server's ports are below 1024: in this test's own network namespace any user
  // may bind them, as a port of the machine that nginx is not holding would be anyone's
  // with the same setting.
  {
    std::ofstream lowest("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    lowest << "0\n";
    lowest.close();
    ASSERT_TRUE(lowest.good());
  }
  auto file_server = test::server_as_user(webserver::kFileServerPort, test::kNobody, "<html></html>", heard[1]);
  ASSERT_GT(file_server.pid(), 0);
  ::close(heard[1]);

  for (const auto& door : doors) {
    EXPECT_FALSE(door.believed(socket, port)) << door.name;
  }
  EXPECT_FALSE(fs::exists(ran)) << "a docker tool was run against nobody's socket";
  EXPECT_EQ(test::drain_pipe(heard[0]), "") << "nobody's program was sent a request";

  for (auto* child : {&service, &file_server}) {
    child->signal(SIGKILL);
    (void)child->wait();
  }
  ::close(heard[0]);
}

}  // namespace
}  // namespace zentrix::services
