#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <set>

#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backup/dump.h"
#include "base/url_text.h"
#include "backup/mysql_access.h"
#include "backup/restore.h"
#include "backup/restore_mark.h"
#include "backup/run.h"
#include "backup/zip_part.h"
#include "releases/download_check.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/mariadb_server.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A manifest's text that stands for the manifest listing exactly the databases and object
// files of the other entries under its folder, as a dump would have written it.
const std::string kListed = "(listing the archive)";

std::string listing(const std::string& root, const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::ordered_json databases = nlohmann::ordered_json::object();
  for (const auto& [name, data] : entries) {
    if (!name.starts_with(root)) continue;
    std::vector<std::string> parts;
    for (std::size_t at = root.size(), slash; at <= name.size(); at = slash + 1) {
      slash = name.find('/', at);
      if (slash == std::string::npos) slash = name.size();
      parts.push_back(name.substr(at, slash - at));
    }
    if (parts.size() < 2 || parts[0].empty() || parts[0] == "_server_files") continue;
    auto& database = databases[database_from_folder_name(parts[0])];
    if (database.is_null()) {
      database = {{"name", database_from_folder_name(parts[0])}};
      for (const char* kind : {"tables", "views", "triggers", "routines", "events"}) database[kind] = nlohmann::json::array();
    }
    if (parts.size() == 3 && parts[2].ends_with(".sql") && database.contains(parts[1])) {
      database[parts[1]].push_back(base::percent_decode(parts[2].substr(0, parts[2].size() - 4), false));
    }
  }
  nlohmann::ordered_json manifest = {{"databases", nlohmann::ordered_json::array()}};
  for (auto& [name, database] : databases.items()) manifest["databases"].push_back(database);
  return manifest.dump();
}

// A ZIP made by hand, entries in the given order (a name ending in "/" is a folder); a
// manifest of kListed lists the rest.
void write_zip(const fs::path& path, std::vector<std::pair<std::string, std::string>> entries) {
  for (auto& [name, data] : entries) {
    if (data == kListed) data = listing(name.substr(0, name.size() - std::string_view("manifest.json").size()), entries);
  }
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, data] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), 0), 0);
      continue;
    }
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, 0), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(SqlClientGuard, TheOptionComesFromTheClientsHelp) {
  struct Case {
    std::string help;
    std::optional<std::string> option;
  };
  for (const Case& c : std::vector<Case>{
           {"mysql  Ver 15.1 Distrib 10.11.19-MariaDB\n  --sandbox           Disallow commands that access the file "
            "system\n",
            "--sandbox"},
           {"mysql  Ver 8.0.41 for Linux\n  --commands          Enable or disable processing of local mysql "
            "commands.\n",
            "--commands=OFF"},
           {"  --commands          x\n  --sandbox           y\n", "--sandbox"},
           // Mentioned in another option's description only.
           {"  --binary-mode       turns off --sandbox and --commands like parsing\n", std::nullopt},
           {"  --sandboxed         no\n  --commands-file=x   no\n", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(client_command_guard(c.help), c.option) << c.help;
  }
}

class Restore : public test::MariaDbTest {
 protected:
  void SetUp() override {
    test::MariaDbTest::SetUp();
    if (server) server->configure_for_hospital();
  }

  void record(const std::string& id, BackupStatus status, base::SysTime created = base::SysTime(seconds(0))) {
    ASSERT_TRUE(change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
      BackupRecord r;
      r.id = id;
      r.status = status;
      r.created_at = created;
      records.push_back(r);
      return {};
    }));
  }

  std::vector<std::string> column(const std::string& sql) {
    auto c = clients::MySqlConnection::connect(server->options());
    EXPECT_TRUE(c);
    if (!c) return {};
    auto r = c->query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(row.text(row.size() - 1));
    }
    return out;
  }

  void make_seen_log() {
    server->exec("CREATE DATABASE seen");
    server->exec("CREATE TABLE seen.log (n INT AUTO_INCREMENT PRIMARY KEY, what TEXT)");
  }
  static std::string note(const std::string& what) { return "INSERT INTO seen.log (what) VALUES ('" + what + "');"; }
  std::vector<std::string> seen() {
    auto out = column("SELECT what FROM seen.log ORDER BY n");
    server->exec("DELETE FROM seen.log");
    return out;
  }

};

TEST_F(Restore, BackupDropRestoreGivesEqualTablesAndEveryObjectBack) {
  for (const char* sql : {
           "CREATE DATABASE shop",
           "CREATE TABLE shop.t1 (id INT PRIMARY KEY, name TEXT)",
           "CREATE TABLE shop.t2 (v VARCHAR(10))",
           "INSERT INTO shop.t1 VALUES (1, 'alpha'), (2, 'beta\\'s')",
           "INSERT INTO shop.t2 VALUES ('x'), ('x'), (NULL)",
           "CREATE VIEW shop.v1 AS SELECT id FROM shop.t1",
           "CREATE TRIGGER shop.tr1 BEFORE INSERT ON shop.t2 FOR EACH ROW SET NEW.v = UPPER(NEW.v)",
           "CREATE PROCEDURE shop.p1() SELECT 1",
           "CREATE EVENT shop.e1 ON SCHEDULE EVERY 1 DAY DO DELETE FROM shop.t2 WHERE 0",
           "CREATE DATABASE `odd%name`",
           "CREATE TABLE `odd%name`.t (a INT)",
           "INSERT INTO `odd%name`.t VALUES (7)",
       }) {
    server->exec(sql);
  }
  const std::string checksums = "CHECKSUM TABLE shop.t1, shop.t2, `odd%name`.t";
  const auto before = column(checksums);
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("DROP DATABASE shop");
  server->exec("DROP DATABASE `odd%name`");

  auto restored = restore_from_backup(backup->backup_id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(column(checksums), before);
  EXPECT_EQ(column("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA='shop'"),
            std::vector<std::string>{"v1"});
  EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='shop'"),
            std::vector<std::string>{"tr1"});
  EXPECT_EQ(column("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='shop'"),
            std::vector<std::string>{"p1"});
  EXPECT_EQ(column("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA='shop'"),
            std::vector<std::string>{"e1"});
}

// A sequence is backed up with its state and made again before the tables whose defaults
// draw from it: after the database is lost, and onto the live server, the rows come back
// and each sequence gives the value it would have given next (one with a cache: the first
// value past its cache, as after a server restart; one used up stays used up).
TEST_F(Restore, SequencesComeBackBeforeTheTablesThatDrawFromThem) {
  for (const char* sql : {
           "CREATE DATABASE kd",
           "CREATE SEQUENCE kd.sq START WITH 100",
           "CREATE SEQUENCE kd.nc START WITH 5 INCREMENT BY 5 NOCACHE",
           "CREATE SEQUENCE kd.done MAXVALUE 2 NOCACHE",
           "CREATE TABLE kd.t_seq (id INT PRIMARY KEY DEFAULT (NEXT VALUE FOR kd.sq), v INT)",
           "INSERT INTO kd.t_seq (v) VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)",
           "SELECT NEXT VALUE FOR kd.nc, NEXT VALUE FOR kd.nc",
           "SELECT NEXT VALUE FOR kd.done, NEXT VALUE FOR kd.done",
       }) {
    server->exec(sql);
  }
  const std::string checksums = "CHECKSUM TABLE kd.t_seq";
  const auto before = column(checksums);
  const auto cached = column("SELECT next_not_cached_value FROM kd.sq");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();

  for (const char* how : {"DROP DATABASE kd", "INSERT INTO kd.t_seq (v) VALUES (11)"}) {
    SCOPED_TRACE(how);
    server->exec(how);
    auto restored = restore_from_backup(backup->backup_id);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(column(checksums), before);
    EXPECT_EQ(column("SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'kd' ORDER BY TABLE_NAME"),
              (std::vector<std::string>{"SEQUENCE", "SEQUENCE", "SEQUENCE", "BASE TABLE"}));
    server->exec("INSERT INTO kd.t_seq (v) VALUES (11)");
    EXPECT_EQ(column("SELECT id FROM kd.t_seq WHERE v = 11"), cached);
    EXPECT_EQ(column("SELECT NEXT VALUE FOR kd.nc"), std::vector<std::string>{"15"});
    auto c = clients::MySqlConnection::connect(server->options());
    ASSERT_TRUE(c);
    auto used_up = c->query("SELECT NEXT VALUE FOR kd.done");
    ASSERT_FALSE(used_up);
    EXPECT_NE(used_up.error().message.find("run out"), std::string::npos) << used_up.error().message;
  }
}

// A system-versioned table is backed up with its history: restored onto the live server
// after its rows changed, and after the database was lost, it holds the same rows at every
// time, its own period columns or the server's hidden ones.
TEST_F(Restore, TheHistoryOfVersionedTablesComesBackWhole) {
  for (const char* sql : {
           "CREATE DATABASE audit",
           "CREATE TABLE audit.trail (id INT PRIMARY KEY, state VARCHAR(20)) WITH SYSTEM VERSIONING",
           "CREATE TABLE audit.own (id INT, note TEXT, since TIMESTAMP(6) GENERATED ALWAYS AS ROW START INVISIBLE, "
           "until TIMESTAMP(6) GENERATED ALWAYS AS ROW END INVISIBLE, PERIOD FOR SYSTEM_TIME(since, until)) "
           "WITH SYSTEM VERSIONING",
           "INSERT INTO audit.trail VALUES (1, 'new'), (2, 'new'), (3, 'new')",
           "UPDATE audit.trail SET state = 'seen' WHERE id < 3",
           "UPDATE audit.trail SET state = 'done' WHERE id = 1",
           "DELETE FROM audit.trail WHERE id = 2",
           "INSERT INTO audit.own (id, note) VALUES (1, 'a'), (2, 'b\\'s')",
           "UPDATE audit.own SET note = 'c' WHERE id = 1",
       }) {
    server->exec(sql);
  }
  const auto trail = [&] {
    return column("SELECT CONCAT_WS('|', id, state, row_start, row_end) FROM audit.trail FOR SYSTEM_TIME ALL "
                  "ORDER BY id, row_start, row_end");
  };
  const auto own = [&] {
    return column("SELECT CONCAT_WS('|', id, HEX(note), since, until) FROM audit.own FOR SYSTEM_TIME ALL "
                  "ORDER BY id, since, until");
  };
  const auto trail_before = trail();
  const auto own_before = own();
  ASSERT_EQ(trail_before.size(), 6u);
  ASSERT_EQ(own_before.size(), 3u);
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();

  for (const char* how : {"UPDATE audit.trail SET state = 'later'", "DROP DATABASE audit"}) {
    SCOPED_TRACE(how);
    server->exec(how);
    auto restored = restore_from_backup(backup->backup_id);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(trail(), trail_before);
    EXPECT_EQ(own(), own_before);
    EXPECT_EQ(column("SELECT CONCAT_WS('|', id, state) FROM audit.trail ORDER BY id"),
              (std::vector<std::string>{"1|done", "3|new"}));
    EXPECT_EQ(column("SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'audit'"),
              (std::vector<std::string>{"SYSTEM VERSIONED", "SYSTEM VERSIONED"}));
  }
  // The restored table keeps versioning the rows it gets.
  server->exec("UPDATE audit.trail SET state = 'again' WHERE id = 3");
  EXPECT_EQ(trail().size(), trail_before.size() + 1);
}

