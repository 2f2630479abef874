// start, stop, restart, logs and health.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <ostream>

#include "base/text.h"
#include "cli/commands.h"
#include "commands/daemon_handoff.h"
#include "config/store.h"
#include "logs/logs.h"
#include "services/control.h"
#include "services/listing.h"

namespace zentrix::cli {

namespace {

// The wording for one action. progress is used as a run-time format string with the service's name
// as its one argument, so the compiler does not check its placeholder.
struct ControlTexts {
  std::string_view progress;  // "  Starting {}... "
  std::string_view verb;      // "Started"
};

// The three actions return inside the switch; the empty texts at the end are reached only by a
// value outside them. The other switches on ControlAction here are built the same way, so a new
// action needs a case in each.
ControlTexts texts_for(ControlAction action) {
  switch (action) {
    case ControlAction::start: return {"  Starting {}... ", "Started"};
    case ControlAction::stop: return {"  Stopping {}... ", "Stopped"};
    case ControlAction::restart: return {"  Restarting {}... ", "Restarted"};
  }
  return {};
}

Status run_control(ControlAction action, const config::ZentrixConfig& config, std::string_view name) {
  switch (action) {
    case ControlAction::start: return services::start_managed_service(config, name);
    case ControlAction::stop: return services::stop_managed_service(config, name);
    case ControlAction::restart: return services::restart_managed_service(config, name);
  }
  return {};
}

// The action as the word handed to the daemon calls, both for managed services and for the host's
// own. It is an argument to them, not display text.
std::string_view action_word(ControlAction action) {
  switch (action) {
    case ControlAction::start: return "start";
    case ControlAction::stop: return "stop";
    case ControlAction::restart: return "restart";
  }
  return {};
}

// One service's start, stop or restart; a native service's goes to the daemon when it runs.
std::expected<void, std::string> control_here_or_by_daemon(ControlAction action, const config::ZentrixConfig& config,
                                                           std::string_view name) {
  // There are three outcomes: an error ends the attempt, true means the daemon has dealt with the
  // request, and false leaves the work to this process. Going on after true would carry out the
  // action a second time.
  auto by_daemon = commands::control_by_daemon(config, name, action_word(action));
  if (!by_daemon) return std::unexpected(by_daemon.error());
  if (*by_daemon) return {};
  if (auto done = run_control(action, config, name); !done) return std::unexpected(done.error().to_string());
  return {};
}

// Decides whether "all" includes a service. Start takes whatever is not Running, so also one that
// is Starting, in Error or not installed; stop takes Running ones only; restart takes every row,
// stopped ones too.
bool selected_by_all(ControlAction action, services::ServiceStatus status) {
  switch (action) {
    case ControlAction::start: return status != services::ServiceStatus::Running;
    case ControlAction::stop: return status == services::ServiceStatus::Running;
    case ControlAction::restart: return true;
  }
  return false;
}

}  // namespace

// Runs the operation on each selected row in listing order and goes on after a failure, so one
// broken service does not hold back the rest. `complete` is false when the containers could not be
// listed. An empty selection gives status 0.
int control_all(const Console& c, ControlAction action, const config::ZentrixConfig& config,
                const std::vector<services::ServiceInfo>& rows, const ControlFn& operation, bool complete) {
  // These point into the caller's rows, which must stay unchanged until the loop below is done.
  std::vector<const services::ServiceInfo*> selected;
  for (const auto& row : rows) {
    if (selected_by_all(action, row.status)) selected.push_back(&row);
  }
  // With containers missing from the rows, "All services are already running." could be untrue.
  // Nothing is printed then, and control_command reports the engine's problem instead.
  if (selected.empty() && !complete && action != ControlAction::restart) return 0;
  if (selected.empty() && action == ControlAction::start) {
    c.line(c.s("All services are already running.", green));
    return 0;
  }
  if (selected.empty() && action == ControlAction::stop) {
    c.line(c.s("No services are running.", yellow));
    return 0;
  }
  const auto texts = texts_for(action);
  std::size_t succeeded = 0;
  for (const auto* row : selected) {
    const auto& name = services::control_name(config.deployment_mode, *row);
    // The flush puts the unfinished line on the screen before an operation that may take a while;
    // OK or FAILED is then added to the same line.
    c.out << fmt::format(fmt::runtime(texts.progress), name) << std::flush;
    if (auto done = operation(*row, name); done) {
      c.line(c.s("OK", green));
      ++succeeded;
    } else {
      c.out << fmt::format("{} {}\n", c.s("FAILED", red), shown(done.error()));
    }
  }
  c.line();
  // A run where some failed says how many of how many, and fails.
  if (succeeded == selected.size()) {
    c.line(c.s(fmt::format("{} {} services.", texts.verb, selected.size()), bold_green));
    return 0;
  }
  c.line(c.s(fmt::format("{} {} of {} services.", texts.verb, succeeded, selected.size()), bold_red));
  return kFailed;
}

namespace {

// The row `service` names: the name it is controlled by; else its listed or control name
// in any case; else, for the host's rows, its catalogue name (a MySQL container listed as
// "MySQL" keeps `mysql` before the host's database does).
const services::ServiceInfo* find_control_row(config::DeploymentMode mode, const std::vector<services::ServiceInfo>& rows,
                                              std::string_view service) {
  const auto wanted = base::lower(service);
  // Ordered from the strictest match to the loosest. The lambdas capture by reference, so they are
  // valid only within this call.
  const std::function<bool(const services::ServiceInfo&)> passes[] = {
      [&](const services::ServiceInfo& row) { return services::control_name(mode, row) == service; },
      [&](const services::ServiceInfo& row) {
        return base::lower(row.name) == wanted || base::lower(services::control_name(mode, row)) == wanted;
      },
      [&](const services::ServiceInfo& row) {
        // The empty check keeps an empty service name from matching a row without a catalogue
        // name. The catalogue name is compared as it stands with the lowered input, so it can
        // match only when it is itself in lower case.
        const auto catalog_name = services::infra_catalog_name(row);
        return !catalog_name.empty() && catalog_name == wanted;
      },
  };
  // The passes are the outer loop, so an exact control name on the last row wins over a looser
  // match on the first. Swapping the loops would let the row order decide. Within a pass the first
  // row wins, and the pointer returned refers into `rows`.
  for (const auto& matches : passes) {
    for (const auto& row : rows) {
      if (matches(row)) return &row;
    }
  }
  return nullptr;
}

std::string_view participle(ControlAction action) {
  switch (action) {
    case ControlAction::start: return "started";
    case ControlAction::stop: return "stopped";
    case ControlAction::restart: return "restarted";
  }
  return {};
}

}  // namespace

// Controls the single row that `service` names. An unknown name runs nothing and lists what could
// be typed; a failed operation gives the failure status.
int control_one(const Console& c, ControlAction action, const config::ZentrixConfig& config,
                const std::vector<services::ServiceInfo>& rows, std::string_view service, const ControlFn& operation) {
  const services::ServiceInfo* found = find_control_row(config.deployment_mode, rows, service);
  if (found == nullptr) {
    std::string valid;
    for (const auto& row : rows) {
      const auto& name = services::control_name(config.deployment_mode, row);
      // Each entry brings its own trailing comma, and the message closes the list with "all". A
      // row listed as "MySQL" and controlled as "mysql" gives "MySQL (mysql), all"; without rows
      // only "all" is left.
      valid += name == row.name ? fmt::format("{}, ", name) : fmt::format("{} ({}), ", row.name, name);
    }
    return c.error_text(fmt::format("Unknown service '{}'. Valid names: {}all", service, valid));
  }
  const auto& name = services::control_name(config.deployment_mode, *found);
  c.out << fmt::format(fmt::runtime(texts_for(action).progress), name) << std::flush;
  if (auto done = operation(*found, name); !done) {
    c.line(c.s("FAILED", red));
    // The reason goes to standard error, so the line with FAILED has to be flushed out ahead of it
    // to keep the two in order on a terminal.
    c.out.flush();
    c.err << fmt::format("  {}\n", shown(done.error()));
    return kFailed;
  }
  c.line(c.s("OK", green));
  return 0;
}

// Gathers the rows that both the control commands and health work on. In Native mode a listing
// error is returned as the error. Otherwise the call succeeds even when the engine fails, so
// callers must look at engine_problem as well before treating the rows as complete.
Result<ServiceListing> list_for_commands(const config::ZentrixConfig& config) {
  if (config.deployment_mode == config::DeploymentMode::Native) {
    auto rows = services::list_native_services(config);
    if (!rows) return fail(rows.error());
    return ServiceListing{std::move(*rows), std::nullopt};
  }
  auto rows = services::list_docker_services(config);
  if (rows) return ServiceListing{std::move(*rows), std::nullopt};
  // The engine cannot be asked: the host's database is still this server's to see and
  // control, as the containers are not.
  return ServiceListing{{services::database_service_row(config)}, rows.error()};
}

// `containers_were` is a participle that completes the sentence, such as "stopped" or "checked".
// The failure status is returned even if the work on the host's services succeeded, because the
// request was only partly met.
int engine_problem_report(const Console& c, const AppError& problem, std::string_view containers_were) {
  return c.error_text(fmt::format("{} — the containers could not be {}; only the host's services were.",
                                  problem.to_string(), containers_were));
}

// Loads the settings, lists the services, then hands the rows to control_all or control_one
// together with one operation that knows how to reach each kind of row. Those two therefore need
// no knowledge of the daemon or of host services.
int control_command(const Console& c, ControlAction action, const std::string& service) {
  auto config = config::load_config();
  if (!config) return c.error_text(config::config_load_failure(config.error()));
  // One service is looked up among the rows `status` shows, as "all" selects among them.
  auto listing = list_for_commands(*config);
  if (!listing) return c.error(listing.error());
  const auto& rows = listing->rows;
  // Captures the configuration and action by reference, so it must not be kept beyond this call.
  const ControlFn operation = [&](const services::ServiceInfo& row,
                                  std::string_view name) -> std::expected<void, std::string> {
    // The database and the file server are the host's, not containers or JVMs.
    // They answer what the service did, and keep the mark that leaves one stopped by hand.
    if (row.infra) {
      auto done = commands::infra_action_here_or_by_daemon(*config, name, action_word(action));
      if (!done) return std::unexpected(done.error());
      return {};
    }
    return control_here_or_by_daemon(action, *config, name);
  };
  // "all" is matched exactly and before any lookup, so it cannot be used to reach a service of
  // that name.
  if (service == "all") {
    const int status = control_all(c, action, *config, rows, operation, !listing->engine_problem);
    // When the engine could not be asked, this report's failure status replaces the one from
    // control_all, even if every selected row succeeded.
    if (listing->engine_problem) return engine_problem_report(c, *listing->engine_problem, participle(action));
    return status;
  }
  // A name that is none of the host's rows may be a container's: the engine's problem is
  // the answer then.
  if (listing->engine_problem && find_control_row(config->deployment_mode, rows, service) == nullptr) {
    return c.error(*listing->engine_problem);
  }
  return control_one(c, action, *config, rows, service, operation);
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Reads a whole text as one signed decimal number, or gives nothing. The all_digits check allows
// one sign only, so "+-5" is refused, and it also guarantees that the text has a first character
// for the line below it.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t value = 0;
  // std::from_chars takes a leading minus but not a plus, so a plus is stepped over by hand.
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "YYYY-MM-DDTHH:MM:SS" as a UTC instant.
std::optional<std::int64_t> utc_date_time(std::string_view text) {
  // Only this exact shape of 19 characters is accepted: no zone suffix, no fractions of a second,
  // no space in place of the T. The size test comes first, as the indexing after it depends on it.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    const auto part = text.substr(at, len);
    if (!all_digits(part)) return std::nullopt;
    int value = 0;
    // The result needs no check: the part is known to be digits, and at most four of them fit an
    // int.
    std::from_chars(part.data(), part.data() + part.size(), value);
    return value;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
             s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  // The calendar types hold impossible dates without complaint; ok() is what refuses month 13 or
  // 30 February.
  if (!date.ok()) return std::nullopt;
  const auto day = std::chrono::sys_days{date}.time_since_epoch();
  // Whole days since 1970 in seconds plus the time of day: 1970-01-02T01:00:05 gives 86400 + 3600
  // + 5 = 90005.
  return std::chrono::duration_cast<std::chrono::seconds>(day).count() + *h * 3600 + *mi * 60 + *s;
}

}  // namespace

// Turns a time argument into seconds since the epoch, trying a plain number, then a date and time,
// then a duration back from `now`. A bare number is thus an absolute time: "3600" is second 3600,
// while "1h" is `now` minus 3600. A number too large for the first form falls through and is
// refused as a duration.
std::expected<std::int64_t, std::string> parse_time_arg(std::string_view raw, std::int64_t now) {
  const auto text = base::trim(raw);
  if (text.empty()) return std::unexpected(fmt::format("could not parse '{}' as timestamp, datetime, or duration", text));
  if (auto ts = signed_integer(text)) return *ts;
  if (auto at = utc_date_time(text)) return *at;
  std::uint64_t total = 0;
  std::size_t pos = 0;
  // Each round takes digits and one unit letter and adds them up: "1h30m" gives 3600 + 1800 =
  // 5400. Units may come in any order and may repeat. Blanks or signs inside the text are refused
  // as unexpected characters.
  while (pos < text.size()) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::unexpected(fmt::format("unexpected character '{}' in duration", text[pos]));
    const auto digits = text.substr(start, pos - start);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid number in duration: {}", digits));
    }
    // Reached by a text such as "1h30", whose last number has no letter after it.
    if (pos == text.size()) return std::unexpected("duration value missing unit (use h, m, d, s)");
    std::uint64_t unit = 0;
    switch (text[pos]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return std::unexpected(fmt::format("unknown duration unit '{}' (use h, m, d, s)", text[pos]));
    }
    ++pos;
    // A sum past the range of a time stamp is no time the logs can have.
    if (n > (std::numeric_limits<std::uint64_t>::max() - total) / unit) {
      return std::unexpected(fmt::format("invalid number in duration: {}", digits));
    }
    total += n * unit;
  }
  // The sum may still be too large for the signed result. This check makes the cast below exact,
  // and with a `now` of zero or more the subtraction cannot overflow.
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("invalid number in duration: {}", text));
  }
  return now - static_cast<std::int64_t>(total);
}

