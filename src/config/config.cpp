/*
 * Turns the configuration record into TOML and JSON and back, and decides which JVM flags a
 * service may carry. Reading goes from a text or JSON value to a parsed document and then through
 * one table of key handlers per section, each laid over a start value: the defaults for a whole
 * record, the stored values for a change. Writing goes the other way, with its own key list for
 * each format, so a new setting needs a handler, a TOML line and a JSON entry. The functions share
 * no mutable state; each returns a new value or an error. Flags are judged by a separate check
 * that the readers do not run.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/record_reader.h"
#include "base/toml_writer.h"
#include "os/paths.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zentrix::config {

using base::Field;
using base::Json;
using base::optional_json;
using base::Node;
using base::read_record;

namespace {

// The position of a word is the enum's numeric value: the readers cast the index they get from
// these tables to the enum, and the text functions index them with the enum. Reordering a table,
// or adding an enumerator without its word at the same place, would change what stored files mean.
constexpr std::array<std::string_view, 2> kModeWords{"docker", "native"};
constexpr std::array<std::string_view, 3> kGcWords{"default", "serial", "g1"};

// ---- reading -------------------------------------------------------------

ServiceMemory read_service_memory(const Node& n) {
  // A service's entry starts from a fresh ServiceMemory even during a change to stored settings,
  // so any key it leaves out takes its default, not the value stored before. The flags in
  // extra_flags are taken as they are written; validate_performance is what judges them.
  return read_record<ServiceMemory>(
      n, "struct ServiceMemory", ServiceMemory{},
      {
          {"min_mb", [](ServiceMemory& r, const Node& v) { r.min_mb = v.u64(); }},
          {"max_mb", [](ServiceMemory& r, const Node& v) { r.max_mb = v.u64(); }},
          {"metaspace_mb", [](ServiceMemory& r, const Node& v) { r.metaspace_mb = v.u64(); }},
          {"direct_mb", [](ServiceMemory& r, const Node& v) { r.direct_mb = v.optional_u64(); }},
          {"gc", [](ServiceMemory& r, const Node& v) { r.gc = static_cast<GcKind>(v.variant(kGcWords)); }},
          {"extra_flags", [](ServiceMemory& r, const Node& v) { r.extra_flags = v.text_list(); }},
      });
}

// The caller picks the start value, and with it whether a key left out means the default or the
// stored number.
ReserveConfig read_reserves(const Node& n, ReserveConfig start) {
  return read_record<ReserveConfig>(
      n, "struct ReserveConfig", start,
      {
          {"os_mb", [](ReserveConfig& r, const Node& v) { r.os_mb = v.u64(); }},
          {"zentrix_mb", [](ReserveConfig& r, const Node& v) { r.zentrix_mb = v.u64(); }},
          {"mysql_mb", [](ReserveConfig& r, const Node& v) { r.mysql_mb = v.u64(); }},
          {"other_mb", [](ReserveConfig& r, const Node& v) { r.other_mb = v.u64(); }},
      });
}

// Keys of a section that a text leaves out: the defaults (a whole record), or the values
// already stored (a change to some settings). Lists and maps are values: given, they
// replace the stored ones whole.
enum class Start { Defaults, Stored };

// Start is a template argument so that the handlers, which capture nothing, can still choose by
// it.
template <Start S>
PerformanceConfig read_performance(const Node& n, PerformanceConfig start) {
  return read_record<PerformanceConfig>(
      n, "struct PerformanceConfig", std::move(start),
      {
          {"enabled", [](PerformanceConfig& r, const Node& v) { r.enabled = v.boolean(); }},
          {"auto_tune", [](PerformanceConfig& r, const Node& v) { r.auto_tune = v.boolean(); }},
          {"exit_on_oom", [](PerformanceConfig& r, const Node& v) { r.exit_on_oom = v.boolean(); }},
          {"reserves",
           [](PerformanceConfig& r, const Node& v) {
             // Null drops the reserves. An object given in a change is laid over the stored
             // reserves: {"mysql_mb": 2048} replaces that one number and keeps the other three.
             // With no reserves stored, or for a whole record, the other three come from
             // ReserveConfig{}.
             if (v.is_null()) {
               r.reserves.reset();
             } else {
               r.reserves = read_reserves(v, S == Start::Stored && r.reserves ? *r.reserves : ReserveConfig{});
             }
           }},
          {"services",
           [](PerformanceConfig& r, const Node& v) {
             // Cleared first because a given map replaces the old one whole. If "a" and "b" are
             // stored and a change names only "b", "a" is gone afterwards, and "b" is built anew
             // from the defaults and the keys given.
             r.services.clear();
             v.for_each_member([&](const std::string& name, const Node& s) { r.services[name] = read_service_memory(s); });
           }},
      });
}

// A schedule read whole: one without backup_time runs every interval_hours hours.
BackupSchedule schedule_read_start() {
  // Only a schedule section that is present starts here. A daemon section without any
  // backup_schedule key keeps the schedule of its own start value, with whatever backup_time that
  // holds.
  BackupSchedule start = default_backup_schedule();
  start.backup_time.reset();
  return start;
}

// Used for whole records and for changes alike; the difference lies only in the start value, which
// is schedule_read_start() for the first and the stored schedule for the second.
BackupSchedule read_schedule(const Node& n, BackupSchedule start) {
  return read_record<BackupSchedule>(
      n, "struct BackupSchedule", std::move(start),
      {
          {"enabled", [](BackupSchedule& r, const Node& v) { r.enabled = v.boolean(); }},
          {"interval_hours", [](BackupSchedule& r, const Node& v) { r.interval_hours = v.u32(); }},
          {"backup_type", [](BackupSchedule& r, const Node& v) { r.backup_type = v.text(); }},
          {"backup_time", [](BackupSchedule& r, const Node& v) { r.backup_time = v.optional_text(); }},
      });
}

template <Start S>
DaemonConfig read_daemon(const Node& n, DaemonConfig start) {
  return read_record<DaemonConfig>(
      n, "struct DaemonConfig", std::move(start),
      {
          {"port", [](DaemonConfig& r, const Node& v) { r.port = v.u16(); }},
          {"api_key", [](DaemonConfig& r, const Node& v) { r.api_key = v.text(); }},
          {"backup_schedule",
           [](DaemonConfig& r, const Node& v) {
             // In a change, a schedule that gives only interval_hours keeps the stored
             // backup_time; in a whole record the same text has no backup_time. Passing the
             // default schedule itself here would let a default time slip into a text that asked
             // for an interval.
             r.backup_schedule = read_schedule(v, S == Start::Stored ? r.backup_schedule : schedule_read_start());
           }},
          {"telemetry_interval_minutes",
           [](DaemonConfig& r, const Node& v) { r.telemetry_interval_minutes = v.u32(); }},
      });
}

// For a whole record the start is LanConfig{}, for a change the stored section, so {"enabled":
// true} sent as a change leaves the path and the binlog setting alone.
LanConfig read_lan(const Node& n, LanConfig start) {
  return read_record<LanConfig>(n, "struct LanConfig", std::move(start),
                                {
                                    {"enabled", [](LanConfig& r, const Node& v) { r.enabled = v.boolean(); }},
                                    {"path", [](LanConfig& r, const Node& v) { r.path = v.text(); }},
                                    {"binlog_enabled", [](LanConfig& r, const Node& v) { r.binlog_enabled = v.boolean(); }},
                                });
}

using C = ZentrixConfig;

// The top of the reading path: S is handed down to the sections, so one choice made here settles
// how keys left out are filled at each level. The start value is taken by copy and altered by the
// handlers, which leaves the caller's record untouched if the reading fails.
template <Start S>
ZentrixConfig read_config(const Node& n, ZentrixConfig start) {
  return read_record<C>(
      n, "struct ZentrixConfig", std::move(start),
      {
          {"hospital_code", [](C& r, const Node& v) { r.hospital_code = v.text(); }},
          {"server_ip", [](C& r, const Node& v) { r.server_ip = v.text(); }},
          {"docker_compose_path", [](C& r, const Node& v) { r.docker_compose_path = v.text(); }},
          {"gcs_credentials_path", [](C& r, const Node& v) { r.gcs_credentials_path = v.optional_text(); }},
          {"backup_enabled", [](C& r, const Node& v) { r.backup_enabled = v.boolean(); }},
          {"telemetry_enabled", [](C& r, const Node& v) { r.telemetry_enabled = v.boolean(); }},
          {"mysql_host", [](C& r, const Node& v) { r.mysql_host = v.text(); }},
          {"mysql_port", [](C& r, const Node& v) { r.mysql_port = v.u16(); }},
          {"mysql_user", [](C& r, const Node& v) { r.mysql_user = v.text(); }},
          {"mysql_password", [](C& r, const Node& v) { r.mysql_password = v.text(); }},
          {"auto_update_enabled", [](C& r, const Node& v) { r.auto_update_enabled = v.boolean(); }},
          {"release_channel", [](C& r, const Node& v) { r.release_channel = v.text(); }},
          {"deployment_mode",
           [](C& r, const Node& v) { r.deployment_mode = static_cast<DeploymentMode>(v.variant(kModeWords)); }},
          {"jars_dir", [](C& r, const Node& v) { r.jars_dir = v.optional_text(); }},
          {"jres_dir", [](C& r, const Node& v) { r.jres_dir = v.optional_text(); }},
          {"native_logs_dir", [](C& r, const Node& v) { r.native_logs_dir = v.optional_text(); }},
          {"brindle_dir", [](C& r, const Node& v) { r.brindle_dir = v.optional_text(); }},
          {"jar_history_keep", [](C& r, const Node& v) { r.jar_history_keep = v.u64(); }},
          {"zelv_data_path", [](C& r, const Node& v) { r.zelv_data_path = v.optional_text(); }},
          {"docker_log_dirs", [](C& r, const Node& v) { r.docker_log_dirs = v.text_list(); }},
          {"daemon",
           [](C& r, const Node& v) {
             // Three cases: null removes the section; a change over a stored section keeps what it
             // does not name, so {"port": 9000} leaves the api_key and the schedule as they were;
             // otherwise the section is built from the defaults. The stored section has to be
             // tested for first, since the optional may be empty even in a change.
             if (v.is_null()) {
               r.daemon.reset();
             } else if (S == Start::Stored && r.daemon) {
               r.daemon = read_daemon<Start::Stored>(v, *r.daemon);
             } else {
               // Nothing stored to keep: the section reads as a whole one does.
               r.daemon = read_daemon<Start::Defaults>(v, default_daemon_config());
             }
           }},
          {"lan", [](C& r, const Node& v) { r.lan = read_lan(v, S == Start::Stored ? r.lan : LanConfig{}); }},
          {"setup_completed", [](C& r, const Node& v) { r.setup_completed = v.boolean(); }},
          {"production_mode", [](C& r, const Node& v) { r.production_mode = v.boolean(); }},
          {"performance",
           [](C& r, const Node& v) {
             // S goes on to the nested reader along with the start value, and the two must agree:
             // the stored section with Start::Stored, the default one with Start::Defaults.
             r.performance = read_performance<S>(v, S == Start::Stored ? r.performance : default_performance_config());
           }},
          {"archive_max_unpacked_mb", [](C& r, const Node& v) { r.archive_max_unpacked_mb = v.optional_u64(); }},
      });
}

// ---- TOML writing ---------------------------------------------------------

void write_performance(base::TomlWriter& w, const PerformanceConfig& p) {
  // In TOML a key belongs to the last table header above it, so the section's own keys have to be
  // written before the reserves or services tables are opened.
  w.table({"performance"});
  w.boolean("enabled", p.enabled);
  w.boolean("auto_tune", p.auto_tune);
  w.boolean("exit_on_oom", p.exit_on_oom);
  // TOML has no null, so reserves that are not set are left out altogether, where the JSON form
  // says null.
  if (p.reserves) {
    w.table({"performance", "reserves"});
    w.unsigned_int("os_mb", p.reserves->os_mb);
    w.unsigned_int("zentrix_mb", p.reserves->zentrix_mb);
    w.unsigned_int("mysql_mb", p.reserves->mysql_mb);
    w.unsigned_int("other_mb", p.reserves->other_mb);
  }
  // The header is written even when no service follows. The key is then present on reading, and
  // its handler clears the map, so an empty map reads back empty whatever the defaults hold.
  w.table({"performance", "services"});
  for (const auto& [name, s] : p.services) {
    w.table({"performance", "services", name});
    w.unsigned_int("min_mb", s.min_mb);
    w.unsigned_int("max_mb", s.max_mb);
    w.unsigned_int("metaspace_mb", s.metaspace_mb);
    w.optional_unsigned("direct_mb", s.direct_mb);
    w.text("gc", gc_kind_text(s.gc));
    w.text_list("extra_flags", s.extra_flags);
  }
}

// ---- JSON writing ---------------------------------------------------------

Json daemon_json(const DaemonConfig& d) {
  // The api_key goes in as it is stored; masked_config_json covers it afterwards for output that
  // is shown.
  return Json{{"port", d.port},
              {"api_key", d.api_key},
              {"backup_schedule", backup_schedule_to_json(d.backup_schedule)},
              {"telemetry_interval_minutes", d.telemetry_interval_minutes}};
}

// The start for a whole record is default_config(), not a bare ZentrixConfig, so a text without
// docker_compose_path still gets the path in this machine's docker folder.
ZentrixConfig read_whole_config(const Node& n) { return read_config<Start::Defaults>(n, default_config()); }

PerformanceConfig read_whole_performance(const Node& n) {
  return read_performance<Start::Defaults>(n, default_performance_config());
}

// Joins parsing and reading: when the text did not parse, its error is passed on unchanged and the
// reader is not run. T has to be named by the caller, since the document alone does not tell which
// record is wanted.
template <class T, class F>
base::ReadResult<T> read_text(base::ReadResult<base::SourceDoc> doc, F&& reader) {
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<T>(*doc, reader);
}

}  // namespace

// The defaults stand in the struct's own initializers, except the compose file's path, which
// depends on os::docker_dir() and so is worked out at run time.
ZentrixConfig default_config() {
  ZentrixConfig c;
  c.docker_compose_path = (os::docker_dir() / "docker-compose.yml").string();
  return c;
}

DaemonConfig default_daemon_config() { return DaemonConfig{}; }

BackupSchedule default_backup_schedule() { return BackupSchedule{}; }

PerformanceConfig default_performance_config() { return PerformanceConfig{}; }

// For callers that need daemon settings whether or not the section is stored. The result is a
// copy: the defaults it may hold are not put into the config, which still counts as having no
// daemon section.
DaemonConfig effective_daemon_config(const ZentrixConfig& config) {
  return config.daemon.value_or(default_daemon_config());
}

namespace {

// The flags go onto the service's java command line, which runs with the daemon's rights:
// only tuning is taken. Any other option may load code (a module path, an agent, a class
// loader, a file of more options), open a port (the management agent) or write where it
// names (a log, a crash report, a heap dump).

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "512m", "2g", "1024", "0.5", "75.0": a number with an optional size unit.
bool is_number_value(std::string_view v) {
  // One trailing unit letter is cut off before the digits are checked: "512m" leaves "512", while
  // "m" alone leaves nothing and is refused, as is "512mb", where the "m" remains.
  if (!v.empty() && std::string_view("kKmMgGtT").find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  const auto dot = v.find('.');
  const std::string_view whole = v.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  const auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), is_digit); };
  // The part before the dot must be there, so ".5" fails; once there is a dot, digits must follow
  // it, so "75." fails while "75.0" passes. A sign or a second dot is no digit and fails too. The
  // test for emptiness is needed because all_of accepts an empty range.
  return !whole.empty() && whole.size() <= 19 && digits(whole) &&
         (dot == std::string_view::npos || (!fraction.empty() && fraction.size() <= 6 && digits(fraction)));
}

// -XX: options switched on or off: the collectors and how they work. Others name nothing,
// but some unlock diagnostic options, write a log or open an attach or management port.
constexpr std::array<std::string_view, 23> kSwitchOptions{
    "UseSerialGC",           "UseParallelGC",         "UseG1GC",
    "UseZGC",                "ZGenerational",         "UseShenandoahGC",
    "UseConcMarkSweepGC",    "UseParNewGC",           "UseAdaptiveSizePolicy",
    "UseStringDeduplication", "ParallelRefProcEnabled", "DisableExplicitGC",
    "ExplicitGCInvokesConcurrent", "AlwaysPreTouch",  "UseCompressedOops",
    "UseCompressedClassPointers", "UseContainerSupport", "UseNUMA",
    "UseLargePages",         "UseTransparentHugePages", "UseTLAB",
    "TieredCompilation",     "ExitOnOutOfMemoryError"};

// -XX: options set to a number: sizes, limits and the collectors' numeric tuning. An option
// whose value is a file or a command (-XX:VMOptionsFile=1 reads the file "1") is not here.
constexpr std::array<std::string_view, 39> kNumberOptions{
    "MaxHeapSize",           "InitialHeapSize",        "MinHeapSize",
    "SoftMaxHeapSize",       "NewSize",                "MaxNewSize",
    "NewRatio",              "SurvivorRatio",          "TargetSurvivorRatio",
    "MaxTenuringThreshold",  "InitialTenuringThreshold", "MinHeapFreeRatio",
    "MaxHeapFreeRatio",      "MaxRAM",                 "MaxRAMPercentage",
    "InitialRAMPercentage",  "MinRAMPercentage",       "MetaspaceSize",
    "MaxMetaspaceSize",      "CompressedClassSpaceSize", "MaxDirectMemorySize",
    "ReservedCodeCacheSize", "InitialCodeCacheSize",   "ThreadStackSize",
    "ParallelGCThreads",     "ConcGCThreads",          "CICompilerCount",
    "ActiveProcessorCount",  "MaxGCPauseMillis",       "GCPauseIntervalMillis",
    "GCTimeRatio",           "G1HeapRegionSize",       "G1NewSizePercent",
    "G1MaxNewSizePercent",   "G1ReservePercent",       "G1HeapWastePercent",
    "G1MixedGCCountTarget",  "InitiatingHeapOccupancyPercent", "CMSInitiatingOccupancyFraction"};

// Whole names are compared, with case: "UseG1GC" is found, "useg1gc" and "UseG1" are not.
template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Heap, young generation and thread stack sizes.
constexpr std::array<std::string_view, 4> kSizeFlags{"-Xms", "-Xmx", "-Xmn", "-Xss"};

// Properties that only say how the service formats and looks things up.
constexpr std::array<std::string_view, 10> kAllowedProperties{
    "user.timezone",  "file.encoding",         "sun.jnu.encoding", "user.language",
    "user.country",   "java.awt.headless",     "java.net.preferIPv4Stack", "java.net.preferIPv6Addresses",
    "sun.net.inetaddr.ttl", "sun.net.inetaddr.negative.ttl"};

// "Europe/Berlin", "UTF-8", "true", "en": letters, digits and "_-+./", no "..".
bool is_property_value(std::string_view v) {
  // Letters and digits plus a few signs leave no room for spaces, quotes, colons or a second "=".
  // The slash has to be allowed for zone names, and ".." is ruled out separately because single
  // dots are allowed. An empty value, as in "-Duser.language=", is refused.
  return !v.empty() && v.size() <= 64 && v.find("..") == std::string_view::npos &&
         std::all_of(v.begin(), v.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("_-+./").find(c) != std::string_view::npos;
         });
}

}  // namespace

// An allow list: a flag passes only through one of the three forms below, and each form checks the
// value as well as the name. To admit another option, add it to the list whose value check fits
// it, because the lists are not interchangeable: "-XX:+MaxHeapSize" and "-XX:UseG1GC=1" are both
// refused.
bool is_allowed_jvm_flag(std::string_view flag) {
  for (std::string_view size : kSizeFlags) {
    // The rest of the flag is the value, with no separator: "-Xmx2g" gives "2g". Once the prefix
    // matches, this answer is final, so "-Xmx" alone, with an empty value, is refused here.
    if (flag.starts_with(size)) return is_number_value(flag.substr(size.size()));
  }
  if (flag.starts_with("-XX:")) {
    const std::string_view option = flag.substr(4);
    // -XX:+UseG1GC, -XX:-UseAdaptiveSizePolicy: on or off.
    if (option.starts_with('+') || option.starts_with('-')) return is_listed(kSwitchOptions, option.substr(1));
    // -XX:MaxGCPauseMillis=200, -XX:G1HeapRegionSize=16m: a number.
    const auto eq = option.find('=');
    // Split at the first "=": "-XX:MaxGCPauseMillis=200" gives the name "MaxGCPauseMillis" and the
    // value "200". Any further "=" falls into the value and fails the number check.
    return eq != std::string_view::npos && is_listed(kNumberOptions, option.substr(0, eq)) &&
           is_number_value(option.substr(eq + 1));
  }
  if (flag.starts_with("-D")) {
    const std::string_view property = flag.substr(2);
    const auto eq = property.find('=');
    // Java takes "-Dname" without "=" as a property with an empty value; it is refused here just
    // as an empty value after "=" is.
    if (eq == std::string_view::npos) return false;
    const std::string_view name = property.substr(0, eq);
    return std::find(kAllowedProperties.begin(), kAllowedProperties.end(), name) != kAllowedProperties.end() &&
           is_property_value(property.substr(eq + 1));
  }
  // Whatever has none of the three prefixes ends here, such as "-javaagent:x.jar", "-cp", "@file",
  // or an empty string.
  return false;
}

// Empty means the flag is allowed. Otherwise the text is the second half of a sentence that the
// caller begins, as validate_performance does with the name of the service.
std::optional<std::string> refused_jvm_flag_problem(std::string_view flag) {
  if (is_allowed_jvm_flag(flag)) return std::nullopt;
  // Not shown: the text after a line break would read as a line of its own.
  if (base::has_control_code_point(flag)) return "holds a control character or line break";
  // The allowed properties are printed from the list itself, so the message follows changes to it;
  // the size flags are spelled out in the text and have to be kept in step by hand with
  // kSizeFlags.
  return fmt::format("`{}` is not allowed (only sizes -Xms -Xmx -Xmn -Xss, the listed -XX: options of sizes and "
                     "garbage collection, and -D of {})",
                     base::printable(flag), fmt::join(kAllowedProperties, ", "));
}

// Stops at the first refused flag and reports that one with its service. Only extra_flags is
// looked at, not the memory sizes. Reading a config does not call this, so a record with a refused
// flag still loads, and code that accepts or uses the flags has to ask for the check itself.
Status validate_performance(const PerformanceConfig& performance) {
  for (const auto& [service, memory] : performance.services) {
    for (const std::string& flag : memory.extra_flags) {
      if (auto problem = refused_jvm_flag_problem(flag)) {
        return fail(AppError::validation(fmt::format("extra_flags of {}: {}", base::printable(service), *problem)));
      }
    }
  }
  return {};
}

// For people to read; files and JSON use the lower-case words of deployment_mode_text, and those
// are the ones the readers accept.
std::string display_deployment_mode(DeploymentMode mode) {
  return mode == DeploymentMode::Docker ? "Docker" : "Native";
}

// The value is used directly as an index, so it must be a real enumerator that has a word in the
// table.
std::string_view deployment_mode_text(DeploymentMode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }

std::string_view gc_kind_text(GcKind kind) { return kGcWords[static_cast<std::size_t>(kind)]; }

// The order of the lines matters: once a table header is written, the keys after it belong to that
// table. A new top-level setting therefore goes above the daemon table, or it would be read back
// as a key of a section. The password and the api_key are written in clear, so the text is meant
// for the config file and not for a log or a screen. A failure of the writer comes back as the
// error text.
std::expected<std::string, std::string> config_to_toml(const ZentrixConfig& c) {
  base::TomlWriter w;
  w.text("hospital_code", c.hospital_code);
  w.text("server_ip", c.server_ip);
  w.text("docker_compose_path", c.docker_compose_path);
  w.optional_text("gcs_credentials_path", c.gcs_credentials_path);
  w.boolean("backup_enabled", c.backup_enabled);
  w.boolean("telemetry_enabled", c.telemetry_enabled);
  w.text("mysql_host", c.mysql_host);
  w.unsigned_int("mysql_port", c.mysql_port);
  w.text("mysql_user", c.mysql_user);
  w.text("mysql_password", c.mysql_password);
  w.boolean("auto_update_enabled", c.auto_update_enabled);
  w.text("release_channel", c.release_channel);
  w.text("deployment_mode", deployment_mode_text(c.deployment_mode));
  w.optional_text("jars_dir", c.jars_dir);
  w.optional_text("jres_dir", c.jres_dir);
  w.optional_text("native_logs_dir", c.native_logs_dir);
  w.optional_text("brindle_dir", c.brindle_dir);
  w.unsigned_int("jar_history_keep", c.jar_history_keep);
  w.optional_text("zelv_data_path", c.zelv_data_path);
  w.text_list("docker_log_dirs", c.docker_log_dirs);
  w.boolean("setup_completed", c.setup_completed);
  w.boolean("production_mode", c.production_mode);
  w.optional_unsigned("archive_max_unpacked_mb", c.archive_max_unpacked_mb);
  // No section is written when none is stored, which keeps "not set" apart from a section filled
  // with default values.
  if (c.daemon) {
    w.table({"daemon"});
    w.unsigned_int("port", c.daemon->port);
    w.text("api_key", c.daemon->api_key);
    w.unsigned_int("telemetry_interval_minutes", c.daemon->telemetry_interval_minutes);
    const auto& s = c.daemon->backup_schedule;
    // The daemon's own keys have to be finished before this header opens the nested table.
    w.table({"daemon", "backup_schedule"});
    w.boolean("enabled", s.enabled);
    w.unsigned_int("interval_hours", s.interval_hours);
    w.text("backup_type", s.backup_type);
    w.optional_text("backup_time", s.backup_time);
  }
  w.table({"lan"});
  w.boolean("enabled", c.lan.enabled);
  w.text("path", c.lan.path);
  w.boolean("binlog_enabled", c.lan.binlog_enabled);
  write_performance(w, c.performance);
  return w.finish();
}

namespace {

// A crash while the file is written can leave zeros where its text was. The parser's own
// message quotes the whole line at fault, which here is up to the whole file of NUL bytes,
// and that would go to the terminal and the daemon's log as it is.
std::string nul_byte_failure(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? at + 1 : at - last_break;
  return fmt::format("TOML parse error at line {}, column {}\nfound a NUL byte, which no TOML text holds: the file is damaged",
                     line, column);
}

}  // namespace

base::ReadResult<ZentrixConfig> config_from_toml(std::string_view text) {
  // Has to come before the parser is called, so that a damaged file gets the short message with a
  // position instead of the parser's own.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(nul_byte_failure(text, nul));
  }
  return read_text<ZentrixConfig>(base::parse_toml_doc(text, base::Quoting::PositionsOnly), read_whole_config);
}

Json performance_to_json(const PerformanceConfig& p) {
  // Made an object from the start, so that a config without services gives {} and not null.
  Json services = Json::object();
  for (const auto& [name, s] : p.services) {
    services[name] = Json{{"min_mb", s.min_mb},
                          {"max_mb", s.max_mb},
                          {"metaspace_mb", s.metaspace_mb},
                          {"direct_mb", s.direct_mb ? Json(*s.direct_mb) : Json(nullptr)},
                          {"gc", gc_kind_text(s.gc)},
                          {"extra_flags", s.extra_flags}};
  }
  // Stays null when no reserves are set, which the reader takes as "no reserves"; the JSON form
  // can thus be read back without change.
  Json reserves = nullptr;
  if (p.reserves) {
    reserves = Json{{"os_mb", p.reserves->os_mb},
                    {"zentrix_mb", p.reserves->zentrix_mb},
                    {"mysql_mb", p.reserves->mysql_mb},
                    {"other_mb", p.reserves->other_mb}};
  }
  return Json{{"enabled", p.enabled},
              {"auto_tune", p.auto_tune},
              {"exit_on_oom", p.exit_on_oom},
              {"reserves", reserves},
              {"services", services}};
}

// A null backup_time means that the schedule runs by interval_hours.
Json backup_schedule_to_json(const BackupSchedule& s) {
  return Json{{"enabled", s.enabled},
              {"interval_hours", s.interval_hours},
              {"backup_type", s.backup_type},
              {"backup_time", optional_json(s.backup_time)}};
}

// Holds the password and the api_key in clear; use masked_config_json for anything that is shown.
// Settings that are not set appear as null, apart from the archive limit at the end.
Json config_to_json(const ZentrixConfig& c) {
  Json j{{"hospital_code", c.hospital_code},
              {"server_ip", c.server_ip},
              {"docker_compose_path", c.docker_compose_path},
              {"gcs_credentials_path", optional_json(c.gcs_credentials_path)},
              {"backup_enabled", c.backup_enabled},
              {"telemetry_enabled", c.telemetry_enabled},
              {"mysql_host", c.mysql_host},
              {"mysql_port", c.mysql_port},
              {"mysql_user", c.mysql_user},
              {"mysql_password", c.mysql_password},
              {"auto_update_enabled", c.auto_update_enabled},
              {"release_channel", c.release_channel},
              {"deployment_mode", deployment_mode_text(c.deployment_mode)},
              {"jars_dir", optional_json(c.jars_dir)},
              {"jres_dir", optional_json(c.jres_dir)},
              {"native_logs_dir", optional_json(c.native_logs_dir)},
              {"brindle_dir", optional_json(c.brindle_dir)},
              {"jar_history_keep", c.jar_history_keep},
              {"zelv_data_path", optional_json(c.zelv_data_path)},
              {"docker_log_dirs", c.docker_log_dirs},
              {"daemon", c.daemon ? daemon_json(*c.daemon) : Json(nullptr)},
              {"lan", Json{{"enabled", c.lan.enabled}, {"path", c.lan.path}, {"binlog_enabled", c.lan.binlog_enabled}}},
              {"setup_completed", c.setup_completed},
              {"production_mode", c.production_mode},
              {"performance", performance_to_json(c.performance)}};
  // Only when set, so that the record keeps its usual shape.
  if (c.archive_max_unpacked_mb) j["archive_max_unpacked_mb"] = *c.archive_max_unpacked_mb;
  return j;
}

base::ReadResult<ZentrixConfig> config_from_json(const Json& value) {
  return base::read_doc<ZentrixConfig>(base::wrap_json(value), read_whole_config);
}

base::ReadResult<ZentrixConfig> config_from_json_text(std::string_view text) {
  return read_text<ZentrixConfig>(base::parse_json_doc(text), read_whole_config);
}

// An empty secret is left empty, so whoever reads the result can tell "not set" from "set but
// hidden". The daemon is tested first because its JSON is null when there is no section.
Json masked_config_json(const ZentrixConfig& config) {
  Json j = config_to_json(config);
  if (!config.mysql_password.empty()) j["mysql_password"] = kMaskedSecret;
  if (config.daemon && !config.daemon->api_key.empty()) j["daemon"]["api_key"] = kMaskedSecret;
  return j;
}

// Lays the body's keys over a copy of the stored config and returns the result; stored itself is
// not altered, and saving is left to the caller. Sections are merged key by key, lists and the
// services map are replaced whole.
base::ReadResult<ZentrixConfig> config_over_json(const ZentrixConfig& stored, const base::SourceDoc& body) {
  // A key the record does not have (a misspelt or dotted name) is refused by name: skipped,
  // it would answer as saved while nothing was stored.
  base::SourceDoc strict = body;
  // Set on a copy, because the body belongs to the caller and arrives const.
  strict.known_keys_only = true;
  auto merged = base::read_doc<ZentrixConfig>(strict, [&](const Node& n) { return read_config<Start::Stored>(n, stored); });
  if (!merged) return merged;
  // A masked secret sent back as it was shown stands for the stored one.
  if (merged->mysql_password == kMaskedSecret) merged->mysql_password = stored.mysql_password;
  // Works with masked_config_json: a client may send back the whole record it was shown without
  // wiping the secrets. With no daemon stored there is no key to restore, so it becomes empty and
  // the mask itself is not saved as a key. It follows that a secret equal to the mask text cannot
  // be set this way.
  if (merged->daemon && merged->daemon->api_key == kMaskedSecret) {
    merged->daemon->api_key = stored.daemon ? stored.daemon->api_key : std::string();
  }
  return merged;
}

// Reads a whole performance section, not a change: keys left out take their defaults even if other
// values are stored. The flags are not checked here; that is validate_performance's part.
base::ReadResult<PerformanceConfig> performance_from_json(const Json& value) {
  return base::read_doc<PerformanceConfig>(base::wrap_json(value), read_whole_performance);
}

base::ReadResult<PerformanceConfig> performance_from_json_text(std::string_view text) {
  return read_text<PerformanceConfig>(base::parse_json_doc(text), read_whole_performance);
}

}  // namespace zentrix::config
