/*
 * Writes the watchdog's findings to Firestore, under the hospital's document and its alerts. Each
 * public function connects anew and returns early or logs when that fails, so the functions share
 * no state and can be called in any order. The one link between them is the alert id: a push
 * returns it, the watchdog keeps it, and a later resolve uses it to find the document. Changes to
 * existing documents go through one helper, whose field mask decides what is overwritten.
 */
#include "watchdog/alerts.h"

#include <initializer_list>
#include <string_view>

#include "firestore/client.h"
#include "firestore/hospital.h"
#include "watchdog/logger.h"

namespace zentrix::watchdog {

namespace {

using firestore::FieldMap;

// One PATCH of the documents named by `segments`, with a token of the client.
Status patch_path(firestore::FirestoreClient& client, std::initializer_list<std::string_view> segments,
                  const FieldMap& fields, const std::vector<std::string>& mask) {
  // Segments alternate collection and document id, as in hospital, code, alerts, id. The path is
  // built before a token is asked for, so a bad segment fails without that step.
  auto path = firestore::document_path(segments);
  if (!path) return fail(path.error());
  auto token = firestore::firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return firestore::patch_document(client, *token, *path, fields, mask);
}

}  // namespace

std::optional<std::string> push_watchdog_alert(const config::ZentrixConfig& config, const WatchdogAlert& alert) {
  auto client = firestore::connect_firestore(config);
  if (!client) {
    logger()->warn("Watchdog alert: Firestore unavailable: {}", client.error().to_string());
    return std::nullopt;
  }
  auto id = firestore::create_alert(*client, alert.hospital_code, alert.severity, alert.category, alert.title,
                                    alert.message);
  // For a problem it tracks, the watchdog stores the alert even without an id, so a failed push is
  // not repeated while the problem stays open.
  if (!id) {
    logger()->warn("Watchdog alert: failed to push: {}", id.error().to_string());
    return std::nullopt;
  }
  logger()->info("Watchdog alert pushed: {} ({})", alert.title, *id);
  return *id;
}

// Callers drop the alert from their state before this runs, so a failed patch is not tried again.
// The notice goes out even then.
void resolve_watchdog_alert(const config::ZentrixConfig& config, const AlertResolution& resolution) {
  if (const auto& id = resolution.state.alert_id) {
    auto client = firestore::connect_firestore(config);
    if (!client) {
      logger()->warn("Watchdog: Firestore unavailable to resolve alert: {}", client.error().to_string());
    } else {
      const auto now = firestore::now_text();
      const Status done = patch_path(*client, {"hospital", resolution.hospital_code, "alerts", *id},
                                     FieldMap{{"resolved", firestore::bool_value(true)},
                                              {"resolved_at", firestore::timestamp_value(now)}},
                                     {"resolved", "resolved_at"});
      if (!done) logger()->warn("Watchdog: failed to resolve alert {}: {}", *id, done.error().to_string());
    }
  }
  // The notice is an alert document of its own, pushed over a second connection. Its id is
  // dropped, so nothing here resolves it later.
  if (resolution.notice_category) {
    (void)push_watchdog_alert(config, {resolution.hospital_code, "info", *resolution.notice_category,
                                       resolution.notice_title, resolution.notice_message});
  }
}

void write_heartbeat(const config::ZentrixConfig& config) {
  auto client = firestore::connect_firestore(config);
  if (!client) {
    logger()->debug("Heartbeat: Firestore unavailable: {}", client.error().to_string());
    return;
  }
  const FieldMap zentrix{{"last_seen", firestore::timestamp_value(firestore::now_text())},
                         {"online", firestore::bool_value(true)}};
  // The dotted mask paths limit the write to these two keys; a mask of just "zentrix" would
  // replace the whole map and lose its other keys.
  const Status done = patch_path(*client, {"hospital", config.hospital_code},
                                 FieldMap{{"zentrix", firestore::map_value(zentrix)}},
                                 {"zentrix.last_seen", "zentrix.online"});
  if (!done) logger()->debug("Heartbeat push failed: {}", done.error().to_string());
}

// On false the watchdog keeps its last written summary unchanged, so the next cycle tries again.
bool write_alert_summary(const config::ZentrixConfig& config, const AlertSummary& summary) {
  auto client = firestore::connect_firestore(config);
  if (!client) {
    logger()->debug("Watchdog: Firestore unavailable for summary: {}", client.error().to_string());
    return false;
  }
  std::vector<firestore::Value> categories;
  for (const auto& c : summary.categories) categories.push_back(firestore::string_value(c));
  // One critical and two warnings give open = 3.
  const FieldMap map{{"critical", firestore::integer_value(static_cast<std::int64_t>(summary.critical))},
                     {"warning", firestore::integer_value(static_cast<std::int64_t>(summary.warning))},
                     {"open", firestore::integer_value(static_cast<std::int64_t>(summary.critical + summary.warning))},
                     {"categories", firestore::array_value(std::move(categories))},
                     {"updated_at", firestore::timestamp_value(firestore::now_text())}};
  // Here the mask names the whole map, so categories that have closed do not linger from the
  // previous summary.
  const Status done = patch_path(*client, {"hospital", config.hospital_code},
                                 FieldMap{{"alert_summary", firestore::map_value(map)}}, {"alert_summary"});
  if (!done) {
    logger()->warn("Watchdog: alert summary push failed: {}", done.error().to_string());
    return false;
  }
  return true;
}

}  // namespace zentrix::watchdog
