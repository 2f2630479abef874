/*
 * Starts, watches and ends real processes for tests, and lays out a service install around a small
 * health JAR. start_helper hands the helper a report path and waits for that file, so its
 * appearance is the sign that the helper is up. The JAR is found or compiled once per test process
 * and then copied wherever a test asks for it. install_health_jar_as combines such a copy with a
 * linked Java runtime and a manifest; without a JDK the JAR path is empty, which it turns into
 * false.
 */
#include "support/process_fixtures.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/subprocess.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "process/supervisor.h"
#include "config/store.h"
#include "services/jar_manifest.h"
#include "support/test_env.h"

namespace zentrix::test {

namespace fs = std::filesystem;

fs::path process_helper_path() {
#ifdef ZENTRIX_PROCESS_HELPER
  return build_dir() / ZENTRIX_PROCESS_HELPER;
#else
  return {};
#endif
}

ProcessReport wait_report(const fs::path& file, std::chrono::milliseconds timeout) {
  ProcessReport report;
  // A time-out gives the same empty report as a file without usable lines, so callers look for the
  // keys they need.
  if (!wait_until([&] { return fs::exists(file); }, timeout)) return report;
  std::istringstream in(read_text(file));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space only, so a value may hold spaces itself: "child 124" becomes key
    // "child" with value "124". A line without a space is dropped.
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    report.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return report;
}

std::vector<long> report_numbers(const ProcessReport& report, const std::string& key) {
  std::vector<long> out;
  // Equal keys keep their insertion order in a multimap, so the numbers come out in the order of
  // the report's lines. A missing key gives an empty vector, and std::stol throws on a value that
  // does not start with a number.
  auto [b, e] = report.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(std::stol(it->second));
  return out;
}

RunningProcess::RunningProcess(fs::path program, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env) {
  os::SupervisedSpawn spawn;
  spawn.program = std::move(program);
  spawn.args = std::move(args);
  spawn.env = std::move(env);
  auto pid = process::spawn_service_process(spawn);
  if (!pid) {
    error_ = pid.error().to_string();
    return;
  }
  pid_ = *pid;
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && os::pid_alive(static_cast<os::Pid>(pid_))) (void)process::kill_process_tree(pid_);
}

// clone3 takes the wanted pid in set_tid and fails, for example with EEXIST, when that number is
// in use. Without CLONE_VM it behaves like fork: the child goes on from here with 0 on its own
// copy of the memory. SIGCHLD as exit signal lets a plain waitpid collect it.
ProcessWithPid::ProcessWithPid(long pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  pid_t wanted = static_cast<pid_t>(pid);
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  // set_tid is an array with one pid per nested PID namespace; one entry chooses the pid in the
  // current namespace only.
  args.set_tid_size = 1;
  const long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made == 0) {
    ::setpgid(0, 0);
    // The child must never leave the constructor, or a second copy of the test program would carry
    // on with the test. The loop is there because pause returns after a handled signal.
    for (;;) ::pause();
  }
  if (made < 0) {
    error_ = std::string("clone3 with pid ") + std::to_string(pid) + ": " + std::strerror(errno);
    return;
  }
  pid_ = made;
  // Set from both sides, so that the group exists whichever of the two runs first.
  ::setpgid(static_cast<pid_t>(pid_), static_cast<pid_t>(pid_));
}

ProcessWithPid::~ProcessWithPid() {
  // Once reaped, the number may belong to another process, so it must no longer be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
}

bool ProcessWithPid::running() const {
  if (pid_ <= 0 || reaped_) return false;
  // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 when
  // there is no such child; both nonzero results count as ended. The call also reaps the child,
  // which is why the result is kept in a mutable field.
  reaped_ = ::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) != 0;
  return !reaped_;
}

HelperRun start_helper(const fs::path& dir, const std::string& name, std::vector<std::string> args,
                       const fs::path& program) {
  auto report = dir / (name + ".report");
  args.insert(args.begin(), {"--ready", report.string()});
  HelperRun run;
  run.process = std::make_unique<RunningProcess>(program, std::move(args));
  // After a failed start there is no wait, so the time-out is not spent; the reason is in
  // process->error().
  if (run.process->pid() > 0) run.report = wait_report(report);
  return run;
}

fs::path installed_java() {
  std::vector<fs::path> candidates;
  // An empty JAVA_HOME counts as unset, since it would otherwise give the relative path
  // "bin/java".
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && *home != '\0') {
    candidates.push_back(fs::path(home) / "bin" / "java");
  }
  candidates.emplace_back("/usr/lib/jvm/java-17-openjdk-amd64/bin/java");
  for (const auto& c : candidates) {
    std::error_code ec;
    // A java without javac beside it is passed over, because the health JAR may have to be
    // compiled with it.
    if (fs::exists(c, ec) && fs::exists(c.parent_path() / "javac", ec)) return c;
  }
  os::Command which;
  // readlink -f follows links to the JDK's real bin folder, where compiled_health_jar then looks
  // for javac and jar.
  which.argv = {"sh", "-c", "command -v javac >/dev/null && readlink -f \"$(command -v java)\""};
  which.description = "Find java";
  auto out = run_command(which);
  if (out && out->success() && !out->stdout_text.empty()) {
    std::string path = out->stdout_text;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
  }
  return {};
}

