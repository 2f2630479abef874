#pragma once

// The real program serving its HTTP API for tests of the routes: started in the test's
// base directory (ZENTRIX_BASE_DIR, as TempBaseDir sets it) on a free port, with the
// key layer open, and plain requests to it over loopback.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/raw_http.h"

namespace zentrix::test {

class ApiDaemon {
 public:
  // Stores the daemon's port (and no key, no telemetry) in zentrix.toml as a hand edit,
  // then starts the daemon with `env` on top of the test's own.
  explicit ApiDaemon(std::map<std::string, std::string> env = {});

  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] std::string log() const { return process_->log(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

  // A text (a password, key material, a token) that no reply may hold: every later
  // reply is checked and a reply that holds one fails the test.
  void forbid(std::string secret) { secrets_.push_back(std::move(secret)); }

  RawHttpAnswer get(const std::string& target) const;
  // A JSON body unless another content type is given.
  RawHttpAnswer post(const std::string& target, const std::string& body = "",
                     const std::string& content_type = "application/json") const;
  RawHttpAnswer put(const std::string& target, const std::string& body,
                    const std::string& content_type = "application/json") const;
  // `extra_headers`: header lines, each ending in "\r\n".
  RawHttpAnswer send(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& content_type, const std::string& extra_headers = "") const;

  // kill -9, as a crash or the OOM killer ends it; returns once it has gone.
  void kill();

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<DaemonProcess> process_;
  bool listening_ = false;
  std::vector<std::string> secrets_;
};

// The body as JSON; a body that is not JSON fails the test and gives null.
nlohmann::ordered_json json_of(const RawHttpAnswer& answer);

}  // namespace zentrix::test
