#include "os/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/named_mutex.h"

namespace zentrix::os {

namespace {

constexpr std::string_view kAck = "ok";

struct SocketPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};

Result<SocketPaths> socket_paths(std::string_view mutex_name) {
  auto lock = named_mutex_path(mutex_name);
  if (!lock) return fail(lock.error());
  auto socket = *lock;
  socket.replace_extension(".sock");
  auto socket_lock = socket;
  socket_lock += ".lock";
  return SocketPaths{socket, socket_lock};
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return fail(AppError::validation("socket path too long: " + text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void give_to_runtime_owner(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  // The nearest folder above that is not root's names the owner; the root-owned folders
  // between it and the file were made by this copy.
  std::vector<std::filesystem::path> made{path};
  struct stat owner{};
  for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &owner) != 0) return;
    if (owner.st_uid != 0) break;
    made.push_back(dir);
    if (made.size() > 3) return;  // not a runtime folder of a user
  }
  if (owner.st_uid == 0) return;
  for (const auto& p : made) (void)::lchown(p.c_str(), owner.st_uid, owner.st_gid);
}

Result<std::optional<HandoverListener>> HandoverListener::open(std::string_view mutex_name) {
  auto paths = socket_paths(mutex_name);
  if (!paths) return fail(paths.error());
  auto addr = address_of(paths->socket);
  if (!addr) return fail(addr.error());
  auto lock = InterProcessLock::try_acquire_path(paths->lock);
  if (!lock) return fail(lock.error());
  if (!*lock) return std::optional<HandoverListener>{};
  (void)::chmod(paths->lock.c_str(), kOwnerOnly);
  give_to_runtime_owner(paths->lock);

  // Whoever held the socket's lock before us is gone: its socket file is stale.
  (void)::unlink(paths->socket.c_str());
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(AppError::io_errno());
  // Owner-only from the first moment: no window in which another user could connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return fail(AppError::io(paths->socket.string() + ": " + std::strerror(bind_errno)));
  give_to_runtime_owner(paths->socket);
  if (::listen(fd.get(), 8) != 0) return fail(AppError::io_errno());
  return std::optional<HandoverListener>(HandoverListener(std::move(**lock), std::move(fd)));
}

std::optional<std::string> HandoverListener::accept_one() const {
  unique_fd conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!conn) return std::nullopt;
  std::string message;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!wait_for(conn.get(), POLLIN, left)) return std::nullopt;
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    message.append(buf, static_cast<std::size_t>(n));
    if (message.size() > kHandoverMaxBytes) return std::nullopt;
  }
  (void)::send(conn.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL);
  return message;
}

HandoverOutcome send_handover(std::string_view mutex_name, std::string_view message,
                              std::chrono::milliseconds ack_timeout) {
  auto paths = socket_paths(mutex_name);
  if (!paths) return HandoverOutcome::no_instance;
  auto addr = address_of(paths->socket);
  if (!addr) return HandoverOutcome::no_instance;
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HandoverOutcome::no_instance;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return HandoverOutcome::no_instance;
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    if (!wait_for(fd.get(), POLLOUT, ack_timeout)) return HandoverOutcome::no_instance;
    const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return HandoverOutcome::no_instance;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buf[16];
  while (answer.size() < kAck.size()) {
    if (!wait_for(fd.get(), POLLIN, ack_timeout)) return HandoverOutcome::no_instance;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer == kAck ? HandoverOutcome::delivered : HandoverOutcome::no_instance;
}

}  // namespace zentrix::os
