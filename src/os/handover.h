#pragma once

// The single-instance hand-over: a second start of the GUI passes its message (the
// command line and folder) to the running instance, which shows its window. On Linux
// it is a Unix socket beside the named mutex's lock file ("<Name>.sock"), served by
// whoever holds "<Name>.sock.lock". Not D-Bus: a copy started as root cannot reach the
// user's session bus, but it can reach a socket in the user's runtime folder.
//
// The exchange: the sender connects, writes the message and shuts its side down; the
// receiver reads it to the end and answers "ok". A refused connection, or a socket file
// nobody listens on any more, means there is no running instance to hand over to.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "os/file.h"
#include "os/unique_fd.h"

namespace zentrix::os {

// A hand-over larger than this is not read.
inline constexpr std::size_t kHandoverMaxBytes = 64 * 1024;
// How long a start may take to send its message once connected.
inline constexpr std::chrono::milliseconds kHandoverReadLimit{1000};

class HandoverListener {
 public:
  // Takes the socket's own lock and listens on the socket (a stale file from a process
  // that died is replaced). Empty when another process serves the socket already. The
  // files lie in the checked folder of "Local\" names (see named_mutex.h) and are made
  // through it, never through a link; the lock is owner-only and the folder owner's. The
  // socket is owner-only too, except that a root copy serving a user's folder lets that
  // user reach it; whoever connects is served only when they are this user, root or the
  // folder's owner.
  [[nodiscard]] static Result<std::optional<HandoverListener>> open(std::string_view mutex_name);

 private:
  friend class HandoverServer;
  HandoverListener(InterProcessLock lock, unique_fd socket, unsigned folder_owner)
      : lock_(std::move(lock)), socket_(std::move(socket)), folder_owner_(folder_owner) {}
  InterProcessLock lock_;
  unique_fd socket_;
  unsigned folder_owner_;
};

// Serves a listener on a thread of its own until destroyed. Each start is read there, many
// at once (at most `read_limit` each, at most kHandoverMaxBytes), acknowledged, and its
// message passed to `on_message`, on that thread. A start that connects and says nothing
// holds up nobody: not the next start, and not the thread that made the server.
class HandoverServer {
 public:
  using OnMessage = std::function<void(std::string)>;
  HandoverServer(HandoverListener listener, OnMessage on_message,
                 std::chrono::milliseconds read_limit = kHandoverReadLimit);
  // Stops serving: later starts find nobody listening.
  ~HandoverServer();
  HandoverServer(const HandoverServer&) = delete;
  HandoverServer& operator=(const HandoverServer&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

enum class HandoverOutcome {
  delivered,    // the running instance acknowledged the message
  no_instance,  // nobody listens: refused, no socket file, or no acknowledgement in time
};

// Sends `message` to the running instance and waits up to `ack_timeout` for its answer.
[[nodiscard]] HandoverOutcome send_handover(std::string_view mutex_name, std::string_view message,
                                            std::chrono::milliseconds ack_timeout);

}  // namespace zentrix::os
