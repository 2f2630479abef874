#pragma once

// Remote commands of the hospital (hospital/{code}/commands): the ones waiting to run,
// taking one up, and reporting its progress and outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "firestore/client.h"
#include "firestore/value.h"

namespace zentrix::firestore {

// Commands whose status is exactly "pending", oldest first.
[[nodiscard]] Result<std::vector<FirestoreDocument>> fetch_pending_commands(FirestoreClient& client,
                                                                            const std::string& code);

// `executed_at` is the time the write records (now when none is given): an outcome
// written late still carries the time its run ended.
[[nodiscard]] Status update_command_status(FirestoreClient& client, const std::string& code,
                                           const std::string& command_id, const std::string& status,
                                           const std::optional<std::string>& result = std::nullopt,
                                           const std::optional<std::string>& error = std::nullopt,
                                           const std::optional<std::string>& executed_at = std::nullopt);

// Marks a fetched pending command "executing", but only if nobody changed it since it
// was fetched: the GUI and the daemon both poll, and only one of them may run it.
// False when another poller took it first (the caller skips the command). The mark's
// `executed_at` is the given time, which tells this poller's take-up from another's.
[[nodiscard]] Result<bool> take_up_command(FirestoreClient& client, const std::string& code,
                                           const FirestoreDocument& command,
                                           const std::optional<std::string>& executed_at = std::nullopt);

// A status write with the same condition: it lands only while the command is still
// the version fetched. False when another poller changed it in between.
[[nodiscard]] Result<bool> update_command_status_if_unchanged(FirestoreClient& client, const std::string& code,
                                                              const FirestoreDocument& command,
                                                              const std::string& status,
                                                              const std::optional<std::string>& result = std::nullopt,
                                                              const std::optional<std::string>& error = std::nullopt,
                                                              const std::optional<std::string>& executed_at = std::nullopt);

// One command document as it stands now; none when it was deleted.
[[nodiscard]] Result<std::optional<FirestoreDocument>> find_command(FirestoreClient& client, const std::string& code,
                                                   const std::string& command_id);

// One recent command as the page's activity list shows it.
struct CommandActivity {
  std::string id;
  std::string command_type;
  std::string status;      // "pending" when the document has none
  std::string message;     // its error when it has one, else its result
  std::string created_at;  // as the console wrote it: text or timestamp
  friend bool operator==(const CommandActivity&, const CommandActivity&) = default;
};

[[nodiscard]] CommandActivity command_activity_from_document(const FirestoreDocument& document);
[[nodiscard]] base::Json command_activity_to_json(const CommandActivity& activity);

// The newest `limit` commands of the hospital whatever their status, newest first.
[[nodiscard]] Result<std::vector<FirestoreDocument>> fetch_recent_commands(FirestoreClient& client,
                                                                           const std::string& code,
                                                                           std::uint32_t limit);

}  // namespace zentrix::firestore
