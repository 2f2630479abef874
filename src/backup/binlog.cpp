/*
 * Copies a MySQL server's closed binary logs, gzip-compressed, to a LAN folder and reports how far
 * that copying has got. A shipping run takes the lock on the state file, loads the state, asks the
 * server for its current log and its list of logs, chooses what to send, and passes each log
 * through a private temporary folder and a temporary name on the share. The state file links the
 * runs: its last shipped name divides new logs from those only checked for on the share. The
 * status report uses the same two selection functions but neither takes the lock nor saves the
 * state. Within a run, a log is recorded only after it has its final name on the share.
 */
#include "backup/binlog.h"

#include <algorithm>
#include <chrono>
#include <expected>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/gzip_file.h"
#include "backup/lan_path.h"
#include "backup/logger.h"
#include "backup/mysql_access.h"
#include "backup/run.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "os/temp_dir.h"
#include "releases/download_check.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

// Columns are found by exact name, so the order in which the server returns them does not matter.
// With the columns File and Position, "Position" gives 1.
std::optional<std::size_t> column_index(const clients::SqlResult& result, std::string_view name) {
  const auto it = std::find(result.columns.begin(), result.columns.end(), name);
  if (it == result.columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - result.columns.begin());
}

// Each call connects anew for its one statement, and a failed connection and a failed query come
// back as the same kind of error.
Result<clients::SqlResult> query(const clients::MySqlOptions& pool, std::string_view sql) {
  auto connection = clients::MySqlConnection::connect(pool);
  if (!connection) return fail(connection.error());
  auto result = connection->query(sql);
  if (!result) return fail(result.error());
  return std::move(*result);
}

// An absent value becomes JSON null, so its key still appears in the output; load_lan_binlog_state
// reads a null back as absent.
base::Json optional_text(const std::optional<std::string>& text) { return text ? base::Json(*text) : base::Json(); }
base::Json optional_time(const std::optional<base::SysTime>& t) {
  return t ? base::Json(base::format_rfc3339(*t, base::TimeSuffix::Z)) : base::Json();
}

// A failed save is only logged and does not change the run's result; the next run then starts from
// the state saved before. The write is atomic because read_binlog_status reads the file without
// the lock and must not meet half of it.
void save_state(const LanBinlogState& state) {
  (void)os::create_dirs(config::base_dir(), 0700);
  if (auto saved = os::write_file_atomic(lan_binlog_state_path(), lan_binlog_state_to_text(state), 0600); !saved) {
    logger()->warn("Failed to save LAN binlog state: {}", saved.error().to_string());
  }
}

// Tells the hospital's record, as a backup that went wrong is told.
void raise_shipping_alert(const config::ZentrixConfig& config, const std::string& problem) {
  // The alert is a best effort: without Firestore, or when the push fails, the problem is logged
  // and the shipping run goes on.
  auto client = firestore::connect_firestore(config);
  if (!client) {
    logger()->warn("Binlog alert: Firestore unavailable: {}", client.error().to_string());
    return;
  }
  auto pushed = firestore::create_alert(*client, config.hospital_code, "critical", "binlog_gap",
                                        "Binary logs missing from the LAN share", problem);
  if (!pushed) logger()->warn("Binlog alert: failed to push: {}", pushed.error().to_string());
}

