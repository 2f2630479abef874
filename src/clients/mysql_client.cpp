#include "clients/mysql_client.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <mysql.h>

namespace zentrix::clients {

namespace {

// mysql_library_init is not thread-safe, and mysql_init calls it on first use.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

AppError statement_error(unsigned code, const char* text) {
  return AppError::mysql_connection(fmt::format("ERROR {}: {}", code, text));
}

template <class T>
std::optional<T> parse_number(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  T out{};
  const char* first = value->data();
  const char* last = first + value->size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

// Prepared statements bind their parameters from buffers that must outlive execute.
struct ParamBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> reals;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  explicit ParamBuffers(const std::vector<SqlValue>& params)
      : binds(params.size()), ints(params.size()), reals(params.size()), lengths(params.size()),
        nulls(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const SqlValue& v = params[i];
      if (std::holds_alternative<std::nullptr_t>(v)) {
        nulls[i] = 1;
        b.buffer_type = MYSQL_TYPE_NULL;
        b.is_null = &nulls[i];
      } else if (const auto* s = std::get_if<std::int64_t>(&v)) {
        ints[i] = *s;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        ints[i] = static_cast<long long>(*u);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
      } else if (const auto* d = std::get_if<double>(&v)) {
        reals[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
      } else {
        const auto& text = std::get<std::string>(v);
        lengths[i] = text.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text.data());
        b.buffer_length = text.size();
        b.length = &lengths[i];
      }
    }
  }
};

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// The link's last error; its code is kept in `code` for last_error_code().
AppError link_error(MYSQL* m, unsigned& code) {
  code = mysql_errno(m);
  return statement_error(code, mysql_error(m));
}

AppError stmt_error(MYSQL_STMT* stmt, unsigned& code) {
  code = mysql_stmt_errno(stmt);
  return statement_error(code, mysql_stmt_error(stmt));
}

void read_column_names(MYSQL_RES* meta, SqlResult& out) {
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
}

void read_text_rows(MYSQL_RES* res, SqlResult& out) {
  read_column_names(res, out);
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    SqlRow r;
    r.values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) r.values.emplace_back(std::nullopt);
      else r.values.emplace_back(std::string(row[i], lengths[i]));
    }
    out.rows.push_back(std::move(r));
  }
}

// A multi-result statement (a CALL) leaves more results; drain them so the link stays usable.
void drain_results(MYSQL* m) {
  while (mysql_next_result(m) == 0) {
    std::unique_ptr<MYSQL_RES, ResCloser> extra(mysql_store_result(m));
  }
}

Result<SqlResult> run_text_query(MYSQL* m, std::string_view sql, unsigned& error_code) {
  SqlResult out;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fail(link_error(m, error_code));
  std::unique_ptr<MYSQL_RES, ResCloser> res(mysql_store_result(m));
  if (res) {
    read_text_rows(res.get(), out);
  } else if (mysql_field_count(m) != 0) {
    return fail(link_error(m, error_code));
  } else {
    out.affected_rows = mysql_affected_rows(m);
    out.insert_id = mysql_insert_id(m);
  }
  drain_results(m);
  return out;
}

// Every column is fetched as text into a small buffer that holds any number; longer
// values are read again whole once their length is known.
struct ResultBuffers {
  static constexpr unsigned long kInline = 64;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> inline_buf;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  explicit ResultBuffers(unsigned n)
      : binds(n), inline_buf(n, std::string(kInline, '\0')), lengths(n), nulls(n) {
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = inline_buf[i].data();
      binds[i].buffer_length = kInline;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
  }
};

// Column `i` of the row just fetched.
Result<std::optional<std::string>> fetched_value(MYSQL_STMT* stmt, ResultBuffers& buffers, unsigned i,
                                                 unsigned& error_code) {
  if (buffers.nulls[i]) return std::nullopt;
  if (buffers.lengths[i] <= ResultBuffers::kInline) return buffers.inline_buf[i].substr(0, buffers.lengths[i]);
  std::string value(buffers.lengths[i], '\0');
  MYSQL_BIND col;
  std::memset(&col, 0, sizeof col);
  unsigned long got = 0;
  col.buffer_type = MYSQL_TYPE_STRING;
  col.buffer = value.data();
  col.buffer_length = value.size();
  col.length = &got;
  if (mysql_stmt_fetch_column(stmt, &col, i, 0) != 0) return fail(stmt_error(stmt, error_code));
  return value;
}

