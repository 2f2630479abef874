#include "remote_shell/remote_shell.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clients/docker_client.h"
#include "clients/mysql_client.h"
#include "os/subprocess.h"
#include "base/log.h"
#include "base/record_reader.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zentrix::remote_shell {

namespace {

using Clock = std::chrono::steady_clock;

// Appends up to the cap; remembers that something was cut.
struct CappedText {
  std::string text;
  bool truncated = false;

  void append(std::string_view more, bool cut_already, std::size_t cap) {
    const std::size_t room = cap > text.size() ? cap - text.size() : 0;
    if (cut_already || more.size() > room) truncated = true;
    text.append(more.substr(0, room));
  }
  std::string finish() {
    std::string out = base::to_valid_utf8(text);
    if (truncated) out += kTruncatedNote;
    return out;
  }
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void audit(const std::string& command, std::int32_t exit_code, std::uint64_t duration_ms) {
  const ShellAuditEntry entry{
      .command = command,
      .exit_code = exit_code,
      .duration_ms = duration_ms,
      .timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      .success = exit_code == 0,
  };
  (void)append_shell_audit_entry(entry);  // bookkeeping never fails the command
}

// What a stage needs before it may reach its peer. The engine's tools run only against an
// engine socket of root or this program's user: another user's socket would answer the look
// with whatever it liked. The admin tool's way to the configured server is proven as every
// login of this program is (another user's program on the port gets no password) and never
// by a login method that sends the password as it is. Nothing for any other stage.
Result<std::vector<std::string>> peer_login(const std::vector<std::string>& stage, const DatabaseTarget& database) {
  if (reaches_engine(stage)) {
    if (auto engine = clients::check_engine_socket(); !engine) return fail(engine.error());
    return std::vector<std::string>{};
  }
  if (stage.empty() || stage[0] != "mysqladmin" || database.password.empty()) return std::vector<std::string>{};
  clients::MySqlOptions options;
  options.host = database.host;
  options.port = database.port;
  options.user = database.user;
  auto login = clients::tool_login_options(options);
  if (!login) return fail(login.error());
  login->insert(login->begin(), {"--host=" + database.host, "--port=" + std::to_string(database.port)});
  return login;
}

}  // namespace

base::Json shell_result_to_json(const ShellResult& r) {
  base::Json j;
  j["command"] = r.command;
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["exit_code"] = r.exit_code;
  j["duration_ms"] = r.duration_ms;
  return j;
}

Result<ShellResult> run_shell_command(std::string_view command, const ShellLimits& limits,
                                      const DatabaseTarget& database) {
  static const auto logger = log::get("remote_shell");
  const std::string trimmed(base::trim(command));
  auto plan = plan_shell_command(trimmed, database);
  if (!plan) return fail(plan.error());

  logger->info("Executing shell command: {}", trimmed);
  const auto start = Clock::now();
  const auto deadline = start + limits.timeout;
  CappedText out, err;
  int last_exit = 0;
  bool timed_out = false;

  // ";" runs the next pipeline anyway, "&&" only after a zero exit; within a pipeline
  // each stage reads what the one before it writes, all of them running at once.
  for (const auto& pipeline : *plan) {
    if (pipeline.join == Join::IfSuccess && last_exit != 0) continue;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      timed_out = true;
      break;
    }
    os::Pipeline run;
    run.stages = pipeline.stages;
    for (auto& stage : run.stages) {
      auto login = peer_login(stage, database);
      if (!login) {
        audit(trimmed, -1, elapsed_ms(start));
        return fail(login.error());
      }
      stage.insert(stage.begin() + std::min<std::size_t>(2, stage.size()), login->begin(), login->end());
    }
    for (const auto& stage : pipeline.stages) {
      run.stage_env.push_back(stage_environment(stage, database));
      run.description += fmt::format("{}{}", run.description.empty() ? "" : " | ", fmt::join(stage, " "));
    }
    run.timeout = remaining;
    run.output_limit = limits.max_output_bytes;
    auto ran = os::run_pipeline(run);
    if (!ran) {
      audit(trimmed, -1, elapsed_ms(start));
      return fail(AppError::internal("Failed to execute command: " + ran.error().message));
    }
    err.append(ran->stderr_text, ran->stderr_cut, limits.max_output_bytes);
    out.append(ran->stdout_text, ran->stdout_cut, limits.max_output_bytes);
    timed_out = ran->timed_out;
    last_exit = ran->stages.back().exit_code;
    if (timed_out) break;
  }

  ShellResult result{
      .command = trimmed,
      .stdout_text = out.finish(),
      .stderr_text = err.finish(),
      .exit_code = timed_out ? -1 : last_exit,
      .duration_ms = elapsed_ms(start),
  };
  if (timed_out) {
    result.stderr_text += fmt::format("\nCommand stopped: it ran longer than {} ms.", limits.timeout.count());
  }
  audit(trimmed, result.exit_code, result.duration_ms);
  return result;
}

}  // namespace zentrix::remote_shell
