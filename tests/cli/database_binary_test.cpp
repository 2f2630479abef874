// The built program against a MariaDB server of the test's own that keeps binary logs:
// a backup, its history, a restore, binary logs shipped to a LAN folder and replayed up to
// a point in time, and the seed, each as one run of the program with its output piped.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/mariadb_server.h"
#include "support/program_run.h"
#include "support/seed_schema.h"
#include "support/test_env.h"
#include "table_rows.h"

namespace zentrix::cli {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> column_of(const test::MariaDbServer& server, const std::string& sql) {
  auto c = clients::MySqlConnection::connect(server.options());
  EXPECT_TRUE(c) << c.error().to_string();
  if (!c) return {};
  auto r = c->query(sql);
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::string> out;
  if (r) {
    for (const auto& row : r->rows) out.push_back(row.text(0));
  }
  return out;
}

// The value cell of a two-column table row ("" when the row is missing).
std::string table_value(const std::string& out, const std::string& property) {
  const auto cells = test_tables::table_row(out, property);
  return cells.size() == 2 ? cells[1] : std::string();
}

// Archive entry names are stored as plain text in a ZIP's headers.
bool archive_names_server_files(const fs::path& archive) {
  return test::read_text(archive).find("/_server_files/") != std::string::npos;
}

TEST(ProgramWithDatabase, BackupHistoryRestoreBinlogShippingAndPointInTime) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  test::TempDir lan;
  auto server = test::MariaDbServer::start();
  ASSERT_TRUE(server);
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.k (v VARCHAR(10))");  // no key: an insert replayed twice would show
  server->exec("INSERT INTO shop.k VALUES ('p1'), ('p2')");
  server->configure_with_lan_binlogs(lan.path());
  const auto rows = [&] { return column_of(*server, "SELECT v FROM shop.k ORDER BY v"); };

