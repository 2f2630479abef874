/*
 * Moves a hospital's template files between the local templates folder and its folder in the
 * bucket, and works out which of them differ. Each of the three operations begins with
 * common_start, for the configuration, the checked code and the opened folder, and then gets a
 * client from storage_client. Finalise and apply end by saving a bucket listing as the manifest,
 * and check compares a new listing with it, so that file is the state they share. Trouble with a
 * single file goes into the report's errors while the others carry on; trouble before the first
 * transfer fails the whole call.
 */
#include "templates/report_templates.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/record_reader.h"
#include "base/required_fields.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/file.h"
#include "secret/credentials.h"
#include "templates/logger.h"

namespace zentrix::templates {

namespace fs = std::filesystem;

namespace {

using base::Node;

// The data tree is written by the hospital's services, and its folders may be theirs: a
// link there is never followed, and only regular files are collected.
void collect_below(const os::OpenFolder& dir, const std::string& relative_dir, std::vector<TemplateFile>& out) {
  auto entries = dir.entries();
  if (!entries) return;
  for (const auto& entry : *entries) {
    // The path from the top folder, not the bare name, is compared with the manifest's name, so
    // only the manifest at the top is left out: "sub/.template-manifest.json" is collected like
    // other files.
    const std::string relative = relative_dir.empty() ? entry.name : relative_dir + "/" + entry.name;
    if (entry.kind == os::OpenFolder::EntryKind::Folder) {
      if (auto sub = dir.inside(entry.name, false)) collect_below(*sub, relative, out);
    } else if (entry.kind == os::OpenFolder::EntryKind::File && relative != kManifestFileName) {
      out.push_back({relative, dir.path() / entry.name});
    }
  }
}

// The folder that holds `relative` below `dir` and the file's name there.
Result<std::pair<os::OpenFolder, std::string>> holder_of(const os::OpenFolder& dir, std::string_view relative,
                                                         bool create) {
  // An empty base keeps the result relative, so that the opened folder resolves it and not the
  // process's working directory: "a/b.jrxml" gives the folder "a" and the name "b.jrxml".
  auto target = template_target_path({}, relative);
  if (!target) return fail(AppError::validation(target.error()));
  auto folder = dir.inside(target->parent_path(), create);
  if (!folder) return fail(folder.error());
  return std::pair{std::move(*folder), target->filename().string()};
}

// ASCII ranges spelled out, so the answer does not depend on the locale: each byte of a UTF-8 "é"
// is refused.
bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

TemplateEntry read_entry(const Node& n) {
  using R = TemplateEntry;
  return base::read_required_record<R>(n, "struct TemplateEntry", R{},
                                       {
                                           {"size", [](R& r, const Node& v) { r.size = v.u64(); }},
                                           {"md5_hash", [](R& r, const Node& v) { r.md5_hash = v.text(); }},
                                           {"generation", [](R& r, const Node& v) { r.generation = v.i64(); }},
                                       },
                                       {"size", "md5_hash", "generation"});
}

TemplateEntries read_manifest(const Node& n) {
  // A local record around the map, because the reader fills a record field by field; the map is
  // taken out of it at the end.
  struct R {
    TemplateEntries entries;
  };
  return base::read_required_record<R>(n, "struct TemplateManifest", R{},
                                       {
                                           {"entries",
                                            [](R& r, const Node& v) {
                                              v.for_each_member([&](const std::string& path, const Node& entry) {
                                                r.entries[path] = read_entry(entry);
                                              });
                                            }},
                                       },
                                       {"entries"})
      .entries;
}

// What the three operations share: the configuration, the templates folder and the
// hospital's folder in the bucket.
struct Place {
  config::ZentrixConfig config;
  os::OpenFolder dir;
  std::string prefix;
};

// Checks the settings before it opens the folder, so a bad hospital code creates nothing on disk
// even with `create`. An empty code needs its own test, since check_template_hospital_code finds
// no wrong character in it.
Result<Place> common_start(bool create) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  if (config->hospital_code.empty()) return fail(AppError::validation("Hospital code is not configured"));
  if (auto code = check_template_hospital_code(config->hospital_code); !code) return fail(code.error());
  auto dir = open_templates_dir(*config, create);
  if (!dir) return fail(dir.error());
  // Built before the next line moves the configuration, and the code with it, into the Place.
  std::string prefix = template_folder_prefix(config->hospital_code);
  return Place{std::move(*config), std::move(*dir), std::move(prefix)};
}

Result<cloud::StorageClient> storage_client(const Place& place) {
  auto credentials = secret::require_credentials_path(place.config);
  if (!credentials) return fail(credentials.error());
  return cloud::build_gcs_client(fs::path(*credentials));
}

std::string item_error(std::string_view path, const AppError& error) {
  return fmt::format("{}: {}", path, user_message(error));
}

}  // namespace

