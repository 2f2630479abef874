// The boot start: waiting for the engine on the job clock, which containers it starts,
// and the native mode's database check and summary.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "boot_start/boot_start.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "os/unique_fd.h"
#include "services/compose_run.h"
#include "services/control.h"
#include "support/docker_peer.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::boot_start {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The context is built from the stop token and the clock, and members are initialised in the order
// they are declared, so ctx has to stay last. Tests move the clock and request the stop through
// the first two members while the code under test sees only ctx.
struct ManualContext {
  test::ManualJobClock clock;
  std::stop_source stop;
  daemon::JobContext ctx{stop.get_token(), clock};
};

TEST(BootStartEngineWait, AnEngineThatNeverAnswersIsGivenUpAfter180s) {
  test::TempDir dir;
  // The socket path lies in a fresh directory where nothing creates it, so each attempt to connect
  // fails at once.
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir.path() / "docker.sock").string());
  ManualContext m;
  test::LogCapture log("services");
  EXPECT_FALSE(wait_for_engine(m.ctx).has_value());
  // Attempts at 0, 3, ..., 180 s: 61, with a wait between each two.
  EXPECT_EQ(m.clock.sleeps(), 60u);
  // 60 waits of 3 s each, all on the manual clock.
  EXPECT_EQ(m.clock.now() - m.clock.start(), 180s);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The start and the end of the line are checked apart, because the reason in parentheses is the
  // connection error and its wording is not fixed here.
  EXPECT_TRUE(lines.back().starts_with("Daemon (docker): Docker daemon not reachable after 180s (")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with("). Aborting boot start — the watchdog will retry.")) << lines.back();
}

TEST(BootStartEngineWait, GoesOnAtTheFirstAttemptAfterTheEngineComesUp) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  const std::string real = *test::peer_env("ZENTRIX_TEST_DOCKER_HOST");
  ASSERT_TRUE(real.starts_with("unix://"));
  test::TempDir dir;
  const fs::path link = dir.path() / "docker.sock";
  test::ScopedEnv host("DOCKER_HOST", "unix://" + link.string());
  ManualContext m;
  m.clock.at(21s, [&] { fs::create_symlink(real.substr(7), link); });
  EXPECT_TRUE(wait_for_engine(m.ctx).has_value());
  EXPECT_EQ(m.clock.now() - m.clock.start(), 21s);
  // Seven waits of 3 s reach 21 s, and the eighth attempt finds the link that was made at that
  // moment.
  EXPECT_EQ(m.clock.sleeps(), 7u);
}

// A container counts as being on another route only if it has a token endpoint variable at all;
// then both its endpoint and its key have to equal the daemon's. Names and values are compared
// whole: "running2" is another key, and ZELV_TOKEN_ENDPOINTX is not the endpoint variable.
TEST(BootStartTokenRoute, AContainerMadeForAnotherPortOrKeyIsMadeAgain) {
  config::DaemonConfig daemon;
  daemon.port = 9191;
  daemon.api_key = "running";
  const std::string route = "ZELV_TOKEN_ENDPOINT=http://127.0.0.1:9191/api/gcp/token";
  struct Row {
    std::string_view name;
    std::vector<std::string> env;
    bool another;
  };
  const Row rows[] = {
      {"the daemon's route and key", {"A=1", route, "ZELV_TOKEN_KEY=running"}, false},
      {"another port", {"ZELV_TOKEN_ENDPOINT=http://127.0.0.1:9090/api/gcp/token", "ZELV_TOKEN_KEY=running"}, true},
      {"another key", {route, "ZELV_TOKEN_KEY=leaked"}, true},
      {"no key while the daemon has one", {route}, true},
      {"a key that only begins like it", {route, "ZELV_TOKEN_KEY=running2"}, true},
      {"no token route at all", {"ZELV_TOKEN_KEY=leaked", "ZELV_TOKEN_ENDPOINTX=y"}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(services::on_another_token_route(row.env, daemon), row.another) << row.name;
  }
}

TEST(BootStartEngineWait, AStopEndsTheWait) {
  test::TempDir dir;
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir.path() / "docker.sock").string());
  ManualContext m;
  // The stop arrives between two attempts, well before the limit. The test asks only that the wait
  // ends early and gives no engine, not at which second.
  m.clock.at(10s, [&] { m.stop.request_stop(); });
  EXPECT_FALSE(wait_for_engine(m.ctx).has_value());
  EXPECT_LT(m.clock.now() - m.clock.start(), 180s);
}

