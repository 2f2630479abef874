// seed and seed-master-data. A seed that failed as a whole ends with status 1; one where
// some rows failed and the rest were seeded ends with 0 and says how many failed.

#include <fmt/format.h>

#include <ostream>

#include "cli/commands.h"
#include "seed/seed_rows.h"

namespace zentrix::cli {

void print_seed_report(const Console& c, const seed::SeedReport& report) {
  Table table{{{"Section"},
               {"Created", Colour::none, Align::right},
               {"Skipped", Colour::none, Align::right},
               {"Errors", Colour::none, Align::right}},
              {}};
  bool any_errors = false;
  for (const auto& s : report.sections) {
    any_errors = any_errors || !s.errors.empty();
    table.rows.push_back({{s.name},
                          {std::to_string(s.created)},
                          {std::to_string(s.skipped)},
                          {std::to_string(s.errors.size()), s.errors.empty() ? Colour::green : Colour::red}});
  }
  c.table(table);
  if (any_errors) {
    c.line();
    for (const auto& s : report.sections) {
      for (const auto& error : s.errors) c.out << fmt::format("  {} [{}] {}\n", c.s("!", red), shown(s.name), shown(error));
    }
  }
  c.line();
}

namespace {

int report_seed(const Console& c, std::string_view failure, const Result<seed::SeedReport>& report) {
  if (!report) {
    c.out.flush();
    c.err << fmt::format(fmt::runtime(failure), c.e("✗", red), shown(user_message(report.error())));
    return 1;
  }
  print_seed_report(c, *report);
  std::uint64_t failed = 0;
  std::uint64_t done = 0;
  for (const auto& s : report->sections) {
    failed += s.errors.size();
    done += s.created + s.skipped;
  }
  if (failed == 0) return 0;
  c.out.flush();
  if (done == 0) {
    c.err << fmt::format("  {} Seed failed: all {} row(s) failed, nothing was seeded\n", c.e("✗", red), failed);
    return 1;
  }
  c.out << fmt::format("  {} {} row(s) failed; the other {} were seeded or already present\n", c.s("!", yellow),
                       failed, done);
  return 0;
}

// The settings a seed sets again from this server's configuration, whatever they hold.
std::string followed_settings() {
  std::vector<std::string_view> keys;
  for (const auto& spec : seed::config_row_specs()) {
    if (spec.form == seed::ConfigForm::Overwrite) keys.push_back(spec.key);
  }
  return fmt::format("{}", fmt::join(keys, ", "));
}

}  // namespace

int seed_command(const Console& c, const SeedCmd& cmd) {
  c.line();
  c.out << fmt::format(
      "  Seeding fresh-install data (existing values are kept, except {}, which follow this server's "
      "configuration)...\n",
      followed_settings());
  c.line();
  c.out.flush();
  const bool db = cmd.db || !cmd.templates;
  const bool templates = cmd.templates || !cmd.db;
  return report_seed(c, "  {} Seed failed: {}\n", seed::seed_data(db, templates));
}

int seed_master_data_command(const Console& c, const SeedMasterDataCmd&) {
  c.line();
  c.out << "  Seeding master data (existing rows are never overwritten)...\n";
  c.line();
  c.out.flush();
  // The catalogue is the one master-data seed there is: it runs with or without its flag.
  return report_seed(c, "  {} Master-data seed failed: {}\n", seed::seed_radiology_services(true));
}

}  // namespace zentrix::cli