Result<os::OpenFolder> open_templates_dir(const config::ZentrixConfig& config, bool create) {
  if (!config.zelv_data_path || config.zelv_data_path->empty()) {
    return fail(AppError::validation("zelv_data_path is not set in zentrix.toml"));
  }
  auto data = config::open_setting_folder("zelv_data_path", *config.zelv_data_path, create);
  if (!data) return fail(data.error());
  auto dir = data->inside(fs::path("config-data") / "templates", create);
  // Only a failure with nothing at the path becomes "No templates found". An Io error for a folder
  // that does exist, and an error of another kind, go back to the caller unchanged.
  if (!dir && !create && dir.error().kind == ErrorKind::Io && !fs::exists(data->path() / "config-data" / "templates")) {
    // No templates folder yet: nothing to finalise, reported as such.
    return fail(AppError::not_found_sentence(
        fmt::format("No templates found at {} — seed the templates first.",
                    (data->path() / "config-data" / "templates").string())));
  }
  return dir;
}

std::string template_folder_prefix(std::string_view hospital_code) {
  // The closing slash ends the folder name, so a listing by this prefix for "h1" does not take in
  // the objects of "h10". Upload appends the relative path directly to it.
  return fmt::format("{}/setup-files/template/", hospital_code);
}

fs::path template_manifest_path(const fs::path& dir) { return dir / kManifestFileName; }

Status check_template_hospital_code(std::string_view hospital_code) {
  for (char c : hospital_code) {
    if (!is_code_char(c)) {
      return fail(AppError::validation(fmt::format(
          "Hospital code '{}' may hold only letters, digits, '_' and '-' to name its template folder",
          hospital_code)));
    }
  }
  return {};
}

std::vector<TemplateFile> collect_template_files(const os::OpenFolder& dir) {
  std::vector<TemplateFile> out;
  collect_below(dir, "", out);
  return out;
}

// The result is a view into object_name, so the caller's string must outlive it.
// "h1/setup-files/template/a/b.jrxml" gives "a/b.jrxml"; an object named exactly like the prefix
// gives an empty name, which the callers skip.
std::string_view template_relative_name(std::string_view prefix, std::string_view object_name) {
  if (object_name.starts_with(prefix)) object_name.remove_prefix(prefix.size());
  return object_name;
}

// Takes one part per turn: "a//b/c.jrxml" yields "a", an empty part, "b" and "c.jrxml", joined as
// a/b/c.jrxml below dir.
TextResult<fs::path> template_target_path(const fs::path& dir, std::string_view relative) {
  fs::path out = dir;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // Without another slash this was the last part, and the emptied rest ends the loop.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // Dropping empty parts also drops a leading slash. "/etc/x" becomes etc/x below dir, where
    // appending an absolute path would have replaced dir altogether.
    if (part.empty()) continue;
    // The length of 2 is given because a NUL in the literal would otherwise end it, leaving only
    // the backslash to be searched for.
    if (part == "." || part == ".." || part.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return std::unexpected(std::string("unsafe template path"));
    }
    out /= std::string(part);
  }
  return out;
}

TemplateEntries index_bucket_templates(std::string_view prefix, const std::vector<cloud::BucketObject>& objects) {
  TemplateEntries entries;
  for (const auto& o : objects) {
    const std::string_view relative = template_relative_name(prefix, o.name);
    if (relative.empty()) continue;
    entries[std::string(relative)] = TemplateEntry{static_cast<std::uint64_t>(o.size), o.md5_hash, o.generation};
  }
  return entries;
}