TEST(BootStartContainers, StartsKnownStoppedContainersOnly) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  const std::string u = test::unique_name();
  // What makes a container known is its image name, so each one gets a local tag for a service.
  // The unique suffix keeps parallel runs on one engine apart.
  test::ScopedImageTag orv("local/zelv-orv-" + u), pacs("local/zelv-pacs-" + u), auth("local/zelv-auth-" + u),
      counter("local/zelv-counter-" + u), bridge("local/zelv-bridge-" + u);
  const std::string plain = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
  // The trap lets the shell exit with 0 on the stop signal, so docker stop need not wait for its
  // time limit and kill it.
  const std::string idle = "trap 'exit 0' TERM; while true; do sleep 1; done";
  test::ContainerJanitor janitor;
  const std::string running = janitor.add(u + "-running"), exited = janitor.add(u + "-exited"),
                    held = janitor.add(u + "-held"), created = janitor.add(u + "-created"),
                    foreign = janitor.add(u + "-foreign"), broken = janitor.add(u + "-broken");
  // Runs a container in the background from a local image only, with no network; the name, the
  // image and the command come from the caller.
  auto run = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"run", "-d", "--pull", "never", "--network", "none"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::docker_ok(argv);
  };
  run({"--name", running, orv.ref(), "sh", "-c", idle});
  run({"--name", exited, pacs.ref(), "sh", "-c", idle});
  test::docker_ok({"stop", "-t", "1", exited});
  // The command "true" ends by itself, so this container is exited without a docker stop.
  run({"--name", held, auth.ref(), "true"});
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", created, counter.ref(), "sh", "-c", idle});
  run({"--name", foreign, plain, "true"});
  // A known container whose command does not exist: the engine refuses to start it.
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", broken, bridge.ref(), "/no/such/cmd"});
  // "run -d" returns before a short command has ended, so the test waits until the engine reports
  // these as exited. Without this, held or foreign could be listed as still running.
  for (const auto& name : {exited, held, foreign}) {
    ASSERT_TRUE(test::wait_inspect(name, "{{.State.Status}}", [](const std::string& s) { return s == "exited"; }));
  }
  // Held differs from exited by this mark alone: both are known and stopped, but only the unmarked
  // one may be started.
  services::mark_manually_stopped(held);

  auto docker = clients::DockerClient::connect();
  ASSERT_TRUE(docker);
  // The argument true asks for stopped containers as well; the size check below would fail without
  // them.
  auto listed = docker->list_containers(true);
  ASSERT_TRUE(listed);
  // The engine is shared: only this test's containers are handed over.
  const std::set<std::string> mine = {running, exited, held, created, foreign, broken};
  std::vector<clients::DockerContainer> containers;
  for (auto& c : *listed) {
    if (mine.contains(c.name())) containers.push_back(c);
  }
  ASSERT_EQ(containers.size(), mine.size());

  // Of the six containers, exited and created are started, running is left alone, held is skipped
  // and broken fails. That makes five: foreign appears in no count, because its image is not a
  // known one.
  test::LogCapture log("services");
  // The engine gives names with a leading "/": they are used without it.
  EXPECT_EQ(start_known_containers(containers), (DockerBootTally{.started = 2, .already_running = 1, .skipped = 1, .failed = 1}));
  auto state = [](const std::string& name) { return test::docker_ok({"inspect", "-f", "{{.State.Status}}", name}); };
  EXPECT_EQ(state(exited), "running");
  EXPECT_EQ(state(created), "running");
  EXPECT_EQ(state(held), "exited");
  EXPECT_EQ(state(foreign), "exited");
  // Being skipped must not clear the mark, or the next boot start would bring the container up.
  EXPECT_TRUE(services::is_manually_stopped(held));
  EXPECT_EQ(log.count_starting("Daemon (docker): started container " + exited + " (was 'exited')"), 1u);
  EXPECT_EQ(log.count_starting("Daemon (docker): started container " + created + " (was 'created')"), 1u);
  EXPECT_EQ(log.count_starting("Daemon (docker): failed to start " + broken + ": "), 1u);
}

