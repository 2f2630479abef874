/*
 * Checks how a machine's RAM is divided among the planned services and turned into heap sizes, JVM
 * options, warnings and JSON. Each plan is computed from a configuration and a small description
 * of the machine, so no real hardware or installed service is consulted. Reserves come off the RAM
 * first, the rest is the budget for the JVMs, and the installed services are charged against it.
 * The expected numbers depend on each other, so a change to one reserve, tier or limit shifts
 * several of them.
 */
#include "services/memory_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zentrix::services {
namespace {

// Every service gets the same answer to whether it is installed. The flag is copied into the
// function, which outlives this call.
MachineFacts machine(std::uint64_t ram_mb, bool all_installed) {
  return {ram_mb, [all_installed](std::string_view) { return all_installed; }};
}

// Returns a reference into the plan, so the plan must be a named variable that lives as long as
// the result is used. An unknown service throws, which fails the test at once.
const ServicePlan& entry(const MemoryPlan& plan, std::string_view service) {
  for (const auto& s : plan.services) {
    if (s.service == service) return s;
  }
  throw std::runtime_error("no plan for service");
}

// One machine size with every figure expected for it, in MB. The headroom is signed because the
// services may need more than the budget.
struct HeapCase {
  const char* name;
  std::uint64_t ram_mb;
  std::uint64_t mysql_mb, reserved_mb, budget_mb;
  std::uint64_t heavy, standard, small;        // max_mb per tier
  std::uint64_t heavy_min, standard_min, small_min;
  std::uint64_t allocated_mb;
  std::int64_t headroom_mb;
};

class PlanByRam : public ::testing::TestWithParam<HeapCase> {};

TEST_P(PlanByRam, AllTwelveInstalledWithoutReserves) {
  const auto& c = GetParam();
  // A default configuration has no reserves of its own, so they are derived from the RAM.
  auto plan = plan_memory(config::ZentrixConfig{}, machine(c.ram_mb, true));
  EXPECT_EQ(plan.total_ram_mb, c.ram_mb);
  EXPECT_EQ(plan.reserves, (config::ReserveConfig{2048, 400, c.mysql_mb, 600}));
  EXPECT_EQ(plan.reserved_total_mb, c.reserved_mb);
  EXPECT_EQ(plan.jvm_budget_mb, c.budget_mb);
  ASSERT_EQ(plan.services.size(), 12u);
  for (const auto& s : plan.services) {
    EXPECT_TRUE(s.installed);
    // The pair is the expected maximum and minimum heap for the tier. A tier that is neither heavy
    // nor standard is checked as small.
    auto [want_max, want_min] = s.tier == "heavy"      ? std::pair{c.heavy, c.heavy_min}
                                : s.tier == "standard" ? std::pair{c.standard, c.standard_min}
                                                       : std::pair{c.small, c.small_min};
    EXPECT_EQ(s.memory.max_mb, want_max) << s.service;
    EXPECT_EQ(s.memory.min_mb, want_min) << s.service;
    // The estimate adds a flat 280 MB to the maximum heap, so 640 gives 920.
    EXPECT_EQ(s.estimated_rss_mb, want_max + 280) << s.service;
    EXPECT_FALSE(s.measured_rss_mb.has_value());
  }
  EXPECT_EQ(plan.allocated_mb, c.allocated_mb);
  EXPECT_EQ(plan.headroom_mb, c.headroom_mb);
  EXPECT_EQ(plan.fits, c.headroom_mb >= 0);
}

// For 16 GB the reserves are 2048 + 400 + 4204 + 600 = 7252, which leaves 9132. The heaps add up
// to 5440 and twelve times 280 is 3360, so 8800 is allocated and 332 is left. On 8 GB each service
// sits at the 192 floor: 2304 + 3360 = 5664 against a budget of 2742, which is 2922 too much. The
// last argument names the cases; GoogleTest needs unique names made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, PlanByRam,
    ::testing::Values(HeapCase{"ram16g", 16384, 4204, 7252, 9132, 640, 512, 320, 160, 128, 80, 8800, 332},
                      HeapCase{"ram32g", 32768, 7808, 10856, 21912, 1024, 768, 384, 256, 192, 96, 11168, 10744},
                      HeapCase{"ram8g", 8192, 2402, 5450, 2742, 192, 192, 192, 64, 64, 64, 5664, -2922}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryPlan, SixteenGigabyteOptionsAndNoWarnings) {
  auto plan = plan_memory(config::ZentrixConfig{}, machine(16384, true));
  EXPECT_EQ(entry(plan, "zelv-pacs").jvm_args,
            (std::vector<std::string>{"-Xms160m", "-Xmx640m", "-XX:MaxMetaspaceSize=256m", "-XX:+UseG1GC",
                                      "-XX:MaxDirectMemorySize=640m"}));
  EXPECT_TRUE(plan.warnings.empty());
  std::vector<std::string_view> order;
  for (const auto& s : plan.services) order.push_back(s.service);
  EXPECT_EQ(order, planned_services());
}

// The shortage of 2922 MB divided by 1024 gives the 2.9 GB in the message.
TEST(MemoryPlan, EightGigabytesIsShortAndSaysSo) {
  auto plan = plan_memory(config::ZentrixConfig{}, machine(8192, true));
  const auto& pacs = entry(plan, "zelv-pacs");
  // Direct memory follows the heap at 640 MB but does not sink to 192 with it here; it stays at
  // 384. zelv-orv gets no such limit, so the option is not tied to the heavy tier.
  EXPECT_EQ(pacs.memory.direct_mb, 384u);
  EXPECT_EQ(pacs.jvm_args[3], "-XX:+UseSerialGC");
  EXPECT_FALSE(entry(plan, "zelv-orv").memory.direct_mb.has_value());
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_EQ(plan.warnings[0],
            "This box is about 2.9 GB short for 12 services. Every service is at the 192 MB heap floor and the total "
            "still exceeds the budget — either run fewer services here or add RAM.");
}

TEST(MemoryPlan, OnlyInstalledServicesShareTheBudget) {
  // Nothing installed: floor settings everywhere, nothing allocated.
  auto none = plan_memory(config::ZentrixConfig{}, machine(16384, false));
  EXPECT_EQ(none.allocated_mb, 0u);
  // With nothing installed no service is charged, so the whole budget is left over.
  EXPECT_EQ(none.headroom_mb, static_cast<std::int64_t>(none.jvm_budget_mb));
  for (const auto& s : none.services) {
    EXPECT_FALSE(s.installed);
    EXPECT_EQ(s.memory, auto_service_memory(s.service, 192));
  }

  // Two installed services split the budget by weight; the others stay at the floor.
  MachineFacts two{16384, [](std::string_view s) { return s == "zelv-orv" || s == "zelv-auth"; }};
  auto plan = plan_memory(config::ZentrixConfig{}, two);
  EXPECT_EQ(entry(plan, "zelv-orv").memory.max_mb, 1024u);  // capped
  EXPECT_EQ(entry(plan, "zelv-auth").memory.max_mb, 384u);
  EXPECT_EQ(entry(plan, "zelv-pacs").memory.max_mb, 192u);
  EXPECT_EQ(plan.allocated_mb, 1024u + 280 + 384 + 280);
}

TEST(MemoryPlan, ConfiguredReservesAboveRamLeaveNoBudget) {
  config::ZentrixConfig cfg;
  // These reserves add up to 17000 MB, more than the 16384 there are. The budget has to stop at 0,
  // since an unsigned subtraction would wrap round to a huge number.
  cfg.performance.reserves = config::ReserveConfig{8000, 400, 8000, 600};
  auto plan = plan_memory(cfg, machine(16384, true));
  EXPECT_EQ(plan.reserves, *cfg.performance.reserves);
  EXPECT_EQ(plan.reserved_total_mb, 17000u);
  EXPECT_EQ(plan.jvm_budget_mb, 0u);
  EXPECT_LT(plan.headroom_mb, 0);
  EXPECT_FALSE(plan.fits);
}

// The 600 is added after the limits: 2 GB is raised to 768 and 64 GB is held at 8192. In between,
// the examples above match 22% of the RAM, rounded down: 16384 gives 3604, plus 600 is 4204.
TEST(MemoryPlan, MysqlReserveIsClampedBothWays) {
  EXPECT_EQ(plan_memory(config::ZentrixConfig{}, machine(2048, false)).reserves.mysql_mb, 768u + 600);
  EXPECT_EQ(plan_memory(config::ZentrixConfig{}, machine(65536, false)).reserves.mysql_mb, 8192u + 600);
}

TEST(MemoryPlan, ConfiguredEntryWinsOnlyWithoutAutoTune) {
  config::ZentrixConfig cfg;
  // In order: minimum heap, maximum heap, metaspace, direct memory, collector, extra flags. The
  // default collector and the missing direct memory add no option to the command line.
  config::ServiceMemory mine{512, 2048, 300, std::nullopt, config::GcKind::Default, {"-Dfile.encoding=UTF-8"}};
  cfg.performance.services["zelv-orv"] = mine;

  auto tuned = plan_memory(cfg, machine(16384, true));
  EXPECT_EQ(entry(tuned, "zelv-orv").memory.max_mb, 640u);

  // Only now does the stored entry count, and only for its own service: zelv-pacs has none and
  // keeps its automatic 640.
  cfg.performance.auto_tune = false;
  auto plan = plan_memory(cfg, machine(16384, true));
  EXPECT_EQ(entry(plan, "zelv-orv").memory, mine);
  EXPECT_EQ(entry(plan, "zelv-orv").estimated_rss_mb, 2328u);
  EXPECT_EQ(entry(plan, "zelv-orv").jvm_args,
            (std::vector<std::string>{"-Xms512m", "-Xmx2048m", "-XX:MaxMetaspaceSize=300m", "-Dfile.encoding=UTF-8"}));
  EXPECT_EQ(entry(plan, "zelv-pacs").memory.max_mb, 640u);
  EXPECT_FALSE(plan.auto_tune);
}

TEST(MemoryPlan, ExitOnOomAndDisabledTuning) {
  config::ServiceMemory m = auto_service_memory("zelv-pacs", 640);
  // A flag a stored file kept from an earlier version, which the save now refuses, is
  // left out; the tuning flags around it stay.
  m.extra_flags = {"-Dlast=1", "--module-path=/tmp/evil/mods", "-XX:+AlwaysPreTouch"};
  // Both of the first two extra flags are dropped. The filter does not go by the -D prefix alone,
  // since -Dfile.encoding passes in the test before. The extra flags come last, after the
  // out-of-memory option.
  EXPECT_EQ(jvm_flags(m, true),
            (std::vector<std::string>{"-Xms160m", "-Xmx640m", "-XX:MaxMetaspaceSize=256m", "-XX:+UseG1GC",
                                      "-XX:MaxDirectMemorySize=640m", "-XX:+ExitOnOutOfMemoryError",
                                      "-XX:+AlwaysPreTouch"}));

  config::ZentrixConfig cfg;
  cfg.performance.enabled = false;
  cfg.performance.exit_on_oom = true;
  // Switching tuning off does not empty the plan: the options are still worked out and listed, and
  // the warning says that they are not used.
  auto plan = plan_memory(cfg, machine(16384, true));
  EXPECT_FALSE(plan.enabled);
  EXPECT_TRUE(plan.exit_on_oom);
  EXPECT_EQ(entry(plan, "zelv-auth").jvm_args.back(), "-XX:+ExitOnOutOfMemoryError");
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_EQ(plan.warnings[0],
            "JVM tuning is switched off — services run with no flags, so each one sizes its own max heap at 25% of "
            "this box's RAM.");
}

// The minimum is a quarter of the heap, rounded down and held between 64 and 256: 192 gives 48,
// raised to 64; 260 gives 65; 2048 gives 512, cut to 256. The collector changes just above 256 MB,
// so 256 is still Serial and 259 is G1.
TEST(MemoryPlan, AutoSettingsAtTheEdges) {
  struct Case {
    std::uint64_t heap, min;
    config::GcKind gc;
  };
  for (auto c : {Case{192, 64, config::GcKind::Serial}, Case{256, 64, config::GcKind::Serial},
                 Case{259, 64, config::GcKind::G1}, Case{260, 65, config::GcKind::G1},
                 Case{1024, 256, config::GcKind::G1}, Case{2048, 256, config::GcKind::G1}}) {
    auto m = auto_service_memory("zelv-auth", c.heap);
    EXPECT_EQ(m.min_mb, c.min) << c.heap;
    EXPECT_EQ(m.gc, c.gc) << c.heap;
    EXPECT_EQ(m.metaspace_mb, 256u);
    EXPECT_FALSE(m.direct_mb.has_value());
  }
  EXPECT_EQ(service_tier("zelv-pacs"), "heavy");
  EXPECT_EQ(service_tier("zelv-comm"), "standard");
  EXPECT_EQ(service_tier("zelv-bridge"), "small");
  // A service outside the plan has no tier, rather than falling into the small one.
  EXPECT_FALSE(service_tier("brindle").has_value());
}

// Compares the order of the keys as well as the values, so reordering the fields breaks it. A size
// that was not measured appears as null instead of being left out.
TEST(MemoryPlan, JsonKeysInOrder) {
  auto json = memory_plan_to_json(plan_memory(config::ZentrixConfig{}, machine(16384, true)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_ram_mb", "reserves", "reserved_total_mb", "jvm_budget_mb",
                                            "allocated_mb", "headroom_mb", "fits", "auto_tune", "enabled",
                                            "exit_on_oom", "services", "warnings"}));
  const auto& pacs = json["services"][0];
  EXPECT_EQ(pacs.dump(),
            R"({"service":"zelv-pacs","tier":"heavy","installed":true,"memory":{"min_mb":160,"max_mb":640,)"
            R"("metaspace_mb":256,"direct_mb":640,"gc":"g1","extra_flags":[]},"estimated_rss_mb":920,)"
            R"("measured_rss_mb":null,"jvm_args":["-Xms160m","-Xmx640m","-XX:MaxMetaspaceSize=256m","-XX:+UseG1GC",)"
            R"("-XX:MaxDirectMemorySize=640m"]})");
  EXPECT_EQ(json["reserves"].dump(), R"({"os_mb":2048,"zentrix_mb":400,"mysql_mb":4204,"other_mb":600})");
}

}  // namespace
}  // namespace zentrix::services
