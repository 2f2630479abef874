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
  MYSQL* m = handle_->mysql;
  SqlResult out;
  last_error_code_ = 0;

  if (params.empty()) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      last_error_code_ = mysql_errno(m);
      return fail(statement_error(last_error_code_, mysql_error(m)));
    }
    std::unique_ptr<MYSQL_RES, ResCloser> res(mysql_store_result(m));
    if (!res) {
      if (mysql_field_count(m) != 0) {
        last_error_code_ = mysql_errno(m);
        return fail(statement_error(last_error_code_, mysql_error(m)));
      }
      out.affected_rows = mysql_affected_rows(m);
      out.insert_id = mysql_insert_id(m);
    } else {
      const unsigned n = mysql_num_fields(res.get());
      MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
      for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
      while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(res.get());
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
    while (mysql_next_result(m) == 0) {
      std::unique_ptr<MYSQL_RES, ResCloser> extra(mysql_store_result(m));
    }
    return out;
  }

  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(m));
  if (!stmt) return fail(statement_error(mysql_errno(m), mysql_error(m)));
  auto stmt_fail = [&]() {
    last_error_code_ = mysql_stmt_errno(stmt.get());
    return fail(statement_error(last_error_code_, mysql_stmt_error(stmt.get())));
  };
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return stmt_fail();
  if (mysql_stmt_param_count(stmt.get()) != params.size()) {
    return fail(AppError::internal(fmt::format("statement takes {} parameters, {} given",
                                               mysql_stmt_param_count(stmt.get()), params.size())));
  }
  ParamBuffers buffers(params);
  if (mysql_stmt_bind_param(stmt.get(), buffers.binds.data()) != 0) return stmt_fail();
  if (mysql_stmt_execute(stmt.get()) != 0) return stmt_fail();

  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(stmt.get()));
  if (!meta) {
    out.affected_rows = mysql_stmt_affected_rows(stmt.get());
    out.insert_id = mysql_stmt_insert_id(stmt.get());
    return out;
  }
  if (mysql_stmt_store_result(stmt.get()) != 0) return stmt_fail();

  const unsigned n = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);

  // Every column is fetched as text into a small buffer that holds any number; longer
  // values are read again whole once their length is known.
  constexpr unsigned long kInline = 64;
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::string> inline_buf(n, std::string(kInline, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = inline_buf[i].data();
    binds[i].buffer_length = kInline;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt.get(), binds.data()) != 0) return stmt_fail();
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmt_fail();
    SqlRow r;
    r.values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) {
        r.values.emplace_back(std::nullopt);
        continue;
      }
      if (lengths[i] <= kInline) {
        r.values.emplace_back(inline_buf[i].substr(0, lengths[i]));
        continue;
      }
      std::string value(lengths[i], '\0');
      MYSQL_BIND col;
      std::memset(&col, 0, sizeof col);
      unsigned long got = 0;
      col.buffer_type = MYSQL_TYPE_STRING;
      col.buffer = value.data();
      col.buffer_length = value.size();
      col.length = &got;
      if (mysql_stmt_fetch_column(stmt.get(), &col, i, 0) != 0) return stmt_fail();
      r.values.emplace_back(std::move(value));
    }
    out.rows.push_back(std::move(r));
  }
  return out;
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
