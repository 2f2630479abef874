#include "webserver/nginx.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/temp_dir.h"
#include "os/net.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "process/supervisor.h"
#include "releases/archive.h"
#include "cloud/storage_client.h"
#include "releases/download_check.h"
#include "releases/manifests.h"
#include "webserver/certificate_fit.h"
#include "webserver/nginx_conf.h"

namespace zentrix::webserver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultDirName = "nginx-1.26.3";
constexpr auto kStopGrace = 2s;
// How long a fresh master gets to bind its ports and write its pid file.
constexpr auto kStartWait = 5s;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("webserver");
  return l;
}

fs::path pid_file() { return nginx_dir() / "logs" / "nginx.pid"; }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The last lines of the instance's error log, for a start that failed.
std::string error_log_tail() {
  auto text = os::read_file(nginx_error_log_path());
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  return fmt::format("{}", fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), "; "));
}

// Folders nginx needs under its prefix, and a mime.types when the binary brought none.
Status prepare_prefix() {
  const fs::path dir = nginx_dir();
  std::error_code ec;
  for (const char* sub : {"conf", "logs", "temp"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return fail(AppError::io(ec));
  }
  const fs::path mime = nginx_conf_dir() / "mime.types";
  if (!fs::exists(mime, ec)) {
    if (auto written = os::write_file_atomic(mime, default_mime_types(), 0644); !written) return written;
  }
  return {};
}

// The archive's own suffix (".zip", ".tar.gz"), so that the download says what it holds.
std::string archive_suffix(std::string_view object) {
  const fs::path name = cloud::object_base_name(object);
  const fs::path stem = name.stem();
  return (stem.extension() == ".tar" ? ".tar" : "") + name.extension().string();
}

// Archives made without Unix modes (a zip) unpack the binary without its execute bit,
// and find_nginx_dir only takes a binary it can run.
void make_binaries_executable(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (!entry.path().filename().string().starts_with("nginx-") || !entry.is_directory(ec) || entry.is_symlink(ec)) {
      continue;
    }
    const fs::path binary = entry.path() / "nginx";
    const auto status = fs::symlink_status(binary, ec);
    if (ec || !fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) != fs::perms::none) {
      continue;
    }
    fs::permissions(binary, fs::perms::owner_exec, fs::perm_options::add, ec);
  }
}

struct BucketNginx {
  cloud::StorageClient client;
  releases::InfraArtifact artifact;
};

// The nginx build the release bucket offers for this platform; none when the infra
// manifest lists no such build, an error when the bucket cannot be asked.
Result<std::optional<BucketNginx>> bucket_nginx(const config::ZentrixConfig& config, const fs::path& root) {
  auto client = cloud::build_gcs_client(config);
  if (!client) return fail(client.error());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(AppError::io(ec));
  auto manifest = releases::fetch_infra_manifest(*client);
  if (!manifest) return fail(manifest.error());
  auto artifact = releases::find_infra_artifact(*manifest, "nginx");
  if (!artifact) return std::optional<BucketNginx>{};
  return std::optional<BucketNginx>{BucketNginx{*std::move(client), *std::move(artifact)}};
}

Status install_from_bucket(const BucketNginx& from, const fs::path& root, const releases::UnpackLimits& limits) {
  const std::string& object = from.artifact.object_path;
  logger()->info("nginx not found locally, downloading {}...", object);
  auto download_dir = os::PrivateTempDir::create("zelv-nginx-");
  if (!download_dir) return fail(download_dir.error());
  const fs::path archive = download_dir->path() / ("nginx" + archive_suffix(object));
  // The archive holds the program that will serve the hospital: it must be the bucket's own.
  auto size_mb = releases::download_checked_release_object(from.client, object, archive, from.artifact.sha256);
  if (!size_mb) return fail(size_mb.error());
  auto extracted = releases::extract_archive(archive, root, limits);
  std::error_code ec;
  if (!extracted) {
    // Nothing runnable was here before; a binary that a broken unpack wrote must not pass
    // for an installation, or the next start would use it and never download again.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      if (entry.path().filename().string().starts_with("nginx-")) fs::remove(entry.path() / "nginx", ec);
    }
    return fail(AppError::internal("Failed to extract nginx: " + extracted.error().message));
  }
  make_binaries_executable(root);
  const auto dir = find_nginx_dir();
  if (!dir) {
    return fail(AppError::not_found_sentence(fmt::format("nginx extracted but no nginx-*/nginx found under {}", root.string())));
  }
  logger()->info("nginx installed at {}", dir->string());
  return {};
}

