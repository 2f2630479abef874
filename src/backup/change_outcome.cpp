#include "backup/change_outcome.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/logger.h"
#include "backup/restore_mark.h"
#include "base/time_text.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

fs::path outcomes_path() { return config::base_dir() / kChangeOutcomesFile; }

std::string now_text() {
  return base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                              base::TimeSuffix::Z);
}

std::optional<ChangeState> parse_state(std::string_view text) {
  for (auto state : {ChangeState::Running, ChangeState::Done, ChangeState::Failed, ChangeState::Interrupted}) {
    if (change_state_text(state) == text) return state;
  }
  return std::nullopt;
}

// The file's records by kind; none when it is missing or does not read.
std::vector<ChangeOutcome> load_outcomes() {
  std::error_code ec;
  if (!fs::exists(outcomes_path(), ec)) return {};
  auto text = os::read_file(outcomes_path());
  if (!text) {
    logger()->warn("Could not read {}: {}", outcomes_path().string(), text.error().message);
    return {};
  }
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    logger()->warn("{} does not read as JSON; the last outcomes are not known", outcomes_path().string());
    return {};
  }
  std::vector<ChangeOutcome> outcomes;
  for (const char* kind : {"backup", "restore"}) {
    if (!doc.contains(kind) || !doc[kind].is_object()) continue;
    const auto& row = doc[kind];
    const auto field = [&](const char* name) {
      return row.contains(name) && row[name].is_string() ? row[name].get<std::string>() : std::string();
    };
    const auto state = parse_state(field("state"));
    if (!state) continue;
    outcomes.push_back(ChangeOutcome{kind, *state, field("subject"), field("started_at"), field("ended_at"),
                                     field("detail")});
  }
  return outcomes;
}

// Puts `outcome` in place of the record of its kind; a write that fails is logged, never
// the run's failure: the run's own answer still says what came of it.
void store_outcome(const ChangeOutcome& outcome) {
  auto lock = os::InterProcessLock::acquire(outcomes_path());
  if (!lock) {
    logger()->warn("Could not record the {}'s outcome: {}", outcome.kind, lock.error().message);
    return;
  }
  auto outcomes = load_outcomes();
  std::erase_if(outcomes, [&](const ChangeOutcome& o) { return o.kind == outcome.kind; });
  outcomes.push_back(outcome);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& o : outcomes) {
    doc[o.kind] = {{"state", std::string(change_state_text(o.state))},
                   {"subject", o.subject},
                   {"started_at", o.started_at},
                   {"ended_at", o.ended_at},
                   {"detail", o.detail}};
  }
  if (auto written = os::write_file_atomic(outcomes_path(), doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
      !written) {
    logger()->warn("Could not record the {}'s outcome in {}: {}", outcome.kind, outcomes_path().string(),
                   written.error().message);
  }
}

}  // namespace

std::string_view change_state_text(ChangeState state) {
  switch (state) {
    case ChangeState::Running: return "running";
    case ChangeState::Done: return "done";
    case ChangeState::Failed: return "failed";
    case ChangeState::Interrupted: return "interrupted";
  }
  return "failed";
}

base::Json change_outcome_to_json(const ChangeOutcome& outcome) {
  return base::Json{{"kind", outcome.kind},
                    {"state", std::string(change_state_text(outcome.state))},
                    {"subject", outcome.subject},
                    {"started_at", outcome.started_at},
                    {"ended_at", outcome.ended_at.empty() ? base::Json() : base::Json(outcome.ended_at)},
                    {"detail", outcome.detail}};
}

ChangeRecord::~ChangeRecord() {
  if (begun_) {
    const AppError error = AppError::internal("the run ended without recording its outcome");
    settle(&error, "");
  }
}

void ChangeRecord::begin(const BackupTurn& turn, std::string_view subject) {
  if (!turn.outermost() || begun_) return;
  begun_ = ChangeOutcome{kind_, ChangeState::Running, std::string(subject), now_text(), "", ""};
  store_outcome(*begun_);
}

void ChangeRecord::settle(const AppError* error, std::string_view detail) {
  if (!begun_) return;
  ChangeOutcome outcome = *std::move(begun_);
  begun_.reset();
  outcome.state = error ? ChangeState::Failed : ChangeState::Done;
  outcome.ended_at = now_text();
  outcome.detail = error ? user_message(*error) : std::string(detail);
  store_outcome(outcome);
}

std::vector<ChangeOutcome> read_change_outcomes() {
  auto outcomes = load_outcomes();
  for (auto& o : outcomes) {
    if (o.state == ChangeState::Running && !backup_turn_taken()) {
      o.state = ChangeState::Interrupted;
      o.detail = fmt::format("the {} of {} stopped before it ended (the program was stopped or killed)", o.kind,
                             o.subject.empty() ? std::string("an unknown backup") : o.subject);
    }
    if (o.kind != "restore" || o.state == ChangeState::Running) continue;
    // The databases are as the cut-off restore left them until a restore completes.
    if (auto notice = interrupted_restore_notice()) {
      if (o.state == ChangeState::Failed) *notice += fmt::format(" (the last restore failed: {})", o.detail);
      o.state = ChangeState::Interrupted;
      o.detail = std::move(*notice);
    }
  }
  return outcomes;
}

std::string change_outcome_line(const ChangeOutcome& o) {
  const std::string what = o.subject.empty() ? o.kind : fmt::format("{} {}", o.kind, o.subject);
  switch (o.state) {
    case ChangeState::Running: return fmt::format("{} running since {}", what, o.started_at);
    case ChangeState::Done: return fmt::format("{} done at {}{}", what, o.ended_at, o.detail.empty() ? "" : ": " + o.detail);
    case ChangeState::Failed: return fmt::format("{} failed at {}: {}", what, o.ended_at, o.detail);
    case ChangeState::Interrupted: return fmt::format("{} interrupted — run it again: {}", what, o.detail);
  }
  return what;
}

}  // namespace zentrix::backup