std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return parse_time_arg(text, now.count());
}

int logs_command(const Console& c, const LogsCmd& cmd) {
  std::optional<std::int64_t> since, until;
  // Pairs each option with the variable it fills, so one loop handles both. The option's address
  // also tells the error message which flag to name.
  const std::pair<const std::optional<std::string>*, std::optional<std::int64_t>*> bounds[] = {{&cmd.since, &since},
                                                                                              {&cmd.until, &until}};
  for (const auto& [text, value] : bounds) {
    // An option that was not given leaves its bound empty.
    if (!*text) continue;
    auto parsed = parse_time_arg(**text);
    if (!parsed) {
      c.out.flush();
      c.err << fmt::format("{} Invalid {} value: {}\n", c.e("Error:", bold_red),
                           text == &cmd.since ? "--since" : "--until", shown(parsed.error()));
      return kFailed;
    }
    *value = *parsed;
  }
  // Clamps before narrowing: a bare cast would turn 4294967296 into 0, whereas this gives
  // 4294967295.
  const auto lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(cmd.lines, std::numeric_limits<std::uint32_t>::max()));
  auto text = logs::read_service_logs(cmd.service, lines, since, until);
  if (!text) return c.error(text.error());
  if (text->empty()) {
    c.line(c.s("No logs available.", yellow));
  } else {
    c.out << shown_lines(*text);
  }
  return 0;
}