// An nginx-* folder, else one installed from the release bucket, else nginx on PATH.
Status ensure_nginx_installed(const config::ZentrixConfig& config) {
  if (find_nginx_dir()) return {};
  const fs::path root = nginx_root_dir();
  auto offered = bucket_nginx(config, root);
  if (offered && *offered) return install_from_bucket(**offered, root, releases::unpack_limits(config));

  const std::string why = offered ? fmt::format("the infra manifest lists no nginx for {}", releases::kPlatformKey)
                                  : offered.error().to_string();
  if (const auto on_path = os::find_on_path("nginx")) {
    logger()->info("nginx not installed under {} and not available from the release bucket ({}); using {} from PATH",
                   root.string(), why, on_path->string());
    return {};
  }
  if (!offered) return fail(offered.error());
  return fail(AppError::not_found(
      fmt::format("nginx binary (no nginx-* folder with one under {}, none for {} in the infra manifest, none on PATH)",
                  root.string(), releases::kPlatformKey)));
}

// When the manager is killed, its nginx master is told to stop (parent-death signal) and
// ends its workers. Workers left by a master killed outright (or by an older build, whose
// master got SIGKILL) are handed to init and keep our listening sockets, so a new master
// could not bind. They are ours when they run in our prefix: the master is started there and its
// workers inherit the working directory. A master we still see running is left alone
// with its children; any other nginx is never touched.
void end_leftover_processes() {
  const fs::path dir = nginx_dir();
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(dir, ec);
  const auto master = running_nginx_pid();
  for (const auto& p : os::snapshot_processes()) {
    if (p.name != "nginx" || (master && (p.pid == *master || p.ppid == *master))) continue;
    const auto cwd = os::process_cwd(p.pid);
    if (!cwd || (*cwd != dir && *cwd != resolved)) continue;
    logger()->warn("Ending nginx process {} left over from an earlier run", p.pid);
    if (auto killed = process::kill_process_tree(p.pid); !killed) {
      logger()->warn("Could not end nginx process {}: {}", p.pid, killed.error().to_string());
    }
  }
}

}  // namespace

fs::path nginx_root_dir() {
  const fs::path web_root = config::nginx_html_dir();
  return web_root.has_parent_path() ? web_root.parent_path() : config::base_dir() / "nginx";
}

