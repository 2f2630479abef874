/*
 * Turns one hospital's Firestore record and its `alerts` collection into plain structs, and writes
 * status and alerts back. The request functions work in one order: build the document path, get a
 * bearer token, make the client call; the first step that fails ends the function with its error.
 * The table kModuleFlags ties each flag member to its wire name and service, and the JSON writer,
 * the Firestore reader and the lookups loop over it. Stored records are read leniently, with
 * defaults for missing or mistyped fields, while flags arriving as JSON are held to a list of
 * required names.
 */
#include "firestore/hospital.h"

#include <array>
#include <string_view>
#include <vector>

#include "catalog/services.h"
#include "base/json_write.h"
#include "base/required_fields.h"
#include "base/time_text.h"

namespace zentrix::firestore {

namespace {

using Flag = bool ServiceModules::*;

// The member pointer lets one loop read or set a flag in whichever ServiceModules it is given, by
// `modules.*(f.flag)`.
struct ModuleFlag {
  const char* name;
  Flag flag;
  std::string_view service;  // the service the flag enables
};

// A flag's service comes from the catalogue; a flag the catalogue does not know does not compile.
constexpr ModuleFlag module_flag(const char* name, Flag flag) {
  const std::string_view service = catalog::service_of_cloud_module(name);
  // A throw cannot be part of a constant expression, so an empty lookup stops the build when the
  // constexpr table below is evaluated.
  if (service.empty()) throw "a module flag the service catalogue does not know";
  return {name, flag, service};
}

// The row order carries meaning: enabled_service_names returns services in it, the first
// kRequiredFlags rows are the required ones, and the assertion below holds row i to rank i of the
// catalogue. A new flag also needs its member in ServiceModules and its setter in
// read_service_modules, which the assertion does not look at.
constexpr std::array<ModuleFlag, 14> kModuleFlags = {{
    module_flag("auth", &ServiceModules::auth),
    module_flag("pelvan", &ServiceModules::pelvan),
    module_flag("orv", &ServiceModules::orv),
    module_flag("pacs", &ServiceModules::pacs),
    module_flag("jomble", &ServiceModules::jomble),
    module_flag("comm", &ServiceModules::comm),
    module_flag("realtime", &ServiceModules::realtime),
    module_flag("tarvik", &ServiceModules::tarvik),
    module_flag("vendral", &ServiceModules::vendral),
    module_flag("counter", &ServiceModules::counter),
    module_flag("bridge", &ServiceModules::bridge),
    module_flag("integration", &ServiceModules::integration),
    module_flag("ostrel", &ServiceModules::ostrel),
    module_flag("brindle", &ServiceModules::brindle),
}};

// The record's fields follow the catalogue's module order: a row given a flag needs its
// field here, at its rank.
static_assert([] {
  // Compared first, so that the loop cannot index kModuleOrder past its end.
  if (kModuleFlags.size() != catalog::kModuleOrder.size()) return false;
  for (std::size_t i = 0; i < kModuleFlags.size(); ++i) {
    // kModuleOrder holds indexes into kServices, so a rank becomes a service name in two lookups.
    if (kModuleFlags[i].service != catalog::kServices[catalog::kModuleOrder[i]].name) return false;
  }
  return true;
}());

// Every flag but the last (brindle, which reads as false when left out) must be given.
constexpr std::size_t kRequiredFlags = 13;

// Takes rows 0 to 12, so `ostrel` is the last required name and `brindle`, row 13, stays out.
constexpr auto kRequiredFlagNames = [] {
  std::array<std::string_view, kRequiredFlags> names{};
  for (std::size_t i = 0; i < kRequiredFlags; ++i) names[i] = kModuleFlags[i].name;
  return names;
}();

// A code that document_path refuses ends the caller here, before a token is asked for or a request
// is sent.
Result<std::string> hospital_path(const std::string& code) { return document_path({"hospital", code}); }

}  // namespace

base::Json alert_to_json(const Alert& a) {
  base::Json j = base::Json::object();
  j["id"] = a.id;
  j["severity"] = a.severity;
  j["category"] = a.category;
  j["title"] = a.title;
  j["message"] = a.message;
  j["acknowledged"] = a.acknowledged;
  j["created_at"] = a.created_at;
  // An unset time is written as null rather than left out, so that each alert has the same keys.
  j["acknowledged_at"] = a.acknowledged_at ? base::Json(*a.acknowledged_at) : base::Json(nullptr);
  j["resolved"] = a.resolved;
  j["resolved_at"] = a.resolved_at ? base::Json(*a.resolved_at) : base::Json(nullptr);
  return j;
}

// Flags that are off are written too, so the object has all the names that
// all_service_modules_from_json requires.
base::Json service_modules_to_json(const ServiceModules& modules) {
  base::Json j = base::Json::object();
  for (const auto& f : kModuleFlags) j[f.name] = modules.*(f.flag);
  return j;
}

namespace {

// Both JSON readers end here and differ only in `required`. The record starts as ServiceModules{},
// so an absent flag that is not required keeps its false. The names below are written by hand and
// have to match those in kModuleFlags, from which `required` is built.
ServiceModules read_service_modules(const base::Node& n, std::span<const std::string_view> required) {
  using F = base::Field<ServiceModules>;
  return base::read_required_record<ServiceModules>(
      n, "struct ServiceModules", ServiceModules{},
      {
          F{"auth", [](ServiceModules& r, const base::Node& v) { r.auth = v.boolean(); }},
          F{"pelvan", [](ServiceModules& r, const base::Node& v) { r.pelvan = v.boolean(); }},
          F{"orv", [](ServiceModules& r, const base::Node& v) { r.orv = v.boolean(); }},
          F{"pacs", [](ServiceModules& r, const base::Node& v) { r.pacs = v.boolean(); }},
          F{"jomble", [](ServiceModules& r, const base::Node& v) { r.jomble = v.boolean(); }},
          F{"comm", [](ServiceModules& r, const base::Node& v) { r.comm = v.boolean(); }},
          F{"realtime", [](ServiceModules& r, const base::Node& v) { r.realtime = v.boolean(); }},
          F{"tarvik", [](ServiceModules& r, const base::Node& v) { r.tarvik = v.boolean(); }},
          F{"vendral", [](ServiceModules& r, const base::Node& v) { r.vendral = v.boolean(); }},
          F{"counter", [](ServiceModules& r, const base::Node& v) { r.counter = v.boolean(); }},
          F{"bridge", [](ServiceModules& r, const base::Node& v) { r.bridge = v.boolean(); }},
          F{"integration", [](ServiceModules& r, const base::Node& v) { r.integration = v.boolean(); }},
          F{"ostrel", [](ServiceModules& r, const base::Node& v) { r.ostrel = v.boolean(); }},
          F{"brindle", [](ServiceModules& r, const base::Node& v) { r.brindle = v.boolean(); }},
      },
      required);
}

}  // namespace

base::ReadResult<ServiceModules> service_modules_from_json(const base::Json& value) {
  const auto doc = base::wrap_json(value);
  return base::read_doc<ServiceModules>(doc, [](const base::Node& n) {
    return read_service_modules(n, kRequiredFlagNames);
  });
}

base::ReadResult<ServiceModules> all_service_modules_from_json(const base::Json& value) {
  // Static, so the lambda below can use the array without capturing it, and the span handed on
  // refers to storage that outlives the call.
  static constexpr auto kAllFlagNames = [] {
    std::array<std::string_view, kModuleFlags.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kModuleFlags[i].name;
    return names;
  }();
  const auto doc = base::wrap_json(value);
  return base::read_doc<ServiceModules>(doc, [](const base::Node& n) {
    return read_service_modules(n, kAllFlagNames);
  });
}

bool module_enabled(const ServiceModules& modules, std::string_view cloud_module) {
  for (const auto& f : kModuleFlags) {
    // The string_view operand makes this a comparison of text; two `const char*` would compare
    // addresses. Case counts.
    if (f.name == cloud_module) return modules.*(f.flag);
  }
  return false;
}

ServiceModules all_service_modules(bool on) {
  ServiceModules modules;
  for (const auto& f : kModuleFlags) modules.*(f.flag) = on;
  return modules;
}

// With only `pacs` and `auth` set, the result is auth's service and then that of pacs, whichever
// was set first. These are the catalogue's service names, which module_enabled does not accept as
// such: it matches the flags' wire names.
std::vector<std::string> enabled_service_names(const ServiceModules& modules) {
  std::vector<std::string> names;
  for (const auto& f : kModuleFlags) {
    if (modules.*(f.flag)) names.emplace_back(f.service);
  }
  return names;
}

// Returns the typed fields unread; config_sync_status can take the sync stamp from the same
// document without a further request.
Result<FirestoreDocument> get_hospital_document(FirestoreClient& client, const std::string& code) {
  auto path = hospital_path(code);
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return get_document(client, *token, *path);
}

Status update_zentrix_status(FirestoreClient& client, const std::string& code, const config::ZentrixConfig& config) {
  auto path = hospital_path(code);
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  // Taken once, so that `last_seen` and `last_synced` carry the same time within one update.
  const std::string now = now_text();
  FieldMap zentrix = FieldMap::object();
  zentrix["version"] = string_value(ZENTRIX_VERSION);
  zentrix["last_seen"] = timestamp_value(now);
  // This function never writes false, so the field stays true after the last call unless other
  // code changes it; `last_seen` tells how old the claim is.
  zentrix["online"] = bool_value(true);
  zentrix["deployment_mode"] = string_value(config::deployment_mode_text(config.deployment_mode));
  FieldMap sync = FieldMap::object();
  sync["pending_count"] = integer_value(0);
  sync["last_synced"] = timestamp_value(now);
  FieldMap fields = FieldMap::object();
  fields["zentrix"] = map_value(std::move(zentrix));
  fields["config_sync"] = map_value(std::move(sync));
  fields["serverIp"] = string_value(config.server_ip);
  // The names form the update mask and must match the keys of `fields`: Firestore leaves unmasked
  // fields such as `modules` alone, and deletes a masked field that has no value. A masked map is
  // replaced whole, so keys of `zentrix` other than the four set above do not survive.
  return patch_document(client, *token, *path, fields, {"zentrix", "config_sync", "serverIp"});
}

base::Json config_sync_status_to_json(const ConfigSyncStatus& status) {
  return base::Json{{"last_synced", base::optional_json(status.last_synced)}, {"pending_count", status.pending_count}};
}

// The two keys are read apart from each other, so an unreadable `last_synced` does not cost the
// count. Without a usable map both keep their defaults: no stamp, and 0.
ConfigSyncStatus config_sync_status(const FirestoreDocument& record) {
  ConfigSyncStatus status;
  const Value* sync = field(record.fields, "config_sync");
  if (sync == nullptr) return status;
  auto fields = get_map_fields(*sync);
  if (!fields) return status;
  if (auto stamp = opt_timestamp_value(field(fields->get(), "last_synced"))) {
    // Parsed and written again because the stored text ends in "+00:00", as now_text writes it,
    // while this status promises "Z". A text that does not parse leaves the stamp unset.
    if (auto time = base::parse_rfc3339(*stamp)) status.last_synced = base::format_rfc3339(*time, base::TimeSuffix::Z);
  }
  status.pending_count = opt_integer_value(field(fields->get(), "pending_count")).value_or(0);
  return status;
}

namespace {

// The starting state for both ways of creating an alert. `acknowledged_at` and `resolved_at` are
// left out, which alert_from_document reads as unset. The creation time comes from this machine,
// not from the service.
FieldMap new_alert_fields(const std::string& severity, const std::string& category, const std::string& title,
                          const std::string& message) {
  FieldMap fields = FieldMap::object();
  fields["severity"] = string_value(severity);
  fields["category"] = string_value(category);
  fields["title"] = string_value(title);
  fields["message"] = string_value(message);
  fields["acknowledged"] = bool_value(false);
  fields["resolved"] = bool_value(false);
  fields["created_at"] = timestamp_value(now_text());
  return fields;
}

}  // namespace

// No id is passed on, so two calls with the same text make two alerts. A caller that may repeat
// itself should use create_alert_once.
Result<std::string> create_alert(FirestoreClient& client, const std::string& code, const std::string& severity,
                                 const std::string& category, const std::string& title, const std::string& message) {
  auto path = hospital_path(code);
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return create_document(client, *token, *path, "alerts", new_alert_fields(severity, category, title, message));
}

// The id decides, not the contents: a second call with the same id and another message leaves the
// first alert as it was and gives false. An error is separate from false, so test the Result
// before reading its bool.
Result<bool> create_alert_once(FirestoreClient& client, const std::string& code, const std::string& id,
                               const std::string& severity, const std::string& category, const std::string& title,
                               const std::string& message) {
  auto path = hospital_path(code);
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return create_document_if_absent(client, *token, *path, "alerts", id,
                                   new_alert_fields(severity, category, title, message));
}

// Nothing is filtered or sorted here, so acknowledged and resolved alerts are in the list too.
Result<std::vector<FirestoreDocument>> list_alerts(FirestoreClient& client, const std::string& code) {
  auto path = hospital_path(code);
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return list_documents(client, *token, *path, "alerts");
}

Alert alert_from_document(const FirestoreDocument& document) {
  const FieldMap& f = document.fields;
  Alert a;
  a.id = document.id();
  // The fallback covers an absent field and one of another type alike: a severity stored as an
  // integer reads as "info". A stored empty text is a value and stays empty.
  a.severity = opt_string_value(field(f, "severity")).value_or("info");
  a.category = opt_string_value(field(f, "category")).value_or("general");
  a.title = opt_string_value(field(f, "title")).value_or("");
  a.message = opt_string_value(field(f, "message")).value_or("");
  a.acknowledged = bool_field_or_false(&f, "acknowledged");
  a.created_at = opt_timestamp_value(field(f, "created_at")).value_or("");
  a.acknowledged_at = opt_timestamp_value(field(f, "acknowledged_at"));
  a.resolved = bool_field_or_false(&f, "resolved");
  a.resolved_at = opt_timestamp_value(field(f, "resolved_at"));
  return a;
}

// The present state is not read first, so acknowledging an alert again replaces `acknowledged_at`
// with the later time.
Status mark_alert_acknowledged(FirestoreClient& client, const std::string& code, const std::string& alert_id) {
  auto path = document_path({"hospital", code, "alerts", alert_id});
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  FieldMap fields = FieldMap::object();
  fields["acknowledged"] = bool_value(true);
  fields["acknowledged_at"] = timestamp_value(now_text());
  return patch_document(client, *token, *path, fields, {"acknowledged", "acknowledged_at"});
}

Result<ServiceModules> fetch_service_modules(FirestoreClient& client, const std::string& code) {
  auto doc = get_hospital_document(client, code);
  if (!doc) return fail(doc.error());
  ServiceModules modules;
  // `value` and `map` refer into `doc`, which has to live until the loop below is done.
  const Value* value = field(doc->fields, "modules");
  // A record without a usable `modules` map counts as all flags off; only a failed request is an
  // error.
  if (value == nullptr) return modules;
  auto map = get_map_fields(*value);
  if (!map) return modules;
  // Read flag by flag: a missing or non-boolean entry is false and does not affect the others, and
  // names outside the table are ignored.
  for (const auto& f : kModuleFlags) modules.*(f.flag) = bool_field_or_false(&map->get(), f.name);
  return modules;
}

}  // namespace zentrix::firestore