// A port or key saved since the daemon's last start: the compose file and the containers
// made from it follow the daemon that runs (this process, listening on its port).
TEST(BootStartContainers, ContainersMadeForAnotherTokenRouteAreMadeAgainFromTheAlignedFile) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::TempDir work;
  test::ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  test::ScopedEnv docker_config("DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG").value_or(""));
  const std::string u = test::unique_name();
  test::ScopedImageTag pacs("local/zelv-pacs-" + u), orv("local/zelv-orv-" + u), auth("local/zelv-auth-" + u),
      counter("local/zelv-counter-" + u);
  test::ContainerJanitor janitor;
  const std::string moved = janitor.add(u + "-moved"), stopped = janitor.add(u + "-stopped"),
                    current = janitor.add(u + "-current"), restarted = janitor.add(u + "-restarted");

  test::SilentListener daemon_port;
  ASSERT_TRUE(daemon_port.ok());
  // The route that the running daemon serves; old_route below stands for the port the containers
  // were first made with.
  const std::string route = config::token_endpoint_url(daemon_port.port());
  const std::string old_route = config::token_endpoint_url(9090);
  // The compose project is named after its folder: unique to this test.
  const fs::path compose = work.path() / u / "docker-compose.yml";
  // Builds the compose entry of one service. Its environment carries the token endpoint and key
  // that are later compared with the daemon's.
  const auto service = [](std::string_view key, std::string_view name, std::string_view image, std::string_view url,
                          std::string_view api_key) {
    return fmt::format(
        "  {}:\n    image: {}\n    container_name: {}\n    network_mode: none\n    command: [\"sh\", \"-c\", \"{}\"]\n"
        "    environment:\n      ZELV_TOKEN_ENDPOINT: \"{}\"\n      ZELV_TOKEN_KEY: \"{}\"\n",
        key, image, name, test::kIdleScript, url, api_key);
  };
  // Three services take the route and key passed in, while auth has the running daemon's from the
  // start, so it shows what must not be touched. The same function also gives the expected file
  // once it is aligned, which makes that comparison exact to the byte.
  const auto text = [&](std::string_view url, std::string_view api_key) {
    return "services:\n" + service("pacs", moved, pacs.ref(), url, api_key) +
           service("orv", stopped, orv.ref(), url, api_key) + service("counter", restarted, counter.ref(), url, api_key) +
           service("auth", current, auth.ref(), route, "running-key");
  };
  test::write_text(compose, text(old_route, "saved-key"));
  // The compose path has to be in the configuration, as the code under test is given only the
  // client and the listing, not the file.
  test::hand_edit_config([&](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.docker_compose_path = compose.string();
  });
  ASSERT_TRUE(services::run_docker_compose(compose, {"up", "-d"}));
  // One is stopped by hand before the daemon starts.
  test::docker_ok({"stop", "-t", "1", restarted});
  // Docker's state alone cannot tell a stop by hand from any other stop; the mark records it.
  services::mark_manually_stopped(restarted);
  // A container made again keeps its name but gets a new ID, so comparing IDs shows whether it was
  // replaced or merely restarted.
  const auto id_of = [](const std::string& name) { return test::docker_ok({"inspect", "-f", "{{.Id}}", name}); };
  const std::string current_id = id_of(current), moved_id = id_of(moved);

  // The daemon runs on another port with another key than the containers were made with.
  ASSERT_TRUE(config::record_daemon_in_use(daemon_port.port(), "running-key"));
  auto docker = clients::DockerClient::connect();
  ASSERT_TRUE(docker);
  // Takes a fresh listing on each call and keeps only this test's four containers, as the engine
  // may hold others. A failed listing is reported and gives an empty vector, since ASSERT cannot
  // be used in a lambda that returns a value.
  const auto mine = [&] {
    std::vector<clients::DockerContainer> containers;
    const auto listed = docker->list_containers(true);
    EXPECT_TRUE(listed);
    if (!listed) return containers;
    for (const auto& c : *listed) {
      if (c.name() == moved || c.name() == stopped || c.name() == current || c.name() == restarted) {
        containers.push_back(c);
      }
    }
    return containers;
  };
  // The listing is taken while the other three run; one more is stopped by hand after it.
  const auto listed = mine();
  ASSERT_EQ(listed.size(), 4u);
  // The listing passed on below still shows this container as running. It stays down only if the
  // manual stop is looked up when the containers are made again, not taken from the listing's
  // state.
  test::docker_ok({"stop", "-t", "1", stopped});
  services::mark_manually_stopped(stopped);
  test::LogCapture log("services");
  // True tells that there was something to align. The call rewrites the compose file and makes the
  // running container on the old route again.
  EXPECT_TRUE(follow_daemon_token_route(*docker, listed));
  EXPECT_EQ(test::read_text(compose), text(route, "running-key"));

  // Prints one variable per line. The added newline lets a search that includes the line end match
  // the last variable too, and that line end keeps a longer value from passing as the expected
  // one.
  const auto env = [](const std::string& name) {
    return test::docker_ok({"inspect", "-f", "{{range .Config.Env}}{{println .}}{{end}}", name}) + "\n";
  };
  for (const auto& name : {moved, current}) {
    SCOPED_TRACE(name);
    EXPECT_NE(env(name).find("ZELV_TOKEN_ENDPOINT=" + route + "\n"), std::string::npos) << env(name);
    EXPECT_NE(env(name).find("ZELV_TOKEN_KEY=running-key\n"), std::string::npos) << env(name);
  }
  const auto state = [](const std::string& name) { return test::docker_ok({"inspect", "-f", "{{.State.Status}}", name}); };
  // A new ID proves that the container was replaced; its environment is fixed when it is made, so
  // a restart could not have changed the route.
  EXPECT_NE(id_of(moved), moved_id);
  EXPECT_EQ(state(moved), "running");
  EXPECT_EQ(id_of(current), current_id) << "a container already on the daemon's route is left as it is";
  // One stopped by hand stays as it is until it is started or restarted: then it is made
  // again first.
  const auto config = config::load_config();
  ASSERT_TRUE(config);
  // Two ways to bring a service up by hand, a start and a restart; both have to replace a
  // container that is on an old route. The names are held by reference, so the strings above must
  // outlive this table.
  const struct {
    const std::string& name;
    std::function<Status()> bring_up;
  } by_hand[] = {
      {stopped, [&] { return services::start_container(stopped); }},
      {restarted, [&] { return services::restart_managed_service(*config, restarted); }},
  };
  // The first three checks show that aligning left the container down, still marked and still on
  // the old route. Only bring_up may change that, and the loop after this one then checks the new
  // route on all four.
  for (const auto& row : by_hand) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(state(row.name), "running");
    EXPECT_TRUE(services::is_manually_stopped(row.name));
    EXPECT_NE(env(row.name).find("ZELV_TOKEN_ENDPOINT=" + old_route + "\n"), std::string::npos) << env(row.name);
    const auto up = row.bring_up();
    ASSERT_TRUE(up) << up.error().to_string();
    EXPECT_EQ(state(row.name), "running");
  }

  for (const auto& name : {moved, stopped, restarted, current}) {
    SCOPED_TRACE(name);
    EXPECT_NE(env(name).find("ZELV_TOKEN_ENDPOINT=" + route + "\n"), std::string::npos) << env(name);
    EXPECT_NE(env(name).find("ZELV_TOKEN_KEY=running-key\n"), std::string::npos) << env(name);
  }

  // The next start finds nothing to do.
  EXPECT_FALSE(follow_daemon_token_route(*docker, mine()));
  config::forget_daemon_in_use();
  (void)services::run_docker_compose(compose, {"down", "-t", "1"});
}

