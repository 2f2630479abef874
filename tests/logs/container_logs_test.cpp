/*
 * These tests run real containers on the engine named by an environment variable and check log
 * reading and log following against them. A container is started under a unique name and its
 * output is polled or tailed until the expected text arrives, since the engine stores lines with a
 * delay. Each test first requires that engine, then sets up the docker-mode environment, and only
 * then starts containers. In the follow test, the tail thread and the test body share one event
 * list guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/time_text.h"
#include "clients/docker_client.h"
#include "config/store.h"
#include "logs/logs.h"
#include "logs/tail.h"
#include "support/docker_peer.h"
#include "support/test_env.h"

namespace zentrix::logs {
namespace {

using test::docker_ok;
using test::ScopedEnv;

// A docker-mode base directory with DOCKER_HOST aimed at the test engine.
struct DockerMode {
  test::TempBaseDir base;
  ScopedEnv host{"DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST")};
  // Members are built in declaration order, so the temporary base directory and DOCKER_HOST are in
  // place before this body writes the default config.
  DockerMode() { EXPECT_TRUE(config::write_config(config::ZentrixConfig{})); }
};

std::string image() { return test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"); }

std::string run(test::ContainerJanitor& janitor, const std::vector<std::string>& flags, const std::string& script) {
  const std::string name = janitor.add(test::unique_name("logs"));
  std::vector<std::string> args{"run", "-d", "--pull", "never", "--network", "none", "--name", name};
  args.insert(args.end(), flags.begin(), flags.end());
  // docker run treats everything after the image as the container's command, so the extra flags
  // must be inserted before it.
  args.insert(args.end(), {image(), "sh", "-c", script});
  docker_ok(args);
  return name;
}

// Reads the service's logs until `needle` shows up (the engine writes them a moment later).
std::string logs_with(const std::string& name, const std::string& needle) {
  std::string text;
  // Up to 100 tries with 100 ms pauses, about ten seconds. On timeout the last text read is
  // returned, so a missing needle shows up in the caller's comparison.
  for (int i = 0; i < 100; ++i) {
    auto logs = read_service_logs(name, 100, std::nullopt, std::nullopt);
    EXPECT_TRUE(logs) << logs.error().message;
    if (logs) text = *logs;
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return text;
}

// The message of each time-stamped line, in order.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    // Only the first space separates the time from the message, so a message such as "tty line"
    // keeps its own space.
    const auto space = line.find(' ');
    EXPECT_TRUE(space != std::string::npos && base::parse_rfc3339(line.substr(0, space))) << line;
    if (space != std::string::npos) out.push_back(line.substr(space + 1));
    at = nl + 1;
  }
  return out;
}

TEST(ContainerLogs, BothStreamsInOrderWithTimeWindowsAndTty) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  DockerMode mode;
  test::ContainerJanitor janitor;
  // The 0.3 s pauses keep the two streams in a known order. The 2 s pause lets windows given in
  // whole seconds separate "out2" from "late".
  const auto plain = run(janitor, {}, "echo out1; sleep 0.3; echo err1 >&2; sleep 0.3; echo out2; sleep 2; echo late; sleep 600");
  const auto tty = run(janitor, {"-t"}, "echo tty line; sleep 600");

  const std::string text = logs_with(plain, "late");
  EXPECT_EQ(messages(text), (std::vector<std::string>{"out1", "err1", "out2", "late"}));

  // A window that ends before the last line, and one that starts after the first ones.
  const auto late_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  const auto late_at = base::parse_rfc3339(late_line.substr(0, late_line.find(' ')));
  ASSERT_TRUE(late_at);
  // With "late" at 12.4 s this is 12. "out2" came at 10.4 s or earlier, so a window ending at 11
  // holds it but not "late", and one starting at 12 holds only "late".
  const auto late_s = std::chrono::floor<std::chrono::seconds>(*late_at).time_since_epoch().count();
  auto before = read_service_logs(plain, 100, std::nullopt, late_s - 1);
  ASSERT_TRUE(before);
  EXPECT_EQ(messages(*before), (std::vector<std::string>{"out1", "err1", "out2"}));
  auto after = read_service_logs(plain, 100, late_s, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(messages(*after), (std::vector<std::string>{"late"}));

  // A terminal turns the newline into "\r\n", and the carriage return stays in the message.
  EXPECT_EQ(messages(logs_with(tty, "tty line")), (std::vector<std::string>{"tty line\r"}));

  auto missing = read_service_logs("no-such-container-zx", 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Docker);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to read logs: ")) << missing.error().message;
  auto hostile = read_service_logs("../images/json", 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().kind, ErrorKind::Validation);
}

TEST(ContainerTail, FollowsUntilTheContainerStopsOrTheTailIsStopped) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  DockerMode mode;
  test::ContainerJanitor janitor;
  // The trap lets the shell exit as soon as docker stop sends TERM, instead of running until the
  // five-second grace period ends in a kill.
  const auto name = run(janitor, {}, "trap 'exit 0' TERM; i=0; while true; do echo tick $i; i=$((i+1)); sleep 0.2; done");
  auto docker = clients::DockerClient::connect();
  ASSERT_TRUE(docker) << docker.error().to_string();

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LogTailEvent> events;
  TailSink sink = [&](const LogTailEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    cv.notify_all();
  };
  // Takes no lock itself: the wait predicates that call it already hold the mutex, and locking it
  // again would deadlock.
  auto line_count = [&] {
    std::size_t n = 0;
    for (const auto& e : events) n += e.lines.size();
    return n;
  };
  // Declared after the state it captures, so an early return from a failed assertion stops and
  // joins the thread before that state is destroyed.
  std::jthread task([&](std::stop_token stop) { run_container_tail(sink, "c1", *docker, name, stop); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return line_count() >= 5; }));
    EXPECT_NE(events.front().lines.front().find(" tick "), std::string::npos) << events.front().lines.front();
  }
  docker_ok({"stop", "-t", "5", name});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.back().ended.has_value(); }));
    EXPECT_EQ(events.back().ended, "container stream ended");
  }
  task.join();

  // Stopping the tail of a running container ends its transfer without an end event.
  docker_ok({"start", name});
  // No lock is needed here, because the first tail has been joined and the second has not started.
  events.clear();
  std::jthread again([&](std::stop_token stop) { run_container_tail(sink, "c2", *docker, name, stop); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return line_count() >= 3; }));
  }
  again.request_stop();
  again.join();
  std::lock_guard lock(mutex);
  for (const auto& e : events) EXPECT_FALSE(e.ended) << *e.ended;
}

}  // namespace
}  // namespace zentrix::logs
