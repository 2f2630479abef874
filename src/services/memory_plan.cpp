/*
 * Sizes the JVM of each planned service from the machine's RAM and renders, measures, checks and
 * saves that plan. The reserves come off the total first, then a flat overhead per installed
 * service, and the rest is split by tier weight, rounded and capped. A compile-time table built
 * from the catalogue fixes the order and the accepted names, and both the sizing and the name
 * checks read it. Saving checks names and flags before it writes, then plans from the
 * configuration that was stored.
 */
#include "services/memory_plan.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/logger.h"
#include "catalog/services.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "os/process.h"
#include "services/native_table.h"

namespace zentrix::services {

namespace {

struct Tier {
  // The weight is a share relative to the other installed services, not a percentage: beside one
  // small service (2), a heavy one (4) gets two thirds of the heap budget. The cap limits that
  // share however much RAM is left.
  std::string_view label;
  std::uint64_t weight;
  std::uint64_t heap_cap_mb;
};

constexpr Tier kHeavy{"heavy", 4, 1024};
constexpr Tier kStandard{"standard", 3, 768};
constexpr Tier kSmall{"small", 2, 384};

constexpr const Tier* tier_for(catalog::MemoryTier tier) {
  switch (tier) {
    case catalog::MemoryTier::Heavy: return &kHeavy;
    case catalog::MemoryTier::Standard: return &kStandard;
    case catalog::MemoryTier::Small: return &kSmall;
    case catalog::MemoryTier::None: break;
  }
  // Null stands for a service outside the plan. The `planned` filter keeps such services out of
  // `kPlan`, which is why `plan_memory` can follow the tier pointer without a test.
  return nullptr;
}

struct PlannedService {
  std::string_view name;
  const Tier* tier;
};

constexpr bool planned(const catalog::Service& service) { return service.tier != catalog::MemoryTier::None; }

// The catalogue's services with a tier, in their plan order.
constexpr auto kPlan = [] {
  std::array<PlannedService, catalog::count_if(planned)> plan{};
  for (const auto& service : catalog::kServices) {
    // `at` checks the bounds, and as this runs at compile time, a rank beyond the number of
    // planned services stops the build.
    if (planned(service)) plan.at(service.plan_rank) = {service.name, tier_for(service.tier)};
  }
  return plan;
}();
// Two services with the same rank would overwrite each other and leave another place with an empty
// name, so this also catches duplicate ranks.
static_assert(std::ranges::none_of(kPlan, [](const PlannedService& p) { return p.name.empty(); }),
              "every place of the plan order is taken");

// Memory a JVM needs beside its heap (metaspace, threads, code cache).
constexpr std::uint64_t kJvmOverheadMb = 280;
constexpr std::uint64_t kHeapFloorMb = 192;
// The floor is three of these steps, so rounding a share of at least 192 down to a step cannot
// take it below the floor.
constexpr std::uint64_t kHeapStepMb = 64;

const Tier* tier_of(std::string_view service) {
  auto it = std::find_if(kPlan.begin(), kPlan.end(), [&](const auto& p) { return p.name == service; });
  return it == kPlan.end() ? nullptr : it->tier;
}

config::ReserveConfig effective_reserves(const config::PerformanceConfig& performance, std::uint64_t total_ram_mb) {
  // Stored reserves replace the computed ones whole; the two are not mixed field by field.
  if (performance.reserves) return *performance.reserves;
  config::ReserveConfig r;
  r.os_mb = 2048;
  r.zentrix_mb = 400;
  r.other_mb = 600;
  // The 22% is clamped before 600 is added, so the result lies between 1368 and 8792. With 16384
  // MB of RAM it is 3604 + 600 = 4204; with 2048 MB the 450 is raised to 768, giving 1368.
  r.mysql_mb = std::clamp<std::uint64_t>(total_ram_mb * 22 / 100, 768, 8192) + 600;
  return r;
}

}  // namespace

std::optional<std::string_view> service_tier(std::string_view service) {
  const Tier* t = tier_of(service);
  return t ? std::optional(t->label) : std::nullopt;
}

const std::vector<std::string_view>& planned_services() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& p : kPlan) v.push_back(p.name);
    return v;
  }();
  return names;
}

