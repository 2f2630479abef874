#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// The messages a server passed on, as its thread hands them over.
struct Received {
  std::mutex mutex;
  std::vector<std::string> messages;
  HandoverServer::OnMessage sink() {
    return [this](std::string m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

// A start that connects and then says nothing.
unique_fd silent_start(const std::filesystem::path& socket_path) {
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server has given up on (closed) a connection.
bool closed_by_server(const unique_fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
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
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_TRUE(*listener);
  EXPECT_EQ(test::mode_of(socket_path) & 0777, 0600u);
  EXPECT_EQ(test::mode_of(runtime.folder() / "ZelvVx-GUI.sock.lock") & 0777, 0600u);
  // Only one process serves the socket.
  auto second = HandoverListener::open(kName);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Starts that connect and say nothing hold up neither a real start nor anything else:
  // with a read limit longer than any wait here, the start is answered while they wait.
  Received received;
  std::optional<HandoverServer> server;
  server.emplace(std::move(**listener), received.sink(), std::chrono::minutes(5));
  std::vector<unique_fd> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(silent_start(socket_path));
  const std::string message = R"({"argv":["zelv-zentrix","--minimized"],"cwd":"/"})";
  EXPECT_EQ(send_handover(kName, message, std::chrono::seconds(20)), HandoverOutcome::delivered);
  EXPECT_EQ(received.seen(), std::vector<std::string>{message});
  for (const auto& fd : silent) EXPECT_FALSE(closed_by_server(fd));

  // A hand-over over 64 KiB is not taken, and not acknowledged.
  const std::string huge(kHandoverMaxBytes + 1, 'x');
  EXPECT_EQ(send_handover(kName, huge, std::chrono::seconds(20)), HandoverOutcome::no_instance);
  EXPECT_EQ(received.seen().size(), 1u);

  // Once the server ends, nobody is served: the waiting starts are let go and the next
  // start finds no instance.
  server.reset();
  for (const auto& fd : silent) EXPECT_TRUE(closed_by_server(fd));
  EXPECT_EQ(send_handover(kName, "{}", std::chrono::seconds(2)), HandoverOutcome::no_instance);
}

TEST(GuiLock, ASilentStartIsLetGoAtTheReadLimit) {
  RuntimeFolder runtime;
  auto listener = HandoverListener::open(kName);
  ASSERT_TRUE(listener && *listener);
  Received received;
  HandoverServer server(std::move(**listener), received.sink(), std::chrono::milliseconds(200));
  const auto fd = silent_start(runtime.folder() / "ZelvVx-GUI.sock");
  EXPECT_TRUE(test::wait_until([&] { return closed_by_server(fd); }, std::chrono::seconds(30)));
  EXPECT_EQ(send_handover(kName, "{}", std::chrono::seconds(20)), HandoverOutcome::delivered);
  EXPECT_EQ(received.seen(), std::vector<std::string>{"{}"});
}

// A root copy started for a user (pkexec's PKEXEC_UID) keeps its files in that user's
// runtime folder, which the user controls: whatever the user planted there, root makes,
// changes and gives away nothing outside it. The user here is nobody (65534).
constexpr unsigned kUser = 65534;

struct UserRuntime {
  test::TempDir dir;
  std::filesystem::path runtime = dir / "user-run";
  std::filesystem::path root_only = dir / "root-only";
  std::filesystem::path victim = root_only / "victim";
  test::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.string()};
  test::ScopedEnv pkexec{"PKEXEC_UID", std::to_string(kUser)};

  UserRuntime() {
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(runtime);
    EXPECT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(root_only);
    test::write_text(victim, "root's\n");
    ::chmod(victim.c_str(), 0644);
  }
  std::filesystem::path folder() const { return runtime / "zelv-zentrix"; }
  void user_folder() const {
    std::filesystem::create_directories(folder());
    EXPECT_EQ(::chown(folder().c_str(), kUser, kUser), 0);
  }
  void user_link(const std::filesystem::path& target, const std::filesystem::path& link) const {
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  }
};

struct Stat {
  unsigned uid = 0, mode = 0;
  std::size_t entries = 0;
};
Stat stat_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  std::size_t entries = 0;
  if (std::filesystem::is_directory(path)) {
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path)) ++entries;
  }
  return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), entries};
}