// The database comes up before the services that use it, whatever order the engine lists
// them in.
TEST(BootStartContainers, TheDatabaseIsStartedFirst) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  const std::string u = test::unique_name();
  // The image name ending in "/mysql" is what lets the container be recognised as the database.
  test::ScopedImageTag orv("local/zelv-orv-" + u), database("local/" + u + "/mysql");
  const std::string idle = "trap 'exit 0' TERM; while true; do sleep 1; done";
  test::ContainerJanitor janitor;
  const std::string app = janitor.add(u + "-app"), db = janitor.add(u + "-db");
  // Both are created but never run, so each still has to be started and neither is counted as
  // already running.
  for (const auto& [name, image] : {std::pair{app, orv.ref()}, std::pair{db, database.ref()}}) {
    test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", name, image, "sh", "-c", idle});
  }
  auto docker = clients::DockerClient::connect();
  ASSERT_TRUE(docker);
  auto listed = docker->list_containers(true);
  ASSERT_TRUE(listed);
  std::vector<clients::DockerContainer> containers;
  // The outer loop fixes the order as app, then database, whatever the engine's listing gives. The
  // database can then come first only if start_known_containers reorders them.
  for (const auto& want : {app, db}) {
    for (auto& c : *listed) {
      if (c.name() == want) containers.push_back(c);
    }
  }
  ASSERT_EQ(containers.size(), 2u);
  test::LogCapture log("services");
  // Counts that are not named here keep their defaults, so the whole tally is compared and nothing
  // may be skipped or fail.
  EXPECT_EQ(start_known_containers(containers), (DockerBootTally{.started = 2}));
  // The log lines stand in the order of the starts, so they show the sequence that the tally
  // cannot.
  std::vector<std::string> started;
  for (const auto& line : log.lines()) {
    if (line.starts_with("Daemon (docker): started container ")) started.push_back(line);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"Daemon (docker): started container " + db + " (was 'created')",
                                               "Daemon (docker): started container " + app + " (was 'created')"}));
}

