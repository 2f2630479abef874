/*
 * Checks backup archives and dumps from the outside, by reading back what was written. The archive
 * tests build a small folder by hand, zip it with write_backup_archive and look at the result
 * twice: through libzip, and as raw central-directory bytes for fields that libzip would
 * interpret. The MysqlAccess tests need no database, only a silent socket or the argument lists
 * that the tools would get. The DumpOnServer tests run dump_databases against a server started for
 * each test, then compare the manifest, the dump folder and the archive made from them. Those
 * tests share the fixture's server, config and work folder, so the schema must exist before the
 * dump, and a test that logs in as another account changes config first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/dump.h"
#include "backup/mysql_access.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;

// Every entry of an archive: name, size, compression method, DOS time and date.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  int method = 0;
};

// Lists entries in the order the archive holds them, which the layout test relies on when it looks
// at the first one. The function returns a value, so it can't use ASSERT: an archive that won't
// open records a failure and gives an empty list.
std::vector<Entry> entries(const fs::path& archive) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  std::vector<Entry> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // st.name points into memory owned by the open archive; the copy into Entry's string has to
    // happen before zip_close.
    out.push_back({st.name, st.size, st.comp_method});
  }
  zip_close(z);
  return out;
}

// Central-directory records straight from the bytes: each entry's DOS time/date and
// whether it carries an extra field (ZIP64 would be one).
struct CentralRecord {
  std::uint16_t time = 0, date = 0, extra_length = 0;
};
// Searches for the record signature instead of walking the directory, so four equal bytes
// elsewhere in the archive would count as a record too. The caller therefore compares the number
// of records with the number of entries libzip sees.
std::vector<CentralRecord> central_records(const std::string& bytes) {
  std::vector<CentralRecord> out;
  const std::string sig("PK\x01\x02", 4);
  for (std::size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
    // ZIP numbers are little-endian: bytes 21 00 give 0x0021. The casts to unsigned char matter
    // where char is signed, since a byte of 0x80 or more would otherwise fill the upper bits with
    // ones.
    auto u16 = [&](std::size_t off) {
      return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + off]) |
                                        (static_cast<unsigned char>(bytes[at + off + 1]) << 8));
    };
    // Offsets within a central-directory header: 12 is the modification time, 14 the date, 30 the
    // length of the extra field.
    out.push_back({u16(12), u16(14), u16(30)});
  }
  return out;
}

// Gives an empty string when the archive or the entry can't be opened. A test that some text is
// absent thus passes on a missing entry too, so pair it with a test for text that must be there.
std::string entry_text(const fs::path& archive, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    char buf[65536];
    // zip_fread returns 0 at the end and a negative value on an error; both stop the loop, and
    // what was read until then is returned.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

TEST(BackupArchive, LayoutTimesAndCompression) {
  test::TempDir dir;
  const fs::path dump = dir / "dump";
  fs::create_directories(dump / "shop" / "tables");
  fs::create_directories(dump / "_server_files" / "zentrix");
  test::write_text(dump / "manifest.json", "{}");
  test::write_text(dump / "shop" / "tables" / "t1.sql", std::string(10000, 'x'));
  test::write_text(dump / "_server_files" / "zentrix" / "zentrix.toml", "a = 1\n");
  const fs::path archive = dir / "id.zip";
  ASSERT_TRUE(write_backup_archive(dump, "ID-1", archive));
  auto list = entries(archive);
  ASSERT_FALSE(list.empty());
  // The folder named after the id has an entry of its own and comes before everything in it.
  EXPECT_EQ(list.front().name, "ID-1/");
  std::set<std::string> names;
  for (const auto& e : list) {
    names.insert(e.name);
    EXPECT_EQ(e.name.find('\\'), std::string::npos);
    if (!e.name.ends_with('/')) {
      // This holds even for the two bytes of manifest.json, which deflate can't make smaller:
      // files are not stored raw when compression gains nothing.
      EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    }
  }
  // Each folder on the way down has its own entry with a trailing slash. A set ignores the order
  // of the entries, so only the first one's place is fixed by this test.
  EXPECT_EQ(names, (std::set<std::string>{"ID-1/", "ID-1/_server_files/", "ID-1/_server_files/zentrix/",
                                          "ID-1/_server_files/zentrix/zentrix.toml", "ID-1/manifest.json",
                                          "ID-1/shop/", "ID-1/shop/tables/", "ID-1/shop/tables/t1.sql"}));
  EXPECT_EQ(entry_text(archive, "ID-1/shop/tables/t1.sql"), std::string(10000, 'x'));
  const auto records = central_records(test::read_text(archive));
  // Without this check, a missed or false signature match would let the loop below judge the wrong
  // records.
  ASSERT_EQ(records.size(), list.size());
  for (const auto& r : records) {
    EXPECT_EQ(r.time, 0);       // 00:00:00
    // A DOS date packs years since 1980, month and day as year << 9 | month << 5 | day: 0 | 1 << 5
    // | 1 is 0x21. A fixed date keeps the time of the run out of the entries.
    EXPECT_EQ(r.date, 0x21);    // 1980-01-01
    EXPECT_EQ(r.extra_length, 0);  // no ZIP64 (nor any other) extra on small entries
  }
  // The mask drops the set-id and sticky bits, leaving mode 0600: the archive holds database
  // contents and configuration, so group and others get nothing.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(BackupArchive, AnEntryOver4GiBRoundTrips) {
  test::TempDir dir;
  const fs::path dump = dir / "dump";
  fs::create_directories(dump / "db" / "tables");
  const fs::path big = dump / "db" / "tables" / "big.sql";
  // 4294967297 bytes, two more than a 32-bit size field can hold (4294967295); a size cut to 32
  // bits would come back as 1. The shift is done in 64 bits because 4 << 30 overflows an int.
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 1;
  {
    // Opening and closing the stream creates the empty file; truncate below only resizes a file
    // that exists.
    std::ofstream f(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSize)), 0);  // sparse: no disk used
  const fs::path archive = dir / "big.zip";
  ASSERT_TRUE(write_backup_archive(dump, "B", archive));
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's headers with each other on opening, so a size
  // recorded wrongly in one place can fail here already.
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "B/db/tables/big.sql", 0, &st), 0);
  EXPECT_EQ(st.size, kSize);
  zip_file_t* f = zip_fopen(z, "B/db/tables/big.sql", 0);
  ASSERT_NE(f, nullptr);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  bool zeros = true;
  // Reads the entry through to its end, since the size in the directory alone doesn't prove that
  // all the data was written.
  for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) {
    total += static_cast<std::uint64_t>(n);
    // Samples the first byte of each read, which keeps the loop cheap over 4 GiB; the exact check
    // is the byte count in total.
    if (zeros && buf[0] != 0) zeros = false;
  }
  zip_fclose(f);
  zip_close(z);
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(zeros);
}

TEST(BackupNames, EscapesAndCapitalize) {
  // Within a backtick-quoted SQL name a backtick is written twice, so the three in the input
  // become six.
  EXPECT_EQ(escape_backticks("we`ird``"), "we``ird````");
  EXPECT_EQ(capitalize("PROCEDURE"), "Procedure");
  EXPECT_EQ(capitalize(""), "");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"plain", "plain"}, {"..", "%2E%2E"}, {".", "%2E"}, {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},  {"50%", "50%25"}, {"-x", "-x"}, {"..a", "..a"}};
  // Separators are percent-encoded, and so is the percent sign itself; otherwise a table named
  // "a%2Fb" would share a file with "a/b". Dots are encoded only when they are the whole name, as
  // "..a" is an ordinary file name.
  for (const auto& [in, out] : names) EXPECT_EQ(object_file_name(in), out) << in;

  // Database folders never take the name of the archive's own entries; their names come back.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"shop", "shop"},          {"_x", "%5Fx"},     {"_server_files", "%5Fserver_files"},
      {"x_", "x_"},              {"a/_b", "a%2F_b"}, {"manifest.json", "manifest%2Ejson"},
      {"manifest.jsonx", "manifest.jsonx"}, {"..", "%2E%2E"}};
  // An underscore is encoded only at the start, where it could meet _server_files, and
  // manifest.json only as the full name. Decoding must return the exact database name, because a
  // restore has nothing but the folder to go by when it reads the archive.
  for (const auto& [in, out] : folders) {
    EXPECT_EQ(database_folder_name(in), out) << in;
    EXPECT_EQ(database_from_folder_name(out), in) << out;
  }

  // In a comment line a name never begins a line of its own.
  const std::vector<std::pair<std::string, std::string>> comments = {
      {"plain name", "plain name"},
      {"v\n\\! id", "v\\n\\! id"},
      {std::string("a\r\tb\x01\x7f\0c", 8), "a\\r\\tb\\x01\\x7f\\x00c"},
      {"caf\xc3\xa9", "caf\xc3\xa9"}};
  // Control bytes become visible escapes, while a backslash and UTF-8 bytes from 0x80 up pass
  // unchanged. The third sample gives its length, 8, because it contains a NUL that would
  // otherwise end the string early.
  for (const auto& [in, out] : comments) EXPECT_EQ(comment_text(in), out) << in;
}

TEST(MysqlAccess, ConnectionTestGivesUpOnASilentListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initializer, so the kernel picks a free port and the test can't
  // collide with a running server; getsockname below reads the port back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // accepted by the kernel, never greeted
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  config::ZentrixConfig config;
  config.mysql_port = ntohs(a.sin_port);
  config.mysql_password = "x";
  const auto start = std::chrono::steady_clock::now();
  // The kernel completes the TCP handshake from the listen backlog, so connecting succeeds and the
  // client then waits for a greeting. A limit on connecting alone wouldn't end that wait; reading
  // has to be limited as well.
  EXPECT_FALSE(test_mysql_connection(config));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));  // the 10 s limit, not a hang
  ::close(fd);
}

TEST(MysqlAccess, NoCommandLineCarriesThePassword) {
  config::ZentrixConfig config;
  config.mysql_password = "s3cret-pw";
  auto local = local_tool_argv("mysqldump", config);
  ASSERT_TRUE(local) << local.error().message;
  auto container = container_tool_command("mysql", "mysqldump", config, true);
  EXPECT_EQ(local->at(1), "--no-defaults");  // option files would override MYSQL_PWD
  // Other local users can commonly read a process's arguments, so the password is looked for in
  // every argument of both forms, also as part of a longer one.
  for (const auto& argv : {*local, container.argv}) {
    for (const auto& arg : argv) EXPECT_EQ(arg.find("s3cret-pw"), std::string::npos) << arg;
  }
  EXPECT_EQ(container.argv, (std::vector<std::string>{"docker", "exec", "-i", "-e", "MYSQL_PWD", "mysql", "mysqldump",
                                                      "--user=root"}));
  // "-e MYSQL_PWD" without a value tells docker to pass on the variable from its own environment.
  // The two belong together: without this entry the tool in the container would get no password.
  EXPECT_EQ(container.env, (std::vector<std::pair<std::string, std::string>>{{"MYSQL_PWD", "s3cret-pw"}}));
}

// An empty host or user stays an empty value of its own option, never taking the next
// argument as its value.
TEST(MysqlAccess, EmptyHostAndUserKeepEveryArgumentInItsPlace) {
  config::ZentrixConfig config;
  config.mysql_host = "";
  config.mysql_user = "";
  config.mysql_port = 3307;
  auto local = local_tool_argv("mysql", config);
  ASSERT_TRUE(local) << local.error().message;
  // Six fixed arguments and the plugin folder. An empty value that was dropped, or split off as an
  // argument of its own, would change this count.
  ASSERT_EQ(local->size(), 7u);
  EXPECT_EQ(std::vector<std::string>(local->begin(), local->begin() + 6),
            (std::vector<std::string>{"mysql", "--no-defaults", "--host=", "--port=3307", "--user=", "--protocol=TCP"}));
  EXPECT_TRUE(local->back().starts_with("--plugin-dir=")) << local->back();
  // The container form has neither host nor port, since the client runs beside the server. The
  // last parameter decides on "-i": false here leaves it out, true in the test above puts it in.
  EXPECT_EQ(container_tool_command("db", "mysql", config, false).argv,
            (std::vector<std::string>{"docker", "exec", "-e", "MYSQL_PWD", "db", "mysql", "--user="}));
}

// ---- against a server of the test's own --------------------------------------------

class DumpOnServer : public ::testing::Test {
 protected:
  // Runs before each test, so databases and accounts made by one test don't reach the next. A
  // failed ASSERT here leaves SetUp before server is dereferenced, and GoogleTest then skips the
  // test body.
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server = test::MariaDbServer::start();
    ASSERT_TRUE(server);
    server->configure(config);
    config.hospital_code = "H1";
  }

  // The order counts: the rows go in before the trigger exists, which would turn 'alpha' into
  // 'ALPHA', the text a later test searches for. The odd names cover quoting (we`ird), paths (a/b
  // and ..), a name that looks like an option (-x), a procedure and a function of one name, and a
  // database with a view but no table.
  void make_schema() {
    for (const char* sql : {
             "CREATE DATABASE shop",
             "CREATE TABLE shop.t1 (id INT PRIMARY KEY, name VARCHAR(20))",
             "INSERT INTO shop.t1 VALUES (1, 'alpha'), (2, 'beta')",
             "CREATE TABLE shop.`we``ird` (id INT)",
             "CREATE TABLE shop.`a/b` (id INT)",
             "CREATE TABLE shop.`..` (id INT)",
             "CREATE VIEW shop.v1 AS SELECT id FROM shop.t1",
             "CREATE TRIGGER shop.trg BEFORE INSERT ON shop.t1 FOR EACH ROW SET NEW.name = UPPER(NEW.name)",
             "CREATE PROCEDURE shop.same() SELECT 1",
             "CREATE FUNCTION shop.same() RETURNS INT DETERMINISTIC RETURN 1",
             "CREATE EVENT shop.ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1",
             "CREATE DATABASE `-x`",
             "CREATE TABLE `-x`.t (id INT)",
             "INSERT INTO `-x`.t VALUES (7)",
             "CREATE DATABASE views_only",
             "CREATE VIEW views_only.v AS SELECT 1 AS one",
         }) {
      server->exec(sql);
    }
  }

  // The archive of a dump, as a backup writes it.
  fs::path archive_of(const DumpResult& dump) {
    const fs::path archive = work / "ID.zip";
    // Passes dump.compressed along with the folder, unlike the archive tests above, which zip a
    // plain folder. Table contents are therefore looked up in the archive, not in the dump folder.
    EXPECT_TRUE(write_backup_archive(dump.folder.path(), "ID", archive, dump.compressed));
    return archive;
  }

  std::unique_ptr<test::MariaDbServer> server;
  config::ZentrixConfig config;
  test::TempDir work;
};

TEST_F(DumpOnServer, FullDumpWritesEveryObjectAndTheManifest) {
  make_schema();
  auto dump = dump_databases("ID", config, BackupType::Full, work.path());
  ASSERT_TRUE(dump) << dump.error().to_string();
  const fs::path root = dump->folder.path();
  EXPECT_EQ(root.parent_path(), work.path());
  // Mode 0700: the folder is closed to other users while the dump lies in it unarchived.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto& m = dump->manifest;
  EXPECT_EQ(m.failed_objects, 0u) << (m.errors.empty() ? "" : m.errors.front());
  EXPECT_TRUE(m.empty_databases.empty());
  ASSERT_TRUE(m.binlog_start);
  EXPECT_TRUE(m.binlog_start->file.starts_with("mysql-bin.")) << m.binlog_start->file;

  std::map<std::string, DatabaseBackupInfo> dbs;
  // Keyed by name, so the tests don't depend on the order of databases in the manifest. The
  // contains checks come first because operator[] would quietly add an empty entry for a missing
  // name.
  for (const auto& d : m.databases) dbs[d.name] = d;
  ASSERT_TRUE(dbs.contains("shop"));
  ASSERT_TRUE(dbs.contains("-x"));
  ASSERT_TRUE(dbs.contains("views_only"));
  EXPECT_EQ(dbs["shop"].tables.size(), 4u);
  EXPECT_EQ(dbs["shop"].views, std::vector<std::string>{"v1"});
  EXPECT_EQ(dbs["shop"].triggers, std::vector<std::string>{"trg"});
  EXPECT_EQ(dbs["shop"].routines, (std::vector<std::string>{"same", "same"}));
  EXPECT_EQ(dbs["shop"].events, std::vector<std::string>{"ev"});
  // shop gives 4 tables, 1 view, 1 trigger, 2 routines and 1 event; the table in -x and the view
  // in views_only bring the total to 11.
  EXPECT_EQ(m.total_objects, 4u + 1 + 1 + 2 + 1 + 1 + 1);

  const fs::path shop = root / "shop";
  const fs::path archive = archive_of(*dump);
  EXPECT_NE(entry_text(archive, "ID/shop/tables/t1.sql").find("'alpha'"), std::string::npos);
  // The file name keeps the single backtick, which a path allows; only the SQL inside doubles it.
  EXPECT_NE(entry_text(archive, "ID/shop/tables/we`ird.sql").find("CREATE TABLE `we``ird`"), std::string::npos);
  EXPECT_NE(entry_text(archive, "ID/shop/tables/%2E%2E.sql").find("CREATE TABLE `..`"), std::string::npos);
  EXPECT_NE(entry_text(archive, "ID/-x/tables/t.sql").find("(7)"), std::string::npos);
  const std::string view = test::read_text(shop / "views" / "v1.sql");
  // Each object's file first sets the session it was made in, as SHOW CREATE gave it; a
  // view, whose mode the server does not keep, the mode the dump read it under.
  EXPECT_TRUE(view.starts_with("-- View: v1\n-- Database: shop\n-- Generated by zelv-zentrix backup\n\n"
                               "SET SESSION sql_mode = '';\nSET SESSION character_set_client = utf8mb4;\nSET SESSION collation_connection = "))
      << view;
  EXPECT_NE(view.find(";\nCREATE"), std::string::npos) << view;
  // A view has no semicolons inside its body, so the client's normal delimiter will do. A
  // trigger's body may have them, hence the switch to ;; checked below.
  EXPECT_EQ(view.find("DELIMITER"), std::string::npos);
  const std::string trigger = test::read_text(shop / "triggers" / "trg.sql");
  EXPECT_TRUE(trigger.starts_with("-- Trigger: trg\n-- Database: shop\n-- Generated by zelv-zentrix backup\n\n"
                                  "SET SESSION sql_mode = '"))
      << trigger;
  EXPECT_NE(trigger.find(";\nSET SESSION character_set_client = utf8mb4;\nSET SESSION collation_connection = "),
            std::string::npos)
      << trigger;
  // The session settings end in a plain semicolon and so must come before the switch of delimiter.
  EXPECT_NE(trigger.find(";\nDELIMITER ;;\nCREATE"), std::string::npos) << trigger;
  // The delimiter is put back at the end, so whatever the same client session reads next is split
  // normally.
  EXPECT_TRUE(trigger.ends_with(";;\nDELIMITER ;\n"));
  // A procedure and a function of one name each keep their own file.
  std::set<std::string> heads;
  // Joins each file name with its first line, giving for example "same.sql -- Procedure: same".
  // That ties the name to the kind of routine really inside.
  for (const auto& e : fs::directory_iterator(shop / "routines")) {
    const std::string text = test::read_text(e.path());
    heads.insert(e.path().filename().string() + " " + text.substr(0, text.find('\n')));
  }
  const std::set<std::string> procedure_first = {"same.sql -- Procedure: same", "same.function.sql -- Function: same"};
  const std::set<std::string> function_first = {"same.sql -- Function: same", "same.procedure.sql -- Procedure: same"};
  // Whichever routine is dumped first takes the plain name and the other gets its kind added; the
  // order is left open, so both outcomes count.
  EXPECT_TRUE(heads == procedure_first || heads == function_first) << ::testing::PrintToString(heads);
  EXPECT_TRUE(test::read_text(shop / "events" / "ev.sql").starts_with("-- Event: ev\n"));
  // Views but no tables: no tables folder, never "empty".
  EXPECT_FALSE(fs::exists(root / "views_only" / "tables"));
  EXPECT_TRUE(fs::exists(root / "views_only" / "views" / "v.sql"));

  const auto manifest = nlohmann::ordered_json::parse(test::read_text(root / "manifest.json"));
  std::vector<std::string> keys;
  // ordered_json keeps the order of the text, so the comparison below fixes the order of the keys
  // as well as their names.
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"databases", "total_objects", "failed_objects", "errors",
                                            "empty_databases", "longest_statement", "binlog_start"}));
  // Each database with its defaults, for a restore that makes it again.
  EXPECT_EQ(manifest["databases"][0]["character_set"], dbs[manifest["databases"][0]["name"]].character_set);
  // The comparison above would also hold if both sides were empty, so the values themselves are
  // checked here.
  EXPECT_FALSE(dbs["shop"].character_set.empty());
  EXPECT_FALSE(dbs["shop"].collation.empty());

  // The archive holds the folder under the id.
  EXPECT_NE(entry_text(archive, "ID/shop/tables/a%2Fb.sql").find("CREATE TABLE"), std::string::npos);
  EXPECT_TRUE(entry_text(archive, "ID/shop/views/v1.sql").starts_with("-- View: v1\n"));
}

// Tables' rows are left out, a versioned table's history with them; a sequence keeps its
// one row, its state, without which it would give no value.
TEST_F(DumpOnServer, PartialDumpKeepsStructureOnly) {
  make_schema();
  server->exec("CREATE SEQUENCE shop.sq START WITH 100");
  server->exec("CREATE TABLE shop.h (id INT) WITH SYSTEM VERSIONING");
  // Gives the versioned table a row; without one, finding no INSERT in its dump would prove
  // nothing.
  server->exec("INSERT INTO shop.h VALUES (1)");
  auto dump = dump_databases("ID", config, BackupType::Partial, work.path());
  ASSERT_TRUE(dump) << dump.error().to_string();
  const fs::path archive = archive_of(*dump);
  for (const char* table : {"ID/shop/tables/t1.sql", "ID/shop/tables/h.sql"}) {
    const std::string text = entry_text(archive, table);
    // Also shows that the entry was found, since entry_text gives an empty string for a missing
    // one and the INSERT check below would then pass.
    EXPECT_NE(text.find("CREATE TABLE"), std::string::npos) << table;
    EXPECT_EQ(text.find("INSERT"), std::string::npos) << table;
  }
  EXPECT_NE(entry_text(archive, "ID/shop/sequences/sq.sql").find("INSERT INTO `sq`"), std::string::npos);
  for (const auto& database : dump->manifest.databases) {
    if (database.name != "shop") continue;
    EXPECT_EQ(database.sequences, std::vector<std::string>{"sq"});
    EXPECT_EQ(database.history, std::vector<std::string>{"h"});
  }
  EXPECT_TRUE(fs::exists(dump->folder.path() / "shop" / "triggers" / "trg.sql"));
}

// The connection works: the answer says there is nothing to back up, on every face (the
// command line prints the error's text, the page and the API its user text).
TEST_F(DumpOnServer, OnlySystemSchemasSayNothingToBackUpAndLeaveNoFolder) {
  for (const auto type : {BackupType::Full, BackupType::Partial}) {
    auto dump = dump_databases("ID", config, type, work.path());
    ASSERT_FALSE(dump);
    EXPECT_EQ(dump.error().kind, ErrorKind::Validation);
    const std::string said =
        "Nothing to back up: the account 'root' sees no database outside the system databases (the server has none, "
        "or the account's privileges show it none).";
    EXPECT_EQ(dump.error().to_string(), said);
    EXPECT_EQ(user_message(dump.error()), said);
    // The refusal must leave no dump folder behind, for either type of backup.
    EXPECT_TRUE(fs::is_empty(work.path()));
  }
  // An account granted nothing sees no database of a server that has some.
  for (const char* sql : {"CREATE DATABASE clinic", "CREATE TABLE clinic.t (i INT)",
                          "CREATE USER blind@'127.0.0.1' IDENTIFIED BY 'pw'"}) {
    server->exec(sql);
  }
  // Works on a copy, so config still holds the fixture's own login. Since clinic now exists, the
  // refusal can only come from what the account sees.
  config::ZentrixConfig blind = config;
  blind.mysql_user = "blind";
  blind.mysql_password = "pw";
  auto dump = dump_databases("ID", blind, BackupType::Full, work.path());
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().to_string(),
            "Nothing to back up: the account 'blind' sees no database outside the system databases (the server has "
            "none, or the account's privileges show it none).");
}

TEST_F(DumpOnServer, ATableWithoutSelectFailsAloneAndLeavesNoFile) {
  make_schema();
  for (const char* sql : {"CREATE DATABASE dead", "CREATE TABLE dead.d (id INT)", "CREATE TABLE shop.secret (id INT)",
                          "CREATE USER bk@'127.0.0.1' IDENTIFIED BY 'bk-pw'",
                          "GRANT SELECT, SHOW VIEW, TRIGGER, EVENT, LOCK TABLES ON shop.* TO bk@'127.0.0.1'",
                          "GRANT SELECT, SHOW VIEW ON `-x`.* TO bk@'127.0.0.1'",
                          "GRANT INSERT ON dead.d TO bk@'127.0.0.1'"}) {
    server->exec(sql);
  }
  // shop.secret: the user may see it but not read it.
  server->exec("REVOKE SELECT ON shop.* FROM bk@'127.0.0.1'");
  // SELECT is granted table by table, because a grant on shop.* would cover secret too. The names
  // are put into the SQL as they are, so the odd ones carry their backticks already.
  for (const char* t : {"t1", "`we``ird`", "`a/b`", "`..`", "v1"}) {
    server->exec(std::string("GRANT SELECT ON shop.") + t + " TO bk@'127.0.0.1'");
  }
  // Any privilege on a table makes it show up in listings. INSERT alone lets the account see
  // secret, so the dump tries it, but not read its rows.
  server->exec("GRANT INSERT ON shop.secret TO bk@'127.0.0.1'");
  config.mysql_user = "bk";
  config.mysql_password = "bk-pw";
  auto dump = dump_databases("ID", config, BackupType::Full, work.path());
  ASSERT_TRUE(dump) << dump.error().to_string();
  const auto& m = dump->manifest;
  std::set<std::string> names;
  for (const auto& e : entries(archive_of(*dump))) names.insert(e.name);
  EXPECT_FALSE(names.contains("ID/shop/tables/secret.sql"));
  EXPECT_TRUE(names.contains("ID/shop/tables/t1.sql"));
  bool secret_reported = false;
  for (const auto& e : m.errors) {
    // Compares only the part that the program writes; the reason after it comes from the tool or
    // the server and may be worded differently.
    if (e.starts_with("shop.secret (table): MySQL connection failed: dump failed for shop.secret: ")) secret_reported = true;
  }
  EXPECT_TRUE(secret_reported) << ::testing::PrintToString(m.errors);
  // The only table of dead can't be read, so nothing of that database is kept: it is named here
  // and has neither an entry among the databases nor a folder.
  EXPECT_EQ(m.empty_databases, std::vector<std::string>{"dead"});
  for (const auto& d : m.databases) EXPECT_NE(d.name, "dead");
  EXPECT_FALSE(fs::exists(dump->folder.path() / "dead"));
  // secret and dead.d at least. The count is a lower bound, so other objects this limited account
  // can't dump don't break the test.
  EXPECT_GE(m.failed_objects, 2u);
}

// A view the server already shows as broken (its table is gone) is no failure of the
// backup: it is kept as it is and named in the manifest, which a restore reads to name it.
TEST_F(DumpOnServer, AViewAlreadyBrokenIsKeptAndNamedInTheManifest) {
  make_schema();
  for (const char* sql : {"CREATE TABLE shop.gone (a INT)", "CREATE VIEW shop.stale AS SELECT a FROM shop.gone",
                          "CREATE VIEW shop.on_stale AS SELECT a FROM shop.stale", "DROP TABLE shop.gone"}) {
    // Dropping gone breaks stale directly and on_stale through it, so the dump has to recognize a
    // view that is broken only at second hand.
    server->exec(sql);
  }
  auto dump = dump_databases("ID", config, BackupType::Full, work.path());
  ASSERT_TRUE(dump) << dump.error().to_string();
  EXPECT_TRUE(dump->manifest.errors.empty()) << ::testing::PrintToString(dump->manifest.errors);
  EXPECT_EQ(dump->manifest.failed_objects, 0u);
  const auto json = backup_manifest_to_json(dump->manifest);
  for (const auto& d : json["databases"]) {
    if (d["name"] != "shop") {
      // The key is left out, not written as an empty list, when a database has no broken view.
      EXPECT_FALSE(d.contains("broken_views")) << d.dump();
      continue;
    }
    // Broken views stay in the normal list of views as well; v1, which still works, appears only
    // there.
    EXPECT_EQ(d["broken_views"], nlohmann::json({"on_stale", "stale"})) << d.dump();
    EXPECT_EQ(d["views"], nlohmann::json({"on_stale", "stale", "v1"})) << d.dump();
  }
  EXPECT_TRUE(fs::exists(dump->folder.path() / "shop" / "views" / "stale.sql"));
}

// When no table at all can be dumped, the failure says why, in the server's words.
TEST_F(DumpOnServer, NoTableDumpedNamesTheFirstReasons) {
  for (const char* sql : {"CREATE DATABASE locked", "CREATE TABLE locked.a (id INT)", "CREATE TABLE locked.b (id INT)",
                          "CREATE USER bk@'127.0.0.1' IDENTIFIED BY 'bk-pw'",
                          "GRANT INSERT ON locked.* TO bk@'127.0.0.1'"}) {
    server->exec(sql);
  }
  config.mysql_user = "bk";
  config.mysql_password = "bk-pw";
  auto dump = dump_databases("ID", config, BackupType::Full, work.path());
  // One unreadable table is only recorded in the manifest, as in the test with shop.secret; with
  // no table dumped at all, the whole backup is an error.
  ASSERT_FALSE(dump);
  const std::string& message = dump.error().message;
  EXPECT_TRUE(message.starts_with("Backup failed: no tables were successfully dumped: locked.a (table): MySQL connection "
                                  "failed: dump failed for locked.a: "))
      << message;
  // The reasons are joined with "; " in table order, so locked.b follows locked.a within one
  // message.
  EXPECT_NE(message.find("; locked.b (table): MySQL connection failed: dump failed for locked.b: "), std::string::npos)
      << message;
  EXPECT_NE(message.find("SELECT command denied"), std::string::npos) << message;
}

}  // namespace
}  // namespace zentrix::backup