// A history no restore could load back is no part of a backup that says it completed; and
// a restore that would replace a table whose history the server keeps by one without it
// (an archive made before history was kept) changes nothing and says so, while the same
// archive restores once that table is gone.
TEST_F(Restore, AHistoryThatCannotComeBackIsNeitherCalledBackedUpNorDeleted) {
  server->exec("CREATE DATABASE kept");
  server->exec("CREATE TABLE kept.t (a INT)");
  server->exec("CREATE DATABASE trx");
  server->exec("CREATE TABLE trx.t (a INT, s BIGINT UNSIGNED GENERATED ALWAYS AS ROW START, e BIGINT UNSIGNED "
               "GENERATED ALWAYS AS ROW END, PERIOD FOR SYSTEM_TIME(s, e)) ENGINE=InnoDB WITH SYSTEM VERSIONING");
  server->exec("INSERT INTO trx.t (a) VALUES (1)");
  auto backup = run_backup(BackupType::Full);
  ASSERT_FALSE(backup);
  EXPECT_NE(backup.error().to_string().find("trx.t (table)"), std::string::npos) << backup.error().to_string();
  EXPECT_NE(backup.error().to_string().find("transaction id"), std::string::npos) << backup.error().to_string();
  server->exec("DROP DATABASE trx");

  // A server whose secure_timestamp keeps a restore from setting a row's period: its
  // history is not called backed up, and an archive that holds history is not restored there.
  {
    auto strict = test::MariaDbServer::start(true, true, {"--secure-timestamp=YES"});
    ASSERT_TRUE(strict);
    test::change_config([&](config::ZentrixConfig& c) { strict->configure(c); });
    strict->exec("CREATE DATABASE audit");
    strict->exec("CREATE TABLE audit.plain (a INT)");
    strict->exec("CREATE TABLE audit.trail (id INT PRIMARY KEY, state TEXT) WITH SYSTEM VERSIONING");
    strict->exec("INSERT INTO audit.trail VALUES (1, 'new')");
    strict->exec("UPDATE audit.trail SET state = 'seen'");
    auto refused_backup = run_backup(BackupType::Full);
    ASSERT_FALSE(refused_backup);
    EXPECT_NE(refused_backup.error().to_string().find("audit.trail (table)"), std::string::npos)
        << refused_backup.error().to_string();
    EXPECT_NE(refused_backup.error().to_string().find("secure_timestamp is YES"), std::string::npos)
        << refused_backup.error().to_string();
    write_zip(backups_dir() / "h.zip",
              {{"h/manifest.json", R"({"databases": [{"name": "audit", "tables": ["trail"], "history": ["trail"]}]})"},
               {"h/audit/tables/trail.sql",
                "DROP TABLE IF EXISTS trail; CREATE TABLE trail (id INT PRIMARY KEY, state TEXT) WITH SYSTEM "
                "VERSIONING; SET SESSION system_versioning_insert_history = 1; INSERT INTO trail (id, state, "
                "row_start, row_end) VALUES (1, 'x', '2020-01-01', '2038-01-19 03:14:07.999999');"}});
    record("h", BackupStatus::Completed);
    auto not_loaded = restore_from_backup("h");
    ASSERT_FALSE(not_loaded);
    EXPECT_NE(not_loaded.error().to_string().find("holds the history of the system-versioned table(s) audit.trail, "
                                                  "which this server cannot load back: its secure_timestamp is YES"),
              std::string::npos)
        << not_loaded.error().to_string();
    auto c = clients::MySqlConnection::connect(strict->options());
    ASSERT_TRUE(c);
    auto kept = c->query("SELECT COUNT(*) FROM audit.trail FOR SYSTEM_TIME ALL");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->rows.front().text(0), "2");
    test::change_config([&](config::ZentrixConfig& c) { server->configure(c); });
  }

  server->exec("CREATE DATABASE audit");
  server->exec("CREATE TABLE audit.trail (id INT PRIMARY KEY, state TEXT) WITH SYSTEM VERSIONING");
  server->exec("INSERT INTO audit.trail VALUES (1, 'new')");
  server->exec("UPDATE audit.trail SET state = 'seen'");
  const auto all = "SELECT COUNT(*) FROM audit.trail FOR SYSTEM_TIME ALL";
  write_zip(backups_dir() / "o.zip",
            {{"o/manifest.json", kListed},
             {"o/audit/tables/trail.sql",
              "DROP TABLE IF EXISTS trail; CREATE TABLE trail (id INT PRIMARY KEY, state TEXT) WITH SYSTEM "
              "VERSIONING; INSERT INTO trail VALUES (1, 'old');"},
             {"o/kept/tables/t.sql", "DROP TABLE IF EXISTS t; CREATE TABLE t (a INT); INSERT INTO t VALUES (9);"}});
  record("o", BackupStatus::Completed);
  auto refused = restore_from_backup("o");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("audit.trail"), std::string::npos) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("Nothing was restored"), std::string::npos);
  EXPECT_EQ(column(all), std::vector<std::string>{"2"});
  EXPECT_EQ(column("SELECT COUNT(*) FROM kept.t"), std::vector<std::string>{"0"});
  EXPECT_FALSE(interrupted_restore_notice());

  server->exec("DROP DATABASE audit");
  auto restored = restore_from_backup("o");
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(column("SELECT state FROM audit.trail"), std::vector<std::string>{"old"});
  EXPECT_EQ(column("SELECT a FROM kept.t"), std::vector<std::string>{"9"});
}

// Last night's backup restored onto the same running server, which still holds every
// object of the backup: each one is replaced by the backup's, names that need quoting too,
// and the trigger (dropped with its table) is back and fires.
TEST_F(Restore, ARestoreOverTheLiveDatabasesReplacesEveryObjectKind) {
  for (const char* sql : {
           "CREATE DATABASE clin CHARACTER SET latin1 COLLATE latin1_swedish_ci",
           "CREATE TABLE clin.orders (id INT PRIMARY KEY, item TEXT)",
           "CREATE TABLE clin.audit (n INT AUTO_INCREMENT PRIMARY KEY, id INT)",
           "INSERT INTO clin.orders VALUES (1, 'gauze')",
           "CREATE VIEW clin.v_orders AS SELECT id FROM clin.orders",
           "CREATE VIEW clin.`we``ird v` AS SELECT item FROM clin.orders",
           "CREATE TRIGGER clin.t_audit AFTER INSERT ON clin.orders FOR EACH ROW INSERT INTO clin.audit (id) VALUES "
           "(NEW.id)",
           "CREATE PROCEDURE clin.add_order(i INT) INSERT INTO clin.orders VALUES (i, 'proc')",
           "CREATE FUNCTION clin.`order count`() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM clin.orders)",
           "CREATE EVENT clin.e_tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM clin.audit WHERE 0",
           "CREATE DATABASE quiet CHARACTER SET latin1 COLLATE latin1_general_ci",
       }) {
    server->exec(sql);
  }
  const std::string checksums = "CHECKSUM TABLE clin.orders, clin.audit";
  const auto before = column(checksums);
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  // The day goes on: rows change, and an object is changed in place.
  server->exec("INSERT INTO clin.orders VALUES (2, 'tape')");
  server->exec("CREATE OR REPLACE VIEW clin.v_orders AS SELECT item FROM clin.orders");
  server->exec("DROP DATABASE quiet");

  const auto objects = [&] {
    return column(
        "SELECT CONCAT(kind, ' ', name) FROM ("
        "SELECT 'view' kind, TABLE_NAME name FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'clin' UNION ALL "
        "SELECT 'trigger', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'clin' UNION ALL "
        "SELECT LOWER(ROUTINE_TYPE), ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'clin' "
        "UNION ALL SELECT 'event', EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'clin') o "
        "ORDER BY 1");
  };
  const std::vector<std::string> every = {"event e_tidy",      "function order count", "procedure add_order",
                                          "trigger t_audit",   "view v_orders",        "view we`ird v"};
  ASSERT_EQ(objects(), every);
  for (int round = 0; round < 2; ++round) {
    auto restored = restore_from_backup(backup->backup_id);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(column(checksums), before);
    EXPECT_EQ(objects(), every);
    EXPECT_EQ(column("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'clin' AND "
                     "TABLE_NAME = 'v_orders'"),
              std::vector<std::string>{"id"});
    EXPECT_FALSE(interrupted_restore_notice());
  }
  // The trigger fires again, and the routines run.
  server->exec("CALL clin.add_order(3)");
  EXPECT_EQ(column("SELECT id FROM clin.audit"), std::vector<std::string>{"3"});
  EXPECT_EQ(column("SELECT clin.`order count`()"), std::vector<std::string>{"2"});
  // A database with no tables is kept, as it was made.
  EXPECT_EQ(column("SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, ' ', DEFAULT_COLLATION_NAME) FROM "
                   "information_schema.SCHEMATA WHERE SCHEMA_NAME = 'quiet'"),
            std::vector<std::string>{"latin1 latin1_general_ci"});
}

// Tables linked by a foreign key, restored onto the running server that holds them: the
// parent's table is never dropped while a session loads its child (the lock wait would end
// the restore), however the sessions meet. The lock wait is cut short so a wait fails fast.
TEST_F(Restore, ALiveRestoreOfTablesLinkedByAForeignKeySucceedsEveryTime) {
  for (const char* sql : {
           "CREATE DATABASE fk",
           "CREATE TABLE fk.parent (id INT PRIMARY KEY)",
           "CREATE TABLE fk.child (id INT PRIMARY KEY, p INT, pad VARCHAR(200), "
           "FOREIGN KEY (p) REFERENCES fk.parent (id) ON DELETE CASCADE)",
           "CREATE TABLE fk.grandchild (id INT PRIMARY KEY, c INT, FOREIGN KEY (c) REFERENCES fk.child (id))",
           "INSERT INTO fk.parent SELECT seq FROM fk.seq_1_to_1000",
           "INSERT INTO fk.child SELECT seq, 1 + seq % 1000, REPEAT('c', 200) FROM fk.seq_1_to_150000",
           "INSERT INTO fk.grandchild SELECT seq, seq FROM fk.seq_1_to_60000",
           "CREATE TABLE fk.log (n INT AUTO_INCREMENT PRIMARY KEY, id INT)",
           "CREATE TRIGGER fk.t_log AFTER INSERT ON fk.parent FOR EACH ROW INSERT INTO fk.log (id) VALUES (NEW.id)",
           "SET GLOBAL innodb_lock_wait_timeout = 1",
       }) {
    server->exec(sql);
  }
  const std::string checksums = "CHECKSUM TABLE fk.parent, fk.child, fk.grandchild, fk.log";
  const auto before = column(checksums);
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  for (int run = 0; run < 6; ++run) {
    auto restored = restore_from_backup(backup->backup_id);
    ASSERT_TRUE(restored) << "run " << run << ": " << restored.error().to_string();
    EXPECT_EQ(column(checksums), before);
    EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'fk'"),
              std::vector<std::string>{"t_log"});
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = 'fk'"),
            std::vector<std::string>{"2"});
}

