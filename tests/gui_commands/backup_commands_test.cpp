#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/binlog.h"
#include "backup/history.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/command_call.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::run_command;
using test::error_of;
using Json = nlohmann::ordered_json;

std::string error_text(const CommandAnswer& answer) {
  EXPECT_FALSE(answer.ok) << answer.json;
  return Json::parse(answer.json).get<std::string>();
}

TEST(GuiBackupCommands, RefusedBeforeAnythingRuns) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  for (const char* type : {"Full", "FULL", "full ", "", "incremental"}) {
    EXPECT_EQ(command_answer("start_backup", Json{{"type", type}}.dump()), error_of("Invalid backup type")) << type;
  }
  EXPECT_EQ(command_answer("start_backup"),
            error_of("invalid args `type` for command `start_backup`: missing field `type`"));
  EXPECT_EQ(command_answer("restore_backup", R"({"backup_id":"H1-ZELV-01-03-2026-10-00-AM"})"),
            error_of("invalid args `backupId` for command `restore_backup`: missing field `backupId`"));
  EXPECT_EQ(command_answer("restore_pitr", R"({"backupId":"x"})"),
            error_of("invalid args `stopDatetime` for command `restore_pitr`: missing field `stopDatetime`"));
  EXPECT_EQ(command_answer("restore_pitr", R"({"backupId":7,"stopDatetime":"2026-03-05 14:00:00"})"),
            error_of("invalid args `backupId` for command `restore_pitr`: invalid type: integer `7`, expected a string"));
  EXPECT_FALSE(fs::exists(base.path() / "backups.toml"));

  // The display text, not the short advice ("Cannot connect to MySQL. ...").
  EXPECT_EQ(command_answer("start_backup", R"({"type":"partial"})"),
            error_of("MySQL connection failed: MySQL password is not configured. Set it in Settings."));
  EXPECT_EQ(command_answer("restore_backup", R"({"backupId":"H1-ZELV-01-03-2026-10-00-AM"})"),
            error_of("Backup 'H1-ZELV-01-03-2026-10-00-AM' not found"));
}

class GuiBackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server = test::MariaDbServer::start();
    ASSERT_TRUE(server);
    server->configure_with_lan_binlogs(lan.path());
    server->exec("CREATE DATABASE shop");
    server->exec("CREATE TABLE shop.k (v VARCHAR(10))");  // no key: a replayed insert would double
    server->exec("INSERT INTO shop.k VALUES ('p1'), ('p2')");
  }

  std::vector<std::string> rows() {
    auto c = clients::MySqlConnection::connect(server->options());
    auto r = c->query("SELECT v FROM shop.k ORDER BY v");
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(row.text(0));
    }
    return out;
  }

  // A backup of the given type through the command; its id.
  std::string backup(const char* type) {
    const auto answer = run_command("start_backup", Json{{"type", type}}.dump()).answer;
    EXPECT_TRUE(answer.ok) << answer.json;
    const Json result = Json::parse(answer.json, nullptr, false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "backup_id", "size_mb", "duration_seconds"}));
    EXPECT_EQ(result.value("success", false), true);
    return result.value("backup_id", "");
  }

  test::TempBaseDir base;
  test::TempDir lan;
  std::unique_ptr<test::MariaDbServer> server;
};

TEST_F(GuiBackupRestore, BackupChangeRestoreThenTheServerStops) {
  const std::string partial = backup("partial");
  const std::string full = backup("full");
  auto records = backup::list_backups();
  ASSERT_TRUE(records);
  auto type_of = [&](const std::string& id) {
    auto it = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.id == id; });
    return it == records->end() ? std::string("none") : std::string(backup::backup_type_text(it->type));
  };
  EXPECT_EQ(type_of(partial), "partial");
  EXPECT_EQ(type_of(full), "full");

  server->exec("DELETE FROM shop.k WHERE v = 'p1'");
  server->exec("INSERT INTO shop.k VALUES ('later')");
  EXPECT_EQ(command_answer("restore_backup", Json{{"backupId", full}}.dump()), "ok null");
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));

  server.reset();
  const auto stopped = error_text(run_command("restore_backup", Json{{"backupId", full}}.dump()).answer);
  EXPECT_TRUE(stopped.starts_with("MySQL connection failed: ")) << stopped;
}

TEST_F(GuiBackupRestore, PointInTimeWithoutAnIdTakesTheNewestBackup) {
  const std::string full = backup("full");
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('A')", "INSERT INTO shop.k VALUES ('B')");
  server->exec("FLUSH BINARY LOGS");
  auto shipped = backup::ship_binlogs_to_lan();
  ASSERT_TRUE(shipped && shipped->files_shipped == 1u);

  // No key, and a null one: the same restore onto the newest completed backup.
  for (const std::string& args : {Json{{"stopDatetime", stop}}.dump(), Json{{"backupId", nullptr}, {"stopDatetime", stop}}.dump()}) {
    server->exec("DROP DATABASE shop");
    const auto answer = run_command("restore_pitr", args).answer;
    ASSERT_TRUE(answer.ok) << args << " " << answer.json;
    const Json result = Json::parse(answer.json);
    EXPECT_EQ(answer.json, fmt::format(R"({{"backup_restored":"{}","binlogs_applied":1,"stop_datetime":"{}","duration_seconds":{}}})",
                                       full, stop, result["duration_seconds"].get<std::uint64_t>()));
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1", "p2"})) << args;
  }
  // A stop time the operation cannot read: its display text.
  EXPECT_EQ(command_answer("restore_pitr", R"({"stopDatetime":"yesterday"})"),
            error_of("Validation failed: Invalid datetime format 'yesterday'. Expected: YYYY-MM-DD HH:MM:SS"));
}

}  // namespace
}  // namespace zentrix::gui_commands
