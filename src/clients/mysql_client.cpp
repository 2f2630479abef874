/*
 * Runs SQL on a MySQL or MariaDB server through a client library that is opened at run time and
 * reached through one process-wide table of function pointers. A connection starts by loading that
 * table, then checks who owns the socket or port on this machine, and only then logs in with the
 * login methods that check allows. Statements without parameters go as text and those with
 * parameters as prepared statements; both collect rows in memory, while the streaming calls read
 * rows one at a time. A link serves one statement at a time, so each path reads its result to the
 * end before the next may start. Statement calls first clear the connection's last error code, and
 * a failure reported by the link or the statement sets it again.
 */
#include "clients/mysql_client.h"

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <mysql.h>

#include "catalog/services.h"
#include "os/listening_ports.h"
#include "os/net.h"
#include "os/paths.h"
#include "os/temp_dir.h"
#include "os/shared_library.h"

namespace zentrix::clients {

namespace {

// The client library (and the TLS library it needs) is opened by the first connection rather
// than at every start (os/shared_library.h).
struct MySqlApi {
  // decltype takes the signature from the header without using the function, so nothing here makes
  // the program link against the library.
  decltype(&mysql_server_init) library_init = nullptr;
  decltype(&mysql_affected_rows) affected_rows = nullptr;
  decltype(&mysql_close) close = nullptr;
  decltype(&::mariadb_connection) is_mariadb = nullptr;
  decltype(&mysql_errno) error_number = nullptr;
  decltype(&mysql_error) error = nullptr;
  decltype(&mysql_fetch_fields) fetch_fields = nullptr;
  decltype(&mysql_fetch_lengths) fetch_lengths = nullptr;
  decltype(&mysql_fetch_row) fetch_row = nullptr;
  decltype(&mysql_field_count) field_count = nullptr;
  decltype(&mysql_free_result) free_result = nullptr;
  decltype(&mysql_get_server_info) get_server_info = nullptr;
  decltype(&mysql_init) init = nullptr;
  decltype(&mysql_insert_id) insert_id = nullptr;
  decltype(&mysql_next_result) next_result = nullptr;
  decltype(&mysql_num_fields) num_fields = nullptr;
  decltype(&mysql_options) options = nullptr;
  decltype(&mysql_real_connect) real_connect = nullptr;
  decltype(&mysql_real_escape_string) real_escape_string = nullptr;
  decltype(&mysql_real_query) real_query = nullptr;
  decltype(&mysql_reset_connection) reset_connection = nullptr;
  decltype(&::mariadb_get_infov) get_info = nullptr;
  decltype(&mysql_stmt_affected_rows) stmt_affected_rows = nullptr;
  decltype(&mysql_stmt_bind_param) stmt_bind_param = nullptr;
  decltype(&mysql_stmt_bind_result) stmt_bind_result = nullptr;
  decltype(&mysql_stmt_close) stmt_close = nullptr;
  decltype(&mysql_stmt_errno) stmt_error_number = nullptr;
  decltype(&mysql_stmt_error) stmt_error = nullptr;
  decltype(&mysql_stmt_execute) stmt_execute = nullptr;
  decltype(&mysql_stmt_fetch) stmt_fetch = nullptr;
  decltype(&mysql_stmt_fetch_column) stmt_fetch_column = nullptr;
  decltype(&mysql_stmt_init) stmt_init = nullptr;
  decltype(&mysql_stmt_insert_id) stmt_insert_id = nullptr;
  decltype(&mysql_stmt_param_count) stmt_param_count = nullptr;
  decltype(&mysql_stmt_prepare) stmt_prepare = nullptr;
  decltype(&mysql_stmt_result_metadata) stmt_result_metadata = nullptr;
  decltype(&mysql_stmt_store_result) stmt_store_result = nullptr;
  decltype(&mysql_store_result) store_result = nullptr;
  decltype(&mysql_use_result) use_result = nullptr;
};

// Opens the library and fills the table, or returns the text of what went wrong.
TextResult<MySqlApi> load_client_library() {
  auto library = os::SharedLibrary::open("libmariadb.so.3");
  if (!library) return std::unexpected(library.error());
  MySqlApi api;
  std::string missing;
  // mysql_library_init is a macro for this name.
  library->bind(api.library_init, "mysql_server_init", missing);
  library->bind(api.affected_rows, "mysql_affected_rows", missing);
  library->bind(api.close, "mysql_close", missing);
  library->bind(api.is_mariadb, "mariadb_connection", missing);
  library->bind(api.error_number, "mysql_errno", missing);
  library->bind(api.error, "mysql_error", missing);
  library->bind(api.fetch_fields, "mysql_fetch_fields", missing);
  library->bind(api.fetch_lengths, "mysql_fetch_lengths", missing);
  library->bind(api.fetch_row, "mysql_fetch_row", missing);
  library->bind(api.field_count, "mysql_field_count", missing);
  library->bind(api.free_result, "mysql_free_result", missing);
  library->bind(api.get_server_info, "mysql_get_server_info", missing);
  library->bind(api.init, "mysql_init", missing);
  library->bind(api.insert_id, "mysql_insert_id", missing);
  library->bind(api.next_result, "mysql_next_result", missing);
  library->bind(api.num_fields, "mysql_num_fields", missing);
  library->bind(api.options, "mysql_options", missing);
  library->bind(api.real_connect, "mysql_real_connect", missing);
  library->bind(api.real_escape_string, "mysql_real_escape_string", missing);
  library->bind(api.real_query, "mysql_real_query", missing);
  library->bind(api.reset_connection, "mysql_reset_connection", missing);
  library->bind(api.get_info, "mariadb_get_infov", missing);
  library->bind(api.stmt_affected_rows, "mysql_stmt_affected_rows", missing);
  library->bind(api.stmt_bind_param, "mysql_stmt_bind_param", missing);
  library->bind(api.stmt_bind_result, "mysql_stmt_bind_result", missing);
  library->bind(api.stmt_close, "mysql_stmt_close", missing);
  library->bind(api.stmt_error_number, "mysql_stmt_errno", missing);
  library->bind(api.stmt_error, "mysql_stmt_error", missing);
  library->bind(api.stmt_execute, "mysql_stmt_execute", missing);
  library->bind(api.stmt_fetch, "mysql_stmt_fetch", missing);
  library->bind(api.stmt_fetch_column, "mysql_stmt_fetch_column", missing);
  library->bind(api.stmt_init, "mysql_stmt_init", missing);
  library->bind(api.stmt_insert_id, "mysql_stmt_insert_id", missing);
  library->bind(api.stmt_param_count, "mysql_stmt_param_count", missing);
  library->bind(api.stmt_prepare, "mysql_stmt_prepare", missing);
  library->bind(api.stmt_result_metadata, "mysql_stmt_result_metadata", missing);
  library->bind(api.stmt_store_result, "mysql_stmt_store_result", missing);
  library->bind(api.store_result, "mysql_store_result", missing);
  library->bind(api.use_result, "mysql_use_result", missing);
  // One absent function refuses the whole library. This has to come before the call below, which
  // already goes through the table.
  if (!missing.empty()) return std::unexpected(missing);
  // Not thread-safe, and mysql_init would call it on first use: once, here, under the
  // static's own initialisation lock.
  api.library_init(0, nullptr, nullptr);
  return api;
}

// The first caller loads the library and later callers share the outcome. A failure is kept as
// well, so a library installed afterwards is only found by a new process.
const TextResult<MySqlApi>& loaded_client_library() {
  static const TextResult<MySqlApi> api = load_client_library();
  return api;
}

// Only reached once MySqlConnection::connect has found the library loaded.
const MySqlApi& mysql_api() { return *loaded_client_library(); }

// Code 1045 with the text "Access denied" becomes "ERROR 1045: Access denied".
AppError statement_error(unsigned code, const char* text) {
  return AppError::mysql_connection(fmt::format("ERROR {}: {}", code, text));
}

// The number must take up the whole text: "12" gives 12, but "12.5" stops at the point and gives
// nothing. SQL NULL, empty text, a value out of range for T and "-1" read as unsigned give nothing
// too, so a caller cannot tell these cases apart.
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
  // The binds hold pointers into the vectors below, which get their full size in the constructor
  // and must not grow or be copied afterwards: either would leave a bind pointing at the wrong
  // memory.
  std::vector<MYSQL_BIND> binds;
  // Holds signed and unsigned integers alike; the bind's is_unsigned says how the 64 bits are to
  // be read.
  std::vector<long long> ints;
  std::vector<double> reals;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  // Makes one bind per parameter, in order. Strings are not copied: their binds point into
  // `params`, which must therefore stay alive and unchanged until the statement has been executed.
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
        // The cast keeps the bit pattern: 18446744073709551615 is stored as -1, and is_unsigned
        // below makes the library send it as the large number again.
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
        // The bind's buffer is a plain void*, hence the cast; for a parameter the library only
        // reads from it. The length is given separately, so text with zero bytes inside goes over
        // whole.
        b.buffer = const_cast<char*>(text.data());
        b.buffer_length = text.size();
        b.length = &lengths[i];
      }
    }
  }
};

