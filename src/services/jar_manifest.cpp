/*
 * Keeps a JSON manifest beside each service's JAR files that names the active build, a pending one
 * and the earlier ones, newest first. recover_on_start turns a pending build into the active one,
 * a rollback takes one from the history, and the clean-up cuts the history and deletes files that
 * nothing names. The writers that go by service name hold the manifest's lock from loading to
 * saving; save_jar_manifest and gc_jar_history take none, so their caller must hold it.
 * load_jar_manifest shows a damaged file as empty, so its result must not be saved back.
 */
#include "services/jar_manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/record_reader.h"
#include "base/required_fields.h"
#include "base/time_text.h"
#include "config/store.h"
#include "os/file.h"
#include "releases/download_check.h"
#include "releases/manifests.h"

namespace zentrix::services {

namespace fs = std::filesystem;
using base::Json;
using base::Node;

namespace {

auto& manifest_logger() {
  static auto l = log::get("services::jar_manifest");
  return l;
}

std::string now() { return base::now_rfc3339(base::TimeSuffix::Offset); }

// ---- reading and writing -------------------------------------------------------

JarEntry read_entry(const Node& n) {
  using R = JarEntry;
  // The list at the end names the required fields; `java_version` and `size_mb` may be missing and
  // then keep their defaults.
  JarEntry e = base::read_required_record<R>(
      n, "struct JarEntry", R{},
      {
          {"file", [](R& r, const Node& v) { r.file = v.text(); }},
          {"short_sha", [](R& r, const Node& v) { r.short_sha = v.text(); }},
          {"built_at", [](R& r, const Node& v) { r.built_at = v.text(); }},
          {"java_version", [](R& r, const Node& v) { r.java_version = v.text(); }},
          {"size_mb", [](R& r, const Node& v) { r.size_mb = v.number(); }},
          {"downloaded_at", [](R& r, const Node& v) { r.downloaded_at = v.text(); }},
      },
      {"file", "short_sha", "built_at", "downloaded_at"});
  // The name is joined to the jars directory and deleted by the clean-up: a name that
  // could point elsewhere makes the whole manifest unusable.
  if (!is_safe_jar_file_name(e.file)) n.fail("invalid JAR file name `" + e.file + "`");
  return e;
}

// The counterpart of optional_entry_json, which writes an absent entry as null.
std::optional<JarEntry> read_optional_entry(const Node& v) {
  if (v.is_null()) return std::nullopt;
  return read_entry(v);
}

JarManifest read_manifest(const Node& n) {
  using R = JarManifest;
  // Only `service` is required. One bad entry, even deep in the history, fails the whole manifest,
  // so a half-read history is never used.
  return base::read_required_record<R>(
      n, "struct JarManifest", R{},
      {
          {"service", [](R& r, const Node& v) { r.service = v.text(); }},
          {"active", [](R& r, const Node& v) { r.active = read_optional_entry(v); }},
          {"pending", [](R& r, const Node& v) { r.pending = read_optional_entry(v); }},
          {"history",
           [](R& r, const Node& v) {
             r.history.clear();
             v.for_each_element([&](const Node& el) { r.history.push_back(read_entry(el)); });
           }},
          {"updated_at", [](R& r, const Node& v) { r.updated_at = v.text(); }},
      },
      {"service"});
}

Json entry_json(const JarEntry& e) {
  return Json{{"file", e.file},           {"short_sha", e.short_sha}, {"built_at", e.built_at},
              {"java_version", e.java_version}, {"size_mb", e.size_mb}, {"downloaded_at", e.downloaded_at}};
}

Json optional_entry_json(const std::optional<JarEntry>& e) { return e ? entry_json(*e) : Json(nullptr); }

// The entry's file in the jars directory, or none for a name that is not a bare file name.
std::optional<fs::path> entry_path(const fs::path& jars_dir, const std::string& file) {
  // An entry made in memory has not been through read_entry, so its name is checked again before
  // it becomes a path that may be deleted.
  if (!is_safe_jar_file_name(file)) return std::nullopt;
  return jars_dir / file;
}

// A lookup that fails counts as not on disk, so recover_on_start treats such a build as missing.
bool entry_on_disk(const fs::path& jars_dir, const JarEntry& e) {
  auto path = entry_path(jars_dir, e.file);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

// Replaces an existing target in one step. errno is read straight after the failed call, before
// another call can change it.
std::error_code system_rename(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::system_category());
}

}  // namespace

// ---- the record ------------------------------------------------------------------

JarManifest JarManifest::empty(std::string service) {
  // The service name must be set even in an empty manifest: it is saved with it, and
  // parse_manifest_file refuses a file whose name does not match.
  JarManifest m;
  m.service = std::move(service);
  m.updated_at = now();
  return m;
}

// Returns the replaced entry only when no other slot names its file, so the caller may delete that
// file. If pending goes from a.jar to b.jar, a.jar is returned, unless it is also the active build
// or in the history.
std::optional<JarEntry> JarManifest::set_pending(JarEntry entry) {
  std::optional<JarEntry> dropped = std::move(pending);
  pending = std::move(entry);
  updated_at = now();
  // The same build downloaded again has the same file name; returning it would get the new file
  // deleted.
  if (!dropped || dropped->file == pending->file) return std::nullopt;
  if (active && active->file == dropped->file) return std::nullopt;
  if (std::ranges::any_of(history, [&](const JarEntry& e) { return e.file == dropped->file; })) return std::nullopt;
  return dropped;
}

// Swaps a history entry with the active build and changes the record only. With C active and the
// history B, A, going back to A makes A active and the history C, B. An unknown file changes
// nothing. Whether the JAR exists is not looked at here; check_rollback_target does that.
bool JarManifest::rollback_to(std::string_view file) {
  auto it = std::find_if(history.begin(), history.end(), [&](const JarEntry& e) { return e.file == file; });
  if (it == history.end()) return false;
  // The entry is moved out before the erase, and the old active build goes in front only
  // afterwards, since both changes make the iterator invalid.
  JarEntry target = std::move(*it);
  history.erase(it);
  if (active) history.insert(history.begin(), std::move(*active));
  active = std::move(target);
  updated_at = now();
  return true;
}

// Calling it twice leads back to the start: with B active and A in the history, the first call
// makes A active and puts B in front, and the second one returns to B.
bool JarManifest::rollback_previous() {
  if (history.empty()) return false;
  // The name is copied because rollback_to moves and erases the entry that holds it.
  std::string file = history.front().file;
  return rollback_to(file);
}

// Accepts a bare file name only. Both kinds of separator are refused on every platform, and so is
// ".." anywhere, which also rules out a name like "a..b.jar". A NUL would cut the path short when
// it reaches the system, so that another file than the one checked would be meant.
bool is_safe_jar_file_name(std::string_view file) {
  return !file.empty() && file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
         file.find("..") == std::string_view::npos && file.find('\0') == std::string_view::npos;
}

fs::path jar_manifest_path(const fs::path& jars_dir, std::string_view service) {
  return jars_dir / (std::string(service) + ".manifest.json");
}

Json jar_manifest_to_json(const JarManifest& m) {
  Json history = Json::array();
  for (const auto& e : m.history) history.push_back(entry_json(e));
  return Json{{"service", m.service},
              {"active", optional_entry_json(m.active)},
              {"pending", optional_entry_json(m.pending)},
              {"history", std::move(history)},
              {"updated_at", m.updated_at}};
}

Json staged_update_to_json(const StagedUpdate& s) {
  return Json{{"service", s.service},
              {"short_sha", s.short_sha},
              {"built_at", s.built_at},
              {"size_mb", s.size_mb},
              {"staged_path", s.staged_path}};
}

Result<std::string> jar_manifest_to_text(const JarManifest& manifest) {
  try {
    // dump throws when a string is not valid UTF-8, which a service or file name taken from
    // outside may not be; that becomes an ordinary error.
    return jar_manifest_to_json(manifest).dump(2);
  } catch (const Json::exception& e) {
    return fail(AppError::internal(fmt::format("manifest serialize failed: {}", e.what())));
  }
}

base::ReadResult<JarManifest> jar_manifest_from_text(std::string_view text) {
  auto doc = base::parse_json_doc(text);
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<JarManifest>(*doc, read_manifest);
}

namespace {

// The file's record; none when there is no file; the reason when it does not read. It
// names the build that is run as root: read only as a record of the program's own, in a
// trusted folder, never through a link, root's and written by nobody else.
std::expected<std::optional<JarManifest>, std::string> parse_manifest_file(const fs::path& path,
                                                                           std::string_view service) {
  auto text = os::read_trusted_file(path);
  if (!text && text.error().kind == ErrorKind::NotFound) return std::nullopt;
  if (!text) return std::unexpected(text.error().to_string());
  auto manifest = jar_manifest_from_text(*text);
  if (!manifest) return std::unexpected(manifest.error());
  // The file's own `service` field must not move the save or the clean-up to another
  // service's files: a file that names another service is as unusable as a broken one.
  if (manifest->service != service) {
    return std::unexpected(fmt::format("`service` is `{}`, expected `{}`", manifest->service, service));
  }
  return *std::move(manifest);
}

// For the writers, under the manifest's lock. A manifest that does not read is never
// taken for an empty one: that would lose the record of every earlier build, and the
// clean-up would delete their files. It is kept aside and the change is refused.
Result<JarManifest> load_checked(const fs::path& jars_dir, std::string_view service) {
  const fs::path path = jar_manifest_path(jars_dir, service);
  auto parsed = parse_manifest_file(path, service);
  // There are two layers: the outer one says whether the file could be read, the inner one whether
  // there was a file. No file is the normal start of a new service.
  if (parsed) return *parsed ? **std::move(parsed) : JarManifest::empty(std::string(service));
  // Once the damaged file is out of the way, a later call finds none and starts from an empty
  // manifest. The builds it named then depend on their .meta.json records, which
  // remove_unfinished_downloads respects.
  auto aside = os::set_aside_corrupt(path, base::now_file_stamp());
  if (!aside) {
    return fail(AppError::invalid_config(fmt::format("The JAR manifest {} is damaged ({}) and could not be set aside: {}",
                                                     path.string(), parsed.error(), aside.error().message)));
  }
  manifest_logger()->warn("manifest for {} at {} is damaged ({}); kept it as {}", service, path.string(), parsed.error(),
                          aside->string());
  return fail(AppError::invalid_config(
      fmt::format("The JAR manifest {} is damaged ({}); it was kept as {} and nothing was changed. Its JAR files are "
                  "all kept: check the builds in {} before updating or rolling back {} again.",
                  path.string(), parsed.error(), aside->filename().string(), jars_dir.string(), service)));
}

}  // namespace

// The lenient reader: it takes no lock, moves nothing and cannot fail. The caller cannot tell a
// missing manifest from a damaged one, so writers go through load_checked instead.
JarManifest load_jar_manifest(const fs::path& jars_dir, std::string_view service) {
  const fs::path path = jar_manifest_path(jars_dir, service);
  auto manifest = parse_manifest_file(path, service);
  if (!manifest) {
    manifest_logger()->warn("manifest for {} at {} is unparseable ({}); treating as empty", service, path.string(),
                   manifest.error());
    return JarManifest::empty(std::string(service));
  }
  return *manifest ? **std::move(manifest) : JarManifest::empty(std::string(service));
}

// The strict reader. Although it only reads, it needs the lock, because load_checked may set a
// damaged file aside. The lock is released on return, so the result may be out of date soon after.
Result<JarManifest> read_jar_manifest(const fs::path& jars_dir, std::string_view service) {
  auto lock = os::InterProcessLock::acquire(jar_manifest_path(jars_dir, service));
  if (!lock) return fail(lock.error());
  return load_checked(jars_dir, service);
}

// `attempts` counts the tries, not the repeats: 3 attempts are at most 3 renames with 2 waits
// between them. An `op` passed in stands in for the system's rename.
Status rename_with_retry(const fs::path& from, const fs::path& to, RenameRetry retry, const RenameOp& op) {
  std::error_code ec;
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    ec = op ? op(from, to) : system_rename(from, to);
    if (!ec) return {};
    // The sharing errors: a scanner or another process has the file open for a moment.
    const bool held = ec == std::errc::device_or_resource_busy || ec == std::errc::permission_denied;
    // Any other error, such as a missing source, will not pass by waiting, so it ends the loop at
    // once.
    if (!held) break;
    if (attempt < retry.attempts) std::this_thread::sleep_for(retry.delay);
  }
  return fail(AppError::io(ec));
}

