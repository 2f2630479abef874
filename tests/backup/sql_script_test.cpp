#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/sql_script.h"

namespace zentrix::backup {
namespace {

using Statements = std::vector<std::pair<std::string, std::uint64_t>>;

// The statements of `script` fed in pieces of `piece` bytes (0: whole), or the error text.
Result<Statements> split(std::string_view script, std::size_t piece, bool backslash_escapes = true,
                         std::size_t max_statement = 1 << 20) {
  SqlScriptSplitter splitter(max_statement);
  splitter.set_backslash_escapes(backslash_escapes);
  Statements out;
  const auto keep = [&](std::string_view statement, std::uint64_t line) -> Status {
    out.emplace_back(std::string(statement), line);
    return {};
  };
  const std::size_t step = piece == 0 ? std::max<std::size_t>(script.size(), 1) : piece;
  for (std::size_t at = 0; at < script.size(); at += step) {
    if (auto fed = splitter.feed(script.substr(at, step), keep); !fed) return fail(fed.error());
  }
  if (auto done = splitter.finish(keep); !done) return fail(done.error());
  return out;
}

TEST(SqlScriptSplitter, CutsWhereTheMysqlClientWould) {
  struct Case {
    std::string script;
    Statements statements;
  };
  const std::vector<Case> cases = {
      {"SELECT 1; SELECT 2;", {{"SELECT 1", 1}, {"SELECT 2", 1}}},
      // The delimiter inside quotes of every kind, escaped and doubled quotes.
      {"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`);\nSELECT 2;",
       {{"INSERT INTO t VALUES ('a;b', \"c;d\", `e;f`)", 1}, {"SELECT 2", 2}}},
      {"SELECT 'it\\'s; x', 'it''s;', `a``;`;", {{"SELECT 'it\\'s; x', 'it''s;', `a``;`", 1}}},
      {"SELECT '\\\\';SELECT 3;", {{"SELECT '\\\\'", 1}, {"SELECT 3", 1}}},
      {"SELECT `a\\`;SELECT 4;", {{"SELECT `a\\`", 1}, {"SELECT 4", 1}}},
      // Comments before a statement are dropped; inside one they stay for the server.
      {"-- a; 'b\n# c; d\n/* e; 'f */ SELECT 1;", {{"SELECT 1", 3}}},
      {"SELECT 1 -- x;\n, 2;", {{"SELECT 1 -- x;\n, 2", 1}}},
      {"SELECT /* ; ' */ 1;", {{"SELECT /* ; ' */ 1", 1}}},
      {"SELECT 1--1;", {{"SELECT 1--1", 1}}},
      // What the server reads inside comments is SQL, the mysqldump header included.
      {"/*!40101 SET NAMES utf8mb4 */;", {{"/*!40101 SET NAMES utf8mb4 */", 1}}},
      {"/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump\n/*!40101 SET @a=1 */;",
       {{"/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump\n/*!40101 SET @a=1 */", 1}}},
      // DELIMITER lines, in any case, with Windows line ends, quoted.
      {"DELIMITER ;;\nCREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET @a = 1; SET @b = ';;'; END;;\n"
       "DELIMITER ;\nSELECT 1;",
       {{"CREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET @a = 1; SET @b = ';;'; END", 2},
        {"SELECT 1", 4}}},
      {"-- Trigger: x\n\ndelimiter //\r\nSELECT 1 //\r\nDeLiMiTeR ';'\nSELECT 2;", {{"SELECT 1", 4}, {"SELECT 2", 6}}},
      {"SELECT 1; delimiter $$\nSELECT 2$$", {{"SELECT 1", 1}, {"SELECT 2", 2}}},
      {"SELECT delimiter ;", {{"SELECT delimiter", 1}}},
      // Client commands are not commands here: they stay in the statement for the server.
      {"\\! touch x\nSELECT 1;", {{"\\! touch x\nSELECT 1", 1}}},
      {"source /etc/passwd;\nsystem ls;", {{"source /etc/passwd", 1}, {"system ls", 2}}},
      // The end of the script ends the last statement, a broken one too.
      {"CREATE VIEW v AS SELECT 1\n", {{"CREATE VIEW v AS SELECT 1", 1}}},
      {"SELECT 'abc", {{"SELECT 'abc", 1}}},
      {"SELECT 1; /* open", {{"SELECT 1", 1}}},
      {";;\n;  -- c\n\n", {}},
      {"", {}},
      {"SELECT 'a\nb';\n\nSELECT 2;", {{"SELECT 'a\nb'", 1}, {"SELECT 2", 4}}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {0, 1, 2, 3, 7}) {
      auto got = split(c.script, piece);
      ASSERT_TRUE(got) << c.script << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.statements) << "script: " << c.script << "\npiece: " << piece;
    }
  }
}

TEST(SqlScriptSplitter, BackslashesAreTextUnderNoBackslashEscapes) {
  for (std::size_t piece : {0, 1}) {
    auto got = split("SELECT 'a\\';SELECT 2;", piece, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Statements{{"SELECT 'a\\'", 1}, {"SELECT 2", 1}}));
  }
}

