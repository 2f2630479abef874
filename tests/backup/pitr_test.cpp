#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/binlog.h"
#include "backup/gzip_file.h"
#include "backup/pitr.h"
#include "backup/restore_mark.h"
#include "backup/run.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "releases/archive.h"
#include "releases/download_check.h"
#include "support/mariadb_server.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;

TEST(PointInTime, RefusedBeforeAnythingIsRestored) {
  test::TempBaseDir base;
  test::TempDir lan;
  struct Case {
    std::string stop;
    std::string text;
  };
  auto run = [](const std::string& stop) {
    auto r = restore_point_in_time(std::nullopt, stop);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(run("2026-03-05 14:00:00"), "Invalid configuration: Hospital code is not set.");
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  EXPECT_EQ(run("2026-03-05 14:00:00"),
            "Invalid configuration: LAN path must be configured for point-in-time recovery (binlogs are read from LAN).");
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  for (const char* bad : {"2026-03-05T14:00:00", "2026-03-05 14:00", "2026-02-30 10:00:00", "2026-03-05 24:00:00",
                          "2026-03-05 14:00:00 ", "２026-03-05 14:00:00"}) {
    EXPECT_EQ(run(bad), fmt::format("Validation failed: Invalid datetime format '{}'. Expected: YYYY-MM-DD HH:MM:SS", bad));
  }
  EXPECT_TRUE(valid_stop_datetime("2024-02-29 23:59:59"));
  EXPECT_EQ(run("2026-03-05 14:00:00"), "No completed backups found");
}

class PointInTimeRestore : public test::MariaDbTest {
 protected:
  void SetUp() override {
    test::MariaDbTest::SetUp();
    if (server) server->configure_with_lan_binlogs(lan.path());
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

  fs::path binlogs() const { return lan.path() / "H1" / "binlogs"; }

  // An hour from now in local time, as a stop time.
  static std::string in_an_hour() { return test::local_now_text(std::chrono::hours(1)); }

  // shop.k with the row 'p1'.
  void make_shop() {
    server->exec("CREATE DATABASE shop");
    server->exec("CREATE TABLE shop.k (v VARCHAR(10))");
    server->exec("INSERT INTO shop.k VALUES ('p1')");
  }

  // make_shop(), then a backup of `type`.
  auto back_up_shop(BackupType type) {
    make_shop();
    return run_backup(type);
  }

  // Closes the open binary log and ships the closed ones to the share: how many were
  // shipped, 0 (and a test failure) when shipping failed.
  std::uint32_t ship_closed_logs() {
    server->exec("FLUSH BINARY LOGS");
    auto shipped = ship_binlogs_to_lan();
    EXPECT_TRUE(shipped) << shipped.error().to_string();
    return shipped ? shipped->files_shipped : 0;
  }

  test::TempDir lan;
};

// Replay only moves forward from its base backup: a target before the backup was made is
// refused before anything is restored, naming both times. Without an id the base is the
// newest full backup, not a later partial one (which holds no rows).
TEST_F(PointInTimeRestore, ATargetBeforeTheBaseBackupIsRefusedBeforeAnythingIsRestored) {
  auto full = back_up_shop(BackupType::Full);
  ASSERT_TRUE(full) << full.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('p2')");
  ASSERT_TRUE(change_backup_history([](std::vector<BackupRecord>& records) -> Status {
    BackupRecord partial;
    partial.id = "H1-partial";
    partial.type = BackupType::Partial;
    partial.status = BackupStatus::Completed;
    partial.created_at = base::SysTime(std::chrono::system_clock::now() + std::chrono::hours(1));
    records.push_back(partial);
    return {};
  }));
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>(full->backup_id)}) {
    auto early = restore_point_in_time(id, "2020-01-01 00:00:00");
    ASSERT_FALSE(early) << id.value_or("latest");
    EXPECT_EQ(early.error().kind, ErrorKind::Validation) << early.error().to_string();
    EXPECT_TRUE(early.error().message.starts_with(fmt::format(
        "The point-in-time target 2020-01-01 00:00:00 is before backup {} was made (", full->backup_id)))
        << early.error().message;
    EXPECT_TRUE(early.error().message.ends_with("Nothing was restored.")) << early.error().message;
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(PointInTimeRestore, ReplaysWhatFollowedTheBackupUpToTheStopTime) {
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.k (v VARCHAR(10))");  // no key: a replayed insert would double
  server->exec("INSERT INTO shop.k VALUES ('p1'), ('p2')");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  const std::string before_a = test::local_now_text();
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('A')", "INSERT INTO shop.k VALUES ('B')");
  ASSERT_EQ(ship_closed_logs(), 1u);
  // Not a shipped log: left alone.
  test::write_text(binlogs() / "mysql-bin.000000.GZ", "not gzip");

  server->exec("DROP DATABASE shop");
  auto pitr = restore_point_in_time(std::nullopt, stop);
  ASSERT_TRUE(pitr) << pitr.error().to_string();
  EXPECT_EQ(pitr->backup_restored, backup->backup_id);
  EXPECT_EQ(pitr->binlogs_applied, 1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1", "p2"}));
  EXPECT_FALSE(pitr->warning) << *pitr->warning;
  // The last change applied: 'A', not 'B' after the target nor the log's later events.
  EXPECT_GE(pitr->replayed_until, before_a);
  EXPECT_LT(pitr->replayed_until, stop);
  EXPECT_EQ(pitr_result_to_json(*pitr).dump(),
            fmt::format(R"({{"backup_restored":"{}","binlogs_applied":1,"stop_datetime":"{}","duration_seconds":{},)"
                        R"("replayed_until":"{}","warning":null,"restore_warnings":[]}})",
                        backup->backup_id, stop, pitr->duration_seconds, pitr->replayed_until));

  // A damaged log after a good one: the good one is applied, then the whole run fails.
  ASSERT_TRUE(fs::exists(binlogs() / "mysql-bin.000001.gz"));
  const fs::path next = binlogs() / "mysql-bin.000002.gz";
  test::write_text(next, "\x1f\x8b\x08\x00garbage");
  server->exec("DROP DATABASE shop");
  auto damaged = restore_point_in_time(backup->backup_id, stop);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ErrorKind::Io) << damaged.error().to_string();
  EXPECT_NE(damaged.error().message.find("mysql-bin.000002.gz after 1 binary log(s) applied"), std::string::npos)
      << damaged.error().message;
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1", "p2"}));

  // A log that unpacks beyond the limit is refused before it fills the disk.
  fs::remove(next);
  test::write_text(base.path() / "zeros", std::string(2 << 20, '\0'));
  ASSERT_TRUE(gzip_file(base.path() / "zeros", next));
  test::change_config([](config::ZentrixConfig& c) { c.archive_max_unpacked_mb = 1; });
  auto bomb = restore_point_in_time(backup->backup_id, stop);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().kind, ErrorKind::Validation) << bomb.error().to_string();
  EXPECT_NE(bomb.error().message.find("mysql-bin.000002.gz after 1 binary log(s) applied: archive member "
                                      "`mysql-bin.000002.gz` unpacks beyond the limit of 1 MB"),
            std::string::npos)
      << bomb.error().message;
}

// The replay starts where the manifest of the archive the base restore read says the dump
// began: one that says it in a form that cannot be read refuses the restore before anything
// is restored, as replaying from the backup's time instead could apply a change twice.
TEST_F(PointInTimeRestore, AStartTheRestoredManifestCannotSayIsRefusedBeforeAnythingIsRestored) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('p2')");
  ASSERT_EQ(ship_closed_logs(), 1u);
  const fs::path archive = backups_dir() / backup_file_name(backup->backup_id);
  {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), 0, &err);
    ASSERT_TRUE(z);
    const std::string name = backup->backup_id + "/manifest.json";
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, name.c_str(), 0, &st), 0);
    std::string text(st.size, '\0');
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    ASSERT_TRUE(f);
    ASSERT_EQ(zip_fread(f, text.data(), text.size()), static_cast<zip_int64_t>(text.size()));
    zip_fclose(f);
    auto manifest = nlohmann::json::parse(text);
    ASSERT_TRUE(manifest.contains("binlog_start"));
    manifest["binlog_start"]["position"] = "4";
    static std::string changed;
    changed = manifest.dump();
    ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, changed.data(), changed.size(), 0), ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  // Recorded as it now is: the archive passes its checksum.
  auto sha = releases::file_sha256_hex(archive);
  ASSERT_TRUE(sha);
  ASSERT_TRUE(change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
    for (auto& r : records) r.sha256 = *sha;
    return {};
  }));

  auto refused = restore_point_in_time(backup->backup_id, in_an_hour());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation) << refused.error().to_string();
  EXPECT_NE(refused.error().message.find(fmt::format(
                "Backup '{}' is not restored: its {}/manifest.json does not say where its dump began in the binary "
                "log (its binlog_start is not a log file and position: ",
                backup->backup_id, backup->backup_id)),
            std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with("Nothing was restored.")) << refused.error().message;
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));
}

