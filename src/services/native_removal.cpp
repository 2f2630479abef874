/*
 * Clears a JAR service from the disk in one pass: the name is checked against the catalogue, the
 * process is stopped, and then its builds, manifest, build record and PID file go. The stop comes
 * first, while the PID file through which running_service_pid looks for the process is still
 * there. The file system calls report through std::error_code instead of throwing, so a file that
 * cannot be deleted does not keep the later steps from running.
 */
#include "services/native_removal.h"

#include <filesystem>
#include <string>

#include "services/logger.h"
#include "catalog/services.h"
#include "config/store.h"
#include "process/pid_file.h"
#include "services/jar_manifest.h"
#include "services/native_process.h"

namespace zentrix::services {

namespace fs = std::filesystem;

namespace {

bool is_jar_service(std::string_view service) {
  const auto* row = catalog::find(service);
  return row != nullptr && row->runtime == catalog::Runtime::Jar;
}

// "{service}_…jar" or "{service}_…jar.meta.json": the builds the pulls wrote.
bool is_build_file(std::string_view file, std::string_view service) {
  // The size test comes first so that file[service.size()] is in range. The underscore tells apart
  // names that begin alike: for "ab", "ab_1.jar" matches and "ab-c_1.jar" does not.
  if (file.size() <= service.size() || !file.starts_with(service) || file[service.size()] != '_') return false;
  return file.ends_with(".jar") || file.ends_with(".jar.meta.json");
}

void delete_builds(const fs::path& jars, std::string_view service) {
  std::error_code ec;
  fs::directory_iterator it(jars, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!is_build_file(name, service)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

void remove_native_service(const config::ZentrixConfig& config, std::string_view service) {
  if (!is_jar_service(service)) {
    logger()->warn("Not removing {}: not a JAR service", service);
    return;
  }
  (void)stop_native_service(config, service);

  const fs::path jars = config::resolve_jars_dir(config);
  delete_builds(jars, service);

  std::error_code ec;
  const fs::path manifest = jar_manifest_path(jars, service);
  if (fs::exists(manifest, ec)) {
    fs::remove(manifest, ec);
    if (ec) logger()->warn("Failed to remove {}: {}", manifest.string(), ec.message());
  }
  std::error_code ignored;
  fs::remove(jars / (std::string(service) + ".meta.json"), ignored);
  process::remove_pid_file(config, service);
  logger()->info("Removed native service {}", service);
}

}  // namespace zentrix::services
