#include "updates/jar_pull.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "catalog/services.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/file.h"
#include "os/temp_dir.h"
#include "releases/archive.h"
#include "releases/download_check.h"
#include "releases/jre.h"
#include "releases/manifests.h"
#include "services/jar_manifest.h"
#include "services/native_table.h"
#include "webserver/nginx.h"
#include "updates/jar_lock.h"
#include "updates/logger.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOstrelTemplateObject = "templates/nginx/zelv-ostrel.conf";

std::string utc_time_text(std::string_view format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, std::string(format).c_str(), &tm);
  return std::string(buffer, n);
}

std::string sha_suffix(std::string_view short_sha) {
  std::string out;
  for (const char c : short_sha) {
    if (out.size() == 7) break;
    const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ascii_alnum) out += c;
  }
  return out;
}

std::string jar_name_stem(std::string_view service, std::string_view short_sha, std::string_view time_text) {
  const std::string suffix = sha_suffix(short_sha);
  return suffix.empty() ? fmt::format("{}_{}", service, time_text) : fmt::format("{}_{}-{}", service, time_text, suffix);
}

struct Meta {
  std::string bytes;
  releases::JarBuildMeta parsed;
};

Result<Meta> fetch_meta(const cloud::StorageClient& client, std::string_view service) {
  auto bytes = cloud::download_release_object(client, fmt::format("jars/{}/latest/meta.json", service));
  if (!bytes) return fail(bytes.error());
  auto parsed = releases::parse_jar_build_meta(*bytes);
  if (!parsed) return fail(AppError::json(parsed.error()));
  return Meta{*std::move(bytes), *std::move(parsed)};
}

std::string staging_prefix(const fs::path& dir) { return "." + dir.filename().string() + ".staging-"; }

// The new tree is unpacked beside the live one and only then swapped in: a download or
// unpack that fails leaves the served tree exactly as it was. The previous tree stays
// as "<dir>.bak" until the next pull.
Status install_bundle_tree(std::string_view name, const fs::path& archive, const fs::path& dir,
                           const releases::UnpackLimits& limits) {
  const fs::path parent = dir.parent_path();
  if (auto made = os::create_dirs(parent); !made) return made;
  auto staging = os::PrivateTempDir::create(staging_prefix(dir), parent);
  if (!staging) return fail(staging.error());
  if (auto extracted = releases::extract_archive(archive, staging->path(), limits); !extracted) {
    return fail(AppError::internal(fmt::format("Failed to extract {} tarball: {}", name, extracted.error().message)));
  }
  // nginx's workers (another user) read the tree.
  if (auto st = os::set_mode(staging->path(), 0755); !st) return fail(st.error());

  const fs::path backup = fs::path(dir).replace_extension("bak");
  std::error_code ec;
  fs::remove_all(backup, ec);
  const bool had_live = fs::exists(dir, ec);
  if (had_live) {
    fs::rename(dir, backup, ec);
    if (ec) return fail(AppError::io(ec));
  }
  fs::rename(staging->path(), dir, ec);
  if (ec) {
    std::error_code restore;
    if (had_live) fs::rename(backup, dir, restore);
    return fail(AppError::io(ec));
  }
  return {};
}

// The web application's nginx site as the bucket ships it, kept in our prefix beside the
// served zelv.conf (which the program writes itself); only our instance is reloaded.
void install_ostrel_template(const cloud::StorageClient& client) {
  auto text = cloud::download_release_object(client, kOstrelTemplateObject);
  if (!text) {
    logger()->warn("Failed to download nginx config template: {}", text.error().to_string());
    return;
  }
  const fs::path target = webserver::nginx_conf_dir() / fmt::format("{}.conf", catalog::kWebApp);
  if (auto written = os::write_file_atomic(target, *text, 0644); !written) {
    logger()->warn("Failed to write nginx config template {}: {}", target.string(), written.error().to_string());
    return;
  }
  if (auto reloaded = webserver::reload_nginx(); !reloaded) {
    logger()->warn("nginx reload failed: {}", reloaded.error().to_string());
  }
}