// Lets a unique_ptr close the statement on every return path; unique_ptr does not call it for a
// null pointer.
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_api().stmt_close(s); }
};
// Frees a result in the same way, so a failed store_result or use_result (null) needs no special
// case.
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_api().free_result(r); }
};

// The link's last error; its code is kept in `code` for last_error_code().
AppError link_error(MYSQL* m, unsigned& code) {
  code = mysql_api().error_number(m);
  return statement_error(code, mysql_api().error(m));
}

// A prepared statement keeps its error on its own handle, so it is read from there and not from
// the link.
AppError stmt_error(MYSQL_STMT* stmt, unsigned& code) {
  code = mysql_api().stmt_error_number(stmt);
  return statement_error(code, mysql_api().stmt_error(stmt));
}

// Appends the names in result order, so columns[i] belongs to values[i] of each row.
void read_column_names(MYSQL_RES* meta, SqlResult& out) {
  const unsigned n = mysql_api().num_fields(meta);
  MYSQL_FIELD* fields = mysql_api().fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
}

void read_text_rows(MYSQL_RES* res, SqlResult& out) {
  read_column_names(res, out);
  const unsigned n = mysql_api().num_fields(res);
  while (MYSQL_ROW row = mysql_api().fetch_row(res)) {
    // The lengths belong to the current row only and must be asked for again after each fetch.
    // They also keep values with zero bytes whole, which a C string would cut short.
    const unsigned long* lengths = mysql_api().fetch_lengths(res);
    SqlRow r;
    r.values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      // A null pointer is SQL NULL; an empty string is a real value and stays one.
      if (row[i] == nullptr) r.values.emplace_back(std::nullopt);
      else r.values.emplace_back(std::string(row[i], lengths[i]));
    }
    out.rows.push_back(std::move(r));
  }
}