config::ServiceMemory auto_service_memory(std::string_view service, std::uint64_t heap_mb) {
  config::ServiceMemory m;
  // A 384 MB heap starts at 96 MB and a 1024 MB one at 256, where the quarter meets its limit.
  // Below 260 MB the start is a flat 64, so the 192 MB floor heap starts there.
  m.min_mb = heap_mb < 260 ? 64 : std::min<std::uint64_t>(heap_mb / 4, 256);
  m.max_mb = heap_mb;
  m.metaspace_mb = 256;
  if (const auto* row = catalog::find(service); row != nullptr && row->direct_memory) {
    // Set only for services the catalogue marks as using direct memory; for the others it stays
    // unset and `jvm_flags` writes no option for it.
    m.direct_mb = std::max<std::uint64_t>(heap_mb, 384);
  }
  m.gc = heap_mb <= 256 ? config::GcKind::Serial : config::GcKind::G1;
  return m;
}

std::vector<std::string> jvm_flags(const config::ServiceMemory& memory, bool exit_on_oom) {
  std::vector<std::string> flags{
      fmt::format("-Xms{}m", memory.min_mb),
      fmt::format("-Xmx{}m", memory.max_mb),
      fmt::format("-XX:MaxMetaspaceSize={}m", memory.metaspace_mb),
  };
  // A collector other than these two would add no option, which leaves the choice to the JVM.
  if (memory.gc == config::GcKind::Serial) flags.emplace_back("-XX:+UseSerialGC");
  if (memory.gc == config::GcKind::G1) flags.emplace_back("-XX:+UseG1GC");
  if (memory.direct_mb) flags.push_back(fmt::format("-XX:MaxDirectMemorySize={}m", *memory.direct_mb));
  if (exit_on_oom) flags.emplace_back("-XX:+ExitOnOutOfMemoryError");
  for (const std::string& flag : memory.extra_flags) {
    // A stored file may hold a flag an earlier version took: it still loads, and the flag
    // never reaches the JVM.
    if (!config::is_allowed_jvm_flag(flag)) {
      logger()->warn("JVM flag `{}` is not a tuning flag the program passes on, and is left out", base::printable(flag));
      continue;
    }
    flags.push_back(flag);
  }
  return flags;
}