// Native mode: the database check before the native services, with the service
// manager's start recorded.
struct NativeBoot {
  // The base directory must exist before the constructor's body writes the configuration into it,
  // which holds as members are built before that body runs.
  test::TempBaseDir base;
  ManualContext m;
  std::vector<std::string> starts;
  int native_runs = 0;
  // Starts as a success with no actions; a test replaces it with a list of actions or with an
  // error text.
  NativeStartResult native_result = std::vector<services::NativeServiceAction>{};
  std::function<void()> on_start;

  // Writes a native-mode configuration that points at the given database address;
  // native_boot_start is not handed the address and has to read it from there. EXPECT is used
  // because ASSERT cannot return from a constructor.
  explicit NativeBoot(std::uint16_t mysql_port, const std::string& mysql_host = "127.0.0.1") {
    config::ZentrixConfig config;
    config.deployment_mode = config::DeploymentMode::Native;
    config.mysql_host = mysql_host;
    config.mysql_port = mysql_port;
    EXPECT_TRUE(config::write_config(config));
  }

  // Runs the real boot start with its three outside steps replaced, so no service of this machine
  // is touched. A nullopt name stands for a machine where no database service was found.
  void run(std::optional<std::string> service_name) {
    NativeBootSteps steps;
    steps.find_mysql_service_name = [=] { return service_name; };
    // Only records the name; the database comes up during a test only if on_start arranges it.
    steps.start_host_service = [this](const std::string& name) {
      starts.push_back(name);
      // Calling an empty std::function throws, so tests without a hook need this check.
      if (on_start) on_start();
    };
    // Counts the calls, so that a test can tell a boot start that ended before this step from one
    // whose services had nothing to do.
    steps.start_native_services = [this] {
      ++native_runs;
      return native_result;
    };
    native_boot_start(m.ctx, steps);
  }
};

