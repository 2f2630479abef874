/*
 * Brings the JARs of a hospital's enabled services into the jars folder, downloading the ones not
 * installed yet. The step creates its directories, reads the enabled names from the cloud record
 * and splits them by whether they are installed. Missing ones go through the download helper,
 * which gathers failures per service instead of stopping, while installed ones are only checked
 * for a newer build. A final look at the folder on disk decides whether the step may succeed.
 * Failures that did not stop it travel back as text in the successful result.
 */
#include "commands/native_jars.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/logger.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "os/file.h"
#include "services/native_table.h"
#include "updates/update_check.h"

namespace zentrix::commands {

namespace fs = std::filesystem;

namespace {

constexpr double kBytesPerMb = 1024.0 * 1024.0;

struct NewPulls {
  bool all_failed = false;
  std::vector<std::string> failures;  // "{service}: {message}" of each service that failed
  std::vector<std::string> runtimes;  // the Java runtimes that could not be had
};

// Expects at least one name: with none, zero failures would equal zero results and all_failed
// would be true.
NewPulls pull_new_services(const std::vector<std::string>& names, const updates::ProgressEventSink& progress) {
  const auto count = static_cast<std::uint32_t>(names.size());
  std::vector<updates::JarPullResult> results;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string& name = names[i];
    // The position is counted from 1, so the second of three services is reported as 2 of 3.
    const updates::SetupJarDownloadContext context{progress, name, i + 1, count};
    auto pulled = updates::pull_latest_build(name, [&](std::uint64_t downloaded, std::uint64_t total) {
      updates::report_setup_jar_download_progress(context, downloaded, total);
    });
    if (pulled) {
      results.push_back(*std::move(pulled));
    } else {
      // A failed pull still gets an entry, so the loop goes on to the next service and results
      // holds one entry per name, which the all_failed comparison relies on.
      results.push_back(updates::JarPullResult{name, false, "", "", 0, user_message(pulled.error())});
    }
  }
  NewPulls out;
  out.runtimes = updates::ensure_service_jres(results);
  if (progress) {
    // Carries an empty service name because it closes the whole run, and is sent only after the
    // runtimes have been dealt with.
    progress(updates::JarUpdateProgress{"", "done", fmt::format("Downloaded {} service(s)", count), 0, 0, 100.0,
                                        count, count});
  }

  for (const auto& r : results) {
    if (!r.success) out.failures.push_back(fmt::format("{}: {}", r.service, r.message));
  }
  out.all_failed = out.failures.size() == results.size();
  // A total failure is not logged here, since the caller returns those messages as the step's
  // error. With three services and one failure, the warning is written and the step goes on.
  if (!out.all_failed && !out.failures.empty()) {
    logger()->warn("Some new JARs failed: {}", fmt::join(out.failures, "; "));
  }
  return out;
}

// Only writes to the log: a check that fails, wholly or for one service, leaves the step's result
// as it was.
void report_newer_builds(const std::vector<std::string>& existing) {
  auto checks = updates::collect_jar_updates(existing);
  if (!checks) {
    logger()->warn("Setup (native): update check skipped: {}", user_message(checks.error()));
    return;
  }
  std::vector<std::string> newer, unchecked;
  for (const auto& c : *checks) {
    if (c.update_available) newer.push_back(c.service);
    if (c.error) unchecked.push_back(fmt::format("{}: {}", c.service, *c.error));
  }
  if (!unchecked.empty()) {
    logger()->warn("Setup (native): could not check for a newer build of {}", fmt::join(unchecked, "; "));
  }
  // "Up to date" is claimed only when every check gave an answer; if some failed and none found a
  // newer build, the warning above is all that is logged.
  if (newer.empty() && unchecked.empty()) {
    logger()->info("Setup (native): {} existing service(s) already up to date", existing.size());
  } else if (!newer.empty()) {
    logger()->info("Setup (native): newer build available for {} — left as-is (use the Update action to upgrade)",
                   fmt::join(newer, ", "));
  }
}

// "name (size MB)" of every JAR in the folder; empty when there is none or it cannot be read.
std::vector<std::string> jar_descriptions(const fs::path& jars) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(jars, ec);
  // Incrementing with an error code ends the loop on a read error instead of throwing, and the
  // names gathered so far are kept.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jar")) continue;
    // Kept apart from the loop's own error code, so a file whose size cannot be read is listed
    // with 0.0 MB and does not end the walk. A file of 52428800 bytes shows as 50.0 MB.
    std::error_code size_ec;
    const auto bytes = it->file_size(size_ec);
    const double mb = size_ec ? 0.0 : static_cast<double>(bytes) / kBytesPerMb;
    out.push_back(fmt::format("{} ({:.1f} MB)", name, mb));
  }
  return out;
}

}  // namespace