// Compares size, MD5 text and generation together. A bucket gives an overwritten object a new
// generation, so the same 10 bytes uploaded again are "changed" with old and new size both 10.
// Files that are in the manifest but gone from the listing are not reported.
std::vector<TemplateUpdate> template_updates(std::string_view prefix, const std::vector<cloud::BucketObject>& objects,
                                             const TemplateEntries& manifest) {
  std::vector<TemplateUpdate> updates;
  for (const auto& o : objects) {
    const std::string_view relative = template_relative_name(prefix, o.name);
    if (relative.empty() || !template_target_path({}, relative)) continue;
    // The same conversion as in index_bucket_templates, so that an unchanged object compares equal
    // to its saved entry.
    const auto size = static_cast<std::uint64_t>(o.size);
    const auto it = manifest.find(std::string(relative));
    if (it == manifest.end()) {
      updates.push_back({std::string(relative), "new", 0, size});
    } else if (it->second != TemplateEntry{size, o.md5_hash, o.generation}) {
      updates.push_back({std::string(relative), "changed", it->second.size, size});
    }
  }
  return updates;
}

base::ReadResult<TemplateEntries> template_manifest_from_text(std::string_view text) {
  auto doc = base::parse_json_doc(text);
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<TemplateEntries>(*doc, read_manifest);
}

Result<std::string> template_manifest_to_text(const TemplateEntries& entries) {
  base::Json map = base::Json::object();
  for (const auto& [path, e] : entries) {
    map[path] = {{"size", e.size}, {"md5_hash", e.md5_hash}, {"generation", e.generation}};
  }
  // dump throws on text that is not valid UTF-8, which an object name or a hash could hold; here
  // that becomes an ordinary error instead of leaving the function as an exception.
  try {
    return base::Json{{"entries", std::move(map)}}.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::internal(fmt::format("manifest serialize: {}", e.what())));
  }
}

TemplateEntries load_template_manifest(const os::OpenFolder& dir) {
  // The program's own record: anything else at its name (a link, another user's file) is
  // no manifest.
  auto text = dir.read_own_file(kManifestFileName);
  // An empty manifest is a usable answer: template_updates then reports the listed objects as
  // "new".
  if (!text) return {};
  auto entries = template_manifest_from_text(*text);
  if (!entries) return {};
  return std::move(*entries);
}

Status save_template_manifest(const os::OpenFolder& dir, const TemplateEntries& entries) {
  // The text is made before the folder is touched, so a failure to serialise leaves the earlier
  // manifest as it was.
  auto text = template_manifest_to_text(entries);
  if (!text) return fail(text.error());
  return dir.write_file(kManifestFileName, *text, 0644);
}

Result<FinaliseReport> finalise_templates() {
  // Not created here: a missing folder must be reported, not turned into an empty one.
  auto place = common_start(false);
  if (!place) return fail(place.error());
  const auto files = collect_template_files(place->dir);
  // A folder that exists but holds no files, or only the manifest, gets the same answer as a
  // missing one, before credentials are asked for.
  if (files.empty()) {
    return fail(AppError::not_found_sentence(
        fmt::format("No templates found at {} — seed the templates first.", place->dir.path().string())));
  }
  auto client = storage_client(*place);
  if (!client) return fail(client.error());

  const std::string bucket = cloud::project_bucket();
  FinaliseReport report{0, place->prefix, {}};
  for (const auto& file : files) {
    // Read again through the opened folders: a file swapped for a link since the listing
    // is refused, not followed.
    auto holder = holder_of(place->dir, file.relative, false);
    // Each step runs only if the one before it succeeded, and otherwise hands its error on. The
    // error list thus gets one line per failed file, naming the first thing that went wrong.
    auto bytes = holder ? holder->first.read_file(holder->second) : Result<std::string>(fail(holder.error()));
    Status sent = bytes ? cloud::upload_object(*client, bucket, place->prefix + file.relative, std::move(*bytes),
                                               "application/octet-stream")
                        : Status(fail(bytes.error()));
    if (sent) {
      ++report.uploaded;
    } else {
      report.errors.push_back(item_error(file.relative, sent.error()));
    }
  }

  // Listed again after the uploads, because the generation and the MD5 text come from the bucket.
  // From here on a failure is only added to the report: the uploads are already done and their
  // count must still reach the caller.
  if (auto listing = cloud::list_bucket_objects(*client, bucket, place->prefix); listing) {
    if (auto saved = save_template_manifest(place->dir, index_bucket_templates(place->prefix, *listing)); !saved) {
      report.errors.push_back(fmt::format("manifest: {}", user_message(saved.error())));
    }
  } else {
    report.errors.push_back(fmt::format("snapshot after upload: {}", user_message(listing.error())));
  }
  logger()->info("Finalised {} templates to {} ({} errors)", report.uploaded, report.prefix, report.errors.size());
  return report;
}