namespace {

// The manifest file of `service`, whatever the record's own field says.
Status save_manifest_of(const fs::path& jars_dir, std::string_view service, const JarManifest& manifest) {
  std::error_code ec;
  fs::create_directories(jars_dir, ec);
  if (ec) return fail(AppError::io(ec));
  // The text is made before anything is written, so a manifest that cannot be serialized leaves
  // the old file untouched.
  auto text = jar_manifest_to_text(manifest);
  if (!text) return fail(text.error());
  const fs::path path = jar_manifest_path(jars_dir, service);
  // The temporary file lies in the same folder, as a rename replaces a file in one step only
  // within one file system. A reader without the lock thus sees the whole old manifest or the
  // whole new one.
  const fs::path tmp = path.string() + ".tmp";
  if (auto st = os::write_file_atomic(tmp, *text); !st) return st;
  return rename_with_retry(tmp, path);
}

}  // namespace

// The record's own `service` chooses the file here, so it must be set.
Status save_jar_manifest(const fs::path& jars_dir, const JarManifest& manifest) {
  return save_manifest_of(jars_dir, manifest.service, manifest);
}

// Runs `change` on the loaded manifest and saves it when the callback returns true. An error from
// the callback saves nothing, and neither does false, but the returned copy then still holds
// whatever the callback altered.
Result<JarManifest> edit_jar_manifest(const fs::path& jars_dir, std::string_view service,
                                      const ManifestChange& change) {
  const fs::path path = jar_manifest_path(jars_dir, service);
  // Held until return, so two processes cannot both load the old manifest and lose one of the
  // changes. The callback must not call a function here that takes the same lock. The removal of
  // temporary files also relies on it, as it could otherwise take the file of a save under way.
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // The temporary files of saves that were killed half way.
  os::remove_stale_temps(path.string() + ".tmp");
  auto loaded = load_checked(jars_dir, service);
  if (!loaded) return fail(loaded.error());
  JarManifest& m = *loaded;
  auto save = change(m);
  if (!save) return fail(save.error());
  if (*save) {
    if (auto st = save_manifest_of(jars_dir, service, m); !st) return fail(st.error());
  }
  return m;
}

