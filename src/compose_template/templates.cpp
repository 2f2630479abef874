/*
 * Produces and maintains the files of a compose deployment: fragments and env templates are
 * fetched from a storage bucket, fragments are joined into one compose text, placeholders are
 * filled, and the result is saved. These stages do not call each other; the caller chains them.
 * All substitution runs through replace_in_one_pass, which escapes a value for its place in the
 * YAML but lets line breaks through, so check_template_values belongs before it. Folders derive
 * from the configured compose path, with a default under the home directory. Saving and aligning
 * the compose file take the same lock and point its token variables at the daemon in use.
 */
#include "compose_template/templates.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "base/record_reader.h"
#include "base/required_fields.h"
#include "config/daemon_in_use.h"
#include "config/env_text.h"
#include "config/store.h"
#include "os/file.h"
#include "os/paths.h"
#include "secret/credentials.h"

namespace zentrix::compose_template {

namespace fs = std::filesystem;

namespace {

// Looked up on the first call and kept for the life of the process.
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("compose_template");
  return l;
}

// The member is a template argument, so each field gets its own plain function, whose address can
// stand in the field table of read_variables without a capture.
template <std::string TemplateVariables::*M>
void read_text_field(TemplateVariables& r, const base::Node& v) {
  r.*M = v.text();
}


// Values bound for compose text keep their "$" literal.
std::string for_target(std::string_view value, Target target) {
  // Compose takes "$NAME" as a variable to fill in and "$$" as one dollar sign, so "p$1" is
  // written "p$$1" for it. An env target gets the value unchanged.
  if (target == Target::Env) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

// Inside a double-quoted YAML scalar a backslash and a double quote are escaped.
std::string double_quoted_escape(std::string_view text) {
  // Line breaks and other control characters are not escaped here; check_template_values is what
  // refuses them.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Inside a single-quoted YAML scalar a single quote is doubled.
std::string single_quoted_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Where a placeholder stands on its YAML line: the value is escaped for the scalar it is
// written into. Multi-line scalars and flow collections are not followed: the compose
// templates write every value on one line.
struct YamlPlace {
  enum Kind { scalar_start, plain, double_quoted, single_quoted, comment } kind = scalar_start;
  std::size_t scalar_begin = 0;  // offset in the line of the scalar the place is in
};

// Walks the line as written so far and tells in which kind of scalar its end lies. For "  - KEY="
// the dash and the spaces are passed over, the scalar begins at offset 4 and the place is plain.
// For "KEY: " the colon starts a new scalar and nothing follows, so the place is scalar_start.
YamlPlace yaml_place(std::string_view line) {
  YamlPlace p;
  for (std::size_t i = 0; i < line.size() && p.kind != YamlPlace::comment; ++i) {
    const char c = line[i];
    // The line ends where the value will be written: what ends it is no space.
    const bool space_after = i + 1 < line.size() && line[i + 1] == ' ';
    switch (p.kind) {
      case YamlPlace::scalar_start:
        // A dash counts as a list marker only before a space; otherwise it is the first character
        // of a plain scalar, as in "-v".
        if (c == ' ' || (c == '-' && space_after)) break;
        p.scalar_begin = i;
        p.kind = c == '"'    ? YamlPlace::double_quoted
                 : c == '\'' ? YamlPlace::single_quoted
                 : c == '#'  ? YamlPlace::comment
                             : YamlPlace::plain;
        break;
      case YamlPlace::plain:
        if (c == ':' && space_after) p.kind = YamlPlace::scalar_start;
        if (c == '#' && i > 0 && line[i - 1] == ' ') p.kind = YamlPlace::comment;
        break;
      case YamlPlace::double_quoted:
        if (c == '\\') {
          // Skips the escaped character, so that an escaped quote does not close the scalar.
          ++i;
        } else if (c == '"') {
          // After the closing quote the state is plain, so the ": " after a quoted key still leads
          // on to the start of the value's scalar.
          p.kind = YamlPlace::plain;
        }
        break;
      case YamlPlace::single_quoted:
        // Two single quotes in a row stand for one quote inside the scalar; both are passed and
        // the scalar stays open.
        if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else if (c == '\'') {
          p.kind = YamlPlace::plain;
        }
        break;
      case YamlPlace::comment:
        break;
    }
  }
  return p;
}

// A value that reads back as itself inside a plain scalar: no ": " or " #" that would
// split it, no space at either end, and at the start of the scalar no character that
// would begin other YAML.
bool plain_safe(std::string_view value, bool starts_scalar) {
  if (value.empty()) return true;
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos ||
      value.ends_with(':') || value.front() == ' ' || value.back() == ' ') {
    return false;
  }
  // The remaining checks concern only the first character and the scalar as a whole. A value in
  // the middle, such as "true" after "FLAG=", needs neither.
  if (!starts_scalar) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos) return false;
  // Words YAML reads as a truth value or as nothing rather than as text.
  static constexpr std::string_view kNotText[] = {"y", "n", "yes", "no", "true", "false", "on", "off", "null", "~"};
  // The comparison ignores case, so "No" and "NULL" are caught as well and end up quoted.
  const std::string lowered = base::lower(value);
  return std::find(std::begin(kNotText), std::end(kNotText), lowered) == std::end(kNotText);
}

using Replacement = std::pair<std::string_view, std::string>;

// Where a plain scalar that begins in `line` ends: the line's end or a comment, without
// trailing spaces.
std::size_t plain_scalar_end(std::string_view line) {
  // Only a "#" with a space before it starts a comment. For "-suffix  # note" the result is 7: the
  // comment is cut first, then the spaces before it.
  std::size_t end = line.size();
  if (const auto comment = line.find(" #"); comment != std::string_view::npos) end = comment;
  while (end > 0 && line[end - 1] == ' ') --end;
  return end;
}

// The length of the placeholder "{{NAME}}" (letters, digits and '_' in one line) that
// `text` begins with, or 0.
std::size_t placeholder_length(std::string_view text) {
  if (!text.starts_with("{{")) return 0;
  std::size_t i = 2;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '_')) ++i;
  // An empty name, another character inside the name or a missing "}}" all give 0, and the caller
  // then treats the braces as ordinary text.
  if (i == 2 || text.substr(i, 2) != "}}") return 0;
  return i + 2;
}