namespace {

std::string_view plain_status(services::ServiceStatus status) {
  using services::ServiceStatus;
  switch (status) {
    case ServiceStatus::Running: return "Running";
    case ServiceStatus::Stopped: return "Stopped";
    case ServiceStatus::Starting: return "Starting";
    case ServiceStatus::NotInstalled: return "Not installed";
    case ServiceStatus::Error: return "Error";
  }
  return {};
}

}  // namespace

// Prints the health table for all rows or for those `service` matches, followed by a verdict. Once
// the table is printed, unhealthy services do not change the status: they show in the text, and 0
// is still returned. Failure is returned when no row is kept, or when all services were asked for
// without the engine.
int print_health(const Console& c, const std::vector<services::ServiceInfo>& rows,
                 const std::optional<std::string>& service, const std::optional<AppError>& engine_problem) {
  std::vector<const services::ServiceInfo*> kept;
  for (const auto& row : rows) {
    const auto catalog_name = services::infra_catalog_name(row);
    // The container name must match exactly; the listed name matches in any case. Unlike
    // find_control_row, this keeps every row that matches, not just the first.
    if (!service || row.container_name == *service || base::lower(row.name) == base::lower(*service) ||
        (!catalog_name.empty() && catalog_name == base::lower(*service))) {
      kept.push_back(&row);
    }
  }
  if (kept.empty()) {
    // Without the engine a name that is none of the host's rows may be a container's.
    if (engine_problem) return c.error(*engine_problem);
    if (service) {
      c.out.flush();
      c.err << fmt::format("{} Service '{}' not found.\n", c.e("Error:", bold_red), shown(*service));
    } else {
      c.line(c.s("No Zelv services found.", yellow));
    }
    return kFailed;
  }
  c.line();
  c.line(c.s("HEALTH CHECK", bold_green));
  c.line();
  Table table{{{"Service"}, {"Status"}, {"Health"}, {"Latency"}}, {}};
  bool healthy = true;
  for (const auto* row : kept) {
    // The dash stays when the row has no health result, because comparing an empty optional with a
    // value is false.
    Cell health{std::string(kMissing), Colour::white};
    if (row->health == services::ServiceHealth::Healthy) health = {"OK", Colour::green};
    if (row->health == services::ServiceHealth::Unhealthy) health = {"FAIL", Colour::red};
    if (row->health == services::ServiceHealth::Starting) health = {"Starting", Colour::yellow};
    // A row without a health result is judged by its status: Running passes, anything else fails.
    // A health of Starting does not count against the verdict.
    if (row->health == services::ServiceHealth::Unhealthy ||
        (!row->health && row->status != services::ServiceStatus::Running)) {
      healthy = false;
    }
    table.rows.push_back({{row->name},
                          {std::string(plain_status(row->status))},
                          health,
                          {row->health_response_ms ? fmt::format("{}ms", *row->health_response_ms)
                                                   : std::string(kMissing),
                           Colour::none, Align::right}});
  }
  c.table(table);
  print_service_details(c, kept);
  c.line();
  // The containers were not seen: no verdict on "all services".
  if (engine_problem && !service) return engine_problem_report(c, *engine_problem, "checked");
  c.out << fmt::format("  {}\n", healthy ? c.s("All services healthy.", bold_green)
                                         : c.s("Some services are unhealthy or stopped.", bold_red));
  c.line();
  return 0;
}

// Passes the engine's problem on with the rows instead of stopping, so the host's services can
// still be checked when the containers cannot.
int health_command(const Console& c, const HealthCmd& cmd) {
  auto config = config::load_config();
  if (!config) return c.error_text(config::config_load_failure(config.error()));
  auto listing = list_for_commands(*config);
  if (!listing) return c.error(listing.error());
  return print_health(c, listing->rows, cmd.service, listing->engine_problem);
}

}  // namespace zentrix::cli
