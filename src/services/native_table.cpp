/*
 * Answers questions about the native services from the catalogue's rows, the live processes and
 * the directories the builds lie in. The catalogue lookups go through find, which drops rows that
 * are not native, so an unknown name and a non-native one get the same answer. A process counts as
 * a service only once service_owns_pid has checked its user and its command line;
 * running_service_pid applies that test to the PID file and to the process list alike. Nothing is
 * cached here: each call reads the manifest, the web root or the processes afresh.
 */
#include "services/native_table.h"

#include <algorithm>

#include "catalog/services.h"
#include "config/store.h"
#include "os/file.h"
#include "process/pid_file.h"
#include "services/jar_manifest.h"

namespace zentrix::services {

namespace {

namespace fs = std::filesystem;

// Every JAR service runs on the same Java release.
constexpr std::string_view kJavaVersion = "25";

const catalog::Service* find(std::string_view name) {
  const catalog::Service* service = catalog::find(name);
  return service != nullptr && catalog::is_native(*service) ? service : nullptr;
}

bool is_jar(const catalog::Service* service) { return service != nullptr && service->runtime == catalog::Runtime::Jar; }

// Symbolic links and ".." are resolved before the comparison, so two spellings of one directory
// match. An error on either side counts as different, which makes java_runs_service_jar turn the
// process down.
bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  auto ca = fs::weakly_canonical(a, ec1);
  auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// Splits at the last slash of either kind: "/usr/bin/java" gives "java", and a name without a
// slash comes back whole.
std::string last_component(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool java_runs_service_jar(const config::ZentrixConfig& config, std::string_view service,
                           const std::vector<std::string>& args) {
  if (args.empty() || last_component(args.front()) != "java") return false;
  // The search begins after the program name, which the test above has shown to exist, and the
  // next line makes sure that an argument follows "-jar" before it is read.
  auto jar = std::find(args.begin() + 1, args.end(), "-jar");
  if (jar == args.end() || jar + 1 == args.end()) return false;
  fs::path path(*(jar + 1));
  std::string file = path.filename().string();
  std::string prefix = std::string(service) + "_";
  // A relative path is refused, as it would be resolved here against this program's working
  // directory and not the JVM's. For service "ab" with the jars in /jars, "/jars/ab_1.jar" passes;
  // "/tmp/ab_1.jar" fails on its directory and "/jars/abc_1.jar" on the prefix.
  return path.is_absolute() && file.starts_with(prefix) && file.ends_with(".jar") &&
         same_dir(path.parent_path(), config::resolve_jars_dir(config));
}

bool is_managed_nginx(const std::vector<std::string>& args, std::string_view name) {
  if (name != "nginx" || args.empty()) return false;
  std::string base = config::base_dir().string();
  // An empty base would be found at position 0 of every argument, and one starting with "/" would
  // then pass the test below.
  if (base.empty()) return false;
  // nginx rewrites its own argv ("nginx: master process /usr/sbin/nginx -p <prefix> ..."),
  // so the prefix is looked for in the whole text.
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    // The match must end where a path component ends: with base "/opt/z", "/opt/z/nginx" and "-p
    // /opt/z -c" match, while "/opt/zz" does not.
    auto at = a.find(base);
    return at != std::string::npos &&
           (at + base.size() == a.size() || a[at + base.size()] == '/' || a[at + base.size()] == ' ');
  });
}

}  // namespace

std::span<const std::string_view> jar_service_names() { return catalog::native_service_names(); }

std::optional<std::uint16_t> native_service_port(std::string_view service) {
  const auto* s = find(service);
  // The web application's port belongs to the nginx it shares with the viewer and the
  // file server, so its row names none.
  if (s == nullptr || s->management == catalog::ManagementPort::None) return std::nullopt;
  return s->http_port;
}

std::optional<std::uint16_t> management_port(std::string_view service) {
  const auto* s = find(service);
  return s ? catalog::management_port(*s) : std::nullopt;
}

// is_jar accepts the null that find returns for an unknown name, so the callers below use this
// function as their test for a JAR service.
std::optional<std::string_view> required_java_version(std::string_view service) {
  if (!is_jar(find(service))) return std::nullopt;
  return kJavaVersion;
}

std::optional<std::string_view> native_service_database(std::string_view service) {
  const auto* s = find(service);
  return s ? s->database : std::nullopt;
}

bool is_web_service(std::string_view service) {
  const auto* s = find(service);
  return s != nullptr && s->runtime == catalog::Runtime::WebSite;
}