// An application connection idle in a transaction that read a table of the backup, drew a
// value from one of its sequences or read one of its views: the restore waits for it,
// bounded, naming the connection, how long it waits and what to do; given up, it has
// dropped nothing, leaves no statement queued behind it and no mark, and the transaction's
// end changes nothing. Once the connection is done the restore goes through and names the
// trigger added since the backup that went with its table.
TEST_F(Restore, ATableHeldByAnOpenTransactionMakesTheRestoreWaitBoundedAndSaidDroppingNothing) {
  for (const char* sql : {
           "CREATE DATABASE la",
           "CREATE TABLE la.t (id INT PRIMARY KEY, v INT)",
           "CREATE TABLE la.u (id INT PRIMARY KEY)",
           "CREATE TABLE la.audit (id INT)",
           "CREATE SEQUENCE la.sq",
           "INSERT INTO la.t VALUES (1, 10), (2, 20)",
           "INSERT INTO la.u VALUES (1)",
           "CREATE TRIGGER la.kept AFTER INSERT ON la.t FOR EACH ROW INSERT INTO la.audit VALUES (NEW.id)",
           "CREATE VIEW la.v AS SELECT 1 AS one",
       }) {
    server->exec(sql);
  }
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO la.t VALUES (3, 30)");
  server->exec("CREATE TRIGGER la.late BEFORE UPDATE ON la.t FOR EACH ROW SET NEW.v = NEW.v + 1");
  const std::vector<std::string> live = {"1", "2", "3"};

  auto holder = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(holder);
  auto holder_row = holder->query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(holder_row && holder_row->rows.size() == 1u);
  const std::string holder_id = holder_row->rows[0].text(0);
  // The restore's own connections, closing as it returns, are gone soon after.
  const auto restore_connections = [&] {
    return column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND ID <> " +
                  holder_id + " AND COMMAND <> 'Daemon'");
  };

  // Without the server's list of metadata locks, the holder is named when it has a
  // transaction in InnoDB: one that drew a sequence's value or read a view of no table has none.
  struct Case {
    const char* read;
    bool named;
  };
  for (const Case& c : {Case{"SELECT COUNT(*) FROM la.t", true}, Case{"SELECT NEXTVAL(la.sq)", false},
                        Case{"SELECT * FROM la.v", false}}) {
    SCOPED_TRACE(c.read);
    ASSERT_TRUE(holder->execute_text("BEGIN"));
    ASSERT_TRUE(holder->query(c.read));
    test::LogCapture log("backup");
    const auto started = steady_clock::now();
    auto refused = restore_from_backup(backup->backup_id, RestoreOptions{.table_wait = seconds(3)});
    ASSERT_FALSE(refused);
    EXPECT_LT(steady_clock::now() - started, seconds(30));
    EXPECT_EQ(refused.error().kind, ErrorKind::Validation) << refused.error().to_string();
    const std::string& message = refused.error().message;
    EXPECT_TRUE(message.starts_with(fmt::format(
        "Backup '{}' is not restored: the tables it replaces stayed in use for ", backup->backup_id)))
        << message;
    const std::string holders =
        c.named ? fmt::format("connection {} (", holder_id)
                : "the server does not show which connection holds them; end the open transactions or table locks "
                  "on these tables";
    EXPECT_NE(message.find(holders), std::string::npos) << message;
    if (c.named) {
      EXPECT_NE(message.find(" s in an open transaction) holds them"), std::string::npos) << message;
      EXPECT_NE(message.find(fmt::format("end that transaction (or stop the connection: KILL {})", holder_id)),
                std::string::npos)
          << message;
    }
    EXPECT_TRUE(message.ends_with("Nothing was dropped or restored.")) << message;
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(fmt::format("Restore of backup {} is waiting for the tables it replaces: {}",
                                          backup->backup_id, holders)) &&
             line.find("Nothing has been dropped yet; the restore gives up in ") != std::string::npos;
    })) << fmt::format("{}", fmt::join(lines, "\n"));
    // Nothing of the restore is left at the server, nor a mark: the databases are as they were.
    EXPECT_TRUE(test::wait_until([&] { return restore_connections() == std::vector<std::string>{"0"}; }, seconds(30)))
        << fmt::format("{}", fmt::join(restore_connections(), ","));
    EXPECT_FALSE(interrupted_restore_notice());
    ASSERT_TRUE(holder->execute_text("COMMIT"));
    EXPECT_EQ(column("SELECT id FROM la.t ORDER BY id"), live);
    EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'la' ORDER BY 1"),
              (std::vector<std::string>{"kept", "late"}));
    EXPECT_EQ(column("SELECT CONCAT(TABLE_NAME, ' ', TABLE_TYPE) FROM information_schema.TABLES WHERE TABLE_SCHEMA "
                     "= 'la' ORDER BY 1"),
              (std::vector<std::string>{"audit BASE TABLE", "sq SEQUENCE", "t BASE TABLE", "u BASE TABLE", "v VIEW"}));
  }

  // Free again: restored, and the trigger the backup does not hold is named as it goes.
  test::LogCapture log("backup");
  auto restored = restore_from_backup(backup->backup_id, RestoreOptions{.table_wait = seconds(3)});
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(column("SELECT id FROM la.t ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'la'"),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(column("SELECT NEXTVAL(la.sq)"), std::vector<std::string>{"1"});
  const auto after = log.lines();
  EXPECT_EQ(std::count(after.begin(), after.end(),
                       fmt::format("Restore of backup {} removed 1 object(s) that the backup does not hold, with the "
                                   "tables it replaced: trigger la.late (on la.t)",
                                   backup->backup_id)),
            1)
      << fmt::format("{}", fmt::join(after, "\n"));
}

// The restore killed while it waits for a table or a sequence in use, and the transaction
// ending just after: no DROP was left behind, the tables keep their rows, and the mark says
// that no table had been dropped. The command line said the wait while it lasted.
TEST_F(Restore, ARestoreKilledWhileItWaitsForATableLeavesEveryTable) {
  server->exec("CREATE DATABASE la");
  server->exec("CREATE TABLE la.t (id INT PRIMARY KEY)");
  server->exec("CREATE TABLE la.u (id INT PRIMARY KEY)");
  server->exec("CREATE SEQUENCE la.sq");
  server->exec("INSERT INTO la.t VALUES (1)");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("INSERT INTO la.t VALUES (2)");
  server->exec("INSERT INTO la.u VALUES (2)");

  auto holder = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(holder);
  for (const char* read : {"SELECT COUNT(*) FROM la.t", "SELECT NEXTVAL(la.sq)"}) {
    SCOPED_TRACE(read);
    ASSERT_TRUE(holder->execute_text("BEGIN"));
    ASSERT_TRUE(holder->query(read));
    const fs::path out = base.path() / "restore.out";
    auto restore = test::start_program(
        {"sh", "-c", "exec \"$0\" restore \"$1\" > \"$2\" 2>&1", test::program_path().string(), backup->backup_id,
         out.string()});
    ASSERT_TRUE(restore.started());
    const auto waiting = [&] {
      return column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table "
                    "metadata lock%'")[0] != "0";
    };
    ASSERT_TRUE(test::wait_until(waiting, seconds(60)));
    ASSERT_TRUE(test::wait_until([&] {
      const auto text = test::read_text(out);
      return text.find("is waiting for the tables it replaces: ") != std::string::npos;
    }, seconds(30))) << test::read_text(out);
    restore.signal(SIGKILL);
    restore.wait();
    ASSERT_TRUE(holder->execute_text("COMMIT"));
    // Whatever the server still held of the restore has ended.
    EXPECT_TRUE(test::wait_until([&] { return !waiting(); }, seconds(30)));
    EXPECT_EQ(column("SELECT id FROM la.t ORDER BY id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(column("SELECT id FROM la.u"), std::vector<std::string>{"2"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'la' AND TABLE_TYPE = "
                     "'SEQUENCE'"),
              std::vector<std::string>{"1"});
    const auto notice = interrupted_restore_notice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->ends_with(" UTC while it waited for the tables it replaces: no table had been dropped, the "
                                  "databases are as they were; run it again"))
        << *notice;
  }
}

void damage_entry(const fs::path& archive, const std::string& name, std::size_t count);

// The archive checked is the one restored: one renamed over its name while the restore
// waits for its tables (as a copy fetched again would be) is not read.
TEST_F(Restore, AnArchiveRenamedOverItsNameDuringTheRestoreIsNotRead) {
  server->exec("CREATE DATABASE la");
  server->exec("CREATE TABLE la.t (id INT PRIMARY KEY, v TEXT)");
  server->exec("INSERT INTO la.t SELECT seq, MD5(seq) FROM la.seq_1_to_20000");
  const auto checksum = column("CHECKSUM TABLE la.t");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("DELETE FROM la.t WHERE id > 10");
  const fs::path archive = backups_dir() / backup_file_name(backup->backup_id);
  const fs::path other = archive.string() + ".other";
  fs::copy_file(archive, other);
  damage_entry(other, backup->backup_id + "/la/tables/t.sql", 16);

  auto holder = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_text("BEGIN"));
  ASSERT_TRUE(holder->query("SELECT COUNT(*) FROM la.t"));
  const fs::path out = base.path() / "restore.out";
  auto restore = test::start_program({"sh", "-c", "exec \"$0\" restore \"$1\" > \"$2\" 2>&1",
                                      test::program_path().string(), backup->backup_id, out.string()});
  ASSERT_TRUE(restore.started());
  ASSERT_TRUE(test::wait_until([&] {
    return test::read_text(out).find("is waiting for the tables it replaces: ") != std::string::npos;
  }, seconds(60))) << test::read_text(out);
  fs::rename(other, archive);
  ASSERT_TRUE(holder->execute_text("COMMIT"));
  EXPECT_EQ(restore.wait(), 0) << test::read_text(out);
  EXPECT_EQ(column("CHECKSUM TABLE la.t"), checksum);
}

