#pragma once

// A small MySQL-protocol client (MariaDB Connector/C underneath) for the program's own
// statements: detection, backups, seeding and setup. Values always travel as bound
// parameters of a prepared statement; statements without parameters go as plain text,
// which also serves the few that the server cannot prepare.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/app_error.h"

namespace zentrix::clients {

struct MySqlOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  // The default schema of the session; none when empty.
  std::string database;
  // When set, the connection goes over this unix socket instead of TCP.
  std::optional<std::filesystem::path> unix_socket;
  std::chrono::seconds connect_timeout{10};
  // Bounds on each network read and write once connected (a long dump sets its own).
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};
};

// One bound parameter: SQL NULL, an integer, a real number or a text (bytes as they are).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string>;

struct SqlRow {
  // Every column as the server's text form; nullopt is SQL NULL.
  std::vector<std::optional<std::string>> values;

  [[nodiscard]] std::size_t size() const { return values.size(); }
  [[nodiscard]] bool is_null(std::size_t i) const { return !values.at(i).has_value(); }
  // The text of a column, empty for NULL.
  [[nodiscard]] std::string text(std::size_t i) const { return values.at(i).value_or(std::string()); }
  // The column as an unsigned or signed integer; nullopt for NULL or a non-number.
  [[nodiscard]] std::optional<std::uint64_t> as_u64(std::size_t i) const;
  [[nodiscard]] std::optional<std::int64_t> as_i64(std::size_t i) const;
};

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<SqlRow> rows;
  std::uint64_t affected_rows = 0;
  std::uint64_t insert_id = 0;
};

// How a streamed column's values are written back as SQL literals.
enum class SqlColumnKind {
  Number,  // integers, decimals, floats: the text as it is
  Binary,  // bytes of no character set (BLOB, BINARY, BIT, GEOMETRY): as hex
  Text,    // everything else: a quoted string
};

// One row of a streamed result: each column's bytes, nullopt for SQL NULL. The views
// are valid only during the callback that receives them.
using SqlRowView = std::vector<std::optional<std::string_view>>;

// Before a login is sent to a server on this machine, the listener on its port (or the
// socket file) must belong to root, this program's user or the database's own account: while
// the database is down any local user may listen there, and a login sent to that program
// hands it the account. Nothing is sent to another user's listener; the failure names it
// (MySqlConnection: "Another program holds port N (...)"). A server on another machine
// cannot be proven this way and is reached as configured.
//
// Ok: whether a listener was found and proven (false when nothing listens yet, or the
// server is on another machine).
[[nodiscard]] Result<bool> prove_mysql_server(const MySqlOptions& options);

// The login methods the client accepts, by whether the server was proven: never one that
// sends the password as it is (mysql_clear_password, dialog); the methods that send it
// encrypted to a key the server itself hands over (caching_sha2_password's full login,
// sha256_password) only to a proven server or one on another machine.
[[nodiscard]] std::string_view allowed_login_methods(bool may_receive_password);

// The options a mysql client tool (mysql, mysqlbinlog, mysqladmin) takes toward `options`'s
// server, after the same proof as a connection: TCP, and a plugin folder holding only the
// login methods above (the tools have no option to refuse the others). Failure: the proof's.
[[nodiscard]] Result<std::vector<std::string>> tool_login_options(const MySqlOptions& options);

class MySqlConnection {
 public:
  // Connects and authenticates. Failure: MySqlConnection with the server's or library's text.
  [[nodiscard]] static Result<MySqlConnection> connect(const MySqlOptions& options);

  MySqlConnection(MySqlConnection&&) noexcept;
  MySqlConnection& operator=(MySqlConnection&&) noexcept;
  ~MySqlConnection();

  // Runs one statement. With parameters it is prepared and each "?" is bound to the
  // value in order; without, it is sent as text. Failure: MySqlConnection with
  // "ERROR {code}: {text}" so callers can tell a refused statement from a lost link.
  [[nodiscard]] Result<SqlResult> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  [[nodiscard]] Status execute(std::string_view sql, const std::vector<SqlValue>& params = {});

  // Runs one statement (no parameters) and hands its rows to `on_row` one at a time as
  // they arrive, so a result of any size never sits whole in memory. `on_columns` gets
  // the kinds of the columns first. A failure returned by a callback stops the read (the
  // rest of the result is discarded) and is returned as it is.
  [[nodiscard]] Status stream(std::string_view sql, const std::function<Status(const std::vector<SqlColumnKind>&)>& on_columns,
                              const std::function<Status(const SqlRowView&)>& on_row);

  // Runs one statement as text, never prepared, reading every result it returns to its
  // end and dropping the rows: for SQL the program did not write (a backup's files).
  [[nodiscard]] Status execute_text(std::string_view sql);

  // Gives the session a fresh state, as a new connection would have: session variables,
  // user variables, temporary tables, locks and an open transaction are dropped.
  [[nodiscard]] Status reset_session();

  // Whether the session's SQL mode holds NO_BACKSLASH_ESCAPES (a backslash in quoted text
  // is then a plain character), as the server last told.
  [[nodiscard]] bool no_backslash_escapes() const;

  // The server's version text (SELECT VERSION() without a round trip), e.g. "10.11.6-MariaDB".
  [[nodiscard]] std::string server_version() const;
  [[nodiscard]] bool is_mariadb() const;
  // The error number of the last failed statement, 0 when none failed.
  [[nodiscard]] unsigned last_error_code() const { return last_error_code_; }

  // A text value as a quoted SQL string literal, escaped for this session's character
  // set and SQL mode, for the few statements that take no parameters
  // (CREATE USER ... IDENTIFIED BY '...').
  [[nodiscard]] std::string quote_literal(std::string_view value) const;

 private:
  struct Handle;
  explicit MySqlConnection(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  unsigned last_error_code_ = 0;
};

// `name` quoted as an identifier (backticks doubled). For statements that name a schema,
// table or user that comes from a setting; values are bound instead.
[[nodiscard]] std::string quote_identifier(std::string_view name);

}  // namespace zentrix::clients
