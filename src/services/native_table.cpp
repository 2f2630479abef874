#include "services/native_table.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/file.h"
#include "process/pid_file.h"
#include "services/jar_manifest.h"

namespace zentrix::services {

namespace {

namespace fs = std::filesystem;

struct NativeService {
  std::string_view name;
  std::optional<std::uint16_t> port;
  std::optional<std::string_view> database;
  bool jar = true;
};

constexpr std::array<NativeService, 14> kServices{{
    {"zelv-pelvan", 8081, "zelv_im"},
    {"zelv-orv", 8082, "zelv_orv"},
    {"zelv-pacs", 8083, "zelv_dicom"},
    {"zelv-auth", 8080, "zelv_auth"},
    {"zelv-tarvik", 8087, "zelv_med"},
    {"zelv-jomble", 8084, "zelv_path"},
    {"zelv-comm", 8085, "zelv_im"},
    {"zelv-realtime", 8086, "zelv_im"},
    {"zelv-bridge", 8094, "zelv_bridge"},
    {"zelv-vendral", 8089, "zelv_im"},
    {"zelv-counter", 8095, "zelv_im"},
    {"zelv-integration", 8088, "zelv_integration"},
    {"zelv-ostrel", std::nullopt, std::nullopt, false},
    {"brindle", 3000, std::nullopt, false},
}};

constexpr auto kNames = [] {
  std::array<std::string_view, kServices.size()> names{};
  for (std::size_t i = 0; i < kServices.size(); ++i) names[i] = kServices[i].name;
  return names;
}();

const NativeService* find(std::string_view name) {
  auto it = std::find_if(kServices.begin(), kServices.end(), [&](const auto& s) { return s.name == name; });
  return it == kServices.end() ? nullptr : &*it;
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  auto ca = fs::weakly_canonical(a, ec1);
  auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

std::string last_component(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool java_runs_service_jar(const config::ZentrixConfig& config, std::string_view service,
                           const std::vector<std::string>& args) {
  if (args.empty() || last_component(args.front()) != "java") return false;
  auto jar = std::find(args.begin() + 1, args.end(), "-jar");
  if (jar == args.end() || jar + 1 == args.end()) return false;
  fs::path path(*(jar + 1));
  std::string file = path.filename().string();
  std::string prefix = std::string(service) + "_";
  return path.is_absolute() && file.starts_with(prefix) && file.ends_with(".jar") &&
         same_dir(path.parent_path(), config::resolve_jars_dir(config));
}

bool is_managed_nginx(const std::vector<std::string>& args, std::string_view name) {
  if (name != "nginx" || args.empty()) return false;
  std::string base = config::base_dir().string();
  if (base.empty()) return false;
  // nginx rewrites its own argv ("nginx: master process /usr/sbin/nginx -p <prefix> ..."),
  // so the prefix is looked for in the whole text.
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    auto at = a.find(base);
    return at != std::string::npos &&
           (at + base.size() == a.size() || a[at + base.size()] == '/' || a[at + base.size()] == ' ');
  });
}

}  // namespace

std::span<const std::string_view> jar_service_names() { return kNames; }

std::optional<std::uint16_t> native_service_port(std::string_view service) {
  const auto* s = find(service);
  return s ? s->port : std::nullopt;
}

std::optional<std::uint16_t> management_port(std::string_view service) {
  const auto* s = find(service);
  if (s != nullptr && s->jar) return static_cast<std::uint16_t>(*s->port + 1000);
  return native_service_port(service);
}

std::optional<std::string_view> required_java_version(std::string_view service) {
  const auto* s = find(service);
  if (s == nullptr || !s->jar) return std::nullopt;
  return std::string_view("25");
}

std::optional<std::string_view> native_service_database(std::string_view service) {
  const auto* s = find(service);
  return s ? s->database : std::nullopt;
}

bool is_web_service(std::string_view service) { return service == "zelv-ostrel" || service == "brindle"; }

fs::path native_log_path(const config::ZentrixConfig& config, std::string_view service) {
  return config::resolve_logs_dir(config) / (std::string(service) + ".log");
}

bool pid_is_running(os::Pid pid) { return os::pid_alive(pid); }

bool service_owns_pid(const config::ZentrixConfig& config, std::string_view service, os::Pid pid) {
  auto process = os::read_process(pid);
  if (!process) return false;
  auto args = os::process_args(pid);
  if (is_web_service(service)) return is_managed_nginx(args, process->name);
  return required_java_version(service).has_value() && java_runs_service_jar(config, service, args);
}

std::optional<os::Pid> running_service_pid(const config::ZentrixConfig& config, std::string_view service) {
  return process::verified_pid(process::pid_file_path(config, service),
                               [&](os::Pid pid) { return service_owns_pid(config, service, pid); });
}

bool native_service_installed(const config::ZentrixConfig& config, std::string_view service) {
  std::error_code ec;
  if (service == "zelv-ostrel") return fs::exists(config::nginx_html_dir() / "index.html", ec);
  if (service == "brindle") return fs::exists(config::resolve_brindle_dir(config) / "index.html", ec);
  if (!required_java_version(service)) return false;
  auto jars = config::resolve_jars_dir(config);
  auto manifest = load_jar_manifest(jars, service);
  auto on_disk = [&](const std::optional<JarEntry>& entry) {
    std::error_code e;
    return entry && is_safe_jar_file_name(entry->file) && fs::exists(jars / entry->file, e);
  };
  return on_disk(manifest.active) || on_disk(manifest.pending);
}

std::vector<std::string> installed_native_services(const config::ZentrixConfig& config) {
  std::vector<std::string> out;
  for (const auto& s : kServices) {
    if (s.jar && native_service_installed(config, s.name)) out.emplace_back(s.name);
  }
  for (const auto& s : kServices) {
    if (!s.jar && native_service_installed(config, s.name)) out.emplace_back(s.name);
  }
  return out;
}

std::optional<fs::path> active_jar_path(const config::ZentrixConfig& config, std::string_view service) {
  auto jars = config::resolve_jars_dir(config);
  auto manifest = load_jar_manifest(jars, service);
  if (!manifest.active || !is_safe_jar_file_name(manifest.active->file)) return std::nullopt;
  return jars / manifest.active->file;
}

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
    if (!active) return std::nullopt;
    releases::JarBuildMeta meta;
    meta.service = std::string(service);
    meta.short_sha = active->short_sha;
    meta.built_at = active->built_at;
    meta.java_version = active->java_version;
    meta.jar_file = active->file;
    return meta;
  }
  auto text = os::read_file(meta_path);
  if (!text) return fail(text.error());
  auto meta = releases::parse_jar_build_meta(*text);
  if (!meta) return fail(AppError::json(meta.error()));
  return std::optional(std::move(*meta));
}

std::string_view actuator_verdict_text(ActuatorVerdict verdict) {
  switch (verdict) {
    case ActuatorVerdict::Up: return "up";
    case ActuatorVerdict::Down: return "down";
    case ActuatorVerdict::Undetermined: break;
  }
  return "undetermined";
}

ActuatorVerdict actuator_verdict(long status, std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto it = json.find("status");
    if (it != json.end() && it->is_string()) {
      return it->get_ref<const std::string&>() == "UP" ? ActuatorVerdict::Up : ActuatorVerdict::Down;
    }
  }
  if (status >= 200 && status <= 299) return ActuatorVerdict::Up;
  if (status == 401 || status == 403 || status == 404 || status == 405) return ActuatorVerdict::Undetermined;
  return ActuatorVerdict::Down;
}

ActuatorProbe probe_actuator_health(const HttpClient& client, const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  const auto sent = std::chrono::steady_clock::now();
  auto response = client(request);
  if (!response) return {};
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  return {true, actuator_verdict(response->status, response->body), static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace zentrix::services