// A view over a table dropped before the backup was made cannot be made again: the restore
// names it as not restored and goes on with the rest, a success with its warning, onto the
// live server and after the database was lost.
TEST_F(Restore, AViewBrokenWhenTheBackupWasMadeIsNamedAndTheRestoreGoesOn) {
  for (const char* sql : {
           "CREATE DATABASE vw",
           "CREATE TABLE vw.t (id INT PRIMARY KEY)",
           "CREATE TABLE vw.gone (a INT)",
           "INSERT INTO vw.t VALUES (1), (2)",
           "CREATE VIEW vw.ok AS SELECT id FROM vw.t",
           "CREATE VIEW vw.stale AS SELECT a FROM vw.gone",
           "CREATE PROCEDURE vw.p() SELECT 1",
           "DROP TABLE vw.gone",
       }) {
    server->exec(sql);
  }
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  for (const char* how : {"INSERT INTO vw.t VALUES (3)", "DROP DATABASE vw"}) {
    SCOPED_TRACE(how);
    server->exec(how);
    std::vector<std::string> warnings;
    auto restored = restore_from_backup(backup->backup_id, RestoreOptions{.warnings = &warnings});
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("view vw.stale was not restored: it reads what the server does not hold ("))
        << warnings[0];
    EXPECT_NE(warnings[0].find("gone"), std::string::npos) << warnings[0];
    EXPECT_EQ(column("SELECT id FROM vw.ok ORDER BY id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(column("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'vw'"),
              std::vector<std::string>{"p"});
  }
}

// A table that cannot be restored fails the restore, and only it: the other tables are
// restored with their triggers, the routines and events are made, and the failure says what
// was restored and what was not.
TEST_F(Restore, AFailedTableLeavesTheOtherTablesWithTheirObjects) {
  for (const char* sql : {
           "CREATE DATABASE clin",
           "CREATE TABLE clin.orders (id INT PRIMARY KEY, item TEXT)",
           "CREATE TABLE clin.audit (n INT AUTO_INCREMENT PRIMARY KEY, id INT)",
           "CREATE TABLE clin.stock (id INT PRIMARY KEY)",
           "INSERT INTO clin.orders VALUES (1, 'gauze')",
           "CREATE TRIGGER clin.t_audit AFTER INSERT ON clin.orders FOR EACH ROW INSERT INTO clin.audit (id) VALUES "
           "(NEW.id)",
           "CREATE PROCEDURE clin.add_order(i INT) INSERT INTO clin.orders VALUES (i, 'proc')",
       }) {
    server->exec(sql);
  }
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("RENAME TABLE clin.audit TO clin.audit_old");
  server->exec("CREATE VIEW clin.audit AS SELECT * FROM clin.audit_old");
  server->exec("DROP PROCEDURE clin.add_order");

  auto restored = restore_from_backup(backup->backup_id);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().message.starts_with(
      fmt::format("Backup '{}' was not fully restored: restored 2 of 3 tables, 1 of 1 triggers, 1 of 1 routines; 1 "
                  "file(s) failed: clin/tables/audit.sql (",
                  backup->backup_id)))
      << restored.error().message;
  EXPECT_NE(restored.error().message.find("1050"), std::string::npos) << restored.error().message;
  EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'clin'"),
            std::vector<std::string>{"t_audit"});
  server->exec("CALL clin.add_order(2)");
  EXPECT_EQ(column("SELECT id FROM clin.audit_old"), std::vector<std::string>{"2"});
  EXPECT_EQ(column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'clin' ORDER BY 1"),
            (std::vector<std::string>{"audit", "audit_old", "orders", "stock"}));
}

// Routines, triggers, events and views come back under the SQL mode and character set they
// were made under, and a table's triggers fire in their order again; an object the backup's
// text cannot make again stays as the server holds it, and the failure names it.
TEST_F(Restore, ObjectsComeBackUnderTheirModesAndTriggersInTheirOrder) {
  for (const char* sql : {
           "CREATE DATABASE clin",
           "CREATE TABLE clin.t (id INT PRIMARY KEY, v INT)",
           "CREATE TABLE clin.seen (what VARCHAR(40))",
           "INSERT INTO clin.t VALUES (1, 0)",
       }) {
    server->exec(sql);
  }
  auto c = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(c);
  for (const char* sql : {
           "SET SESSION sql_mode = 'PIPES_AS_CONCAT'",
           "CREATE FUNCTION clin.cat() RETURNS VARCHAR(10) DETERMINISTIC RETURN 'a' || 'b'",
           "SET SESSION sql_mode = 'ANSI_QUOTES'",
           "CREATE PROCEDURE clin.ids() SELECT \"id\" FROM clin.t",
           "CREATE TRIGGER clin.t_mode BEFORE UPDATE ON clin.t FOR EACH ROW SET NEW.\"v\" = 1000",
           "SET SESSION sql_mode = 'PIPES_AS_CONCAT'",
           "CREATE EVENT clin.e_mode ON SCHEDULE EVERY 1 DAY DISABLE DO INSERT INTO clin.seen VALUES ('x' || 'y')",
           "SET SESSION sql_mode = DEFAULT",
           "SET NAMES latin1",
           "CREATE VIEW clin.v_latin AS SELECT 'abc' AS w",
           "SET NAMES utf8mb4",
           "CREATE TRIGGER clin.z_first BEFORE INSERT ON clin.t FOR EACH ROW SET NEW.v = 1",
           "CREATE TRIGGER clin.a_second BEFORE INSERT ON clin.t FOR EACH ROW FOLLOWS z_first SET NEW.v = NEW.v * 10",
           "CREATE TRIGGER clin.m_third BEFORE INSERT ON clin.t FOR EACH ROW PRECEDES z_first SET NEW.v = 5",
       }) {
    ASSERT_TRUE(c->execute(sql)) << sql;
  }
  const auto modes = [&] {
    return column(
        "SELECT CONCAT(kind, ' ', name, ' ', mode, ' ', client) FROM ("
        "SELECT 'routine' kind, ROUTINE_NAME name, SQL_MODE mode, CHARACTER_SET_CLIENT client FROM "
        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'clin' UNION ALL "
        "SELECT 'trigger', TRIGGER_NAME, CONCAT(SQL_MODE, '#', ACTION_ORDER), CHARACTER_SET_CLIENT FROM "
        "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'clin' UNION ALL "
        "SELECT 'event', EVENT_NAME, SQL_MODE, CHARACTER_SET_CLIENT FROM information_schema.EVENTS WHERE "
        "EVENT_SCHEMA = 'clin' UNION ALL "
        "SELECT 'view', TABLE_NAME, '-', CHARACTER_SET_CLIENT FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
        "'clin') o ORDER BY 1");
  };
  const auto before = modes();
  const auto behaviour = [&] {
    server->exec("DELETE FROM clin.t WHERE id > 1");
    server->exec("INSERT INTO clin.t (id) VALUES (2)");
    server->exec("UPDATE clin.t SET v = 7 WHERE id = 1");
    return column("SELECT CONCAT(clin.cat(), ' ', (SELECT v FROM clin.t WHERE id = 2), ' ', (SELECT v FROM clin.t "
                  "WHERE id = 1))");
  };
  const std::vector<std::string> acts = {"ab 10 1000"};
  ASSERT_EQ(behaviour(), acts);
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  for (const bool dropped : {false, true}) {
    if (dropped) server->exec("DROP DATABASE clin");
    auto restored = restore_from_backup(backup->backup_id);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(modes(), before);
    EXPECT_EQ(behaviour(), acts);
    server->exec("CALL clin.ids()");
  }
}

// A routine, trigger or view whose text the server no longer takes (made under a mode the
// archive does not say) is not dropped from the live server: it stays, and the failure
// names its file and the server's reason.
TEST_F(Restore, AnObjectThatCannotBeMadeAgainStaysAndIsNamed) {
  server->exec("CREATE DATABASE d1");
  server->exec("CREATE TABLE d1.t (id INT)");
  server->exec("CREATE PROCEDURE d1.p() SELECT 'live'");
  server->exec("CREATE VIEW d1.v AS SELECT 'live' AS w");
  write_zip(backups_dir() / "o.zip",
            {{"o/manifest.json", kListed},
             {"o/d1/tables/t.sql", "DROP TABLE IF EXISTS t;\nCREATE TABLE t (id INT);\n"},
             {"o/d1/routines/p.sql", "DELIMITER ;;\nCREATE PROCEDURE p() SELECT \"id\" FROM t WHERE;;\nDELIMITER ;\n"},
             {"o/d1/views/v.sql", "CREATE VIEW v AS SELECT 'archive' AS w FROM t WHERE"}});
  record("o", BackupStatus::Completed);
  auto restored = restore_from_backup("o");
  ASSERT_FALSE(restored);
  for (const char* named : {"d1/routines/p.sql (mysql restore failed: statement at line 2: ERROR 1064",
                            "d1/views/v.sql (mysql restore failed: statement at line 1: ERROR 1064"}) {
    EXPECT_NE(restored.error().message.find(named), std::string::npos) << restored.error().message;
  }
  EXPECT_EQ(column("SELECT CONCAT((SELECT w FROM d1.v), ' ', ROUTINE_DEFINITION) FROM information_schema.ROUTINES "
                   "WHERE ROUTINE_SCHEMA = 'd1'"),
            std::vector<std::string>{"live SELECT 'live'"});
}

TEST_F(Restore, RecordsThatCannotBeRestoredTouchNothing) {
  record("done", BackupStatus::Completed);
  record("broken", BackupStatus::Failed);
  record("running", BackupStatus::InProgress);
  struct Case {
    std::string id;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "Backup 'nope' not found"},
           {"broken", "Invalid configuration: Backup 'broken' is not in completed state (status: Failed)"},
           // A record left in progress has no live run (the restore holds the turn): interrupted.
           {"running", "Invalid configuration: Backup 'running' is not in completed state (status: Failed)"},
           {"done", "Invalid configuration: Backup file not found locally, on GCS, or on LAN path."},
       }) {
    auto r = restore_from_backup(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_FALSE(fs::exists(backups_dir() / "nope.zip"));
}

// Only a regular file at the archive's name is read, a link to one followed: a FIFO there
// fails at once instead of waiting for a writer while the restore holds the backups' turn,
// and every failure names the archive.
TEST_F(Restore, OnlyARegularFileAtTheArchivesNameIsRead) {
  make_seen_log();
  record("c", BackupStatus::Completed);
  const fs::path archive = backups_dir() / "c.zip";
  const fs::path elsewhere = base.path() / "elsewhere.zip";
  write_zip(elsewhere, {{"c.sql", note("linked")}});
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string failure;  // empty: restored
  };
  const std::string not_regular = "not a regular file: " + archive.string();
  for (const Case& c : std::vector<Case>{
           {"a FIFO", [&] { ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0); }, not_regular},
           {"a folder", [&] { fs::create_directory(archive); }, not_regular},
           {"a link to a FIFO", [&] {
              ASSERT_EQ(::mkfifo((base.path() / "fifo").c_str(), 0600), 0);
              fs::create_symlink(base.path() / "fifo", archive);
            }, not_regular},
           {"an empty file", [&] { test::write_text(archive, ""); }, archive.string() + ": Not a zip archive"},
           {"a link to an archive", [&] { fs::create_symlink(elsewhere, archive); }, ""},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(archive);
    fs::remove(base.path() / "fifo");
    c.make();
    auto r = restore_from_backup("c");
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(seen(), std::vector<std::string>{"linked"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.failure), std::string::npos) << r.error().message;
      EXPECT_TRUE(seen().empty());
    }
  }
}