// A multi-result statement (a CALL) leaves more results; drain them so the link stays usable.
void drain_results(MYSQL* m) {
  // 0 means another result is ready, -1 that there is none and a positive value an error; the loop
  // ends on the last two.
  while (mysql_api().next_result(m) == 0) {
    std::unique_ptr<MYSQL_RES, ResCloser> extra(mysql_api().store_result(m));
  }
}

// Only the first result reaches the caller; drain_results drops later ones. store_result copies
// the rows to this side, so the whole answer is held in memory.
Result<SqlResult> run_text_query(MYSQL* m, std::string_view sql, unsigned& error_code) {
  SqlResult out;
  if (mysql_api().real_query(m, sql.data(), sql.size()) != 0) return fail(link_error(m, error_code));
  std::unique_ptr<MYSQL_RES, ResCloser> res(mysql_api().store_result(m));
  if (res) {
    // A null result has two meanings, told apart by the field count: with columns announced,
    // reading them failed; with none, the statement simply returns no rows, as an UPDATE does.
    read_text_rows(res.get(), out);
  } else if (mysql_api().field_count(m) != 0) {
    return fail(link_error(m, error_code));
  } else {
    // Both counts are read before drain_results, which moves the link on to later results and
    // their own counts.
    out.affected_rows = mysql_api().affected_rows(m);
    out.insert_id = mysql_api().insert_id(m);
  }
  drain_results(m);
  return out;
}