Status read_prepared_rows(MYSQL_STMT* stmt, MYSQL_RES* meta, SqlResult& out, unsigned& error_code) {
  read_column_names(meta, out);
  const unsigned n = mysql_num_fields(meta);
  ResultBuffers buffers(n);
  if (mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) return fail(stmt_error(stmt, error_code));
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc == 1) return fail(stmt_error(stmt, error_code));
    SqlRow r;
    r.values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      auto value = fetched_value(stmt, buffers, i, error_code);
      if (!value) return fail(value.error());
      r.values.push_back(std::move(*value));
    }
    out.rows.push_back(std::move(r));
  }
}

Result<SqlResult> run_prepared_query(MYSQL* m, std::string_view sql, const std::vector<SqlValue>& params,
                                     unsigned& error_code) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> owner(mysql_stmt_init(m));
  if (!owner) return fail(statement_error(mysql_errno(m), mysql_error(m)));
  MYSQL_STMT* stmt = owner.get();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) return fail(stmt_error(stmt, error_code));
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return fail(AppError::internal(
        fmt::format("statement takes {} parameters, {} given", mysql_stmt_param_count(stmt), params.size())));
  }
  ParamBuffers buffers(params);
  if (mysql_stmt_bind_param(stmt, buffers.binds.data()) != 0) return fail(stmt_error(stmt, error_code));
  if (mysql_stmt_execute(stmt) != 0) return fail(stmt_error(stmt, error_code));

  SqlResult out;
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(stmt));
  if (!meta) {
    out.affected_rows = mysql_stmt_affected_rows(stmt);
    out.insert_id = mysql_stmt_insert_id(stmt);
    return out;
  }
  if (mysql_stmt_store_result(stmt) != 0) return fail(stmt_error(stmt, error_code));
  if (auto read = read_prepared_rows(stmt, meta.get(), out, error_code); !read) return fail(read.error());
  return out;
}

}  // namespace

std::optional<std::uint64_t> SqlRow::as_u64(std::size_t i) const { return parse_number<std::uint64_t>(values.at(i)); }
std::optional<std::int64_t> SqlRow::as_i64(std::size_t i) const { return parse_number<std::int64_t>(values.at(i)); }

struct MySqlConnection::Handle {
  MYSQL* mysql = nullptr;
  ~Handle() {
    if (mysql != nullptr) mysql_close(mysql);
  }
};

MySqlConnection::MySqlConnection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
MySqlConnection::MySqlConnection(MySqlConnection&&) noexcept = default;
MySqlConnection& MySqlConnection::operator=(MySqlConnection&&) noexcept = default;
MySqlConnection::~MySqlConnection() = default;

Result<MySqlConnection> MySqlConnection::connect(const MySqlOptions& options) {
  init_library_once();
  auto handle = std::make_unique<Handle>();
  handle->mysql = mysql_init(nullptr);
  if (handle->mysql == nullptr) return fail(AppError::mysql_connection("out of memory"));
  MYSQL* m = handle->mysql;

  const unsigned connect_s = static_cast<unsigned>(options.connect_timeout.count());
  const unsigned read_s = static_cast<unsigned>(options.read_timeout.count());
  const unsigned write_s = static_cast<unsigned>(options.write_timeout.count());
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Never read ~/.my.cnf or /etc/mysql: the settings are the program's own.
  const unsigned protocol = options.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);

  const std::string socket = options.unix_socket ? options.unix_socket->string() : std::string();
  if (mysql_real_connect(m, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                         options.database.empty() ? nullptr : options.database.c_str(), options.port,
                         socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
    return fail(AppError::mysql_connection(mysql_error(m)));
  }
  return MySqlConnection(std::move(handle));
}

Result<SqlResult> MySqlConnection::query(std::string_view sql, const std::vector<SqlValue>& params) {
  last_error_code_ = 0;
  if (params.empty()) return run_text_query(handle_->mysql, sql, last_error_code_);
  return run_prepared_query(handle_->mysql, sql, params, last_error_code_);
}

Status MySqlConnection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  auto r = query(sql, params);
  if (!r) return fail(r.error());
  return {};
}

std::string MySqlConnection::server_version() const { return mysql_get_server_info(handle_->mysql); }

bool MySqlConnection::is_mariadb() const { return mariadb_connection(handle_->mysql) != 0; }

std::string MySqlConnection::quote_literal(std::string_view value) const {
  std::string buf(value.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(handle_->mysql, buf.data(), value.data(), value.size());
  buf.resize(n);
  return "'" + buf + "'";
}

std::string quote_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace zentrix::clients
