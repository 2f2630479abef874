#include "commands/result_encoding.h"

#include <nlohmann/json.hpp>

namespace zentrix::commands {

std::expected<std::string, std::string> json_body(const nlohmann::ordered_json& value) {
  try {
    // The strict handler throws on invalid UTF-8 instead of silently replacing bytes,
    // so the page never sees a text that differs from what the command produced.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> encode_result(services::MemoryPlan&& plan) {
  return json_body(services::memory_plan_to_json(plan));
}

std::expected<std::string, std::string> encode_result(updates::DockerUpdateResult&& result) {
  return json_body(updates::docker_update_result_to_json(result));
}

std::expected<std::string, std::string> encode_result(seed::SeedReport&& report) {
  return json_body(seed::seed_report_to_json(report));
}

std::expected<std::string, std::string> encode_result(updates::JarPullResult&& result) {
  return json_body(updates::jar_pull_result_to_json(result));
}

std::expected<std::string, std::string> encode_result(updates::DownloadResult&& result) {
  return json_body(updates::download_result_to_json(result));
}

std::expected<std::string, std::string> encode_result(messaging::FileActionResult&& result) {
  return json_body(messaging::file_action_result_to_json(result));
}

}  // namespace zentrix::commands
