#pragma once

// A MariaDB server of the test's own, for tests that must see every database of the
// server (a backup dumps them all): started on a copy of the pristine data folder
// scripts/test prepares (ZENTRIX_TEST_MYSQL_TEMPLATE), with binary logging, on a spare
// loopback port, and stopped by its pid when the object goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/mysql_client.h"
#include "config/config.h"
#include "support/test_env.h"

namespace zentrix::test {

// Points the configuration at root of a server on the loopback `port`, with the password
// a test's own server gives root.
void configure_root_login(config::ZentrixConfig& config, std::uint16_t port);

class MariaDbServer {
 public:
  static constexpr const char* kPassword = "backup-test-pw";

  // A running server, or nullptr with the reason added as a test failure. Without
  // `binary_log` the server keeps no binary logs. Without `root_password` root keeps
  // the fresh server's login: no password over the socket, as a packaged server has.
  // `options` go to the server's command line after the test's own.
  static std::unique_ptr<MariaDbServer> start(bool binary_log = true, bool root_password = true,
                                              const std::vector<std::string>& options = {});
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  // The server's error log (--log-error).
  [[nodiscard]] std::filesystem::path error_log() const { return dir_.path() / "error.log"; }
  // root over TCP on the loopback port.
  [[nodiscard]] clients::MySqlOptions options() const;
  // Host, port, user and password of the configuration pointed at this server.
  void configure(config::ZentrixConfig& config) const;
  // Points the saved configuration at this server for hospital H1.
  void configure_for_hospital() const;
  // The same, with binary logs shipped to the LAN folder `lan`.
  void configure_with_lan_binlogs(const std::filesystem::path& lan) const;
  // Runs statements as root; a failure is a test failure.
  void exec(const std::string& sql) const;
  // Runs `before`, then `after` at least a second later, and returns the local time between
  // them as a stop time ("YYYY-MM-DD HH:MM:SS"): the binary log stamps events to the second.
  std::string stop_time_between(const std::string& before, const std::string& after) const;

 private:
  MariaDbServer() = default;
  TempDir dir_;
  std::filesystem::path socket_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// The fixture of a test with a base folder and a MariaDB server of its own: skipped where
// scripts/test prepared no server (a failure in CI); `server` is null when it could not
// start, so a derived SetUp goes on only where it is set.
class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TempBaseDir base;
  std::unique_ptr<MariaDbServer> server;
};

}  // namespace zentrix::test
