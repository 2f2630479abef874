#include "config/change_outcome.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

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

// Left empty beside the file when a kind's record could not be written (a full disk), so
// that its earlier record is not read as the last one: making an empty file takes no
// room for data. The next run of the kind whose begin is written takes it away.
fs::path unkept_path(std::string_view kind) {
  return base_dir() / fmt::format("{}.unkept-{}", kChangeOutcomesFile, kind);
}

// Where the file is moved when not even an empty mark can be made (no inode left): while
// it is there, no kind's last outcome is known.
fs::path all_unkept_path() { return base_dir() / fmt::format("{}.unkept", kChangeOutcomesFile); }

bool exists_itself(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string now_text() {
  return base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                              base::TimeSuffix::Z);
}

std::optional<ChangeState> parse_state(std::string_view text) {
  for (auto state : {ChangeState::Running, ChangeState::Done, ChangeState::Failed, ChangeState::Interrupted,
                     ChangeState::Unknown}) {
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

// The faces read the file every few seconds: a file that does not read is logged when it
// first fails, or fails otherwise, not at every read.
void warn_unread(std::string why) {
  static std::mutex mutex;
  static std::string last;
  const std::scoped_lock lock(mutex);
  if (why == last) return;
  if (!why.empty()) logger()->warn("{}", why);
  last = std::move(why);
}

// The file's records by kind; none when there is no file (nothing was ever run), an error
// saying why when it does not read.
Result<std::vector<ChangeOutcome>> load_outcomes() {
  if (exists_itself(all_unkept_path())) {
    warn_unread({});
    return fail(AppError::io("the last outcomes could not be recorded (is the disk full?); the runs' own answers "
                             "and the log say what came of them"));
  }
  std::error_code ec;
  if (fs::symlink_status(outcomes_path(), ec).type() == fs::file_type::not_found) {
    warn_unread({});
    return std::vector<ChangeOutcome>{};
  }
  // Read back only as the program's own: a regular file, no link, of root (or this user).
  auto text = os::read_trusted_file(outcomes_path());
  if (!text) {
    warn_unread(fmt::format("Could not read {}: {}", outcomes_path().string(), text.error().message));
    return fail(AppError::io(fmt::format("{} could not be read: {}", outcomes_path().string(), text.error().message)));
  }
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    warn_unread(fmt::format("{} does not read as JSON; the last outcomes are not known", outcomes_path().string()));
    return fail(AppError::io(fmt::format("{} does not read as a record of outcomes", outcomes_path().string())));
  }
  warn_unread({});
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

// A kind's record that could not be written: its earlier one is no longer the last. When
// not even the mark can be made (no inode left), the file itself is moved aside (a rename
// takes no room), and no kind's outcome is known until the marks can be made. False then.
bool mark_unkept(std::string_view kind, const AppError& why) {
  logger()->warn("Could not record the {}'s outcome in {}: {}", kind, outcomes_path().string(), why.message);
  auto marked = os::append_file(unkept_path(kind), "", os::kOwnerOnly);
  if (marked) return true;
  std::error_code ec;
  fs::rename(outcomes_path(), all_unkept_path(), ec);
  if (ec && !exists_itself(all_unkept_path())) {
    logger()->error("The last {}'s outcome is not known and could not be marked so: {}; {}", kind,
                    marked.error().message, ec.message());
  }
  return false;
}

// Puts `outcome` in place of the record of its kind (when `owner` is given, only while
// the record is still that run's); a write that fails is logged and marked (faces then
// say the kind's outcome is not known), never the run's failure: the run's own answer
// still says what came of it.
void store_outcome(const ChangeOutcome& outcome, const ChangeOutcome* owner) {
  auto lock = os::InterProcessLock::acquire(outcomes_path());
  if (!lock) {
    mark_unkept(outcome.kind, lock.error());
    return;
  }
  auto loaded = load_outcomes();
  if (!loaded) {
    // Written anew with this record alone: every kind's last outcome before it stays
    // unknown, each by its mark (this kind's too: the record may be an earlier run's end).
    for (std::string_view kind : kChangeKinds) {
      if (!mark_unkept(kind, loaded.error())) return;
    }
  }
  auto outcomes = loaded.value_or(std::vector<ChangeOutcome>{});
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
  // Owner-only, so that it stays this program's whoever had the file before.
  if (auto written = os::write_file_atomic(outcomes_path(),
                                           doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                                           os::kOwnerOnly);
      !written) {
    mark_unkept(outcome.kind, written.error());
    return;
  }
  std::error_code ec;
  fs::remove(all_unkept_path(), ec);  // each kind has its mark now
  // A run's begin on file is the kind's last record again. An end is not: the mark may be a
  // later run's whose begin could not be written.
  if (!owner) fs::remove(unkept_path(outcome.kind), ec);
}

}  // namespace

std::string_view change_state_text(ChangeState state) {
  switch (state) {
    case ChangeState::Running: return "running";
    case ChangeState::Done: return "done";
    case ChangeState::Failed: return "failed";
    case ChangeState::Interrupted: return "interrupted";
    case ChangeState::Unknown: return "unknown";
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
  const auto unknown = [](std::string_view kind, std::string detail) {
    return ChangeOutcome{std::string(kind), ChangeState::Unknown, "", "", "", std::move(detail)};
  };
  auto loaded = load_outcomes();
  if (!loaded) {
    std::vector<ChangeOutcome> none_known;
    for (std::string_view kind : kChangeKinds) none_known.push_back(unknown(kind, loaded.error().message));
    return none_known;
  }
  std::vector<ChangeOutcome> outcomes;
  for (std::string_view kind : kChangeKinds) {
    const auto kept = std::find_if(loaded->begin(), loaded->end(), [&](const ChangeOutcome& o) { return o.kind == kind; });
    if (exists_itself(unkept_path(kind))) {
      outcomes.push_back(unknown(kind, fmt::format("the last {}'s outcome could not be recorded (a full disk, or a "
                                                   "record file that did not read); its own answer and the log say "
                                                   "what came of it",
                                                   kind)));
    } else if (kept != loaded->end()) {
      outcomes.push_back(std::move(*kept));
    }
  }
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
    case ChangeState::Unknown: return fmt::format("{}: could not tell how the last one went, because {}", what, o.detail);
  }
  return what;
}

}  // namespace zentrix::config
