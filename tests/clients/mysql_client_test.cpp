/*
 * Runs the MySQL client against a real server named by environment variables. Each test opens its
 * own connection from peer_options() and changes just the option it is about. Together they cover
 * values bound to placeholders, results through both protocols, quoting of identifiers and
 * literals, and the errors for refused logins and silent ports. Tests that need a database create
 * one with the process id in its name and drop it at the end.
 */
#include "clients/mysql_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix::clients {
namespace {

using test::peer_env;

// Dereferences each variable directly, so host, port, user and password must all be set before it
// is called. The tests run their peer check first for that reason.
MySqlOptions peer_options() {
  MySqlOptions o;
  o.host = *peer_env("ZENTRIX_TEST_MYSQL_HOST");
  o.port = static_cast<std::uint16_t>(std::stoi(*peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  o.user = *peer_env("ZENTRIX_TEST_MYSQL_USER");
  o.password = *peer_env("ZENTRIX_TEST_MYSQL_PASSWORD");
  return o;
}

#define REQUIRE_MYSQL() ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT")

TEST(MySqlClient, BoundValuesArriveAsDataNotSql) {
  REQUIRE_MYSQL();
  auto conn = MySqlConnection::connect(peer_options());
  ASSERT_TRUE(conn) << conn.error().to_string();

  // Texts that would change a statement spliced in by hand must come back verbatim.
  const std::vector<std::string> texts = {"plain", "it's", "x'; DROP TABLE t; --", "back\\slash",
                                          std::string("nul\0byte", 8), "ünïcødé", "", std::string(5000, 'x')};
  for (const auto& text : texts) {
    // LENGTH counts bytes, as size() does, so "ünïcødé" with its seven letters must give 11 on
    // both sides. The text with a zero byte must give 8, which shows that it was not cut at the
    // zero.
    auto r = conn->query("SELECT ?, LENGTH(?)", {text, text});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0].values[0], text);
    EXPECT_EQ(r->rows[0].as_u64(1), text.size());
  }

  // One value of each other kind that can be bound. The unsigned one is the largest 64-bit number
  // and would not fit a signed field, so the sign has to survive binding and reading.
  auto r = conn->query("SELECT ?, ?, ?, ?", {nullptr, std::int64_t{-42}, std::uint64_t{18446744073709551615ULL}, 2.5});
  ASSERT_TRUE(r) << r.error().to_string();
  const SqlRow& row = r->rows.at(0);
  EXPECT_TRUE(row.is_null(0));
  EXPECT_EQ(row.as_i64(1), -42);
  EXPECT_EQ(row.as_u64(2), 18446744073709551615ULL);
  EXPECT_EQ(row.text(3), "2.5");
}

TEST(MySqlClient, StatementsRowsAndErrors) {
  REQUIRE_MYSQL();
  auto conn = MySqlConnection::connect(peer_options());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The process id keeps runs on the same server apart. The DROP below clears what an earlier run
  // with the same id may have left.
  const std::string schema = "zx_client_test_" + std::to_string(::getpid());
  // An identifier cannot be bound to a placeholder, so the quoted form is spliced into each
  // statement.
  const std::string q = quote_identifier(schema);
  ASSERT_TRUE(conn->execute("DROP DATABASE IF EXISTS " + q));
  ASSERT_TRUE(conn->execute("CREATE DATABASE " + q));
  ASSERT_TRUE(conn->execute("CREATE TABLE " + q + ".t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), n BIGINT)"));

  auto ins = conn->query("INSERT INTO " + q + ".t (name, n) VALUES (?, ?), (?, ?)",
                         {std::string("a"), std::int64_t{1}, std::string("b"), nullptr});
  ASSERT_TRUE(ins) << ins.error().to_string();
  EXPECT_EQ(ins->affected_rows, 2u);
  // For an insert of several rows the server reports the first generated id, so this is 1 although
  // two rows went in.
  EXPECT_EQ(ins->insert_id, 1u);

  // The same rows through the text protocol and through a prepared statement.
  for (bool prepared : {false, true}) {
    // The condition id >= 0 holds for both rows. It is there to give the statement a value to
    // bind, which sends it down the prepared path.
    auto rows = prepared ? conn->query("SELECT name, n FROM " + q + ".t WHERE id >= ? ORDER BY id", {std::int64_t{0}})
                         : conn->query("SELECT name, n FROM " + q + ".t ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"name", "n"}));
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(rows->rows[0].text(0), "a");
    EXPECT_EQ(rows->rows[0].as_i64(1), 1);
    EXPECT_EQ(rows->rows[1].text(0), "b");
    // The null bound in the insert must read back as null, not as zero or empty text.
    EXPECT_TRUE(rows->rows[1].is_null(1));
  }

  // A refused statement reports the server's code and leaves the link usable.
  auto bad = conn->query("SELECT * FROM " + q + ".missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::MySqlConnection);
  EXPECT_NE(bad.error().message.find("ERROR 1146"), std::string::npos) << bad.error().message;
  // Code 1146 is the server's "table doesn't exist". It is checked both in the message and as a
  // number, so callers can branch on it without parsing text.
  EXPECT_EQ(conn->last_error_code(), 1146u);
  // One placeholder with two values must be refused. The query that follows succeeds on the same
  // connection, so neither failure has broken it.
  auto wrong_count = conn->query("SELECT ?", {std::int64_t{1}, std::int64_t{2}});
  EXPECT_FALSE(wrong_count);

  // A quoted literal carries quotes and backslashes into a statement that takes no parameters.
  const std::string tricky = "pa'ss\\word\"";
  // The literal brings its own surrounding quotes, so it can follow SELECT directly.
  auto lit = conn->query("SELECT " + conn->quote_literal(tricky));
  ASSERT_TRUE(lit) << lit.error().to_string();
  EXPECT_EQ(lit->rows.at(0).text(0), tricky);

  // The peer has to be a MariaDB server; another MySQL server fails here.
  EXPECT_TRUE(conn->is_mariadb());
  EXPECT_NE(conn->server_version().find("MariaDB"), std::string::npos);
  ASSERT_TRUE(conn->execute("DROP DATABASE " + q));
}

TEST(MySqlClient, QuotedIdentifierNamesOddSchemas) {
  REQUIRE_MYSQL();
  auto conn = MySqlConnection::connect(peer_options());
  ASSERT_TRUE(conn);
  // The backtick is the identifier quote itself, so it must be doubled: for process 42 the quoted
  // form is `zx``odd name42`. The lookup binds the raw name and so proves which schema was really
  // created.
  const std::string schema = "zx`odd name" + std::to_string(::getpid());
  ASSERT_TRUE(conn->execute("CREATE DATABASE " + quote_identifier(schema)));
  auto found = conn->query("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?", {schema});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rows.size(), 1u);
  EXPECT_TRUE(conn->execute("DROP DATABASE " + quote_identifier(schema)));
}

TEST(MySqlClient, ConnectFailures) {
  REQUIRE_MYSQL();
  MySqlOptions wrong = peer_options();
  wrong.password = "not-the-password";
  auto denied = MySqlConnection::connect(wrong);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::MySqlConnection);
  EXPECT_NE(denied.error().message.find("Access denied"), std::string::npos) << denied.error().message;

  // A port that accepts TCP but never greets: the connect time-out ends the wait.
  test::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  MySqlOptions silent = peer_options();
  silent.port = listener.port();
  // Both limits are lowered to one second, since the TCP connection itself succeeds and the wait
  // is for the server's greeting.
  silent.connect_timeout = std::chrono::seconds(1);
  silent.read_timeout = std::chrono::seconds(1);
  auto hung = MySqlConnection::connect(silent);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::MySqlConnection);
}

TEST(MySqlClient, UnixSocketConnection) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_SOCKET");
  MySqlOptions o = peer_options();
  // Host and port stay filled in, so the socket path is set in addition to them.
  o.unix_socket = *peer_env("ZENTRIX_TEST_MYSQL_SOCKET");
  auto conn = MySqlConnection::connect(o);
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto r = conn->query("SELECT 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows.at(0).text(0), "1");
}

}  // namespace
}  // namespace zentrix::clients
