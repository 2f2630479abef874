/*
 * Checks the telemetry snapshot from two sides: live host figures against /proc/meminfo and df,
 * and the share arithmetic and service map against fixed inputs. collect_telemetry_snapshot
 * accepts a function that supplies the service rows, so host figures can be tested without an
 * engine and the row merging without a host. The last test uses the overload without arguments and
 * points it at a socket that does not exist.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "config/store.h"
#include "os/subprocess.h"
#include "support/test_env.h"
#include "telemetry/telemetry.h"

namespace zentrix::telemetry {
namespace {

using services::ServiceInfo;
using services::ServiceStatus;

// Walks the file as key and number pairs; a key that is absent, or a file that does not open,
// gives 0.
std::uint64_t meminfo_kib(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  std::uint64_t v = 0;
  std::string unit;
  while (in >> k >> v) {
    if (k == key + ":") return v;
    // Drops the rest of the line, mostly "kB". Left in the stream, the unit would be read as the
    // next key, the number after it would fail to parse and the loop would end early.
    std::getline(in, unit);
  }
  return 0;
}

TEST(Telemetry, HostFiguresMatchTheSystemsOwnTools) {
  const auto memory = os::read_memory_info();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, meminfo_kib("MemTotal") * 1024);
  // Available memory moves between the two reads, so it gets 256 MiB of slack where the total must
  // match exactly.
  EXPECT_NEAR(static_cast<double>(memory->available_bytes), static_cast<double>(meminfo_kib("MemAvailable") * 1024),
              256.0 * 1024 * 1024);

  const auto disks = os::list_disks();
  ASSERT_FALSE(disks.empty());
  std::set<std::string> names;
  for (const auto& disk : disks) {
    EXPECT_TRUE(names.insert(disk.name).second) << "listed twice: " << disk.name;
    // -B1 prints bytes and -P keeps a file system on one line, which the column reads below depend
    // on.
    auto df = os::run_command({{.description = "df"}, {"df", "-B1", "-P", disk.mount}});
    ASSERT_TRUE(df && df->success()) << disk.mount;
    std::istringstream rows(df->stdout_text);
    std::string header, fs;
    std::getline(rows, header);
    std::uint64_t blocks = 0, used = 0, available = 0;
    rows >> fs >> blocks >> used >> available;
    EXPECT_EQ(disk.total_bytes, blocks) << disk.mount;
    EXPECT_NEAR(static_cast<double>(disk.available_bytes), static_cast<double>(available), 256.0 * 1024 * 1024) << disk.mount;
  }

  const auto snapshot = collect_telemetry_snapshot([] { return Result<std::vector<ServiceInfo>>(std::vector<ServiceInfo>{}); });
  EXPECT_GE(snapshot.cpu_percent, 0.0);
  EXPECT_LE(snapshot.cpu_percent, 100.0);
  EXPECT_GT(snapshot.ram_gb, 0.0);
  EXPECT_LE(snapshot.ram_gb, static_cast<double>(memory->total_bytes) / (1 << 30));
  EXPECT_GT(snapshot.disk_percent, 0.0);
  EXPECT_LE(snapshot.disk_percent, 100.0);
  EXPECT_TRUE(base::parse_rfc3339(snapshot.timestamp)) << snapshot.timestamp;
}

TEST(Telemetry, CpuShareAndDiskShareEdges) {
  // 50 busy ticks out of 100 elapsed ones: (150 - 100) / (1100 - 1000).
  EXPECT_DOUBLE_EQ(os::cpu_percent_between({100, 1000}, {150, 1100}), 50.0);
  EXPECT_DOUBLE_EQ(os::cpu_percent_between({100, 1000}, {100, 1000}), 0.0);  // no time passed
  EXPECT_DOUBLE_EQ(os::cpu_percent_between({100, 1000}, {90, 900}), 0.0);    // counters went back
  EXPECT_DOUBLE_EQ(disk_percent({}), 0.0);
  EXPECT_DOUBLE_EQ(disk_percent({{"/dev/a", "/a", 0, 0}, {"/dev/b", "/b", 0, 0}}), 0.0);
  // Sizes are summed before dividing: 100 of 400 is available, so 75. Averaging the two disks' own
  // shares would give about 66.7.
  EXPECT_DOUBLE_EQ(disk_percent({{"/dev/a", "/a", 100, 50}, {"/dev/b", "/b", 300, 50}}), 75.0);
  const auto empty = disk_usage({"/dev/z", "/z", 0, 0});
  EXPECT_TRUE(std::isnan(empty.used_percent));
  // Comparisons with NaN are false, so a disk of size zero cannot trip a threshold.
  EXPECT_FALSE(empty.used_percent >= 80.0);
  const auto half = disk_usage({"/dev/h", "/h", 4ull << 30, 1ull << 30});
  EXPECT_DOUBLE_EQ(half.total_gb, 4.0);
  EXPECT_DOUBLE_EQ(half.available_gb, 1.0);
  EXPECT_DOUBLE_EQ(half.used_percent, 75.0);
}

TEST(Telemetry, ServicesByNameLaterRowsWinAndHealthMayBeNull) {
  auto rows = [] {
    std::vector<ServiceInfo> list(3);
    list[0].name = "a";
    list[0].status = ServiceStatus::Running;
    list[0].health_response_ms = 12;
    list[1].name = "b";
    list[1].status = ServiceStatus::NotInstalled;
    list[2].name = "a";
    list[2].status = ServiceStatus::Error;
    list[2].health_response_ms = 7;
    return Result<std::vector<ServiceInfo>>(list);
  };
  const auto json = telemetry_snapshot_to_json(collect_telemetry_snapshot(rows));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu_percent", "ram_gb", "disk_percent", "services"}));
  // The second "a" row replaces both the status and the 12 ms of the first.
  EXPECT_EQ(json["services"].dump(), R"({"a":{"status":"error","health_ms":7},"b":{"status":"notinstalled","health_ms":null}})");
}

TEST(Telemetry, EngineDownLeavesServicesEmpty) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));  // docker mode
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (base.path() / "no-engine.sock").string());
  const auto snapshot = collect_telemetry_snapshot();
  EXPECT_TRUE(snapshot.services.empty());
  EXPECT_GT(snapshot.ram_gb, 0.0);
  EXPECT_GT(snapshot.disk_percent, 0.0);
}

}  // namespace
}  // namespace zentrix::telemetry