// `in_double`: the whole text is the inside of a double-quoted scalar. With `blanked`, a
// placeholder no replacement knows is removed (its name noted) instead of kept.
std::string replace_in_one_pass(std::string_view text, const std::vector<Replacement>& replacements, Target target,
                                bool in_double = false, std::vector<std::string>* blanked = nullptr) {
  // Values go straight to the output and are never searched for placeholders, so a hospital name
  // that contains "{{SERVER_IP}}" stays as typed. The output written so far also serves to find
  // out where in the YAML the next value lands.
  std::string out;
  out.reserve(text.size());
  // Template text is copied as it is, its own "$" included, so variables that compose itself
  // should fill in keep working. Escaping is added only when the text moves into a double-quoted
  // scalar.
  auto literal = [&](std::string_view part) { out += in_double ? double_quoted_escape(part) : std::string(part); };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      literal(text.substr(pos));
      break;
    }
    literal(text.substr(pos, open - pos));
    const std::string_view rest = text.substr(open);
    const Replacement* hit = nullptr;
    for (const auto& r : replacements) {
      // The first match wins. Each placeholder in the table ends in "}}", so none of them can be
      // the beginning of another.
      if (rest.starts_with(r.first)) {
        hit = &r;
        break;
      }
    }
    if (hit == nullptr && blanked != nullptr) {
      if (const std::size_t length = placeholder_length(rest); length > 0) {
        // Drops the two braces at each end: "{{FOO}}" has length 7, which leaves the 3 characters
        // "FOO". A name that occurs twice is noted twice.
        blanked->emplace_back(rest.substr(2, length - 4));
        pos = open + length;
        continue;
      }
    }
    if (hit == nullptr) {
      // "{{{HOSPITAL_CODE}}": the placeholder may begin one brace later.
      literal("{");
      pos = open + 1;
      continue;
    }
    pos = open + hit->first.size();
    const std::string value = for_target(hit->second, target);
    // Env text gets the bare value, with no quoting at all, so the YAML handling below does not
    // apply to it.
    if (target == Target::Env) {
      out += value;
      continue;
    }
    if (in_double) {
      out += double_quoted_escape(value);
      continue;
    }
    // Taken from the output, not from the template: values already written on this line may have
    // changed its quoting.
    const std::size_t line_start = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
    const YamlPlace place = yaml_place(std::string_view(out).substr(line_start));
    switch (place.kind) {
      case YamlPlace::double_quoted: out += double_quoted_escape(value); continue;
      case YamlPlace::single_quoted: out += single_quoted_escape(value); continue;
      case YamlPlace::comment: out += value; continue;
      case YamlPlace::scalar_start:
      case YamlPlace::plain: break;
    }
    const bool starts = place.kind == YamlPlace::scalar_start;
    // The check uses the value before its dollar signs are doubled, as the doubling cannot make a
    // plain scalar unsafe.
    if (plain_safe(hit->second, starts)) {
      out += value;
      continue;
    }
    // A value that a plain scalar cannot hold turns the whole scalar into a double-quoted
    // one: what was written of it so far, this value and the rest of it up to the line's
    // end (or a comment).
    const std::size_t begin = starts ? out.size() : line_start + place.scalar_begin;
    const std::string before = out.substr(begin);
    out.resize(begin);
    std::size_t line_end = text.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::size_t end = pos + plain_scalar_end(text.substr(pos, line_end - pos));
    out += '"';
    out += double_quoted_escape(before);
    out += double_quoted_escape(value);
    // The rest of the scalar may hold further placeholders. They are filled by the same rules, now
    // as the inside of a double-quoted scalar, and cannot open a second pair of quotes.
    out += replace_in_one_pass(text.substr(pos, end - pos), replacements, target, true);
    out += '"';
    // Continues after the scalar, so spaces and a comment at the end of the line are copied
    // outside the quotes.
    pos = end;
  }
  return out;
}

