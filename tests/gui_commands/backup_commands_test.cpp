/*
 * Drives the backup, restore, history, binlog and LAN path commands through the dispatcher and
 * compares their answers, often as exact JSON text. Cases that need a database start a MariaDB
 * server of their own, change rows in a small table and read them back after a restore; the others
 * work from a temporary base folder alone. The configuration and the backup history live in that
 * base folder, so it must exist before a command runs or the configuration is changed. The last
 * two tests form a pair: one starts the test binary again inside a private mount namespace to run
 * the other.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/binlog.h"
#include "backup/history.h"
#include "backup/lan_path.h"
#include "base/time_text.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/command_call.h"
#include "os/subprocess.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::run_command;
using test::error_of;
using Json = nlohmann::ordered_json;

// A refused command still answers with JSON, a single string, so the text is unwrapped by parsing.
// If the JSON is not a string, get throws and the test fails there.
std::string error_text(const CommandAnswer& answer) {
  EXPECT_FALSE(answer.ok) << answer.json;
  return Json::parse(answer.json).get<std::string>();
}

// The arguments are judged before any work starts. The base folder has a hospital code but no
// MySQL password, so a call that gets past the argument checks stops at the first thing it needs.
TEST(GuiBackupCommands, RefusedBeforeAnythingRuns) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  // The type is matched exactly: a capital letter, a trailing space or an empty text is refused as
  // firmly as an unknown word.
  for (const char* type : {"Full", "FULL", "full ", "", "incremental"}) {
    EXPECT_EQ(command_answer("start_backup", Json{{"type", type}}.dump()), error_of("Invalid backup type")) << type;
  }
  // An absent argument is reported by the argument reader, in a different text from the one for a
  // value that is not a backup type.
  EXPECT_EQ(command_answer("start_backup"),
            error_of("invalid args `type` for command `start_backup`: missing field `type`"));
  // The argument names are in camel case. A snake case backup_id is not taken for backupId, so the
  // argument counts as missing.
  EXPECT_EQ(command_answer("restore_backup", R"({"backup_id":"H1-ZELV-01-03-2026-10-00-AM"})"),
            error_of("invalid args `backupId` for command `restore_backup`: missing field `backupId`"));
  // Here backupId is present and stopDatetime is the one reported. The stop time is required,
  // while the id may be left out, as the point-in-time test further down shows.
  EXPECT_EQ(command_answer("restore_pitr", R"({"backupId":"x"})"),
            error_of("invalid args `stopDatetime` for command `restore_pitr`: missing field `stopDatetime`"));
  EXPECT_EQ(command_answer("restore_pitr", R"({"backupId":7,"stopDatetime":"2026-03-05 14:00:00"})"),
            error_of("invalid args `backupId` for command `restore_pitr`: invalid type: integer `7`, expected a string"));
  // None of the refusals left a record: the history file has not even been created.
  EXPECT_FALSE(fs::exists(base.path() / "backups.toml"));

  // The display text, not the short advice ("Cannot connect to MySQL. ...").
  EXPECT_EQ(command_answer("start_backup", R"({"type":"partial"})"),
            error_of("MySQL connection failed: MySQL password is not configured. Set it in Settings."));
  // With no password set, the answer is still that the id is unknown, so the history is searched
  // before a connection to MySQL is tried.
  EXPECT_EQ(command_answer("restore_backup", R"({"backupId":"H1-ZELV-01-03-2026-10-00-AM"})"),
            error_of("Backup 'H1-ZELV-01-03-2026-10-00-AM' not found"));
}

// Each test gets a fresh server with binary logs shipped to a temporary LAN folder and a table
// holding the rows p1 and p2, the state that a full backup brings back.
class GuiBackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server = test::MariaDbServer::start();
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use the server
    // without checking it again.
    ASSERT_TRUE(server);
    server->configure_with_lan_binlogs(lan.path());
    server->exec("CREATE DATABASE shop");
    server->exec("CREATE TABLE shop.k (v VARCHAR(10))");  // no key: a replayed insert would double
    server->exec("INSERT INTO shop.k VALUES ('p1'), ('p2')");
  }

  // Opens a new connection for each read, so it does not depend on a session from before a
  // restore. The rows are sorted to make the comparison independent of storage order. A failed
  // query returns an empty list, but it has been recorded as a test failure by then.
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
    // The ordered JSON type keeps the keys as they were sent, so this comparison fixes their order
    // as well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "backup_id", "size_mb", "duration_seconds", "size_bytes"}));
    EXPECT_GT(result.value("size_bytes", std::uint64_t{0}), 0U);
    EXPECT_EQ(result.value("success", false), true);
    return result.value("backup_id", "");
  }

  // Members are destroyed in reverse order: the server goes first, while the LAN folder and the
  // base folder that it was configured with still exist.
  test::TempBaseDir base;
  test::TempDir lan;
  std::unique_ptr<test::MariaDbServer> server;
};

// Takes one backup of each type, then restores them in turn, reading the table after each step to
// see which rows came back. The steps build on each other, so their order matters.
TEST_F(GuiBackupRestore, BackupChangeRestoreThenTheServerStops) {
  const std::string partial = backup("partial");
  const std::string full = backup("full");
  auto records = backup::list_backups();
  ASSERT_TRUE(records);
  // An id that is missing from the history gives "none", which matches neither type and makes the
  // comparison below fail with a readable value.
  auto type_of = [&](const std::string& id) {
    auto it = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.id == id; });
    return it == records->end() ? std::string("none") : std::string(backup::backup_type_text(it->type));
  };
  EXPECT_EQ(type_of(partial), "partial");
  EXPECT_EQ(type_of(full), "full");

  // One row is removed and one is added, leaving p2 and later. Getting p1 and p2 back shows that
  // the restore returns lost rows and also drops those written after the backup.
  server->exec("DELETE FROM shop.k WHERE v = 'p1'");
  server->exec("INSERT INTO shop.k VALUES ('later')");
  EXPECT_EQ(command_answer("restore_backup", Json{{"backupId", full}}.dump()), "ok null");
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));

  // A partial backup empties every table: only once the page's question was answered yes.
  const std::string refusal = "Validation failed: Backup " + partial +
                              " is a partial backup: it holds the structure of the tables but none of their rows, so "
                              "restoring it empties every table in its databases. It is restored only when that is "
                              "confirmed (--allow-partial, or \"allow_partial\": true in the request). Nothing was "
                              "restored.";
  // Leaving allowPartial out and sending it as false come to the same refusal, and restore_pitr
  // applies the rule just as restore_backup does.
  EXPECT_EQ(error_text(run_command("restore_backup", Json{{"backupId", partial}}.dump()).answer), refusal);
  EXPECT_EQ(error_text(run_command("restore_pitr", Json{{"backupId", partial}, {"stopDatetime", test::local_now_text()},
                                                        {"allowPartial", false}}.dump())
                           .answer),
            refusal);
  // The refusals came before any change to the data: both rows are still there.
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));
  // Once confirmed, the table exists but is empty. A missing table would have made the query in
  // rows() fail instead.
  EXPECT_EQ(command_answer("restore_backup", Json{{"backupId", partial}, {"allowPartial", true}}.dump()), "ok null");
  EXPECT_EQ(rows(), (std::vector<std::string>{}));
  // The full backup needs no confirmation. This success also prepares the next step, where the
  // same call fails for the sole reason that the server is gone.
  EXPECT_EQ(command_answer("restore_backup", Json{{"backupId", full}}.dump()), "ok null");

  server.reset();
  const auto stopped = error_text(run_command("restore_backup", Json{{"backupId", full}}.dump()).answer);
  EXPECT_TRUE(stopped.starts_with("MySQL connection failed: ")) << stopped;
}

// Replays the binary logs on top of a full backup up to a moment between two inserts, so that A
// must be present afterwards and B must not.
TEST_F(GuiBackupRestore, PointInTimeWithoutAnIdTakesTheNewestBackup) {
  const std::string full = backup("full");
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('A')", "INSERT INTO shop.k VALUES ('B')");
  // Starting a new log file closes the one that holds both inserts, so it can be shipped as a
  // finished file. The exact count of one shipped file is what binlogs_applied repeats below.
  server->exec("FLUSH BINARY LOGS");
  auto shipped = backup::ship_binlogs_to_lan();
  ASSERT_TRUE(shipped && shipped->files_shipped == 1u);

  // No key, and a null one: the same restore onto the newest completed backup.
  for (const std::string& args : {Json{{"stopDatetime", stop}}.dump(), Json{{"backupId", nullptr}, {"stopDatetime", stop}}.dump()}) {
    // With the database dropped, the rows can come only from the backup and the replay. The drop
    // happens after the shipping, so the shipped file does not contain it.
    server->exec("DROP DATABASE shop");
    const auto answer = run_command("restore_pitr", args).answer;
    ASSERT_TRUE(answer.ok) << args << " " << answer.json;
    const Json result = Json::parse(answer.json);
    // The duration and the time reached differ from run to run, so they are taken from the answer
    // itself. The remaining text is compared exactly, key order included; doubled braces are how
    // fmt writes a literal brace.
    EXPECT_EQ(answer.json, fmt::format(R"({{"backup_restored":"{}","binlogs_applied":1,"stop_datetime":"{}","duration_seconds":{},)"
                                       R"("replayed_until":"{}","warning":null,"restore_warnings":[]}})",
                                       full, stop, result["duration_seconds"].get<std::uint64_t>(),
                                       result["replayed_until"].get<std::string>()));
    // A appears once although the table has no key to stop a second insert, so the log was applied
    // exactly once in each pass.
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1", "p2"})) << args;
  }
  // A stop time the operation cannot read: its display text.
  EXPECT_EQ(command_answer("restore_pitr", R"({"stopDatetime":"yesterday"})"),
            error_of("Validation failed: Invalid datetime format 'yesterday'. Expected: YYYY-MM-DD HH:MM:SS"));
}

// The history is written directly through save_backup_history, which lets the test choose times
// and states without running a backup.
TEST(GuiBackupHistory, RecordsNewestFirstWithTheErrorKeyOnlyWhenSet) {
  test::TempBaseDir base;
  // No history file exists yet, and that reads as an empty list, not as an error.
  EXPECT_EQ(command_answer("get_backup_history"), "ok []");

  // The two sizes agree: 2097152 bytes are 2 times 1024 times 1024, or 2 MB.
  backup::BackupRecord done{.id = "H1-A", .type = backup::BackupType::Full, .status = backup::BackupStatus::Completed,
                            .size_mb = 2, .created_at = *base::parse_rfc3339("2026-03-01T10:00:00Z"),
                            .uploaded = true, .lan_copied = false, .error = std::nullopt, .size_bytes = 2097152};
  backup::BackupRecord failed{.id = "H1-B", .type = backup::BackupType::Partial,
                              .status = backup::BackupStatus::Failed, .size_mb = 0,
                              .created_at = *base::parse_rfc3339("2026-03-02T10:00:00.5Z"), .uploaded = false,
                              .lan_copied = false, .error = "disk full", .size_bytes = 0};
  ASSERT_TRUE(backup::save_backup_history({done}));
  EXPECT_EQ(command_answer("get_backup_history"),
            R"(ok [{"id":"H1-A","type":"full","status":"completed","size_mb":2,"created_at":"2026-03-01T10:00:00Z",)"
            R"("uploaded":true,"lan_copied":false,"size_bytes":2097152}])");
  // The records are saved oldest first, 1 March before 2 March, and come back in the opposite
  // order.
  ASSERT_TRUE(backup::save_backup_history({done, failed}));
  const Json list = Json::parse(run_command("get_backup_history").answer.json);
  ASSERT_EQ(list.size(), 2u);
  // The half second saved as .5 is written with three digits, .500, while the whole second of the
  // other record has no fraction at all. The error key sits between lan_copied and size_bytes.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"H1-B","type":"partial","status":"failed","size_mb":0,"created_at":"2026-03-02T10:00:00.500Z",)"
            R"("uploaded":false,"lan_copied":false,"error":"disk full","size_bytes":0})");

  // The table header lacks a bracket and the id has no value, so the file is not valid TOML. A
  // damaged history must be reported, since an empty list would look as if no backup had ever been
  // made.
  test::write_text(backup::backup_history_path(), "[[backups]\nid = ");
  const auto broken = error_text(run_command("get_backup_history").answer);
  EXPECT_TRUE(broken.starts_with("Invalid configuration: Failed to parse backup history: ")) << broken;
}

// The status can be read at any time: with shipping off or the server away the command still
// succeeds and leaves null in the fields it cannot fill.
TEST(GuiBinlog, StatusWithoutShippingOrServer) {
  test::TempBaseDir base;
  test::TempDir lan;
  EXPECT_EQ(command_answer("get_binlog_status"),
            R"(ok {"lan_enabled":false,"lan_last_shipped_file":null,"lan_last_shipped_at":null,"lan_total_shipped":0,)"
            R"("lan_last_error":null,"current_master_file":null,"current_master_position":null,"files_pending":0})");

  // Shipping on, but nothing listens where MySQL should be: the server's fields stay null.
  test::change_config([&](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.lan = {.enabled = true, .path = lan.path().string(), .binlog_enabled = true};
    c.mysql_host = "127.0.0.1";
    c.mysql_port = 1;
  });
  const Json status = Json::parse(run_command("get_binlog_status").answer.json);
  EXPECT_EQ(status["lan_enabled"], true);
  EXPECT_EQ(status["current_master_file"], nullptr);
  EXPECT_EQ(status["current_master_position"], nullptr);

  // The LAN copy itself stays enabled here. Shipping binary logs has a switch of its own, and
  // turning that off is enough to refuse the command.
  test::change_config([](config::ZentrixConfig& c) { c.lan.binlog_enabled = false; });
  EXPECT_EQ(command_answer("ship_binlogs_lan"),
            error_of("Invalid configuration: LAN binlog shipping is not enabled in configuration."));
}

TEST(GuiBinlog, ShippingNowThenTheStatusShowsIt) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  test::TempDir lan;
  auto server = test::MariaDbServer::start();
  ASSERT_TRUE(server);
  server->configure_with_lan_binlogs(lan.path());
  server->exec("CREATE DATABASE shop");
  // Closes the current log file, so there is at least one finished file to ship.
  server->exec("FLUSH BINARY LOGS");

  const auto answer = run_command("ship_binlogs_lan").answer;
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json shipped = Json::parse(answer.json);
  // Only a lower bound is checked, because the test does not control how many log files the server
  // has written by now.
  EXPECT_GE(shipped["files_shipped"].get<int>(), 1);
  EXPECT_EQ(shipped["errors"], Json::array());
  // Adding a bool counts 1 for a .gz file and 0 for anything else. The total must equal the number
  // reported, so each file claimed as shipped is present in the hospital's folder.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(lan.path() / "H1" / "binlogs")) files += e.path().extension() == ".gz";
  EXPECT_EQ(files, shipped["files_shipped"].get<std::size_t>());

  const Json status = Json::parse(run_command("get_binlog_status").answer.json);
  EXPECT_EQ(status["lan_enabled"], true);
  EXPECT_TRUE(status["lan_last_shipped_file"].is_string()) << status;
  EXPECT_TRUE(status["lan_last_shipped_at"].is_string()) << status;
  EXPECT_TRUE(status["current_master_file"].is_string()) << status;
  EXPECT_TRUE(status["current_master_position"].is_number()) << status;
  // The server has a current log file at this point, as the name above shows, yet it is not
  // counted as waiting to be shipped.
  EXPECT_EQ(status["files_pending"], 0);
}

// The path goes through the JSON writer, which escapes any character that would break the argument
// text.
std::string validate(const fs::path& path) {
  return command_answer("validate_lan_path", Json{{"path", path.string()}}.dump());
}

TEST(GuiLanPath, WhatCanTakeTheCopies) {
  test::TempBaseDir base;
  test::TempDir dir;
  EXPECT_EQ(validate(dir / "missing"), error_of("Path does not exist"));
  // An empty path is treated as one that does not exist and is not taken for the current
  // directory.
  EXPECT_EQ(validate(""), error_of("Path does not exist"));
  test::write_text(dir / "file", "x");
  EXPECT_EQ(validate(dir / "file"), error_of("Path is not a directory"));
  EXPECT_EQ(validate(dir.path()), "ok null");
  // A successful check writes a probe file to find out whether the folder is writable, and must
  // clear it away afterwards.
  EXPECT_FALSE(fs::exists(dir / ".zelv-probe"));
  EXPECT_EQ(command_answer("validate_lan_path", R"({"path":7})"),
            test::invalid_args_answer("path", "validate_lan_path", "invalid type: integer `7`, expected a string"));
}

// A link at the probe's name is removed as a name and the probe made new in its place:
// nothing is written through it.
TEST(GuiLanPath, AProbeNamedLinkIsNotFollowed) {
  test::TempBaseDir base;
  test::TempDir dir;
  test::TempDir elsewhere;
  test::write_text(elsewhere / "precious", "keep me");
  fs::create_symlink(elsewhere / "precious", dir / ".zelv-probe");
  EXPECT_EQ(validate(dir.path()), "ok null");
  // Writing through the link would have replaced this text.
  EXPECT_EQ(test::read_text(elsewhere / "precious"), "keep me");
  // symlink_status looks at the name itself. A plain exists follows links, so it would miss one
  // left behind with no target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".zelv-probe")));
}

// Carries the folder's path from the outer test to the inner one, which runs in another process.
constexpr const char* kReadOnlyDir = "ZENTRIX_TEST_READ_ONLY_LAN";

// Reports a failed command with its error output and also returns the result, so the caller can
// stop at once with ASSERT_TRUE.
bool run(std::vector<std::string> argv) {
  os::Command command;
  // The description is copied from argv before argv is moved into the command; after the move its
  // first element could no longer be read.
  command.description = argv.front();
  command.timeout = std::chrono::minutes(1);
  command.argv = std::move(argv);
  auto r = os::run_command(command);
  EXPECT_TRUE(r && r->success()) << command.description << ": " << (r ? r->stderr_text : r.error().to_string());
  return r && r->success();
}

// Run by the test below inside a mount namespace of its own, where the folder becomes a
// read-only bind mount (root ignores mode bits, so only a mount makes it read-only).
TEST(GuiLanPath, DISABLED_ReadOnlyInside) {
  const char* dir = std::getenv(kReadOnlyDir);
  ASSERT_NE(dir, nullptr) << "run by GuiLanPath.AReadOnlyMountIsNotWritable";
  // Two steps are needed: the first turns the folder into a mount point by binding it onto itself,
  // and the second changes the flags of that mount alone to read-only.
  ASSERT_TRUE(run({"mount", "--bind", dir, dir}));
  ASSERT_TRUE(run({"mount", "-o", "remount,bind,ro", dir}));
  test::TempBaseDir base;
  EXPECT_EQ(validate(dir), error_of("Path is not writable: Read-only file system"));
}

TEST(GuiLanPath, AReadOnlyMountIsNotWritable) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "bind mounts need root");
  test::TempDir dir;
  // Runs this same binary under unshare. The link /proc/self/exe is resolved here, because inside
  // the child it would point to unshare. The disabled test has to be asked for by flag, since a
  // normal run passes over it.
  os::Command command;
  command.description = "LAN path check on a read-only mount";
  command.timeout = std::chrono::minutes(2);
  command.env = {{kReadOnlyDir, dir.path().string()}};
  // Mounts made in the private namespace go away with it.
  command.argv = {"unshare", "--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests", "--gtest_filter=GuiLanPath.DISABLED_ReadOnlyInside"};
  auto r = os::run_command(command);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->stdout_text << r->stderr_text;
  // The exit status is not enough: a filter that matches no test also ends in success. The summary
  // line proves that the inner test really ran.
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

}  // namespace
}  // namespace zentrix::gui_commands