// Settles which build the service is to run and returns it. With A active and B pending, B becomes
// active and A goes to the front of the history; if B's file is gone, the intent is dropped and A
// stays. An active build whose file is gone gives way to the newest history entry. Without any
// active build the call fails.
Result<JarEntry> recover_on_start(const fs::path& jars_dir, std::string_view service) {
  auto lock = os::InterProcessLock::acquire(jar_manifest_path(jars_dir, service));
  if (!lock) return fail(lock.error());
  auto loaded = load_checked(jars_dir, service);
  if (!loaded) return fail(loaded.error());
  JarManifest& m = *loaded;
  bool changed = false;
  if (m.pending) {
    if (entry_on_disk(jars_dir, *m.pending)) {
      manifest_logger()->info("recover_on_start({}): promoting pending {} → active", service, m.pending->file);
      if (m.active) m.history.insert(m.history.begin(), std::move(*m.active));
      m.active = std::move(m.pending);
    } else {
      manifest_logger()->warn("recover_on_start({}): pending {} missing on disk; clearing intent", service, m.pending->file);
    }
    // Needed after the move as well: a moved-from optional still holds a value, and the hollow
    // entry would be saved as pending.
    m.pending.reset();
    m.updated_at = now();
    changed = true;
  }
  if (m.active && !entry_on_disk(jars_dir, *m.active)) {
    manifest_logger()->warn("recover_on_start({}): active {} missing on disk; rolling back to history", service,
                   m.active->file);
    // Cleared first, because rollback_to would otherwise put the missing build into the history as
    // one to go back to.
    m.active.reset();
    if (m.rollback_previous()) changed = true;
  }
  // The new state is on disk before the build is returned. If the save fails the call fails too,
  // so the caller does not start a build that the manifest does not call active.
  if (changed) {
    if (auto st = save_manifest_of(jars_dir, service, m); !st) return fail(st.error());
  }
  if (!m.active) return fail(AppError::not_found_sentence(fmt::format("No active JAR recorded for {}.", service)));
  return *m.active;
}