// A shipped log whose bytes changed since the server wrote them (its events carry a CRC32)
// is not replayed: the restore fails naming it, and nothing of it is applied.
TEST_F(PointInTimeRestore, AShippedLogThatFailsItsChecksumIsNamedAndNotReplayed) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('Q7x9')");
  ASSERT_EQ(ship_closed_logs(), 1u);
  const fs::path gz = binlogs() / "mysql-bin.000001.gz";
  ASSERT_TRUE(fs::exists(gz));
  const fs::path plain = base.path() / "log";
  ASSERT_TRUE(gunzip_file(gz, plain, releases::unpack_limits(config::ZentrixConfig{})));
  std::string bytes = test::read_text(plain);
  const auto at = bytes.find("Q7x9");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 2] = 'y';
  test::write_text(plain, bytes);
  fs::remove(gz);
  ASSERT_TRUE(gzip_file(plain, gz));

  auto pitr = restore_point_in_time(backup->backup_id, in_an_hour());
  ASSERT_FALSE(pitr);
  EXPECT_EQ(pitr.error().kind, ErrorKind::Io) << pitr.error().to_string();
  EXPECT_TRUE(pitr.error().message.starts_with("Replay stopped at binary log mysql-bin.000001 after 0 applied: the log "
                                               "is damaged: the event at byte "))
      << pitr.error().message;
  EXPECT_NE(pitr.error().message.find(" does not match its checksum (CRC32); it was not replayed"), std::string::npos)
      << pitr.error().message;
  EXPECT_EQ(rows(), std::vector<std::string>{"p1"});
}