// Saves nothing, so repeated calls report the same updates until a finalise or an apply writes the
// manifest. The folder is created if missing; its manifest is then empty and the listed objects
// are "new".
Result<std::vector<TemplateUpdate>> check_template_updates() {
  auto place = common_start(true);
  if (!place) return fail(place.error());
  auto client = storage_client(*place);
  if (!client) return fail(client.error());
  auto listing = cloud::list_bucket_objects(*client, cloud::project_bucket(), place->prefix);
  if (!listing) return fail(listing.error());
  return template_updates(place->prefix, *listing, load_template_manifest(place->dir));
}

Result<ApplyReport> apply_template_updates() {
  auto place = common_start(true);
  if (!place) return fail(place.error());
  auto client = storage_client(*place);
  if (!client) return fail(client.error());
  const std::string bucket = cloud::project_bucket();
  auto listing = cloud::list_bucket_objects(*client, bucket, place->prefix);
  if (!listing) return fail(listing.error());
  // Refused before anything is written, so an empty bucket folder does not replace the saved
  // manifest with an empty one.
  if (listing->empty()) {
    return fail(AppError::not_found_sentence(
        fmt::format("Hospital template folder gs://{}/{} is empty — nothing to apply.", bucket, place->prefix)));
  }

  ApplyReport report;
  // Goes by the listing alone: a local file of the same path is replaced, and local files without
  // an object in the bucket stay where they are.
  for (const auto& object : *listing) {
    const std::string_view relative = template_relative_name(place->prefix, object.name);
    if (relative.empty()) continue;
    // Tested ahead of holder_of, which makes the same test, so that a refused name is reported
    // with the plain text and no folder is made for it.
    auto target = template_target_path({}, relative);
    if (!target) {
      report.errors.push_back(fmt::format("{}: {}", relative, target.error()));
      continue;
    }
    // Written through the opened folders, made where missing: a link planted in the tree
    // is refused, never written through.
    auto holder = holder_of(place->dir, relative, true);
    auto data = holder ? cloud::download_object(*client, bucket, object.name)
                       : Result<std::string>(fail(holder.error()));
    // `data` holds a value only if `holder` does, so holder may be dereferenced in this branch.
    Status got = data ? holder->first.write_file(holder->second, *data, 0644) : Status(fail(data.error()));
    if (got) {
      ++report.applied;
    } else {
      report.errors.push_back(item_error(relative, got.error()));
    }
  }

  if (auto saved = save_template_manifest(place->dir, index_bucket_templates(place->prefix, *listing)); !saved) {
    report.errors.push_back(fmt::format("manifest: {}", user_message(saved.error())));
  }
  logger()->info("Applied {} hospital templates from {} ({} errors)", report.applied, place->prefix,
                 report.errors.size());
  return report;
}

// The sizes are in bytes; a "new" template has old_size 0, as template_updates sets it.
base::Json template_update_to_json(const TemplateUpdate& update) {
  base::Json j = base::Json::object();
  j["path"] = update.path;
  j["status"] = update.status;
  j["old_size"] = update.old_size;
  j["new_size"] = update.new_size;
  return j;
}

base::Json template_updates_to_json(const std::vector<TemplateUpdate>& updates) {
  // Starts as an array, so that no updates gives [] and not null.
  base::Json list = base::Json::array();
  for (const auto& u : updates) list.push_back(template_update_to_json(u));
  return list;
}

// The errors become an array of strings, empty when every step went through; `uploaded` counts
// only the files that were sent.
base::Json finalise_report_to_json(const FinaliseReport& report) {
  base::Json j = base::Json::object();
  j["uploaded"] = report.uploaded;
  j["prefix"] = report.prefix;
  j["errors"] = report.errors;
  return j;
}

base::Json apply_report_to_json(const ApplyReport& report) {
  base::Json j = base::Json::object();
  j["applied"] = report.applied;
  j["errors"] = report.errors;
  return j;
}

}  // namespace zentrix::templates
