/*
 * Runs the service, performance, host and process commands and holds their JSON answers against a
 * second source: the stored settings, the kernel's own figures or the process itself. Tests that
 * depend on settings first create a temporary base folder, then change the config, then call the
 * command. The arithmetic of the host summary is tested apart from the real host, by handing
 * made-up facts straight to the telemetry functions. The last test needs its order: a real JVM is
 * listed and measured while it lives, other requests are refused, and only then is it killed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/process.h"
#include "services/memory_plan.h"
#include "support/command_call.h"
#include "support/process_fixtures.h"
#include "support/test_env.h"
#include "telemetry/telemetry.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::run_command;
using test::error_of;
using Json = nlohmann::ordered_json;

// Takes a finished answer rather than a command name, so a test can compare the raw text first and
// parse it afterwards.
Json json_of(const CommandAnswer& answer) {
  EXPECT_TRUE(answer.ok) << answer.json;
  return Json::parse(answer.json, nullptr, false);
}

TEST(GuiSystemCommands, AnEngineThatIsNotThereIsNamedNotAdvisedAbout) {
  test::TempBaseDir base;
  // The socket path lies in the fresh base folder and is never created, so an engine running on
  // the test machine cannot change the result.
  test::ScopedEnv engine("DOCKER_HOST", "unix://" + (base.path() / "no-engine.sock").string());
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Docker; });
  EXPECT_EQ(command_answer("get_services"),
            error_of("Docker not running: no engine socket at " + (base.path() / "no-engine.sock").string()));
}

TEST(GuiSystemCommands, PerformanceSettingsAreStoredWholeOrNotAtAll) {
  test::TempBaseDir base;
  // The performance part must survive the refused calls and vanish with the accepted one;
  // hospital_code must survive both.
  test::change_config([](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.performance.enabled = true;
    c.performance.services["zelv-orv"].max_mb = 900;
  });
  // Loads the config again at each call, so the comparisons see what a command has stored.
  const auto stored = [] { return config::load_config().value(); };
  const auto before = stored();

  EXPECT_EQ(command_answer("save_performance_config"),
            error_of("invalid args `performance` for command `save_performance_config`: missing field `performance`"));
  // An explicit null counts as a missing field and gets the same text.
  EXPECT_EQ(command_answer("save_performance_config", R"({"performance":null})"),
            error_of("invalid args `performance` for command `save_performance_config`: missing field `performance`"));
  // A wrong type inside the object is reported under the argument's name, with the inner field
  // added at the end.
  EXPECT_EQ(command_answer("save_performance_config", R"({"performance":{"enabled":"yes"}})"),
            error_of("invalid args `performance` for command `save_performance_config`: "
                     "invalid type: string \"yes\", expected a boolean (in `enabled`)"));
  // A flag that would run a command: refused by name, with the short text the page shows.
  EXPECT_EQ(command_answer("save_performance_config",
                         R"({"performance":{"services":{"zelv-auth":{"extra_flags":["-XX:+UseG1GC","-javaagent:/tmp/a.jar"]}}}})"),
            error_of("Validation failed: extra_flags of zelv-auth: `-javaagent:/tmp/a.jar` is not allowed (only sizes "
                     "-Xms -Xmx -Xmn -Xss, the listed -XX: options of sizes and garbage collection, and -D of "
                     "user.timezone, "
                     "file.encoding, sun.jnu.encoding, user.language, user.country, java.awt.headless, "
                     "java.net.preferIPv4Stack, java.net.preferIPv6Addresses, sun.net.inetaddr.ttl, "
                     "sun.net.inetaddr.negative.ttl)"));
  // The whole config is compared, so a refused call may not store even the valid part of its
  // input.
  EXPECT_EQ(stored(), before);

  // Empty: the defaults replace the stored settings whole; the rest of the file stays.
  const auto answer = run_command("save_performance_config", R"({"performance":{}})").answer;
  auto after = stored();
  // The 900 MB set for zelv-orv must be gone too: the new settings are not merged into the old
  // ones.
  EXPECT_EQ(after.performance, config::default_performance_config());
  EXPECT_EQ(after.hospital_code, "H1");
  EXPECT_TRUE(answer.ok);
  // The answer to a save is the memory plan for the settings just stored, compared byte for byte.
  EXPECT_EQ(answer.json, services::memory_plan_to_json(services::plan_memory(after)).dump());
  const Json plan = json_of(answer);
  // No service was started for this base folder, so there is no memory use to report and the field
  // is null, not zero.
  for (const auto& service : plan["services"]) EXPECT_TRUE(service["measured_rss_mb"].is_null());
}

TEST(GuiSystemCommands, HostSummaryIsTheHostsOwn) {
  const Json info = json_of(run_command("get_system_info").answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "hostname", "cpu_cores", "total_ram_gb", "disk_free_gb"}));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["arch"], "x86_64");
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if it is cut to fit.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(info["hostname"], name[0] ? std::string(name) : "unknown");
  EXPECT_EQ(info["cpu_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  // MemTotal as the kernel states it, in KiB.
  std::uint64_t mem_total_kib = 0;
  std::istringstream meminfo(test::read_text("/proc/meminfo"));
  for (std::string line; std::getline(meminfo, line);) {
    // The label is 9 characters long; stoull skips the blanks after it and stops before the unit,
    // so "MemTotal:  16384 kB" gives 16384.
    if (line.starts_with("MemTotal:")) mem_total_kib = std::stoull(line.substr(9));
  }
  ASSERT_GT(mem_total_kib, 0u);
  // Exact equality of doubles holds here because dividing by 1024 three times over only changes
  // the exponent.
  EXPECT_EQ(info["total_ram_gb"].get<double>(), static_cast<double>(mem_total_kib * 1024) / (1024.0 * 1024.0 * 1024.0));
  // Free space can change between two readings, so only its sign is checked.
  EXPECT_GT(info["disk_free_gb"].get<double>(), 0.0);
}

TEST(GuiSystemCommands, HostSummaryArithmetic) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  telemetry::HostFacts facts;
  facts.cpus = 4;
  facts.total_memory_bytes = 8 * kGiB;
  // Free space adds up the last figure of each disk that has a size: 12 + 1 = 13 GiB. Adding the
  // figure before it would give 10.5, and counting the disk of size 0 would give 18.
  facts.disks = {{"/dev/a", "/", 100 * kGiB, 10 * kGiB, 12 * kGiB},
                 {"/dev/b", "/data", 50 * kGiB, kGiB / 2, kGiB},
                 {"/dev/c", "/empty", 0, 0, 5 * kGiB}};
  auto info = telemetry::system_info_from(facts);
  EXPECT_EQ(telemetry::system_info_to_json(info).dump(),
            R"({"os":"linux","arch":"x86_64","hostname":"unknown","cpu_cores":4,"total_ram_gb":8.0,"disk_free_gb":13.0})");

  facts.host_name = "ward-server";
  // A quarter GiB on top shows that the total is not rounded to whole units: 8.25.
  facts.total_memory_bytes = 8 * kGiB + kGiB / 4;
  facts.disks = {};
  info = telemetry::system_info_from(facts);
  EXPECT_EQ(info.hostname, "ward-server");
  // The byte 0xff never occurs in UTF-8, so the name cannot go into JSON and is replaced whole.
  // The checks on info below still concern the summary made before this change.
  facts.host_name = "ward\xff";
  EXPECT_EQ(telemetry::system_info_from(facts).hostname, "unknown");
  EXPECT_EQ(info.total_ram_gb, 8.25);
  EXPECT_EQ(info.disk_free_gb, 0.0);
}

// A real JVM labelled by its PID file, and a plain child of the test.
class GuiProcessCommands : public ::testing::Test {
 protected:
  test::TempBaseDir base;
  test::TempDir work;
  // Left at its defaults and not saved; it only serves to work out the folders that the test
  // fills.
  config::ZentrixConfig cfg;
};

TEST_F(GuiProcessCommands, MeasuresAndKillsAJvmButRefusesOtherProcesses) {
  ZENTRIX_REQUIRE_JAVA();
  auto java = test::link_java_runtime(config::resolve_jres_dir(cfg));
  auto jar = test::build_health_jar(config::resolve_jars_dir(cfg), "zelv-orv_abc.jar");
  test::RunningProcess jvm(java, {"-jar", jar.string(), "0", (work / "port").string()});
  ASSERT_GT(jvm.pid(), 0) << jvm.error();
  // The port file shows that the program in the JAR is running, not merely that a process was
  // started.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(work / "port"); }, std::chrono::seconds(30)));
  // The PID is known only after the start, so the label file is written here, before the first
  // listing.
  test::write_text(config::resolve_logs_dir(cfg) / "zelv-orv.pid", std::to_string(jvm.pid()));
  auto plain = test::start_helper(work.path(), "plain", {});
  ASSERT_GT(plain.process->pid(), 0);

  const Json rows = json_of(run_command("list_zelv_processes").answer);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r["pid"] == jvm.pid(); });
  ASSERT_NE(row, rows.end()) << rows.dump();
  EXPECT_EQ((*row)["label"], "zelv-orv");
  // The plain helper is alive at this point, so its absence from the rows is a choice of the
  // command.
  EXPECT_EQ(std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r["pid"] == plain.process->pid(); }),
            rows.end());

  const Json plan = json_of(run_command("get_performance_plan").answer);
  const auto& services = plan["services"];
  const auto orv = std::find_if(services.begin(), services.end(), [](const Json& s) { return s["service"] == "zelv-orv"; });
  ASSERT_NE(orv, services.end());
  ASSERT_TRUE((*orv)["measured_rss_mb"].is_number()) << orv->dump();
  // A low floor on purpose: it rules out a zero or a wrong unit without depending on the JVM's
  // real size.
  EXPECT_GT((*orv)["measured_rss_mb"].get<std::uint64_t>(), 10u);

  // Ids that are no u32 are refused before anything is looked at; a process of the test's
  // own is not the server's and stays.
  for (const char* pid : {"-1", "2.5", "4294967296", "\"1\""}) {
    // 4294967296 is 2^32, one more than the largest u32, and the last case is a string although it
    // holds a digit.
    const auto answer = run_command("kill_process_by_pid", std::string(R"({"pid":)") + pid + "}").answer;
    EXPECT_FALSE(answer.ok) << pid;
    EXPECT_TRUE(Json::parse(answer.json).get<std::string>().starts_with(
        "invalid args `pid` for command `kill_process_by_pid`: invalid type: "))
        << answer.json;
  }
  // Doubled braces are fmt's escape for a single one, so PID 123 gives {"pid":123}.
  const auto refused = run_command("kill_process_by_pid", fmt::format(R"({{"pid":{}}})", plain.process->pid())).answer;
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(Json::parse(refused.json).get<std::string>().starts_with(
      fmt::format("Validation failed: Refusing to kill PID {}: ", plain.process->pid())))
      << refused.json;
  // Both processes must have outlived the refusals, otherwise the kill below would prove nothing.
  EXPECT_TRUE(os::pid_alive(static_cast<os::Pid>(plain.process->pid())));
  EXPECT_TRUE(os::pid_alive(static_cast<os::Pid>(jvm.pid())));

  EXPECT_EQ(command_answer("kill_process_by_pid", fmt::format(R"({{"pid":{}}})", jvm.pid())), "ok null");
  // Checked without waiting, so the command may answer only once the process no longer counts as
  // alive.
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(jvm.pid())));
  // Gone now: no longer a server process, so no longer to be killed.
  EXPECT_FALSE(run_command("kill_process_by_pid", fmt::format(R"({{"pid":{}}})", jvm.pid())).answer.ok);
}

}  // namespace
}  // namespace zentrix::gui_commands
