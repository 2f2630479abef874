#pragma once

// Pulls of the native services' builds from the release bucket. A JAR service's new
// build is downloaded under a fresh, versioned name beside the running one and staged as
// the pending entry of its JAR manifest (the next start makes it active). The two web
// bundles are unpacked and swapped in at once: their trees are what nginx serves.
//
// Everything downloaded is checked before it is kept: against the SHA-256 its build
// record gives, else against the MD5 the bucket lists for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cloud/storage_client.h"
#include "os/file.h"
#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::updates {

inline constexpr double kBytesPerMb = 1024.0 * 1024.0;

struct JarPullResult {
  std::string service;
  bool success = false;
  std::string local_path;  // the new JAR, or the folder a bundle went into
  std::string short_sha;
  double size_mb = 0;
  std::string message;  // which service and build it got ("<service> build <sha> downloaded"), or the error's user text
  bool staged = false;  // the service was not running: the build waits for its next start
  friend bool operator==(const JarPullResult&, const JarPullResult&) = default;
};

struct PullAllResult {
  std::vector<JarPullResult> results;
  double total_size_mb = 0;
};

// The payload of the "jar-update-progress" event.
struct JarUpdateProgress {
  std::string service;
  std::string phase;  // "downloading", "stopping", "starting"
  std::string message;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percent = 0;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  friend bool operator==(const JarUpdateProgress&, const JarUpdateProgress&) = default;
};

// (bytes received so far, expected bytes or 0 when unknown).
using DownloadProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;
// Where progress events go; the GUI's event channel when there is one.
using ProgressEventSink = std::function<void(const JarUpdateProgress&)>;

inline constexpr std::string_view kJarUpdateProgressEvent = "jar-update-progress";

[[nodiscard]] nlohmann::ordered_json jar_pull_result_to_json(const JarPullResult& result);
[[nodiscard]] nlohmann::ordered_json pull_all_result_to_json(const PullAllResult& result);
[[nodiscard]] nlohmann::ordered_json jar_update_progress_to_json(const JarUpdateProgress& progress);

// "{service}_{%Y%m%d-%H%M%S}-{first 7 ASCII letters or digits of the sha}.jar" for the
// current UTC time, "{service}_{time}.jar" when the sha has none.
[[nodiscard]] std::string versioned_jar_name(std::string_view service, std::string_view short_sha);
// The same name for a given time text, made unique in `dir`: when a file of that name is
// already there (a pull in the same second), "-2", "-3"… goes before ".jar", so a file a
// running service holds is never written over.
[[nodiscard]] std::string unique_jar_name(const std::filesystem::path& dir, std::string_view service,
                                          std::string_view short_sha, std::string_view time_text);

// Streams one release-bucket object into the new file `name` of `folder` (made relative to
// it, nothing already there written over or through), reporting (0, total) first and then
// the running count; total comes from the bucket listing (0 when not listed). Returns the
// bytes written.
[[nodiscard]] Result<std::uint64_t> stream_release_object_into(const cloud::StorageClient& client,
                                                               std::string_view object, const os::OpenFolder& folder,
                                                               std::string_view name,
                                                               const DownloadProgressFn& progress);

// The twelve module services (the JAR services without the two web bundles), in table order.
[[nodiscard]] std::vector<std::string_view> module_service_names();
[[nodiscard]] bool is_module_service(std::string_view service);

// Validation "Unknown service: '{service}'. Valid services: {the twelve modules}".
[[nodiscard]] AppError unknown_service_error(std::string_view service);
// Accepts the native services' names (the module services, "zelv-ostrel", "brindle"),
// exactly. Else Validation "Unknown service: '{}'. Valid services: {the twelve modules}".
[[nodiscard]] Status check_native_service_name(std::string_view service);

// Pulls one service: a JAR service's build is staged as pending; "zelv-ostrel" and
// "brindle" are installed at once. Runs under the service's lock (updates/jar_lock.h).
[[nodiscard]] Result<JarPullResult> pull_latest_build(std::string_view service, const DownloadProgressFn& progress);
// The same for a checked name whose lock the caller already holds.
[[nodiscard]] Result<JarPullResult> pull_locked_build(const config::ZentrixConfig& config, std::string_view service,
                                                      const DownloadProgressFn& progress);

// Pulls each name in order (a failure becomes a row) and then makes sure the Java
// runtimes the pulled services need are installed (a failure there is only logged).
[[nodiscard]] PullAllResult pull_service_jars(const std::vector<std::string>& services);

// Makes sure the Java runtime of every successfully pulled service is installed (the
// version of its installed build, else the one the service requires). A runtime that
// cannot be had is logged, and its text ("Failed to ensure JRE {}: {}") returned.
std::vector<std::string> ensure_service_jres(const std::vector<JarPullResult>& results);

[[nodiscard]] Result<JarPullResult> pull_brindle_bundle(const cloud::StorageClient& client,
                                                        const config::ZentrixConfig& config);
[[nodiscard]] Result<JarPullResult> pull_ostrel_bundle(const cloud::StorageClient& client,
                                                       const config::ZentrixConfig& config);

// The progress of the setup step's JAR download: without a sink (daemon, command line)
// nothing is sent.
struct SetupJarDownloadContext {
  ProgressEventSink sink;
  std::string service;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};
void report_setup_jar_download_progress(const SetupJarDownloadContext& context, std::uint64_t downloaded,
                                        std::uint64_t total);

}  // namespace zentrix::updates