// The placeholder is a view into the static table, the value a copy; `vars` need not outlive the
// list.
void add_template_replacements(std::vector<Replacement>& out, const TemplateVariables& vars) {
  for (const auto& row : kVariableRows) out.emplace_back(row.placeholder, vars.*(row.field));
}

// Without a daemon configuration the default port and key are filled in, so these placeholders are
// replaced in either case.
void add_daemon_replacements(std::vector<Replacement>& out, const std::optional<config::DaemonConfig>& daemon) {
  const config::DaemonConfig d = daemon.value_or(config::default_daemon_config());
  out.emplace_back(kDaemonPortPlaceholder, std::to_string(d.port));
  out.emplace_back(kDaemonApiKeyPlaceholder, d.api_key);
}

// A configuration that fails to load is replaced by the defaults without a message. The path
// functions without an argument use this; download_missing reports the load error instead.
config::ZentrixConfig loaded_or_default() {
  auto cfg = config::load_config();
  return cfg ? *cfg : config::default_config();
}

fs::path beside_compose_file(const config::ZentrixConfig& config, std::string_view folder) {
  const fs::path parent = compose_file_path(config).parent_path();
  // A configured path that is a bare file name has no parent folder; the side folders then go
  // below the default docker folder.
  if (parent.empty()) return default_docker_dir() / folder;
  return parent / folder;
}

// Holds views of the names and log texts, so what they point to must live until download_missing
// returns. The log texts are format strings and must take the arguments named beside them.
struct DownloadPlan {
  fs::path dir;
  std::span<const std::string_view> names;
  std::string_view object_prefix;
  std::string_view skip_log;      // name, error
  std::string_view download_log;  // name
  // Why a downloaded file is not written, or none.
  std::optional<std::string> (*problem)(std::string_view bytes) = nullptr;
};

// `skipped` mixes three cases: the file was already there, the download failed, or the content was
// refused. Only the log tells the last two apart.
struct DownloadLists {
  std::vector<std::string> written;
  std::vector<std::string> skipped;
};

// Trouble with the folder, configuration, credentials or client ends the call before any download.
// After that a failed download costs only its own file, while a failed write ends the call and
// leaves the files written before it in place.
Result<DownloadLists> download_missing(const DownloadPlan& plan) {
  auto folder = open_compose_side_folder(plan.dir);
  if (!folder) return fail(folder.error());
  const auto cfg = config::load_config();
  if (!cfg) return fail(cfg.error());
  auto credentials = secret::require_credentials_path(*cfg);
  if (!credentials) return fail(credentials.error());
  auto client = template_storage_client(*credentials);
  if (!client) return fail(client.error());

  const std::string bucket = cloud::release_bucket();
  DownloadLists lists;
  for (std::string_view name : plan.names) {
    const fs::path target = plan.dir / name;
    std::error_code ec;
    // A file that is already there is never downloaded again, so local edits survive. To fetch a
    // fresh copy the old one has to be removed first.
    if (fs::exists(target, ec)) {
      lists.skipped.emplace_back(name);
      continue;
    }
    auto bytes = download_bytes_from_bucket(*client, bucket, fmt::format("{}{}", plan.object_prefix, name));
    if (!bytes) {
      logger()->warn(fmt::runtime(plan.skip_log), name, bytes.error().to_string());
      lists.skipped.emplace_back(name);
      continue;
    }
    // Runs on the downloaded bytes before the write, so refused content does not reach the disk
    // and a later call tries the same name again.
    if (const auto problem = plan.problem ? plan.problem(*bytes) : std::nullopt) {
      logger()->warn("Not writing {}: {}", name, *problem);
      lists.skipped.emplace_back(name);
      continue;
    }
    if (auto written = folder->write_file(name, *bytes, 0644); !written) return fail(written.error());
    lists.written.emplace_back(name);
    logger()->info(fmt::runtime(plan.download_log), name);
  }
  return lists;
}

}  // namespace