PullStepResult setup_pull_jars(const updates::ProgressEventSink& progress) {
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));

  const fs::path jars = config::resolve_jars_dir(*cfg);
  const fs::path dirs[] = {jars, config::resolve_jres_dir(*cfg), config::resolve_logs_dir(*cfg),
                           config::nginx_html_dir()};
  logger()->info("Setup (native): directories — jars={}, jres={}, logs={}, nginx={}", dirs[0].string(),
                 dirs[1].string(), dirs[2].string(), dirs[3].string());
  // Runs before the hospital code and the cloud are checked, so the directories remain even when
  // the step fails later. The first one that cannot be created ends the step.
  for (const auto& dir : dirs) {
    if (auto made = os::create_dirs(dir); !made) {
      return std::unexpected(fmt::format("Failed to create directory {}: {}", dir.string(), made.error().message));
    }
  }

  if (cfg->hospital_code.empty()) {
    return std::unexpected("Hospital code not configured. Set it in Settings before pulling JARs.");
  }
  auto client = firestore::connect_firestore(*cfg);
  if (!client) {
    return std::unexpected(
        fmt::format("Cannot connect to cloud: {}. Check GCS credentials.", client.error().to_string()));
  }
  auto modules = firestore::fetch_service_modules(*client, cfg->hospital_code);
  if (!modules) {
    logger()->warn("Failed to fetch modules from cloud: {}", modules.error().to_string());
    return std::unexpected(fmt::format(
        "Cannot fetch service modules from cloud: {}. Configure modules in Halvern admin first.",
        modules.error().to_string()));
  }
  const auto names = firestore::enabled_service_names(*modules);
  if (names.empty()) {
    return std::unexpected("No services enabled. Configure modules in Halvern admin (Management → Hospital → edit).");
  }

  // Both lists keep the record's order: with A, B and C enabled and only B installed, fresh is A,
  // C and existing is B.
  std::vector<std::string> fresh;
  std::vector<std::string> existing;
  for (const auto& name : names) {
    (services::native_service_installed(*cfg, name) ? existing : fresh).push_back(name);
  }

  // What failed while the step went on: the step's result names it.
  std::vector<std::string> partial;
  if (!fresh.empty()) {
    logger()->info("Setup (native): pulling {} new service(s): {}", fresh.size(), fmt::join(fresh, ", "));
    const auto pulls = pull_new_services(fresh, progress);
    // Returning here also skips the check for newer builds and drops any runtime failures, leaving
    // just the download messages in the error.
    if (pulls.all_failed) {
      return std::unexpected(fmt::format("All new JARs failed to download:\n{}", fmt::join(pulls.failures, "\n")));
    }
    // Joined with "; " so that all failed downloads share one line of the result, while each
    // runtime failure below gets its own.
    if (!pulls.failures.empty()) partial.push_back(fmt::format("Some new JARs failed: {}", fmt::join(pulls.failures, "; ")));
    partial.insert(partial.end(), pulls.runtimes.begin(), pulls.runtimes.end());
  } else {
    logger()->info("Setup (native): no new services to pull ({} already installed)", existing.size());
  }

  if (!existing.empty()) report_newer_builds(existing);

  // Reads the disk rather than relying on the pull results. Files that were there before the step
  // count too, so this also covers a run that had nothing to pull.
  const auto found = jar_descriptions(jars);
  if (found.empty()) {
    return std::unexpected(fmt::format(
        "Pull reported success but no JAR files found in {}. Check GCS credentials and network.", jars.string()));
  }
  logger()->info("Setup (native): verified {} JARs in {}: {}", found.size(), jars.string(), fmt::join(found, ", "));
  // With nothing in partial the join gives an empty string, which stands for a step without
  // failures; two entries give two lines with no trailing newline.
  return fmt::format("{}", fmt::join(partial, "\n"));
}

}  // namespace zentrix::commands
