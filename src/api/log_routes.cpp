// The recent output of one service and the log viewer: sources, files, one page.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "logs/logs.h"

namespace zentrix::api {

namespace {

using base::Field;
using base::Node;

// `tail` has a default, so a query without it asks for 200 lines. The two time bounds have none
// and are passed on empty when left out.
struct ServiceLogsQuery {
  std::uint64_t tail = 200;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
};

// An empty `path` is a valid request: it selects which listing `api_logs_files` gives.
struct LogFilesQuery {
  std::optional<std::string> path;
};

// `path` is required despite its type, which only lets the reader notice its absence. The other
// three stay empty when not given, so `read_log` can tell "not asked" from 0.
struct LogFileQuery {
  std::optional<std::string> path;
  std::optional<std::uint64_t> tail;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

// Query values arrive as text, hence `query_u64` and `query_i64` in place of the number readers
// used for JSON bodies.
ServiceLogsQuery read_service_logs_query(const Node& n) {
  return base::read_record<ServiceLogsQuery>(
      n, "struct ServiceLogsQuery", {},
      {
          {"tail", [](ServiceLogsQuery& r, const Node& v) { r.tail = daemon::query_u64(v); }},
          {"since", [](ServiceLogsQuery& r, const Node& v) { r.since = daemon::query_i64(v); }},
          {"until", [](ServiceLogsQuery& r, const Node& v) { r.until = daemon::query_i64(v); }},
      });
}

LogFilesQuery read_log_files_query(const Node& n) {
  return base::read_record<LogFilesQuery>(n, "struct LogFilesQuery", {},
                                          {{"path", [](LogFilesQuery& r, const Node& v) { r.path = v.text(); }}});
}

LogFileQuery read_log_file_query(const Node& n) {
  auto query = base::read_record<LogFileQuery>(
      n, "struct LogFileQuery", {},
      {
          {"path", [](LogFileQuery& r, const Node& v) { r.path = v.text(); }},
          {"tail", [](LogFileQuery& r, const Node& v) { r.tail = daemon::query_u64(v); }},
          {"offset", [](LogFileQuery& r, const Node& v) { r.offset = daemon::query_u64(v); }},
          {"limit", [](LogFileQuery& r, const Node& v) { r.limit = daemon::query_u64(v); }},
      });
  // A query such as `tail=50` alone ends here, so `api_logs_file` can dereference `path`
  // unchecked.
  if (!query.path) n.fail("missing field `path`");
  return query;
}

}  // namespace

// The tail is capped before it is narrowed: 4294967296 becomes 4294967295, where a bare cast would
// wrap it to 0 lines.
ApiResponse api_services_logs(const ApiRequest& request, const DaemonApiState&) {
  auto query = daemon::read_query<ServiceLogsQuery>(request, read_service_logs_query);
  if (!query) return std::move(query.error());
  // The operation counts lines in 32 bits; a larger tail asks for everything all the same.
  const auto tail = static_cast<std::uint32_t>(std::min<std::uint64_t>(query->tail, std::numeric_limits<std::uint32_t>::max()));
  // The service name comes from the route's path, not from the query.
  auto text = logs::read_service_logs(request.param("name"), tail, query->since, query->until);
  if (!text) return refused_access_reply(text.error());
  return sorted_reply({{"logs", *text}});
}

ApiResponse api_logs_sources(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_reply(list_json(logs::list_log_sources(), logs::log_source_to_json));
}

ApiResponse api_logs_files(const ApiRequest& request, const DaemonApiState&) {
  auto query = daemon::read_query<LogFilesQuery>(request, read_log_files_query);
  if (!query) return std::move(query.error());
  // Without a path the files of the known sources are listed, and that call has no error to
  // report. A given path is scanned instead, which can be refused.
  if (!query->path) return daemon::json_reply(list_json(logs::list_source_log_files(), logs::log_file_info_to_json));
  auto files = logs::scan_log_files(*query->path);
  if (!files) return refused_access_reply(files.error());
  return daemon::json_reply(list_json(*files, logs::log_file_info_to_json));
}

ApiResponse api_logs_file(const ApiRequest& request, const DaemonApiState&) {
  auto query = daemon::read_query<LogFileQuery>(request, read_log_file_query);
  if (!query) return std::move(query.error());
  // `tail`, `offset` and `limit` go on together as given; no precedence among them is settled
  // here.
  return access_value_reply(logs::read_log(*query->path, query->tail, query->offset, query->limit),
                            logs::log_file_content_to_json);
}

}  // namespace zentrix::api