Result<JarPullResult> pull_bundle(const cloud::StorageClient& client, const config::ZentrixConfig& config,
                                  std::string_view name) {
  const fs::path dir = *services::web_root(config, name);
  // Root unpacks the tree beside the served one and swaps it in, and nginx serves it to
  // every browser: the folder is asked again now, as it may have changed hands or become
  // a link since the save.
  if (name == catalog::kViewer) {
    if (auto checked = config::check_setting_in_use("brindle_dir", dir.string()); !checked) {
      return fail(checked.error());
    }
  }
  auto meta = fetch_meta(client, name);
  if (!meta) return fail(meta.error());

  // The download and the unpacked tree are kept beside the served one, not in the
  // system's temporary folder: a pull that was killed leaves them where the next pull of
  // the same bundle (under its lock) finds and removes them.
  const fs::path parent = dir.parent_path();
  const std::string download_prefix = "." + dir.filename().string() + ".download-";
  os::remove_leftover_dirs(parent, download_prefix);
  os::remove_leftover_dirs(parent, staging_prefix(dir));
  if (auto made = os::create_dirs(parent); !made) return fail(made.error());
  auto download_dir = os::PrivateTempDir::create(download_prefix, parent);
  if (!download_dir) return fail(download_dir.error());
  const fs::path archive = download_dir->path() / fmt::format("{}.tar.gz", name);
  // The bundle is served to every browser of the hospital: it must be the bucket's own.
  auto size_mb = releases::download_checked_release_object(client, fmt::format("jars/{}/latest/{}.tar.gz", name, name),
                                                           archive, meta->parsed.sha256);
  if (!size_mb) return fail(size_mb.error());

  if (auto installed = install_bundle_tree(name, archive, dir, releases::unpack_limits(config)); !installed) {
    return fail(installed.error());
  }
  const bool is_web_app = name == catalog::kWebApp;
  if (is_web_app) install_ostrel_template(client);

  const fs::path jars_dir = config::resolve_jars_dir(config);
  if (auto written = os::write_file_atomic(jars_dir / fmt::format("{}.meta.json", name), meta->bytes, 0644);
      !written) {
    return fail(written.error());
  }
  if (!is_web_app) {
    if (auto reloaded = webserver::reload_nginx(); !reloaded) {
      logger()->warn("nginx reload failed: {}", reloaded.error().to_string());
    }
  }
  logger()->info("Pulled {} (sha: {}, {:.1f} MB)", name, meta->parsed.short_sha, *size_mb);
  return JarPullResult{std::string(name), true, dir.string(), meta->parsed.short_sha, *size_mb,
                       fmt::format("{} build {} installed", name, meta->parsed.short_sha)};
}

Result<JarPullResult> pull_jar(const cloud::StorageClient& client, const config::ZentrixConfig& config,
                               std::string_view service, const DownloadProgressFn& progress) {
  const fs::path jars_dir = config::resolve_jars_dir(config);
  // Root writes the JAR and runs it: the folder is asked again now (it may have changed
  // hands or become a link since the save), and everything is written relative to it
  // as opened here, never through a link found at a name later.
  if (auto checked = config::check_setting_in_use("jars_dir", jars_dir.string()); !checked) {
    return fail(checked.error());
  }
  auto folder = os::OpenFolder::open_trusted(jars_dir, true);
  if (!folder) return fail(folder.error());
  auto meta = fetch_meta(client, service);
  if (!meta) return fail(meta.error());

  // What an earlier pull killed half way left (the pull holds the service's lock). A
  // manifest that does not read ends the pull here, before anything is downloaded.
  if (auto swept = services::sweep_unfinished_downloads(jars_dir, service); !swept) return fail(swept.error());
  const std::string file = unique_jar_name(jars_dir, service, meta->parsed.short_sha, utc_time_text("%Y%m%d-%H%M%S"));
  const fs::path target = jars_dir / file;
  const std::string record = file + ".meta.json";
  // A build that is not staged below is named nowhere: it would only keep the disk full.
  const auto drop = [&](const AppError& error) {
    (void)folder->remove_file(file);
    (void)folder->remove_file(record);
    return fail(error);
  };
  const std::string object = fmt::format("jars/{}/latest/{}.jar", service, service);
  auto bytes = stream_release_object_into(client, object, *folder, file, progress);
  if (!bytes) return drop(bytes.error());
  // The JAR will run as a hospital service: it must be the bucket's own.
  if (auto checked = releases::verify_bucket_download(client, cloud::release_bucket(), object, target,
                                                      meta->parsed.sha256);
      !checked) {
    return drop(checked.error());
  }
  if (auto written = folder->write_file(record, meta->bytes, 0644); !written) return drop(written.error());

  const double size_mb = static_cast<double>(*bytes) / kBytesPerMb;
  services::JarEntry staged{.file = file,
                            .short_sha = meta->parsed.short_sha,
                            .built_at = meta->parsed.built_at,
                            .java_version = meta->parsed.java_version,
                            .size_mb = size_mb,
                            .downloaded_at = base::now_rfc3339(base::TimeSuffix::Offset)};
  std::optional<services::JarEntry> replaced;
  auto saved = services::edit_jar_manifest(jars_dir, service, [&](services::JarManifest& m) -> Result<bool> {
    replaced = m.set_pending(std::move(staged));
    return true;
  });
  if (!saved) return drop(saved.error());
  // The build this one replaces in the pending slot is named nowhere now.
  if (replaced && services::is_safe_jar_file_name(replaced->file)) {
    (void)folder->remove_file(replaced->file);
    (void)folder->remove_file(replaced->file + ".meta.json");
    logger()->info("{}: removed the earlier pending build {}", service, replaced->file);
  }

  logger()->info("Pulled {} → pending {} (sha: {}, {:.1f} MB)", service, file, meta->parsed.short_sha, size_mb);
  return JarPullResult{std::string(service), true, target.string(), meta->parsed.short_sha, size_mb,
                       fmt::format("{} build {} downloaded", service, meta->parsed.short_sha)};
}