// Reads one closed log from the server into `folder`. mysqlbinlog's --raw output goes to
// files named by its --result-file prefix (standard output is not used), so the prefix is
// a private folder and the log lands there under its own name.
Result<fs::path> fetch_log(const config::ZentrixConfig& config, const BinaryLog& log, const fs::path& folder) {
  os::Command command;
  command.description = "Read binary log";
  auto argv = local_tool_argv("mysqlbinlog", config);
  if (!argv) return fail(argv.error());
  command.argv = *std::move(argv);
  // The slash that ends --result-file matters: mysqlbinlog puts the prefix directly before the
  // log's name, so without it the file would land beside the folder, with the two names run
  // together.
  command.argv.insert(command.argv.end(),
                      {"--read-from-remote-server", "--raw", fmt::format("--result-file={}/", folder.string()), log.name});
  set_mysql_pwd(command, config.mysql_password);
  // The log itself goes to a file, so this limit of 65,536 bytes concerns only what the tool
  // prints, such as its error messages.
  command.output_limit = 64 * 1024;
  auto out = os::run_command(command);
  if (!out) return fail(AppError::mysql_connection(fmt::format("Failed to run mysqlbinlog: {}", out.error().message)));
  // An error from run_command is handled above; this is a tool that ran and reported failure. Its
  // stderr is made valid UTF-8 because the text ends up in last_error, and the JSON library
  // refuses to write a string that is not.
  if (!out->success()) {
    return fail(AppError::mysql_connection(fmt::format("mysqlbinlog failed for {}: {}", log.name,
                                                       base::trim(base::to_valid_utf8(out->stderr_text)))));
  }
  const fs::path file = folder / log.name;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(AppError::io(fmt::format("mysqlbinlog wrote no file for {}", log.name)));
  // The length must match the one from SHOW BINARY LOGS exactly, so a copy cut short is never
  // shipped. It also stops a log whose listed size could not be read and became 0, unless its file
  // is empty too.
  if (size != log.size) {
    return fail(AppError::io(fmt::format("mysqlbinlog read {} bytes of {}, the server reports {}", size, log.name,
                                         log.size)));
  }
  return file;
}

// The two sizes differ in kind: `compressed` is what was written to the share and feeds
// bytes_shipped, while `record` describes the log before compression and goes into the state.
struct Shipped {
  std::uint64_t compressed = 0;
  ShippedLog record;
};

// One log to "{name}.gz" through "{name}.gz.tmp", both in the opened LAN folder; the
// compressed length and what the log held, or the text of the failure.
std::expected<Shipped, std::string> ship_one(const config::ZentrixConfig& config, const BinaryLog& log,
                                             const os::OpenFolder& lan_folder) {
  // Held until the function returns, since `raw` and `source` both refer to a file inside this
  // folder.
  auto work = os::PrivateTempDir::create("zelv-binlog-");
  if (!work) return std::unexpected(fmt::format("Failed to read {}: {}", log.name, work.error().to_string()));
  auto raw = fetch_log(config, log, work->path());
  if (!raw) return std::unexpected(fmt::format("Failed to read {}: {}", log.name, raw.error().to_string()));
  // Taken from the private copy, which fetch_log checked against the server's length.
  auto sha256 = releases::file_sha256_hex(*raw);
  if (!sha256) return std::unexpected(fmt::format("Failed to read {}: {}", log.name, sha256.error().to_string()));
  auto source = os::StreamFile::open_read(*raw);
  if (!source) return std::unexpected(fmt::format("Failed to read {}: {}", log.name, source.error().to_string()));
  const std::string tmp = log.name + ".gz.tmp";
  // What an earlier run left at the temporary name, or anyone put there (a link, another
  // name of a file elsewhere), is removed as a name: the file is then made new, so nothing
  // is written through it.
  (void)lan_folder.remove_file(tmp);
  // The target lives only inside this lambda, so it is gone before the file is renamed or removed
  // below. Failing to create the file and failing to compress into it also share one clean-up path
  // this way.
  auto written = [&]() -> Result<std::uint64_t> {
    auto target = lan_folder.create_file(tmp, 0600);
    if (!target) return fail(target.error());
    return gzip_stream(*source, *target);
  }();
  if (!written) {
    (void)lan_folder.remove_file(tmp);
    return std::unexpected(fmt::format("Failed to write {}: {}", log.name, written.error().message));
  }
  // The rename comes last, so a name ending in ".gz" appears only once the compression has
  // succeeded. A leftover "{name}.gz.tmp" does not end in ".gz", so shipped_log_names does not
  // count it as stored.
  if (auto renamed = lan_folder.rename_file(tmp, log.name + ".gz"); !renamed) {
    (void)lan_folder.remove_file(tmp);
    return std::unexpected(fmt::format("Failed to rename {}: {}", log.name, renamed.error().message));
  }
  // log.size can stand for the length of the raw file here because fetch_log has already found the
  // two equal.
  return Shipped{*written, ShippedLog{*sha256, log.size}};
}

}  // namespace