MemoryPlan plan_memory(const config::ZentrixConfig& config, const MachineFacts& facts) {
  const auto& performance = config.performance;
  MemoryPlan plan;
  plan.total_ram_mb = facts.total_ram_mb;
  plan.reserves = effective_reserves(performance, plan.total_ram_mb);
  plan.reserved_total_mb =
      plan.reserves.os_mb + plan.reserves.zentrix_mb + plan.reserves.mysql_mb + plan.reserves.other_mb;
  // The subtraction is unsigned, so reserves larger than the RAM would wrap to a huge budget; they
  // give 0 instead.
  plan.jvm_budget_mb = plan.total_ram_mb > plan.reserved_total_mb ? plan.total_ram_mb - plan.reserved_total_mb : 0;

  std::array<bool, kPlan.size()> installed{};
  std::int64_t n = 0;
  std::int64_t weights = 0;
  for (std::size_t i = 0; i < kPlan.size(); ++i) {
    // An empty `installed` function counts as nothing installed, since calling it would throw.
    installed[i] = facts.installed && facts.installed(kPlan[i].name);
    if (installed[i]) {
      ++n;
      weights += static_cast<std::int64_t>(kPlan[i].tier->weight);
    }
  }

  // What is left for the heaps once every installed JVM has its overhead.
  const std::int64_t heap_budget =
      static_cast<std::int64_t>(plan.jvm_budget_mb) - n * static_cast<std::int64_t>(kJvmOverheadMb);
  // The sums are signed because the overhead alone may exceed the budget and make `heap_budget`
  // negative. At or below the floor for all installed services no split is tried, so a negative
  // value is not cast to an unsigned share.
  const bool above_floor = heap_budget > n * static_cast<std::int64_t>(kHeapFloorMb);
  weights = std::max<std::int64_t>(weights, 1);

  for (std::size_t i = 0; i < kPlan.size(); ++i) {
    const auto& [name, tier] = kPlan[i];
    std::uint64_t heap = kHeapFloorMb;
    if (installed[i] && above_floor) {
      // With a heap budget of 900 and one service of each tier (weights 4, 3 and 2), the shares
      // are 400, 300 and 200, which round down to 384, 256 and 192. With 3000 they are 1333, 1000
      // and 666, and the caps cut them to 1024, 768 and 384.
      auto share = static_cast<std::uint64_t>(static_cast<std::int64_t>(tier->weight) * heap_budget / weights);
      if (share >= kHeapFloorMb) heap = std::min(share / kHeapStepMb * kHeapStepMb, tier->heap_cap_mb);
    }
    ServicePlan service;
    service.service = std::string(name);
    service.tier = std::string(tier->label);
    service.installed = installed[i];
    auto configured = performance.services.find(service.service);
    // Stored memory settings count only while auto-tune is off. A service without an entry is
    // still sized automatically, so a partly filled map is valid.
    service.memory = performance.auto_tune || configured == performance.services.end()
                         ? auto_service_memory(name, heap)
                         : configured->second;
    // A 768 MB heap is estimated at 1048 MB. The same overhead was taken off the budget above, so
    // both sides of the headroom use one figure.
    service.estimated_rss_mb = service.memory.max_mb + kJvmOverheadMb;
    service.jvm_args = jvm_flags(service.memory, performance.exit_on_oom);
    // Services that are not installed stay in the plan with a floor heap when sized automatically,
    // but take nothing from the budget.
    if (service.installed) plan.allocated_mb += service.estimated_rss_mb;
    plan.services.push_back(std::move(service));
  }

  // Signed, since stored settings may ask for more than the budget; a budget of 4000 with 5536
  // allocated gives -1536, shown as 1.5 GB short.
  plan.headroom_mb = static_cast<std::int64_t>(plan.jvm_budget_mb) - static_cast<std::int64_t>(plan.allocated_mb);
  plan.fits = plan.headroom_mb >= 0;
  if (plan.headroom_mb < 0) {
    plan.warnings.push_back(fmt::format(
        "This box is about {:.1f} GB short for {} services. Every service is at the {} MB heap floor and the total "
        "still exceeds the budget — either run fewer services here or add RAM.",
        static_cast<double>(-plan.headroom_mb) / 1024.0, n, kHeapFloorMb));
  }
  // The sizes and `jvm_args` above are filled in even when tuning is off, so a reader of the plan
  // must look at `enabled` as well.
  if (!performance.enabled) {
    plan.warnings.emplace_back(
        "JVM tuning is switched off — services run with no flags, so each one sizes its own max heap at 25% of this "
        "box's RAM.");
  }
  plan.auto_tune = performance.auto_tune;
  plan.enabled = performance.enabled;
  plan.exit_on_oom = performance.exit_on_oom;
  return plan;
}

MemoryPlan plan_memory(const config::ZentrixConfig& config) {
  MachineFacts facts;
  facts.total_ram_mb = os::total_memory_bytes() / 1048576;
  // Captures the configuration by reference, which is enough because `facts` does not outlive this
  // call.
  facts.installed = [&config](std::string_view service) { return native_service_installed(config, service); };
  return plan_memory(config, facts);
}