// A change longer than the server takes as one statement (max_allowed_packet): found in
// the shipped logs before the base restore replaces anything, else, where the base's archive
// must first be fetched, the replay says it from the client's last line, not the BINLOG
// statement it echoed, with the size needed and how to raise the limit.
TEST_F(PointInTimeRestore, AChangeLongerThanTheServersPacketLimitIsSaidWithTheSizeItNeeds) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("CREATE TABLE shop.big (b LONGBLOB)");
  server->exec("INSERT INTO shop.big VALUES (REPEAT('z', 300000))");
  ASSERT_EQ(ship_closed_logs(), 1u);
  server->exec("INSERT INTO shop.k VALUES ('live')");
  server->exec("SET GLOBAL max_allowed_packet = 65536");

  auto refused = restore_point_in_time(backup->backup_id, in_an_hour());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation) << refused.error().to_string();
  EXPECT_TRUE(refused.error().message.starts_with(fmt::format(
      "Point-in-time restore of backup {} is not started: binary log mysql-bin.000001 holds a change that cannot be "
      "replayed here: the server takes statements of at most 65536 bytes (max_allowed_packet) and replaying the log "
      "needs one of about ",
      backup->backup_id)))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with("Nothing was restored.")) << refused.error().message;
  EXPECT_EQ(rows(), (std::vector<std::string>{"live", "p1"}));

  // The archive only on the LAN share: nothing says where replay starts before it is
  // fetched, so every shipped log is read, and the change is found all the same.
  const fs::path share = lan.path() / "H1" / "backups";
  fs::create_directories(share);
  fs::rename(backups_dir() / backup_file_name(backup->backup_id), share / backup_file_name(backup->backup_id));
  auto unplaced = restore_point_in_time(backup->backup_id, in_an_hour());
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().message, refused.error().message);
  EXPECT_EQ(rows(), (std::vector<std::string>{"live", "p1"}));
}

// Onto the running server that still holds every object of the backup, as a hospital
// restores: the base backup replaces them, and the logs are replayed after it.
TEST_F(PointInTimeRestore, ReplaysOntoTheLiveDatabasesHoldingEveryObjectKind) {
  for (const char* sql : {
           "CREATE DATABASE shop",
           "CREATE TABLE shop.k (v VARCHAR(10))",
           "CREATE TABLE shop.audit (v VARCHAR(10))",
           "INSERT INTO shop.k VALUES ('p1')",
           "CREATE VIEW shop.vk AS SELECT v FROM shop.k",
           "CREATE TRIGGER shop.tk AFTER INSERT ON shop.k FOR EACH ROW INSERT INTO shop.audit VALUES (NEW.v)",
           "CREATE PROCEDURE shop.pk() SELECT 1",
           "CREATE FUNCTION shop.fk() RETURNS INT DETERMINISTIC RETURN 1",
           "CREATE EVENT shop.ek ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1",
       }) {
    server->exec(sql);
  }
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('A')", "INSERT INTO shop.k VALUES ('B')");
  ASSERT_GE(ship_closed_logs(), 1u);

  auto pitr = restore_point_in_time(backup->backup_id, stop);
  ASSERT_TRUE(pitr) << pitr.error().to_string();
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1"}));
  auto c = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(c);
  auto audit = c->query("SELECT v FROM shop.audit");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->rows.size(), 1u);  // the trigger's row for 'A', replayed
  EXPECT_EQ(audit->rows[0].text(0), "A");
  auto count = c->query(
      "SELECT (SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'shop') + "
      "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'shop') + "
      "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'shop') + "
      "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'shop')");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->rows[0].text(0), "5");
}

