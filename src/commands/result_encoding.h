#pragma once

// The response bodies of the GUI commands whose results several commands share. The page
// receives either the whole JSON object or the command's failure, never a partial object.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "messaging/file_action.h"
#include "seed/seed.h"
#include "services/memory_plan.h"
#include "updates/docker_update.h"
#include "updates/jar_pull.h"
#include "updates/self_update.h"

namespace zentrix::commands {

// The JSON text of `value`; a value the writer refuses (a text that is not UTF-8) is the
// writer's own error text.
[[nodiscard]] std::expected<std::string, std::string> json_body(const nlohmann::ordered_json& value);

[[nodiscard]] std::expected<std::string, std::string> encode_result(services::MemoryPlan&& plan);
[[nodiscard]] std::expected<std::string, std::string> encode_result(updates::DockerUpdateResult&& result);
[[nodiscard]] std::expected<std::string, std::string> encode_result(seed::SeedReport&& report);
[[nodiscard]] std::expected<std::string, std::string> encode_result(updates::JarPullResult&& result);
[[nodiscard]] std::expected<std::string, std::string> encode_result(updates::DownloadResult&& result);
[[nodiscard]] std::expected<std::string, std::string> encode_result(messaging::FileActionResult&& result);

}  // namespace zentrix::commands