std::optional<fs::path> web_root(const config::ZentrixConfig& config, std::string_view service) {
  if (service == catalog::kWebApp) return config::nginx_html_dir();
  if (service == catalog::kViewer) return config::resolve_brindle_dir(config);
  return std::nullopt;
}

fs::path native_log_path(const config::ZentrixConfig& config, std::string_view service) {
  return config::resolve_logs_dir(config) / (std::string(service) + ".log");
}

bool pid_is_running(os::Pid pid) { return os::pid_alive(pid); }

// The nginx test does not look at the service's name, so the one nginx process is owned by both
// web services at once.
bool service_owns_pid(const config::ZentrixConfig& config, std::string_view service, os::Pid pid) {
  auto process = os::read_process(pid);
  // Another user's process is never the service, whatever it runs.
  if (!process || !os::runs_as_this_user(pid)) return false;
  auto args = os::process_args(pid);
  if (is_web_service(service)) return is_managed_nginx(args, process->name);
  return required_java_version(service).has_value() && java_runs_service_jar(config, service, args);
}

std::optional<os::Pid> running_service_pid(const config::ZentrixConfig& config, std::string_view service) {
  const auto owned = [&](os::Pid pid) { return service_owns_pid(config, service, pid); };
  if (auto pid = process::verified_pid(process::pid_file_path(config, service), owned)) return pid;
  // A PID file that is gone or does not read does not make a running JVM stopped: it is
  // found by its command line (the lowest process id, should there be more than one).
  if (!required_java_version(service)) return std::nullopt;
  for (const auto& process : os::snapshot_processes()) {
    // The name is compared first, so that user and arguments are read only for processes called
    // "java".
    if (process.name == "java" && owned(process.pid)) return process.pid;
  }
  return std::nullopt;
}

bool native_service_installed(const config::ZentrixConfig& config, std::string_view service) {
  std::error_code ec;
  if (auto root = web_root(config, service)) return fs::exists(*root / "index.html", ec);
  if (!required_java_version(service)) return false;
  auto jars = config::resolve_jars_dir(config);
  auto manifest = load_jar_manifest(jars, service);
  auto on_disk = [&](const std::optional<JarEntry>& entry) {
    std::error_code e;
    // The file name comes from the manifest, so it is checked before it is joined to the jars
    // directory; an entry that does not pass counts as not on disk.
    return entry && is_safe_jar_file_name(entry->file) && fs::exists(jars / entry->file, e);
  };
  return on_disk(manifest.active) || on_disk(manifest.pending);
}

std::vector<std::string> installed_native_services(const config::ZentrixConfig& config) {
  std::vector<std::string> out;
  for (const auto name : jar_service_names()) {
    if (native_service_installed(config, name)) out.emplace_back(name);
  }
  return out;
}

// Unlike native_service_installed, this does not check that the file exists, and it ignores a
// pending entry.
std::optional<fs::path> active_jar_path(const config::ZentrixConfig& config, std::string_view service) {
  auto jars = config::resolve_jars_dir(config);
  auto manifest = load_jar_manifest(jars, service);
  if (!manifest.active || !is_safe_jar_file_name(manifest.active->file)) return std::nullopt;
  return jars / manifest.active->file;
}

// Has three outcomes: a record, an empty optional when nothing is recorded as installed, and an
// error when the record's file exists but cannot be read or parsed. A web service has one record
// under its own name, a JAR service one for each build, named after the JAR.
Result<std::optional<releases::JarBuildMeta>> installed_jar_meta(const config::ZentrixConfig& config,
                                                                 std::string_view service) {
  auto jars = config::resolve_jars_dir(config);
  std::optional<JarEntry> active;
  fs::path meta_path;
  if (is_web_service(service)) {
    meta_path = jars / (std::string(service) + ".meta.json");
  } else {
    active = load_jar_manifest(jars, service).active;
    if (!active || !is_safe_jar_file_name(active->file)) return std::nullopt;
    meta_path = jars / (active->file + ".meta.json");
  }
  std::error_code ec;
  if (!fs::exists(meta_path, ec)) {
    // Only the JAR branch sets active, so a web service without its file has nothing to make a
    // record from.
    if (!active) return std::nullopt;
    releases::JarBuildMeta meta;
    meta.service = std::string(service);
    meta.short_sha = active->short_sha;
    meta.built_at = active->built_at;
    meta.java_version = active->java_version;
    meta.jar_file = active->file;
    return meta;
  }
  auto text = os::read_trusted_file(meta_path);
  if (!text) return fail(text.error());
  auto meta = releases::parse_jar_build_meta(*text);
  if (!meta) return fail(AppError::json(meta.error()));
  return std::optional(std::move(*meta));
}

}  // namespace zentrix::services
