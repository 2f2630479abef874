#include "config/change_outcome.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time_text.h"
#include "config/store.h"
#include "os/file.h"
#include "os/process.h"

namespace zentrix::config {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("config"); }

fs::path outcomes_path() { return base_dir() / kChangeOutcomesFile; }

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

// This process, as a record names its runner.
std::int64_t own_start_ns() {
  static const std::int64_t started = [] {
    const auto self = os::read_process(os::current_pid());
    return self ? static_cast<std::int64_t>(self->start_time.count()) : std::int64_t{0};
  }();
  return started;
}

bool runner_alive(const ChangeOutcome& o) {
  const auto process = os::read_process(static_cast<os::Pid>(o.runner_pid));
  return process && process->start_time.count() == o.runner_started_ns;
}

// The same run: its process, its start and its subject (a process runs one change of a
// kind at a time under its own turns; two at once of one subject are refused there).
bool same_run(const ChangeOutcome& a, const ChangeOutcome& b) {
  return a.kind == b.kind && a.runner_pid == b.runner_pid && a.runner_started_ns == b.runner_started_ns &&
         a.subject == b.subject && a.started_at == b.started_at;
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
  for (std::string_view kind_text : kChangeKinds) {
    const std::string kind(kind_text);
    if (!doc.contains(kind) || !doc[kind].is_object()) continue;
    const auto& row = doc[kind];
    const auto field = [&](const char* name) {
      return row.contains(name) && row[name].is_string() ? row[name].get<std::string>() : std::string();
    };
    const auto number = [&](const char* name) {
      return row.contains(name) && row[name].is_number_integer() ? row[name].get<std::int64_t>() : std::int64_t{0};
    };
    const auto state = parse_state(field("state"));
    if (!state) continue;
    ChangeOutcome o{kind, *state, field("subject"), field("started_at"), field("ended_at"), field("detail")};
    if (const auto pid = number("runner_pid"); pid > 0) o.runner_pid = static_cast<std::uint64_t>(pid);
    o.runner_started_ns = number("runner_started_ns");
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

// Puts `outcome` in place of the record of its kind (when `owner` is given, only while
// the record is still that run's); a write that fails is logged, never the run's
// failure: the run's own answer still says what came of it.
void store_outcome(const ChangeOutcome& outcome, const ChangeOutcome* owner) {
  auto lock = os::InterProcessLock::acquire(outcomes_path());
  if (!lock) {
    logger()->warn("Could not record the {}'s outcome: {}", outcome.kind, lock.error().message);
    return;
  }
  auto outcomes = load_outcomes();
  const auto current = std::find_if(outcomes.begin(), outcomes.end(),
                                    [&](const ChangeOutcome& o) { return o.kind == outcome.kind; });
  if (owner && current != outcomes.end() && !same_run(*current, *owner)) return;  // a later run's now
  std::erase_if(outcomes, [&](const ChangeOutcome& o) { return o.kind == outcome.kind; });
  outcomes.push_back(outcome);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (std::string_view kind : kChangeKinds) {
    for (const auto& o : outcomes) {
      if (o.kind != kind) continue;
      doc[o.kind] = {{"state", std::string(change_state_text(o.state))},
                     {"subject", o.subject},
                     {"started_at", o.started_at},
                     {"ended_at", o.ended_at},
                     {"detail", o.detail}};
      if (o.runner_pid != 0) {
        doc[o.kind]["runner_pid"] = o.runner_pid;
        doc[o.kind]["runner_started_ns"] = o.runner_started_ns;
      }
    }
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
  if (begun_) settle_with(false, "the run ended without recording its outcome");
}

void ChangeRecord::begin(std::string_view subject) {
  if (begun_) return;
  begun_ = ChangeOutcome{kind_, ChangeState::Running, std::string(subject), now_text(), "", ""};
  begun_->runner_pid = os::current_pid();
  begun_->runner_started_ns = own_start_ns();
  store_outcome(*begun_, nullptr);
}

void ChangeRecord::settle(const AppError* error, std::string_view detail) {
  settle_with(error == nullptr, error ? std::string_view(user_message(*error)) : detail);
}

void ChangeRecord::settle_with(bool done, std::string_view detail) {
  if (!begun_) return;
  const ChangeOutcome run = *std::move(begun_);
  begun_.reset();
  ChangeOutcome outcome = run;
  outcome.state = done ? ChangeState::Done : ChangeState::Failed;
  outcome.ended_at = now_text();
  outcome.detail = std::string(detail);
  store_outcome(outcome, &run);
}

std::vector<ChangeOutcome> read_change_outcomes() {
  auto outcomes = load_outcomes();
  for (auto& o : outcomes) {
    if (o.state == ChangeState::Running && o.runner_pid != 0 && !runner_alive(o)) {
      o.state = ChangeState::Interrupted;
      o.detail = fmt::format("the {} of {} stopped before it ended (the program was stopped or killed)", o.kind,
                             o.subject.empty() ? "an unknown " + o.kind : o.subject);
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

}  // namespace zentrix::config