// One row ties the JSON key, the placeholder and the member together; substitution, lookup by key,
// JSON output and the control character check all walk this table. read_variables has its own
// list, so a new variable must be added there too. The array size must match the rows: a row left
// out of the initialiser would hold a null member pointer, which those loops would follow.
const std::array<VariableRow, 26> kVariableRows = {{
    {"hospital_code", "{{HOSPITAL_CODE}}", &TemplateVariables::hospital_code},
    {"hospital_name", "{{HOSPITAL_NAME}}", &TemplateVariables::hospital_name},
    {"hospital_line2", "{{HOSPITAL_LINE2}}", &TemplateVariables::hospital_line2},
    {"hospital_line3", "{{HOSPITAL_LINE3}}", &TemplateVariables::hospital_line3},
    {"hospital_reg_no", "{{HOSPITAL_REG_NO}}", &TemplateVariables::hospital_reg_no},
    {"hospital_logo_url", "{{HOSPITAL_LOGO_URL}}", &TemplateVariables::hospital_logo_url},
    {"barcode_prefix_inventory", "{{BARCODE_PREFIX_INVENTORY}}", &TemplateVariables::barcode_prefix_inventory},
    {"barcode_prefix_ppin", "{{BARCODE_PREFIX_PPIN}}", &TemplateVariables::barcode_prefix_ppin},
    {"barcode_prefix_pathology", "{{BARCODE_PREFIX_PATHOLOGY}}", &TemplateVariables::barcode_prefix_pathology},
    {"employee_prefix", "{{EMPLOYEE_PREFIX}}", &TemplateVariables::employee_prefix},
    {"barcode_prefix_sale", "{{BARCODE_PREFIX_SALE}}", &TemplateVariables::barcode_prefix_sale},
    {"barcode_prefix_return", "{{BARCODE_PREFIX_RETURN}}", &TemplateVariables::barcode_prefix_return},
    {"server_ip", "{{SERVER_IP}}", &TemplateVariables::server_ip},
    {"mysql_password", "{{MYSQL_PASSWORD}}", &TemplateVariables::mysql_password},
    {"mysql_user", "{{MYSQL_USER}}", &TemplateVariables::mysql_user},
    {"auth_tag", "{{AUTH_TAG}}", &TemplateVariables::auth_tag},
    {"pelvan_tag", "{{PELVAN_TAG}}", &TemplateVariables::pelvan_tag},
    {"orv_tag", "{{ORV_TAG}}", &TemplateVariables::orv_tag},
    {"pacs_tag", "{{PACS_TAG}}", &TemplateVariables::pacs_tag},
    {"jomble_tag", "{{JOMBLE_TAG}}", &TemplateVariables::jomble_tag},
    {"comm_tag", "{{COMM_TAG}}", &TemplateVariables::comm_tag},
    {"realtime_tag", "{{REALTIME_TAG}}", &TemplateVariables::realtime_tag},
    {"tarvik_tag", "{{TARVIK_TAG}}", &TemplateVariables::tarvik_tag},
    {"bridge_tag", "{{BRIDGE_TAG}}", &TemplateVariables::bridge_tag},
    {"integration_tag", "{{INTEGRATION_TAG}}", &TemplateVariables::integration_tag},
    {"ostrel_tag", "{{OSTREL_TAG}}", &TemplateVariables::ostrel_tag},
}};

// The pointer leads into `vars`, so writing through it changes the record, and it is valid only as
// long as that record. The key must match exactly; an unknown one gives null.
std::string* template_variable(TemplateVariables& vars, std::string_view key) {
  for (const auto& row : kVariableRows) {
    if (row.key == key) return &(vars.*(row.field));
  }
  return nullptr;
}

namespace {

TemplateVariables read_variables(const base::Node& n) {
  using F = base::Field<TemplateVariables>;
  using T = TemplateVariables;
  // Holds the keys of the field list below except mysql_user, the one key that input may leave
  // out; the record then keeps the value it has in T{}.
  static constexpr std::array<std::string_view, 25> kRequired = {
      "hospital_code", "hospital_name", "hospital_line2", "hospital_line3", "hospital_reg_no",
      "hospital_logo_url", "barcode_prefix_inventory", "barcode_prefix_ppin", "barcode_prefix_pathology",
      "employee_prefix", "barcode_prefix_sale", "barcode_prefix_return", "server_ip", "mysql_password",
      "auth_tag", "pelvan_tag", "orv_tag", "pacs_tag", "jomble_tag", "comm_tag", "realtime_tag",
      "tarvik_tag", "bridge_tag", "integration_tag", "ostrel_tag"};
  return base::read_required_record<T>(
      n, "struct TemplateVariables", T{},
      {
          F{"hospital_code", &read_text_field<&T::hospital_code>},
          F{"hospital_name", &read_text_field<&T::hospital_name>},
          F{"hospital_line2", &read_text_field<&T::hospital_line2>},
          F{"hospital_line3", &read_text_field<&T::hospital_line3>},
          F{"hospital_reg_no", &read_text_field<&T::hospital_reg_no>},
          F{"hospital_logo_url", &read_text_field<&T::hospital_logo_url>},
          F{"barcode_prefix_inventory", &read_text_field<&T::barcode_prefix_inventory>},
          F{"barcode_prefix_ppin", &read_text_field<&T::barcode_prefix_ppin>},
          F{"barcode_prefix_pathology", &read_text_field<&T::barcode_prefix_pathology>},
          F{"employee_prefix", &read_text_field<&T::employee_prefix>},
          F{"barcode_prefix_sale", &read_text_field<&T::barcode_prefix_sale>},
          F{"barcode_prefix_return", &read_text_field<&T::barcode_prefix_return>},
          F{"server_ip", &read_text_field<&T::server_ip>},
          F{"mysql_password", &read_text_field<&T::mysql_password>},
          F{"mysql_user", &read_text_field<&T::mysql_user>},
          F{"auth_tag", &read_text_field<&T::auth_tag>},
          F{"pelvan_tag", &read_text_field<&T::pelvan_tag>},
          F{"orv_tag", &read_text_field<&T::orv_tag>},
          F{"pacs_tag", &read_text_field<&T::pacs_tag>},
          F{"jomble_tag", &read_text_field<&T::jomble_tag>},
          F{"comm_tag", &read_text_field<&T::comm_tag>},
          F{"realtime_tag", &read_text_field<&T::realtime_tag>},
          F{"tarvik_tag", &read_text_field<&T::tarvik_tag>},
          F{"bridge_tag", &read_text_field<&T::bridge_tag>},
          F{"integration_tag", &read_text_field<&T::integration_tag>},
          F{"ostrel_tag", &read_text_field<&T::ostrel_tag>},
      },
      kRequired);
}

}  // namespace