nlohmann::ordered_json memory_plan_to_json(const MemoryPlan& plan) {
  // The settings records keep their one JSON form, the one the configuration uses.
  config::PerformanceConfig shapes;
  shapes.reserves = plan.reserves;
  for (const auto& s : plan.services) shapes.services[s.service] = s.memory;
  auto settings = config::performance_to_json(shapes);

  auto services = nlohmann::ordered_json::array();
  for (const auto& s : plan.services) {
    services.push_back({{"service", s.service},
                        {"tier", s.tier},
                        {"installed", s.installed},
                        {"memory", settings["services"][s.service]},
                        {"estimated_rss_mb", s.estimated_rss_mb},
                        {"measured_rss_mb", s.measured_rss_mb ? nlohmann::ordered_json(*s.measured_rss_mb)
                                                              : nlohmann::ordered_json(nullptr)},
                        {"jvm_args", s.jvm_args}});
  }
  return {{"total_ram_mb", plan.total_ram_mb},
          {"reserves", settings["reserves"]},
          {"reserved_total_mb", plan.reserved_total_mb},
          {"jvm_budget_mb", plan.jvm_budget_mb},
          {"allocated_mb", plan.allocated_mb},
          {"headroom_mb", plan.headroom_mb},
          {"fits", plan.fits},
          {"auto_tune", plan.auto_tune},
          {"enabled", plan.enabled},
          {"exit_on_oom", plan.exit_on_oom},
          {"services", services},
          {"warnings", plan.warnings}};
}

void fill_measured_rss(MemoryPlan& plan, const std::vector<process_explorer::ProcessInfo>& processes) {
  for (auto& service : plan.services) {
    // Cleared first, so a service whose process has ended does not keep an earlier measurement.
    service.measured_rss_mb.reset();
    for (const auto& process : processes) {
      if (process.label == service.service) {
        service.measured_rss_mb = process.mem_mb;
        break;
      }
    }
  }
}

Result<MemoryPlan> measured_memory_plan() {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  MemoryPlan plan = plan_memory(*config);
  fill_measured_rss(plan, process_explorer::list_processes());
  return plan;
}

// A name is stored as a table of zentrix.toml, so made-up names would grow the file
// without end and be read by every later load.
std::optional<std::string> unknown_performance_service(const config::PerformanceConfig& performance) {
  for (const auto& [name, memory] : performance.services) {
    // Having a tier is the test for a known name, so this check and the sizing cannot disagree
    // about which services exist.
    if (service_tier(name)) continue;
    std::string expected;
    for (const auto planned : planned_services()) {
      expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", planned);
    }
    constexpr std::size_t kShown = 64;
    // The cut counts bytes and may split a multi-byte character; `to_valid_utf8` below deals with
    // the broken end.
    const std::string shown = name.size() > kShown ? name.substr(0, kShown) + "…" : name;
    // Shown escaped: a line break in the name would start a line of its own in the answer.
    return fmt::format("unknown service `{}` in `services`, expected one of {}", base::printable(base::to_valid_utf8(shown)), expected);
  }
  return std::nullopt;
}

Status check_settings_change(const config::ZentrixConfig& stored, const config::ZentrixConfig& merged) {
  // The merged map is compared whole: once one entry differs, every name in it is checked,
  // including unknown ones that were already stored.
  if (merged.performance.services == stored.performance.services) return {};
  if (auto unknown = unknown_performance_service(merged.performance)) return fail(AppError::validation(*unknown));
  return {};
}

Result<MemoryPlan> save_performance_config(const config::PerformanceConfig& performance) {
  // Both checks run before `update_config`, so refused settings do not reach the file.
  if (auto unknown = unknown_performance_service(performance)) return fail(AppError::validation(*unknown));
  if (auto refused = config::validate_performance(performance); !refused) return fail(refused.error());
  std::optional<config::ZentrixConfig> stored;
  auto written = config::update_config([&](config::ZentrixConfig& config) -> Status {
    config.performance = performance;
    // Keeps the whole configuration as read for this update, so the plan returned below also rests
    // on its other settings. It is read only after the write has succeeded.
    stored = config;
    return {};
  });
  if (!written) return fail(written.error());
  return plan_memory(*stored);
}

}  // namespace zentrix::services
