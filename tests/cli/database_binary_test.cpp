// The built program against a MariaDB server of the test's own that keeps binary logs:
// a backup, its history, a restore, binary logs shipped to a LAN folder and replayed up to
// a point in time, and the seed, each as one run of the program with its output piped.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <zip.h>

#include "backup/history.h"
#include "cli/commands.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/api_daemon.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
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

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, data] : entries) {
    ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A server of the test's own, as the hospital H1's database.
std::unique_ptr<test::MariaDbServer> configured_server() {
  auto server = test::MariaDbServer::start();
  if (server) {
    test::change_config([&](config::ZentrixConfig& c) {
      server->configure(c);
      c.hospital_code = "H1";
    });
  }
  return server;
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
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  EXPECT_EQ(table_value(after.out, "Files Pending"), "0") << after.out;
  EXPECT_EQ(table_value(after.out, "LAN Total Shipped"), std::to_string(shipped_files)) << after.out;
  EXPECT_NE(table_value(after.out, "LAN Last Shipped"), "—") << after.out;

  // A server that cannot be asked (a wrong password, nothing listening): no "—" and 0
  // taken for an answer; the status says why and exits 1.
  const auto stored = config::load_config().value();
  for (const auto& [what, change] : std::initializer_list<std::pair<const char*, std::function<void(config::ZentrixConfig&)>>>{
           {"Access denied", [](config::ZentrixConfig& c) { c.mysql_password = "wrong-password"; }},
           {"", [](config::ZentrixConfig& c) { c.mysql_port = test::free_tcp_port(); }},
       }) {
    test::change_config(change);
    const auto unknown = test::run_zentrix({"binlog", "status"});
    EXPECT_EQ(unknown.exit_code, 1) << unknown.out << unknown.err;
    const auto said = unknown.out.find("Could not tell the current binary log or the logs pending, because ");
    EXPECT_NE(said, std::string::npos) << unknown.out;
    EXPECT_NE(unknown.out.find(what, said), std::string::npos) << unknown.out;
    test::change_config([&](config::ZentrixConfig& c) { c = stored; });
  }

  // A log that cannot be copied (something in the way of its file on the share): the run
  // says so and exits 1.
  const std::string next_log = table_value(after.out, "Current Master File");
  server->exec("FLUSH BINARY LOGS");
  const fs::path in_the_way = lan.path() / "H1" / "binlogs" / (next_log + ".gz.tmp");
  fs::create_directories(in_the_way / "x");
  const auto blocked = test::run_zentrix({"binlog", "lan-ship"});
  EXPECT_EQ(blocked.exit_code, 1) << blocked.out << blocked.err;
  EXPECT_NE(blocked.out.find("Binlog LAN shipping failed"), std::string::npos) << blocked.out;
  EXPECT_EQ(blocked.out.find("completed"), std::string::npos) << blocked.out;
  EXPECT_NE(table_value(blocked.out, "Errors"), "") << blocked.out;
  fs::remove_all(in_the_way);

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

// The latest is the newest full backup: a partial one holds the tables' structure without
// their rows, so restoring it empties every table, and it is restored only when named and
// confirmed (on a terminal, or with --allow-partial). An id and --latest together are
// refused rather than one of them chosen.
TEST(ProgramWithDatabase, LatestIsTheNewestFullBackupAndAPartialOneIsConfirmed) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = configured_server();
  ASSERT_TRUE(server);
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.k (v VARCHAR(10))");
  server->exec("INSERT INTO shop.k VALUES ('p1'), ('p2')");
  const auto rows = [&] { return column_of(*server, "SELECT v FROM shop.k ORDER BY v"); };
  std::smatch m;
  const auto made = [&](const std::vector<std::string>& args) {
    const auto run = test::run_zentrix(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, m, std::regex("\n  ID:       (H1-ZELV-[0-9A-Z-]+)\n"))) << run.out;
    return std::string(m[1]);
  };
  const std::string full_id = made({"backup", "--db-only"});
  const std::string partial_id = made({"backup", "--db-only", "partial"});
  server->exec("INSERT INTO shop.k VALUES ('new')");
  const std::vector<std::string> current = {"new", "p1", "p2"};

  const auto both = test::run_zentrix({"restore", partial_id, "--latest"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err, "Error: Give a backup ID or --latest, not both (ID " + partial_id + " with --latest).\n");
  EXPECT_EQ(rows(), current);

  const auto latest = test::run_zentrix({"restore", "--latest"});
  ASSERT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_TRUE(latest.out.starts_with("  Restoring backup " + full_id + "...\n")) << latest.out;
  EXPECT_EQ(rows(), (std::vector<std::string>{"p1", "p2"}));
  server->exec("INSERT INTO shop.k VALUES ('new')");

  const std::string warning = "  Warning: Backup " + partial_id +
                              " is a partial backup: it holds the structure of the tables but none of their rows, so "
                              "restoring it empties every table in its databases.\n";
  const auto piped = test::run_zentrix({"restore", partial_id});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.out, warning);
  EXPECT_EQ(piped.err, "Error: Backup " + partial_id +
                           " was not restored: a partial backup empties every table, and without a terminal to confirm "
                           "it is restored only with --allow-partial.\n");
  EXPECT_EQ(rows(), current);
  // As the base of a point-in-time restore the same.
  const auto piped_pitr = test::run_zentrix({"restore", partial_id, "--pitr", test::local_now_text()});
  EXPECT_EQ(piped_pitr.exit_code, 1);
  EXPECT_EQ(piped_pitr.out, warning);
  EXPECT_EQ(piped_pitr.err, piped.err);
  EXPECT_EQ(rows(), current);

  // On a terminal the question is asked; only a yes restores.
  std::vector<std::string> asked;
  for (const bool answer : {false, true}) {
    std::ostringstream out, err;
    const int status = restore_command(Console{out, err, false, false}, RestoreArgs{.backup_id = partial_id},
                                       [&](std::string_view prompt) -> std::optional<bool> {
                                         asked.emplace_back(prompt);
                                         return answer;
                                       });
    EXPECT_EQ(status, answer ? 0 : 1) << err.str();
    EXPECT_TRUE(out.str().starts_with(warning)) << out.str();
    EXPECT_EQ(rows(), answer ? std::vector<std::string>{} : current);
  }
  EXPECT_EQ(asked, std::vector<std::string>(2, "  Restore it and empty every table?"));

  server->exec("INSERT INTO shop.k VALUES ('new')");
  const auto allowed = test::run_zentrix({"restore", partial_id, "--allow-partial"});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_TRUE(allowed.out.starts_with(warning + "  Restoring backup " + partial_id + "...\n")) << allowed.out;
  EXPECT_TRUE(rows().empty());
}