std::optional<fs::path> find_nginx_dir() {
  std::error_code ec;
  std::vector<fs::path> candidates;
  for (const auto& entry : fs::directory_iterator(nginx_root_dir(), ec)) {
    if (entry.path().filename().string().starts_with("nginx-") && os::is_executable_file(entry.path() / "nginx")) {
      candidates.push_back(entry.path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  return *std::min_element(candidates.begin(), candidates.end());
}

fs::path nginx_dir() { return find_nginx_dir().value_or(nginx_root_dir() / kDefaultDirName); }
fs::path nginx_conf_dir() { return nginx_dir() / "conf"; }
fs::path nginx_site_conf_path() { return nginx_conf_dir() / "zelv.conf"; }
fs::path nginx_error_log_path() { return nginx_dir() / "logs" / "error.log"; }
fs::path nginx_https_conf_path() { return nginx_conf_dir() / kHttpsConfName; }
fs::path nginx_certs_dir() { return nginx_conf_dir() / kCertsDirName; }

std::optional<fs::path> served_https_conf() {
  const fs::path conf = nginx_https_conf_path();
  std::error_code ec;
  if (!fs::is_regular_file(conf, ec)) return std::nullopt;
  for (const auto name : {kServerCertName, kServerKeyName}) {
    if (!fs::is_regular_file(nginx_certs_dir() / name, ec)) {
      // Without them nginx would refuse the whole configuration, HTTP included.
      logger()->warn("{} is not served: {} is missing", conf.string(), (nginx_certs_dir() / name).string());
      return std::nullopt;
    }
  }
  return conf;
}

Result<fs::path> nginx_program() {
  if (auto dir = find_nginx_dir()) return *dir / "nginx";
  if (auto found = os::find_on_path("nginx")) return *found;
  return fail(AppError::not_found(fmt::format("nginx binary (no nginx-* folder with one under {}, none on PATH)",
                                              nginx_root_dir().string())));
}

os::Command nginx_command(const fs::path& program, std::vector<std::string> extra, std::string description) {
  os::Command c;
  const fs::path prefix = nginx_dir();
  c.argv = {program.string(), "-p", forward_slash_path(prefix) + "/", "-c", forward_slash_path(nginx_site_conf_path()),
            // Without -e nginx opens its compiled-in error log before it reads ours.
            "-e", "logs/error.log"};
  c.argv.insert(c.argv.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  c.description = std::move(description);
  c.working_dir = prefix;
  c.timeout = 60s;
  return c;
}

std::optional<os::Pid> running_nginx_pid() {
  return process::verified_pid(pid_file(), [](os::Pid pid) {
    const auto process = os::read_process(pid);
    if (!process || process->name != "nginx") return false;
    // The master keeps its command line in its title: "nginx: master process <argv...>".
    const std::string prefix = forward_slash_path(nginx_dir()) + "/";
    const auto args = os::process_args(pid);
    return std::any_of(args.begin(), args.end(),
                       [&](const auto& arg) { return arg.find(prefix) != std::string::npos; });
  });
}

bool nginx_running() { return running_nginx_pid().has_value(); }

namespace {

// "{key length}\n{key}{certificate}".
std::string pair_text(std::string_view key, std::string_view cert) {
  return fmt::format("{}\n{}{}", key.size(), key, cert);
}

}  // namespace

void finish_interrupted_pair() {
  // A certificate pair whose install was cut short goes in whole before nginx reads it.
  if (auto certs = os::OpenFolder::open_trusted(nginx_certs_dir(), false)) {
    if (auto finished = finish_certificate_pair(*certs); !finished) {
      logger()->warn("HTTPS: the new certificate and key could not be put in place: {}", finished.error().message);
    }
  }
}

Status install_certificate_pair(const os::OpenFolder& certs, std::string_view key, std::string_view cert) {
  // An earlier interrupted pair is finished first, so that this one is whole on its own.
  if (auto finished = finish_certificate_pair(certs); !finished) return finished;
  if (auto ok = certs.write_file(kPendingPairName, pair_text(key, cert), os::kOwnerOnly); !ok) return ok;
  return finish_certificate_pair(certs);
}

Status finish_certificate_pair(const os::OpenFolder& certs) {
  auto pending = certs.read_own_file(kPendingPairName);
  if (!pending) return pending.error().kind == ErrorKind::NotFound ? Status{} : fail(pending.error());
  // Written whole or not at all: a text that does not split is not one of ours.
  const auto newline = pending->find('\n');
  std::size_t key_size = 0;
  const bool sized = newline != std::string::npos && newline > 0 &&
                     std::all_of(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(newline),
                                 [](char c) { return c >= '0' && c <= '9'; });
  if (sized) key_size = std::stoull(pending->substr(0, newline));
  if (!sized || key_size > pending->size() - newline - 1) {
    logger()->warn("{} is not a certificate pair; removed", kPendingPairName);
    return certs.remove_file(kPendingPairName);
  }
  const std::string_view key = std::string_view(*pending).substr(newline + 1, key_size);
  const std::string_view cert = std::string_view(*pending).substr(newline + 1 + key_size);
  if (auto ok = certs.write_file(kServerKeyName, key, os::kOwnerOnly); !ok) return ok;
  if (auto ok = certs.write_file(kServerCertName, cert, 0644); !ok) return ok;
  return certs.remove_file(kPendingPairName);
}

Status ensure_nginx(const config::ZentrixConfig& config) {
  if (auto installed = ensure_nginx_installed(config); !installed) return installed;
  auto program = nginx_program();
  if (!program) return fail(program.error());

  const fs::path web_root = config::nginx_html_dir();
  std::error_code ec;
  if (!fs::exists(web_root / "index.html", ec)) {
    return fail(AppError::not_found_sentence(
        fmt::format("UI not deployed at {} — run `pull-jars` first", web_root.string())));
  }

  // What nginx serves is asked again now, as a folder may have changed hands or become a
  // link since the save: a viewer tree that others may change is not served at all, and a
  // data folder the settings no longer take gets no file server.
  if (auto checked = config::check_setting_in_use("brindle_dir", config::resolve_brindle_dir(config).string());
      !checked) {
    return fail(checked.error());
  }
  finish_interrupted_pair();
  auto values = site_values(config, nginx_conf_dir() / "mime.types", web_root);
  values.https_conf = served_https_conf();
  if (values.https_conf) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    for (const auto& problem : certificate_problems(nginx_certs_dir() / kServerCertName, nginx_certs_dir() / kServerKeyName,
                                                     config.server_ip, now)) {
      logger()->warn("HTTPS: {}; run the HTTPS setup again for a new one", problem);
    }
  }
  if (!values.data_root && config.zelv_data_path && !config.zelv_data_path->empty()) {
    logger()->warn("zelv_data_path is not served on port 81: {}",
                   config::data_folder_problem(*config.zelv_data_path).value_or("refused"));
  }
  auto text = build_zelv_conf(values);
  if (!text) return fail(text.error());
  if (auto prepared = prepare_prefix(); !prepared) return prepared;
  if (auto written = os::write_file_atomic(nginx_site_conf_path(), *text, 0644); !written) return written;

  if (nginx_running()) {
    const auto reload_command = nginx_command(*program, {"-s", "reload"}, "Reload nginx");
    auto reload = os::run_command(reload_command);
    if (!reload) return fail(AppError::io(reload.error().message));
    if (reload->success()) {
      logger()->info("nginx config reloaded");
      return {};
    }
    logger()->warn("nginx reload failed, starting it anew: {}", os::command_failure_text(reload_command, *reload));
  }

  auto test = os::run_command(nginx_command(*program, {"-t"}, "Test nginx configuration"));
  if (!test) return fail(AppError::io(test.error().message));
  if (!test->success() && values.https_conf) {
    // A damaged HTTPS block must not take the web application down with it.
    logger()->warn("nginx refuses the configuration with {}; serving without HTTPS: {}", values.https_conf->string(),
                   test->stderr_text);
    values.https_conf.reset();
    auto plain = build_zelv_conf(values);
    if (!plain) return fail(plain.error());
    if (auto written = os::write_file_atomic(nginx_site_conf_path(), *plain, 0644); !written) return written;
    test = os::run_command(nginx_command(*program, {"-t"}, "Test nginx configuration"));
    if (!test) return fail(AppError::io(test.error().message));
    if (test->success() && nginx_running()) return reload_nginx();
  }
  if (!test->success()) return fail(AppError::internal("nginx config test failed: " + test->stderr_text));

  end_leftover_processes();
  const auto start = nginx_command(*program, {"-g", "daemon off;"}, "Start nginx");
  os::SupervisedSpawn spawn;
  spawn.program = start.argv.front();
  spawn.args.assign(start.argv.begin() + 1, start.argv.end());
  spawn.working_dir = start.working_dir;
  spawn.output_file = nginx_error_log_path();
  // Told to stop when this program dies, the master takes its workers with it: none is
  // left serving with the listening sockets.
  spawn.ends_its_children = true;
  auto pid = process::spawn_service_process(spawn);
  if (!pid) return fail(AppError::internal("Failed to start nginx: " + pid.error().to_string()));

  // A master that cannot bind its ports exits at once; report that instead of a start.
  const bool up =
      wait_until([&] { return !os::pid_alive(*pid) || process::read_pid_file(pid_file()) == *pid; }, kStartWait);
  if (!os::pid_alive(*pid)) {
    return fail(AppError::internal("Failed to start nginx: it exited at once: " + error_log_tail()));
  }
  if (!up) logger()->warn("nginx (PID {}) has not written its pid file yet", *pid);
  logger()->info("nginx started on port {}", kWebAppPort);
  return {};
}

Status reload_nginx() {
  if (!nginx_running()) return {};
  finish_interrupted_pair();
  auto program = nginx_program();
  if (!program) return fail(program.error());
  const auto command = nginx_command(*program, {"-s", "reload"}, "Reload nginx");
  auto reload = os::run_command(command);
  if (!reload) return fail(AppError::io(reload.error().message));
  if (!reload->success()) return fail(AppError::internal(os::command_failure_text(command, *reload)));
  logger()->info("nginx reloaded");
  return {};
}

Status stop_nginx() {
  if (const auto pid = running_nginx_pid()) {
    if (auto program = nginx_program()) {
      (void)os::run_command(nginx_command(*program, {"-s", "quit"}, "Stop nginx"));
      wait_until([&] { return !os::pid_alive(*pid); }, kStopGrace);
    }
    if (os::pid_alive(*pid)) {
      if (auto killed = process::kill_process_tree(*pid); !killed) {
        logger()->warn("Could not end nginx process {}: {}", *pid, killed.error().to_string());
      }
    }
  }
  // Workers whose master died with a killed manager still serve our ports.
  end_leftover_processes();
  const auto answering = [] {
    for (const std::uint16_t port : {kWebAppPort, kFileServerPort, kViewerPort}) {
      if (os::tcp_connect_time("127.0.0.1", port, 200ms)) return std::optional<std::uint16_t>(port);
    }
    return std::optional<std::uint16_t>();
  };
  wait_until([&] { return !answering(); }, kStopGrace);
  if (const auto port = answering()) {
    return fail(AppError::internal(fmt::format("nginx stopped, but port {} still answers", *port)));
  }
  logger()->info("nginx stopped");
  return {};
}

}  // namespace zentrix::webserver
