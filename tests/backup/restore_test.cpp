#include <gtest/gtest.h>

#include <zip.h>

#include "backup/restore.h"
#include "backup/run.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A ZIP made by hand, entries in the given order (a name ending in "/" is a folder).
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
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

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server = test::MariaDbServer::start();
    ASSERT_TRUE(server);
    test::change_config([&](config::ZentrixConfig& c) {
      server->configure(c);
      c.hospital_code = "H1";
    });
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

  test::TempBaseDir base;
  std::unique_ptr<test::MariaDbServer> server;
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
           {"running", "Invalid configuration: Backup 'running' is not in completed state (status: InProgress)"},
           {"done", "Invalid configuration: Backup file not found locally, on GCS, or on LAN path."},
       }) {
    auto r = restore_from_backup(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_FALSE(fs::exists(backups_dir() / "nope.zip"));
}

TEST_F(Restore, HandMadeArchivesOrderSkipsAndFailures) {
  server->exec("CREATE DATABASE seen");
  server->exec("CREATE TABLE seen.log (n INT AUTO_INCREMENT PRIMARY KEY, what TEXT)");
  auto note = [](const std::string& what) { return "INSERT INTO seen.log (what) VALUES ('" + what + "');"; };
  auto seen = [&] {
    auto out = column("SELECT what FROM seen.log ORDER BY n");
    server->exec("DELETE FROM seen.log");
    return out;
  };

  // Structured: a climbing entry, byte order of names, an upper-case extension, kinds in
  // order, a file next to the manifest and the server files.
  write_zip(backups_dir() / "s.zip", {
                                         {"../x.sql", note("climbed")},
                                         {"s/manifest.json", "{}"},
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
  EXPECT_EQ(seen(), (std::vector<std::string>{"C", "a", "b", "view", "trigger", "routine", "event"}));
  EXPECT_EQ(column("SHOW DATABASES LIKE 'd1'"), std::vector<std::string>{"d1"});
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "x.sql"));

  // A failing object file: the others still run, and the restore names it.
  write_zip(backups_dir() / "f.zip", {
                                         {"f/manifest.json", "{}"},
                                         {"f/d2/tables/a.sql", note("a")},
                                         {"f/d2/tables/bad.sql", "THIS IS NOT SQL;"},
                                         {"f/d2/tables/c.sql", note("c")},
                                     });
  record("f", BackupStatus::Completed);
  test::LogCapture log("backup");
  auto failed = restore_from_backup("f");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("d2/tables/bad.sql"), std::string::npos) << failed.error().message;
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(log.count_starting("Failed to restore d2/tables/bad.sql: "), 1u);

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

TEST_F(Restore, AFlippedDataByteIsAnIoErrorAndRunsNothing) {
  server->exec("CREATE DATABASE seen");
  server->exec("CREATE TABLE seen.log (what TEXT)");
  // Stored without compression so the flipped byte is plain data the CRC must catch.
  const fs::path archive = backups_dir() / "c.zip";
  {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    static const std::string data = "INSERT INTO seen.log VALUES ('MARKER');";
    const zip_int64_t i = zip_file_add(z, "c.sql", zip_source_buffer(z, data.data(), data.size(), 0), 0);
    ASSERT_GE(i, 0);
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  std::string bytes = test::read_text(archive);
  const auto at = bytes.find("MARKER");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'N';
  test::write_text(archive, bytes);
  record("c", BackupStatus::Completed);
  auto r = restore_from_backup("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io) << r.error().to_string();
  EXPECT_TRUE(column("SELECT what FROM seen.log").empty());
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

}  // namespace
}  // namespace zentrix::backup
