// A service's recent output, the log viewer's sources, files and pages, the live tails,
// and the ends of daemon.log and of the two infra logs.

#include <nlohmann/json.hpp>

#include "gui_commands/handlers.h"
#include "logs/host_logs.h"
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

Outcome get_log_sources(Call&) {
  Json list = Json::array();
  for (const auto& source : logs::list_log_sources()) list.push_back(logs::log_source_to_json(source));
  return encode(list);
}

Outcome read_daemon_log(Call& call) {
  const auto lines = call.optional_u32("lines").value_or(logs::kDefaultDaemonLogLines);
  return encode_text_result(logs::read_daemon_log(lines));
}

Outcome get_infra_log(Call& call) {
  const auto name = call.text("name");
  const auto lines = call.optional_u64("lines").value_or(logs::kDefaultInfraLogLines);
  return encode_text_result(logs::read_infra_log(name, lines));
}

// The task's batches go to the page as "log-tail-<id>" events, also after this call has
// answered; the first one only once the page has the id it listens for.
Outcome tail_log_start(Call& call) {
  const auto path = call.text("path");
  auto emit = call.lasting_emitter();
  auto started = logs::start_log_tail(path, [emit](const logs::LogTailEvent& event) {
    emit(logs::tail_event_name(event.stream_id), logs::log_tail_event_to_json(event));
  });
  if (!started) return display_error(started.error());
  call.after_reply(std::move(started->release));
  return encode_text(started->stream_id);
}

// An id that is not registered (never started, or stopped before) is no error.
Outcome tail_log_stop(Call& call) {
  const auto stream_id = call.text("streamId");
  (void)logs::tail_streams().remove(stream_id);
  return encode_null();
}

}  // namespace zentrix::gui_commands