// A partial backup holds no rows: as the base of a point-in-time restore it empties every
// table, so it is refused, before anything is restored, unless that was confirmed.
TEST_F(PointInTimeRestore, APartialBaseIsRefusedUnlessConfirmed) {
  auto partial = back_up_shop(BackupType::Partial);
  ASSERT_TRUE(partial) << partial.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('p2')");
  const std::string stop = in_an_hour();
  auto refused = restore_point_in_time(partial->backup_id, stop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
  EXPECT_EQ(refused.error().message,
            fmt::format("Backup {} is a partial backup: it holds the structure of the tables but none of their rows, "
                        "so restoring it empties every table in its databases. It is restored only when that is "
                        "confirmed (--allow-partial, or \"allow_partial\": true in the request). Nothing was restored.",
                        partial->backup_id));
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(interrupted_restore_notice());

  auto confirmed = restore_point_in_time(partial->backup_id, stop, true);
  ASSERT_TRUE(confirmed) << confirmed.error().to_string();
  EXPECT_EQ(confirmed->backup_restored, partial->backup_id);
}

// A target past the newest shipped log: the restore says how far it reached and that the
// changes after that are not in it.
TEST_F(PointInTimeRestore, ATargetPastTheNewestShippedLogSaysWhatIsMissing) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  const std::string stop = in_an_hour();

  // No shipped log at all: the databases are as the backup left them.
  auto bare = restore_point_in_time(backup->backup_id, stop);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->binlogs_applied, 0u);
  ASSERT_TRUE(bare->warning);
  EXPECT_TRUE(bare->warning->starts_with("The restore reaches only " + bare->replayed_until +
                                         ": the newest shipped binary log ends there, before the target " +
                                         stop + ". Changes made after " + bare->replayed_until +
                                         " are not in the restore"))
      << *bare->warning;

  // A shipped log, then a row in the open log that was not shipped.
  server->exec("INSERT INTO shop.k VALUES ('A')");
  server->exec("FLUSH BINARY LOGS");
  ASSERT_TRUE(ship_binlogs_to_lan());
  const std::string shipped_end = test::local_now_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  server->exec("INSERT INTO shop.k VALUES ('unshipped')");
  auto pitr = restore_point_in_time(backup->backup_id, stop);
  ASSERT_TRUE(pitr) << pitr.error().to_string();
  EXPECT_EQ(pitr->binlogs_applied, 1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1"}));
  EXPECT_LE(pitr->replayed_until, shipped_end);
  EXPECT_GE(pitr->replayed_until, bare->replayed_until);
  ASSERT_TRUE(pitr->warning);
  EXPECT_NE(pitr->warning->find("Changes made after " + pitr->replayed_until + " are not in the restore"),
            std::string::npos)
      << *pitr->warning;
  EXPECT_EQ(pitr_result_to_json(*pitr)["warning"], *pitr->warning);

  // Shown by the command line as well.
  server->exec("DELETE FROM shop.k WHERE v = 'unshipped'");
  const auto run = test::run_zentrix({"restore", backup->backup_id, "--pitr", stop});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Warning: Point-in-time recovery stopped short of the target: The restore reaches only "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Point-in-time recovery completed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Replayed until:       " + pitr->replayed_until), std::string::npos) << run.out;
}

// A shipped log gone from the share: the replay stops before it, replays nothing after it
// (that would give a state the databases never had) and says so, naming the missing log and
// the time the databases are at; it never says completed.
TEST_F(PointInTimeRestore, AMissingLogStopsTheReplayAndIsNamed) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('8001')");
  server->exec("FLUSH BINARY LOGS");
  server->exec("UPDATE shop.k SET v = '8001u' WHERE v = '8001'");
  server->exec("INSERT INTO shop.k VALUES ('8002')");
  server->exec("FLUSH BINARY LOGS");
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('8003')", "DO 1");
  ASSERT_EQ(ship_closed_logs(), 3u);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(binlogs())) logs.push_back(entry.path());
  std::sort(logs.begin(), logs.end());
  ASSERT_EQ(logs.size(), 3u);
  const fs::path aside = base.path() / "aside.gz";

  struct Case {
    std::size_t removed;
    std::vector<std::string> rows;
    std::uint32_t applied;
  };
  // The newest log gone too: the shipping state names it, so it is missing, not to come.
  for (const Case& c : std::vector<Case>{{1, {"8001", "p1"}, 1}, {0, {"p1"}, 0}, {2, {"8001u", "8002", "p1"}, 2}}) {
    const std::string missing = logs[c.removed].stem().string();
    fs::rename(logs[c.removed], aside);
    auto pitr = restore_point_in_time(backup->backup_id, stop);
    ASSERT_FALSE(pitr) << missing;
    const std::string& message = pitr.error().message;
    EXPECT_TRUE(message.starts_with(fmt::format("Point-in-time recovery stopped at a gap in the shipped binary logs: "
                                                "{} is missing from the LAN share. Backup {} was restored and {} "
                                                "binary log(s) replayed up to ",
                                                missing, backup->backup_id, c.applied)))
        << message;
    EXPECT_TRUE(message.ends_with(fmt::format(", not at the target {}.", stop))) << message;
    EXPECT_EQ(rows(), c.rows) << missing;
    EXPECT_FALSE(interrupted_restore_notice());

    // The command line says the same and fails.
    const auto run = test::run_zentrix({"restore", backup->backup_id, "--pitr", stop});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("stopped at a gap in the shipped binary logs: " + missing), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.out.find("completed"), std::string::npos) << run.out;
    fs::rename(aside, logs[c.removed]);
  }

  // Whole again: every change up to the target.
  auto whole = restore_point_in_time(backup->backup_id, stop);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->binlogs_applied, 3u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"8001u", "8002", "8003", "p1"}));
}