// Shares read_variables with the text form below, so both accept the same fields and require the
// same keys.
base::ReadResult<TemplateVariables> template_variables_from_json(const base::Json& value) {
  const auto doc = base::wrap_json(value);
  return base::read_doc<TemplateVariables>(doc, [](const base::Node& n) { return read_variables(n); });
}

base::ReadResult<TemplateVariables> template_variables_from_text(std::string_view text) {
  auto doc = base::parse_json_doc(text);
  // Text that does not parse as JSON ends here, before a field is looked at.
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<TemplateVariables>(*doc, [](const base::Node& n) { return read_variables(n); });
}

// Writes each row of the table, mysql_password included and in clear.
base::Json template_variables_to_json(const TemplateVariables& vars) {
  base::Json j = base::Json::object();
  for (const auto& row : kVariableRows) j[std::string(row.key)] = vars.*(row.field);
  return j;
}

// Placeholders outside the table, the daemon's among them, stay in the text, so
// substitute_daemon_variables can fill them afterwards.
std::string substitute_template_variables(std::string_view text, const TemplateVariables& vars, Target target) {
  std::vector<Replacement> r;
  add_template_replacements(r, vars);
  return replace_in_one_pass(text, r, target);
}

// For env files: a placeholder that is not in the table is removed and its name is added to
// `blanked`. "KEY={{FOO}}" becomes "KEY=" and adds "FOO". Names already in the list are kept.
std::string fill_env_template(std::string_view text, const TemplateVariables& vars, std::vector<std::string>& blanked) {
  std::vector<Replacement> r;
  add_template_replacements(r, vars);
  return replace_in_one_pass(text, r, Target::Env, false, &blanked);
}

std::string substitute_daemon_variables(std::string_view text, const std::optional<config::DaemonConfig>& daemon,
                                        Target target) {
  std::vector<Replacement> r;
  add_daemon_replacements(r, daemon);
  return replace_in_one_pass(text, r, target);
}

// Both sets are filled in a single pass. Running the two functions above one after the other would
// differ where a template value itself contains a daemon placeholder: the second run would replace
// it.
std::string substitute_all_variables(std::string_view text, const TemplateVariables& vars,
                                     const std::optional<config::DaemonConfig>& daemon, Target target) {
  std::vector<Replacement> r;
  add_template_replacements(r, vars);
  add_daemon_replacements(r, daemon);
  return replace_in_one_pass(text, r, target);
}

// Reads the text as a stream of YAML events up to its end and keeps none of them. This proves that
// the syntax holds, not that compose accepts the keys and values.
Status check_compose_text(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return fail(AppError::internal("cannot start the YAML parser"));
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Status result;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      // The message is built while the parser still exists, since problem and position are its
      // fields. The line is counted from 0 there, hence the 1 added. A failed parse yields no
      // event, so there is none to delete.
      result = fail(AppError::validation(fmt::format(
          "docker-compose.yml would not read back: {} at line {}", parser.problem != nullptr ? parser.problem : "error",
          parser.problem_mark.line + 1)));
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return result;
}

bool has_control_character(std::string_view value) { return base::has_control_char(value); }

// A line break in a value would start a new line in the env or compose file, which the escaping in
// replace_in_one_pass does not prevent. Stops at the first bad value and names its key, not the
// value, which may be a password.
Status check_template_values(const TemplateVariables& vars, const std::optional<config::DaemonConfig>& daemon) {
  for (const auto& row : kVariableRows) {
    if (has_control_character(vars.*(row.field))) {
      return fail(AppError::validation(
          fmt::format("{} must not contain a line break or other control character", row.key)));
    }
  }
  if (daemon && has_control_character(daemon->api_key)) {
    return fail(AppError::validation("daemon api_key must not contain a line break or other control character"));
  }
  return {};
}