// A restore killed while it writes is said by the commands that show the server's state
// (status, info, backup list) until a restore completes; while it runs, nothing is said.
TEST(ProgramWithDatabase, AKilledRestoreIsSaidUntilARestoreCompletes) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = configured_server();
  ASSERT_TRUE(server);
  // A table file that keeps its restore waiting on the server, and one that restores at once.
  write_zip(base.path() / "backups" / "slow.zip",
            {{"slow/manifest.json", R"({"databases":[{"name":"d1","tables":["a"]}]})"},
             {"slow/d1/tables/a.sql", "SELECT SLEEP(300) AS restoring_slowly;"}});
  write_zip(base.path() / "backups" / "quick.zip",
            {{"quick/manifest.json", R"({"databases":[{"name":"d1","tables":["a"]}]})"},
             {"quick/d1/tables/a.sql", "CREATE TABLE a (n INT);"}});
  ASSERT_TRUE(backup::change_backup_history([](std::vector<backup::BackupRecord>& records) -> Status {
    for (const char* id : {"slow", "quick"}) {
      backup::BackupRecord r;
      r.id = id;
      r.status = backup::BackupStatus::Completed;
      records.push_back(r);
    }
    return {};
  }));
  const std::string said = "RESTORE INTERRUPTED: restore of slow was interrupted at ";
  const std::string rest = " UTC while it restored 1 table(s) of d1 (each dropped first where the server held it): "
                           "those tables may be missing or partly loaded; run it again\n";

  auto restore = test::start_program({test::program_path().string(), "restore", "slow"});
  ASSERT_TRUE(restore.started());
  const auto waiting = [&] {
    return column_of(*server, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                              "'SELECT SLEEP(300) AS restoring_slowly%'") == std::vector<std::string>{"1"};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!waiting() && restore.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting()) << "the restore never reached its table file";
  const auto running = test::run_zentrix({"backup", "list"});
  EXPECT_EQ(running.out.find("interrupted"), std::string::npos) << running.out;
  restore.signal(SIGKILL);
  EXPECT_EQ(restore.wait(), 128 + SIGKILL);

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"info"}, {"backup", "list"}}) {
    const auto shown = test::run_zentrix(args);
    const auto at = shown.out.find(said);
    ASSERT_NE(at, std::string::npos) << args[0] << ":\n" << shown.out << shown.err;
    EXPECT_EQ(shown.out.find(rest, at), at + said.size() + 19) << shown.out;
  }

  const auto completed = test::run_zentrix({"restore", "quick"});
  ASSERT_EQ(completed.exit_code, 0) << completed.err;
  EXPECT_EQ(test::run_zentrix({"backup", "list"}).out.find("interrupted"), std::string::npos);
}

