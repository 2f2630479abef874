#include "backup/pitr.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <vector>

#include <zlib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/binlog.h"
#include "backup/binlog_events.h"
#include "backup/dump.h"
#include "backup/gzip_file.h"
#include "backup/history.h"
#include "backup/lan_path.h"
#include "backup/logger.h"
#include "backup/mysql_access.h"
#include "backup/restore.h"
#include "backup/change_outcome.h"
#include "backup/restore_mark.h"
#include "backup/run.h"
#include "backup/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "os/subprocess.h"
#include "os/file.h"
#include "os/temp_dir.h"
#include "releases/download_check.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

// Where replay begins: the log and position the backup's dump started at, or, for a
// backup that did not record one, the backup's start time.
struct ReplayStart {
  std::optional<BinlogPosition> position;
  std::string datetime;
};

// Where the backup's dump began in the binary log, as the local archive's manifest says,
// for the look before anything is restored: none when the archive is not here yet (it is
// fetched by the restore) or does not say, and then the look takes every log from the
// backup's time; a start the manifest gives in a form that cannot be read refuses the
// restore, as the base restore would. The replay itself starts where the base restore read
// it from the archive it restored.
Result<std::optional<BinlogPosition>> archive_binlog_start(const fs::path& archive_path, std::string_view backup_id) {
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return std::optional<BinlogPosition>();
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{archive};
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    const std::string_view name(raw);
    const bool top = name == kManifestFile ||
                     (name.ends_with(fmt::format("/{}", kManifestFile)) && std::count(name.begin(), name.end(), '/') == 1);
    if (!top) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) return std::optional<BinlogPosition>();
    std::string text;
    char buffer[65536];
    zip_int64_t n = 0;
    while (text.size() < (std::size_t{64} << 20) && (n = zip_fread(file, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    if (n != 0) return std::optional<BinlogPosition>();
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::optional<BinlogPosition>();
    auto start = manifest_binlog_start(json);
    if (!start) return fail(unreadable_binlog_start(backup_id, name, start.error()));
    return start;
  }
  return std::optional<BinlogPosition>();
}

std::string local_datetime(base::SysTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The fields of a text written exactly as "%Y-%m-%d %H:%M:%S" that names a valid date and
// time of day; none otherwise.
std::optional<std::tm> stop_datetime_fields(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok() || number(11, 2) >= 24 || number(14, 2) >= 60 || number(17, 2) >= 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  tm.tm_isdst = -1;
  return tm;
}

// A stop time read as the local time mysqlbinlog takes it in.
std::optional<base::SysTime> local_time_point(std::string_view text) {
  auto tm = stop_datetime_fields(text);
  if (!tm) return std::nullopt;
  const std::time_t seconds = std::mktime(&*tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return base::SysTime(std::chrono::seconds(seconds));
}

// The bytes of the statement mysqlbinlog writes for a row event of `length` bytes: the
// event in base64, in lines of 76 characters.
std::uint64_t base64_statement_bytes(std::uint64_t length) {
  const std::uint64_t encoded = (length + 2) / 3 * 4;
  return encoded + (encoded + 75) / 76;
}

// What the server takes as one statement (max_allowed_packet); none when it cannot be asked.
std::optional<std::uint64_t> server_packet_limit(const config::ZentrixConfig& config) {
  auto connection = clients::MySqlConnection::connect(mysql_pool_from_config(config));
  if (!connection) return std::nullopt;
  auto limit = connection->query("SELECT @@max_allowed_packet");
  if (!limit || limit->rows.empty()) return std::nullopt;
  return limit->rows.front().as_u64(0);
}

// The refusal for a statement of `needed` bytes against the server's `limit`.
std::string packet_limit_text(std::uint64_t needed, std::uint64_t limit) {
  return fmt::format(
      "the server takes statements of at most {} bytes (max_allowed_packet) and replaying the log needs one of "
      "about {} bytes; raise max_allowed_packet to at least {} (SET GLOBAL max_allowed_packet = {}; and in the "
      "server's configuration, at most 1073741824) and run the point-in-time restore again",
      limit, needed, needed, needed);
}

// The client's reason: its last "ERROR" line, else the end of what it wrote (which begins
// with the statement it echoed, a BINLOG statement of megabytes, say).
std::string client_reason(std::string_view errors) {
  const std::size_t at = errors.rfind("ERROR ");
  if (at != std::string_view::npos && (at == 0 || errors[at - 1] == '\n')) {
    return std::string(base::trim(errors.substr(at, errors.find('\n', at) - at)));
  }
  constexpr std::size_t kShown = 2000;
  return std::string(base::trim(errors.size() > kShown ? errors.substr(errors.size() - kShown) : errors));
}

// Replays one unpacked log through mysqlbinlog | mysql, neither output held whole.
// `largest_statement` is the longest statement the replay sends, as the log's events say.
Status replay(const config::ZentrixConfig& config, const fs::path& log, std::string_view stop,
              const std::vector<std::string>& start_arguments, std::uint64_t largest_statement) {
  // The log's text is not ours: mysqlbinlog prints table names raw in its comments.
  auto client = guarded_mysql_client(config, true);
  if (!client) return fail(client.error());
  // The server's limit is the only one: the client's own (16 MiB) would refuse a long
  // row event before the server saw it.
  client->command.argv.push_back("--max-allowed-packet=1073741824");
  // Comments in a routine's body are part of its definition; without this the client strips
  // them. mysqlbinlog's own comment lines then reach the server as comments, which holds
  // because no name in them may break a line (checked before the replay).
  client->command.argv.push_back("--comments");
  os::Pipeline pipe;
  pipe.description = "Replay binary log";
  std::vector<std::string> reader = {"mysqlbinlog", "--no-defaults", "--verify-binlog-checksum",
                                     fmt::format("--stop-datetime={}", stop)};
  reader.insert(reader.end(), start_arguments.begin(), start_arguments.end());
  reader.push_back(log.string());
  pipe.stages = {reader, client->command.argv};
  pipe.stage_env = {{}, client->command.env};
  pipe.output_limit = 64 * 1024;
  pipe.output_keep_end = true;
  auto out = os::run_pipeline(pipe);
  if (!out) return fail(AppError::mysql_connection(fmt::format("Failed to run mysqlbinlog: {}", out.error().message)));
  const std::string errors = client_reason(base::to_valid_utf8(out->stderr_text));
  if (out->timed_out || out->stages.size() != 2) return fail(AppError::mysql_connection("mysql replay failed: " + errors));
  // The client first: mysqlbinlog fails too once the client it writes to is gone.
  if (out->stages[1].exit_code != 0 || out->stages[1].signal != 0) {
    if (const auto limit = server_packet_limit(config); limit && largest_statement + 1 > *limit) {
      return fail(AppError::mysql_connection(fmt::format("mysql replay failed: {} ({})",
                                                         packet_limit_text(largest_statement + 1, *limit), errors)));
    }
    return fail(AppError::mysql_connection(fmt::format("mysql replay failed: {}", errors)));
  }
  if (out->stages[0].exit_code != 0 || out->stages[0].signal != 0) {
    return fail(AppError::mysql_connection(fmt::format("mysqlbinlog failed: {}", errors)));
  }
  return {};
}

Result<std::vector<fs::path>> shipped_logs(const os::OpenFolder& folder) {
  auto names = shipped_log_names(folder);
  if (!names) return fail(names.error());
  std::vector<fs::path> logs;
  for (const auto& name : *names) logs.push_back(folder.path() / (name + ".gz"));
  return logs;
}

// What a binary log holds for a replay that stops at `stop` (seconds since the epoch):
// the time of the newest event mysqlbinlog hands on (it stops at the first event at or
// after the stop time, and skips those before `start`, a byte offset), whether it met
// such an event, and damage: an event whose CRC32 does not match, or that runs past the
// file's end. Each event starts with its time (4 bytes), type (1), server id (4) and length
// (4), little-endian, after the four-byte magic; the format description event (type 15),
// first, ends in the checksum algorithm (1 = CRC32) and its own checksum.
struct LogScan {
  std::optional<std::uint32_t> applied_until;
  bool reached_stop = false;
  std::optional<std::string> damage;
  // The longest statement mysqlbinlog writes for the events replayed: a row event's
  // statement holds it and the table map before it in base64; any other, about its length.
  std::uint64_t largest_statement = 0;
  // A name mysqlbinlog would print raw into the text the client runs, that could end the
  // comment it stands in (a line break): described, with where it is.
  std::optional<std::string> unprintable_name;
  // What the statements replayed create and drop, in order: those of events from
  // `changes_from` (seconds since the epoch) on, when given.
  std::vector<LoggedChange> changes;
};

LogScan scan_log(const fs::path& log, std::optional<std::uint32_t> stop, std::uint64_t start,
                 std::optional<std::uint32_t> changes_from = std::nullopt) {
  LogScan scan;
  std::ifstream in(log, std::ios::binary);
  char magic[4];
  if (!in.read(magic, sizeof magic) || std::string_view(magic, 4) != std::string_view("\xfe" "bin", 4)) {
    scan.damage = "it is not a binary log";
    return scan;
  }
  const auto little = [](const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  constexpr std::uint32_t kHeader = 19;
  constexpr unsigned char kFormatDescription = 15;
  bool crc32_checked = false;
  bool first = true;
  std::vector<unsigned char> event;
  std::uint64_t group = 0;
  for (std::uint64_t at = 4;; first = false) {
    event.resize(kHeader);
    in.read(reinterpret_cast<char*>(event.data()), kHeader);
    if (in.gcount() == 0) break;
    const std::uint32_t length = in.gcount() == kHeader ? little(event.data() + 9) : 0;
    if (length < kHeader) {
      scan.damage = fmt::format("the event at byte {} is cut short", at);
      return scan;
    }
    event.resize(length);
    if (!in.read(reinterpret_cast<char*>(event.data() + kHeader), length - kHeader)) {
      scan.damage = fmt::format("the event at byte {} runs past the end of the file", at);
      return scan;
    }
    if (first && event[4] == kFormatDescription && length >= kHeader + 5) crc32_checked = event[length - 5] == 1;
    if (crc32_checked) {
      if (length < kHeader + 4) {
        scan.damage = fmt::format("the event at byte {} is too short to hold its checksum", at);
        return scan;
      }
      const auto crc = static_cast<std::uint32_t>(crc32(0, event.data(), length - 4));
      if (crc != little(event.data() + length - 4)) {
        scan.damage = fmt::format("the event at byte {} does not match its checksum (CRC32)", at);
        return scan;
      }
    }
    // mysqlbinlog reads no further than the first event at or after the stop time.
    const std::uint32_t time = little(event.data());
    if (stop && time >= *stop) {
      scan.reached_stop = true;
      break;
    }
    if (time != 0 && at >= start && (!scan.applied_until || time > *scan.applied_until)) scan.applied_until = time;
    if (at >= start) {
      const std::string_view body(reinterpret_cast<const char*>(event.data()) + kHeader,
                                  length - kHeader - (crc32_checked ? 4 : 0));
      if (auto name = unprintable_name(event[4], body); name && !scan.unprintable_name) {
        scan.unprintable_name = fmt::format("{} (in the event at byte {})", *name, at);
      }
      if (!changes_from || time >= *changes_from) {
        if (auto query = query_event_text(event[4], body)) {
          auto changes = statement_changes(query->statement, query->schema);
          scan.changes.insert(scan.changes.end(), changes.begin(), changes.end());
        }
      }
    }
    if (at >= start) {
      // Table maps (19) and row events (23-25, 30-32) go out as one BINLOG statement up
      // to the row event that ends the statement (its flags, after the 6-byte table id, hold 1).
      const unsigned char type = event[4];
      const bool rows = (type >= 23 && type <= 25) || (type >= 30 && type <= 32);
      if (type == 19 || rows) {
        group += base64_statement_bytes(length);
        scan.largest_statement = std::max(scan.largest_statement, group + 16);
        if (rows && length >= kHeader + 8 && (event[kHeader + 6] & 1) != 0) group = 0;
      } else {
        group = 0;
        scan.largest_statement = std::max<std::uint64_t>(scan.largest_statement, length);
      }
    }
    at += length;
  }
  return scan;
}

// Why the unpacked log `name` is not the one the shipping stored under that name; none
// when its length and SHA-256 are those recorded as it was shipped.
std::optional<std::string> unlike_shipped(const LanBinlogState& state, const std::string& name, const fs::path& unpacked) {
  const auto recorded = state.shipped.find(name);
  if (recorded == state.shipped.end()) {
    return std::string("this installation's shipping state records no log shipped under that name");
  }
  std::error_code ec;
  const auto size = fs::file_size(unpacked, ec);
  auto sha256 = releases::file_sha256_hex(unpacked);
  if (ec || !sha256) return std::string("it could not be read back to be checked");
  if (size != recorded->second.size || *sha256 != recorded->second.sha256) {
    return std::string("its content is not what was shipped under that name (its size or SHA-256 checksum differs)");
  }
  return std::nullopt;
}

// The objects of `wanted` that the server holds now; none when it cannot be asked (the
// base restore then says why).
std::vector<LoggedObject> objects_on_server(const config::ZentrixConfig& config, const std::vector<LoggedObject>& wanted) {
  std::vector<LoggedObject> found;
  if (wanted.empty()) return found;
  auto connection = clients::MySqlConnection::connect(mysql_pool_from_config(config));
  if (!connection) return found;
  for (const LoggedObject& o : wanted) {
    std::string sql;
    std::vector<clients::SqlValue> params = {o.schema, o.name};
    switch (o.kind) {
      case LoggedObjectKind::Database:
        sql = "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
        params = {o.name};
        break;
      case LoggedObjectKind::Table:
        sql = "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
        break;
      case LoggedObjectKind::Procedure:
      case LoggedObjectKind::Function:
        sql = "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_NAME = ? AND "
              "ROUTINE_TYPE = ?";
        params.emplace_back(o.kind == LoggedObjectKind::Procedure ? "PROCEDURE" : "FUNCTION");
        break;
      case LoggedObjectKind::Trigger:
        sql = "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? AND TRIGGER_NAME = ?";
        break;
      case LoggedObjectKind::Event:
        sql = "SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ? AND EVENT_NAME = ?";
        break;
      case LoggedObjectKind::User:
      case LoggedObjectKind::Role:
        sql = "SELECT COUNT(*) FROM mysql.user WHERE User = ? AND Host = ?";
        params = {o.name, o.host};
        break;
    }
    auto answer = connection->query(sql, params);
    if (answer && !answer->rows.empty() && answer->rows.front().as_u64(0).value_or(0) > 0) found.push_back(o);
  }
  return found;
}

// What the replay will meet, found before the base restore replaces anything, so that a
// replay that could not reach its target is refused while nothing has changed: the shipped
// logs from the one the backup's dump started in (every log when the backup did not record
// where), each up to the stop time, are read through (a log that cannot be read is left to
// the replay, which says so). Refused: a name mysqlbinlog would print raw so that it could
// run (a line break in a table's name); a change longer than the server takes; and an object
// the replay creates that the server holds already (made after the backup: the base restore
// leaves it, and its CREATE would stop the replay with the tables rolled back).
Status check_replay_range(const config::ZentrixConfig& config, const os::OpenFolder& folder,
                          std::string_view backup_id, std::optional<std::uint32_t> base_time,
                          std::optional<std::uint32_t> stop) {
  const auto said = archive_binlog_start(backups_dir() / backup_file_name(backup_id), backup_id);
  if (!said) return fail(said.error());
  const std::optional<BinlogPosition>& start = *said;
  const auto limit = server_packet_limit(config);
  auto names = shipped_log_names(folder);
  if (!names) return {};
  auto work = os::PrivateTempDir::create("zelv-pitr-check-");
  if (!work) return fail(work.error());
  const fs::path unpacked = work->path() / "binlog";
  const auto refuse = [&](const std::string& why) {
    AppError error = AppError::validation(
        fmt::format("Point-in-time restore of backup {} is not started: {}. Nothing was restored.", backup_id, why));
    error.whole_sentence = true;
    return fail(error);
  };
  std::vector<LoggedChange> changes;
  std::error_code ec;
  for (const std::string& name : *names) {
    if (start && name < start->file) continue;
    auto packed = folder.open_read(name + ".gz");
    if (!packed || !gunzip_stream(*packed, name + ".gz", unpacked, releases::unpack_limits(config))) continue;
    const LogScan scan = scan_log(unpacked, stop, start && name == start->file ? start->position : 0,
                                  start ? std::nullopt : base_time);
    fs::remove(unpacked, ec);
    if (scan.unprintable_name) {
      return refuse(fmt::format(
          "binary log {} names the {}, which holds a control character (a line break, say): mysqlbinlog writes such "
          "a name as it is into the text the mysql client runs, where it could run as a statement. Restore the "
          "backup without point-in-time recovery, or replay that log by other means once the name is checked",
          name, *scan.unprintable_name));
    }
    if (limit && scan.largest_statement + 1 > *limit) {
      return refuse(fmt::format("binary log {} holds a change that cannot be replayed here: {}", name,
                                packet_limit_text(scan.largest_statement + 1, *limit)));
    }
    changes.insert(changes.end(), scan.changes.begin(), scan.changes.end());
    if (scan.reached_stop) break;
  }
  const auto there = objects_on_server(config, created_first(changes));
  if (!there.empty()) {
    std::vector<std::string> listed;
    for (const auto& o : there) listed.push_back(logged_object_text(o));
    return refuse(fmt::format(
        "the binary logs to replay create {} {}, which the server holds already (made after the backup, or left "
        "from elsewhere): the base restore leaves {} in place, and the replay would stop at {} CREATE with the "
        "databases rolled back to the backup. Rename {} (RENAME TABLE, RENAME USER) or drop {} after keeping a copy "
        "of what {} hold{} (the replay makes {} again as the logs say, up to the target), then run the point-in-time "
        "restore again",
        there.size() == 1 ? "this object" : "these objects", fmt::join(listed, ", "),
        there.size() == 1 ? "it" : "them", there.size() == 1 ? "its" : "their", there.size() == 1 ? "it" : "them",
        there.size() == 1 ? "it" : "them", there.size() == 1 ? "it" : "they", there.size() == 1 ? "s" : "",
        there.size() == 1 ? "it" : "them"));
  }
  return {};
}

}  // namespace

bool valid_stop_datetime(std::string_view text) { return stop_datetime_fields(text).has_value(); }

base::Json pitr_result_to_json(const PitrResult& r) {
  base::Json json;
  json["backup_restored"] = r.backup_restored;
  json["binlogs_applied"] = r.binlogs_applied;
  json["stop_datetime"] = r.stop_datetime;
  json["duration_seconds"] = r.duration_seconds;
  json["replayed_until"] = r.replayed_until;
  json["warning"] = r.warning ? base::Json(*r.warning) : base::Json();
  json["restore_warnings"] = r.restore_warnings;
  return json;
}

namespace {

Result<PitrResult> restore_point_in_time_recorded(const std::optional<std::string>& backup_id,
                                                  std::string_view stop_datetime, bool allow_partial,
                                                  ChangeRecord& change);

}  // namespace

Result<PitrResult> restore_point_in_time(const std::optional<std::string>& backup_id, std::string_view stop_datetime,
                                         bool allow_partial) {
  ChangeRecord change("restore");
  auto result = restore_point_in_time_recorded(backup_id, stop_datetime, allow_partial, change);
  if (result) {
    change.settle(nullptr, fmt::format("restored {} and replayed {} binary log(s) up to {}", result->backup_restored,
                                       result->binlogs_applied, result->stop_datetime));
  } else {
    change.settle(&result.error(), "");
  }
  return result;
}

namespace {

Result<PitrResult> restore_point_in_time_recorded(const std::optional<std::string>& backup_id,
                                                  std::string_view stop_datetime, bool allow_partial,
                                                  ChangeRecord& change) {
  auto turn = BackupTurn::take("point-in-time restore");
  if (!turn) return fail(turn.error());
  change.begin(*turn, fmt::format("to the point in time {}", stop_datetime));
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  const config::ZentrixConfig& config = *loaded;
  if (config.hospital_code.empty()) return fail(AppError::invalid_config("Hospital code is not set."));
  if (!config.lan.enabled || config.lan.path.empty()) {
    return fail(AppError::invalid_config(
        "LAN path must be configured for point-in-time recovery (binlogs are read from LAN)."));
  }
  if (!valid_stop_datetime(stop_datetime)) {
    return fail(AppError::validation(
        fmt::format("Invalid datetime format '{}'. Expected: YYYY-MM-DD HH:MM:SS", stop_datetime)));
  }
  if (auto fit = check_hospital_code_for_paths(config.hospital_code); !fit) return fail(fit.error());
  const auto started = std::chrono::steady_clock::now();
  PitrResult result;
  result.stop_datetime = std::string(stop_datetime);
  // How far the replay reached: the newest event applied, else the base backup; and
  // whether a log went on past the target, so that nothing before it is left out.
  std::optional<base::SysTime> reached;
  bool reached_target = false;
  const auto target = local_time_point(stop_datetime);
  const auto stop_seconds =
      target ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(target->time_since_epoch()).count()))
             : std::nullopt;
  auto finish = [&] {
    if (reached) result.replayed_until = local_datetime(*reached);
    if (reached && !reached_target) {
      result.warning = fmt::format(
          "The restore reaches only {}: the newest shipped binary log ends there, before the target {}. Changes made "
          "after {} are not in the restore (they are in binary logs not shipped to the LAN share yet).",
          result.replayed_until, result.stop_datetime, result.replayed_until);
      logger()->warn("PITR: {}", *result.warning);
    }
    result.duration_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    logger()->info("PITR complete: backup={}, binlogs={}, target={}, {}s", result.backup_restored,
                   result.binlogs_applied, result.stop_datetime, result.duration_seconds);
    return result;
  };

  auto backups = list_backups();
  if (!backups) return fail(backups.error());
  const BackupRecord* base = nullptr;
  if (backup_id) {
    const auto it = std::find_if(backups->begin(), backups->end(), [&](const BackupRecord& r) { return r.id == *backup_id; });
    if (it != backups->end()) base = &*it;
  } else {
    base = latest_full_backup(*backups);
    if (!base) return fail(AppError::not_found_sentence("No completed backups found"));
  }
  result.backup_restored = backup_id ? *backup_id : base->id;
  if (base) {
    if (auto confirmed = check_partial_confirmed(*base, allow_partial); !confirmed) return fail(confirmed.error());
    reached = base->created_at;
  }
  // Replay only moves forward from the backup: a target before it would leave the
  // databases at the backup's time while the run reported success.
  if (base) {
    if (target && *target < base->created_at) {
      return fail(AppError::validation(fmt::format(
          "The point-in-time target {} is before backup {} was made ({}): replay cannot go back before its base "
          "backup. Choose a backup made before that time. Nothing was restored.",
          stop_datetime, base->id, local_datetime(base->created_at))));
    }
  }

  // The shipped logs are read through the share opened once, with no link below it
  // followed (other machines and users write there); one that cannot be opened so stops the
  // run before anything is restored.
  auto folder = open_lan_folder(config.lan.path, lan_binlog_below(config.hospital_code), true);
  if (!folder) return fail(folder.error());

  const auto base_seconds =
      base ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(
                 std::chrono::duration_cast<std::chrono::seconds>(base->created_at.time_since_epoch()).count()))
           : std::nullopt;
  if (auto fits = check_replay_range(config, *folder, result.backup_restored, base_seconds, stop_seconds); !fits) {
    return fail(fits.error());
  }
  // The base restore and the replay are one job: until the last log is in, the databases
  // are partly restored.
  RestoreMark mark;
  logger()->info("PITR Step 1: Restoring base backup {}", result.backup_restored);
  RestoreOptions base_options;
  base_options.allow_partial = allow_partial;
  base_options.warnings = &result.restore_warnings;
  ReplayStart start;
  base_options.binlog_start = &start.position;
  if (auto restored = restore_from_backup(result.backup_restored, base_options); !restored) {
    return fail(restored.error());
  }
  if (auto staged = mark.stage(fmt::format("after it restored backup {}, while it replayed the binary logs that "
                                          "follow it: the databases hold the backup and perhaps part of the changes "
                                          "made after it",
                                          result.backup_restored));
      !staged) {
    return fail(staged.error());
  }

  // Only what followed the dump is replayed: earlier events are already in the restored
  // tables, and replaying them would add keyless rows a second time.
  if (!start.position && base) start.datetime = local_datetime(base->created_at);

  auto logs = shipped_logs(*folder);
  if (!logs) return fail(logs.error());
  if (logs->empty()) {
    logger()->info("PITR: No binlog files found on LAN, restore complete (base backup only)");
    mark.complete();
    return finish();
  }
  auto work = os::PrivateTempDir::create("zelv-pitr-");
  if (!work) return fail(work.error());

  // The logs to replay, in order: from the one the backup's dump started in.
  std::vector<fs::path> chosen;
  for (const fs::path& gz : *logs) {
    const std::string stem = gz.stem().string();
    if (start.position && (base::is_valid_utf8(stem) ? stem : "unknown") < start.position->file) continue;
    chosen.push_back(gz);
  }
  // Each log builds on the one before it: replaying past a missing one would give a state
  // the databases never had, so the replay stops there.
  std::vector<std::string> missing;
  std::size_t before_gap = chosen.size();
  for (std::size_t i = 0; i < chosen.size() && missing.empty(); ++i) {
    const std::string name = chosen[i].stem().string();
    if (i == 0) {
      if (start.position && name != start.position->file) {
        // The log the dump started in is not there: it and any up to this one are missing.
        if (binlog_comes_after(start.position->file, name)) {
          missing = binlogs_between(start.position->file, name);
          missing.insert(missing.begin(), start.position->file);
        }
      }
    } else {
      missing = binlogs_between(chosen[i - 1].stem().string(), name);
    }
    if (!missing.empty()) before_gap = i;
  }
  chosen.resize(before_gap);
  // A log the shipping stored and that is gone from the share since (the state names a
  // later one than the newest there) is missing, not yet to come.
  const LanBinlogState state = load_lan_binlog_state();
  if (missing.empty() && !chosen.empty() && state.last_shipped_file &&
      binlog_comes_after(chosen.back().stem().string(), *state.last_shipped_file)) {
    missing = binlogs_between(chosen.back().stem().string(), *state.last_shipped_file);
    missing.push_back(*state.last_shipped_file);
  }

  // A log on the share that is not what the shipping stored under its name (anyone who
  // can write the share may put one there) is never replayed: the replay stops before it.
  struct Refused {
    std::string name;
    std::string reason;
  };
  std::optional<Refused> refused;
  std::error_code ec;
  for (const fs::path& gz : chosen) {
    const std::string stem = gz.stem().string();
    const std::string name = base::is_valid_utf8(stem) ? stem : "unknown";
    std::vector<std::string> start_arguments;
    std::uint64_t start_offset = 0;
    if (start.position) {
      if (name == start.position->file) {
        start_offset = start.position->position;
        start_arguments.push_back(fmt::format("--start-position={}", start_offset));
      }
    } else if (!start.datetime.empty()) {
      start_arguments.push_back(fmt::format("--start-datetime={}", start.datetime));
    }
    const fs::path unpacked = work->path() / "binlog";
    auto packed = folder->open_read(gz.filename().string());
    auto opened = packed ? gunzip_stream(*packed, gz.filename().string(), unpacked, releases::unpack_limits(config))
                         : Status(fail(packed.error()));
    if (!opened) {
      AppError error = opened.error();
      error.message = fmt::format("{} after {} binary log(s) applied: {}", gz.filename().string(),
                                  result.binlogs_applied, error.message);
      return fail(error);
    }
    // A log whose events changed since the server wrote them is not replayed at all.
    const LogScan scan = scan_log(unpacked, stop_seconds, start_offset);
    if (!scan.damage) {
      if (auto reason = unlike_shipped(state, name, unpacked)) {
        fs::remove(unpacked, ec);
        refused = Refused{name, *std::move(reason)};
        break;
      }
    }
    Status applied;
    if (scan.damage) {
      applied = fail(AppError::io(fmt::format("the log is damaged: {}; it was not replayed", *scan.damage)));
    } else if (scan.unprintable_name) {
      // Checked before the base restore too; this is the file about to be replayed.
      applied = fail(AppError::validation(fmt::format(
          "the log names the {}, which holds a control character that mysqlbinlog would write as it is into the "
          "text the mysql client runs; it was not replayed",
          *scan.unprintable_name)));
    } else {
      logger()->info("PITR: Applying binlog {} (stop at {})", name, stop_datetime);
      applied = replay(config, unpacked, stop_datetime, start_arguments, scan.largest_statement);
    }
    fs::remove(unpacked, ec);
    if (!applied) {
      // Later logs build on this one: replaying them past a gap would give a state the
      // databases never had.
      logger()->warn("PITR: Failed to apply {}: {}", name, applied.error().to_string());
      AppError error = applied.error();
      // The client runs the log's changes one after another and stops at the first it
      // cannot: those before it are in the databases.
      const bool partly = !scan.damage && !scan.unprintable_name;
      error.message = fmt::format("Replay stopped at binary log {} after {} applied{}: {}", name,
                                  result.binlogs_applied,
                                  partly ? fmt::format("; of {}, the changes before the one that failed were applied",
                                                       name)
                                         : std::string(),
                                  error.message);
      return fail(error);
    }
    result.binlogs_applied += 1;
    if (scan.applied_until) {
      const base::SysTime end{std::chrono::seconds(*scan.applied_until)};
      if (!reached || end > *reached) reached = end;
    }
    reached_target = reached_target || scan.reached_stop;
  }
  // The restore is over, short of the target: the databases hold what the logs before
  // `where` gave, a state they had, and the error says where the replay stopped.
  const auto stopped_short = [&](const std::string& where, std::string_view not_replayed) -> Result<PitrResult> {
    mark.complete();
    if (reached) result.replayed_until = local_datetime(*reached);
    AppError error = AppError::validation(fmt::format(
        "Point-in-time recovery stopped at {}. Backup {} was restored and {} binary log(s) replayed up to {}; nothing "
        "{} was replayed, so the databases are as they were at {}, not at the target {}.",
        where, result.backup_restored, result.binlogs_applied, result.replayed_until, not_replayed,
        result.replayed_until, result.stop_datetime));
    error.whole_sentence = true;
    logger()->error("PITR: {}", error.message);
    return fail(error);
  };
  if (refused && !reached_target) {
    return stopped_short(
        fmt::format("binary log {} on the LAN share, which was not replayed: {}", refused->name, refused->reason),
        "from that log on");
  }
  if (refused) {
    result.warning = fmt::format("Binary log {} on the LAN share was not replayed: {}. The target was reached before it.",
                                 refused->name, refused->reason);
    logger()->warn("PITR: {}", *result.warning);
  }
  if (!missing.empty() && !reached_target) {
    return stopped_short(fmt::format("a gap in the shipped binary logs: {} {} missing from the LAN share",
                                     binlog_range_text(missing), missing.size() == 1 ? "is" : "are"),
                         "after the gap");
  }
  mark.complete();
  return finish();
}

}  // namespace

}  // namespace zentrix::backup
