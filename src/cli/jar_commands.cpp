// pull-jars, jar-updates, update, rollback, jars and self-update.

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/commands.h"
#include "commands/daemon_handoff.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "os/terminal.h"
#include "releases/manifests.h"
#include "services/native_table.h"
#include "updates/jar_lock.h"
#include "updates/jar_pull.h"
#include "updates/native_update.h"
#include "updates/self_update.h"

namespace zentrix::cli {

// Turns the one string of `PullJarsCmd` into names. Only the exact word "all" stands for every JAR
// service; inside a list it is a name like any other. Order and duplicates are kept, and so are
// empty pieces: "a, b" gives "a" and "b", "a,,b" has an empty name in the middle, and an empty
// string gives one empty name.
std::vector<std::string> pull_jar_names(const std::string& services) {
  std::vector<std::string> names;
  if (services == "all") {
    for (auto name : services::jar_service_names()) names.emplace_back(name);
    return names;
  }
  std::size_t start = 0;
  while (true) {
    const auto comma = services.find(',', start);
    // For the last piece `comma` is `npos`, so the length is far too large and `substr` cuts it to
    // what is left.
    names.emplace_back(base::trim(std::string_view(services).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Returns whether every service was pulled, which the caller turns into the exit code. With 7
// successes out of 9 it prints "7/9 services pulled, 2 failed" and returns false; with no results
// at all it returns true.
bool print_pull_results(const Console& c, const updates::PullAllResult& result) {
  Table table{{{"Service"}, {"Status", Colour::none, Align::centre}, {"SHA"}, {"Size", Colour::none, Align::right}, {"Message"}},
              {}};
  std::size_t ok = 0;
  for (const auto& r : result.results) {
    if (r.success) ++ok;
    // An empty SHA or a size of 0 is shown as missing, so a failed row does not claim a download
    // of 0.0 MB.
    table.rows.push_back({{r.service},
                          r.success ? Cell{"OK", Colour::green} : Cell{"FAIL", Colour::red},
                          {r.short_sha.empty() ? std::string(kMissing) : r.short_sha},
                          {r.size_mb > 0 ? fmt::format("{:.1f} MB", r.size_mb) : std::string(kMissing)},
                          {r.message}});
  }
  c.table(table);
  c.line();
  const auto n = result.results.size();
  if (ok == n) {
    c.out << fmt::format("  All {} services pulled ({:.1f} MB total)\n", n, result.total_size_mb);
  } else {
    c.out << fmt::format("  {}/{} services pulled, {} failed ({:.1f} MB total)\n", ok, n, n - ok, result.total_size_mb);
  }
  c.line();
  // A run where any service failed is a failed run: a script must see the partial pull.
  return ok == n;
}

int pull_jars_command(const Console& c, const PullJarsCmd& cmd) {
  const auto names = pull_jar_names(cmd.services);
  c.line();
  c.out << fmt::format("  Pulling {} service(s)...\n", names.size());
  c.line();
  // The pull prints nothing until it is over, so the line above must be on the screen before it
  // starts.
  c.out.flush();
  // Each failed row names its reason; a run where any pull failed is a failed run.
  return print_pull_results(c, updates::pull_service_jars(names)) ? 0 : kFailed;
}

// Returns false only when a check could not be made. Updates that are waiting are a normal answer
// and do not fail the command.
bool print_jar_updates(const Console& c, const std::vector<updates::JarUpdateCheck>& checks) {
  Table table{{{"Service"}, {"Current SHA"}, {"Latest SHA"}, {"Built At"}, {"Update?", Colour::none, Align::centre}}, {}};
  std::size_t available = 0;
  // Points into `checks`, which outlives this function; the reasons are printed under the table,
  // where they have room.
  std::vector<const updates::JarUpdateCheck*> failed;
  for (const auto& check : checks) {
    if (check.update_available) ++available;
    if (check.error) failed.push_back(&check);
    Cell update = check.update_available ? Cell{"Yes", Colour::yellow} : Cell{"No", Colour::green};
    // A check that could not be made knows nothing of the latest build.
    if (check.error) update = {"Unknown", Colour::red};
    table.rows.push_back({{check.service},
                          {check.current_sha.empty() ? "not installed" : check.current_sha},
                          {check.error ? std::string(kMissing) : check.latest_sha},
                          {check.error ? std::string(kMissing) : check.latest_built_at},
                          update});
  }
  c.table(table);
  c.line();
  for (const auto* check : failed) {
    c.out << fmt::format("  {} {}: {}\n", c.s("✗", red), shown(check->service), shown(*check->error));
  }
  if (!failed.empty()) c.line();
  if (available > 0) {
    c.out << fmt::format("  {} update(s) available. Run `zelv-zentrix pull-jars` to update.\n", available);
  }
  // A failed check rules out the words "All services up to date", even when no update was found:
  // that line needs both no failures and nothing available.
  if (!failed.empty()) {
    c.line(c.s(fmt::format("  {} of {} checks failed: whether those services are up to date is unknown.", failed.size(),
                           checks.size()),
               red));
  } else if (available == 0) {
    c.out << "  All services up to date.\n";
  }
  c.line();
  return failed.empty();
}

int jar_updates_command(const Console& c) {
  const auto names = pull_jar_names("all");
  c.line();
  c.out << fmt::format("  Checking JAR updates for {} services...\n", names.size());
  c.line();
  c.out.flush();
  auto checks = updates::collect_jar_updates(names);
  // An error here means that no list came back. A single service that could not be checked is in
  // the list, with its own `error`.
  if (!checks) return c.user_error(checks.error());
  return print_jar_updates(c, *checks) ? 0 : kFailed;
}

namespace {

// An update restarts a running service onto the new build: through the daemon when it
// runs; without it, only an update that starts nothing runs here.
std::expected<updates::JarPullResult, std::string> native_update(const std::string& service) {
  // Three cases: an error ends the update, a filled result means the daemon has done it, and an
  // empty one leaves the work to the call below. A config that does not load gives no daemon to
  // ask, so the update then runs here.
  if (auto config = config::load_config()) {
    auto by_daemon = commands::update_by_daemon(*config, service);
    if (!by_daemon) return std::unexpected(by_daemon.error());
    if (*by_daemon) return **std::move(by_daemon);
  }
  auto result = updates::update_native_service(service);
  if (!result) return std::unexpected(result.error().to_string());
  return *std::move(result);
}

// Both rollbacks restart a running service: through the daemon when it runs.
std::expected<void, std::string> native_rollback(const RollbackCmd& cmd) {
  // Same three cases as in `native_update`, but the daemon's answer is only tested for being
  // there: the caller prints its own success text.
  if (auto config = config::load_config()) {
    auto by_daemon = commands::rollback_by_daemon(*config, cmd.service, cmd.to);
    if (!by_daemon) return std::unexpected(by_daemon.error());
    if (*by_daemon) return {};
  }
  // With a file name the service goes to that JAR, without one it goes one step back.
  auto done = cmd.to ? updates::rollback_native_service_to(cmd.service, *cmd.to)
                     : updates::rollback_native_service(cmd.service);
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

}  // namespace

int update_command(const Console& c, const UpdateCmd& cmd) {
  c.line();
  c.out << fmt::format("  Updating {} ...\n", c.s(cmd.service, bold_cyan));
  c.out.flush();
  auto result = native_update(cmd.service);
  if (!result) return c.error_text(result.error());
  c.line();
  // A staged result is told in its own message and not as "Updated", because the new build is not
  // reported as the one in use.
  if (result->staged) {
    c.out << fmt::format("  {} {}\n", c.s("✓", bold_green), result->message);
  } else {
    c.out << fmt::format("  {} Updated {} to build {}\n", c.s("✓", bold_green), cmd.service,
                         c.s(result->short_sha, cyan));
  }
  c.out << fmt::format("  Size: {:.1f} MB\n", result->size_mb);
  c.line();
  return 0;
}

int rollback_command(const Console& c, const RollbackCmd& cmd) {
  // The name becomes a manifest's file name: only the services with JAR builds are taken.
  if (!updates::is_module_service(cmd.service)) return c.error(updates::unknown_service_error(cmd.service));
  c.line();
  if (cmd.to) {
    c.out << fmt::format("  Rolling back {} to {} ...\n", c.s(cmd.service, bold_cyan), c.s(*cmd.to, cyan));
    c.out.flush();
    if (auto done = native_rollback(cmd); !done) return c.error_text(done.error());
    c.out << fmt::format("\n  {} Rolled back {} to {}\n\n", c.s("✓", bold_green), cmd.service, *cmd.to);
    return 0;
  }
  c.out << fmt::format("  Rolling back {} ...\n", c.s(cmd.service, bold_cyan));
  c.out.flush();
  if (auto done = native_rollback(cmd); !done) return c.error_text(done.error());
  c.out << fmt::format("\n  {} Rolled back {} to previous JAR\n\n", c.s("✓", bold_green), cmd.service);
  return 0;
}

namespace {

// The label is padded to ten characters, so the entries under "Active:" and "Pending:" line up.
void print_jar_entry(const Console& c, std::string_view label, const std::optional<services::JarEntry>& entry) {
  c.out << fmt::format("  {:<10}", label);
  if (entry) {
    c.out << fmt::format("{}  sha={}  java={}  {:.1f} MB\n", c.s(entry->file, cyan), shown(entry->short_sha),
                         shown(entry->java_version), entry->size_mb);
  } else {
    c.line(c.s("(none)", dimmed));
  }
}

bool is_jar_service(std::string_view service) {
  const auto names = services::jar_service_names();
  return std::find(names.begin(), names.end(), service) != names.end();
}

}  // namespace

// Prints only what it is given: `jars_command` loads the manifest. The history keeps its stored
// order and is numbered from 1, and a pending entry gets an extra line because it changes what the
// next start runs.
void print_jar_manifest(const Console& c, std::string_view service, const services::JarManifest& m) {
  c.line();
  c.line(fmt::format("JAR manifest — {}", c.s(service, bold_green)));
  c.line(std::string(60, '='));
  c.out << fmt::format("Updated: {}\n", shown(m.updated_at));
  c.line();
  print_jar_entry(c, "Active:", m.active);
  print_jar_entry(c, "Pending:", m.pending);
  if (m.pending) c.out << fmt::format("  {}\n", c.s("→ pending entry present — will be promoted on next start", yellow));
  c.line();
  c.out << fmt::format("  History ({}):\n", m.history.size());
  for (std::size_t i = 0; i < m.history.size(); ++i) {
    const auto& e = m.history[i];
    c.out << fmt::format("    {:>2}. {}  sha={}  {:.1f} MB\n", i + 1, c.s(e.file, cyan), shown(e.short_sha), e.size_mb);
  }
  if (m.history.empty()) c.out << fmt::format("    {}\n", c.s("(no previous versions)", dimmed));
  c.line();
}

int jars_command(const Console& c, const JarsArgs& args) {
  // Works for both commands because each has a `service` member; a new alternative without one
  // would not compile. The written return type gives a reference into `args` instead of a copy.
  const auto& service = std::visit([](const auto& cmd) -> const std::string& { return cmd.service; }, args.command);
  // The name becomes part of a file path: only the known services are taken.
  if (!is_jar_service(service)) return c.error(AppError::validation(fmt::format("Unknown JAR service '{}'", service)));
  auto config = config::load_config();
  if (!config) return c.error_text(config::config_load_failure(config.error()));
  const auto jars_dir = config::resolve_jars_dir(*config);
  // Reading the manifest takes no lock, so `jars info` does not have to wait for a pull or an
  // update. Only the pruning below deletes files and needs it.
  if (std::holds_alternative<JarsInfo>(args.command)) {
    print_jar_manifest(c, service, services::load_jar_manifest(jars_dir, service));
    return 0;
  }
  // Never beside a pull: the JAR it has written but not yet staged would look unnamed.
  auto lock = updates::lock_jar_service(jars_dir, service);
  if (!lock) return c.error(lock.error());
  // The lock from above is held until this function returns, so it covers the whole pruning. The
  // number to keep comes from the config, which is why a config that does not load stops the
  // command earlier instead of pruning by a default.
  auto removed = services::gc_service_jars(jars_dir, service, config->jar_history_keep);
  if (!removed) return c.error(removed.error());
  c.out << fmt::format("\n  {} Removed {} old JAR(s) for {} (kept last {})\n\n", c.s("✓", bold_green), *removed, service,
                       config->jar_history_keep);
  return 0;
}

namespace {

// Empty means that nobody answered: standard input is no terminal, or it ended before a line came.
// Otherwise Enter gives the default, "y" or "yes" in any case gives true, and every other word
// gives false, even where the default is yes: " Yes " is true, "ok" is false.
std::optional<bool> ask_yes_no(std::string_view prompt, bool yes_by_default) {
  if (!os::is_terminal(0)) return std::nullopt;
  // Writes to `std::cout` and not to a `Console`, so a caller that has printed through one must
  // flush it before asking.
  std::cout << prompt << (yes_by_default ? " [Y/n] " : " [y/N] ") << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return std::nullopt;
  const auto word = base::lower(base::trim(answer));
  return word.empty() ? yes_by_default : word == "y" || word == "yes";
}

}  // namespace

// Enter means yes here.
std::optional<bool> ask_on_terminal(std::string_view prompt) { return ask_yes_no(prompt, true); }
// Enter means no here, for questions where going on must be typed out.
std::optional<bool> confirm_on_terminal(std::string_view prompt) { return ask_yes_no(prompt, false); }

namespace {

// Last step of both ways through `self_update_command`: after a fresh install, and when only the
// daemon is behind. A failed restart gives a failing exit code even though the new version is
// already installed.
int restart_daemon_on(const Console& c, std::string_view version) {
  c.out << "  Restarting the daemon on it ...\n";
  c.out.flush();
  const auto restarted = updates::restart_daemon_after_update(version);
  if (!restarted) {
    // Both streams may end on the same terminal; the flush keeps the error below the lines that
    // led to it.
    c.out.flush();
    c.err << fmt::format("  {}\n\n", shown(restarted.error()));
    return kFailed;
  }
  c.out << fmt::format("  {}\n\n", shown(*restarted));
  return 0;
}

// The program is current; so must the daemon be: one that answers an older version (the
// run that installed the package was cut before it restarted it) is restarted on this
// one. Only this installation's daemon is asked.
int daemon_on_installed_version(const Console& c, const config::ZentrixConfig* config, bool check_only) {
  // The caller passes null when its config did not load; the daemon is then looked for with the
  // default settings.
  const auto port = config::daemon_in_use(config ? *config : config::default_config()).port;
  const auto answered = updates::daemon_version(port);
  if (!answered) return c.error_text(answered.error() + ".");
  // An empty answer gives no version to compare and nothing to restart. A daemon on the same
  // version or a newer one is left alone too: only an older one is restarted.
  if (!*answered || !releases::is_newer_version(updates::kOwnVersion, **answered)) {
    c.out << fmt::format("\n  {} Zentrix is up to date.\n\n", c.s("✓", bold_green));
    return 0;
  }
  c.out << fmt::format("\n  Zentrix {} is installed, but the daemon still runs {}.\n", updates::kOwnVersion, **answered);
  // `--check` promises to change nothing, so it names the command instead of restarting the
  // daemon.
  if (check_only) {
    c.out << fmt::format("  Restart it on {} with: {}\n\n", updates::kOwnVersion, c.s("sudo zelv-zentrix self-update", bold_cyan));
    return 0;
  }
  return restart_daemon_on(c, updates::kOwnVersion);
}

}  // namespace

// The order matters: look for an update, ask the user, test whether the restart can work, take the
// lock, download, install, restart the daemon. Everything that can refuse comes before the
// install, so a refusal leaves the installed version as it was. `ask` is passed in, so the caller
// decides how the question is put.
int self_update_command(const Console& c, const SelfUpdateCmd& cmd, const AskFn& ask) {
  const auto config = config::load_config();
  const std::string channel = config ? config->release_channel : "stable";
  // The channel of a file that does not read is unknown: the stable one is asked, and said.
  if (!config) {
    c.out.flush();
    c.err << fmt::format("{} {}; the stable channel is checked.\n", c.e("Warning:", yellow),
                         shown_lines(config::config_load_failure(config.error())));
  }
  c.line();
  c.out << fmt::format("  Checking for a Zentrix update ({} channel) ...\n", c.s(channel, cyan));
  c.out.flush();
  auto info = updates::fetch_zentrix_update_info(channel);
  if (!info) return c.error(info.error());
  c.out << fmt::format("  Installed: {}\n", c.s(info->current_version, cyan));
  c.out << fmt::format("  Latest:    {} ({})\n", c.s(info->latest_version, cyan), shown(info->release_date));
  // Having the latest program does not end the work: the daemon may still run an older one, so its
  // version is compared next.
  if (!info->update_available) return daemon_on_installed_version(c, config ? &*config : nullptr, cmd.check);
  if (!info->release_notes.empty()) c.out << fmt::format("  Notes:     {}\n", shown(info->release_notes));
  if (cmd.check) {
    c.out << fmt::format("\n  Install it with: {}\n\n", c.s("sudo zelv-zentrix self-update", bold_cyan));
    return 0;
  }
  if (!cmd.yes) {
    // The question may be written to another stream object than `c.out`, so what was printed so
    // far has to go out first.
    c.out.flush();
    const auto yes = ask(fmt::format("  Update {} → {}?", shown(info->current_version), shown(info->latest_version)));
    // No answer counts as no: without a terminal, nothing is installed unless `--yes` was given.
    // Cancelling is not a failure and returns 0.
    if (!yes || !*yes) {
      c.out << "  Cancelled.\n\n";
      return 0;
    }
  }
  // Whatever would refuse the update is asked before anything is installed.
  if (auto problem = updates::update_restart_problem(platform::current_boot_host())) return c.error_text(*problem);
  // Taken after the question, so a prompt left open does not hold up another run, and kept until
  // the function returns, which covers download, install and restart.
  auto lock = updates::lock_self_update();
  if (!lock) return c.error(lock.error());
  // The size is optional in the update info; without it the line reads "Downloading ...".
  c.out << fmt::format("  Downloading{} ...\n",
                       info->download_size_mb ? fmt::format(" ({:.1f} MB)", *info->download_size_mb) : "");
  c.out.flush();
  auto download = updates::download_zentrix_installer(channel);
  if (!download) return c.error(download.error());
  c.out << fmt::format("  Installing {} ...\n", download->file_path);
  c.out.flush();
  if (auto installed = updates::install_update_package(download->file_path); !installed) return c.error(installed.error());
  c.out << fmt::format("\n  {} Zentrix {} installed.\n", c.s("✓", bold_green), shown(info->latest_version));
  // The daemon is restarted on the version that was just installed. `kOwnVersion` would be wrong
  // here: this process is still the old program.
  return restart_daemon_on(c, info->latest_version);
}

}  // namespace zentrix::cli