// Only the first row is used. Both the file and the position are required, and a missing Position
// column gives the same error as a value that is not a number.
Result<MasterStatus> show_master_status(const clients::MySqlOptions& pool) {
  auto result = query(pool, "SHOW MASTER STATUS");
  if (!result) return fail(result.error());
  if (result->rows.empty()) {
    return fail(AppError::mysql_connection("SHOW MASTER STATUS returned no rows. Is binary logging enabled?"));
  }
  const auto file = column_index(*result, "File");
  if (!file) return fail(AppError::mysql_connection("Missing 'File' in SHOW MASTER STATUS"));
  const auto position_column = column_index(*result, "Position");
  const auto position = position_column ? result->rows[0].as_u64(*position_column) : std::nullopt;
  if (!position) return fail(AppError::mysql_connection("Missing 'Position' in SHOW MASTER STATUS"));
  return MasterStatus{result->rows[0].text(*file), *position};
}

// An unreadable size becomes 0 instead of failing the whole list, so that the names can still be
// compared; fetch_log checks the size later, when the log is read.
Result<std::vector<BinaryLog>> show_binary_logs(const clients::MySqlOptions& pool) {
  auto result = query(pool, "SHOW BINARY LOGS");
  if (!result) return fail(result.error());
  const auto name = column_index(*result, "Log_name");
  const auto size = column_index(*result, "File_size");
  std::vector<BinaryLog> logs;
  for (const auto& row : result->rows) {
    logs.push_back({name ? row.text(*name) : std::string(), size ? row.as_u64(*size).value_or(0) : 0});
  }
  return logs;
}

// With logs 000003 to 000006, current 000006 and last shipped 000004, only 000005 is chosen; with
// nothing shipped before, 000003 to 000005 are. Names are compared as text, which follows the
// numbering as long as the numbers are padded to the same width. The server's order is kept, and
// the shipping run relies on it when it looks for holes.
std::vector<BinaryLog> logs_to_ship(const std::vector<BinaryLog>& logs, std::string_view current,
                                    const std::optional<std::string>& last_shipped) {
  std::vector<BinaryLog> chosen;
  for (const auto& log : logs) {
    if (log.name == current) continue;
    if (last_shipped && !(log.name > *last_shipped)) continue;
    chosen.push_back(log);
  }
  return chosen;
}

// Covers the other side of last_shipped from logs_to_ship, so no log is chosen by both. With logs
// 000003 to 000006, current 000006, last shipped 000005 and only 000003 and 000005 stored, the
// result is 000004. A log the server has already removed is not in `logs` and so cannot be
// reported.
std::vector<BinaryLog> logs_missing_from_share(const std::vector<BinaryLog>& logs, std::string_view current,
                                              std::string_view last_shipped, const std::vector<std::string>& stored) {
  std::vector<BinaryLog> missing;
  for (const auto& log : logs) {
    if (log.name == current || log.name > last_shipped) continue;
    if (std::find(stored.begin(), stored.end(), log.name) == stored.end()) missing.push_back(log);
  }
  return missing;
}

