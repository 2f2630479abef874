#pragma once

// Real processes for tests: the process helper program (tests/support/programs), a JVM
// running a tiny health-endpoint JAR (tests/support/java/Health.java), and a Java
// runtime folder laid out the way the program expects ("temurin-{v}/bin/java").

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "config/config.h"
#include "support/test_env.h"

namespace zentrix::test {

// The built process helper; see programs/process_helper.cpp for its arguments.
std::filesystem::path process_helper_path();

// A helper's report: "key value" lines, e.g. "pid 123", "port 40001", "child 124".
using ProcessReport = std::multimap<std::string, std::string>;
// Waits until the report file exists (it is written whole), then reads it; empty on time-out.
ProcessReport wait_report(const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Every value of one key, as numbers.
std::vector<long> report_numbers(const ProcessReport& report, const std::string& key);

// A process started for a test (under the supervisor, so it cannot outlive the test run)
// and killed with its descendants at the end of the scope.
class RunningProcess {
 public:
  // Starts `program` with `args` and the extra environment.
  RunningProcess(std::filesystem::path program, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // 0 when the start failed.
  long pid() const { return pid_; }
  std::string error() const { return error_; }

 private:
  long pid_ = 0;
  std::string error_;
};

// A process of the test's own with exactly the given pid, leading a process group of that
// number: a stranger's process that got a number this program used before. Killed and
// reaped at the end of the scope. Making a process with a chosen pid needs root.
class ProcessWithPid {
 public:
  explicit ProcessWithPid(long pid);
  ~ProcessWithPid();
  ProcessWithPid(const ProcessWithPid&) = delete;
  ProcessWithPid& operator=(const ProcessWithPid&) = delete;

  // Empty when the process runs, else why it could not be made.
  std::string error() const { return error_; }
  // True while it runs (it has not been killed by anyone).
  bool running() const;

 private:
  long pid_ = 0;
  mutable bool reaped_ = false;
  std::string error_;
};

// The process helper with "--ready <dir>/<name>" put first, waited for until it reported.
struct HelperRun {
  std::unique_ptr<RunningProcess> process;
  ProcessReport report;
};
HelperRun start_helper(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> args,
                       const std::filesystem::path& program = process_helper_path());

// The installed JDK's `java` ($JAVA_HOME, the Debian OpenJDK 17 folder, or PATH); empty when none.
std::filesystem::path installed_java();

// Writes the health JAR (compiled once per test run) to dir/file_name and returns its path;
// empty when no JDK is installed.
std::filesystem::path build_health_jar(const std::filesystem::path& dir, const std::string& file_name);

// The file name of the JAR run by the live process in `service`'s PID file; empty when
// none runs or it was started without "-jar".
std::string running_service_jar(const config::ZentrixConfig& config, std::string_view service);

// Gives `service`'s JVM a small fixed heap (64-128 MB) instead of the machine's plan, as the
// tests that start a real JVM need.
void use_small_jvm_heap(config::ZentrixConfig& config, std::string_view service);

// Installs the health JAR as `service`'s active JAR ("<service>_0ld0000.jar", Java 25 linked
// to the installed JDK). False when no JDK is installed or a file could not be written.
bool install_health_jar_as(const config::ZentrixConfig& config, std::string_view service);

// Installs the health JAR as zelv-orv's active JAR ("zelv-orv_0ld0000.jar", Java 25 linked to
// the installed JDK), answering on its port 8082, as a native install leaves the service.
// False when no JDK is installed or a file could not be written.
bool install_health_jar_as_orv(const config::ZentrixConfig& config);

// Makes jres_dir/temurin-{version}/bin/java a link to the installed java and returns it,
// so that the installed JDK stands in for the runtime the services ask for.
std::filesystem::path link_java_runtime(const std::filesystem::path& jres_dir, std::string_view version = "25");

// Skips the test locally, and fails it in CI, when no JDK (java, javac, jar) is installed.
#define ZENTRIX_REQUIRE_JAVA() ZENTRIX_REQUIRE_HOST(!::zentrix::test::installed_java().empty(), "no JDK installed")

}  // namespace zentrix::test