TEST(GuiLock, ARootCopyFollowsNoLinkTheUserPlanted) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "needs root to act as the elevated copy");
  struct Case {
    const char* what;
    std::function<void(UserRuntime&)> plant;
    bool lock_refused;      // the instance lock
    bool socket_refused;    // the hand-over socket (its lock)
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the folder is a link to root's folder",
       [](UserRuntime& u) { u.user_link(u.root_only, u.folder()); }, true, true, "symbolic link"},
      {"the runtime folder itself is a link to root's folder",
       [](UserRuntime& u) {
         std::filesystem::remove(u.runtime);
         u.user_link(u.root_only, u.runtime);
       },
       true, true, "symbolic link"},
      {"the lock is a link to root's file",
       [](UserRuntime& u) {
         u.user_folder();
         u.user_link(u.victim, u.folder() / "ZelvVx-GUI.lock");
       },
       true, false, "symbolic link"},
      {"the socket's lock is a link to root's file",
       [](UserRuntime& u) {
         u.user_folder();
         u.user_link(u.victim, u.folder() / "ZelvVx-GUI.sock.lock");
       },
       false, true, "symbolic link"},
      {"the lock is a hard link to root's file",
       [](UserRuntime& u) {
         u.user_folder();
         std::filesystem::create_hard_link(u.victim, u.folder() / "ZelvVx-GUI.lock");
       },
       true, false, "hard link"},
      {"the runtime folder belongs to another user",
       [](UserRuntime& u) { EXPECT_EQ(::chown(u.runtime.c_str(), kUser - 1, kUser - 1), 0); }, true, true, "belongs to uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserRuntime user;
    c.plant(user);
    const Stat victim_before = stat_of(user.victim);
    const Stat root_before = stat_of(user.root_only);

    auto lock = try_create_named_mutex(kName);
    auto listener = HandoverListener::open(kName);
    if (c.lock_refused) {
      ASSERT_FALSE(lock);
      EXPECT_NE(lock.error().message.find(c.reason), std::string::npos) << lock.error().message;
    }
    if (c.socket_refused) {
      ASSERT_FALSE(listener);
      EXPECT_NE(listener.error().message.find(c.reason), std::string::npos) << listener.error().message;
    }
    EXPECT_EQ(static_cast<bool>(lock), !c.lock_refused);
    EXPECT_EQ(static_cast<bool>(listener), !c.socket_refused);

    const Stat victim_after = stat_of(user.victim);
    EXPECT_EQ(victim_after.uid, 0u);
    EXPECT_EQ(victim_after.mode, victim_before.mode);
    EXPECT_EQ(stat_of(user.root_only).entries, root_before.entries);
    EXPECT_EQ(stat_of(user.root_only).uid, 0u);
  }
}

// Runs `body` in a child as the user, and returns its exit code.
int as_user(const std::function<int()>& body) {
  test::ChildProcess child([&]() -> int {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 90;
    return body();
  });
  return child.wait();
}

TEST(GuiLock, ARootCopyAndTheUsersCopiesShareOneInstance) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "needs root to act as the elevated copy");
  UserRuntime user;
  {
    auto lock = try_create_named_mutex(kName);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(*lock);
    auto listener = HandoverListener::open(kName);
    ASSERT_TRUE(listener) << listener.error().message;
    ASSERT_TRUE(*listener);
    Received received;
    HandoverServer server(std::move(**listener), received.sink());
    // The files root made are the user's, owner-only, in a folder of the user's.
    for (const char* name : {"ZelvVx-GUI.lock", "ZelvVx-GUI.sock.lock"}) {
      EXPECT_EQ(stat_of(user.folder() / name).uid, kUser) << name;
      EXPECT_EQ(stat_of(user.folder() / name).mode, 0600u) << name;
    }
    EXPECT_EQ(stat_of(user.folder()).uid, kUser);
    // The user's next start finds root's copy running and hands over to it.
    EXPECT_EQ(as_user([] {
                auto again = try_create_named_mutex(kName);
                if (!again) return 2;
                if (*again) return 3;
                return send_handover(kName, "{}", std::chrono::seconds(20)) == HandoverOutcome::delivered ? 0 : 4;
              }),
              0);
    EXPECT_EQ(received.seen(), std::vector<std::string>{"{}"});
  }
  // Once root's copy has ended, the user's start takes the lock and serves the socket.
  EXPECT_EQ(as_user([] {
              auto lock = try_create_named_mutex(kName);
              if (!lock || !*lock) return 2;
              auto listener = HandoverListener::open(kName);
              return listener && *listener ? 0 : 3;
            }),
            0);
}

}  // namespace
}  // namespace zentrix::os