// A link planted in the share where the shipped logs lie (anyone may write there) is not
// read through: the restore stops before anything is restored, naming it.
TEST_F(PointInTimeRestore, ALinkPlantedAtTheShippedLogsStopsTheRestoreBeforeItBegins) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('after')");
  test::TempDir elsewhere;
  fs::create_directory(lan.path() / "H1");
  fs::create_directory_symlink(elsewhere.path(), binlogs());
  auto pitr = restore_point_in_time(backup->backup_id, in_an_hour());
  ASSERT_FALSE(pitr);
  EXPECT_EQ(pitr.error().kind, ErrorKind::PermissionDenied) << pitr.error().to_string();
  EXPECT_EQ(pitr.error().message, binlogs().string() + " is a link");
  EXPECT_EQ(rows(), (std::vector<std::string>{"after", "p1"}));
  EXPECT_FALSE(interrupted_restore_notice());
}

// Whoever can write the share (here an unprivileged user, the share being 0777) may put a
// binary log of their own there, under the next name or in place of a shipped one: it is
// named and never replayed; only the logs the shipping recorded, byte for byte, are.
TEST_F(PointInTimeRestore, ALogPlantedInTheShareIsNamedAndNeverReplayed) {
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO shop.k VALUES ('genuine')");
  ASSERT_EQ(ship_closed_logs(), 1u);
  const fs::path genuine = binlogs() / "mysql-bin.000001.gz";
  ASSERT_TRUE(fs::exists(genuine));

  // The attacker's log: a real one from a MariaDB server (this one, shipped elsewhere),
  // inserting a row and making an account.
  server->exec("INSERT INTO shop.k VALUES ('planted')");
  server->exec("CREATE USER intruder@'%' IDENTIFIED BY 'x'");
  server->exec("FLUSH BINARY LOGS");
  const std::string state = test::read_text(lan_binlog_state_path());
  test::TempDir theirs;
  server->configure_with_lan_binlogs(theirs.path());
  ASSERT_TRUE(ship_binlogs_to_lan());
  test::write_text(lan_binlog_state_path(), state);
  server->configure_with_lan_binlogs(lan.path());
  const fs::path planted_log = theirs / "H1" / "binlogs" / "mysql-bin.000002.gz";
  ASSERT_TRUE(fs::exists(planted_log));
  server->exec("DROP USER intruder@'%'");
  fs::permissions(binlogs(), fs::perms::all);
  const fs::path kept = base.path() / "genuine.gz";
  fs::copy_file(genuine, kept);

  struct Case {
    std::string at;
    std::string reason;
    std::vector<std::string> rows;
    std::uint32_t applied;
  };
  for (const Case& c : std::vector<Case>{
           {"mysql-bin.000002", "this installation's shipping state records no log shipped under that name",
            {"genuine", "p1"}, 1},
           {"mysql-bin.000001",
            "its content is not what was shipped under that name (its size or SHA-256 checksum differs)", {"p1"}, 0},
       }) {
    SCOPED_TRACE(c.at);
    const fs::path at = binlogs() / (c.at + ".gz");
    fs::remove(at);
    fs::copy_file(planted_log, at);
    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    auto pitr = restore_point_in_time(backup->backup_id, in_an_hour());
    ASSERT_FALSE(pitr);
    EXPECT_EQ(pitr.error().kind, ErrorKind::Validation) << pitr.error().to_string();
    EXPECT_TRUE(pitr.error().message.starts_with(fmt::format(
        "Point-in-time recovery stopped at binary log {} on the LAN share, which was not replayed: {}. Backup {} was "
        "restored and {} binary log(s) replayed up to ",
        c.at, c.reason, backup->backup_id, c.applied)))
        << pitr.error().message;
    EXPECT_EQ(rows(), c.rows);
    auto root = clients::MySqlConnection::connect(server->options());
    ASSERT_TRUE(root);
    auto accounts = root->query("SELECT COUNT(*) FROM mysql.user WHERE User = 'intruder'");
    ASSERT_TRUE(accounts);
    EXPECT_EQ(accounts->rows.at(0).text(0), "0");
    EXPECT_FALSE(interrupted_restore_notice());
    fs::remove(at);
  }
  // The genuine log back alone: replayed as before.
  fs::copy_file(kept, genuine);
  auto whole = restore_point_in_time(backup->backup_id, in_an_hour());
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->binlogs_applied, 1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"genuine", "p1"}));
}

