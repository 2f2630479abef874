#pragma once

// The hospital's own set of report templates (the JRXML files under
// `{zelv_data_path}/config-data/templates`), kept in the project bucket under
// "{code}/setup-files/template/". Finalise uploads the local set, check lists what the
// bucket has new or changed since the last snapshot, apply takes the bucket's set. The
// snapshot is `.template-manifest.json` in the templates folder: the listing (size, MD5
// text, generation) as the bucket showed it right after the last finalise or apply.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "cloud/storage_client.h"
#include "config/config.h"
#include "os/file.h"
#include "error/app_error.h"

namespace zentrix::templates {

inline constexpr std::string_view kManifestFileName = ".template-manifest.json";

struct TemplateEntry {
  std::uint64_t size = 0;
  std::string md5_hash;  // base64, exactly as the listing gives it; never computed locally
  std::int64_t generation = 0;
  friend bool operator==(const TemplateEntry&, const TemplateEntry&) = default;
};

// Relative path ("/" between parts) → entry. Sorted only so that the file reads the same
// for the same listing; the order means nothing.
using TemplateEntries = std::map<std::string, TemplateEntry>;

struct TemplateUpdate {
  std::string path;
  std::string status;  // "new" or "changed"
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  friend bool operator==(const TemplateUpdate&, const TemplateUpdate&) = default;
};

struct FinaliseReport {
  std::uint64_t uploaded = 0;
  std::string prefix;
  std::vector<std::string> errors;
};

struct ApplyReport {
  std::uint64_t applied = 0;
  std::vector<std::string> errors;
};

struct TemplateFile {
  std::string relative;  // "/" between parts
  std::filesystem::path full;
  friend bool operator==(const TemplateFile&, const TemplateFile&) = default;
};

// `{zelv_data_path}/config-data/templates` opened: the data folder as its setting is checked now, then the folders below
// it without following a link (made with `create`); Validation when zelv_data_path is
// unset. NotFound "No templates found at ..."
// when it is missing and not to be made.
[[nodiscard]] Result<os::OpenFolder> open_templates_dir(const config::ZentrixConfig& config, bool create);
[[nodiscard]] std::string template_folder_prefix(std::string_view hospital_code);
[[nodiscard]] std::filesystem::path template_manifest_path(const std::filesystem::path& dir);

// The code becomes the first part of every object name: letters, digits, "_" and "-"
// only, so that no code reaches into another hospital's folder. Validation otherwise.
[[nodiscard]] Status check_template_hospital_code(std::string_view hospital_code);

// Every regular file below `dir`, depth first, by name in each folder. A
// symbolic link is never followed nor collected: it could point at any file of the
// server, and finalise uploads what it collects. The manifest at the top is left out;
// folders that cannot be read are passed over.
[[nodiscard]] std::vector<TemplateFile> collect_template_files(const os::OpenFolder& dir);

// The object name without the prefix (the whole name when it lacks the prefix).
[[nodiscard]] std::string_view template_relative_name(std::string_view prefix, std::string_view object_name);
// Where a relative object name is written below `dir`: its non-empty "/"-parts joined.
// A part that is "." or "..", or holds "\" or NUL, refuses the whole name.
[[nodiscard]] TextResult<std::filesystem::path> template_target_path(const std::filesystem::path& dir,
                                                                     std::string_view relative);

// The listing as manifest entries; objects whose relative name is empty are left out and
// a later object replaces an earlier one of the same path.
[[nodiscard]] TemplateEntries index_bucket_templates(std::string_view prefix,
                                                     const std::vector<cloud::BucketObject>& objects);

// What the listing has that the manifest does not show as it is, in listing order.
// Objects whose name would not be a safe path are not reported (apply refuses them).
[[nodiscard]] std::vector<TemplateUpdate> template_updates(std::string_view prefix,
                                                           const std::vector<cloud::BucketObject>& objects,
                                                           const TemplateEntries& manifest);

[[nodiscard]] base::ReadResult<TemplateEntries> template_manifest_from_text(std::string_view text);
[[nodiscard]] Result<std::string> template_manifest_to_text(const TemplateEntries& entries);
// The manifest of `dir`; empty when missing, unreadable, not the program's own file (a link,
// another user's) or not a valid manifest.
[[nodiscard]] TemplateEntries load_template_manifest(const os::OpenFolder& dir);
// Replaces the manifest in `dir` atomically.
[[nodiscard]] Status save_template_manifest(const os::OpenFolder& dir, const TemplateEntries& entries);

[[nodiscard]] Result<FinaliseReport> finalise_templates();
[[nodiscard]] Result<std::vector<TemplateUpdate>> check_template_updates();
[[nodiscard]] Result<ApplyReport> apply_template_updates();

[[nodiscard]] base::Json template_update_to_json(const TemplateUpdate& update);
[[nodiscard]] base::Json template_updates_to_json(const std::vector<TemplateUpdate>& updates);
[[nodiscard]] base::Json finalise_report_to_json(const FinaliseReport& report);
[[nodiscard]] base::Json apply_report_to_json(const ApplyReport& report);

}  // namespace zentrix::templates