// A LAN copy that is not taken (a link planted in the share, at the archive's name or on
// the way to it) is named in the answer, not only in the log; an archive that is simply not
// there keeps the plain answer.
TEST_F(Restore, ALanCopyThatIsALinkIsSaidInTheAnswer) {
  test::TempDir lan;
  test::TempDir elsewhere;
  write_zip(elsewhere.path() / "done.zip", {{"done/manifest.json", kListed}});
  fs::create_directories(elsewhere.path() / "backups");
  fs::copy_file(elsewhere.path() / "done.zip", elsewhere.path() / "backups" / "done.zip");
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  record("done", BackupStatus::Completed);
  const fs::path folder = lan.path() / "H1" / "backups";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"nothing there", [&] { fs::create_directories(folder); },
            "Invalid configuration: Backup file not found locally, on GCS, or on LAN path."},
           {"the archive is a link",
            [&] {
              fs::create_directories(folder);
              fs::create_symlink(elsewhere.path() / "done.zip", folder / "done.zip");
            },
            "Invalid configuration: Backup file not found locally or on GCS, and the LAN copy is not used: " +
                (folder / "done.zip").string() + " is a link, which is not followed"},
           {"the folder is a link",
            [&] {
              fs::create_directories(lan.path() / "H1");
              fs::create_symlink(elsewhere.path() / "backups", folder);
            },
            "Invalid configuration: Backup file not found locally or on GCS, and the LAN copy is not used: " +
                folder.string() + " is a link"},
       }) {
    fs::remove_all(lan.path() / "H1");
    c.plant();
    auto r = restore_from_backup("done");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    EXPECT_FALSE(fs::exists(backups_dir() / "done.zip")) << c.what;
  }
}

TEST_F(Restore, HandMadeArchivesOrderSkipsAndFailures) {
  make_seen_log();

  // Structured: a climbing entry, byte order of names, an upper-case extension, kinds in
  // order, a file next to the manifest and the server files.
  write_zip(backups_dir() / "s.zip", {
                                         {"../x.sql", note("climbed")},
                                         {"s/manifest.json", kListed},
                                         {"s/stray.sql", note("stray")},
                                         {"s/_server_files/z.sql", note("server")},
                                         {"s/d1/views/v.sql", note("view")},
                                         {"s/d1/tables/b.sql", note("b")},
                                         {"s/d1/tables/a.sql", note("a")},
                                         {"s/d1/tables/C.sql", note("C")},
                                         {"s/d1/tables/x.SQL", note("upper")},
                                         {"s/d1/events/e.sql", note("event")},
                                         {"s/d1/routines/r.sql", note("routine")},
                                         {"s/d1/triggers/t.sql", note("trigger")},
                                     });
  record("s", BackupStatus::Completed);
  ASSERT_TRUE(restore_from_backup("s"));
  // The tables run side by side, so in any order, and each later kind after them.
  auto order = seen();
  ASSERT_EQ(order.size(), 7u) << ::testing::PrintToString(order);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3), (std::set<std::string>{"C", "a", "b"}));
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()),
            (std::vector<std::string>{"view", "trigger", "routine", "event"}));
  EXPECT_EQ(column("SHOW DATABASES LIKE 'd1'"), std::vector<std::string>{"d1"});
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "x.sql"));

  // A failing table file fails the restore, naming it and why, as it stands (no
  // "Unexpected error"), after the other tables and the later kinds ran.
  write_zip(backups_dir() / "f.zip", {
                                         {"f/manifest.json", kListed},
                                         {"f/d2/tables/a.sql", note("a")},
                                         {"f/d2/tables/bad.sql", "THIS IS NOT SQL;"},
                                         {"f/d2/tables/c.sql", note("c")},
                                         {"f/d2/views/v.sql", note("view")},
                                     });
  record("f", BackupStatus::Completed);
  test::LogCapture log("backup");
  auto failed = restore_from_backup("f");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "Backup 'f' was not fully restored: restored 2 of 3 tables, 1 of 1 views; 1 file(s) failed: d2/tables/bad.sql "
      "(mysql restore failed: statement at line 1: ERROR 1064: "))
      << failed.error().to_string();
  const auto partial = seen();
  EXPECT_EQ(std::set<std::string>(partial.begin(), partial.end()), (std::set<std::string>{"a", "c", "view"}))
      << ::testing::PrintToString(partial);
  EXPECT_EQ(log.count_starting("Failed to restore d2/tables/bad.sql: "), 1u);

  // A view, trigger, routine or event that fails does not keep the kinds after it from
  // running: each of them is tried, and every one that failed is named.
  write_zip(backups_dir() / "k.zip", {
                                         {"k/manifest.json", kListed},
                                         {"k/d3/tables/a.sql", note("a")},
                                         {"k/d3/views/v.sql", "NOT A VIEW;"},
                                         {"k/d3/triggers/t.sql", note("trigger")},
                                         {"k/d3/routines/r.sql", "NOT A ROUTINE;"},
                                         {"k/d3/routines/s.sql", note("routine")},
                                         {"k/d3/events/e.sql", note("event")},
                                     });
  record("k", BackupStatus::Completed);
  auto kinds = restore_from_backup("k");
  ASSERT_FALSE(kinds);
  EXPECT_TRUE(kinds.error().to_string().starts_with(
      "Backup 'k' was not fully restored: restored 1 of 1 tables, 0 of 1 views, 1 of 1 triggers, 1 of 2 routines, 1 "
      "of 1 events; 2 file(s) failed: d3/views/v.sql (mysql restore failed: statement at line 1: ERROR 1064: "))
      << kinds.error().to_string();
  EXPECT_NE(kinds.error().message.find("; d3/routines/r.sql (mysql restore failed: statement at line 1: ERROR 1064: "),
            std::string::npos)
      << kinds.error().message;
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "trigger", "routine", "event"}));

  // Legacy: no manifest, two dumps at the top; one of them runs, on its own databases.
  write_zip(backups_dir() / "l.zip", {{"one.sql", note("one")}, {"two.sql", note("two")}, {"n.txt", note("txt")}});
  record("l", BackupStatus::Completed);
  ASSERT_TRUE(restore_from_backup("l"));
  const auto legacy = seen();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_TRUE(legacy[0] == "one" || legacy[0] == "two") << legacy[0];

  // Nothing restorable at all.
  write_zip(backups_dir() / "e.zip", {{"readme.txt", "hi"}});
  record("e", BackupStatus::Completed);
  auto empty = restore_from_backup("e");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "No restorable content found in backup zip");
}

// Each file runs in a session of its own, whichever worker runs it after which file: no
// variable, SQL mode or open transaction of one file reaches the next. A statement the
// server refuses halfway through a file names that file and the statement's line.
TEST_F(Restore, EachFileStartsAFreshSessionAndAFailureNamesItsFileAndLine) {
  make_seen_log();
  // No backslash escapes after this file would cut "it\'s" elsewhere in the next one.
  const std::string file =
      "INSERT INTO seen.log (what) VALUES (CONCAT(IFNULL(@x, 'fresh'), ' it\\'s; ', IF(@@autocommit, 'on', 'off')));\n"
      "SET @x = 'leak';\nSET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSET autocommit = 0;\n"
      "INSERT INTO seen.log (what) VALUES ('uncommitted');\n";
  std::vector<std::pair<std::string, std::string>> entries = {{"s/manifest.json", kListed}};
  for (char name = 'a'; name <= 'l'; ++name) entries.emplace_back(fmt::format("s/d1/tables/{}.sql", name), file);
  write_zip(backups_dir() / "s.zip", entries);
  record("s", BackupStatus::Completed);
  ASSERT_TRUE(restore_from_backup("s"));
  EXPECT_EQ(seen(), std::vector<std::string>(12, "fresh it's; on"));

  for (auto& entry : entries) entry.first.replace(0, 2, "s2/");
  entries.emplace_back("s2/d1/tables/m.sql", note("m1") + "\n\n" + note("m2") + "\nNOT SQL;\n" + note("m3"));
  write_zip(backups_dir() / "s2.zip", entries);
  record("s2", BackupStatus::Completed);
  test::LogCapture log("backup");
  auto failed = restore_from_backup("s2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with(
      "Backup 's2' was not fully restored: restored 12 of 13 tables; 1 file(s) failed: d1/tables/m.sql (mysql restore "
      "failed: statement at "
      "line 4: ERROR 1064: "))
      << failed.error().message;
  EXPECT_EQ(log.count_starting("Failed to restore d1/tables/m.sql: MySQL connection failed: mysql restore failed: statement at line 4: "
                               "ERROR 1064: "),
            1u)
      << ::testing::PrintToString(log.lines());
  const auto ran = seen();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "m2"), 1) << ::testing::PrintToString(ran);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "m3"), 0);
}

TEST_F(Restore, AFlippedDataByteIsAnIoErrorAndRunsNothing) {
  server->exec("CREATE DATABASE seen");
  server->exec("CREATE TABLE seen.log (what TEXT)");
  // Stored, the flipped byte is plain data the CRC must catch; deflated, the inflater reads
  // the stored bytes itself and must refuse them or catch the CRC.
  record("c", BackupStatus::Completed);
  for (const zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    SCOPED_TRACE(method);
    const fs::path archive = backups_dir() / "c.zip";
    static const std::string data = "INSERT INTO seen.log VALUES ('MARKER'), ('" + std::string(2000, 'x') + "');";
    {
      int err = 0;
      zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
      ASSERT_TRUE(z);
      const zip_int64_t i = zip_file_add(z, "c.sql", zip_source_buffer(z, data.data(), data.size(), 0), 0);
      ASSERT_GE(i, 0);
      ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0), 0);
      ASSERT_EQ(zip_close(z), 0);
    }
    std::string bytes = test::read_text(archive);
    // The entry's data follows its local header: 30 bytes, the name and the extra field.
    const std::size_t data_at = 30 + 5 + (static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29]) << 8);
    const std::size_t at = method == ZIP_CM_STORE ? bytes.find("MARKER") : data_at + 4;
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x21);
    test::write_text(archive, bytes);
    auto r = restore_from_backup("c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io) << r.error().to_string();
    EXPECT_TRUE(column("SELECT what FROM seen.log").empty());
  }
}