TEST(NativeBootStart, ADatabaseThatAnswersIsNotStarted) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  auto mysql = test::MariaDbServer::start(false);
  ASSERT_TRUE(mysql);
  NativeBoot boot(mysql->port());
  using services::NativeServiceAction;
  // The summary matches the action text exactly: two "started", one "already-running" and one
  // "failed" are counted. "removed" and the capitalised "Started" fall into none of the four
  // numbers, which is why six actions add up to four.
  boot.native_result = std::vector<NativeServiceAction>{
      {"zelv-orv", "started", true, ""},  {"zelv-pacs", "started", true, ""}, {"zelv-auth", "already-running", true, ""},
      {"zelv-comm", "failed", false, ""}, {"zelv-old", "removed", true, ""},  {"zelv-x", "Started", true, ""}};
  test::LogCapture log("daemon");
  boot.run("mariadb");
  EXPECT_TRUE(boot.starts.empty());
  EXPECT_EQ(boot.native_runs, 1);
  // The first probe succeeds, so there is no wait at all.
  EXPECT_EQ(boot.m.clock.sleeps(), 0u);
  EXPECT_EQ(log.count_starting("Daemon (native): MySQL reachable"), 1u);
  EXPECT_EQ(log.count_starting("Daemon (native): boot start complete — 2 started, 1 already running, 0 skipped (manual stop), 1 failed"), 1u);
}

TEST(NativeBootStart, TheWaitBeginsAfterTheServiceStart) {
  // The port was free a moment ago and nothing listens on it, so the first probe fails and the
  // service start is tried.
  const std::uint16_t port = test::free_tcp_port();
  NativeBoot boot(port);
  // Declared outside the callbacks so that the socket stays open after the clock's callback has
  // returned; closing it there would make the port unreachable again.
  os::unique_fd listener;
  // The service start returns at once; the database's port opens 6 s later.
  boot.on_start = [&] {
    boot.m.clock.at(6s, [&] {
      listener = os::unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // An ASSERT inside the lambda leaves only the lambda; the test goes on and then fails on the
      // elapsed time.
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener.get(), 4), 0);
    });
  };
  // The error text has to reach the log unchanged after "boot start failed: ".
  boot.native_result = std::unexpected(std::string("auth never became ready"));
  test::LogCapture log("daemon");
  boot.run("mariadb");
  EXPECT_EQ(boot.starts, (std::vector<std::string>{"mariadb"}));
  // The wait ends as soon as the port opens. The 6 s are on the manual clock and are set going by
  // the service start, not by the first probe.
  EXPECT_EQ(boot.m.clock.now() - boot.m.clock.start(), 6s);
  EXPECT_EQ(boot.native_runs, 1);
  EXPECT_EQ(log.count_starting("Daemon (native): MySQL reachable"), 1u);
  EXPECT_EQ(log.count_starting("Daemon (native): boot start failed: auth never became ready"), 1u);
}

TEST(NativeBootStart, ADatabaseThatNeverAnswersEndsTheBootStart) {
  const std::uint16_t port = test::free_tcp_port();
  NativeBoot boot(port);
  test::LogCapture log("daemon");
  // With no service found, the start falls back to the name "mysql", and the message below names
  // it too.
  boot.run(std::nullopt);
  EXPECT_EQ(boot.starts, (std::vector<std::string>{"mysql"}));
  // The native services need the database, so they are not tried once the wait has run out.
  EXPECT_EQ(boot.native_runs, 0);
  // The full limit passes on the manual clock; the test itself does not take a minute.
  EXPECT_EQ(boot.m.clock.now() - boot.m.clock.start(), 60s);
  EXPECT_EQ(log.count_starting(fmt::format(
                "Daemon (native): MySQL not reachable (MySQL did not accept connections on 127.0.0.1:{} within 60s "
                "(service 'mysql')). Aborting boot start — the watchdog will retry once MySQL is up.",
                port)),
            1u);
}

