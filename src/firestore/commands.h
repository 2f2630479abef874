#pragma once

// Remote commands of the hospital (hospital/{code}/commands): the ones waiting to run,
// taking one up, and reporting its progress and outcome.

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

[[nodiscard]] Status update_command_status(FirestoreClient& client, const std::string& code,
                                           const std::string& command_id, const std::string& status,
                                           const std::optional<std::string>& result = std::nullopt,
                                           const std::optional<std::string>& error = std::nullopt);

// Marks a fetched pending command "executing", but only if nobody changed it since it
// was fetched: the GUI and the daemon both poll, and only one of them may run it.
// False when another poller took it first (the caller skips the command).
[[nodiscard]] Result<bool> take_up_command(FirestoreClient& client, const std::string& code,
                                           const FirestoreDocument& command);

// A status write with the same condition: it lands only while the command is still
// the version fetched. False when another poller changed it in between.
[[nodiscard]] Result<bool> update_command_status_if_unchanged(FirestoreClient& client, const std::string& code,
                                                              const FirestoreDocument& command,
                                                              const std::string& status,
                                                              const std::optional<std::string>& result = std::nullopt,
                                                              const std::optional<std::string>& error = std::nullopt);

}  // namespace zentrix::firestore