// The page's restore sent twice (a browser resends a POST whose connection closed before
// the answer) runs once, and both get its answer; a restore the daemon was killed in is
// said as interrupted by the route every face reads and by `status`, and a repeat of it
// after the restart is answered as interrupted, never run again.
TEST(ProgramWithDatabase, ARestoreAskedTwiceRunsOnceAndOneCutByACrashIsSaidInterrupted) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = configured_server();
  ASSERT_TRUE(server);
  // Table files that keep their restore waiting on the server: a while, and until killed.
  write_zip(base.path() / "backups" / "mid.zip",
            {{"mid/manifest.json", R"({"databases":[{"name":"d1","tables":["a"]}]})"},
             {"mid/d1/tables/a.sql", "SELECT SLEEP(3) AS restoring_mid;"}});
  write_zip(base.path() / "backups" / "slow.zip",
            {{"slow/manifest.json", R"({"databases":[{"name":"d1","tables":["a"]}]})"},
             {"slow/d1/tables/a.sql", "SELECT SLEEP(300) AS restoring_slowly;"}});
  ASSERT_TRUE(backup::change_backup_history([](std::vector<backup::BackupRecord>& records) -> Status {
    for (const char* id : {"mid", "slow"}) {
      backup::BackupRecord r;
      r.id = id;
      r.status = backup::BackupStatus::Completed;
      records.push_back(r);
    }
    return {};
  }));
  const auto sleeping = [&](const std::string& label) {
    return column_of(*server, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(%) AS " +
                                  label + "%'") == std::vector<std::string>{"1"};
  };
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  const auto restore_of = [](const nlohmann::ordered_json& changes) {
    for (const auto& c : changes) {
      if (c["kind"] == "restore") return c;
    }
    return nlohmann::ordered_json();
  };
  const std::string mid_body = R"({"backup_id":"mid"})";
  const std::string mid_key = "Idempotency-Key: click-mid-0001\r\n";

  auto daemon = std::make_unique<test::ApiDaemon>();
  ASSERT_TRUE(daemon->listening());
  const auto send_mid = [&] { return daemon->send("POST", "/api/restore", mid_body, "application/json", mid_key); };
  test::RawHttpAnswer first;
  test::RawHttpAnswer repeat;
  {
    std::thread a([&] { first = send_mid(); });
    ASSERT_TRUE(wait_until([&] { return sleeping("restoring_mid"); })) << daemon->log();
    std::thread b([&] { repeat = send_mid(); });
    a.join();
    b.join();
  }
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(repeat.status, 200) << repeat.body;  // not the busy turn's 500
  EXPECT_EQ(repeat.body, first.body);
  EXPECT_EQ(first.header("idempotent-replayed"), "");
  EXPECT_EQ(repeat.header("idempotent-replayed"), "true");
  const auto later = send_mid();
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, first.body);
  EXPECT_EQ(daemon->send("POST", "/api/restore", R"({"backup_id":"slow"})", "application/json", mid_key).status, 422);
  EXPECT_EQ(test::count_of(daemon->log(), "Restoring structured backup: mid"), 1u) << daemon->log();
  auto changes = json_of(daemon->get("/api/changes"));
  EXPECT_EQ(restore_of(changes)["state"], "done") << changes.dump();
  EXPECT_EQ(restore_of(changes)["subject"], "mid") << changes.dump();

  const std::string slow_key = "Idempotency-Key: click-slow-0001\r\n";
  const auto send_slow = [&] {
    return daemon->send("POST", "/api/restore", R"({"backup_id":"slow"})", "application/json", slow_key);
  };
  test::RawHttpAnswer cut;
  std::thread c([&] { cut = send_slow(); });
  const bool reached = wait_until([&] { return sleeping("restoring_slowly"); });
  if (reached) {
    changes = json_of(daemon->get("/api/changes"));
    EXPECT_EQ(restore_of(changes)["state"], "running") << changes.dump();
    EXPECT_EQ(restore_of(changes)["subject"], "slow") << changes.dump();
  }
  daemon->kill();
  c.join();
  ASSERT_TRUE(reached) << "the restore never reached its table file";
  EXPECT_EQ(cut.status, 0);

  daemon = std::make_unique<test::ApiDaemon>();
  // The log of the base folder holds the first run's "listening" line too.
  ASSERT_TRUE(wait_until([&] { return daemon->get("/api/health").status == 200; })) << daemon->log();
  changes = json_of(daemon->get("/api/changes"));
  EXPECT_EQ(restore_of(changes)["state"], "interrupted") << changes.dump();
  EXPECT_NE(restore_of(changes)["detail"].get<std::string>().find("restore of slow was interrupted at "),
            std::string::npos)
      << changes.dump();
  const auto status = test::run_zentrix({"status"});
  EXPECT_NE(status.out.find("RESTORE INTERRUPTED: restore of slow was interrupted at "), std::string::npos)
      << status.out;
  const auto again = send_slow();
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("interrupted"), std::string::npos) << again.body;
  EXPECT_EQ(test::count_of(daemon->log(), "Restoring structured backup: slow"), 1u) << daemon->log();

  // A later restore that completes settles it.
  const auto redone = daemon->post("/api/restore", mid_body);
  ASSERT_EQ(redone.status, 200) << redone.body;
  changes = json_of(daemon->get("/api/changes"));
  EXPECT_EQ(restore_of(changes)["state"], "done") << changes.dump();
  EXPECT_EQ(test::run_zentrix({"status"}).out.find("INTERRUPTED"), std::string::npos);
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
  // The intro names the settings that follow the configuration instead of being kept.
  EXPECT_NE(first.out.find("existing values are kept, except zelv.ins.name, zelv.server.ip, "), std::string::npos)
      << first.out;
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
  EXPECT_EQ(second.out.find("failed"), std::string::npos) << second.out;

  // Rows that fail while the rest are seeded: status 0, and the run says how many failed.
  server->exec("DROP TABLE zelv_orv.charge_category");
  const auto partial = test::run_zentrix({"seed", "--db"});
  EXPECT_EQ(partial.exit_code, 0) << partial.err;
  const auto after_drop = counts(partial.out);
  ASSERT_EQ(after_drop.size(), 5u) << partial.out;
  const std::string failed_rows = after_drop[2].substr(after_drop[2].rfind('|') + 1);
  EXPECT_NE(failed_rows, "0") << partial.out;
  EXPECT_NE(partial.out.find(" " + failed_rows + " row(s) failed; the other "), std::string::npos) << partial.out;

  // With the server gone a backup is a failed command, and so is a seed that seeded
  // nothing: an install script's `seed && ...` stops there.
  server.reset();
  const auto backup = test::run_zentrix({"backup"});
  EXPECT_EQ(backup.exit_code, 1);
  EXPECT_EQ(backup.out, "  Starting full backup...\n");
  EXPECT_NE(backup.err.find("Error: MySQL connection failed: "), std::string::npos) << backup.err;
  const auto down = test::run_zentrix({"seed", "--db"});
  EXPECT_EQ(down.exit_code, 1) << down.err;
  EXPECT_TRUE(counts(down.out).empty()) << down.out;
  EXPECT_NE(down.err.find(" Seed failed: Cannot connect to MySQL. Check database settings.\n"), std::string::npos)
      << down.err;
  const auto master = test::run_zentrix({"seed-master-data"});
  EXPECT_EQ(master.exit_code, 1) << master.err;
  EXPECT_NE(master.err.find(" Master-data seed failed: Cannot connect to MySQL."), std::string::npos) << master.err;
}

}  // namespace
}  // namespace zentrix::cli