// Every column is fetched as text into a small buffer that holds any number; longer
// values are read again whole once their length is known.
struct ResultBuffers {
  // Bytes kept per column before a second read is needed.
  static constexpr unsigned long kInline = 64;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> inline_buf;
  // The full length of each value, even where the inline buffer received only its beginning.
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  // Prepares one text bind per column, pointing into this object's own buffers. These are reused
  // for each row, so a value must be copied out before the next fetch.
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
  // A value of exactly 64 bytes is complete in the buffer; one of 65 was cut and is fetched again
  // below. substr removes what an earlier, longer row left behind the value.
  if (buffers.lengths[i] <= ResultBuffers::kInline) return buffers.inline_buf[i].substr(0, buffers.lengths[i]);
  std::string value(buffers.lengths[i], '\0');
  MYSQL_BIND col;
  // The bind lives on the stack, so fields not set below would otherwise hold garbage that the
  // library reads as pointers.
  std::memset(&col, 0, sizeof col);
  unsigned long got = 0;
  col.buffer_type = MYSQL_TYPE_STRING;
  col.buffer = value.data();
  col.buffer_length = value.size();
  col.length = &got;
  // Reads the column of the current row again from offset 0, now into a buffer of the full length.
  if (mysql_api().stmt_fetch_column(stmt, &col, i, 0) != 0) return fail(stmt_error(stmt, error_code));
  return value;
}

// Needs a statement that has been executed and whose result is stored. Rows read before an error
// stay in `out`, but the caller returns only the error.
Status read_prepared_rows(MYSQL_STMT* stmt, MYSQL_RES* meta, SqlResult& out, unsigned& error_code) {
  read_column_names(meta, out);
  const unsigned n = mysql_api().num_fields(meta);
  ResultBuffers buffers(n);
  if (mysql_api().stmt_bind_result(stmt, buffers.binds.data()) != 0) return fail(stmt_error(stmt, error_code));
  for (;;) {
    const int rc = mysql_api().stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) return {};
    // Only 1 is an error. MYSQL_DATA_TRUNCATED also comes back for a row with a value longer than
    // its inline buffer; it falls through, as fetched_value reads such values again.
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

// The order is fixed by the library: prepare, bind, execute, then look for a result. The statement
// is closed on return, so nothing prepared is kept between calls.
Result<SqlResult> run_prepared_query(MYSQL* m, std::string_view sql, const std::vector<SqlValue>& params,
                                     unsigned& error_code) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> owner(mysql_api().stmt_init(m));
  if (!owner) return fail(statement_error(mysql_api().error_number(m), mysql_api().error(m)));
  MYSQL_STMT* stmt = owner.get();
  if (mysql_api().stmt_prepare(stmt, sql.data(), sql.size()) != 0) return fail(stmt_error(stmt, error_code));
  // The library reads as many binds as the statement has placeholders, whatever the size of the
  // array, so a shorter list would make it read past the end.
  if (mysql_api().stmt_param_count(stmt) != params.size()) {
    return fail(AppError::internal(
        fmt::format("statement takes {} parameters, {} given", mysql_api().stmt_param_count(stmt), params.size())));
  }
  ParamBuffers buffers(params);
  if (mysql_api().stmt_bind_param(stmt, buffers.binds.data()) != 0) return fail(stmt_error(stmt, error_code));
  if (mysql_api().stmt_execute(stmt) != 0) return fail(stmt_error(stmt, error_code));

  SqlResult out;
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_api().stmt_result_metadata(stmt));
  // No metadata means a statement without columns, such as an INSERT; its counts are the whole
  // answer.
  if (!meta) {
    out.affected_rows = mysql_api().stmt_affected_rows(stmt);
    out.insert_id = mysql_api().stmt_insert_id(stmt);
    return out;
  }
  // Brings all rows to this side first, which leaves the link free while they are read.
  if (mysql_api().stmt_store_result(stmt) != 0) return fail(stmt_error(stmt, error_code));
  if (auto read = read_prepared_rows(stmt, meta.get(), out, error_code); !read) return fail(read.error());
  return out;
}

// The type decides before the character set does, because numbers and dates also report set 63 and
// would otherwise count as binary.
SqlColumnKind column_kind(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_YEAR:
      return SqlColumnKind::Number;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return SqlColumnKind::Binary;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
      // Character set 63 is "binary": bytes that no character set conversion may touch.
      return field.charsetnr == 63 ? SqlColumnKind::Binary : SqlColumnKind::Text;
    default:
      // Dates, times, enums, sets, JSON: their text form is what the server reads back.
      return SqlColumnKind::Text;
  }
}

