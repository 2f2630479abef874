/*
 * Fills a server with its starting data: rows in two MySQL schemas and template files copied from
 * a cloud bucket. The two entry points at the end load the configuration, probe the database when
 * they need it, then collect one section per area. Database sections send their rows one by one
 * through a shared counting helper, so a rejected row becomes an error text while the rows after
 * it are still tried. A failed configuration load or probe is returned to the caller; later
 * failures end up inside the report.
 */
#include "seed/seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "backup/mysql_access.h"
#include "base/log.h"
#include "base/record_reader.h"
#include "base/text.h"
#include "clients/mysql_client.h"
#include "cloud/storage_client.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/file.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "firestore/value.h"
#include "os/environment.h"
#include "os/paths.h"
#include "os/random.h"
#include "releases/download_check.h"
#include "seed/logger.h"

namespace zentrix::seed {

namespace {

namespace fs = std::filesystem;
using clients::MySqlConnection;
using clients::SqlValue;

// A stored NULL or '' takes the new value, anything else is assigned back to itself. This is what
// lets config_rows make new secrets on each run without replacing one in use.
constexpr std::string_view kFillStatement =
    "INSERT INTO zelv_auth.zelv_config (config_key, config_value) VALUES (?, ?) ON DUPLICATE KEY UPDATE "
    "config_value = IF(config_value IS NULL OR config_value = '', VALUES(config_value), config_value)";
constexpr std::string_view kOverwriteStatement =
    "INSERT INTO zelv_auth.zelv_config (config_key, config_value) VALUES (?, ?) ON DUPLICATE KEY UPDATE "
    "config_value = VALUES(config_value)";
// The presence of ref_data stands for the whole zelv_orv schema; the other tables are not looked
// up.
constexpr std::string_view kOrvPresentStatement =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'zelv_orv' AND table_name = 'ref_data'";
// FROM DUAL gives the SELECT its single row, so the WHERE decides between one insert and none. The
// type and key are therefore bound twice: once as values, once for the lookup.
constexpr std::string_view kRefDataStatement =
    "INSERT INTO zelv_orv.ref_data (type, string_key, string_value, int_value, user_editable) SELECT ?, ?, ?, ?, ? "
    "FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM zelv_orv.ref_data WHERE type = ? AND string_key = ?)";
// With INSERT IGNORE a duplicate key yields zero affected rows instead of an error, and the row is
// counted as skipped. What counts as a duplicate is up to the table's unique keys.
constexpr std::string_view kChargeCategoryStatement =
    "INSERT IGNORE INTO zelv_orv.charge_category (name, type, status, applicable, applicable_on_web) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kMainReportStatement =
    "INSERT IGNORE INTO zelv_orv.zelv_document_master (last_modified_by, last_time_updated, height, width, "
    "is_sub_report, name, orientation, page_size, preferred_format, template_name) "
    "VALUES (1, NOW(), ?, ?, 0, ?, ?, ?, ?, ?)";
constexpr std::string_view kSubReportStatement =
    "INSERT IGNORE INTO zelv_orv.zelv_document_master (last_modified_by, last_time_updated, height, width, "
    "is_sub_report, name, template_name, sr_template_key, sr_parameter_map_key, sr_datasource_key) "
    "VALUES (1, NOW(), 0, 0, 1, ?, ?, ?, ?, ?)";
// Ids run per type from type × 1000 + 1; any service of the same name blocks the row.
constexpr std::string_view kServiceRowStatement =
    "INSERT INTO zelv_orv.service (id, name, s_class, type, internal, allowed_from_web, multiple_qty_allowed, "
    "operation_status, sub_service_present, for_primary_key, periodic, require_specialist, variable_name, "
    "variable_rate) SELECT x.next_id, ?, ?, ?, ?, 0, 0, 1, 0, 0, 0, 0, 0, 0 FROM (SELECT "
    "GREATEST(COALESCE(MAX(id) + 1, 0), ? * 1000 + 1) AS next_id FROM zelv_orv.service WHERE type = ?) AS x "
    "WHERE NOT EXISTS (SELECT 1 FROM zelv_orv.service WHERE name = ?)";
// Here only the same name, class and type blocks a row: one name may sit under two classes.
constexpr std::string_view kRadiologyStatement =
    "INSERT INTO zelv_orv.service (id, name, s_class, type, internal, allowed_from_web, multiple_qty_allowed, "
    "operation_status, sub_service_present, for_primary_key, periodic, require_specialist, variable_name, "
    "variable_rate) SELECT x.next_id, ?, ?, ?, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0 FROM (SELECT "
    "GREATEST(COALESCE(MAX(id) + 1, 0), ? * 1000 + 1) AS next_id FROM zelv_orv.service WHERE type = ?) AS x "
    "WHERE NOT EXISTS (SELECT 1 FROM zelv_orv.service WHERE name = ? AND s_class = ? AND type = ?)";
// Used as the type column and as the base of the ids. With no row of type 2, MAX(id) is NULL,
// COALESCE gives 0 and GREATEST(0, 2 * 1000 + 1) starts at 2001; with a highest id of 2007 the
// next row gets 2008.
constexpr std::int64_t kRadiologyType = 2;

// Copies the view, so the parameter owns its text.
SqlValue text(std::string_view s) { return std::string(s); }
SqlValue number(std::int64_t n) { return n; }

// Runs one statement of a section and counts it; a failure becomes `error_prefix: text`.
void run_counted(MySqlConnection& conn, SeedSection& section, std::string_view sql, const std::vector<SqlValue>& params,
                 std::string_view error_prefix) {
  // The parameters are matched to the question marks by position alone; a change to a statement's
  // columns must be repeated in the list its caller builds.
  auto done = conn.query(sql, params);
  if (!done) {
    // The error is recorded and not returned, so the caller's loop goes on with its next row.
    section.errors.push_back(fmt::format("{}: {}", error_prefix, done.error().message));
  } else if (done->affected_rows > 0) {
    // By MySQL's default counting an upsert affects 1 row when it inserts, 2 when it changes a row
    // and 0 when the value stays the same. A changed row thus counts as created too, and an
    // unchanged one as skipped.
    ++section.created;
  } else {
    ++section.skipped;
  }
}

// A section that runs on a connection of its own: "connect: {}" and nothing else when
// none can be had.
template <class Body>
SeedSection run_section(std::string_view name, const clients::MySqlOptions& pool, Body&& body) {
  SeedSection section{std::string(name), 0, 0, {}};
  // The connection lives just as long as this section, so losing it does not carry over to the
  // next one.
  auto conn = MySqlConnection::connect(pool);
  if (!conn) {
    section.errors.push_back(fmt::format("connect: {}", conn.error().message));
    return section;
  }
  body(*conn, section);
  return section;
}

// The database sections need the server: when no connection can be had there is
// nothing to seed, and the caller is told so (MySqlConnection) rather than handed a
// report whose sections each say "connect: ...".
Status reach_database(const clients::MySqlOptions& pool) {
  // A probe: the connection is dropped on return and the sections open their own. A server that
  // goes away in between still shows up as "connect: ..." in a section.
  auto conn = MySqlConnection::connect(pool);
  if (!conn) {
    logger()->warn("Seed: cannot connect to MySQL: {}", conn.error().message);
    return fail(conn.error());
  }
  return {};
}

// The result is the reason for a failure, so nullopt means success. `fields` is assigned only once
// both the client and the document were obtained.
std::optional<std::string> fetch_hospital_fields(const config::ZentrixConfig& config, base::Json& fields) {
  auto client = firestore::connect_firestore(config);
  if (!client) return client.error().to_string();
  auto document = firestore::get_hospital_document(*client, config.hospital_code);
  if (!document) return document.error().to_string();
  fields = std::move(document->fields);
  return std::nullopt;
}

// Writes the configured rows first, then the identity keys from the cloud record. The second part
// is optional: leaving it early still returns the section with the counts of the first.
SeedSection seed_config_section(const config::ZentrixConfig& config, const clients::MySqlOptions& pool) {
  return run_section(kConfigSection, pool, [&](MySqlConnection& conn, SeedSection& section) {
    for (const ConfigRow& row : config_rows(config, department_pin())) {
      // A row without a usable value, such as a malformed PIN, must not reach the table; the other
      // rows are still written.
      if (!row.error.empty()) {
        section.errors.push_back(fmt::format("{}: {}", row.key, row.error));
        continue;
      }
      const auto sql = row.form == ConfigForm::Fill ? kFillStatement : kOverwriteStatement;
      run_counted(conn, section, sql, {text(row.key), text(row.value)}, row.key);
    }
    // The code is the key of the cloud record, so without it there is nothing to fetch. The return
    // leaves the lambda, not the section.
    if (config.hospital_code.empty()) return;
    base::Json fields;
    // Without the cloud record the identity keys are left as they are.
    if (auto why = fetch_hospital_fields(config, fields)) {
      // Logged but not added to the errors, so a server without cloud access still gets a clean
      // section.
      logger()->debug("Seed: hospital record not read, identity keys left out: {}", *why);
      return;
    }
    // These rows overwrite, so the cloud record wins over what the table holds. Fields that came
    // out empty were dropped beforehand and cannot blank a stored value.
    for (const auto& [key, value] : hospital_identity_rows(fields, config.hospital_code)) {
      run_counted(conn, section, kOverwriteStatement, {text(key), text(value)}, key);
    }
  });
}

// False also covers a failed connection or query, not just a count of 0; the caller then leaves
// out the ORV sections.
bool orv_installed(const clients::MySqlOptions& pool) {
  auto conn = MySqlConnection::connect(pool);
  if (!conn) return false;
  auto count = conn->query(kOrvPresentStatement);
  // The order of the tests matters: rows[0] may be read only after the query is known to have
  // worked and returned a row.
  return count && !count->rows.empty() && count->rows[0].as_u64(0).value_or(0) > 0;
}

// Adds four sections in a fixed order, each with a connection of its own, so a failure in one does
// not keep the next from running.
void seed_orv_sections(const clients::MySqlOptions& pool, SeedReport& report) {
  report.sections.push_back(run_section(kRefDataSection, pool, [](MySqlConnection& conn, SeedSection& section) {
    for (const RefDataRow& r : ref_data_rows()) {
      run_counted(conn, section, kRefDataStatement,
                  {text(r.type), text(r.string_key), text(r.string_value), number(r.int_value),
                   number(r.user_editable), text(r.type), text(r.string_key)},
                  fmt::format("{}/{}", r.type, r.string_key));
    }
  }));
  report.sections.push_back(
      run_section(kChargeCategorySection, pool, [](MySqlConnection& conn, SeedSection& section) {
        for (const ChargeCategoryRow& r : charge_category_rows()) {
          run_counted(conn, section, kChargeCategoryStatement,
                      {text(r.name), number(r.type), number(r.status), number(r.applicable),
                       number(r.applicable_on_web)},
                      r.name);
        }
      }));
  report.sections.push_back(
      run_section(kDocumentMasterSection, pool, [](MySqlConnection& conn, SeedSection& section) {
        for (const MainReportRow& r : main_report_rows()) {
          // The list follows the column order of the statement, not that of the struct: height and
          // width come first and template_name, the struct's second field, comes last.
          run_counted(conn, section, kMainReportStatement,
                      {number(r.height), number(r.width), text(r.name), number(r.orientation), number(r.page_size),
                       number(r.preferred_format), text(r.template_name)},
                      r.name);
        }
        // Sub-reports go into the same table and section, so their counts add to those of the main
        // reports.
        for (const SubReportRow& r : sub_report_rows()) {
          // A missing key is bound as SQL NULL, which the table keeps apart from an empty string.
          const SqlValue datasource = r.sr_datasource_key ? text(*r.sr_datasource_key) : SqlValue(nullptr);
          run_counted(conn, section, kSubReportStatement,
                      {text(r.name), text(r.template_name), text(r.sr_template_key), text(r.sr_parameter_map_key),
                       datasource},
                      r.name);
        }
      }));
  report.sections.push_back(run_section(kServiceRowsSection, pool, [](MySqlConnection& conn, SeedSection& section) {
    for (const ServiceRow& r : fixed_service_rows()) {
      // The type is bound three times: as the column, as the base of the id range and as the
      // filter for MAX(id). Rows run one after another on one connection, so each id is worked out
      // with the earlier inserts in place.
      run_counted(conn, section, kServiceRowStatement,
                  {text(r.name), text(r.s_class), number(r.type), number(r.internal), number(r.type), number(r.type),
                   text(r.name)},
                  r.name);
    }
  }));
}

// One template object: refused, kept or downloaded and checked against the listing's MD5.
// A failed transfer is returned (it ends the section); a refused or tampered object only
// adds its error.
Status place_template(const cloud::StorageClient& client, const cloud::BucketObject& object,
                      const os::OpenFolder& root, SeedSection& section) {
  // The object name comes from the bucket listing and is turned into a checked relative path
  // before it touches the file system.
  auto relative = template_relative_path(object.name);
  if (!relative) {
    section.errors.push_back(fmt::format("{}: {} — skipped", object.name, relative.error()));
    return {};
  }
  // Happens for an object named exactly like the prefix, which has no file name left.
  if (relative->empty()) return {};
  // The data tree is the services' to write in: its folders are opened without following a
  // link, and the file is made new there, never written over or through what lies at its name.
  auto folder = root.inside(relative->parent_path(), true);
  if (!folder) {
    section.errors.push_back(fmt::format("{}: {} — skipped", object.name, user_message(folder.error())));
    return {};
  }
  const std::string name = relative->filename().string();
  // Any entry of that name counts, whatever its kind or content, so a locally edited template is
  // kept and nothing is downloaded for it.
  if (auto entries = folder->entries(); entries && std::any_of(entries->begin(), entries->end(), [&](const auto& e) {
                                          return e.name == name;
                                        })) {
    ++section.skipped;
    return {};
  }
  auto data = cloud::download_release_object(client, object.name);
  // Returned rather than recorded: the caller stops the loop instead of trying the remaining
  // objects.
  if (!data) return fail(data.error());
  // The report service runs the expressions these files hold: one that does not match
  // what the bucket lists is not placed.
  if (object.md5_hash.empty()) {
    section.errors.push_back(fmt::format("{}: the listing gives no MD5 to check it against — not placed", object.name));
    return {};
  }
  // The listing carries the digest in base64, so the downloaded bytes are hashed into the same
  // form. The check runs in memory, before a file exists.
  if (const std::string got = releases::md5_base64(*data); got != object.md5_hash) {
    section.errors.push_back(user_message(AppError::validation(
        fmt::format("md5 mismatch for {} (expected {}, got {})", object.name, object.md5_hash, got))));
    // Reports success to the loop, so the next object is still tried; the mismatch shows only in
    // the errors.
    return {};
  }
  auto file = folder->create_file(name, 0644);
  Status written = file ? file->write_all(*data) : Status(fail(file.error()));
  // Synced only after a complete write, so that an error in flushing the data to disk is noticed
  // before the file is counted.
  if (written && file) written = file->sync();
  // A partly written file must not stay behind: the next run would find its name in the folder and
  // skip it as already present.
  if (!written) {
    (void)folder->remove_file(name);
    section.errors.push_back(fmt::format("{}: {}", object.name, user_message(written.error())));
    return {};
  }
  ++section.created;
  return {};
}

// Gathers the steps from folder to bucket into one lambda, so that the failure of any of them is
// handled at a single place below.
SeedSection seed_templates_section(const config::ZentrixConfig& config) {
  SeedSection section{std::string(kTemplatesSection), 0, 0, {}};
  if (!config.zelv_data_path || config.zelv_data_path->empty()) {
    section.errors.emplace_back("zelv_data_path is not set in zentrix.toml");
    return section;
  }
  const fs::path root_path = fs::path(*config.zelv_data_path) / "config-data" / "templates";
  auto transfer = [&]() -> Status {
    auto data = config::open_setting_folder("zelv_data_path", *config.zelv_data_path, true);
    if (!data) return fail(data.error());
    // Opened relative to the data folder already held, and then used as the root for each object.
    // `root_path` above serves only the log line.
    auto root = data->inside(fs::path("config-data") / "templates", true);
    if (!root) return fail(root.error());
    auto client = cloud::build_gcs_client(config);
    if (!client) return fail(client.error());
    auto objects = cloud::list_bucket_objects(*client, cloud::release_bucket(), kTemplatePrefix);
    if (!objects) return fail(objects.error());
    for (const auto& object : *objects) {
      if (auto placed = place_template(*client, object, *root, section); !placed) return placed;
    }
    return {};
  };
  if (auto done = transfer(); !done) {
    // A broken transfer reports 0 and 0 even if some files were placed before it. Those files stay
    // on disk and the next run counts them as skipped; errors already noted for single objects are
    // kept.
    section.created = 0;
    section.skipped = 0;
    section.errors.push_back(fmt::format(
        "{} (templates are published as individual objects under gs://<release-bucket>/{}<...> mirroring the "
        "config-data/templates directory layout)",
        user_message(done.error()), kTemplatePrefix));
    return section;
  }
  logger()->info("Templates: {} new files downloaded under {}, {} existing kept", section.created, root_path.string(),
                 section.skipped);
  return section;
}

// Two digits per byte, high half first: 0xAF gives v >> 4 = 10, "a", and v & 0xF = 15, "f".
std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out += kDigits[v >> 4];
    out += kDigits[v & 0xF];
  }
  return out;
}

}  // namespace

