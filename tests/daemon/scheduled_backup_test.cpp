#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "backup/history.h"
#include "backup/run.h"
#include "support/daemon_process.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

std::string local_text(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::array<char, 32> buf{};
  return std::string(buf.data(), std::strftime(buf.data(), buf.size(), format, &tm));
}

// The real program, native mode with no services, a daily backup time one minute or so
// ahead: the scheduler announces it, runs it at that minute and records it.
TEST(ScheduledBackup, TheDaemonRunsTheDailyBackupAtItsLocalTime) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = test::MariaDbServer::start();
  ASSERT_TRUE(server);
  server->exec("CREATE DATABASE clinic");
  server->exec("CREATE TABLE clinic.visits (id INT PRIMARY KEY)");
  server->exec("INSERT INTO clinic.visits VALUES (1), (2)");

  // The start of the first local minute at least 30 s from now: 30 to 89 s ahead.
  using namespace std::chrono;
  const auto due = ceil<minutes>(system_clock::now() + 30s);
  const auto port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    server->configure(c);
    c.hospital_code = "H1";  // no key: the cloud steps fail and are only logged
    c.telemetry_enabled = false;
    c.deployment_mode = config::DeploymentMode::Native;
    c.daemon = config::DaemonConfig{};
    c.daemon->port = port;
    c.daemon->backup_schedule.backup_time = local_text(due, "%H:%M");
  });
  test::DaemonProcess daemon(base.path(), {{"ZENTRIX_RUNTIME_DIR", (base.path() / "run").string()}});
  ASSERT_TRUE(daemon.wait_for_log("Backup scheduler: next backup at " + local_text(due, "%Y-%m-%d %H:%M") + " (in 0h "))
      << daemon.log();
  const auto ended = [&] {
    const auto log = daemon.log();
    return log.find("Backup scheduler: completed in ") != std::string::npos ||
           log.find("Backup scheduler: backup failed: ") != std::string::npos;
  };
  ASSERT_TRUE(test::wait_until(ended, std::chrono::minutes(4))) << daemon.log();
  ASSERT_NE(daemon.log().find("Backup scheduler: completed in "), std::string::npos) << daemon.log();

  const auto history = backup::load_backup_history();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->records.size(), 1u);
  const auto& record = history->records.front();
  EXPECT_EQ(record.status, backup::BackupStatus::Completed) << record.error.value_or("");
  EXPECT_GE(record.created_at, floor<minutes>(due));
  EXPECT_TRUE(std::filesystem::exists(backup::backups_dir() / (record.id + ".zip")));
  EXPECT_NE(daemon.log().find("Backup scheduler: next backup at " + local_text(due + days(1), "%Y-%m-%d %H:%M")),
            std::string::npos)
      << daemon.log();
}

}  // namespace
}  // namespace zentrix
