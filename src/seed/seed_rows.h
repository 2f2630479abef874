#pragma once

// The rows seeding writes, as the hospital services expect them on a fresh server. The
// values are data of those services; the numeric codes are theirs and written as listed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zentrix::seed {

// Fill rows keep a value the table already holds (secrets in use survive a reseed);
// overwrite rows follow the configuration.
enum class ConfigForm { Fill, Overwrite };

// Where a configuration row's value comes from.
enum class ConfigSource {
  Fixed,            // `value` as it stands
  JwtSecret,        // a fresh secret
  ServiceKey,       // a fresh secret
  DepartmentPin,    // the department login PIN setting
  HospitalCode,     // the configured hospital code
  ServerIp,         // the configured server address
  DataRoot,         // the data root
  PacsStoragePath,  // the data root without its trailing "/", then "/pacs"
};

struct ConfigRowSpec {
  std::string_view key;
  ConfigSource source;
  std::string_view value;  // for Fixed
  ConfigForm form;
};

struct RefDataRow {
  std::string_view type;
  std::string_view string_key;
  std::string_view string_value;
  std::int32_t int_value;
  std::int32_t user_editable;
};

struct ChargeCategoryRow {
  std::string_view name;
  std::int32_t type;
  std::int32_t status;
  std::int32_t applicable;
  std::int32_t applicable_on_web;
};

struct MainReportRow {
  std::string_view name;
  std::string_view template_name;
  std::int32_t height;
  std::int32_t width;
  std::int32_t orientation;
  std::int32_t page_size;
  std::int32_t preferred_format;
};

struct SubReportRow {
  std::string_view name;
  std::string_view template_name;
  std::string_view sr_template_key;
  std::string_view sr_parameter_map_key;
  std::optional<std::string_view> sr_datasource_key;  // NULL when none
};

struct ServiceRow {
  std::string_view name;
  std::string_view s_class;
  std::int32_t type;
  std::int32_t internal;
};

struct RadiologyRow {
  std::string_view name;
  std::string_view s_class;
};

// Each in the order it is written.
[[nodiscard]] std::span<const ConfigRowSpec> config_row_specs();
[[nodiscard]] std::span<const RefDataRow> ref_data_rows();
[[nodiscard]] std::span<const ChargeCategoryRow> charge_category_rows();
[[nodiscard]] std::span<const MainReportRow> main_report_rows();
[[nodiscard]] std::span<const SubReportRow> sub_report_rows();
[[nodiscard]] std::span<const ServiceRow> fixed_service_rows();
[[nodiscard]] std::span<const RadiologyRow> radiology_rows();

}  // namespace zentrix::seed
