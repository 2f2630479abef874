/*
 * Passes one message from a newly started copy of the program to the copy already running, over a
 * Unix stream socket. HandoverListener::open takes the socket's lock, binds and listens;
 * HandoverServer owns that listener and serves it on one thread, which polls the listener, the
 * connections being read and a wake pipe together. send_handover is the other end: it connects,
 * writes the message, shuts its sending side to mark the end and waits for the answer. The
 * callback runs before the answer is sent, so a delivered outcome means it has returned.
 */
#include "os/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "os/linux/instance_folder.h"
#include "os/named_mutex.h"
#include "os/thread_name.h"

namespace zentrix::os {

namespace {

constexpr std::string_view kAck = "ok";
// Starts read at once; more wait in the socket's backlog until one of these is done.
constexpr std::size_t kMaxReading = 16;

// Must come out as the same file that HandoverListener::open binds, or a start would find no
// instance while one is listening.
Result<std::filesystem::path> socket_path(std::string_view mutex_name) {
  auto lock = named_mutex_path(mutex_name);
  if (!lock) return fail(lock.error());
  return lock->replace_extension(".sock");
}

Result<sockaddr_un> address_of(const std::string& text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the closing NUL: sun_path holds 108 bytes on Linux, so 107
  // characters fit and 108 are refused.
  if (text.size() >= sizeof(addr.sun_path)) return fail(AppError::validation("socket path too long: " + text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  // Fixed once, so that signals interrupting poll cannot stretch the wait. True also comes back
  // for a hang-up or an error on the socket; the caller's next send or recv then reports it.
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

Result<std::optional<HandoverListener>> HandoverListener::open(std::string_view mutex_name) {
  const std::string name = instance_folder::base_name(mutex_name);
  if (name.empty()) return fail(AppError::validation("hand-over needs a Local\\ name: " + std::string(mutex_name)));
  auto folder = instance_folder::open();
  if (!folder) return fail(folder.error());
  auto lock_fd = instance_folder::open_file(*folder, name + ".sock.lock");
  if (!lock_fd) return fail(lock_fd.error());
  auto lock = InterProcessLock::try_lock(std::move(*lock_fd));
  if (!lock) return fail(lock.error());
  // Another process holding the lock is no error: the empty optional says that it is the one
  // listening.
  if (!*lock) return std::optional<HandoverListener>{};

  // Whoever held the socket's lock before us is gone: its socket file is stale.
  const std::string socket_name = name + ".sock";
  (void)::unlinkat(folder->fd.get(), socket_name.c_str(), 0);
  // Short whatever the folder's length, such as "/proc/self/fd/7/X.sock", and needed only while
  // bind runs, so the folder's descriptor may close when this function returns.
  auto addr = address_of(instance_folder::path_through_fd(*folder, socket_name));
  if (!addr) return fail(addr.error());
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(AppError::io_errno());
  // Owner-only from the first moment: no window in which another user could connect. A
  // root copy in a user's folder cannot give the socket away through its descriptor, so
  // it lets everyone connect (the folder is the user's) and serves only trusted peers.
  const bool for_other_user = folder->owner_uid != static_cast<unsigned>(::geteuid());
  // bind cuts the umask from 0777: 0177 leaves the socket file 0600, 0111 leaves it 0666. The
  // umask belongs to the whole process, so it is put back before any path can return.
  const mode_t old_mask = ::umask(for_other_user ? 0111 : 0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  const auto shown = folder->path / socket_name;
  if (bound != 0) return fail(AppError::io(shown.string() + ": " + std::strerror(bind_errno)));
  if (::listen(fd.get(), 8) != 0) return fail(AppError::io_errno());
  return std::optional<HandoverListener>(HandoverListener(std::move(**lock), std::move(fd), folder->owner_uid));
}

// Lives on the heap because the serving thread keeps a plain pointer to it. Once that thread runs,
// the list of connections is local to serve(), and the destructor reaches it only through the
// stopping flag and the wake pipe.
struct HandoverServer::Impl {
  HandoverListener listener;
  OnMessage on_message;
  std::chrono::milliseconds read_limit;
  unique_fd wake_read;
  unique_fd wake_write;
  std::atomic<bool> stopping{false};
  std::jthread thread;

  struct Reading {
    unique_fd fd;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };

  Impl(HandoverListener l, OnMessage m, std::chrono::milliseconds limit)
      : listener(std::move(l)), on_message(std::move(m)), read_limit(limit) {}

  bool trusted(int fd) const {
    // The kernel recorded these credentials when the peer connected, so nothing the peer sends can
    // change them. A failed lookup counts as not trusted.
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    const auto uid = static_cast<unsigned>(cred.uid);
    return uid == static_cast<unsigned>(::geteuid()) || uid == 0 || uid == listener.folder_owner_;
  }

  // Reads what has arrived; true once the connection is done with (answered or dropped).
  bool read_some(Reading& r) const {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(r.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // An empty socket (EAGAIN) returns false and keeps the connection for the next poll; any
      // other error returns true and drops it.
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      // End of stream is the only end mark a message has, so a peer that connects and closes
      // without writing delivers an empty one. The callback runs on the serving thread, and other
      // connections wait until it returns.
      if (n == 0) {
        // Passed on before the answer: a start told "ok" has been handed over.
        on_message(std::move(r.message));
        (void)::send(r.fd.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return true;
      }
      r.message.append(buf, static_cast<std::size_t>(n));
      // Too long a message is dropped without an answer; the sender sees the connection close and
      // reports no_instance.
      if (r.message.size() > kHandoverMaxBytes) return true;
    }
  }

  void accept_waiting(std::vector<Reading>& reading) const {
    while (reading.size() < kMaxReading) {
      // The listener is non-blocking, so an empty backlog ends the loop here instead of stalling
      // the thread. An untrusted peer is closed at once as conn goes out of scope and takes up no
      // reading slot.
      unique_fd conn(::accept4(listener.socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;
      if (!trusted(conn.get())) continue;
      reading.push_back({std::move(conn), {}, std::chrono::steady_clock::now() + read_limit});
    }
  }

  void serve() {
    std::vector<Reading> reading;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_read.get(), POLLIN, 0});
      const bool accepting = reading.size() < kMaxReading;
      // poll skips a negative descriptor but keeps its entry. The wake pipe therefore stays at 0,
      // the listener at 1 and reading[i] at i + 2, even when no more connections are being
      // accepted.
      fds.push_back({accepting ? listener.socket_.get() : -1, POLLIN, 0});
      for (const auto& r : reading) fds.push_back({r.fd.get(), POLLIN, 0});
      // Without a wake pipe the thread looks for the end now and then.
      int timeout = wake_read ? -1 : 100;
      if (stopping) return;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& r : reading) {
        // Rounded up, since 0.4 ms left cut down to 0 would make poll return at once, again and
        // again, until the deadline passed. The smallest remainder wins: 700 ms and 250 ms left
        // give a timeout of 250.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                              : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      const auto after = std::chrono::steady_clock::now();
      std::vector<Reading> still;
      for (std::size_t i = 0; i < reading.size(); ++i) {
        const bool ready = n > 0 && fds[i + 2].revents != 0;
        // Read before the deadline is looked at, so a message whose end has already arrived is
        // still passed on even if its time has just run out.
        if (ready && read_some(reading[i])) continue;
        if (after >= reading[i].deadline) continue;  // said too little in time: dropped
        still.push_back(std::move(reading[i]));
      }
      reading = std::move(still);
      // Accepted last, because new entries in reading would have no pollfd of their own in this
      // pass.
      if (n > 0 && fds[1].revents != 0) accept_waiting(reading);
    }
  }
};

HandoverServer::HandoverServer(HandoverListener listener, OnMessage on_message, std::chrono::milliseconds read_limit)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(on_message), read_limit)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    impl_->wake_read.reset(pipe_fds[0]);
    impl_->wake_write.reset(pipe_fds[1]);
  }
  // Started after the pipe is in place, since serve() reads wake_read without a lock.
  impl_->thread = std::jthread([impl = impl_.get()] {
    name_this_thread("zx-handover");
    impl->serve();
  });
}

HandoverServer::~HandoverServer() {
  // Set before the wake byte, so the flag alone ends the loop when there is no pipe, within about
  // 100 ms. The join waits for a callback still running, so the server must not be destroyed from
  // inside its own callback.
  impl_->stopping = true;
  if (impl_->wake_write) (void)::write(impl_->wake_write.get(), "x", 1);
  if (impl_->thread.joinable()) impl_->thread.join();
}

HandoverOutcome send_handover(std::string_view mutex_name, std::string_view message,
                              std::chrono::milliseconds ack_timeout) {
  auto path = socket_path(mutex_name);
  if (!path) return HandoverOutcome::no_instance;
  auto addr = address_of(path->string());
  if (!addr) return HandoverOutcome::no_instance;
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HandoverOutcome::no_instance;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return HandoverOutcome::no_instance;
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    // The limit applies to each wait, not to the whole exchange: a reader that keeps taking a
    // little at a time keeps the send going.
    if (!wait_for(fd.get(), POLLOUT, ack_timeout)) return HandoverOutcome::no_instance;
    const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return HandoverOutcome::no_instance;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buf[16];
  // Loops because a stream may deliver the two bytes one by one. A close before both have come
  // ends the loop, and the short answer then fails the comparison.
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