// A private folder holding links to the login plugins among `names` that the system has;
// made once per process. The built-in methods (mysql_native_password) need no file.
Result<std::string> plugin_folder(std::string_view methods) {
  static std::mutex mutex;
  // Keyed by the whole method list, so each list has its own folder. The map keeps the folder
  // objects until the process ends, since later callers are given the same path.
  static std::map<std::string, os::PrivateTempDir, std::less<>> folders;
  // Held while the folder is made too, so two threads asking for the same list cannot each make
  // one.
  std::lock_guard lock(mutex);
  if (auto found = folders.find(methods); found != folders.end()) return found->second.path().string();
  auto folder = os::PrivateTempDir::create("zelv-mysql-plugins-");
  if (!folder) return fail(folder.error());
  std::string_view rest = methods;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // "mysql_native_password,client_ed25519" gives "mysql_native_password.so" and then
    // "client_ed25519.so". For the last name `comma` is npos, and substr takes all that remains.
    const std::string name = std::string(rest.substr(0, comma)) + ".so";
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    for (const auto& dir : os::mysql_client_plugin_dirs()) {
      std::error_code ec;
      // The first directory that has the plugin wins. A method found in none of them gets no link
      // and is no error.
      if (!std::filesystem::is_regular_file(dir / name, ec)) continue;
      std::filesystem::create_symlink(dir / name, folder->path() / name, ec);
      break;
    }
  }
  // Taken before the folder object is moved into the map.
  const std::string path = folder->path().string();
  folders.emplace(std::string(methods), *std::move(folder));
  return path;
}

}  // namespace

// Both getters throw std::out_of_range for a column the row does not have; a value that is no such
// number gives nothing.
std::optional<std::uint64_t> SqlRow::as_u64(std::size_t i) const { return parse_number<std::uint64_t>(values.at(i)); }
std::optional<std::int64_t> SqlRow::as_i64(std::size_t i) const { return parse_number<std::int64_t>(values.at(i)); }

// Owns the link. It is created before the link is opened, so each early return in connect also
// frees what mysql_init allocated.
struct MySqlConnection::Handle {
  MYSQL* mysql = nullptr;
  ~Handle() {
    if (mysql != nullptr) mysql_api().close(mysql);
  }
};

MySqlConnection::MySqlConnection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here and not in the class because unique_ptr needs the complete Handle to destroy it.
// A moved-from connection has no handle and must not be used for statements.
MySqlConnection::MySqlConnection(MySqlConnection&&) noexcept = default;
MySqlConnection& MySqlConnection::operator=(MySqlConnection&&) noexcept = default;
MySqlConnection::~MySqlConnection() = default;

// True means the owner was checked and accepted. False means there was nothing to check: no socket
// file, no listener on the port, or another host. An error means somebody else holds the place.
// Only ownership is looked up here; no connection is made.
Result<bool> prove_mysql_server(const MySqlOptions& options) {
  const os::TrustedOwners owners{{}, catalog::kDatabaseAccounts};
  if (options.unix_socket) {
    const std::string owner = os::path_owner_text(*options.unix_socket);
    // A socket that is not there is refused by the connect itself.
    if (owner.empty()) return false;
    if (!os::socket_owner_trusted(*options.unix_socket, owners)) {
      return fail(AppError::mysql_connection(fmt::format(
          "The socket {} is not the database server's: it belongs to {}, not to root or the database's own "
          "account, and was sent nothing",
          options.unix_socket->string(), owner)));
    }
    return true;
  }
  if (!os::is_own_host(options.host)) return false;
  const auto check = os::check_port_listeners(options.port, owners);
  // One foreign listener is enough to refuse, even when the database listens on the same port too,
  // since the connect might reach either.
  if (!check.foreign.empty()) {
    std::string holders;
    for (const auto& listener : check.foreign) {
      if (!holders.empty()) holders += ", ";
      holders += os::describe_listener(listener);
    }
    return fail(AppError::mysql_connection(fmt::format(
        "Another program holds port {} ({}): it is not this machine's database server (that runs as root or as "
        "the database's own account), and was sent nothing",
        options.port, holders)));
  }
  return check.listening;
}

// The longer list adds the two SHA-2 methods, in which the server can be sent the password itself;
// the other two answer a challenge with a value computed from it. The comma-separated form is what
// both the client library's option and plugin_folder expect.
std::string_view allowed_login_methods(bool may_receive_password) {
  if (may_receive_password) return "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";
  return "mysql_native_password,client_ed25519";
}