// Goes by file names alone and opens no file: "mysql-bin.000004.gz" gives "mysql-bin.000004". The
// suffix must come off because the result is compared with the server's own names.
Result<std::vector<std::string>> shipped_log_names(const os::OpenFolder& folder) {
  auto entries = folder.entries();
  if (!entries) return fail(entries.error());
  static constexpr std::string_view kGz = ".gz";
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (entry.kind != os::OpenFolder::EntryKind::File || !entry.name.ends_with(kGz)) continue;
    names.push_back(entry.name.substr(0, entry.name.size() - kGz.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// `base` is a view into the name that was parsed, so that name must outlive this value. `digits`
// keeps the width of the number, without which the leading zeros could not be written again.
struct NumberedLog {
  std::string_view base;
  std::uint64_t number = 0;
  std::size_t digits = 0;
};

// Splits at the last dot, so the base may itself contain dots: "mysql-bin.000042" gives base
// "mysql-bin", number 42 and 6 digits. At most 18 digits are accepted, which keeps the sum below
// well within 64 bits. Anything but digits after the dot gives no value.
std::optional<NumberedLog> numbered(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size() || name.size() - dot - 1 > 18) return std::nullopt;
  NumberedLog log{name.substr(0, dot), 0, name.size() - dot - 1};
  for (char c : name.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    log.number = log.number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return log;
}

}  // namespace

// From 000003 to 000007 the result is 000004, 000005 and 000006; for neighbours it is empty. The
// check that the later number is greater must come before the subtraction, which is unsigned and
// would wrap. When the numbers are more than 1000 apart only the first and last missing names are
// returned, so the size of the result is not always the number of missing logs.
std::vector<std::string> binlogs_between(std::string_view earlier, std::string_view later) {
  const auto a = numbered(earlier);
  const auto b = numbered(later);
  std::vector<std::string> missing;
  if (!a || !b || a->base != b->base || b->number <= a->number) return missing;
  // Pads to the width of the earlier name: number 10 with 6 digits becomes "000010". A number
  // wider than that is written in full.
  const auto name = [&](std::uint64_t n) { return fmt::format("{}.{:0{}}", a->base, n, a->digits); };
  // A hole of thousands is named by its ends only.
  if (b->number - a->number > 1000) return {name(a->number + 1), name(b->number - 1)};
  for (std::uint64_t n = a->number + 1; n < b->number; ++n) missing.push_back(name(n));
  return missing;
}

// Compares the numbers and not the text, and strictly, so a log does not come after itself. Names
// that cannot be split, or that have different bases, give false.
bool binlog_comes_after(std::string_view earlier, std::string_view later) {
  const auto a = numbered(earlier);
  const auto b = numbered(later);
  return a && b && a->base == b->base && b->number > a->number;
}

// Looks only at the first and last name, so the list has to be in order. This also suits the
// shortened, two-name result of binlogs_between.
std::string binlog_range_text(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  return fmt::format("{} to {}", names.front(), names.back());
}

// The same path is what a shipping run locks, so it has to be the same for every process that
// takes part.
fs::path lan_binlog_state_path() { return config::base_dir() / "binlog-lan-state.json"; }

// A relative path; the LAN path is handed to open_lan_folder separately. Status and shipping both
// use it, so they look at the same folder.
fs::path lan_binlog_below(const std::string& hospital_code) { return fs::path(hospital_code) / "binlogs"; }

// An unsigned total_shipped is what marks the file as a state; without it everything else in the
// file is ignored. An empty state has no last shipped name, so the next run treats every closed
// log as new. Parsing is told not to throw: broken text gives a value that is not an object and
// fails the same test.
LanBinlogState load_lan_binlog_state() {
  auto text = os::read_file(lan_binlog_state_path());
  if (!text) return {};
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("total_shipped") || !json["total_shipped"].is_number_unsigned()) return {};
  LanBinlogState state;
  state.total_shipped = json["total_shipped"].get<std::uint64_t>();
  // A key that is missing, null or of another type reads as absent, without spoiling the rest of
  // the state.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
    return json[key].get<std::string>();
  };
  state.last_shipped_file = text_of("last_shipped_file");
  if (json.contains("shipped_logs") && json["shipped_logs"].is_object()) {
    for (const auto& [name, log] : json["shipped_logs"].items()) {
      // An entry without a text checksum and an unsigned size is dropped on its own; the other
      // logs keep their records.
      if (!log.is_object() || !log.contains("sha256") || !log["sha256"].is_string() || !log.contains("size") ||
          !log["size"].is_number_unsigned()) {
        continue;
      }
      state.shipped[name] = ShippedLog{log["sha256"].get<std::string>(), log["size"].get<std::uint64_t>()};
    }
  }
  state.last_error = text_of("last_error");
  if (auto at = text_of("last_shipped_at")) state.last_shipped_at = base::parse_rfc3339(*at);
  return state;
}