TEST(SqlScriptSplitter, RefusesWhatTheClientRefuses) {
  struct Case {
    std::string script;
    std::size_t max_statement;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"DELIMITER\nSELECT 1;", 100, "DELIMITER must be followed by a 'delimiter' character or string"},
           {"DELIMITER \\\\\nSELECT 1;", 100, "DELIMITER cannot contain a backslash character"},
           {"SELECT 1;\n\nSELECT 'aaaaaaaaaaaaaaaaaaaa';", 16, "the statement at line 3 is longer than 16 bytes"},
           {"SELECT 1;\nSELECT 'aaaaaaaaaaaaaaaaaaaa'", 16, "the statement at line 2 is longer than 16 bytes"},
       }) {
    for (std::size_t piece : {0, 1, 5}) {
      auto got = split(c.script, piece, true, c.max_statement);
      ASSERT_FALSE(got) << c.script;
      EXPECT_EQ(got.error().message, c.error) << c.script;
      EXPECT_EQ(got.error().kind, ErrorKind::MySqlConnection);
    }
  }
}

// What a view, trigger, routine or event file creates is dropped first by its own name:
// the head of its CREATE statement as the server shows it (or, for a trigger, as it was
// written), the name quoted anew whatever quotes it came in.
// Each statement with the DROP that replaces its object elsewhere and the CREATE OR REPLACE
// that replaces it on MariaDB.
TEST(DropBeforeCreate, NamesTheObjectTheStatementCreates) {
  struct Case {
    std::string statement;
    std::optional<std::string> drop;
    std::optional<std::string> replace;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v_orders` AS select 1",
            "DROP VIEW IF EXISTS `v_orders`",
            "CREATE OR REPLACE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v_orders` AS "
            "select 1"},
           {"CREATE DEFINER=`root`@`%` TRIGGER clin.t_audit AFTER INSERT ON orders FOR EACH ROW SET @x = 1",
            "DROP TRIGGER IF EXISTS `clin`.`t_audit`",
            "CREATE OR REPLACE DEFINER=`root`@`%` TRIGGER clin.t_audit AFTER INSERT ON orders FOR EACH ROW SET @x = 1"},
           {"CREATE DEFINER='a`b'@'h' PROCEDURE `add order`(i INT) SELECT 1", "DROP PROCEDURE IF EXISTS `add order`",
            "CREATE OR REPLACE DEFINER='a`b'@'h' PROCEDURE `add order`(i INT) SELECT 1"},
           {"create definer=`x`@`y` function `we``ird`() RETURNS INT RETURN 1", "DROP FUNCTION IF EXISTS `we``ird`",
            "create OR REPLACE definer=`x`@`y` function `we``ird`() RETURNS INT RETURN 1"},
           // IF NOT EXISTS and OR REPLACE do not go together: the drop replaces it.
           {"CREATE DEFINER=`root`@`localhost` EVENT IF NOT EXISTS `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1",
            "DROP EVENT IF EXISTS `e`", std::nullopt},
           {"CREATE DEFINER=`root`@`localhost` EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1",
            "DROP EVENT IF EXISTS `e`",
            "CREATE OR REPLACE DEFINER=`root`@`localhost` EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1"},
           {"CREATE OR REPLACE DEFINER=`root`@`localhost` AGGREGATE FUNCTION `agg`(x INT) RETURNS INT BEGIN END",
            "DROP FUNCTION IF EXISTS `agg`", std::nullopt},
           {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `t` BEFORE INSERT ON x FOR EACH "
            "ROW SET @a = 1 */",
            "DROP TRIGGER IF EXISTS `t`", std::nullopt},
           // A name from the archive never leaves its quotes.
           {"CREATE VIEW `v``; DROP DATABASE x; --` AS SELECT 1", "DROP VIEW IF EXISTS `v``; DROP DATABASE x; --`",
            "CREATE OR REPLACE VIEW `v``; DROP DATABASE x; --` AS SELECT 1"},
           {"CREATE VIEW \"ansi\" AS SELECT 1", "DROP VIEW IF EXISTS `ansi`", "CREATE OR REPLACE VIEW \"ansi\" AS SELECT 1"},
           {"CREATE\n\tVIEW v AS SELECT 1", "DROP VIEW IF EXISTS `v`", "CREATE OR REPLACE\n\tVIEW v AS SELECT 1"},
           // Anything else is run as it stands.
           {"CREATE TABLE `t` (a INT)", std::nullopt, std::nullopt},
           {"CREATE DATABASE d", std::nullopt, std::nullopt},
           {"INSERT INTO view VALUES (1)", std::nullopt, std::nullopt},
           {"CREATE DEFINER=view@localhost PROCEDURE p() SELECT 1", "DROP PROCEDURE IF EXISTS `p`",
            "CREATE OR REPLACE DEFINER=view@localhost PROCEDURE p() SELECT 1"},
           {"CREATE DEFINER = 'event'@'%' SQL SECURITY DEFINER VIEW v AS SELECT 1", "DROP VIEW IF EXISTS `v`",
            "CREATE OR REPLACE DEFINER = 'event'@'%' SQL SECURITY DEFINER VIEW v AS SELECT 1"},
           {"CREATE VIEW", std::nullopt, std::nullopt},
           {"CREATE VIEW `unclosed AS SELECT 1", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(drop_before_create(c.statement), c.drop) << c.statement;
    EXPECT_EQ(create_or_replace(c.statement), c.replace) << c.statement;
  }
}

}  // namespace
}  // namespace zentrix::backup