// Compares whole names only, so anything with a folder part fails unless it is in the list itself.
// The error lists the valid names for the user.
Status check_env_file_name(std::string_view name) {
  for (std::string_view n : kEnvTemplateNames) {
    if (n == name) return {};
  }
  std::string valid;
  for (std::string_view n : kEnvTemplateNames) {
    if (!valid.empty()) valid += ", ";
    valid += n;
  }
  return fail(AppError::validation(fmt::format("Unknown env file: '{}'. Valid files: {}", name, valid)));
}

fs::path default_docker_dir() {
  if (auto home = os::home_dir()) return *home / "zelv" / "docker";
  // Without a home directory the path is relative and depends on the working directory of the
  // process.
  return fs::path("zelv") / "docker";
}

// A configured path is used exactly as written; the default applies only when the setting is
// empty.
fs::path compose_file_path(const config::ZentrixConfig& config) {
  if (!config.docker_compose_path.empty()) return fs::path(config.docker_compose_path);
  return default_docker_dir() / "docker-compose.yml";
}
fs::path compose_file_path() { return compose_file_path(loaded_or_default()); }

Result<std::string> read_compose_file(const config::ZentrixConfig& config) {
  const fs::path path = compose_file_path(config);
  std::error_code ec;
  // Tested apart from the read so that a file not yet created gives its own sentence instead of a
  // general read error.
  if (!fs::exists(path, ec)) return fail(AppError::not_found_sentence(std::string(kComposeFileMissing)));
  auto text = os::read_file(path);
  if (!text) return fail(text.error());
  if (!base::is_valid_utf8(*text)) return fail(AppError::io(path.string() + " is not valid UTF-8"));
  return text;
}

Result<fs::path> save_compose_file(const config::ZentrixConfig& config, std::string_view text) {
  const fs::path path = compose_file_path(config);
  // The folder has to exist before the file can be written. A bare file name has no parent, and
  // then there is nothing to create.
  if (path.has_parent_path()) {
    if (auto made = os::create_dirs(path.parent_path()); !made) return fail(made.error());
  }
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // The services are pointed at the daemon that runs, whatever route the text names.
  const auto aligned = align_token_route(text, config::daemon_in_use(config));
  // align_token_route gives no text when nothing had to change; the caller's text is then written
  // as it came. Owner-only, because the text can hold the database password and the daemon's key.
  if (auto written = os::write_file_atomic(path, aligned ? std::string_view(*aligned) : text, os::kOwnerOnly);
      !written) {
    return fail(written.error());
  }
  return path;
}

// Returns true when the file was rewritten and false when it already matched. A missing file is an
// error, as in read_compose_file.
Result<bool> align_compose_file(const config::ZentrixConfig& config) {
  const fs::path path = compose_file_path(config);
  // Taken before the read and held through the write, so a save made under the same lock cannot
  // fall between the two and be overwritten with older text.
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  auto text = read_compose_file(config);
  if (!text) return fail(text.error());
  const auto aligned = align_token_route(*text, config::daemon_in_use(config));
  if (!aligned) return false;
  if (auto written = os::write_file_atomic(path, *aligned, os::kOwnerOnly); !written) return fail(written.error());
  return true;
}

// For example, a$b"c is written as "a$$b\"c". compose_scalar reads it back to the same value,
// which align_token_route relies on to leave its own lines alone the next time.
std::string compose_quote(std::string_view value) {
  return "\"" + double_quoted_escape(for_target(value, Target::Compose)) + "\"";
}

namespace {

// The scalar that begins `text` (after blanks), as compose reads it: quoted, or plain up
// to a comment; "$$" is one "$".
std::string compose_scalar(std::string_view text) {
  text = base::trim(text);
  std::string raw;
  if (!text.empty() && text.front() == '"') {
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
      // Drops the backslash and takes the next character as it stands, which undoes the escapes
      // that double_quoted_escape writes.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      raw += text[i];
    }
  } else if (!text.empty() && text.front() == '\'') {
    for (std::size_t i = 1; i < text.size(); ++i) {
      // A single quote ends the scalar unless another follows at once; such a pair gives one
      // quote, with the next line stepping over the first of the two.
      if (text[i] == '\'' && (i + 1 >= text.size() || text[i + 1] != '\'')) break;
      if (text[i] == '\'') ++i;
      raw += text[i];
    }
  } else {
    raw = base::trim(text.substr(0, text.find(" #")));
  }
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    value += raw[i];
    // Turns "a$$b" back into "a$b", whichever way the scalar was quoted.
    if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '$') ++i;
  }
  return value;
}