// The keys must stay the same as those load_lan_binlog_state looks for. shipped_logs starts as an
// object so that an empty map is written as {} and not as null.
std::string lan_binlog_state_to_text(const LanBinlogState& state) {
  base::Json json;
  json["last_shipped_file"] = optional_text(state.last_shipped_file);
  json["last_shipped_at"] = optional_time(state.last_shipped_at);
  json["total_shipped"] = state.total_shipped;
  json["last_error"] = optional_text(state.last_error);
  base::Json shipped = base::Json::object();
  for (const auto& [name, log] : state.shipped) shipped[name] = base::Json{{"sha256", log.sha256}, {"size", log.size}};
  json["shipped_logs"] = std::move(shipped);
  return json.dump(2);
}

// The fields from the state file are filled first, so they are still reported when the server or
// the share cannot be reached. With shipping turned off, MySQL is not contacted at all.
Result<BinlogStatus> read_binlog_status() {
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  const LanBinlogState state = load_lan_binlog_state();
  BinlogStatus status;
  status.lan_enabled = loaded->lan.enabled && loaded->lan.binlog_enabled;
  status.lan_last_shipped_file = state.last_shipped_file;
  status.lan_last_shipped_at = state.last_shipped_at;
  status.lan_total_shipped = state.total_shipped;
  status.lan_last_error = state.last_error;
  if (!status.lan_enabled) return status;
  const clients::MySqlOptions pool = mysql_pool_from_config(*loaded);
  auto master = show_master_status(pool);
  if (!master) {
    logger()->debug("Binlog status: current log unknown: {}", master.error().to_string());
    status.unknown_because = master.error().to_string();
    return status;
  }
  // Unlike a failure to read the current log, this one does not end the report: the current file
  // and position are already known and still shown, while files_pending stays 0.
  auto logs = show_binary_logs(pool);
  if (!logs) {
    logger()->debug("Binlog status: logs unknown: {}", logs.error().to_string());
    status.unknown_because = logs.error().to_string();
  }
  status.current_master_file = master->file;
  status.current_master_position = master->position;
  if (logs) {
    // Two new logs and one that has vanished from the share make 3 pending, the same sum a
    // shipping run would work through.
    std::size_t pending = logs_to_ship(*logs, master->file, state.last_shipped_file).size();
    // Logs shipped before whose file is gone from the share are due again.
    if (state.last_shipped_file) {
      auto folder = open_lan_folder(loaded->lan.path, lan_binlog_below(loaded->hospital_code), false);
      // A folder that would not open is turned into a failed listing, so one branch below handles
      // both. In that case files_pending counts the new logs only, and unknown_because tells why.
      auto stored = folder ? shipped_log_names(*folder) : Result<std::vector<std::string>>(fail(folder.error()));
      if (stored) {
        pending += logs_missing_from_share(*logs, master->file, *state.last_shipped_file, *stored).size();
      } else {
        logger()->debug("Binlog status: the LAN share could not be looked at: {}", stored.error().to_string());
        status.unknown_because = fmt::format("the LAN share could not be looked at: {}", stored.error().to_string());
      }
    }
    status.files_pending = static_cast<std::uint32_t>(pending);
  }
  return status;
}

