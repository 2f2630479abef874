#pragma once

// update_history.toml in the base directory: one record per Docker image update or
// rollback, oldest first, never trimmed. An update's record is added before it changes
// anything and replaced by its outcome at the end; an update that settled carries the end
// of its trial until the trial is over. Rewritten whole, under the file's lock, by each
// change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time_text.h"
#include "error/app_error.h"

namespace zentrix::updates {

struct UpdateRecord {
  std::string service;
  std::string previous_image;
  std::string new_image;
  bool success = false;
  bool rolled_back = false;
  base::SysTime timestamp{};
  std::uint64_t duration_seconds = 0;
  std::string message;
  // Until when the new image is on trial; none when it is not (any more).
  std::optional<base::SysTime> trial_until;
  // Why the new image failed its trial, noted before going back to the previous one
  // begins: a record on trial with it had its rollback cut off.
  std::string rollback;
  // The trial's rollback ended and is still to be announced (an alert raised).
  bool announce = false;
  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

struct UpdateHistory {
  std::vector<UpdateRecord> records;
  friend bool operator==(const UpdateHistory&, const UpdateHistory&) = default;
};

[[nodiscard]] std::filesystem::path update_history_path();

// No file: an empty history. Unreadable: Io; unparsable (an empty file too: `records` is
// required): InvalidConfig "Failed to parse update history: {}".
[[nodiscard]] Result<UpdateHistory> load_update_history();
[[nodiscard]] Result<UpdateHistory> parse_update_history(std::string_view text);
[[nodiscard]] Result<std::string> update_history_to_toml(const UpdateHistory& history);

// Adds the record at the end. A file that cannot be parsed is kept aside as
// "update_history.toml.corrupt-<time>" and a new history is started with the record.
[[nodiscard]] Status append_update_record(const UpdateRecord& record);
// Puts `replacement` in the place of the newest record equal to `record`, or removes that
// record when there is no replacement. A replacement whose record is not there (a history
// set aside meanwhile) is appended.
[[nodiscard]] Status replace_update_record(const UpdateRecord& record, const std::optional<UpdateRecord>& replacement);

// Newest first; records with the same time keep their file order.
[[nodiscard]] Result<std::vector<UpdateRecord>> get_update_history();

[[nodiscard]] nlohmann::ordered_json update_record_to_json(const UpdateRecord& record);

}  // namespace zentrix::updates
