#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "os/handover.h"
#include "os/named_mutex.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace zentrix::os {
namespace {

constexpr const char* kName = "Local\\ZelvVx-GUI";

struct RuntimeFolder {
  test::TempDir dir;
  test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
  std::filesystem::path folder() const { return dir.path() / "zelv-zentrix"; }
};

// A child that holds the mutex until it is killed (or for `hold`), reporting through a pipe
// once it does.
test::ChildProcess holder(std::chrono::milliseconds hold = std::chrono::minutes(5)) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  test::ChildProcess child([&]() -> int {
    ::close(fds[0]);
    auto lock = try_create_named_mutex(kName);
    if (!lock || !*lock) return 3;
    (void)::write(fds[1], "x", 1);
    std::this_thread::sleep_for(hold);
    return 0;
  });
  ::close(fds[1]);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  return child;
}

TEST(GuiLock, HeldWaitedForAndTakenFromTheDead) {
  RuntimeFolder runtime;
  {
    auto child = holder();
    auto again = try_create_named_mutex(kName);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    const auto start = std::chrono::steady_clock::now();
    auto waited = wait_named_mutex(kName, std::chrono::milliseconds(300));
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // A holder that dies releases it: taken at the first try, with no wait.
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    auto taken = wait_named_mutex(kName, std::chrono::milliseconds(0));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
  }
  // A holder that ends while we wait hands it over within the wait.
  auto child = holder(std::chrono::milliseconds(200));
  auto taken = wait_named_mutex(kName, std::chrono::seconds(10));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(child.wait(), 0);
}

TEST(GuiLock, HandOverReachesTheRunningInstance) {
  RuntimeFolder runtime;
  // Nobody listens yet: the second start goes on as the first.
  EXPECT_EQ(send_handover(kName, "{}", std::chrono::seconds(2)), HandoverOutcome::no_instance);

  // A socket file left by a process that died is replaced.
  std::filesystem::create_directories(runtime.folder());
  const auto socket_path = runtime.folder() / "ZelvVx-GUI.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_EQ(send_handover(kName, "{}", std::chrono::seconds(2)), HandoverOutcome::no_instance);

  auto listener = HandoverListener::open(kName);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(*listener);
  EXPECT_EQ(test::mode_of(socket_path) & 0777, 0600u);
  EXPECT_EQ(test::mode_of(runtime.folder() / "ZelvVx-GUI.sock.lock") & 0777, 0600u);
  // Only one process serves the socket.
  auto second = HandoverListener::open(kName);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  const std::string message = R"({"argv":["zelv-zentrix","--minimized"],"cwd":"/"})";
  auto sent = std::async(std::launch::async, [&] { return send_handover(kName, message, std::chrono::seconds(2)); });
  std::optional<std::string> received;
  ASSERT_TRUE(test::wait_until([&] { return (received = (*listener)->accept_one()).has_value(); }));
  EXPECT_EQ(*received, message);
  EXPECT_EQ(sent.get(), HandoverOutcome::delivered);

  // A hand-over over 64 KiB is not taken, and not acknowledged.
  const std::string huge(kHandoverMaxBytes + 1, 'x');
  auto refused = std::async(std::launch::async, [&] { return send_handover(kName, huge, std::chrono::seconds(2)); });
  std::optional<std::string> nothing;
  test::wait_until([&] {
    nothing = (*listener)->accept_one();
    return refused.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  EXPECT_FALSE(nothing);
  EXPECT_EQ(refused.get(), HandoverOutcome::no_instance);
}

}  // namespace
}  // namespace zentrix::os
