#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/dump.h"
#include "backup/restore.h"
#include "backup/run.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;

class RoundTrip : public test::MariaDbTest {
 protected:
  void SetUp() override {
    test::MariaDbTest::SetUp();
    if (server) server->configure_for_hospital();
  }

  // Every cell of each statement's result, read in a session of a fixed mode, so that a
  // definition is compared whole whatever the server's global mode hides.
  std::vector<std::string> cells(const std::vector<std::string>& statements) {
    auto c = clients::MySqlConnection::connect(server->options());
    EXPECT_TRUE(c) << c.error().to_string();
    if (!c) return {};
    EXPECT_TRUE(c->execute("SET SESSION sql_mode = ''"));
    std::vector<std::string> out;
    for (const auto& sql : statements) {
      auto r = c->query(sql);
      EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
      if (!r) continue;
      for (const auto& row : r->rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out.push_back(sql + " | " + row.text(i));
      }
    }
    return out;
  }

};

// What a backup holds is what the server stores, not what it happens to show: each kind of
// value comes back bit for bit (CHECKSUM TABLE), each definition whole (SHOW CREATE), rows
// that break a CHECK constraint added after them come back, and the server's global SQL
// mode changes neither the backup nor the restore (onto the live databases and after they
// were lost).
TEST_F(RoundTrip, ValuesAndDefinitionsComeBackAsStoredWhateverTheServersMode) {
  struct Case {
    const char* what;
    std::string global_mode;
    std::vector<std::string> setup;
    std::vector<std::string> compared;
    // Global settings of the server the backup is restored onto, set once it is made.
    std::vector<std::string> restore_onto = {};
  };
  const std::vector<std::string> kinds = {
      "CREATE TABLE k.t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) CHARACTER SET latin1 COMMENT 'who', "
      "made TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COMMENT='kept' "
      "AUTO_INCREMENT=500",
      "INSERT INTO k.t (name) VALUES ('it''s'), ('x')",
      "CREATE VIEW k.v AS SELECT CONCAT(name, '-') AS n FROM k.t WHERE name <> 'q'",
      "CREATE TRIGGER k.tr BEFORE INSERT ON k.t FOR EACH ROW SET NEW.name = UPPER(NEW.name)",
      "CREATE PROCEDURE k.p() SELECT COUNT(*) FROM k.t",
  };
  const std::vector<std::string> kinds_compared = {"CHECKSUM TABLE k.t EXTENDED", "SHOW CREATE TABLE k.t",
                                                   "SHOW CREATE VIEW k.v",
                                                   // SHOW CREATE TRIGGER less the time it was made
                                                   "SELECT TRIGGER_NAME, ACTION_STATEMENT, SQL_MODE, DEFINER, "
                                                   "CHARACTER_SET_CLIENT FROM information_schema.TRIGGERS WHERE "
                                                   "TRIGGER_SCHEMA = 'k'",
                                                   "SHOW CREATE PROCEDURE k.p"};
  const std::vector<Case> cases = {
      {"FLOAT", "",
       {"CREATE TABLE k.f (id INT PRIMARY KEY, f FLOAT, fu FLOAT UNSIGNED, f74 FLOAT(7,4), f30 FLOAT(30))",
        "INSERT INTO k.f VALUES (1, 16777216, 16777217, 1.2345, 0.1), (2, 0.1234567, 0.1, -999.9999, 1e-300), "
        "(3, 123456.7, 3.4028234e38, 0, 2.5e300), (4, 1.17549435e-38, 1.4e-45, NULL, -0.3333333333333333), "
        "(5, -3.4028234e38, 0, 123.4567, 9007199254740993)"},
       {"CHECKSUM TABLE k.f EXTENDED", "SHOW CREATE TABLE k.f"}},
      {"DOUBLE", "",
       {"CREATE TABLE k.d (id INT PRIMARY KEY, d DOUBLE, d103 DOUBLE(10,3), r REAL UNSIGNED)",
        "INSERT INTO k.d VALUES (1, 1.7976931348623157e308, 1234567.123, 0.1), "
        "(2, -2.2250738585072014e-308, -0.001, 4.9406564584124654e-324), (3, 4.9406564584124654e-324, 0, 1e22), "
        "(4, 0.1, 9999999.999, 2.2250738585072009e-308), (5, 1/3e0, NULL, 123456789012345678)"},
       {"CHECKSUM TABLE k.d EXTENDED", "SHOW CREATE TABLE k.d"}},
      {"DECIMAL, BIT and YEAR", "",
       {"CREATE TABLE k.x (id INT PRIMARY KEY, de DECIMAL(65,30), dz DECIMAL(5,0) UNSIGNED ZEROFILL, b64 BIT(64), "
        "b1 BIT(1), b7 BIT(7), y YEAR)",
        "INSERT INTO k.x VALUES (1, '12345678901234567890123456789012345.123456789012345678901234567891', 7, "
        "b'1111111111111111111111111111111111111111111111111111111111111111', b'1', b'1010101', 0), "
        "(2, '-0.000000000000000000000000000001', 0, 0, b'0', 0, 1901), "
        "(3, '-99999999999999999999999999999999999.999999999999999999999999999999', 99999, 1, NULL, 127, 2155), "
        "(4, 0, NULL, b'1000000000000000000000000000000000000000000000000000000000000000', b'0', 1, 2000)"},
       {"CHECKSUM TABLE k.x EXTENDED", "SHOW CREATE TABLE k.x"}},
      {"rows that break a CHECK constraint", "",
       {"CREATE TABLE k.c (id INT PRIMARY KEY, age INT CHECK (age >= 0), CONSTRAINT named CHECK (id < 10))",
        "INSERT INTO k.c VALUES (1, 5)",
        "SET STATEMENT check_constraint_checks = 0 FOR INSERT INTO k.c VALUES (2, -1), (30, 7)",
        "CREATE TABLE k.child (id INT PRIMARY KEY, c INT, FOREIGN KEY (c) REFERENCES k.c (id), CHECK (c > 1))",
        "SET STATEMENT check_constraint_checks = 0, foreign_key_checks = 0 FOR INSERT INTO k.child VALUES (1, 1), "
        "(2, 99)"},
       {"CHECKSUM TABLE k.c EXTENDED", "CHECKSUM TABLE k.child EXTENDED", "SHOW CREATE TABLE k.c",
        "SHOW CREATE TABLE k.child", "SELECT @@global.check_constraint_checks"}},
      {"text in character sets other than UTF-8", "",
       // cp1251 0x98 maps to no Unicode character; cp932 0x879A and 0xEEFC are the second
       // codes of 0x81E6 and 0xFA57; 0x835C and 0x815C hold a backslash's byte; quotes,
       // backslashes, NUL and line ends stand among the bytes of every set.
       {"CREATE TABLE k.cs (id INT PRIMARY KEY, w VARCHAR(20) CHARACTER SET cp1251, "
        "j VARCHAR(20) CHARACTER SET cp932, jc CHAR(6) CHARACTER SET cp932, u VARCHAR(10) CHARACTER SET ucs2, "
        "l TEXT CHARACTER SET latin1, e VARCHAR(10) CHARACTER SET euckr, m VARCHAR(10) CHARACTER SET utf8mb4)",
        "INSERT INTO k.cs VALUES (1, _cp1251 0x98C0, _cp932 0x879AEEFC, _cp932 0x835C815C, "
        "_ucs2 0x0027005C0000, _latin1 0x81275C8D00, _euckr 0xB0A1, _utf8mb4 0xF09F9882), "
        "(2, _cp1251 0x27985C, _cp932 0x81E6FA57835C27, _cp932 0x8160, _ucs2 0xFFFD, _latin1 0x1A0D0A22, "
        "_euckr 0x5C27, _utf8mb4 0x275C), (3, '', '', '', '', '', '', '')"},
       {"CHECKSUM TABLE k.cs EXTENDED", "SHOW CREATE TABLE k.cs",
        "SELECT id, HEX(w), HEX(j), HEX(jc), HEX(u), HEX(l), HEX(e), HEX(m) FROM k.cs ORDER BY id"}},
      {"ENUM and SET with an empty member", "",
       {"CREATE TABLE k.e (id INT PRIMARY KEY, e ENUM('a', '', 'b'), s SET('x', '', 'y'), "
        "n ENUM('p', 'q') NOT NULL)",
        // 'zzz' is no member: the row holds the invalid value, index 0.
        "SET STATEMENT sql_mode = '' FOR INSERT INTO k.e VALUES (1, 'zzz', 3, 'zzz'), (2, 2, 2, 2), "
        "(3, 3, 7, 1), (4, NULL, 0, 0), (5, 1, 5, 'q')"},
       {"CHECKSUM TABLE k.e EXTENDED", "SHOW CREATE TABLE k.e", "SELECT id, e + 0, s + 0, n + 0 FROM k.e ORDER BY id"}},
      {"TIMESTAMP definitions onto a server with explicit_defaults_for_timestamp off", "",
       {"CREATE TABLE k.ts (id INT PRIMARY KEY, x TIMESTAMP NOT NULL, y TIMESTAMP NULL, z TIMESTAMP(3) NOT NULL, "
        "w TIMESTAMP)",
        "INSERT INTO k.ts VALUES (1, '2020-01-02 03:04:05', NULL, '2021-02-03 04:05:06.789', NULL), "
        "(2, '1999-12-31 23:59:59', '2038-01-19 03:14:07', '2000-01-01 00:00:00.001', '2001-01-01 00:00:00')"},
       {"CHECKSUM TABLE k.ts EXTENDED", "SHOW CREATE TABLE k.ts"},
       {"SET GLOBAL explicit_defaults_for_timestamp = OFF"}},
      {"global ANSI_QUOTES", "ANSI_QUOTES", kinds, kinds_compared},
      {"global NO_TABLE_OPTIONS,NO_FIELD_OPTIONS", "NO_TABLE_OPTIONS,NO_FIELD_OPTIONS", kinds, kinds_compared},
      {"global ANSI,NO_BACKSLASH_ESCAPES", "ANSI,NO_BACKSLASH_ESCAPES", kinds, kinds_compared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->exec("SET GLOBAL sql_mode = DEFAULT");
    server->exec("DROP DATABASE IF EXISTS k");
    server->exec("CREATE DATABASE k");
    for (const auto& sql : c.setup) server->exec(sql);
    const auto before = cells(c.compared);
    ASSERT_FALSE(before.empty());
    if (!c.global_mode.empty()) server->exec(fmt::format("SET GLOBAL sql_mode = '{}'", c.global_mode));

    // Each row on its own: one that fails does not hide the others.
    auto backup = run_backup(BackupType::Full);
    if (!backup) {
      ADD_FAILURE() << backup.error().to_string();
      continue;
    }
    for (const auto& sql : c.restore_onto) server->exec(sql);
    // Onto the live databases, then after they were lost.
    auto live = restore_from_backup(backup->backup_id);
    EXPECT_TRUE(live) << live.error().to_string();
    EXPECT_EQ(cells(c.compared), before);
    server->exec("DROP DATABASE k");
    auto lost = restore_from_backup(backup->backup_id);
    EXPECT_TRUE(lost) << lost.error().to_string();
    EXPECT_EQ(cells(c.compared), before);
    server->exec("SET GLOBAL explicit_defaults_for_timestamp = DEFAULT");
  }
  server->exec("SET GLOBAL sql_mode = DEFAULT");
}

}  // namespace
}  // namespace zentrix::backup
