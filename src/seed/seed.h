#pragma once

// Seeding of a fresh server: the auth service's configuration table, the reference
// rows of the main hospital database, the report templates in the data folder, and the
// optional radiology catalogue. Every statement fills only what is missing or writes
// the same value again, so a run can be repeated; each section reports what it created,
// what it left alone and one text per failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "config/config.h"
#include "error/app_error.h"
#include "seed/seed_rows.h"

namespace zentrix::seed {

struct SeedSection {
  std::string name;
  std::uint64_t created = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
  friend bool operator==(const SeedSection&, const SeedSection&) = default;
};

struct SeedReport {
  std::vector<SeedSection> sections;
  // The section of that name, or nullptr when it did not run.
  [[nodiscard]] const SeedSection* section(std::string_view name) const;
};

[[nodiscard]] base::Json seed_report_to_json(const SeedReport& report);

inline constexpr std::string_view kConfigSection = "zelv_config (zelv_auth)";
inline constexpr std::string_view kRefDataSection = "ref_data (zelv_orv)";
inline constexpr std::string_view kChargeCategorySection = "charge_category (zelv_orv)";
inline constexpr std::string_view kDocumentMasterSection = "zelv_document_master (zelv_orv)";
inline constexpr std::string_view kServiceRowsSection = "service rows (zelv_orv)";
inline constexpr std::string_view kTemplatesSection = "jrxml templates";
inline constexpr std::string_view kRadiologySection = "radiology services (zelv_orv)";

// The report templates are published one object each under this prefix of the release
// bucket, mirroring config-data/templates of the data folder.
inline constexpr std::string_view kTemplatePrefix = "jrxml-templates/";

// The department login PIN the auth service starts with: four digits, from this
// environment variable, else the default.
inline constexpr std::string_view kDepartmentPinEnv = "ZENTRIX_DEPARTMENT_PIN";
inline constexpr std::string_view kDefaultDepartmentPin = "6093";
// The PIN in force, or why the setting cannot be used.
[[nodiscard]] std::expected<std::string, std::string> department_pin();

// A fresh secret: 32 bytes of the OS random source as 64 lower-case hex digits. The
// label names what it is for; two calls never give the same text.
[[nodiscard]] std::string derive_seed_secret(std::string_view label);

// The data root as the services see it: "/data/zelv" inside the containers in docker
// mode; natively `zelv_data_path` trimmed with "\" turned into "/", or this machine's data
// folder when that is blank.
[[nodiscard]] std::string seed_data_root(const config::ZentrixConfig& config);
// The root without its trailing "/", followed by "/pacs".
[[nodiscard]] std::string pacs_storage_path(std::string_view data_root);

// One configuration row with its value worked out; `error` set when it has none to write.
struct ConfigRow {
  std::string key;
  std::string value;
  ConfigForm form = ConfigForm::Fill;
  std::string error;
};
// The 54 rows in order, for this configuration and PIN setting (secrets made fresh).
[[nodiscard]] std::vector<ConfigRow> config_rows(const config::ZentrixConfig& config,
                                                 const std::expected<std::string, std::string>& pin);

// The hospital identity keys from the fields of the cloud record, in order; keys whose
// value comes out empty are left out.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> hospital_identity_rows(
    const base::Json& fields, const std::string& hospital_code);

// Where a listed template object goes below the templates folder: its name without the
// prefix, split at "/" with empty pieces dropped. An empty path: nothing is left, skip
// it quietly. An error: a piece is "." or "..", or holds "\" (the object is refused).
[[nodiscard]] std::expected<std::filesystem::path, std::string> template_relative_path(std::string_view object_name);

// `db`: the database sections; `templates`: the report templates. Fails on an unreadable
// configuration and, when `db` is set, with MySqlConnection when the database cannot be
// reached (nothing is seeded then, the templates neither); everything else is reported
// in the sections.
[[nodiscard]] Result<SeedReport> seed_data(bool db, bool templates);
// The radiology catalogue section when `radiology` is set, else an empty report; fails as
// seed_data does.
[[nodiscard]] Result<SeedReport> seed_radiology_services(bool radiology);

}  // namespace zentrix::seed