  const auto empty = test::run_zentrix({"backup", "list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "No backup history found.\n");

  const auto backup = test::run_zentrix({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_TRUE(backup.out.starts_with("  Starting full backup...\n")) << backup.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(backup.out, m, std::regex("\n  ID:       (H1-ZELV-[0-9A-Z-]+)\n"))) << backup.out;
  const std::string full_id = m[1];
  const auto db_only = test::run_zentrix({"backup", "--db-only"});
  ASSERT_EQ(db_only.exit_code, 0) << db_only.err;
  ASSERT_TRUE(std::regex_search(db_only.out, m, std::regex("\n  ID:       (H1-ZELV-[0-9A-Z-]+)\n"))) << db_only.out;
  const std::string db_only_id = m[1];
  EXPECT_TRUE(archive_names_server_files(base.path() / "backups" / (full_id + ".zip")));
  EXPECT_FALSE(archive_names_server_files(base.path() / "backups" / (db_only_id + ".zip")));

  // Newest first, neither uploaded: no key is configured.
  const auto list = test::run_zentrix({"backup", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  for (const auto& id : {db_only_id, full_id}) {
    const auto row = test_tables::table_row(list.out, id);
    ASSERT_EQ(row.size(), 6u) << list.out;
    EXPECT_EQ((std::vector<std::string>{row[1], row[2], row[5]}), (std::vector<std::string>{"Full", "Completed", "No"}))
        << list.out;
  }
  EXPECT_LT(list.out.find("│ " + db_only_id + " "), list.out.find("│ " + full_id + " ")) << list.out;

  // With a server to dump but no key to upload with, nothing is dumped at all.
  const auto upload = test::run_zentrix({"backup", "--upload"});
  EXPECT_EQ(upload.exit_code, 1);
  EXPECT_EQ(upload.out, "");
  EXPECT_EQ(upload.err, "Error: --upload needs the hospital key, and none is configured on this server.\n");
  EXPECT_EQ(test::run_zentrix({"backup", "list"}).out, list.out);

  // What follows the backup: A before the stop time, B after it.
  const std::string stop = server->stop_time_between("INSERT INTO shop.k VALUES ('A')", "INSERT INTO shop.k VALUES ('B')");
  server->exec("FLUSH BINARY LOGS");

  const auto before = test::run_zentrix({"binlog", "status"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(table_value(before.out, "LAN Enabled"), "Yes") << before.out;
  EXPECT_NE(table_value(before.out, "Current Master File"), "—") << before.out;
  EXPECT_NE(table_value(before.out, "Files Pending"), "0") << before.out;
  EXPECT_EQ(table_value(before.out, "LAN Total Shipped"), "0") << before.out;
  EXPECT_EQ(table_value(before.out, "LAN Last Shipped"), "—") << before.out;

  const auto ship = test::run_zentrix({"binlog", "lan-ship"});
  ASSERT_EQ(ship.exit_code, 0) << ship.err;
  EXPECT_NE(ship.out.find("Binlog LAN shipping completed!"), std::string::npos) << ship.out;
  EXPECT_EQ(table_value(ship.out, "Errors"), "") << ship.out;
  std::size_t shipped_files = 0;
  for (const auto& e : fs::directory_iterator(lan.path() / "H1" / "binlogs")) {
    shipped_files += e.path().extension() == ".gz" ? 1 : 0;
  }
  EXPECT_GT(shipped_files, 0u);
  EXPECT_EQ(table_value(ship.out, "Files Shipped"), std::to_string(shipped_files)) << ship.out;

  const auto after = test::run_zentrix({"binlog", "status"});
  EXPECT_EQ(table_value(after.out, "Files Pending"), "0") << after.out;
  EXPECT_EQ(table_value(after.out, "LAN Total Shipped"), std::to_string(shipped_files)) << after.out;
  EXPECT_NE(table_value(after.out, "LAN Last Shipped"), "—") << after.out;

  // The latest completed backup brings the table back as it was.
  server->exec("UPDATE shop.k SET v = 'changed' WHERE v = 'p1'");
  const auto restore = test::run_zentrix({"restore", "--latest"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(restore.out,
            "  Restoring backup " + db_only_id + "...\n  Tables restored: 1/1\n\n  ✓ Restore completed!\n\n");
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));

  // Replayed up to the stop time on top of that backup: A is back, B is not.
  server->exec("DROP DATABASE shop");
  const auto pitr = test::run_zentrix({"restore", "--pitr", stop, "--latest"});
  ASSERT_EQ(pitr.exit_code, 0) << pitr.err;
  EXPECT_TRUE(pitr.out.starts_with("  Point-in-time recovery to " + stop + " ...\n  Base backup: latest\n")) << pitr.out;
  EXPECT_NE(pitr.out.find("  Base backup restored: " + db_only_id + "\n"), std::string::npos) << pitr.out;
  EXPECT_NE(pitr.out.find("  Target time:          " + stop + "\n"), std::string::npos) << pitr.out;
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "p1", "p2"}));

  // A table the server cannot read: the backup fails naming it, and lists as failed.
  server->exec("CREATE TABLE shop.gone (id INT PRIMARY KEY)");
  server->exec("ALTER TABLE shop.gone DISCARD TABLESPACE");
  const auto partial = test::run_zentrix({"backup"});
  EXPECT_EQ(partial.exit_code, 1) << partial.out;
  ASSERT_TRUE(std::regex_search(partial.err, m,
                                std::regex("Error: MySQL connection failed: Backup (H1-ZELV-[0-9A-Z-]+) is incomplete — "
                                           "missing from the archive: shop\\.gone \\(table\\): ")))
      << partial.err;
  const auto failed_row = test_tables::table_row(test::run_zentrix({"backup", "list"}).out, m[1].str());
  ASSERT_EQ(failed_row.size(), 6u);
  EXPECT_EQ(failed_row[2], "Failed");
}

TEST(ProgramWithDatabase, SeedTwiceThenWithTheServerStopped) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = test::start_auth_database();
  ASSERT_TRUE(server);
  test::create_orv_tables(*server);
  test::change_config([](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.server_ip = "192.168.1.20";
  });

  // "created|skipped|errors" of each section, in report order.
  const auto counts = [](const std::string& out) {
    std::vector<std::string> sections;
    for (const char* name : {"zelv_config (zelv_auth)", "ref_data (zelv_orv)", "charge_category (zelv_orv)",
                             "zelv_document_master (zelv_orv)", "service rows (zelv_orv)"}) {
      const auto cells = test_tables::table_row(out, name);
      if (cells.size() == 4) sections.push_back(cells[1] + "|" + cells[2] + "|" + cells[3]);
    }
    return sections;
  };

  const auto first = test::run_zentrix({"seed", "--db"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const auto created = counts(first.out);
  ASSERT_EQ(created.size(), 5u) << first.out;
  std::vector<std::string> all_skipped;
  for (const auto& section : created) {
    const auto made = section.substr(0, section.find('|'));
    EXPECT_NE(made, "0") << first.out;
    EXPECT_EQ(section, made + "|0|0") << first.out;
    all_skipped.push_back("0|" + made + "|0");
  }

  // Nothing that exists is written again.
  const auto second = test::run_zentrix({"seed", "--db"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(counts(second.out), all_skipped) << second.out;

  // With the server gone a backup is a failed command; the seed reports the lost
  // connection and, as a failed seed does, still ends with status 0.
  server.reset();
  const auto backup = test::run_zentrix({"backup"});
  EXPECT_EQ(backup.exit_code, 1);
  EXPECT_EQ(backup.out, "  Starting full backup...\n");
  EXPECT_NE(backup.err.find("Error: MySQL connection failed: "), std::string::npos) << backup.err;
  const auto down = test::run_zentrix({"seed", "--db"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(counts(down.out).empty()) << down.out;
  EXPECT_NE(down.err.find(" Seed failed: Cannot connect to MySQL. Check database settings.\n"), std::string::npos)
      << down.err;
}

}  // namespace
}  // namespace zentrix::cli