// Rows written while the backup reads its tables are either in the dump or in the replay,
// never both: the tables and the recorded log position are of one instant.
TEST_F(PointInTimeRestore, RowsWrittenDuringTheBackupReplayOnceOnAKeyedTable) {
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.k (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))");
  // Enough other tables that the readers are still at work while rows arrive.
  for (int t = 0; t < 12; ++t) {
    server->exec(fmt::format("CREATE TABLE shop.f{} (id INT PRIMARY KEY, pad TEXT)", t));
    server->exec(fmt::format("INSERT INTO shop.f{} SELECT seq, REPEAT('x', 200) FROM shop.seq_1_to_20000", t));
  }
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::jthread writer([&] {
    auto c = clients::MySqlConnection::connect(server->options());
    ASSERT_TRUE(c);
    while (writing) {
      ASSERT_TRUE(c->execute("INSERT INTO shop.k (v) VALUES ('w')"));
      ++written;
    }
  });
  while (written < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto backup = run_backup(BackupType::Full);
  const int during = written;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  writing = false;
  writer.join();
  ASSERT_TRUE(backup) << backup.error().to_string();
  const std::string stop = server->stop_time_between("INSERT INTO shop.k (v) VALUES ('end')",
                                                     "INSERT INTO shop.k (v) VALUES ('late')");
  auto c = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(c);
  const auto table = [&] {
    auto r = c->query("SELECT id, v FROM shop.k ORDER BY id");
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    for (const auto& row : r->rows) out.push_back(row.text(0) + ":" + row.text(1));
    return out;
  };
  auto expected = table();
  ASSERT_EQ(expected.back().substr(expected.back().find(':')), ":late");
  expected.pop_back();
  ASSERT_GT(expected.size(), static_cast<std::size_t>(during));
  server->exec("FLUSH BINARY LOGS");
  auto shipped = ship_binlogs_to_lan();
  ASSERT_TRUE(shipped) << shipped.error().to_string();

  server->exec("DROP DATABASE shop");
  auto pitr = restore_point_in_time(backup->backup_id, stop);
  ASSERT_TRUE(pitr) << pitr.error().to_string();
  EXPECT_EQ(table(), expected);
}