namespace {

// Collects the names the clean-up must leave alone, as bare file names, since they are compared
// with directory entries. The manifest's own file is among them.
std::set<std::string> named_files(std::string_view service, const JarManifest& manifest) {
  std::set<std::string> kept;
  for (const auto& e : manifest.history) kept.insert(e.file);
  if (manifest.active) kept.insert(manifest.active->file);
  if (manifest.pending) kept.insert(manifest.pending->file);
  kept.insert(std::string(service) + ".manifest.json");
  return kept;
}

// Deletes the service's JAR files that `kept` does not name and that have no build record
// beside them. A build that was checked and kept has its record: one that no entry names
// (its manifest was lost) is still a build to go back to. A file without one is a
// download that never finished.
Result<std::size_t> remove_unfinished_downloads(const fs::path& jars_dir, std::string_view service,
                                                const std::set<std::string>& kept) {
  // The underscore ends the service name, so the clean-up of "app" does not touch "app2_1.jar".
  const std::string prefix = std::string(service) + "_";
  std::error_code ec;
  fs::directory_iterator it(jars_dir, ec);
  if (ec) return fail(AppError::io(ec));
  // Files are collected first and deleted after the walk, as it is not specified what a directory
  // iterator shows when entries vanish under it.
  std::vector<fs::path> strays;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".jar") || kept.contains(name)) continue;
    if (fs::exists(jars_dir / (name + ".meta.json"), ec)) {
      manifest_logger()->warn("gc({}): {} is named by no manifest entry; kept", service, name);
      continue;
    }
    strays.push_back(entry.path());
  }
  std::size_t count = 0;
  for (const auto& path : strays) {
    const std::string name = path.filename().string();
    // A false result without an error means the file was already gone; it is neither counted nor
    // logged. One file that cannot be removed does not stop the rest.
    if (fs::remove(path, ec)) {
      manifest_logger()->debug("gc({}): removed {}", service, name);
      ++count;
    } else if (ec) {
      manifest_logger()->warn("gc({}): could not remove {}: {}", service, name, ec.message());
    }
  }
  return count;
}