// A script of `size` bytes: rows of random text into seen.big in one transaction, its
// COMMIT, and a comment of at least `tail` bytes after it; the rows' count in `rows`.
std::string script_of_size(std::size_t size, std::size_t tail, std::size_t& rows, std::uint32_t seed) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  std::mt19937 random(seed);
  std::string out = "START TRANSACTION;\n";
  const std::string commit = "COMMIT;\n";
  rows = 0;
  for (;;) {
    std::string row = fmt::format("INSERT INTO seen.big VALUES ({}, '", ++rows);
    for (int i = 0; i < 900; ++i) row += kChars[random() % kChars.size()];
    row += "');\n";
    if (out.size() + row.size() + commit.size() + tail > size) {
      --rows;
      break;
    }
    out += row;
  }
  out += commit;
  std::string comment = "-- ";
  while (out.size() + comment.size() + 1 < size) comment += kChars[random() % kChars.size()];
  return out + comment + "\n";
}

// Sets the CRC or the plain size the central directory gives the archive's only entry.
void patch_central_record(const fs::path& archive, std::size_t field, std::uint32_t value) {
  std::string bytes = test::read_text(archive);
  const std::size_t record = bytes.rfind("PK\x01\x02");
  ASSERT_NE(record, std::string::npos);
  for (int i = 0; i < 4; ++i) bytes[record + field + i] = static_cast<char>(value >> (8 * i));
  test::write_text(archive, bytes);
}

// What runs from an entry before its end is read commits nothing: a table file whose CRC
// does not match, its last bytes in a short last piece and its COMMIT just before them, or
// one that inflates past the size it declares, fails with no row committed. (Both are
// reached only when the archive read is not the one checked; here its checksum is recorded
// as it is.) And an intact entry of any size is read whole: one whose size fell a few bytes
// past a whole piece was called damaged while the inflater still held its last bytes.
TEST_F(Restore, NothingCommitsBeforeAnEntryIsReadToItsCheckedEnd) {
  server->exec("CREATE DATABASE seen");
  server->exec("CREATE TABLE seen.big (n INT PRIMARY KEY, v TEXT)");
  const fs::path archive = backups_dir() / "c.zip";
  const auto write_archive = [&](const std::string& script) {
    auto zip = ZipPartWriter::create(archive);
    ASSERT_TRUE(zip) << zip.error().to_string();
    ASSERT_TRUE(zip->begin("c.sql"));
    ASSERT_TRUE(zip->write(script));
    ASSERT_TRUE(zip->end());
    ASSERT_TRUE(zip->close());
  };
  // Recorded with the archive's own checksum: the restore gets past its whole-archive check.
  const auto record_as_it_is = [&] {
    auto sha = releases::file_sha256_hex(archive);
    ASSERT_TRUE(sha);
    ASSERT_TRUE(change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
      records.clear();
      BackupRecord r;
      r.id = "c";
      r.status = BackupStatus::Completed;
      r.sha256 = *sha;
      records.push_back(r);
      return {};
    }));
  };
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kCrcField = 16;
  constexpr std::size_t kPlainSizeField = 24;
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t tail;
    std::optional<std::pair<std::size_t, std::uint32_t>> patch;  // field, value
  };
  std::vector<Case> cases = {
      {"wrong CRC, COMMIT in the next-to-last piece", kMiB + 300, 400, std::pair{kCrcField, 0x12345678u}},
      {"inflates past its declared size", 3 * kMiB, 2 * kMiB, std::pair{kPlainSizeField, std::uint32_t{kMiB + 1000}}},
  };
  for (std::size_t past : {0, 1, 2, 3, 5, 8, 13, 18, 24, 100, 300}) {
    cases.push_back({fmt::format("intact, 1 MiB + {}", past), kMiB + past, 20, std::nullopt});
  }
  for (std::size_t past : {1, 7, 17}) cases.push_back({fmt::format("intact, 2 MiB + {}", past), 2 * kMiB + past, 20, std::nullopt});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::size_t rows = 0;
    const std::string script = script_of_size(c.size, c.tail, rows, static_cast<std::uint32_t>(i));
    ASSERT_EQ(script.size(), c.size);
    write_archive(script);
    if (c.patch) patch_central_record(archive, c.patch->first, c.patch->second);
    record_as_it_is();
    auto restored = restore_from_backup("c");
    const auto count = column("SELECT COUNT(*) FROM seen.big");
    server->exec("DELETE FROM seen.big");
    if (c.patch) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().kind, ErrorKind::Io) << restored.error().to_string();
      EXPECT_NE(restored.error().message.find("c.sql"), std::string::npos) << restored.error().message;
      EXPECT_EQ(count, std::vector<std::string>{"0"});
    } else {
      EXPECT_TRUE(restored) << restored.error().to_string();
      EXPECT_EQ(count, std::vector<std::string>{std::to_string(rows)});
    }
  }
}

// Flips `count` bytes in the middle of the stored data of the entry `name`.
void damage_entry(const fs::path& archive, const std::string& name, std::size_t count) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  zip_stat_t st;
  const bool found = zip_stat(z, name.c_str(), 0, &st) == 0;
  zip_discard(z);
  ASSERT_TRUE(found) << name;
  ASSERT_GT(st.comp_size, count * 4) << "the entry's data is too short to damage in its middle";
  std::string bytes = test::read_text(archive);
  // The entry's local header holds its name as plain text; its data follows the header.
  const std::size_t header = bytes.rfind("PK\x03\x04", bytes.find(name));
  ASSERT_NE(header, std::string::npos);
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  const std::size_t at = header + 30 + u16(header + 26) + u16(header + 28) + st.comp_size / 2;
  for (std::size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  test::write_text(archive, bytes);
}

// As records made before checksums were kept.
void forget_checksums() {
  ASSERT_TRUE(change_backup_history([](std::vector<BackupRecord>& records) -> Status {
    for (auto& r : records) r.sha256.reset();
    return {};
  }));
}