// `line` (without its line break) written again with `wanted` for the token variable it
// sets; none when it sets none, or already says `wanted`.
std::optional<std::string> aligned_token_line(std::string_view line, const std::pair<std::string_view, std::string>* wanted,
                                              std::size_t count) {
  // Knows the two forms an environment entry takes in compose: the list item "- NAME=value" and
  // the mapping "NAME: value". A commented line begins with "#" and matches neither.
  const std::size_t indent = line.find_first_not_of(" \t");
  if (indent == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(indent);
  const bool item = rest.starts_with("- ");
  std::size_t prefix = indent;
  if (item) {
    prefix = line.find_first_not_of(' ', indent + 1);
    if (prefix == std::string_view::npos) return std::nullopt;
    rest = line.substr(prefix);
  }
  for (std::size_t n = 0; n < count; ++n) {
    const auto& [name, value] = wanted[n];
    std::string_view after;
    if (item) {
      // The item's whole scalar is "NAME=value".
      const std::string scalar = compose_scalar(rest);
      // The "=" must follow the name directly, so a longer variable with the same beginning is not
      // taken for this one. An item with the name alone has no value to compare and is left as it
      // is.
      if (!scalar.starts_with(name) || scalar.size() <= name.size() || scalar[name.size()] != '=') continue;
      // Compares the values as compose reads them, not the spelling, so a line that is right but
      // quoted differently is not rewritten.
      if (scalar.substr(name.size() + 1) == value) return std::nullopt;
      return std::string(line.substr(0, prefix)) + compose_quote(fmt::format("{}={}", name, value));
    }
    std::string_view key = rest;
    if (key.starts_with('"') || key.starts_with('\'')) {
      const char quote = key.front();
      const auto close = key.find(quote, 1);
      if (close == std::string_view::npos || key.substr(1, close - 1) != name) continue;
      // `after` is the tail of the line behind the key, colon included. Its length gives the end
      // of the key when the line is put together again below.
      after = key.substr(close + 1);
    } else {
      if (!key.starts_with(name)) continue;
      after = key.substr(name.size());
    }
    // In YAML a key needs its colon followed by a blank or the end of the line; this also turns
    // away longer names with the same beginning.
    if (!after.starts_with(':') || (after.size() > 1 && after[1] != ' ' && after[1] != '\t')) continue;
    if (compose_scalar(after.substr(1)) == value) return std::nullopt;
    // Keeps the indentation and the key as written and replaces everything after them, so an old
    // comment at the end of the line goes with the old value.
    return std::string(line.substr(0, line.size() - after.size())) + ": " + compose_quote(value);
  }
  return std::nullopt;
}

}  // namespace

// Goes through the text line by line and corrects each line that sets the token address or key, in
// whichever service it stands. It does not add a variable that is missing. None means that no line
// differed, which lets callers skip the write.
std::optional<std::string> align_token_route(std::string_view text, const config::DaemonConfig& daemon) {
  const std::pair<std::string_view, std::string> wanted[] = {
      {config::kTokenEndpointVariable, config::token_endpoint_url(daemon.port)},
      {config::kTokenKeyVariable, daemon.api_key},
  };
  std::string out;
  bool changed = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Empty only when the line has no line break, which can happen at the end of the text. It
    // decides below whether a break is written, so the text ends as it did before.
    const std::string_view rest = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A Windows line end is taken off for the comparison and put back afterwards; left on, the
    // "\r" would count as part of an unquoted value.
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    if (auto written = aligned_token_line(line, wanted, std::size(wanted))) {
      out += *written;
      changed = true;
    } else {
      out += line;
    }
    if (cr) out += '\r';
    if (!rest.empty()) out += '\n';
  }
  if (!changed) return std::nullopt;
  return out;
}

// Copies the file under a name with the current time and leaves the original in place. No value
// means there was nothing to keep: the path is missing, cannot be examined or is not a regular
// file.
Result<std::optional<fs::path>> keep_previous_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::optional<fs::path>();
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string stem = fmt::format("{}.bak-{}", path.filename().string(), base::file_name_time(now));
  fs::path copy = path.parent_path() / stem;
  // When the name is taken, "-2", "-3" and so on are tried. symlink_status does not follow links,
  // so a link whose target is gone also counts as taken.
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
    copy = path.parent_path() / fmt::format("{}-{}", stem, n);
  }
  if (auto copied = os::copy_file_flushed(path, copy); !copied) return fail(copied.error());
  return std::optional<fs::path>(copy);
}

// The env and fragments folders lie beside the compose file, so changing its configured path moves
// both.
fs::path compose_env_dir(const config::ZentrixConfig& config) { return beside_compose_file(config, "env"); }
fs::path compose_env_dir() { return compose_env_dir(loaded_or_default()); }
fs::path compose_fragments_dir(const config::ZentrixConfig& config) {
  return beside_compose_file(config, "fragments");
}
fs::path compose_fragments_dir() { return compose_fragments_dir(loaded_or_default()); }