// Cuts the history of `service` and deletes that service's JARs no entry names.
Result<std::size_t> gc_history_of(const fs::path& jars_dir, std::string_view service, JarManifest& manifest,
                                  std::size_t keep) {
  std::vector<JarEntry> removed;
  // The newest entries are in front, so the tail is cut. With keep 2, the history D, C, B, A
  // becomes D, C, and B and A go to `removed`.
  if (manifest.history.size() > keep) {
    removed.assign(std::make_move_iterator(manifest.history.begin() + static_cast<std::ptrdiff_t>(keep)),
                   std::make_move_iterator(manifest.history.end()));
    manifest.history.resize(keep);
  }
  // Built after the cut, so the cut entries no longer protect their files. A cut build without a
  // .meta.json record is deleted by the next call already; one with a record is spared there and
  // deleted by the loop below. No file is counted twice, as removing one that is gone returns
  // false.
  const std::set<std::string> kept = named_files(service, manifest);
  auto count = remove_unfinished_downloads(jars_dir, service, kept);
  if (!count) return fail(count.error());
  std::error_code ec;
  for (const auto& e : removed) {
    // A re-pull within the same second gives a cut entry the same name as a kept one.
    if (kept.contains(e.file)) continue;
    auto path = entry_path(jars_dir, e.file);
    if (path && fs::remove(*path, ec)) ++*count;
  }
  // The manifest is written only when a file was deleted, so a pass that finds nothing to remove
  // leaves the stored one and its time alone.
  if (*count == 0) return std::size_t{0};
  // The files go before the save, so an interruption can leave entries whose JAR is gone.
  // check_rollback_target looks for the file and refuses such an entry.
  manifest.updated_at = now();
  if (auto st = save_manifest_of(jars_dir, service, manifest); !st) return fail(st.error());
  return *count;
}

}  // namespace

// For a caller that already has the manifest loaded under its lock: the history is cut in that
// object too, so the caller goes on with the shortened one.
Result<std::size_t> gc_jar_history(const fs::path& jars_dir, JarManifest& manifest, std::size_t keep) {
  return gc_history_of(jars_dir, manifest.service, manifest, keep);
}

// Takes the lock and loads the manifest itself, so it must not be called while the caller holds
// that lock, for example from a ManifestChange.
Result<std::size_t> gc_service_jars(const fs::path& jars_dir, std::string_view service, std::size_t keep) {
  auto lock = os::InterProcessLock::acquire(jar_manifest_path(jars_dir, service));
  if (!lock) return fail(lock.error());
  auto loaded = load_checked(jars_dir, service);
  if (!loaded) return fail(loaded.error());
  return gc_history_of(jars_dir, service, *loaded, keep);
}

// Removes leftovers without cutting the history. A download still being written looks just like an
// abandoned one, since its record is missing too, so none may be running for this service.
Result<std::size_t> sweep_unfinished_downloads(const fs::path& jars_dir, std::string_view service) {
  std::error_code ec;
  // Without the folder there is nothing to sweep, and leaving here avoids taking a lock inside a
  // folder that does not exist.
  if (!fs::exists(jars_dir, ec)) return std::size_t{0};
  auto manifest = read_jar_manifest(jars_dir, service);
  if (!manifest) return fail(manifest.error());
  return remove_unfinished_downloads(jars_dir, service, named_files(service, *manifest));
}

