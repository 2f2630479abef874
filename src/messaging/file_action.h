#pragma once

// The outcome of acting on a message attachment (applying a configuration file,
// installing a certificate), as the page shows it.

#include <string>

#include <nlohmann/json.hpp>

namespace zentrix::messaging {

struct FileActionResult {
  bool success = false;
  std::string message;
  friend bool operator==(const FileActionResult&, const FileActionResult&) = default;
};

[[nodiscard]] inline nlohmann::ordered_json file_action_result_to_json(const FileActionResult& result) {
  return {{"success", result.success}, {"message", result.message}};
}

}  // namespace zentrix::messaging
