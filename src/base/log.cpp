/*
 * Sends log records to one destination, standard error or a file, and picks each logger's level
 * from a filter text. A process-wide registry holds the sinks, the filter and the loggers under
 * its mutex. init_console or init_file fills it once through install; get hands out one logger per
 * module, and loggers made before install have no sinks until it supplies them. compose_filter
 * joins ZENTRIX_LOG to the caller's filter, and level_for reads the result. A separate guard lets
 * the owner of a live terminal line wrap the writing of each record to standard error.
 */
#include "base/log.h"
#include "base/log_filter.h"
#include "base/text.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "error/fatal.h"
#include "os/environment.h"
#include "os/file.h"

namespace zentrix::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::string filter{kDefaultFilter};
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool installed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}


std::string effective_filter(std::string_view filter) {
  std::vector<std::string> skipped;
  auto composed = compose_filter(os::env_or("ZENTRIX_LOG"), filter, skipped);
  for (const auto& directive : skipped) {
    // Printed directly, because install calls this with the registry locked and get would lock it
    // again.
    std::fprintf(stderr, "warning: ZENTRIX_LOG: skipped the invalid directive '%s'\n", directive.c_str());
  }
  return composed;
}

// compose_filter asks with the word in lower case: "WARN" passes, "warning" does not.
bool is_level_word(std::string_view word) {
  return word == "trace" || word == "debug" || word == "info" || word == "warn" || word == "error" || word == "off";
}

bool is_target(std::string_view target) {
  if (target.empty()) return false;
  for (char ch : target) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == ':';
    if (!ok) return false;
  }
  return true;
}

// The console guard: who owns the terminal's live line, and how a log line passes it.
struct Guard {
  std::mutex mutex;
  const void* owner = nullptr;
  ConsoleGuard pass;
};

Guard& console_guard() {
  static Guard* g = new Guard();  // never destroyed, as the registry
  return *g;
}

// Standard error, with each line written through the console guard when one is set.
class GuardedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const auto write = [&] {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
    auto& g = console_guard();
    // Held while the line is written, so the guard cannot change halfway. `pass` must therefore
    // neither log nor set or clear the guard: its thread would wait for a mutex it already holds.
    std::lock_guard lock(g.mutex);
    if (g.pass) {
      g.pass(write);
    } else {
      write();
    }
  }
  void flush_() override { std::fflush(stderr); }
};

void install(std::vector<spdlog::sink_ptr> sinks, std::string_view filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // One destination for the life of the process: a second install would send the rest of
  // the run's records somewhere the first part's reader never looks.
  if (r.installed) end_with_fatal_error("the logger could not be installed: a logger is already installed");
  r.installed = true;
  for (auto& s : sinks) {
    // The Z in the pattern is plain text, so the formatter must be told to use UTC; its default is
    // local time.
    s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v",
                                                                spdlog::pattern_time_type::utc));
  }
  r.sinks = std::move(sinks);
  r.filter = effective_filter(filter);
  // Loggers handed out earlier are changed in place, so callers that kept one begin to log too.
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = r.sinks;
    logger->set_level(level_for(r.filter, name));
  }
}

}  // namespace

std::string compose_filter(std::string_view variable, std::string_view builtin, std::vector<std::string>& skipped) {
  std::string builtin_target;
  if (auto eq = builtin.find('='); eq != std::string_view::npos) builtin_target = base::trim(builtin.substr(0, eq));
  std::string composed;
  std::size_t start = 0;
  while (start <= variable.size()) {
    std::size_t end = variable.find(',', start);
    if (end == std::string_view::npos) end = variable.size();
    const auto directive = base::trim(variable.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::string_view target, level = directive;
    if (auto eq = directive.find('='); eq != std::string_view::npos) {
      target = base::trim(directive.substr(0, eq));
      level = base::trim(directive.substr(eq + 1));
      if (!is_target(target)) {
        skipped.emplace_back(directive);
        continue;
      }
    }
    if (!is_level_word(base::lower(level))) {
      skipped.emplace_back(directive);
      continue;
    }
    // For the built-in filter's own target the built-in level stays: "a=debug" with the built-in
    // "a=info" gives just "a=info".
    if (!target.empty() && target == builtin_target) continue;
    composed += std::string(target.empty() ? "" : std::string(target) + "=") + base::lower(level) + ",";
  }
  // Each directive kept above ends in a comma, so this can follow directly: "b=DEBUG, c=loud" with
  // the built-in "a=info" gives "b=debug,a=info", and "c=loud" is reported as skipped.
  composed += builtin;
  return composed;
}

// The longest matching target decides, wherever it stands; between equally long ones the last
// wins. "info,a=warn,a::b=debug" gives debug for "a::b::c", warn for "a::bc" and info for "b".
// With no match the logger is off.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view logger_name) {
  auto best = spdlog::level::off;
  std::size_t best_len = 0;
  bool have_best = false;
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    std::string directive(base::trim(filter.substr(start, end - start)));
    start = end + 1;
    if (directive.empty()) continue;
    std::string target, level;
    if (auto eq = directive.find('='); eq != std::string::npos) {
      target = base::trim(std::string_view(directive).substr(0, eq));
      level = base::trim(std::string_view(directive).substr(eq + 1));
    } else {
      level = directive;
    }
    bool matches = target.empty() || logger_name == target ||
                   (logger_name.starts_with(target) && logger_name.substr(target.size()).starts_with("::"));
    if (!matches) continue;
    if (have_best && target.size() < best_len) continue;
    auto lv = spdlog::level::from_str(level == "warn" ? "warning" : level);
    if (lv == spdlog::level::off && level != "off") continue;  // unknown level word: ignore the directive
    best = lv;
    best_len = target.size();
    have_best = true;
  }
  return best;
}

void init_console(std::string_view filter) { install({std::make_shared<GuardedStderrSink>()}, filter); }

void set_console_guard(const void* owner, ConsoleGuard pass) {
  auto& g = console_guard();
  std::lock_guard lock(g.mutex);
  g.owner = owner;
  g.pass = std::move(pass);
}

void clear_console_guard(const void* owner) {
  auto& g = console_guard();
  std::lock_guard lock(g.mutex);
  // An owner that has been replaced must not remove its successor's guard. As the sink writes
  // under this same mutex, the caller's `pass` is no longer running once this returns, so what it
  // uses may then be destroyed.
  if (g.owner != owner) return;
  g.owner = nullptr;
  g.pass = nullptr;
}

Status init_file(const std::filesystem::path& file, std::string_view filter) {
  // Created here with the log's mode: the file sink would follow the umask.
  if (auto created = os::append_file(file, "", os::kLogMode); !created) return created;
  try {
    // The false appends to the file instead of emptying it. A failure to open it throws and
    // becomes an Io error, while a second install ends the process.
    install({std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false)}, filter);
  } catch (const spdlog::spdlog_ex& e) {
    return fail(AppError::io(e.what()));
  }
  return {};
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  std::string name = module.empty() ? std::string("zelv_zentrix") : "zelv_zentrix::" + std::string(module);
  // Search and insertion share one lock, so two threads asking for the same module get the same
  // logger.
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
  logger->set_level(level_for(r.filter, name));
  // Records of info and above are flushed at once; debug and trace lines may wait for the next
  // flush or for flush_all.
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(name, logger);
  return logger;
}

void flush_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, logger] : r.loggers) logger->flush();
}

}  // namespace zentrix::log
