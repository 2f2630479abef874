#pragma once

// Which JAR of a native service runs (active), which one is downloaded and waits to
// be applied (pending) and which ran before (history, newest first): one JSON file per
// service, "{service}.manifest.json" in the jars directory, beside versioned JAR files
// named "{service}_{build}.jar".

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_reader_fwd.h"
#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::services {

struct JarEntry {
  std::string file;  // a bare file name inside the jars directory
  std::string short_sha;
  std::string built_at;
  std::string java_version;
  double size_mb = 0;
  std::string downloaded_at;
  friend bool operator==(const JarEntry&, const JarEntry&) = default;
};

struct JarManifest {
  std::string service;
  std::optional<JarEntry> active;
  std::optional<JarEntry> pending;
  std::vector<JarEntry> history;  // newest first
  std::string updated_at;

  // No active, no pending, no history; updated now.
  [[nodiscard]] static JarManifest empty(std::string service);
  // Replaces any earlier pending entry. Returns that entry when no entry names its file any
  // more: the caller deletes the file (discard_build_files) once the manifest is saved, as
  // the clean-up keeps every JAR that has its build record.
  std::optional<JarEntry> set_pending(JarEntry entry);
  // Makes the first history entry with that file active; the active one goes to the
  // front of the history. False (and nothing changed) when no entry has that file.
  bool rollback_to(std::string_view file);
  bool rollback_previous();

  friend bool operator==(const JarManifest&, const JarManifest&) = default;
};

// A downloaded build that waits in the pending slot.
struct StagedUpdate {
  std::string service;
  std::string short_sha;
  std::string built_at;
  double size_mb = 0;
  std::string staged_path;
  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

// A JAR file name that is safe to join to the jars directory: not empty, no path
// separator, no "..". Entries naming anything else are refused when read.
[[nodiscard]] bool is_safe_jar_file_name(std::string_view file);

[[nodiscard]] std::filesystem::path jar_manifest_path(const std::filesystem::path& jars_dir, std::string_view service);

// For display: never fails. A missing or unreadable file gives the empty manifest, an
// unparseable one too (with a warning), and so does one whose `service` names another
// service.
[[nodiscard]] JarManifest load_jar_manifest(const std::filesystem::path& jars_dir, std::string_view service);
// For a caller about to act on it (under the manifest's lock): a missing file gives the
// empty manifest; a file that does not read is moved to
// "{service}.manifest.json.corrupt-{time}" and the error (InvalidConfig) names both files.
// The edit, the start's recovery and the clean-up below read the manifest this way.
[[nodiscard]] Result<JarManifest> read_jar_manifest(const std::filesystem::path& jars_dir, std::string_view service);
// Writes "{service}.manifest.json.tmp" and moves it over the manifest, retrying while
// another process briefly holds the file.
[[nodiscard]] Status save_jar_manifest(const std::filesystem::path& jars_dir, const JarManifest& manifest);

// The manifest's read-change-write under "{service}.manifest.json.lock" beside it: a start
// that promotes the pending build, a pull that stages one and a rollback, from any of the
// program's processes, never lose each other's change. `change` answers whether to save
// (an error ends it unsaved). The lock is held only for the edit and is not re-entrant.
// Returns the manifest as it now stands.
using ManifestChange = std::function<Result<bool>(JarManifest&)>;
[[nodiscard]] Result<JarManifest> edit_jar_manifest(const std::filesystem::path& jars_dir, std::string_view service,
                                                    const ManifestChange& change);

// A build to go back to must be there and be the build that was pulled (its recorded
// SHA-256, where one was kept): a missing or changed file would only be found by the
// start, after the running build was stopped. The error says that nothing was changed.
[[nodiscard]] Status check_rollback_target(const std::filesystem::path& jars_dir, std::string_view service,
                                           const JarEntry& target);

// Run by every start of a module service: promotes a pending build that is on disk and
// repairs an active entry whose file is gone. Returns the active entry.
[[nodiscard]] Result<JarEntry> recover_on_start(const std::filesystem::path& jars_dir, std::string_view service);

// Trims the history to `keep` entries and deletes the files of the entries cut, and the
// service's JAR files that no remaining entry names and that have no build record
// ("{file}.meta.json") beside them: downloads that never finished. A JAR with its record
// is a checked build and is kept. Returns the number of files removed.
[[nodiscard]] Result<std::size_t> gc_jar_history(const std::filesystem::path& jars_dir, JarManifest& manifest,
                                                 std::size_t keep);
// The same for the manifest on disk, under its lock, so that a JAR a pull has just
// staged is always seen as named.
[[nodiscard]] Result<std::size_t> gc_service_jars(const std::filesystem::path& jars_dir, std::string_view service,
                                                  std::size_t keep);

// Only the unfinished downloads of the clean-up above, before a pull writes a new one.
// Run under the service's lock (updates/jar_lock.h), as a pull in progress would look unfinished.
[[nodiscard]] Result<std::size_t> sweep_unfinished_downloads(const std::filesystem::path& jars_dir,
                                                             std::string_view service);

// Deletes a dropped entry's JAR and its build record ("{file}.meta.json"); logs and never fails.
void discard_build_files(const std::filesystem::path& jars_dir, const std::optional<JarEntry>& dropped);

// The clean-up after an update or rollback; logs and never fails.
void prune_old_jars(const config::ZentrixConfig& config, std::string_view service);

[[nodiscard]] std::optional<StagedUpdate> find_staged_update(const config::ZentrixConfig& config,
                                                           std::string_view service);

// The pretty JSON text of the file (two-space indentation, no final line end).
[[nodiscard]] Result<std::string> jar_manifest_to_text(const JarManifest& manifest);
[[nodiscard]] base::ReadResult<JarManifest> jar_manifest_from_text(std::string_view text);
[[nodiscard]] nlohmann::ordered_json jar_manifest_to_json(const JarManifest& manifest);
[[nodiscard]] nlohmann::ordered_json staged_update_to_json(const StagedUpdate& staged);

// Moves `from` over `to`. A failure that means "someone holds the file for a moment"
// (EBUSY, EACCES) is retried after `delay`, `attempts` tries in all; any other failure
// ends at once. The last error is returned as Io.
struct RenameRetry {
  int attempts = 20;
  std::chrono::milliseconds delay{400};
};
using RenameOp = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
[[nodiscard]] Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                       RenameRetry retry = {}, const RenameOp& op = {});

}  // namespace zentrix::services