// The Java version a pulled service runs on: that of its installed (active) build, else
// the table's.
std::optional<std::string> java_version_for(const config::ZentrixConfig& config, std::string_view service) {
  if (auto meta = services::installed_jar_meta(config, service); meta && *meta && !(*meta)->java_version.empty()) {
    return (*meta)->java_version;
  }
  if (auto required = services::required_java_version(service)) return std::string(*required);
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json jar_pull_result_to_json(const JarPullResult& r) {
  nlohmann::ordered_json j = {{"service", r.service},     {"success", r.success}, {"local_path", r.local_path},
                              {"short_sha", r.short_sha}, {"size_mb", r.size_mb}, {"message", r.message}};
  // Only an update of a service that was not running has it.
  if (r.staged) j["staged"] = true;
  return j;
}

nlohmann::ordered_json pull_all_result_to_json(const PullAllResult& r) {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& row : r.results) rows.push_back(jar_pull_result_to_json(row));
  return {{"results", std::move(rows)}, {"total_size_mb", r.total_size_mb}};
}

nlohmann::ordered_json jar_update_progress_to_json(const JarUpdateProgress& p) {
  return {{"service", p.service}, {"phase", p.phase}, {"message", p.message}, {"downloaded", p.downloaded},
          {"total", p.total},     {"percent", p.percent}, {"index", p.index},   {"count", p.count}};
}

std::string versioned_jar_name(std::string_view service, std::string_view short_sha) {
  return jar_name_stem(service, short_sha, utc_time_text("%Y%m%d-%H%M%S")) + ".jar";
}

std::string unique_jar_name(const fs::path& dir, std::string_view service, std::string_view short_sha,
                            std::string_view time_text) {
  const std::string stem = jar_name_stem(service, short_sha, time_text);
  std::string name = stem + ".jar";
  std::error_code ec;
  for (int n = 2; fs::exists(dir / name, ec) || fs::is_symlink(dir / name, ec); ++n) {
    name = fmt::format("{}-{}.jar", stem, n);
  }
  return name;
}

Result<std::uint64_t> stream_release_object_into(const cloud::StorageClient& client, std::string_view object,
                                                 const os::OpenFolder& folder, std::string_view name,
                                                 const DownloadProgressFn& progress) {
  std::uint64_t total = 0;
  if (auto listed = cloud::list_bucket_objects(client, cloud::release_bucket(), object)) {
    for (const auto& o : *listed) {
      if (o.name == object) total = o.size > 0 ? static_cast<std::uint64_t>(o.size) : 0;
    }
  }
  const DownloadProgressFn report = progress ? progress : [](std::uint64_t, std::uint64_t) {};
  report(0, total);
  std::uint64_t last = 0;
  auto size = cloud::download_object_into(client, cloud::release_bucket(), object, folder, name,
                                          [&](std::uint64_t done, std::uint64_t) {
                                            if (done == last) return;
                                            last = done;
                                            report(done, total);
                                          });
  if (!size) return fail(size.error());
  auto written = folder.open_read(name);
  if (!written) return fail(written.error());
  return written->size();
}

