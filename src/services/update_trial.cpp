/*
 * Keeps the record of service updates and how each ended, as one JSON list on disk. Each change
 * goes through edit_update_trials, which locks, reads the list, lets a callback alter it, trims it
 * and writes it back; the callback's return value says whether there is anything to write. The
 * loading functions take no lock and rely on the atomic replacement to see a whole file. An update
 * calls begin_trial, then put_on_trial, then end_trial, with mark_trial_rollback before the end
 * when it goes back. After begin_trial, the entry is found by service and `fresh` together.
 */
#include "services/update_trial.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "services/logger.h"

namespace zentrix::services {

namespace fs = std::filesystem;

namespace {

// trial_from_json looks a stored state up in this list. A state missing here could still be
// written, but the file would then no longer parse.
constexpr TrialState kTrialStates[] = {TrialState::Checking, TrialState::OnTrial, TrialState::Kept, TrialState::RolledBack,
                                  TrialState::Abandoned};

fs::path trials_path() { return config::base_dir() / "update_trials.json"; }

// An ended trial is never reopened by the functions below: they pass over entries for which this
// is false.
bool trial_is_open(const UpdateTrial& t) { return t.state == TrialState::Checking || t.state == TrialState::OnTrial; }

std::string trial_time_text(base::SysTime t) { return base::format_rfc3339(t, base::TimeSuffix::Z); }

// The tick of system_clock differs between standard libraries, so it is brought to nanoseconds
// explicitly.
base::SysTime trial_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

nlohmann::ordered_json trial_to_json(const UpdateTrial& t) {
  nlohmann::ordered_json j{{"service", t.service},
                           {"mode", trial_mode_name(t.mode)},
                           {"previous", t.previous},
                           {"fresh", t.fresh},
                           {"state", trial_state_name(t.state)},
                           {"started", trial_time_text(t.started)},
                           {"until", trial_time_text(t.until)},
                           {"message", t.message}};
  // These two keys are written only when set; trial_from_json leaves the defaults (empty, false)
  // when they are missing, so the round trip loses nothing.
  if (!t.rollback.empty()) j["rollback"] = t.rollback;
  if (t.announce) j["announce"] = true;
  return j;
}

// Returns nothing for an entry that lacks a known mode, a known state, both times or a service
// name. `previous`, `fresh` and `message` may be missing and then read as empty.
std::optional<UpdateTrial> trial_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  // A field of another type reads as missing, never as an exception.
  const auto text = [&](const char* key) {
    const auto v = j.find(key);
    return v != j.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  UpdateTrial t;
  t.service = text("service");
  t.previous = text("previous");
  t.fresh = text("fresh");
  t.message = text("message");
  if (const auto r = j.find("rollback"); r != j.end() && r->is_string()) t.rollback = r->get<std::string>();
  if (const auto a = j.find("announce"); a != j.end() && a->is_boolean()) t.announce = a->get<bool>();
  const std::string mode = text("mode");
  // Both names are checked first because the line after it takes whatever is not "native" as
  // Docker.
  if (mode != trial_mode_name(TrialMode::Native) && mode != trial_mode_name(TrialMode::Docker)) return std::nullopt;
  t.mode = mode == trial_mode_name(TrialMode::Native) ? TrialMode::Native : TrialMode::Docker;
  const std::string state = text("state");
  // Compares the text with the name of each state: "on_trial" fails against "checking", matches
  // the second element, and `found` points at OnTrial.
  const auto* found = std::ranges::find(kTrialStates, state, trial_state_name);
  if (found == std::end(kTrialStates)) return std::nullopt;
  t.state = *found;
  const auto started = base::parse_rfc3339(text("started"));
  const auto until = base::parse_rfc3339(text("until"));
  if (!started || !until || t.service.empty()) return std::nullopt;
  t.started = *started;
  t.until = *until;
  return t;
}

// The record holds at most kTrialsKept ended trials and the open ones: far below this. Only
// a small regular file is read; a link, a pipe or a file grown huge there does not read.
constexpr std::size_t kLargestTrialsFile = 4 * 1024 * 1024;
Result<std::string> read_trials_file(const fs::path& path) {
  return os::read_regular_file_itself(path, kLargestTrialsFile);
}

Result<std::vector<UpdateTrial>> parse_trials(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is not an array, so broken
  // JSON and a wrong top level end in the same error.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return fail(AppError::invalid_config("update_trials.json is not a list of trials"));
  std::vector<UpdateTrial> trials;
  for (const auto& item : j) {
    auto t = trial_from_json(item);
    // One bad entry fails the whole list. Were it skipped instead, the next change would write the
    // list back without it.
    if (!t) return fail(AppError::invalid_config("update_trials.json has an entry that does not read"));
    trials.push_back(std::move(*t));
  }
  return trials;
}

// The read-change-write under the file's lock.
Status edit_update_trials(const std::function<bool(std::vector<UpdateTrial>&)>& change) {
  const fs::path path = trials_path();
  // Taken before the read and held until the function returns, so that two changes at once cannot
  // each start from the same old list and lose one of them.
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  std::vector<UpdateTrial> trials;
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link that points nowhere counts as present
  // and goes through the read below. With no file, the change starts from an empty list.
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto text = read_trials_file(path);
    Result<std::vector<UpdateTrial>> read = text ? parse_trials(*text) : fail(text.error());
    if (read) {
      trials = std::move(*read);
    } else {
      const fs::path aside = path.string() + ".corrupt-" + base::now_file_stamp();
      logger()->warn("{}: {}; kept as {}", path.string(), read.error().message, aside.string());
      fs::rename(path, aside, ec);
    }
  }
  // False means the callback changed nothing: the file is not rewritten and the call still
  // succeeds.
  if (!change(trials)) return {};
  // Ended trials beyond the kept number go, oldest first; open ones always stay.
  std::size_t ended = static_cast<std::size_t>(std::ranges::count_if(trials, [](const auto& t) { return !trial_is_open(t); }));
  // New trials are appended, so the front is the oldest. With 52 ended and 1 open trial and a
  // limit of 50, the first two ended ones are erased and the open one is stepped over wherever it
  // stands.
  for (auto it = trials.begin(); ended > kTrialsKept && it != trials.end();) {
    if (!trial_is_open(*it)) {
      it = trials.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : trials) out.push_back(trial_to_json(t));
  return os::write_file_atomic(path, out.dump(2), os::kOwnerOnly);
}

}  // namespace

std::optional<std::chrono::milliseconds> seconds_from_env(std::string_view name) {
  const std::string text = os::env_or(name);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "30s" stops at the "s" and is refused. The negated comparison
  // also refuses "nan", which `seconds < 0` would let through.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0)) return std::nullopt;
  // "1.5" gives 1500 ms; a fraction of a millisecond is cut off. "0" gives a real zero, which the
  // callers' value_or keeps instead of the default.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

std::chrono::milliseconds update_settle_time() { return seconds_from_env(kSettleEnv).value_or(kDefaultSettle); }
std::chrono::milliseconds update_trial_time() { return seconds_from_env(kTrialEnv).value_or(kDefaultTrial); }

std::string_view trial_state_name(TrialState state) {
  switch (state) {
    case TrialState::Checking: return "checking";
    case TrialState::OnTrial: return "on_trial";
    case TrialState::Kept: return "kept";
    case TrialState::RolledBack: return "rolled_back";
    case TrialState::Abandoned: return "abandoned";
  }
  return "abandoned";
}

std::string_view trial_mode_name(TrialMode mode) { return mode == TrialMode::Native ? "native" : "docker"; }

std::vector<UpdateTrial> load_update_trials() {
  auto text = read_trials_file(trials_path());
  if (!text) return {};
  auto trials = parse_trials(*text);
  if (!trials) return {};
  return std::move(*trials);
}

std::optional<UpdateTrial> open_trial(std::string_view service) {
  // The loop keeps the returned list alive until it ends, so the match can be moved out of it.
  for (auto& t : load_update_trials()) {
    if (t.service == service && trial_is_open(t)) return std::move(t);
  }
  return std::nullopt;
}

std::optional<UpdateTrial> last_trial(std::string_view service) {
  auto trials = load_update_trials();
  for (auto it = trials.rbegin(); it != trials.rend(); ++it) {
    if (it->service == service) return std::move(*it);
  }
  return std::nullopt;
}

Status begin_trial(std::string_view service, TrialMode mode, std::string previous, std::string fresh) {
  return edit_update_trials([&](std::vector<UpdateTrial>& trials) {
    // No early return: every open trial of the service is closed before the new one is added,
    // which leaves at most one open. The message needs `fresh`, so it is moved only after the
    // loop.
    for (auto& t : trials) {
      if (t.service != service || !trial_is_open(t)) continue;
      t.state = TrialState::Abandoned;
      t.message = fmt::format("replaced by the update to {}", fresh);
    }
    const auto started = trial_now();
    // `until` equals `started` for now; put_on_trial sets the real end.
    trials.push_back(UpdateTrial{std::string(service), mode, std::move(previous), std::move(fresh), TrialState::Checking,
                                 started, started, {}});
    return true;
  });
}

Status put_on_trial(std::string_view service, std::string_view fresh, std::chrono::milliseconds period) {
  return edit_update_trials([&](std::vector<UpdateTrial>& trials) {
    for (auto& t : trials) {
      // Matching `fresh` too keeps a late call from touching a newer update. If build A was
      // replaced by B, a call for A finds only its Abandoned entry and writes nothing, yet returns
      // success.
      if (t.service != service || t.fresh != fresh || !trial_is_open(t)) continue;
      t.state = TrialState::OnTrial;
      // Counted from this moment, not from `started`, so the health wait and settle time do not
      // shorten the trial.
      t.until = trial_now() + period;
      return true;
    }
    return false;
  });
}

// `outcome` must be an ended state: with Checking or OnTrial the entry would stay open.
Status end_trial(std::string_view service, std::string_view fresh, TrialState outcome, std::string message,
                 bool announce) {
  return edit_update_trials([&](std::vector<UpdateTrial>& trials) {
    for (auto& t : trials) {
      if (t.service != service || t.fresh != fresh || !trial_is_open(t)) continue;
      t.state = outcome;
      t.message = std::move(message);
      t.announce = announce;
      return true;
    }
    return false;
  });
}

Status mark_trial_rollback(std::string_view service, std::string_view fresh, std::string why) {
  return edit_update_trials([&](std::vector<UpdateTrial>& trials) {
    for (auto& t : trials) {
      if (t.service != service || t.fresh != fresh || !trial_is_open(t)) continue;
      // The state stays open; only this text marks the rollback. `why` must not be empty, since an
      // empty text is not written to the file.
      t.rollback = std::move(why);
      return true;
    }
    return false;
  });
}

std::vector<UpdateTrial> unannounced_trials() {
  auto trials = load_update_trials();
  std::erase_if(trials, [](const UpdateTrial& t) { return !t.announce || trial_is_open(t); });
  return trials;
}

Status mark_trial_announced(std::string_view service, std::string_view fresh) {
  return edit_update_trials([&](std::vector<UpdateTrial>& trials) {
    bool changed = false;
    // Goes through all entries, since the same build may have been tried more than once. A second
    // call finds no flag set and writes nothing.
    for (auto& t : trials) {
      if (t.service != service || t.fresh != fresh || !t.announce) continue;
      t.announce = false;
      changed = true;
    }
    return changed;
  });
}

}  // namespace zentrix::services