namespace {

// The build compiles Health.java into tests/health.jar of the build folder; without a JDK at
// configure time it is compiled here, once per test process.
fs::path compiled_health_jar() {
  static std::once_flag once;
  static fs::path jar;
  static TempDir* work = nullptr;
  // A failed attempt counts as done too: jar stays empty and later calls do not compile again, so
  // a compile error is reported only once.
  std::call_once(once, [] {
    if (auto built = program_path().parent_path() / "tests" / "health.jar"; fs::exists(built)) {
      jar = built;
      return;
    }
    auto java = installed_java();
    if (java.empty()) return;
    work = new TempDir();  // lives for the whole test process
    auto bin = java.parent_path();
    os::Command javac;
    javac.argv = {(bin / "javac").string(), "-d", (work->path() / "classes").string(),
                  (source_dir() / "support" / "java" / "Health.java").string()};
    javac.description = "Compile Health.java";
    javac.timeout = std::chrono::minutes(2);
    auto built = run_command_checked(javac);
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      return;
    }
    os::Command pack;
    // The main class goes into the JAR's manifest so that "java -jar" can start it, and -C makes
    // the entries relative to the classes folder.
    pack.argv = {(bin / "jar").string(), "--create", "--file", (work->path() / "health.jar").string(),
                 "--main-class", "Health", "-C", (work->path() / "classes").string(), "."};
    pack.description = "Package health.jar";
    pack.timeout = std::chrono::minutes(1);
    auto packed = run_command_checked(pack);
    if (!packed) {
      ADD_FAILURE() << packed.error().to_string();
      return;
    }
    jar = work->path() / "health.jar";
  });
  return jar;
}

}  // namespace

fs::path build_health_jar(const fs::path& dir, const std::string& file_name) {
  auto jar = compiled_health_jar();
  if (jar.empty()) return {};
  fs::create_directories(dir);
  fs::copy_file(jar, dir / file_name, fs::copy_options::overwrite_existing);
  return dir / file_name;
}

fs::path link_java_runtime(const fs::path& jres_dir, std::string_view version) {
  auto java = installed_java();
  auto bin = jres_dir / ("temurin-" + std::string(version)) / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  // create_symlink fails when the name exists, so a link from an earlier call goes first. This
  // removes the link itself, not the java it points to.
  fs::remove(bin / "java", ec);
  fs::create_symlink(java, bin / "java");
  return bin / "java";
}

std::string running_service_jar(const config::ZentrixConfig& config, std::string_view service) {
  const auto pid = process::read_pid_file(config, service);
  if (!pid || !os::pid_alive(*pid)) return {};
  const auto args = os::process_args(*pid);
  const auto jar = std::find(args.begin(), args.end(), "-jar");
  // For the arguments "java -jar /x/a.jar" this gives "a.jar"; a "-jar" with nothing after it
  // gives an empty string.
  return jar == args.end() || jar + 1 == args.end() ? std::string() : fs::path(*(jar + 1)).filename().string();
}

void use_small_jvm_heap(config::ZentrixConfig& config, std::string_view service) {
  config.performance.auto_tune = false;
  config::ServiceMemory memory;
  memory.min_mb = 64;
  memory.max_mb = 128;
  config.performance.services[std::string(service)] = memory;
}

bool install_health_jar_as(const config::ZentrixConfig& config, std::string_view service) {
  const fs::path jars = config::resolve_jars_dir(config);
  link_java_runtime(config::resolve_jres_dir(config), "25");
  const std::string file = std::string(service) + "_0ld0000.jar";
  // The JAR is copied before the manifest is saved, so a failed copy leaves no new manifest naming
  // a file that is not there.
  if (build_health_jar(jars, file).empty()) return false;
  auto manifest = services::JarManifest::empty(std::string(service));
  manifest.active = services::JarEntry{.file = file, .short_sha = "0ld0000", .built_at = "",
                                       .java_version = "25", .size_mb = 0, .downloaded_at = ""};
  return services::save_jar_manifest(jars, manifest).has_value();
}

bool install_health_jar_as_orv(const config::ZentrixConfig& config) {
  if (!install_health_jar_as(config, "zelv-orv")) return false;
  write_text(config::env_dir() / "general.env", "HEALTH_PORTS=zelv-orv:8082\n");
  return true;
}

}  // namespace zentrix::test