std::vector<std::string_view> module_service_names() {
  std::vector<std::string_view> out;
  for (const auto name : services::jar_service_names()) {
    if (!services::is_web_service(name)) out.push_back(name);
  }
  return out;
}

bool is_module_service(std::string_view service) {
  const auto modules = module_service_names();
  return std::find(modules.begin(), modules.end(), service) != modules.end();
}

AppError unknown_service_error(std::string_view service) {
  return AppError::validation(
      fmt::format("Unknown service: '{}'. Valid services: {}", base::printable(service), fmt::join(module_service_names(), ", ")));
}

Status check_native_service_name(std::string_view service) {
  if (is_module_service(service) || services::is_web_service(service)) return {};
  return fail(unknown_service_error(service));
}

Result<JarPullResult> pull_latest_build(std::string_view service, const DownloadProgressFn& progress) {
  if (auto named = check_native_service_name(service); !named) return fail(named.error());
  auto config = config::load_config();
  if (!config) return fail(config.error());
  // Not even the lock file is made in a folder another user may change.
  const fs::path jars_dir = config::resolve_jars_dir(*config);
  if (auto checked = config::check_setting_in_use("jars_dir", jars_dir.string()); !checked) {
    return fail(checked.error());
  }
  auto lock = lock_jar_service(jars_dir, service);
  if (!lock) return fail(lock.error());
  return pull_locked_build(*config, service, progress);
}

Result<JarPullResult> pull_locked_build(const config::ZentrixConfig& config, std::string_view service,
                                        const DownloadProgressFn& progress) {
  auto client = cloud::build_gcs_client(config);
  if (!client) return fail(client.error());

  if (service == catalog::kWebApp) return pull_ostrel_bundle(*client, config);
  if (service == catalog::kViewer) return pull_brindle_bundle(*client, config);
  return pull_jar(*client, config, service, progress);
}

Result<JarPullResult> pull_brindle_bundle(const cloud::StorageClient& client, const config::ZentrixConfig& config) {
  return pull_bundle(client, config, catalog::kViewer);
}

Result<JarPullResult> pull_ostrel_bundle(const cloud::StorageClient& client, const config::ZentrixConfig& config) {
  return pull_bundle(client, config, catalog::kWebApp);
}

PullAllResult pull_service_jars(const std::vector<std::string>& services) {
  PullAllResult out;
  for (const auto& name : services) {
    auto pulled = pull_latest_build(name, {});
    if (pulled) {
      out.total_size_mb += pulled->size_mb;
      out.results.push_back(*std::move(pulled));
    } else {
      out.results.push_back(JarPullResult{name, false, "", "", 0, user_message(pulled.error())});
    }
  }
  // The rows say which service failed; a runtime's failure is in the log.
  (void)ensure_service_jres(out.results);
  return out;
}

std::vector<std::string> ensure_service_jres(const std::vector<JarPullResult>& results) {
  std::vector<std::string> failures;
  auto config = config::load_config();
  if (!config) {
    failures.push_back(fmt::format("Failed to ensure JREs: {}", config.error().to_string()));
    logger()->warn("{}", failures.back());
    return failures;
  }
  std::set<std::string> versions;
  for (const auto& row : results) {
    if (!row.success) continue;
    if (auto version = java_version_for(*config, row.service); version && !version->empty()) versions.insert(*version);
  }
  for (const auto& version : versions) {
    if (auto jre = releases::ensure_jre(*config, version); !jre) {
      failures.push_back(fmt::format("Failed to ensure JRE {}: {}", version, jre.error().to_string()));
      logger()->warn("{}", failures.back());
    }
  }
  return failures;
}

void report_setup_jar_download_progress(const SetupJarDownloadContext& context, std::uint64_t downloaded,
                                        std::uint64_t total) {
  if (!context.sink) return;
  JarUpdateProgress p;
  p.service = context.service;
  p.phase = "downloading";
  p.message = fmt::format("Downloading {} ({}/{})…", context.service, context.index, context.count);
  p.downloaded = downloaded;
  p.total = total;
  p.percent = total != 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0;
  p.index = context.index;
  p.count = context.count;
  context.sink(p);
}

}  // namespace zentrix::updates
