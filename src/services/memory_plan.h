#pragma once

// The JVM memory plan: what the machine can spare after the reserves, shared among the
// installed JAR services by weight, with each service's JVM options.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "error/app_error.h"
#include "process_explorer/process_explorer.h"

namespace zentrix::services {

struct ServicePlan {
  std::string service;
  std::string tier;
  bool installed = false;
  config::ServiceMemory memory;
  std::uint64_t estimated_rss_mb = 0;
  std::optional<std::uint64_t> measured_rss_mb;
  std::vector<std::string> jvm_args;
  friend bool operator==(const ServicePlan&, const ServicePlan&) = default;
};

struct MemoryPlan {
  std::uint64_t total_ram_mb = 0;
  config::ReserveConfig reserves;
  std::uint64_t reserved_total_mb = 0;
  std::uint64_t jvm_budget_mb = 0;
  std::uint64_t allocated_mb = 0;
  std::int64_t headroom_mb = 0;
  bool fits = false;
  bool auto_tune = false;
  bool enabled = false;
  bool exit_on_oom = false;
  std::vector<ServicePlan> services;
  std::vector<std::string> warnings;
};

// "heavy", "standard" or "small"; none for a name outside the plan.
[[nodiscard]] std::optional<std::string_view> service_tier(std::string_view service);

// The twelve JAR services in the plan's order (heaviest tier first).
[[nodiscard]] const std::vector<std::string_view>& planned_services();

[[nodiscard]] config::ServiceMemory auto_service_memory(std::string_view service, std::uint64_t heap_mb);
[[nodiscard]] std::vector<std::string> jvm_flags(const config::ServiceMemory& memory, bool exit_on_oom);

// What the plan reads from the machine, injectable for tests.
struct MachineFacts {
  std::uint64_t total_ram_mb = 0;
  std::function<bool(std::string_view service)> installed;
};

[[nodiscard]] MemoryPlan plan_memory(const config::ZentrixConfig& config, const MachineFacts& facts);
// The plan for this machine's RAM and what is installed.
[[nodiscard]] MemoryPlan plan_memory(const config::ZentrixConfig& config);

[[nodiscard]] nlohmann::ordered_json memory_plan_to_json(const MemoryPlan& plan);

// Each planned service's measured memory: that of the first process carrying its label
// (byte for byte), none when no process does.
void fill_measured_rss(MemoryPlan& plan, const std::vector<process_explorer::ProcessInfo>& processes);

// The plan of the stored settings with the measured memory of the running services.
[[nodiscard]] Result<MemoryPlan> measured_memory_plan();

// Replaces the stored performance settings whole and answers the plan they give (no
// measured memory). A refused JVM flag is a Validation error naming it, and nothing is
// written. The change is one read-change-write under the file's lock, so a concurrent
// writer of another setting keeps its change.
// Settings are kept only for the services the plan sizes: the text naming the first other
// name, if any.
[[nodiscard]] std::optional<std::string> unknown_performance_service(const config::PerformanceConfig& performance);
// The check a settings body (PUT /api/config, the page's save) gets on top of the settings
// layer's: a `performance.services` map it changes names planned services only, as PUT
// /api/performance takes them (a map stored by an earlier version and sent back as it is passes).
[[nodiscard]] Status check_settings_change(const config::ZentrixConfig& stored, const config::ZentrixConfig& merged);

[[nodiscard]] Result<MemoryPlan> save_performance_config(const config::PerformanceConfig& performance);

}  // namespace zentrix::services