// A damaged archive changes no table: it is checked whole before the first one is
// replaced, against the checksum its record holds, or, for a record made before checksums
// were kept, through every entry's CRC. Before, the tables read ahead of the damage were
// already replaced when the restore failed.
TEST_F(Restore, ADamagedArchiveIsRefusedBeforeAnyTableIsReplaced) {
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.a (v TEXT)");
  server->exec("CREATE TABLE shop.b (n INT PRIMARY KEY, v TEXT)");
  server->exec("INSERT INTO shop.a VALUES ('backed up')");
  server->exec("INSERT INTO shop.b SELECT seq, MD5(seq) FROM shop.seq_1_to_20000");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("UPDATE shop.a SET v = 'current'");
  server->exec("DELETE FROM shop.b WHERE n > 10");
  const fs::path archive = backups_dir() / backup_file_name(backup->backup_id);
  damage_entry(archive, backup->backup_id + "/shop/tables/b.sql", 16);
  const auto unchanged = [&] {
    EXPECT_EQ(column("SELECT v FROM shop.a"), std::vector<std::string>{"current"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM shop.b"), std::vector<std::string>{"10"});
  };

  auto refused = restore_from_backup(backup->backup_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation) << refused.error().to_string();
  EXPECT_TRUE(refused.error().message.starts_with(fmt::format(
      "Backup '{}' is not restored: its archive {} does not match the checksum recorded when it was made",
      backup->backup_id, archive.string())))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with("Nothing was restored.")) << refused.error().message;
  unchanged();

  // No checksum recorded: the CRCs find the damage first.
  forget_checksums();
  auto damaged = restore_from_backup(backup->backup_id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ErrorKind::Io) << damaged.error().to_string();
  EXPECT_TRUE(damaged.error().message.starts_with(
      fmt::format("Backup '{}' is not restored: its archive {} is damaged (", backup->backup_id, archive.string())))
      << damaged.error().message;
  EXPECT_NE(damaged.error().message.find("shop/tables/b.sql"), std::string::npos) << damaged.error().message;
  unchanged();
}

// What the manifest lists must all be in the archive, and a backup whose dump failed on an
// object is not restored as if it were whole: either fails before anything is applied.
TEST_F(Restore, AnArchiveWithoutAnObjectItsManifestListsAppliesNothing) {
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.a (v TEXT)");
  server->exec("CREATE TABLE shop.b (v TEXT)");
  server->exec("CREATE PROCEDURE shop.same() SELECT 1");
  server->exec("CREATE FUNCTION shop.same() RETURNS INT DETERMINISTIC RETURN 1");
  server->exec("INSERT INTO shop.a VALUES ('backed up')");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("UPDATE shop.a SET v = 'current'");
  const std::string id = backup->backup_id;
  const fs::path archive = backups_dir() / backup_file_name(id);
  const std::string whole = test::read_text(archive);
  // As `zip -d` leaves it: the archive is sound, one entry fewer.
  const auto without = [&](const std::string& entry) {
    test::write_text(archive, whole);
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), 0, &err);
    ASSERT_TRUE(z);
    const zip_int64_t index = zip_name_locate(z, (id + "/" + entry).c_str(), 0);
    ASSERT_GE(index, 0) << entry;
    ASSERT_EQ(zip_delete(z, static_cast<zip_uint64_t>(index)), 0);
    ASSERT_EQ(zip_close(z), 0);
  };
  // The record's checksum would refuse the changed file before the manifest is read:
  // records made before checksums were kept have none.
  forget_checksums();
  struct Case {
    std::string entry;
    std::string missing;
  };
  for (const Case& c : std::vector<Case>{
           {"shop/tables/b.sql", "shop.b (table)"},
           {"shop/routines/same.sql", "shop.same (routine)"},
       }) {
    without(c.entry);
    auto r = restore_from_backup(id);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Validation failed: Backup '{}' is incomplete: its archive lacks 1 object(s) that its manifest "
                          "lists: {}. Nothing was restored.",
                          id, c.missing));
    EXPECT_EQ(column("SELECT v FROM shop.a"), std::vector<std::string>{"current"});
  }
  // Nor does anything run that the manifest does not list: a table or a database slipped in.
  test::write_text(archive, whole);
  {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), 0, &err);
    ASSERT_TRUE(z);
    const std::string foreign = "INSERT INTO shop.a VALUES ('foreign');";
    for (const std::string& entry : {id + "/shop/tables/x.sql", id + "/evil/tables/t.sql"}) {
      ASSERT_GE(zip_file_add(z, entry.c_str(), zip_source_buffer(z, foreign.data(), foreign.size(), 0), 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  auto foreign = restore_from_backup(id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            fmt::format("Validation failed: Backup '{}' is not restored: its archive holds 3 object(s) that its manifest "
                        "does not list: evil (database), evil.t (table), shop.x (table). Nothing was restored.",
                        id));
  EXPECT_EQ(column("SELECT v FROM shop.a"), std::vector<std::string>{"current"});
  EXPECT_EQ(column("SHOW DATABASES LIKE 'evil'"), std::vector<std::string>{});

  // Whole again, with its routines of one name, it restores.
  test::write_text(archive, whole);
  server->exec("DROP DATABASE shop");
  auto restored = restore_from_backup(id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(column("SELECT v FROM shop.a"), std::vector<std::string>{"backed up"});

  // A dump that failed on an object says so in its manifest.
  make_seen_log();
  write_zip(backups_dir() / "f.zip",
            {{"f/manifest.json", R"({"databases":[{"name":"d1","tables":["a"]}],"total_objects":2,"failed_objects":1,)"
                                 R"("errors":["d1.big (table): Lost connection to server during query"]})"},
             {"f/d1/tables/a.sql", note("a")}});
  record("f", BackupStatus::Completed);
  auto failed = restore_from_backup("f");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Validation failed: Backup 'f' is incomplete: 1 object(s) could not be dumped when it was made (d1.big "
            "(table): Lost connection to server during query). Nothing was restored.");
  EXPECT_TRUE(seen().empty());
}

// The server takes statements of at most max_allowed_packet bytes: a backup writes none
// longer (rows that would make one start another statement) and fails naming the table and
// the limit when one row alone needs more; a restore refuses an archive with a longer one
// before its first write, whether its manifest says so or its files are read through.
TEST_F(Restore, NoStatementIsLongerThanTheServerTakes) {
  server->exec("SET GLOBAL max_allowed_packet = 524288");
  server->exec("CREATE DATABASE media");
  server->exec("CREATE TABLE media.texts (id INT PRIMARY KEY, t MEDIUMTEXT)");
  // Four rows of 150 kB: in one statement 600 kB, more than the server takes.
  for (int i = 1; i <= 4; ++i) server->exec(fmt::format("INSERT INTO media.texts VALUES ({}, REPEAT('y', 150000))", i));
  const std::string checksum = "CHECKSUM TABLE media.texts";
  const auto before = column(checksum);
  auto fitting = run_backup(BackupType::Full);
  ASSERT_TRUE(fitting) << fitting.error().to_string();
  server->exec("DROP DATABASE media");
  auto restored = restore_from_backup(fitting->backup_id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(column(checksum), before);

  // A value of every byte, over half the limit and under it (as hex it would be over):
  // backed up and restored as it was, beside short values that stay hex.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += fmt::format("{:02X}", b);
  server->exec("CREATE TABLE media.scans (id INT PRIMARY KEY, b MEDIUMBLOB, flags BIT(8), short VARBINARY(10))");
  server->exec(fmt::format("INSERT INTO media.scans VALUES (1, REPEAT(UNHEX('{}'), 1100), b'10100101', 0x00275C22), "
                           "(2, CONCAT(REPEAT(0x5C, 70000), REPEAT(0x27, 70000), REPEAT(0x0A41, 70000)), NULL, '')",
                           every_byte));
  const std::string scans = "CHECKSUM TABLE media.texts, media.scans";
  const auto scans_before = column(scans);
  EXPECT_EQ(column("SELECT LENGTH(b) BETWEEN 262144 AND 524288 FROM media.scans ORDER BY id"),
            (std::vector<std::string>{"1", "1"}));
  auto dense = run_backup(BackupType::Full);
  ASSERT_TRUE(dense) << dense.error().to_string();
  server->exec("DROP DATABASE media");
  auto dense_back = restore_from_backup(dense->backup_id);
  ASSERT_TRUE(dense_back) << dense_back.error().to_string();
  EXPECT_EQ(column(scans), scans_before);
  server->exec("DROP TABLE media.scans");

  // A row of two values of 300 kB needs more than the limit whatever the literal.
  server->exec("CREATE TABLE media.blobs (id INT PRIMARY KEY, b MEDIUMBLOB, c MEDIUMBLOB)");
  server->exec("INSERT INTO media.blobs VALUES (1, REPEAT('z', 300000), REPEAT('y', 300000))");
  auto too_long = run_backup(BackupType::Full);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message.find("media.blobs (table): MySQL connection failed: dump failed for media.blobs: "
                                          "a row needs a statement of "),
            std::string::npos)
      << too_long.error().message;
  EXPECT_NE(too_long.error().message.find("more than the server's max_allowed_packet of 524288 bytes allows"),
            std::string::npos)
      << too_long.error().message;
  server->exec("DROP TABLE media.blobs");

  // A server that takes less than the backup holds: nothing is written.
  server->exec("SET GLOBAL max_allowed_packet = 262144");
  server->exec("UPDATE media.texts SET t = 'current' WHERE id = 1");
  const auto current = column(checksum);
  auto by_manifest = restore_from_backup(fitting->backup_id);
  ASSERT_FALSE(by_manifest);
  EXPECT_TRUE(by_manifest.error().message.starts_with(
      fmt::format("Backup '{}' is not restored: its longest statement has ", fitting->backup_id)))
      << by_manifest.error().message;
  EXPECT_TRUE(by_manifest.error().message.ends_with(
      "bytes, and the server takes statements of at most 262144 bytes (max_allowed_packet). Nothing was restored; "
      "raise max_allowed_packet on the server and restore it again."))
      << by_manifest.error().message;
  forget_checksums();
  auto read_through = restore_from_backup(fitting->backup_id);
  ASSERT_FALSE(read_through);
  EXPECT_TRUE(read_through.error().message.starts_with(
      fmt::format("Backup '{}' is not restored: media/tables/texts.sql: the statement at line ", fitting->backup_id)))
      << read_through.error().message;
  EXPECT_EQ(column(checksum), current);
  EXPECT_FALSE(interrupted_restore_notice());
}

// Progress counts the tables that were restored, not the ones that were tried.
TEST_F(Restore, ProgressCountsOnlyTheTablesRestored) {
  make_seen_log();
  write_zip(backups_dir() / "p.zip", {{"p/manifest.json", kListed},
                                      {"p/d1/tables/a.sql", note("a") + "\n-- " + std::string(4000, 'x') + "\n"},
                                      {"p/d1/tables/bad.sql", "NOT SQL;"}});
  record("p", BackupStatus::Completed);
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  auto r = restore_from_backup("p", RestoreOptions{.progress = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mutex);
    told.emplace_back(done, total);
  }});
  ASSERT_FALSE(r);
  const auto restored = seen();
  for (const auto& [done, total] : told) {
    EXPECT_EQ(total, 2u);
    EXPECT_LE(done, restored.size()) << ::testing::PrintToString(told);
  }
}

TEST_F(Restore, ArchivesComeFromTheBucketMonthOfTheBackupOrFromTheLan) {
  server->exec("CREATE DATABASE seen");
  server->exec("CREATE TABLE seen.log (what TEXT)");
  test::TempDir scratch;
  write_zip(scratch.path() / "cloud.zip", {{"a.sql", "INSERT INTO seen.log VALUES ('cloud');"}});
  write_zip(scratch.path() / "lan.zip", {{"a.sql", "INSERT INTO seen.log VALUES ('lan');"}});

  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  const base::SysTime january = base::SysTime(sys_days(2026y / January / 20) + hours(3));
  const base::SysTime march = base::SysTime(sys_days(2026y / March / 5));
  cloud.put_object(cloud::backup_bucket(), "H1/2026/January/old.zip", test::read_text(scratch.path() / "cloud.zip"));
  record("old", BackupStatus::Completed, january);
  auto fetched = restore_from_backup("old", march);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(test::read_text(backups_dir() / "old.zip"), test::read_text(scratch.path() / "cloud.zip"));

  // Not in the bucket: the LAN copy is used.
  test::TempDir lan;
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  fs::create_directories(lan.path() / "H1" / "backups");
  fs::copy_file(scratch.path() / "lan.zip", lan.path() / "H1" / "backups" / "near.zip");
  record("near", BackupStatus::Completed, january);
  auto copied = restore_from_backup("near", march);
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(column("SELECT what FROM seen.log"), (std::vector<std::string>{"cloud", "lan"}));
  for (const auto& e : fs::directory_iterator(backups_dir())) EXPECT_EQ(e.path().extension(), ".zip") << e.path();
}

// Names and files of a backup may hold lines that the mysql client would take as its own
// commands ("\\!" runs a shell command): none of them may run.
TEST_F(Restore, NoClientCommandRunsFromObjectNamesOrArchiveFiles) {
  test::TempDir marks;
  const auto touch = [&](const std::string& mark) { return "\n\\! touch " + (marks.path() / mark).string(); };
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.k (v INT)");
  const std::vector<std::string> names = {"v" + touch("v"), "t" + touch("t"), "p" + touch("p"), "e" + touch("e")};
  for (const auto& name : names) ASSERT_LE(name.size(), 64u) << "identifiers are at most 64 characters";
  server->exec("CREATE VIEW shop.`" + names[0] + "` AS SELECT 1 AS one");
  server->exec("CREATE TRIGGER shop.`" + names[1] + "` BEFORE INSERT ON shop.k FOR EACH ROW SET NEW.v = NEW.v");
  server->exec("CREATE PROCEDURE shop.`" + names[2] + "`() SELECT 1");
  server->exec("CREATE EVENT shop.`" + names[3] + "` ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  server->exec("DROP DATABASE shop");
  auto restored = restore_from_backup(backup->backup_id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  for (const char* mark : {"v", "t", "p", "e"}) EXPECT_FALSE(fs::exists(marks.path() / mark)) << mark << " ran";
  EXPECT_EQ(column("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA='shop'"),
            std::vector<std::string>{names[0]});
  EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='shop'"),
            std::vector<std::string>{names[1]});
  EXPECT_EQ(column("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='shop'"),
            std::vector<std::string>{names[2]});
  EXPECT_EQ(column("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA='shop'"),
            std::vector<std::string>{names[3]});

  // A file of an archive on the LAN share (a record without a checksum) and a legacy
  // archive's one dump: the client refuses the line, and the file fails.
  make_seen_log();
  test::TempDir lan;
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  fs::create_directories(lan.path() / "H1" / "backups");
  write_zip(lan.path() / "H1" / "backups" / "shared.zip",
            {{"shared/manifest.json", kListed},
             {"shared/d1/tables/a.sql", note("before") + touch("lan") + "\n" + note("after")}});
  record("shared", BackupStatus::Completed);
  write_zip(backups_dir() / "old.zip", {{"old.sql", touch("legacy") + "\n" + note("legacy")}});
  record("old", BackupStatus::Completed);
  EXPECT_FALSE(restore_from_backup("shared"));
  EXPECT_FALSE(restore_from_backup("old"));
  EXPECT_FALSE(fs::exists(marks.path() / "lan"));
  EXPECT_FALSE(fs::exists(marks.path() / "legacy"));
  const auto ran = seen();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "after"), 0);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "legacy"), 0);
}

