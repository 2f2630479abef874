// A service's recent output, the log viewer's files and pages, and the end of a live tail.

#include <nlohmann/json.hpp>

#include "gui_commands/handlers.h"
#include "logs/logs.h"
#include "logs/tail.h"

namespace zentrix::gui_commands {

namespace {

constexpr std::uint32_t kDefaultServiceLogLines = 200;

Json files_json(const std::vector<logs::LogFileInfo>& files) {
  Json list = Json::array();
  for (const auto& file : files) list.push_back(logs::log_file_info_to_json(file));
  return list;
}

}  // namespace

Outcome get_container_logs(Call& call) {
  const auto name = call.text("containerName");
  const auto tail = call.optional_u32("tail").value_or(kDefaultServiceLogLines);
  const auto since = call.optional_i64("since");
  const auto until = call.optional_i64("until");
  auto text = logs::read_service_logs(name, tail, since, until);
  if (!text) return display_error(text.error());
  return encode_text(*text);
}

// Without a path, every folder source's files; with one, that folder's files or the
// display text of why it may not be listed.
Outcome list_log_files(Call& call) {
  const auto path = call.optional_text("path");
  if (!path) return encode(files_json(logs::list_source_log_files()));
  auto files = logs::scan_log_files(*path);
  if (!files) return display_error(files.error());
  return encode(files_json(*files));
}

Outcome read_log_file(Call& call) {
  const auto path = call.text("path");
  const auto tail = call.optional_u64("tail");
  const auto offset = call.optional_u64("offset");
  const auto limit = call.optional_u64("limit");
  return encode_result(logs::read_log(path, tail, offset, limit), logs::log_file_content_to_json);
}

// An id that is not registered (never started, or stopped before) is no error.
Outcome tail_log_stop(Call& call) {
  const auto stream_id = call.text("streamId");
  (void)logs::tail_streams().remove(stream_id);
  return encode_null();
}

}  // namespace zentrix::gui_commands