// Takes what set_pending returned, where none means there is nothing to delete. It belongs after
// the manifest is saved: if the files went first and the save then failed, the stored manifest
// would still name a missing build.
void discard_build_files(const fs::path& jars_dir, const std::optional<JarEntry>& dropped) {
  if (!dropped || !is_safe_jar_file_name(dropped->file)) return;
  for (const std::string& name : {dropped->file, dropped->file + ".meta.json"}) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so a build without a record passes without
    // a warning.
    fs::remove(jars_dir / name, ec);
    if (ec) manifest_logger()->warn("Could not remove {}: {}", (jars_dir / name).string(), ec.message());
  }
  manifest_logger()->info("Removed the build {} that a newer download replaced", dropped->file);
}

// Cuts the history first and then deletes the build records whose JAR is gone, among them those
// that the first step has just left behind. Failures are logged and not returned, so the clean-up
// cannot fail the work it follows. The second step runs even when the first one failed.
void prune_old_jars(const config::ZentrixConfig& config, std::string_view service) {
  const fs::path jars_dir = config::resolve_jars_dir(config);
  auto removed = gc_service_jars(jars_dir, service, static_cast<std::size_t>(config.jar_history_keep));
  if (!removed) {
    manifest_logger()->warn("gc {}: failed: {}", service, removed.error().to_string());
  } else if (*removed > 0) {
    manifest_logger()->debug("gc {}: removed {} old JAR(s)", service, *removed);
  }

  const std::string prefix = std::string(service) + "_";
  constexpr std::string_view kMetaSuffix = ".meta.json";
  std::error_code ec;
  fs::directory_iterator it(jars_dir, ec);
  if (ec) return;
  std::vector<fs::path> orphans;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".jar.meta.json")) continue;
    // Taking the 10 characters of ".meta.json" off "app_1.jar.meta.json" leaves "app_1.jar", the
    // build the record belongs to.
    fs::path jar = jars_dir / name.substr(0, name.size() - kMetaSuffix.size());
    if (!fs::exists(jar, ec)) orphans.push_back(entry.path());
  }
  for (const auto& path : orphans) fs::remove(path, ec);
}

// Reports the pending entry as recorded, without looking for its file; recover_on_start finds out
// whether it is still there. A damaged manifest reads as no staged update.
std::optional<StagedUpdate> find_staged_update(const config::ZentrixConfig& config, std::string_view service) {
  const fs::path jars_dir = config::resolve_jars_dir(config);
  JarManifest m = load_jar_manifest(jars_dir, service);
  if (!m.pending) return std::nullopt;
  return StagedUpdate{std::string(service), m.pending->short_sha, m.pending->built_at, m.pending->size_mb,
                      (jars_dir / m.pending->file).string()};
}

// Checks a build before anything is switched to it, and changes nothing itself. The JAR must be a
// regular file and, where its record holds a SHA-256, must match it.
Status check_rollback_target(const fs::path& jars, std::string_view service, const JarEntry& target) {
  const fs::path jar = jars / target.file;
  std::error_code ec;
  if (!fs::is_regular_file(jar, ec)) {
    return fail(AppError::not_found_sentence(fmt::format(
        "The JAR {} to roll {} back to is missing from {}; nothing was changed.", target.file, service, jars.string())));
  }
  // Builds pulled before their record was kept have none: the file's presence is all there is to check.
  auto record = os::read_trusted_file(jars / (target.file + ".meta.json"));
  if (!record) return {};
  auto meta = releases::parse_jar_build_meta(*record);
  if (!meta || !meta->sha256) return {};
  // There are three outcomes: an error when the file could not be hashed, none when the hashes
  // agree, and otherwise the hash that was found, which the message shows beside the expected one.
  auto differs = releases::sha256_difference(jar, *meta->sha256);
  if (!differs) return fail(differs.error());
  if (*differs) {
    return fail(AppError::validation(
        fmt::format("The JAR {} to roll {} back to does not match its recorded SHA-256 (expected {}, got {}); nothing "
                    "was changed.",
                    target.file, service, *meta->sha256, **differs)));
  }
  return {};
}

}  // namespace zentrix::services