TEST_F(Restore, SystemSchemasAndArchivesWithoutADatabaseAreRefused) {
  make_seen_log();
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
  };
  const std::string never =
      "system schemas (mysql, information_schema, performance_schema, sys) are never restored. Nothing was restored.";
  const std::vector<Case> cases = {
      {"m",
       {{"m/manifest.json", kListed}, {"m/d1/tables/a.sql", note("d1")}, {"m/mysql/tables/user.sql", note("mysql")}},
       "Validation failed: Backup 'm' holds the system schema 'mysql': the " + never},
      {"p", {{"p/manifest.json", kListed}, {"p/Performance_Schema/tables/t.sql", note("ps")}},
       "Validation failed: Backup 'p' holds the system schema 'Performance_Schema': the " + never},
      // The folder name is decoded before it is compared.
      {"i", {{"i/manifest.json", kListed}, {"i/%69nformation_schema/tables/t.sql", note("is")}},
       "Validation failed: Backup 'i' holds the system schema 'information_schema': the " + never},
      {"s", {{"s/manifest.json", kListed}, {"s/sys/views/v.sql", note("sys")}},
       "Validation failed: Backup 's' holds the system schema 'sys': the " + never},
      {"only", {{"only/manifest.json", kListed}}, "Backup 'only' has nothing to restore: its archive holds no database"},
      {"srv",
       {{"srv/manifest.json", kListed}, {"srv/_server_files/zentrix/zentrix.toml", "a = 1\n"}},
       "Backup 'srv' has nothing to restore: its archive holds no database"},
  };
  for (const Case& c : cases) {
    write_zip(backups_dir() / (c.id + ".zip"), c.entries);
    record(c.id, BackupStatus::Completed);
    auto r = restore_from_backup(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(column("SHOW DATABASES LIKE 'd1'").empty());
}

TEST_F(Restore, DatabasesNamedLikeTheArchivesOwnEntriesRoundTrip) {
  const std::vector<std::string> databases = {"_x", "_server_files", "manifest.json"};
  for (std::size_t i = 0; i < databases.size(); ++i) {
    server->exec("CREATE DATABASE `" + databases[i] + "`");
    server->exec("CREATE TABLE `" + databases[i] + "`.t (a INT)");
    server->exec("INSERT INTO `" + databases[i] + "`.t VALUES (" + std::to_string(i + 1) + ")");
  }
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  for (const auto& db : databases) server->exec("DROP DATABASE `" + db + "`");
  auto restored = restore_from_backup(backup->backup_id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  for (std::size_t i = 0; i < databases.size(); ++i) {
    EXPECT_EQ(column("SELECT a FROM `" + databases[i] + "`.t"), std::vector<std::string>{std::to_string(i + 1)});
  }

  // An archive made before the names were escaped keeps its plain "_" folders.
  write_zip(backups_dir() / "o.zip", {{"o/manifest.json", kListed},
                                      {"o/_old/tables/t.sql", "CREATE TABLE t (a INT); INSERT INTO t VALUES (9);"}});
  record("o", BackupStatus::Completed);
  ASSERT_TRUE(restore_from_backup("o"));
  EXPECT_EQ(column("SELECT a FROM `_old`.t"), std::vector<std::string>{"9"});
}

// The entry names of an archive below its top folder.
std::set<std::string> names_below_top(const fs::path& archive) {
  std::set<std::string> names;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_TRUE(z);
  if (!z) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    names.insert(name.substr(name.find('/') + 1));
  }
  zip_discard(z);
  return names;
}

nlohmann::json manifest_without_position(const fs::path& archive) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_TRUE(z);
  std::string text;
  for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!name.ends_with("/manifest.json")) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  if (z) zip_discard(z);
  auto json = nlohmann::json::parse(text);
  EXPECT_TRUE(json.contains("binlog_start"));
  json.erase("binlog_start");
  // Kept since the fixture was made: the longest statement and each database's defaults.
  json.erase("longest_statement");
  for (auto& database : json["databases"]) {
    database.erase("character_set");
    database.erase("collation");
    database.erase("sequences");
    database.erase("history");
  }
  return json;
}

// An archive as backups were written before the tables were read side by side (one
// mysqldump file per table; made by fixtures/make_old_format_archive.py) restores, and a
// backup of what it restored has the same entries and manifest, and restores too.
TEST_F(Restore, AnArchiveOfTheEarlierFormatRestoresAndNewBackupsKeepItsLayout) {
  const std::string id = "H1-ZELV-01-02-2026-10-00-AM";
  const fs::path fixture = test::source_dir() / "backup" / "fixtures" / (id + ".zip");
  fs::copy_file(fixture, backups_dir() / (id + ".zip"));
  record(id, BackupStatus::Completed);
  const auto check_data = [&] {
    EXPECT_EQ(column("SELECT CONCAT_WS('|', id, IFNULL(HEX(name),'N'), IFNULL(HEX(photo),'N'), IFNULL(born,'N'), "
                     "IFNULL(UNIX_TIMESTAMP(seen),'N'), IFNULL(score,'N'), IFNULL(HEX(note),'N')) "
                     "FROM clinic.patients ORDER BY id"),
              (std::vector<std::string>{
                  "1|416E61204F274E65696C|00FF0A0D5C27|1980-02-29|1704164645|12.50|"
                  "6C696E65310A6C696E653209746162205C206261636B",
                  "2|5A6FEB20225A2220C562657267|N|N|N|-0.01|", "3|612F62||2000-01-01|2147483647|9999.99|N"}));
    EXPECT_EQ(column("SELECT CONCAT_WS('|', id, patient, at) FROM clinic.visits ORDER BY id"),
              (std::vector<std::string>{"1|1|2024-05-01 10:00:00", "2|1|2024-06-01 11:30:00", "3|2|2024-07-01 09:15:00"}));
    EXPECT_EQ(column("SELECT id FROM clinic.`a/b` ORDER BY id"), (std::vector<std::string>{"0", "42"}));
    EXPECT_EQ(column("SELECT id FROM clinic.`we``ird`"), std::vector<std::string>{"5"});
    EXPECT_EQ(column("SELECT id FROM `-x`.t"), std::vector<std::string>{"7"});
    EXPECT_EQ(column("SELECT CONCAT(patient, '@', last) FROM clinic.recent ORDER BY patient"),
              (std::vector<std::string>{"1@2024-06-01 11:30:00", "2@2024-07-01 09:15:00"}));
    EXPECT_EQ(column("SELECT CONCAT(ROUTINE_TYPE, ' ', ROUTINE_NAME) FROM information_schema.ROUTINES "
                     "WHERE ROUTINE_SCHEMA='clinic' ORDER BY ROUTINE_TYPE"),
              (std::vector<std::string>{"FUNCTION same", "PROCEDURE same"}));
    EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='clinic'"),
              std::vector<std::string>{"upper_name"});
    EXPECT_EQ(column("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA='clinic'"),
              std::vector<std::string>{"tidy"});
  };
  auto restored = restore_from_backup(id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  check_data();

  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  const fs::path made = backups_dir() / backup_file_name(backup->backup_id);
  EXPECT_EQ(names_below_top(made), names_below_top(fixture));
  EXPECT_EQ(manifest_without_position(made), manifest_without_position(fixture));

  server->exec("DROP DATABASE clinic");
  server->exec("DROP DATABASE `-x`");
  auto again = restore_from_backup(backup->backup_id);
  ASSERT_TRUE(again) << again.error().to_string();
  check_data();
}

TEST_F(Restore, FetchedCopiesMustMatchTheChecksumRecordedWithTheBackup) {
  test::TempDir lan;
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.t (a INT)");
  server->exec("INSERT INTO shop.t VALUES (1)");
  auto backup = run_backup(BackupType::Full);
  ASSERT_TRUE(backup) << backup.error().to_string();
  const std::string id = backup->backup_id;
  const fs::path local = backups_dir() / (id + ".zip");
  const fs::path shared = lan.path() / "H1" / "backups" / (id + ".zip");
  auto history = load_backup_history();
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->records.at(0).sha256);
  EXPECT_EQ(*history->records.at(0).sha256, *releases::file_sha256_hex(local));
  const std::string good = test::read_text(shared);

  // Only on the LAN share, and not the archive that was made: refused, nothing kept.
  fs::remove(local);
  write_zip(shared, {{"x/manifest.json", kListed}, {"x/shop/tables/t.sql", "INSERT INTO t VALUES (666);"}});
  auto swapped = restore_from_backup(id);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, ErrorKind::Validation);
  EXPECT_TRUE(swapped.error().message.starts_with("The LAN copy of backup '" + id +
                                                  "' does not match the checksum recorded when it was made"))
      << swapped.error().message;
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(fs::exists(local.string() + ".tmp"));
  EXPECT_EQ(column("SELECT a FROM shop.t"), std::vector<std::string>{"1"});

  // The archive that was made restores from there.
  test::write_text(shared, good);
  server->exec("DROP DATABASE shop");
  ASSERT_TRUE(restore_from_backup(id));
  EXPECT_EQ(column("SELECT a FROM shop.t"), std::vector<std::string>{"1"});
  EXPECT_TRUE(fs::exists(local));

  // A record made before checksums were kept restores its LAN copy with a warning.
  write_zip(lan.path() / "H1" / "backups" / "older.zip",
            {{"older/manifest.json", kListed},
             {"older/shop/tables/t.sql", "DROP TABLE IF EXISTS t;\nCREATE TABLE t (a INT);\nINSERT INTO t VALUES (2);"}});
  record("older", BackupStatus::Completed);
  test::LogCapture log("backup");
  ASSERT_TRUE(restore_from_backup("older"));
  EXPECT_EQ(log.count_starting("Backup older has no recorded checksum"), 1u);

  // The bucket's copy is checked the same way.
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  test::change_config([](config::ZentrixConfig& c) { c.lan.enabled = false; });
  cloud.put_object(cloud::backup_bucket(), "H1/1970/January/cloudy.zip", good);
  ASSERT_TRUE(change_backup_history([](std::vector<BackupRecord>& records) -> Status {
    BackupRecord r;
    r.id = "cloudy";
    r.status = BackupStatus::Completed;
    r.sha256 = std::string(64, '0');
    records.push_back(r);
    return {};
  }));
  auto cloudy = restore_from_backup("cloudy", base::SysTime(seconds(0)));
  ASSERT_FALSE(cloudy);
  EXPECT_TRUE(cloudy.error().message.starts_with("The GCS copy of backup 'cloudy' does not match"))
      << cloudy.error().to_string();
  EXPECT_FALSE(fs::exists(backups_dir() / "cloudy.zip"));
}

TEST_F(Restore, UnpackingStopsAtTheConfiguredLimit) {
  test::change_config([](config::ZentrixConfig& c) { c.archive_max_unpacked_mb = 1; });
  // 2 MiB of blank lines deflate to a few kilobytes.
  write_zip(backups_dir() / "big.zip",
            {{"big/manifest.json", kListed}, {"big/d1/tables/a.sql", std::string(2 << 20, '\n')}});
  record("big", BackupStatus::Completed);
  auto r = restore_from_backup("big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Validation failed: archive member `big/d1/tables/a.sql` unpacks beyond the limit of 1 MB "
            "(archive_max_unpacked_mb)");
  EXPECT_TRUE(column("SHOW DATABASES LIKE 'd1'").empty());
}

}  // namespace
}  // namespace zentrix::backup
