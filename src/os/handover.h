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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "os/file.h"
#include "os/unique_fd.h"

namespace zentrix::os {

// A hand-over larger than this is not read.
inline constexpr std::size_t kHandoverMaxBytes = 64 * 1024;

class HandoverListener {
 public:
  // Takes the socket's own lock and listens on the socket (a stale file from a process
  // that died is replaced). Empty when another process serves the socket already.
  // Both files are owner-only and belong to the owner of the folder they lie in.
  [[nodiscard]] static Result<std::optional<HandoverListener>> open(std::string_view mutex_name);

  // Becomes readable when a start knocks.
  [[nodiscard]] int fd() const { return socket_.get(); }

  // Accepts one waiting start and reads its message (at most a second, at most
  // kHandoverMaxBytes); acknowledges it and returns it. Empty when nothing usable came:
  // nobody waiting, too large, or the sender went away.
  [[nodiscard]] std::optional<std::string> accept_one() const;

 private:
  HandoverListener(InterProcessLock lock, unique_fd socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}
  InterProcessLock lock_;
  unique_fd socket_;
};

enum class HandoverOutcome {
  delivered,    // the running instance acknowledged the message
  no_instance,  // nobody listens: refused, no socket file, or no acknowledgement in time
};

// A file a root copy made in the user's runtime folder is given, with the folders it made
// there, to the owner of that runtime folder: else the user's next start could neither
// take the lock nor replace the socket. Does nothing unless running as root.
void give_to_runtime_owner(const std::filesystem::path& path);

// Sends `message` to the running instance and waits up to `ack_timeout` for its answer.
[[nodiscard]] HandoverOutcome send_handover(std::string_view mutex_name, std::string_view message,
                                            std::chrono::milliseconds ack_timeout);

}  // namespace zentrix::os
