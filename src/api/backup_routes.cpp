// Backups now, the backup history, restores and the shipping of binary logs.

#include <algorithm>
#include <optional>
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "backup/binlog.h"
#include "backup/change_outcome.h"
#include "backup/history.h"
#include "backup/pitr.h"
#include "backup/restore.h"
#include "backup/run.h"

namespace zentrix::api {

namespace {

using base::Node;

// The field is optional only so that the reader can tell a missing key from a given one. Past
// `read_backup_request` it is set, and `api_backup` dereferences it unchecked.
struct BackupRequest {
  std::optional<std::string> type;
};

// `allow_partial` confirms that a partial backup, which empties every table, is meant.
struct RestoreRequest {
  // May stay empty after reading: whether that is an error depends on `latest`, so `api_restore`
  // decides and not the reader.
  std::optional<std::string> backup_id;
  bool latest = false;
  bool allow_partial = false;
};

// Here `stop_datetime` is the required field and `backup_id` may be left out.
struct PitrRequest {
  std::optional<std::string> backup_id;
  std::optional<std::string> stop_datetime;
  bool allow_partial = false;
};

BackupRequest read_backup_request(const Node& n) {
  auto request = base::read_record<BackupRequest>(
      n, "struct BackupRequest", {}, {{"type", [](BackupRequest& r, const Node& v) { r.type = v.text(); }}});
  if (!request.type) n.fail("missing field `type`");
  return request;
}

RestoreRequest read_restore_request(const Node& n) {
  return base::read_record<RestoreRequest>(
      n, "struct RestoreRequest", {},
      {
          {"backup_id", [](RestoreRequest& r, const Node& v) { r.backup_id = v.optional_text(); }},
          {"latest", [](RestoreRequest& r, const Node& v) { r.latest = v.boolean(); }},
          {"allow_partial", [](RestoreRequest& r, const Node& v) { r.allow_partial = v.boolean(); }},
      });
}

PitrRequest read_pitr_request(const Node& n) {
  auto request = base::read_record<PitrRequest>(
      n, "struct PitrRequest", {},
      {
          {"backup_id", [](PitrRequest& r, const Node& v) { r.backup_id = v.optional_text(); }},
          {"stop_datetime", [](PitrRequest& r, const Node& v) { r.stop_datetime = v.text(); }},
          {"allow_partial", [](PitrRequest& r, const Node& v) { r.allow_partial = v.boolean(); }},
      });
  // Only presence is checked here; the text itself goes on unparsed to `restore_point_in_time`.
  if (!request.stop_datetime) n.fail("missing field `stop_datetime`");
  return request;
}

}  // namespace

// The backup runs inside the request, so the answer is made only once `run_backup` returns. The
// body and the type are both checked before that.
ApiResponse api_backup(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<BackupRequest>(request, read_backup_request);
  if (!body) return std::move(body.error());
  // Only the exact words: a type this server does not know runs nothing.
  const auto type = backup::parse_backup_type(*body->type);
  if (!type) return daemon::text_reply(400, backup::unknown_backup_type_text(*body->type));
  return value_reply(backup::run_backup(*type), backup::backup_result_to_json);
}

ApiResponse api_backup_list(const ApiRequest&, const DaemonApiState&) {
  auto records = backup::list_backups();
  if (!records) return daemon::app_error_reply(records.error());
  return daemon::json_reply(list_json(*records, backup::backup_record_to_json));
}

// Unlike the backup list, this read hands back a plain list, so there is no error to answer with.
ApiResponse api_changes(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_reply(list_json(backup::read_change_outcomes(), backup::change_outcome_to_json));
}

// Settles on one backup id first, then restores it. `latest` wins over `backup_id`: with
// {"latest": true, "backup_id": "a"} the id "a" is ignored. With `latest` false and no id, or a
// null one, the answer is 400 and nothing is restored.
ApiResponse api_restore(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<RestoreRequest>(request, read_restore_request);
  if (!body) return std::move(body.error());
  std::string id;
  if (body->latest) {
    auto records = backup::list_backups();
    if (!records) return daemon::app_error_reply(records.error());
    const auto* latest = backup::latest_full_backup(*records);
    if (!latest) return daemon::text_reply(404, "No completed backups found");
    // Copied out because `records`, which was searched for it, ends with this block.
    id = latest->id;
  } else if (body->backup_id) {
    id = *body->backup_id;
  } else {
    return daemon::text_reply(400, "Specify backup_id or set latest: true");
  }
  // The restore gets a pointer to this list, so it has to outlive the call. Its content is sent
  // only on success; a failed restore answers with the error alone.
  std::vector<std::string> warnings;
  if (auto restored = backup::restore_from_backup(
          id, backup::RestoreOptions{.allow_partial = body->allow_partial, .warnings = &warnings});
      !restored) {
    return daemon::app_error_reply(restored.error());
  }
  return sorted_reply({{"backup_id", id}, {"ok", true}, {"warnings", warnings}});
}

// A missing `backup_id` is no error here, as it is in `api_restore`: the empty optional is passed
// on, and `restore_point_in_time` has to cope with it.
ApiResponse api_restore_pitr(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<PitrRequest>(request, read_pitr_request);
  if (!body) return std::move(body.error());
  return value_reply(backup::restore_point_in_time(body->backup_id, *body->stop_datetime, body->allow_partial),
                     backup::pitr_result_to_json);
}

ApiResponse api_lan_binlog_ship(const ApiRequest&, const DaemonApiState&) {
  return value_reply(backup::ship_binlogs_to_lan(), backup::binlog_ship_result_to_json);
}

}  // namespace zentrix::api