Result<MySqlConnection> MySqlConnection::connect(const MySqlOptions& options) {
  // Must come first: mysql_api() dereferences the loaded table without checking it.
  if (const auto& api = loaded_client_library(); !api) return fail(AppError::mysql_connection(api.error()));
  auto proven = prove_mysql_server(options);
  if (!proven) return fail(proven.error());
  // Another machine's socket owners cannot be looked up here, so such a host gets the longer list.
  // The short one remains for this machine when nothing was proven, for example when no listener
  // was found on the port.
  const bool elsewhere = !options.unix_socket && !os::is_own_host(options.host);
  auto handle = std::make_unique<Handle>();
  handle->mysql = mysql_api().init(nullptr);
  if (handle->mysql == nullptr) return fail(AppError::mysql_connection("out of memory"));
  MYSQL* m = handle->mysql;

  const unsigned connect_s = static_cast<unsigned>(options.connect_timeout.count());
  const unsigned read_s = static_cast<unsigned>(options.read_timeout.count());
  const unsigned write_s = static_cast<unsigned>(options.write_timeout.count());
  // These options act on the login and must be set before real_connect.
  mysql_api().options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_api().options(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_api().options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_api().options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // LOAD DATA LOCAL would let the server ask this program for any file it can read; no
  // statement of the program needs it, and a backup's SQL must not have it.
  const unsigned no_local_files = 0;
  mysql_api().options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // Never read ~/.my.cnf or /etc/mysql: the settings are the program's own.
  const unsigned protocol = options.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  // Without a fixed protocol the library takes the host "localhost" to mean its default unix
  // socket, and would pass by the port that was just checked.
  mysql_api().options(m, MYSQL_OPT_PROTOCOL, &protocol);
  const std::string methods(allowed_login_methods(*proven || elsewhere));
  if (mysql_api().options(m, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str()) != 0) {
    return fail(AppError::mysql_connection("The MySQL client library cannot limit its login methods (it is older "
                                           "than 3.3): a login could be sent as plain text, so none is sent"));
  }

  const std::string socket = options.unix_socket ? options.unix_socket->string() : std::string();
  // An empty database name is passed as null, which logs in without choosing a default database.
  if (mysql_api().real_connect(m, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                         options.database.empty() ? nullptr : options.database.c_str(), options.port,
                         socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
    return fail(AppError::mysql_connection(mysql_api().error(m)));
  }
  return MySqlConnection(std::move(handle));
}

// The presence of parameters picks the protocol: with none, the text is sent as it stands;
// otherwise each value is bound to its placeholder and never becomes part of the SQL text.
Result<SqlResult> MySqlConnection::query(std::string_view sql, const std::vector<SqlValue>& params) {
  last_error_code_ = 0;
  if (params.empty()) return run_text_query(handle_->mysql, sql, last_error_code_);
  return run_prepared_query(handle_->mysql, sql, params, last_error_code_);
}

// Goes through query, so rows a statement returns are still held in memory before being dropped;
// execute_text avoids that.
Status MySqlConnection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  auto r = query(sql, params);
  if (!r) return fail(r.error());
  return {};
}

// Calls on_columns once before the first row, even if no row follows, and neither callback for a
// statement without a result. The first error a callback returns stops further calls and is the
// outcome, unless the link itself fails later.
Status MySqlConnection::stream(std::string_view sql,
                              const std::function<Status(const std::vector<SqlColumnKind>&)>& on_columns,
                              const std::function<Status(const SqlRowView&)>& on_row) {
  last_error_code_ = 0;
  MYSQL* m = handle_->mysql;
  if (mysql_api().real_query(m, sql.data(), sql.size()) != 0) return fail(link_error(m, last_error_code_));
  // use_result leaves the rows on the server's side of the link and fetches them one by one, so a
  // large table needs little memory here.
  std::unique_ptr<MYSQL_RES, ResCloser> res(mysql_api().use_result(m));
  if (!res) {
    if (mysql_api().field_count(m) != 0) return fail(link_error(m, last_error_code_));
    return {};
  }
  const unsigned n = mysql_api().num_fields(res.get());
  MYSQL_FIELD* fields = mysql_api().fetch_fields(res.get());
  std::vector<SqlColumnKind> kinds;
  kinds.reserve(n);
  for (unsigned i = 0; i < n; ++i) kinds.push_back(column_kind(fields[i]));
  Status outcome = on_columns(kinds);
  SqlRowView view(n);
  // After a refusal by a callback the remaining rows are still read (and dropped): the
  // link only serves the next statement once this result has been read to its end.
  while (MYSQL_ROW row = mysql_api().fetch_row(res.get())) {
    if (!outcome) continue;
    const unsigned long* lengths = mysql_api().fetch_lengths(res.get());
    for (unsigned i = 0; i < n; ++i) {
      // The views point into the library's buffer for this row and are valid only during the
      // on_row call; a callback that keeps a value must copy it.
      view[i] = row[i] == nullptr ? std::nullopt : std::optional<std::string_view>(std::string_view(row[i], lengths[i]));
    }
    outcome = on_row(view);
  }
  // fetch_row returns null both at the end and when the link breaks; only the error number shows
  // whether the rows were complete.
  if (mysql_api().error_number(m) != 0) return fail(link_error(m, last_error_code_));
  return outcome;
}

// Runs the text and walks through each result it yields, stopping at the first error. What ran
// before that error is not undone here.
Status MySqlConnection::execute_text(std::string_view sql) {
  last_error_code_ = 0;
  MYSQL* m = handle_->mysql;
  if (mysql_api().real_query(m, sql.data(), sql.size()) != 0) return fail(link_error(m, last_error_code_));
  for (;;) {
    // Rows are read as they come and dropped: a SELECT in a script costs no memory.
    std::unique_ptr<MYSQL_RES, ResCloser> res(mysql_api().use_result(m));
    if (res) {
      while (mysql_api().fetch_row(res.get()) != nullptr) {
      }
    }
    // Covers two cases at once: use_result failing to give a result, and the rows breaking off
    // midway.
    if (mysql_api().error_number(m) != 0) return fail(link_error(m, last_error_code_));
    // 0 goes round the loop for the next result, a positive value is an error, and -1 means that
    // the last one is done.
    const int more = mysql_api().next_result(m);
    if (more > 0) return fail(link_error(m, last_error_code_));
    if (more < 0) return {};
  }
}

// Has the server clear the session without a new login: an open transaction is rolled back, and
// temporary tables and session variables are gone.
Status MySqlConnection::reset_session() {
  last_error_code_ = 0;
  if (mysql_api().reset_connection(handle_->mysql) != 0) return fail(link_error(handle_->mysql, last_error_code_));
  return {};
}

// Reads the status flags the server sent with its latest reply, so it costs no query and follows a
// change of sql_mode made on this link. If the flags cannot be read, the answer is false.
bool MySqlConnection::no_backslash_escapes() const {
  unsigned status = 0;
  if (mysql_api().get_info(handle_->mysql, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

std::string MySqlConnection::server_version() const { return mysql_api().get_server_info(handle_->mysql); }

bool MySqlConnection::is_mariadb() const { return mysql_api().is_mariadb(handle_->mysql) != 0; }

// Escaping depends on the link's character set and server status, so the result is meant for this
// connection.
std::string MySqlConnection::quote_literal(std::string_view value) const {
  // At worst each byte becomes two, plus the closing zero byte. For a'b that is 3 * 2 + 1 = 7
  // bytes, of which 4 are used, and the quotes make the literal 6 long.
  std::string buf(value.size() * 2 + 1, '\0');
  const unsigned long n = mysql_api().real_escape_string(handle_->mysql, buf.data(), value.data(), value.size());
  buf.resize(n);
  return "'" + buf + "'";
}

// A backtick inside the name is doubled, so a`b becomes `a``b`. This needs no connection, as the
// rule does not depend on the session.
std::string quote_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Applies the check made by connect before a command-line tool is started, so a port held by
// another program fails here. The tool's login methods are limited through its plugin folder,
// which links only the plugins of the allowed list.
Result<std::vector<std::string>> tool_login_options(const MySqlOptions& options) {
  auto proven = prove_mysql_server(options);
  if (!proven) return fail(proven.error());
  auto plugins = plugin_folder(allowed_login_methods(*proven || !os::is_own_host(options.host)));
  if (!plugins) return fail(plugins.error());
  return std::vector<std::string>{"--protocol=TCP", "--plugin-dir=" + *plugins};
}

}  // namespace zentrix::clients