// Both errors name the setting `docker_compose_path`, since the folder's place comes from it and
// that is what the user can change. The two kinds stay apart so that a permission problem is not
// reported as a plain I/O error.
Result<os::OpenFolder> open_compose_side_folder(const fs::path& dir) {
  if (auto trusted = os::check_trusted_path(dir); !trusted) {
    if (trusted.error().kind != ErrorKind::PermissionDenied) {
      return fail(AppError::io(fmt::format("`docker_compose_path` cannot be used: {}", trusted.error().message)));
    }
    return fail(AppError::permission_denied(
        fmt::format("`docker_compose_path` lies where another user can change it: {}", trusted.error().message)));
  }
  return os::OpenFolder::open_trusted(dir, true);
}

// Joins the fragments and fills in nothing: placeholders are still in the returned text. Row 0 is
// the core and must exist; the other rows are added in table order when their module is enabled.
Result<std::string> assemble_compose_file(const firestore::ServiceModules& modules) {
  const fs::path dir = compose_fragments_dir();
  std::error_code ec;
  if (!fs::exists(dir / kFragmentRows[0].file, ec)) {
    return fail(AppError::not_found_sentence(std::string(kCoreFragmentMissing)));
  }
  auto core = os::read_file(dir / kFragmentRows[0].file);
  if (!core) return fail(core.error());
  std::string text = std::move(*core);
  // Opens the services mapping after the core text, so the core must not have a top-level
  // "services" of its own and the other fragments must be indented as entries of it. The leading
  // line break covers a core that does not end in one.
  text += "\nservices:\n";
  for (std::size_t i = 1; i < kFragmentRows.size(); ++i) {
    const auto& row = kFragmentRows[i];
    if (!firestore::module_enabled(modules, row.module)) continue;
    const fs::path file = dir / row.file;
    // A missing fragment costs only its own service, with a warning; one that exists but cannot be
    // read fails the whole assembly.
    if (!fs::exists(file, ec)) {
      logger()->warn("Fragment file {} not found, skipping", row.file);
      continue;
    }
    auto body = os::read_file(file);
    if (!body) return fail(body.error());
    text += *body;
    // Without this the first line of the next fragment would be glued to the last line of this
    // one.
    if (!text.ends_with('\n')) text += '\n';
  }
  return text;
}

Result<cloud::StorageClient> template_storage_client(const std::string& credentials_path) {
  return cloud::build_gcs_client(credentials_path);
}

Result<std::string> download_bytes_from_bucket(const cloud::StorageClient& client, std::string_view bucket,
                                               std::string_view object) {
  return cloud::download_object(client, bucket, object);
}

Status upload_bytes_to_bucket(const cloud::StorageClient& client, std::string_view bucket, std::string_view object,
                              std::string bytes) {
  return cloud::upload_object(client, bucket, object, std::move(bytes), "application/octet-stream");
}

Result<FragmentDownloadResult> download_compose_template() {
  // The plan only views this array, so it has to stay alive until download_missing returns. Row 0,
  // the core fragment, is fetched like the others.
  std::array<std::string_view, kFragmentRows.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kFragmentRows[i].file;
  const fs::path dir = compose_fragments_dir();
  auto lists = download_missing(DownloadPlan{dir, names, "templates/fragments/",
                                             "Skipping fragment {} (not found on GCS): {}", "Downloaded fragment: {}", nullptr});
  if (!lists) return fail(lists.error());
  // Both lists have the same type, so swapping them would still compile; the order must follow the
  // fields of the result.
  return FragmentDownloadResult{std::move(lists->written), std::move(lists->skipped), dir.string()};
}

Result<EnvDownloadResult> download_env_templates() {
  const fs::path dir = compose_env_dir();
  auto lists = download_missing(DownloadPlan{dir, kEnvTemplateNames, "templates/env/",
                                             "Skipping env template {} (not found on GCS): {}",
                                             "Downloaded env template: {}", &config::env_text_problem});
  if (!lists) return fail(lists.error());
  return EnvDownloadResult{std::move(lists->written), std::move(lists->skipped), dir.string()};
}

base::Json fragment_download_result_to_json(const FragmentDownloadResult& result) {
  base::Json j = base::Json::object();
  j["downloaded"] = result.downloaded;
  j["skipped"] = result.skipped;
  j["fragments_dir"] = result.fragments_dir;
  return j;
}

// The keys differ from those of the fragment result above: "files_downloaded" and "files_skipped"
// here, "downloaded" and "skipped" there. Code that reads the JSON cannot treat the two alike.
base::Json env_download_result_to_json(const EnvDownloadResult& result) {
  base::Json j = base::Json::object();
  j["files_downloaded"] = result.files_downloaded;
  j["files_skipped"] = result.files_skipped;
  j["env_dir"] = result.env_dir;
  return j;
}

}  // namespace zentrix::compose_template