// The pointer refers into `sections`, so it is valid only until that vector changes or the report
// is destroyed.
const SeedSection* SeedReport::section(std::string_view name) const {
  for (const auto& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

base::Json seed_report_to_json(const SeedReport& report) {
  // Made an array explicitly, so a report without sections comes out as an empty list and not as
  // null.
  base::Json sections = base::Json::array();
  for (const auto& s : report.sections) {
    base::Json one;
    one["name"] = s.name;
    one["created"] = s.created;
    one["skipped"] = s.skipped;
    one["errors"] = s.errors;
    sections.push_back(std::move(one));
  }
  base::Json out;
  out["sections"] = std::move(sections);
  return out;
}

std::expected<std::string, std::string> department_pin() {
  std::string pin = os::env_or(kDepartmentPinEnv, kDefaultDepartmentPin);
  // Compares with '0' to '9' directly, which no locale can change. The PIN stays text, so "0042"
  // keeps its leading zeros.
  const bool four_digits =
      pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!four_digits) return std::unexpected(fmt::format("{} must be four digits", kDepartmentPinEnv));
  return pin;
}

// The label is ignored and nothing is derived from it: the 32 bytes are new on each call. A row
// holding such a secret needs the Fill form, or every reseed would replace it.
std::string derive_seed_secret(std::string_view /*label*/) {
  std::array<std::byte, 32> bytes{};
  os::secure_random_bytes(bytes);
  return to_hex(bytes);
}

std::string seed_data_root(const config::ZentrixConfig& config) {
  // Decided before zelv_data_path is looked at, so a configured host path has no effect in this
  // mode.
  if (config.deployment_mode == config::DeploymentMode::Docker) return "/data/zelv";
  std::string root(base::trim(config.zelv_data_path.value_or(std::string())));
  if (root.empty()) root = os::data_dir().string();
  // Turns "D:\zelv\" into "D:/zelv/". The trailing slash stays here; pacs_storage_path removes it
  // for its own value.
  std::replace(root.begin(), root.end(), '\\', '/');
  return root;
}

std::string pacs_storage_path(std::string_view data_root) {
  while (data_root.ends_with('/')) data_root.remove_suffix(1);
  // "/data/zelv//" becomes "/data/zelv/pacs", and both "/" and an empty root become "/pacs".
  return std::string(data_root) + "/pacs";
}

std::vector<ConfigRow> config_rows(const config::ZentrixConfig& config,
                                   const std::expected<std::string, std::string>& pin) {
  // Worked out once, so the data root row and the PACS path row agree.
  const std::string data_root = seed_data_root(config);
  std::vector<ConfigRow> rows;
  for (const ConfigRowSpec& spec : config_row_specs()) {
    ConfigRow row{std::string(spec.key), {}, spec.form, {}};
    // Covers each ConfigSource and has no default. A new source without a case would pass through
    // with an empty value and no error.
    switch (spec.source) {
      case ConfigSource::Fixed: row.value = spec.value; break;
      case ConfigSource::JwtSecret: row.value = derive_seed_secret("jwt.secret"); break;
      case ConfigSource::ServiceKey: row.value = derive_seed_secret("zelv.service.key"); break;
      // The failure travels in the row itself, so the list keeps its length and order and the
      // writer decides what to do with it.
      case ConfigSource::DepartmentPin:
        if (pin) row.value = *pin;
        else row.error = pin.error();
        break;
      case ConfigSource::HospitalCode: row.value = config.hospital_code; break;
      case ConfigSource::ServerIp: row.value = config.server_ip; break;
      case ConfigSource::DataRoot: row.value = data_root; break;
      case ConfigSource::PacsStoragePath: row.value = pacs_storage_path(data_root); break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> hospital_identity_rows(const base::Json& fields,
                                                                       const std::string& hospital_code) {
  auto string_of = [&](std::string_view name) {
    return firestore::opt_string_value(firestore::field(fields, name)).value_or(std::string());
  };
  // Falls back on an empty text as well as on a missing field.
  auto first_of = [&](std::string_view name, std::string fallback) {
    std::string value = string_of(name);
    return value.empty() ? fallback : value;
  };
  // Stays empty when the flag is missing or not a boolean, and the key is then left out. False
  // gives "0", which is not empty and so is written.
  std::string online;
  if (const auto* allowed = firestore::field(fields, "onlineAllowed")) {
    if (auto flag = firestore::get_bool_value(*allowed)) online = *flag ? "1" : "0";
  }
  const std::pair<std::string, std::string> all[] = {
      {"hospital.name.en", string_of("name")},
      {"hospital.reg.no", string_of("registrationNo")},
      {"hospital.code", first_of("shortName", hospital_code)},
      {"hospital.line2.en", first_of("line2", string_of("address"))},
      {"hospital.line3.en", string_of("line3")},
      {"hospital.logo.url", string_of("logoUrl")},
      {"pacs.online.mode", online},
      {"pacs.cluster.name", string_of("propertyCluster")},
  };
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : all) {
    // An empty value means the record says nothing about this key; passing it on would overwrite
    // the stored one with ''.
    if (!row.second.empty()) rows.push_back(row);
  }
  return rows;
}

// Example: "jrxml-templates/opd//bill.jrxml" loses its prefix, splits into "opd", "" and
// "bill.jrxml", and gives opd/bill.jrxml.
std::expected<fs::path, std::string> template_relative_path(std::string_view object_name) {
  if (object_name.starts_with(kTemplatePrefix)) object_name.remove_prefix(kTemplatePrefix.size());
  fs::path out;
  while (!object_name.empty()) {
    const auto slash = object_name.find('/');
    const std::string_view piece = object_name.substr(0, slash);
    // Without a further slash the piece above took the whole rest, and the empty view ends the
    // loop.
    object_name = slash == std::string_view::npos ? std::string_view() : object_name.substr(slash + 1);
    // Besides tidying "a//b", this keeps a leading slash from making the path absolute.
    if (piece.empty()) continue;
    // ".." would climb out of the templates folder, and a backslash separates folders on Windows,
    // so one piece could hide several. The whole object is refused, not just the piece.
    if (piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos) {
      return std::unexpected(fmt::format("\"{}\" is not a plain path part", piece));
    }
    out /= std::string(piece);
  }
  return out;
}

Result<SeedReport> seed_data(bool db, bool templates) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  SeedReport report;
  if (db) {
    const auto pool = backup::mysql_pool_from_config(*config);
    // Must come before the first section, because a failure here promises the caller that nothing
    // was seeded.
    if (auto reached = reach_database(pool); !reached) return fail(reached.error());
    report.sections.push_back(seed_config_section(*config, pool));
    if (orv_installed(pool)) {
      seed_orv_sections(pool, report);
    } else {
      logger()->info("Seed: zelv_orv has no tables (ORV not installed) — skipping ORV defaults");
    }
  }
  // Runs after the database part but does not depend on its sections: errors recorded there do not
  // stop the templates.
  if (templates) report.sections.push_back(seed_templates_section(*config));
  return report;
}

// The configuration is loaded before the flag is looked at, so an unreadable one fails the call
// even when the catalogue is not wanted.
Result<SeedReport> seed_radiology_services(bool radiology) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  SeedReport report;
  if (!radiology) return report;
  const auto pool = backup::mysql_pool_from_config(*config);
  if (auto reached = reach_database(pool); !reached) return fail(reached.error());
  report.sections.push_back(run_section(kRadiologySection, pool, [](MySqlConnection& conn, SeedSection& section) {
    for (const RadiologyRow& r : radiology_rows()) {
      // The last three parameters repeat name, class and type for the duplicate check. The error
      // label carries the class too, since the name alone may not identify the row.
      run_counted(conn, section, kRadiologyStatement,
                  {text(r.name), text(r.s_class), number(kRadiologyType), number(kRadiologyType),
                   number(kRadiologyType), text(r.name), text(r.s_class), number(kRadiologyType)},
                  fmt::format("{} ({})", r.name, r.s_class));
    }
  }));
  return report;
}

}  // namespace zentrix::seed