// Only a database on this machine is this machine's to start; one elsewhere is waited for.
TEST(NativeBootStart, ARemoteDatabaseIsWaitedForNotStarted) {
  // One closed port serves all four cases, so each runs into the 60 s limit. What differs is only
  // whether a service start was tried first.
  const std::uint16_t port = test::free_tcp_port();
  const struct {
    std::string host;
    bool started_here;
  } cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"::1", true}, {"0.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A new fixture for each case, so the recorded starts and the clock begin afresh.
    NativeBoot boot(port, c.host);
    test::LogCapture log("daemon");
    boot.run("mariadb");
    // The service lookup returns "mariadb" in each case, so an empty list means that the host
    // decided, not a missing service.
    EXPECT_EQ(boot.starts, c.started_here ? std::vector<std::string>{"mariadb"} : std::vector<std::string>{});
    EXPECT_EQ(boot.native_runs, 0);
    EXPECT_EQ(log.count_starting("Daemon (native): the database is on " + c.host +
                                 ", not this machine — waiting for it, not starting it"),
              c.started_here ? 0u : 1u);
    // The reason names the service that was started, or says "a remote server" when none was.
    EXPECT_EQ(log.count_starting(fmt::format("Daemon (native): MySQL not reachable (MySQL did not accept connections on "
                                             "{}:{} within 60s ({})",
                                             c.host, port, c.started_here ? "service 'mariadb'" : "a remote server")),
              1u);
  }
}

// A database stopped by hand stays stopped: no start, no wait, no native services. So does
// one whose stop by hand holds the turn of starts and stops when the boot start looks.
TEST(NativeBootStart, ADatabaseStoppedByHandIsLeftStopped) {
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "a stop under way" : "stopped before");
    NativeBoot boot(test::free_tcp_port());
    test::LogCapture log("daemon");
    if (under_way) {
      // Holding the turn makes the boot start wait where it would look at the mark. The optional
      // allows the release at a chosen point, before the end of the block.
      std::optional<os::InterProcessLock> turn(services::service_action_turn("test").value());
      std::jthread booting([&] { boot.run("mariadb"); });
      // Real time, not the manual clock: it gives the other thread a chance to reach the lock. If
      // the thread is slower, the result is the same, as the mark is set before the turn is
      // released.
      std::this_thread::sleep_for(300ms);
      // EXPECT, not ASSERT: leaving early would destroy the thread object first, and its join
      // would wait for a boot start that itself waits for the turn still held here.
      EXPECT_TRUE(services::mark_manually_stopped("Database"));
      // The release comes after the mark. In the opposite order the boot start could take the
      // turn, find no mark and start the database.
      turn.reset();
      booting.join();
    } else {
      ASSERT_TRUE(services::mark_manually_stopped("Database"));
      boot.run("mariadb");
    }
    EXPECT_TRUE(boot.starts.empty());
    EXPECT_EQ(boot.native_runs, 0);
    // The clock has not moved, so the boot start gave up without waiting for the port.
    EXPECT_EQ(boot.m.clock.now(), boot.m.clock.start());
    EXPECT_EQ(log.count_starting("Daemon (native): the Database was stopped by hand — not starting it."), 1u);
  }
}

TEST(NativeBootStart, AnUnreadableConfigurationProbesTheDefaultAddress) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();  // nothing answers on 3306 in here, whatever this machine runs
  // Port 1 goes into the configuration that the next line replaces. If the old values were still
  // in use, the message would name port 1 instead of 3306.
  NativeBoot boot(1);
  // The array is never closed, so the file cannot be parsed as TOML.
  test::write_text(boot.base.path() / "zentrix.toml", "deployment_mode = [broken");
  test::LogCapture log("daemon");
  boot.run("mariadb");
  EXPECT_EQ(log.count_starting("Daemon (native): MySQL not reachable (MySQL did not accept connections on "
                               "127.0.0.1:3306 within 60s (service 'mariadb'))"),
            1u);
}

TEST(NativeBootStart, MysqlPortProbe) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  auto mysql = test::MariaDbServer::start(false);
  ASSERT_TRUE(mysql);
  EXPECT_TRUE(mysql_port_reachable("127.0.0.1", mysql->port()));
  EXPECT_FALSE(mysql_port_reachable("127.0.0.1", test::free_tcp_port()));
  // Names under .invalid never resolve. The port given here is open, so the false result comes
  // from the host alone; the empty host in the next line works the same way.
  EXPECT_FALSE(mysql_port_reachable("no-such-host.invalid", mysql->port()));
  EXPECT_FALSE(mysql_port_reachable("", mysql->port()));
}

}  // namespace
}  // namespace zentrix::boot_start
