// service and log-file.

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cli/commands.h"
#include "config/store.h"

namespace zentrix::cli {

// The PID, program and base folder rows appear only when they are known. The detail row is added
// even when its text is empty.
void print_system_service_status(const Console& c, const platform::SystemServiceStatus& s) {
  c.line();
  c.line(c.s("ZELV ZENTRIX SERVICE STATUS", bold_green));
  c.line(std::string(50, '='));
  c.line();
  Table table{{{"Property"}, {"Value"}}, {}};
  table.rows.push_back({{"Platform"}, {std::string(platform::service_platform_name())}});
  table.rows.push_back({{"Installed"}, yes_no(s.installed)});
  table.rows.push_back({{"Running"}, yes_no(s.running)});
  table.rows.push_back({{"Enabled"}, yes_no(s.enabled, Colour::green, Colour::yellow)});
  if (s.pid) table.rows.push_back({{"PID"}, {std::to_string(*s.pid)}});
  if (!s.program.empty()) table.rows.push_back({{"Program"}, {shown(s.program)}});
  if (!s.base_dir.empty()) table.rows.push_back({{"Base folder"}, {shown(s.base_dir)}});
  table.rows.push_back({{"Detail"}, {shown(s.detail)}});
  c.table(table);
  c.line();
}

// Both lambdas turn a TextResult into an exit code. `done` prints the returned text on a line of
// its own, for install and uninstall; `ok_or_failed` completes the line that start and stop leave
// open.
int service_command(const Console& c, const ServiceArgs& args) {
  auto done = [&](const platform::TextResult& result) {
    if (!result) return c.error_text(result.error());
    c.out << fmt::format("  {} {}\n", c.s("✓", bold_green), *result);
    return 0;
  };
  auto ok_or_failed = [&](const platform::TextResult& result) {
    if (!result) {
      c.line(c.s("FAILED", red));
      // Flushed before the reason goes to the other stream, so that FAILED comes first when both
      // streams end on the same terminal.
      c.out.flush();
      c.err << fmt::format("  {}\n", shown(result.error()));
      return kFailed;
    }
    c.line(c.s("OK", green));
    return 0;
  };
  switch (args.command) {
    case ServiceCommand::Install:
      // The install gives the daemon its API key in zentrix.toml: a file that does not
      // read is named before anything is installed.
      if (auto config = config::load_config(); !config) return c.error_text(config::config_load_failure(config.error()));
      c.out << fmt::format("  Installing zelv-zentrix as a system service ({})...\n", platform::service_platform_name());
      // Flushed before the work begins, so the operator can read what is going on while the call
      // blocks.
      c.out.flush();
      return done(platform::install_system_service(platform::current_boot_host(), args.move_base_folder));
    case ServiceCommand::Uninstall:
      c.out << "  Uninstalling zelv-zentrix system service...\n";
      c.out.flush();
      return done(platform::uninstall_system_service());
    case ServiceCommand::Start:
      // No line break here: ok_or_failed ends this line with OK or FAILED.
      c.out << "  Starting zelv-zentrix service... " << std::flush;
      return ok_or_failed(platform::start_system_service());
    case ServiceCommand::Stop:
      c.out << "  Stopping zelv-zentrix service... " << std::flush;
      return ok_or_failed(platform::stop_system_service());
    case ServiceCommand::Status: {
      auto status = platform::system_service_status();
      if (!status) return c.error_text(status.error());
      print_system_service_status(c, *status);
      return 0;
    }
  }
  // Each case above returns, so this is reached only by a value that matches none of them.
  return 0;
}

void print_log_sources(const Console& c, const std::vector<logs::LogSource>& sources) {
  c.line();
  c.line(c.s("LOG SOURCES", bold_green));
  c.line();
  Table table{{{"Name"}, {"Path"}, {"Type"}}, {}};
  for (const auto& s : sources) table.rows.push_back({{s.name}, {s.path}, {s.source_type}});
  c.table(table);
  c.line();
}

// Units are steps of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
// One byte less than that still counts as KB and rounds to "1024.0 KB". MB is the largest unit, so
// sizes beyond it just grow in digits.
std::string log_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1'048'576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

// Keeps the order it is given; any sorting is up to the caller.
void print_log_files(const Console& c, const std::vector<logs::LogFileInfo>& files) {
  if (files.empty()) {
    c.line(c.s("No log files found.", yellow));
    return;
  }
  c.line();
  c.line(c.s("LOG FILES", bold_green));
  c.line();
  Table table{{{"Name"}, {"Size"}, {"Modified"}, {"Path"}}, {}};
  for (const auto& f : files) {
    table.rows.push_back({{f.name}, {log_size_text(f.size_bytes), Colour::none, Align::right}, {f.modified_at}, {f.path}});
  }
  c.table(table);
  c.line();
}

void print_log_content(const Console& c, const logs::LogFileContent& content) {
  if (content.content.empty()) {
    // A page past the end of a file that has lines is not an empty file.
    if (content.total_lines > 0) {
      c.line(c.s(fmt::format("No lines after line {}; the file has {}.", content.offset, content.total_lines), yellow));
    } else {
      c.line(c.s("File is empty.", yellow));
    }
    return;
  }
  c.out << fmt::format("{} Lines {}-{} of {} ({})\n", c.s("FILE:", bold_green), content.offset + 1,
                       content.offset + content.lines_returned, content.total_lines, shown(content.path));
  c.line();
  c.out << shown_lines(content.content);
  // Adds a final line break only where the content lacks one. back() needs a non-empty string,
  // which the early return above ensures.
  if (content.content.back() != '\n') c.out << '\n';
}

// The command is a variant: the first two alternatives are tested for and the read is what
// remains. A further alternative needs its own branch above std::get, which would otherwise throw.
int log_file_command(const Console& c, const LogFileArgs& args) {
  if (std::holds_alternative<LogFileSources>(args.command)) {
    print_log_sources(c, logs::directory_log_sources());
    return 0;
  }
  if (const auto* list = std::get_if<LogFileList>(&args.command)) {
    std::vector<logs::LogFileInfo> files;
    if (list->path) {
      auto scanned = logs::scan_log_files(*list->path);
      // A path the operator named has to be scanned, so its failure ends the command.
      if (!scanned) return c.error(scanned.error());
      files = std::move(*scanned);
    } else {
      for (const auto& source : logs::directory_log_sources()) {
        auto scanned = logs::scan_log_files(source.path);
        // Among the known sources, one that cannot be scanned is passed over and the others are
        // still listed.
        if (!scanned) continue;
        files.insert(files.end(), scanned->begin(), scanned->end());
      }
      // Merges the sources into one list with the greatest modified_at first; files with equal
      // values stay in scan order. A single named path keeps the order scan_log_files gave it.
      std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.modified_at > b.modified_at; });
    }
    print_log_files(c, files);
    return 0;
  }
  const auto& read = std::get<LogFileRead>(args.command);
  auto content = logs::read_log(read.path, read.tail, read.offset, read.limit);
  if (!content) return c.error(content.error());
  print_log_content(c, *content);
  return 0;
}

}  // namespace zentrix::cli