// The replay still goes through the mysql client: one that cannot turn its own commands
// off is refused by name, while the base backup restores over the program's own connection.
// Run as the operator would, in a process of its own: the client is asked once per process.
TEST_F(PointInTimeRestore, AReplayClientWithoutSandboxOrCommandsOptionIsRefusedByName) {
  test::TempDir bin;
  const fs::path fed = bin / "fed";
  test::write_text(bin / "mysql",
                   "#!/bin/sh\n"
                   "case \"$*\" in *--version*|*--help*)\n"
                   "  echo 'mysql  Ver 14.14 Distrib 5.7.44, for Linux (x86_64)'\n"
                   "  echo '  --safe-updates      Only allow UPDATE and DELETE that use keys.'\n"
                   "  exit 0;;\n"
                   "esac\n"
                   "cat > " + fed.string() + "\n");
  fs::permissions(bin / "mysql", fs::perms::owner_all);
  auto backup = back_up_shop(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('A')", "INSERT INTO shop.k VALUES ('B')");
  ASSERT_GE(ship_closed_logs(), 1u);
  server->exec("DROP DATABASE shop");

  const auto run = test::run_zentrix({"restore", backup->backup_id, "--pitr", stop},
                                     {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("The mysql client on this machine (mysql  Ver 14.14 Distrib 5.7.44, for Linux (x86_64)) "
                         "cannot turn off its own commands (it has neither --sandbox nor --commands)"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(fed));
  EXPECT_EQ(rows(), std::vector<std::string>{"p1"});
}

// mysqlbinlog prints some names raw into the text the client runs: a table's in its
// "# Table_map:" comment, a statement's database in its "use", a user variable's in its SET.
// A control character in one is refused before anything is restored, naming it; a name
// that is only odd (a comment's end, quotes) replays as it is.
TEST_F(PointInTimeRestore, ANameMysqlbinlogPrintsRawIsRefusedBeforeAnythingIsRestored) {
  test::TempDir marks;
  const fs::path mark = marks.path() / "m";
  struct Case {
    std::vector<std::string> before;  // before the backup
    std::vector<std::string> after;   // after it, on one connection
    std::string refused;              // the name as the refusal gives it; empty: replayed
    std::vector<std::string> lost = {};  // dropped before the restore, as by the incident
  };
  const std::string injection = "i\nCREATE DATABASE injbk/*!*/;#";
  const std::string command = "t\n\\! touch " + mark.string() + " #";
  ASSERT_LE(command.size(), 64u);
  const std::vector<Case> cases = {
      {{"CREATE DATABASE appdb"},
       {"CREATE TABLE appdb.`" + injection + "` (id INT)", "INSERT INTO appdb.`" + injection + "` VALUES (1)"},
       "table `appdb`.`i\\nCREATE DATABASE injbk/*!*/;#`",
       {"DROP DATABASE appdb"}},
      {{"CREATE TABLE shop.`" + command + "` (a INT)"},
       {"INSERT INTO shop.`" + command + "` VALUES (1)"},
       "table `shop`.`t\\n\\\\! touch " + mark.string() + " #`"},
      {{},
       {"CREATE DATABASE `x\nCREATE DATABASE injbk;#`", "USE `x\nCREATE DATABASE injbk;#`", "CREATE TABLE t (a INT)"},
       "database `x\\nCREATE DATABASE injbk;#`",
       {"DROP DATABASE `x\nCREATE DATABASE injbk;#`"}},
      {{},
       {"SET SESSION binlog_format = 'STATEMENT'", "SET @`u\nCREATE DATABASE injbk;#` = 'uv'",
        "INSERT INTO shop.k VALUES (@`u\nCREATE DATABASE injbk;#`)"},
       "user variable @`u\\nCREATE DATABASE injbk;#`"},
      {{"CREATE TABLE shop.`t*/ '\"x\" /*` (a INT)"}, {"INSERT INTO shop.`t*/ '\"x\" /*` VALUES (7)"}, ""},
  };
  make_shop();
  auto c = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(c);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.refused);
    for (const auto& sql : row.before) server->exec(sql);
    auto backup = run_backup(BackupType::Full);
    ASSERT_TRUE(backup) << backup.error().to_string();
    auto session = clients::MySqlConnection::connect(server->options());
    ASSERT_TRUE(session);
    for (const auto& sql : row.after) ASSERT_TRUE(session->execute(sql)) << sql;
    server->exec("INSERT INTO shop.k VALUES ('day')");
    ASSERT_GE(ship_closed_logs(), 1u);
    // A row no log holds: a restore that began would take it away.
    ASSERT_TRUE(c->execute("SET SESSION sql_log_bin = 0"));
    ASSERT_TRUE(c->execute("INSERT INTO shop.k VALUES ('unlogged')"));
    ASSERT_TRUE(c->execute("SET SESSION sql_log_bin = 1"));
    for (const auto& sql : row.lost) server->exec(sql);

    auto pitr = restore_point_in_time(backup->backup_id, in_an_hour());
    auto db = c->query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'injbk'");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->rows[0].text(0), "0");
    EXPECT_FALSE(fs::exists(mark));
    const auto live = rows();
    ASSERT_TRUE(c->execute("DELETE FROM shop.k WHERE v IN ('day', 'unlogged', 'uv')"));
    if (row.refused.empty()) {
      ASSERT_TRUE(pitr) << pitr.error().to_string();
      EXPECT_EQ(std::count(live.begin(), live.end(), "unlogged"), 0);
      auto replayed = c->query("SELECT a FROM shop.`t*/ '\"x\" /*`");
      ASSERT_TRUE(replayed);
      ASSERT_EQ(replayed->rows.size(), 1u);
      EXPECT_EQ(replayed->rows[0].text(0), "7");
      continue;
    }
    ASSERT_FALSE(pitr);
    EXPECT_EQ(pitr.error().kind, ErrorKind::Validation);
    EXPECT_TRUE(pitr.error().message.starts_with(
        fmt::format("Point-in-time restore of backup {} is not started: binary log ", backup->backup_id)))
        << pitr.error().message;
    EXPECT_NE(pitr.error().message.find(" names the " + row.refused + " (in the event at byte "), std::string::npos)
        << pitr.error().message;
    EXPECT_TRUE(pitr.error().message.ends_with("Nothing was restored.")) << pitr.error().message;
    EXPECT_EQ(std::count(live.begin(), live.end(), "unlogged"), 1);
    EXPECT_FALSE(interrupted_restore_notice());
  }
}

// An object made after the backup stays through the base restore, and its CREATE in the
// replay would stop the replay with the tables rolled back: the restore is refused before it
// replaces anything, naming the objects; once they are moved aside it reaches its target
// and makes them again.
TEST_F(PointInTimeRestore, ObjectsMadeAfterTheBackupAreNamedBeforeAnythingIsRestored) {
  struct Case {
    std::vector<std::string> after;  // after the backup
    std::string named;               // the objects the refusal names; empty: replayed
    std::vector<std::string> aside;  // what the operator does before the next run
    std::string made_again;          // a query counting what the replay made
    std::string stops = {};          // where the replay stops, not refused before
  };
  const std::vector<Case> cases = {
      {{"CREATE TABLE ward.newt (id INT)", "INSERT INTO ward.newt VALUES (1), (2)"},
       "this object table or view `ward`.`newt`, which",
       {"RENAME TABLE ward.newt TO ward.newt_kept"},
       "SELECT COUNT(*) FROM ward.newt"},
      {{"CREATE USER nurse@'%'", "GRANT SELECT ON ward.* TO nurse@'%'"},
       "this object user 'nurse'@'%', which",
       {"DROP USER nurse@'%'"},
       "SELECT COUNT(*) FROM mysql.db WHERE User = 'nurse' AND Db = 'ward'"},
      {{"CREATE DATABASE lab", "CREATE TABLE lab.x (id INT)", "INSERT INTO lab.x VALUES (5)",
        "CREATE DEFINER=root@localhost PROCEDURE ward.p() COMMENT 'made today' BEGIN\n-- kept note\nSELECT 1;\nEND",
        "CREATE VIEW ward.v AS SELECT * FROM ward.a"},
       "these objects database `lab`, table or view `lab`.`x`, procedure `ward`.`p`, table or view `ward`.`v`, which",
       {"DROP DATABASE lab", "DROP PROCEDURE ward.p", "DROP VIEW ward.v"},
       // The comment in the body comes back with the routine.
       "SELECT COUNT(*) FROM lab.x UNION ALL SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_NAME = 'p' "
       "AND ROUTINE_DEFINITION LIKE '%-- kept note%'"},
      // A new name given by ALTER TABLE is not read before the restore: the replay stops
      // there, saying what of the log was applied.
      {{"CREATE TABLE ward.draft (id INT)", "ALTER TABLE ward.draft RENAME TO ward.final"},
       "", {}, "", "Table 'final' already exists"},
      // Made and dropped again within the logs: nothing of it is on the server.
      {{"CREATE TABLE ward.scratch (id INT)", "DROP TABLE ward.scratch", "CREATE TABLE IF NOT EXISTS ward.a (v TEXT)"},
       "", {}, ""},
  };
  auto c = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(c);
  const auto table = [&] {
    auto r = c->query("SELECT v FROM ward.a ORDER BY v");
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    for (const auto& row : r->rows) out.push_back(row.text(0));
    return out;
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.named);
    server->exec("DROP DATABASE IF EXISTS ward");
    server->exec("CREATE DATABASE ward");
    server->exec("CREATE TABLE ward.a (v VARCHAR(10))");
    server->exec("INSERT INTO ward.a VALUES ('p1')");
    auto backup = run_backup(BackupType::Full);
    ASSERT_TRUE(backup) << backup.error().to_string();
    for (const auto& sql : row.after) server->exec(sql);
    server->exec("INSERT INTO ward.a VALUES ('day')");
    ASSERT_GE(ship_closed_logs(), 1u);
    ASSERT_TRUE(c->execute("SET SESSION sql_log_bin = 0"));
    ASSERT_TRUE(c->execute("INSERT INTO ward.a VALUES ('unlogged')"));
    ASSERT_TRUE(c->execute("SET SESSION sql_log_bin = 1"));

    auto pitr = restore_point_in_time(backup->backup_id, in_an_hour());
    if (!row.stops.empty()) {
      ASSERT_FALSE(pitr);
      EXPECT_TRUE(pitr.error().message.starts_with("Replay stopped at binary log mysql-bin.")) << pitr.error().message;
      EXPECT_NE(pitr.error().message.find(" after 0 applied; of mysql-bin."), std::string::npos) << pitr.error().message;
      EXPECT_NE(pitr.error().message.find(", the changes before the one that failed were applied: mysql replay "
                                          "failed: ERROR 1050 (42S01) at line "),
                std::string::npos)
          << pitr.error().message;
      EXPECT_NE(pitr.error().message.find(row.stops), std::string::npos) << pitr.error().message;
      // The table the log made before the failing change is there.
      auto draft = c->query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 'draft'");
      ASSERT_TRUE(draft);
      EXPECT_EQ(draft->rows[0].text(0), "1");
      continue;
    }
    if (!row.named.empty()) {
      ASSERT_FALSE(pitr);
      EXPECT_EQ(pitr.error().kind, ErrorKind::Validation);
      EXPECT_TRUE(pitr.error().message.starts_with(fmt::format(
          "Point-in-time restore of backup {} is not started: the binary logs to replay create {}", backup->backup_id,
          row.named)))
          << pitr.error().message;
      EXPECT_TRUE(pitr.error().message.ends_with("Nothing was restored.")) << pitr.error().message;
      EXPECT_EQ(table(), (std::vector<std::string>{"day", "p1", "unlogged"}));
      EXPECT_FALSE(interrupted_restore_notice());
      for (const auto& sql : row.aside) server->exec(sql);
      pitr = restore_point_in_time(backup->backup_id, in_an_hour());
    }
    ASSERT_TRUE(pitr) << pitr.error().to_string();
    EXPECT_EQ(table(), (std::vector<std::string>{"day", "p1"}));
    if (!row.made_again.empty()) {
      auto made = c->query(row.made_again);
      ASSERT_TRUE(made) << made.error().to_string();
      for (const auto& r : made->rows) EXPECT_NE(r.text(0), "0") << row.made_again;
    }
  }
}

}  // namespace
}  // namespace zentrix::backup