base::Json binlog_status_to_json(const BinlogStatus& s) {
  base::Json json;
  json["lan_enabled"] = s.lan_enabled;
  json["lan_last_shipped_file"] = optional_text(s.lan_last_shipped_file);
  json["lan_last_shipped_at"] = optional_time(s.lan_last_shipped_at);
  json["lan_total_shipped"] = s.lan_total_shipped;
  json["lan_last_error"] = optional_text(s.lan_last_error);
  json["current_master_file"] = optional_text(s.current_master_file);
  // Null means the position is not known, which keeps it apart from a real position of 0.
  json["current_master_position"] = s.current_master_position ? base::Json(*s.current_master_position) : base::Json();
  json["files_pending"] = s.files_pending;
  return json;
}

// `errors` can be filled while files_shipped is above 0, since a run that stops at one log keeps
// the ones it shipped before it.
base::Json binlog_ship_result_to_json(const BinlogShipResult& r) {
  base::Json json;
  json["files_shipped"] = r.files_shipped;
  json["bytes_shipped"] = r.bytes_shipped;
  json["duration_seconds"] = r.duration_seconds;
  json["errors"] = r.errors;
  return json;
}

// Problems with the settings, the lock, the server's answers or opening and listing the LAN folder
// come back as an error. A reset of the server's logs, a hole in them or a log that failed comes
// back as a successful Result with text in `errors`, so a caller has to look at both.
Result<BinlogShipResult> ship_binlogs_to_lan() {
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  const config::ZentrixConfig& config = *loaded;
  if (config.hospital_code.empty()) {
    return fail(AppError::invalid_config("Hospital code is not set. Configure it in Settings."));
  }
  if (!config.lan.enabled || config.lan.path.empty()) {
    return fail(AppError::invalid_config("LAN backup is not enabled or path is not configured."));
  }
  if (!config.lan.binlog_enabled) {
    return fail(AppError::invalid_config("LAN binlog shipping is not enabled in configuration."));
  }
  // The hospital code becomes a folder name on the share, so it is checked before any path is
  // built from it.
  if (auto fit = check_hospital_code_for_paths(config.hospital_code); !fit) return fail(fit.error());

  // The clock starts before the wait for the lock, so duration_seconds includes the time spent
  // waiting for another run.
  const auto started = std::chrono::steady_clock::now();
  // Runs from the daemon, the GUI and the command line take turns: two at once would ship
  // the same logs and each write its own idea of the state.
  (void)os::create_dirs(config::base_dir(), 0700);
  auto turn = os::InterProcessLock::acquire(lan_binlog_state_path());
  if (!turn) return fail(turn.error());
  // Loaded only once the lock is held: a state read earlier could lack logs that another run has
  // just recorded, and saving it would drop them.
  LanBinlogState state = load_lan_binlog_state();
  BinlogShipResult result;
  auto finish = [&] {
    result.duration_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    return result;
  };

  const clients::MySqlOptions pool = mysql_pool_from_config(config);
  auto master = show_master_status(pool);
  if (!master) return fail(master.error());
  auto logs = show_binary_logs(pool);
  if (!logs) return fail(logs.error());

  // After the server's logs were reset their names start again from the first number;
  // shipping those would overwrite the stored logs of the same names. (The log being
  // written can never have been shipped, so its name at or before the last shipped one
  // means a reset.)
  if (state.last_shipped_file && master->file <= *state.last_shipped_file) {
    const std::string text = fmt::format(
        "The server's binary logs were reset: the current log {} is not after the last shipped {}. Nothing is "
        "shipped so the stored logs are not overwritten; move them away and clear the shipping state to start again.",
        master->file, *state.last_shipped_file);
    logger()->warn("LAN binlog ship: {}", text);
    result.errors.push_back(text);
    // Only last_error changes. The last shipped name stays, so later runs stop here as well until
    // the state is cleared, and read_binlog_status can show the reason.
    state.last_error = text;
    save_state(state);
    return finish();
  }

  const auto chosen = logs_to_ship(*logs, master->file, state.last_shipped_file);
  // With nothing shipped before and nothing new there is nothing to compare, so the share is not
  // even opened.
  if (chosen.empty() && !state.last_shipped_file) return finish();
  // The share is compared with the state: a log shipped before whose file is gone from it
  // (deleted there, lost with a disk of the share) is shipped again while the server still
  // has it; the state's last shipped name is past it, so nothing else would.
  auto folder = open_lan_folder(config.lan.path, lan_binlog_below(config.hospital_code), true);
  if (!folder) return fail(folder.error());
  std::vector<BinaryLog> again;
  if (state.last_shipped_file) {
    auto stored = shipped_log_names(*folder);
    if (!stored) return fail(stored.error());
    again = logs_missing_from_share(*logs, master->file, *state.last_shipped_file, *stored);
  }
  if (chosen.empty() && again.empty()) return finish();
  // Logs the server removed before they were shipped (it keeps them only so long) leave a
  // hole no point-in-time restore can cross. The logs after it are still shipped, for
  // backups made after the hole; the run fails and the hospital is told.
  std::vector<std::string> purged;
  // With 000004 shipped last and 000007, 000008 and 000010 chosen, this finds 000005 and 000006,
  // and the loop below finds 000009. On a first run there is no earlier name to measure from, so
  // only holes between the chosen logs count.
  if (state.last_shipped_file && !chosen.empty()) purged = binlogs_between(*state.last_shipped_file, chosen.front().name);
  for (std::size_t i = 1; i < chosen.size(); ++i) {
    const auto hole = binlogs_between(chosen[i - 1].name, chosen[i].name);
    purged.insert(purged.end(), hole.begin(), hole.end());
  }
  if (!purged.empty()) {
    const std::string text = fmt::format(
        "Binary log(s) {} were removed by the server before they were shipped to the LAN share: a point-in-time "
        "restore cannot replay across them. Restores to a time after them need a full backup made after them; "
        "take one now.",
        binlog_range_text(purged));
    logger()->error("LAN binlog ship: {}", text);
    result.errors.push_back(text);
    raise_shipping_alert(config, text);
  }

  // The logs to repeat go first. Their names are all at or before the last shipped one, so the
  // whole list runs from old to new.
  std::vector<BinaryLog> to_ship = again;
  to_ship.insert(to_ship.end(), chosen.begin(), chosen.end());
  for (const BinaryLog& log : to_ship) {
    // Tested afresh for each log, as last_shipped_file moves along with the loop. A new log is
    // still new when its turn comes, because it is named after the one just shipped.
    const bool shipped_before = state.last_shipped_file && !(log.name > *state.last_shipped_file);
    if (shipped_before) {
      logger()->warn("LAN binlog ship: {} was shipped before but is missing from the LAN share; shipping it again",
                     log.name);
    }
    auto shipped = ship_one(config, log, *folder);
    if (!shipped) {
      // Later logs wait: the state names the last log stored, and one stored past a gap
      // would leave this one behind for good.
      logger()->warn("LAN binlog ship: {}", shipped.error());
      result.errors.push_back(shipped.error());
      break;
    }
    result.files_shipped += 1;
    result.bytes_shipped += shipped->compressed;
    state.shipped[log.name] = shipped->record;
    // Repeating an old log must not move the mark back: with 000008 shipped last, setting it to a
    // repeated 000004 would make 000005 to 000008 count as new again.
    if (!shipped_before) state.last_shipped_file = log.name;
    state.last_shipped_at = base::SysTime(std::chrono::system_clock::now());
    // A repeated log is counted again, so the total can be higher than the number of different
    // logs on the share.
    state.total_shipped += 1;
    logger()->info("LAN binlog shipped: {} ({} bytes compressed)", log.name, shipped->compressed);
  }
  // A run without errors clears the message of an earlier one; several errors are joined with a
  // space. The state is saved after a failed log too, so the logs stored before it are not shipped
  // again.
  state.last_error = result.errors.empty() ? std::nullopt : std::optional(fmt::format("{}", fmt::join(result.errors, " ")));
  save_state(state);
  return finish();
}

}  // namespace zentrix::backup
